// Binding requests as the TR-111 binding needs them, and the strict decoding
// of binding and error responses: sizes, attribute rules, MESSAGE-INTEGRITY.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "connreq/stun_msg.h"
#include "runtime/log.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Sixteen different nonzero bytes, so a shifted or partly copied transaction ID cannot compare
// equal. The encoder tests pass it in, and Msg puts it into the handmade messages.
const unsigned char TID[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Network byte order, high byte first: C3 51 reads as 50001.
uint16_t at16(const unsigned char *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// A message written by hand: header, attributes, length set by done().
struct Msg {
    Bytes b;
    // Lays out the 20-byte header: type in bytes 0 and 1, length in 2 and 3 (zero until done()
    // runs), transaction ID in 4 to 19.
    explicit Msg(uint16_t type)
    {
        b.assign(20, 0);
        b[0] = static_cast<unsigned char>(type >> 8);
        b[1] = static_cast<unsigned char>(type);
        std::copy(TID, TID + 16, b.begin() + 4);
    }
    // Appends type, length and value without any padding, so a 6-byte value stays 6 bytes.
    // len_override declares a length that differs from the value's real size; -1 means the real
    // size. Returning the object lets calls be chained in wire order.
    Msg &attr(uint16_t type, Bytes value, int len_override = -1)
    {
        size_t len = len_override >= 0 ? static_cast<size_t>(len_override) : value.size();
        b.push_back(static_cast<unsigned char>(type >> 8));
        b.push_back(static_cast<unsigned char>(type));
        b.push_back(static_cast<unsigned char>(len >> 8));
        b.push_back(static_cast<unsigned char>(len));
        b.insert(b.end(), value.begin(), value.end());
        return *this;
    }
    // The 8-byte address value: a zero byte, the family, port 0xC351 (50001) and 198.51.100.7.
    Msg &addr(uint16_t type, uint8_t family = 1) { return attr(type, {0, family, 0xC3, 0x51, 198, 51, 100, 7}); }
    // The length field leaves out the 20 header bytes. It returns a copy and keeps b, so more
    // attributes can be added and done() called again, as the integrity test does.
    Bytes done(int length_override = -1)
    {
        size_t len = length_override >= 0 ? static_cast<size_t>(length_override) : b.size() - 20;
        b[2] = static_cast<unsigned char>(len >> 8);
        b[3] = static_cast<unsigned char>(len);
        return b;
    }
};

// Two zero bytes, the class, the number, then the reason: 401 is class 4, number 1. The reason is
// not padded, so for a message that should decode its length must be a multiple of 4, like
// "Unauthorized" with 12.
Bytes error_code(int cls, int number, const std::string &reason)
{
    Bytes v(4 + reason.size());
    v[2] = static_cast<unsigned char>(cls);
    v[3] = static_cast<unsigned char>(number);
    std::copy(reason.begin(), reason.end(), v.begin() + 4);
    return v;
}

// The reference MAC comes from OpenSSL, so a mistake in the project's own HMAC cannot cancel
// itself out in these tests.
Bytes hmac(const std::string &key, const unsigned char *data, size_t len)
{
    unsigned char out[20];
    unsigned int n = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data, len, out, &n);
    return Bytes(out, out + n);
}

class StunMsg : public ::testing::Test {
protected:
    void SetUp() override { log_settings.level = 0; }
};

TEST_F(StunMsg, BindingRequestSizesAndAttributes)
{
    // The sizes add up from 20 for the header and 24 for attribute 0xC001 (4 + 20), which is 44.
    // An empty USERNAME adds 4 (48), "user0001" adds 12 (56), and 0xC002 without a value adds 4.
    // "user" with integrity gives 44 + 8 + 24 = 76. A user name or password whose length is not a
    // multiple of 4 drops its attribute while encoding still returns 0; with "user5" the integrity
    // is dropped as well, although "pass" has 4 characters.
    const struct {
        const char *name, *user, *password;
        bool change, integrity;
        size_t len;
        std::vector<uint16_t> attrs;
    } cases[] = {
        {"no user name: empty USERNAME", "", "", false, false, 48, {0xC001, 0x0006}},
        {"8-character user name", "user0001", "", false, false, 56, {0xC001, 0x0006}},
        {"user name not a multiple of 4", "user5", "pass", false, true, 44, {0xC001}},
        {"binding change", "", "", true, false, 52, {0xC001, 0xC002, 0x0006}},
        {"integrity on", "user", "pass", false, true, 76, {0xC001, 0x0006, 0x0008}},
        {"password not a multiple of 4", "user", "pas", false, true, 52, {0xC001, 0x0006}},
    };
    for (const auto &c : cases) {
        stun_request req = {};
        req.cr_binding = req.username_on = true;
        req.binding_change = c.change;
        req.integrity = c.integrity;
        ASSERT_EQ(encode_binding_request(&req, TID, c.user, c.password), 0) << c.name;
        EXPECT_EQ(req.len, c.len) << c.name;
        EXPECT_EQ(at16(req.msg), 0x0001) << c.name;
        EXPECT_EQ(at16(req.msg + 2), c.len - 20) << c.name;
        EXPECT_EQ(memcmp(req.msg + 4, TID, 16), 0) << c.name;
        std::vector<uint16_t> attrs;
        // Steps over each attribute by its 4-byte header plus the declared length. No rounding up
        // is needed because the encoder emits only multiples of 4, and the bound keeps the header
        // read inside the message.
        for (size_t pos = 20; pos + 4 <= req.len; pos += 4 + at16(req.msg + pos + 2))
            attrs.push_back(at16(req.msg + pos));
        EXPECT_EQ(attrs, c.attrs) << c.name;
    }
}

TEST_F(StunMsg, ConnectionRequestBindingValueAndUserName)
{
    stun_request req = {};
    req.cr_binding = req.username_on = true;
    ASSERT_EQ(encode_binding_request(&req, TID, "user0001", ""), 0);
    // The value starts at 24, behind the message header and the attribute header. The trailing
    // space belongs to it and brings the 19 characters up to 20.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(req.msg + 24), 20), "dslforum.org/TR-111 ");
    // 24 + 20 = 44, so USERNAME follows directly.
    EXPECT_EQ(at16(req.msg + 44), 0x0006);
    EXPECT_EQ(at16(req.msg + 46), 8);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(req.msg + 48), 8), "user0001");
}

TEST_F(StunMsg, MessageIntegrityIsHmacOverTheBytesBeforeIt)
{
    stun_request req = {};
    req.cr_binding = req.username_on = req.integrity = true;
    ASSERT_EQ(encode_binding_request(&req, TID, "user", "secretpw"), 0);
    // Stops here on a mismatch, since the fixed offsets below hold only for this size.
    ASSERT_EQ(req.len, 76u);
    // The length field counts the MESSAGE-INTEGRITY attribute when hashed.
    EXPECT_EQ(at16(req.msg + 2), 56);
    // The attribute takes the last 24 bytes: its header at 52, the MAC from 56 to 76. The hash
    // therefore covers bytes 0 to 51, with no zero padding up to a 64-byte block.
    EXPECT_EQ(Bytes(req.msg + 56, req.msg + 76), hmac("secretpw", req.msg, 52));
}

TEST_F(StunMsg, DecodesABindingResponse)
{
    // 0x8022 is not a type the decoder reports, yet the message is accepted, unlike the 0x0020 row
    // in RefusesMalformedMessages.
    Bytes m = Msg(0x0101).addr(0x0001).addr(0x0004).addr(0x0005).attr(0x8022, {'c', 'o', 't', 'u'}).done();
    stun_decoded d;
    ASSERT_EQ(decode_stun_message(m.data(), m.size(), &d), 0);
    EXPECT_EQ(d.type, 0x0101);
    EXPECT_EQ(memcmp(d.tid, TID, 16), 0);
    EXPECT_TRUE(d.mapped.present);
    // The address is a number with the first octet on top: C6 33 64 07.
    EXPECT_EQ(d.mapped.ip, 0xC6336407u); // 198.51.100.7
    EXPECT_EQ(d.mapped.port, 50001);
    EXPECT_TRUE(d.source.present);
    EXPECT_TRUE(d.changed.present);
    EXPECT_FALSE(d.reflected.present);
    EXPECT_FALSE(d.has_integrity);
}

TEST_F(StunMsg, DecodesErrorResponses)
{
    // An error response without any attribute is still valid and yields zeros and an empty reason.
    // In the 420 row the 4-byte value holds two 16-bit types, hence a count of 2.
    const struct {
        const char *name;
        Bytes msg;
        int cls, number;
        const char *reason;
        int unknown;
    } cases[] = {
        {"401", Msg(0x0111).attr(0x0009, error_code(4, 1, "Unauthorized")).done(), 4, 1, "Unauthorized", 0},
        {"no attributes", Msg(0x0111).done(), 0, 0, "", 0},
        {"420 with unknown attributes",
         Msg(0x0111).attr(0x0009, error_code(4, 20, "")).attr(0x000A, {0x00, 0x99, 0x00, 0x98}).done(), 4, 20, "",
         2},
        {"optional attribute skipped", Msg(0x0111).attr(0x8022, {1, 2, 3, 4}).attr(0x0009, error_code(5, 0, "Down")).done(),
         5, 0, "Down", 0},
    };
    for (const auto &c : cases) {
        // Not initialised, so the "no attributes" row passes only if the decoder clears its output
        // itself.
        stun_decoded d;
        ASSERT_EQ(decode_stun_message(c.msg.data(), c.msg.size(), &d), 0) << c.name;
        EXPECT_EQ(d.error_class, c.cls) << c.name;
        EXPECT_EQ(d.error_number, c.number) << c.name;
        EXPECT_STREQ(d.reason, c.reason) << c.name;
        EXPECT_EQ(d.unknown_count, c.unknown) << c.name;
    }
}

TEST_F(StunMsg, RefusesMalformedMessages)
{
    // The correct size for a MAC, so the rows using it are refused for where the attribute stands,
    // not for its length.
    Bytes mi(20, 0x5a);
    // One address attribute is 12 bytes, so done(16) claims too much and done(8) too little. The
    // "attribute header cut" row ends right after a header that declares 8 value bytes. The last
    // row shows that 0x0008, accepted in a binding response, is refused in an error response.
    const struct {
        const char *name;
        Bytes msg;
    } cases[] = {
        {"shorter than a header", Bytes(19, 0)},
        {"length field too large", Msg(0x0101).addr(0x0001).done(16)},
        {"length field too small", Msg(0x0101).addr(0x0001).done(8)},
        {"request type", Msg(0x0001).done()},
        {"indication-like type", Msg(0x0011).done()},
        {"attribute header cut", Msg(0x0101).addr(0x0001).attr(0x0001, {}, 8).done()},
        {"attribute longer than the message", Msg(0x0101).attr(0x0001, {0, 1, 0, 1}, 8).done()},
        {"attribute of length 0", Msg(0x0101).attr(0x8022, {}).done()},
        {"attribute length not a multiple of 4", Msg(0x0101).attr(0x8022, {1, 2, 3, 4, 5, 6}).done()},
        {"mapped address of 4 bytes", Msg(0x0101).attr(0x0001, {0, 1, 0, 1}).done()},
        {"mapped address of 12 bytes", Msg(0x0101).attr(0x0001, Bytes(12, 1)).done()},
        {"IPv6 family", Msg(0x0101).addr(0x0001, 2).done()},
        {"unknown mandatory attribute", Msg(0x0101).addr(0x0001).attr(0x0020, Bytes(8, 1)).done()},
        {"message integrity not last", Msg(0x0101).attr(0x0008, mi).addr(0x0001).done()},
        {"message integrity of 16 bytes", Msg(0x0101).addr(0x0001).attr(0x0008, Bytes(16, 1)).done()},
        {"error code with unused bytes set", Msg(0x0111).attr(0x0009, {0, 1, 4, 1}).done()},
        {"reason of 256 bytes", Msg(0x0111).attr(0x0009, error_code(4, 1, std::string(256, 'r'))).done()},
        {"unknown attributes of 44 bytes (22 types)", Msg(0x0111).attr(0x000A, Bytes(44, 1)).done()},
        {"unknown mandatory attribute in an error", Msg(0x0111).attr(0x0008, mi).done()},
    };
    for (const auto &c : cases) {
        stun_decoded d;
        EXPECT_EQ(decode_stun_message(c.msg.data(), c.msg.size(), &d), -1) << c.name;
    }
}

TEST_F(StunMsg, ResponseIntegrityCheckedWithThePassword)
{
    Msg m(0x0101);
    m.addr(0x0001);
    // 12 bytes of address plus 24 for the integrity attribute (4 + 20). The MAC must be made over
    // a header that already holds 36; done() computes the same 36 once the attribute is appended,
    // so the hashed bytes stay unchanged.
    Bytes head = m.done(12 + 24); // the length counts the attribute to come
    Bytes mac = hmac("secretpw", head.data(), head.size());
    Bytes msg = m.attr(0x0008, mac).done();
    stun_decoded d;
    ASSERT_EQ(decode_stun_message(msg.data(), msg.size(), &d), 0);
    ASSERT_TRUE(d.has_integrity);
    EXPECT_TRUE(stun_integrity_ok(msg.data(), msg.size(), &d, "secretpw"));
    // Also 8 characters long, so the refusal comes from the key's content and not from its length.
    EXPECT_FALSE(stun_integrity_ok(msg.data(), msg.size(), &d, "otherpwd"));
    // The address value starts at 24 and its IP at 28, so byte 30 turns 100 into 101. d still
    // describes the earlier decode; the check has to work on the message bytes.
    msg[30] ^= 1; // a changed mapped address
    EXPECT_FALSE(stun_integrity_ok(msg.data(), msg.size(), &d, "secretpw"));
}

} // namespace
