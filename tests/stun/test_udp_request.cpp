// UDP connection requests: the request line, the query values, the replay
// rules (digits only, a timestamp of the same length and greater, a new
// message ID and signature, digits moved between timestamp and ID) and the
// signature, signed here with OpenSSL's HMAC.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "connreq/udp.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace {

// verify() passes this pair as the configured account and request() signs with it by default, so a
// row that changes one value is refused for that value alone.
const char USER[] = "acs";
const char PASSWORD[] = "acs-e2e-pw";

// The MAC covers the four values joined in this order with nothing between them, written as 40
// uppercase digits. Without separators, "12" + "34" signs the same as "1" + "234".
std::string sig(const std::string &ts, const std::string &id, const std::string &un, const std::string &cn,
                const std::string &key = PASSWORD)
{
    std::string text = ts + id + un + cn;
    unsigned char out[20];
    unsigned int n = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(text.data()),
         text.size(), out, &n);
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned i = 0; i < n; i++) {
        hex.push_back(digits[out[i] >> 4]);
        hex.push_back(digits[out[i] & 15]);
    }
    return hex;
}

// Sends the signature exactly as given, which lets a test pair valid values with a wrong, cut or
// empty one. The parser relies on the key order ts, id, un, cn, sig.
std::string signed_request(const std::string &ts, const std::string &id, const std::string &un,
                           const std::string &cn, const std::string &s)
{
    return "GET http://198.51.100.7:50001?ts=" + ts + "&id=" + id + "&un=" + un + "&cn=" + cn + "&sig=" + s +
           " HTTP/1.1\r\nHost: 198.51.100.7:50001\r\n\r\n";
}

// Signs the same values it sends, so a refusal of its result is never due to the signature.
std::string request(const std::string &ts, const std::string &id, const std::string &un = USER,
                    const std::string &cn = "XTGRWIPC6D3IPXS3")
{
    return signed_request(ts, id, un, cn, sig(ts, id, un, cn));
}

std::string lower(std::string s)
{
    // tolower is undefined for negative values, hence the step through unsigned char.
    for (auto &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

class UdpRequest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_settings.level = 0;
        // A fresh state for each test: empty timestamp and last_id -1.
        udp_cr_state_init(&st);
    }
    // Works on the shared st, so an accepted request affects the calls after it in the same test.
    int verify(const std::string &text) { return udp_verify_request(&st, text.c_str(), USER, PASSWORD); }
    udp_cr_state st;
};

TEST_F(UdpRequest, SignedRequestAcceptedAndRecorded)
{
    EXPECT_EQ(verify(request("1120641128", "1234")), 0);
    EXPECT_STREQ(st.time_stamp, "1120641128");
    EXPECT_EQ(st.last_id, 1234);
    EXPECT_EQ(st.last_sig, sig("1120641128", "1234", USER, "XTGRWIPC6D3IPXS3"));
}

TEST_F(UdpRequest, SingleRequestsRefused)
{
    const std::string good = sig("1120641128", "1234", USER, "cn");
    const std::string wrong_key = sig("1120641128", "1234", USER, "cn", "other");
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"POST", "POST /?ts=1&id=1&un=acs&cn=c&sig=" + sig("1", "1", USER, "c") + " HTTP/1.1\r\n"},
        {"lowercase method", "get /?ts=1&id=1&un=acs&cn=c&sig=" + sig("1", "1", USER, "c") + " HTTP/1.1\r\n"},
        {"no HTTP version", "GET /?ts=1&id=1&un=acs&cn=c&sig=" + sig("1", "1", USER, "c") + "\r\n"},
        {"empty first line", "\r\nGET / HTTP/1.1\r\n"},
        {"target of 200 characters", "GET /" + std::string(199, 'a') + " HTTP/1.1\r\n"},
        {"missing &cn=", "GET /?ts=1&id=1&un=acs&sig=" + sig("1", "1", USER, "") + " HTTP/1.1\r\n"},
        {"lowercase signature", signed_request("1120641128", "1234", USER, "cn", lower(good))},
        {"signature made with another key", signed_request("1120641128", "1234", USER, "cn", wrong_key)},
        {"signature cut to 39 characters", signed_request("1120641128", "1234", USER, "cn", good.substr(0, 39))},
        {"unsigned", signed_request("1120641128", "1234", USER, "cn", "")},
        {"other user", request("1120641128", "1234", "acs2")},
        {"message ID with a letter", request("1120641128", "12a4")},
        {"empty message ID", request("1120641128", "")},
        {"empty timestamp", request("", "1234")},
        {"timestamp with a letter", request("11206411x8", "1234")},
        {"timestamp with a sign", request("+1120641128", "1234")},
        {"timestamp in hexadecimal", request("0x42CB4A68", "1234")},
        {"timestamp of 20 characters", request(std::string(20, '9'), "1234")},
        {"message ID of 16 digits", request("1120641128", std::string(16, '1'))},
        {"client nonce of 56 characters", request("1120641128", "1234", USER, std::string(56, 'n'))},
    };
    for (const auto &c : cases) {
        udp_cr_state_init(&st);
        EXPECT_EQ(verify(c.text), -1) << c.name;
        EXPECT_STREQ(st.time_stamp, "") << c.name << ": a refused request changes nothing";
        EXPECT_EQ(st.last_id, -1) << c.name;
        EXPECT_STREQ(st.last_sig, "") << c.name;
    }
}

TEST_F(UdpRequest, ReplayRules)
{
    // Each row is sent after the ones above it, on the same state.
    const struct {
        const char *name;
        std::string ts, id;
        int result;
    } steps[] = {
        {"first", "900000000", "1", 0},
        {"the same again", "900000000", "1", -1},
        {"greater timestamp, same message ID", "900000001", "1", -1},
        {"greater timestamp, same ID with leading zeros", "900000001", "001", -1},
        // Greater as a number (and as text): refused for its length, since
        // it is what moving an ID digit to the timestamp gives.
        {"10 digits after 9", "1000000000", "2", -1},
        {"8 digits after 9", "99999999", "2", -1},
        {"greater timestamp, new ID", "900000002", "2", 0},
        {"older timestamp", "900000001", "3", -1},
        {"largest of 9 digits", "999999999", "3", 0},
    };
    for (const auto &s : steps)
        EXPECT_EQ(verify(request(s.ts, s.id)), s.result) << s.name;
    EXPECT_STREQ(st.time_stamp, "999999999");
    EXPECT_EQ(st.last_id, 3);
}

TEST_F(UdpRequest, LongestValuesComparedAsNumbers)
{
    // 19 digits, beyond a signed 64-bit number's 9223372036854775807.
    EXPECT_EQ(verify(request("9223372036854775808", "999999999999999")), 0);
    EXPECT_EQ(verify(request("9223372036854775807", "1")), -1);
    EXPECT_EQ(verify(request("9999999999999999999", "1")), 0);
    EXPECT_STREQ(st.time_stamp, "9999999999999999999");
    EXPECT_EQ(verify(request("9999999999999999999", "2")), -1);
}

// One signed text read with the digits split elsewhere between timestamp
// and message ID: the signature stays valid, only the replay rules refuse it.
TEST_F(UdpRequest, DigitsMovedBetweenTimestampAndIdRefused)
{
    const std::string ts = "1700000000", id = "12345", cn = "XTGRWIPC6D3IPXS3";
    const std::string genuine_sig = sig(ts, id, USER, cn);
    std::vector<std::pair<std::string, std::string>> moved;
    for (size_t k = 1; k <= id.size(); k++) // ID digits to the timestamp, up to an empty ID
        moved.push_back({ts + id.substr(0, k), id.substr(k)});
    for (size_t k = 1; k < ts.size(); k++) { // timestamp digits to the ID, while it fits
        if (id.size() + k < UDP_ID_SIZE)
            moved.push_back({ts.substr(0, ts.size() - k), ts.substr(ts.size() - k) + id});
    }
    auto send = [&](const std::pair<std::string, std::string> &v) {
        return verify(signed_request(v.first, v.second, USER, cn, genuine_sig));
    };

    ASSERT_EQ(verify(request(ts, id, USER, cn)), 0);
    for (const auto &v : moved) {
        ASSERT_EQ(sig(v.first, v.second, USER, cn), genuine_sig) << "same signed text";
        EXPECT_EQ(send(v), -1) << "ts=" << v.first << " id=" << v.second;
    }
    EXPECT_STREQ(st.time_stamp, ts.c_str());

    // A request captured long ago, moved so that its timestamp grows past
    // the last accepted one.
    const std::string old_ts = "1600000000", old_id = "987654";
    const std::string old_sig = sig(old_ts, old_id, USER, cn);
    for (size_t k = 1; k <= old_id.size(); k++)
        EXPECT_EQ(verify(signed_request(old_ts + old_id.substr(0, k), old_id.substr(k), USER, cn, old_sig)), -1)
            << k << " digits moved";
    EXPECT_STREQ(st.time_stamp, ts.c_str());

    // Before any request has been accepted, one reading of a signed text
    // passes, and from then on no other.
    udp_cr_state_init(&st);
    const auto first = moved[2];
    ASSERT_EQ(send(first), 0);
    EXPECT_EQ(verify(request(ts, id, USER, cn)), -1);
    for (const auto &v : moved) {
        if (v == first)
            continue;
        EXPECT_EQ(send(v), -1) << "ts=" << v.first << " id=" << v.second;
    }
}

TEST_F(UdpRequest, LastAcceptedSignatureRefused)
{
    const std::string text = request("1700000005", "5");
    // A state whose timestamp and ID let the request through, with another
    // signature recorded, then with this request's.
    auto state = [&](const std::string &last_sig) {
        udp_cr_state_init(&st);
        copy_text(st.time_stamp, "1700000001");
        st.last_id = 1;
        copy_text(st.last_sig, last_sig.c_str());
    };
    state(sig("1700000001", "1", USER, "XTGRWIPC6D3IPXS3"));
    EXPECT_EQ(verify(text), 0);
    state(sig("1700000005", "5", USER, "XTGRWIPC6D3IPXS3"));
    EXPECT_EQ(verify(text), -1);
    EXPECT_STREQ(st.time_stamp, "1700000001");
}

TEST_F(UdpRequest, UnreadableStateRefusesEveryRequest)
{
    st.unusable = true;
    EXPECT_EQ(verify(request("1700000000", "1")), -1);
    EXPECT_STREQ(st.time_stamp, "");
}

TEST_F(UdpRequest, QueryValuesTakenBetweenTheKeys)
{
    udp_cr_request req;
    // Repeated blanks around the target, HTTP/1.0 and a missing line end are all accepted by the
    // parser.
    ASSERT_EQ(udp_parse_request("  GET  /x?ts=12&id=34&un=u&cn=&sig=ABCDEF  HTTP/1.0", &req), 0);
    EXPECT_STREQ(req.ts, "12");
    EXPECT_STREQ(req.id, "34");
    EXPECT_STREQ(req.un, "u");
    EXPECT_STREQ(req.cn, "");
    EXPECT_STREQ(req.sig, "ABCDEF");
    // Keys out of order: a value whose next key comes first is empty.
    ASSERT_EQ(udp_parse_request("GET /?ts=12&un=u&id=34&cn=c&sig=S HTTP/1.1", &req), 0);
    EXPECT_STREQ(req.ts, "12&un=u");
    // A value runs up to the next key in the fixed order. ts therefore ends at "&id=" and swallows
    // "&un=u", un runs on to "&cn=", and id is empty because "&un=" lies before it.
    EXPECT_STREQ(req.id, "");
    EXPECT_STREQ(req.un, "u&id=34");
}

TEST(UdpSigDigest, UppercaseHexOfTheMac)
{
    unsigned char mac[20];
    // Gives 00, 11, up to FF for the first 16 bytes, then wraps: 16 * 17 = 272 becomes 0x10, and
    // the last byte is 0x43.
    for (int i = 0; i < 20; i++)
        mac[i] = static_cast<unsigned char>(i * 17);
    std::string hex = "00112233445566778899AABBCCDDEEFF10213243";
    EXPECT_EQ(check_sig_digest(mac, hex.c_str()), 0);
    // Only the first 40 characters count; whatever follows them is ignored.
    EXPECT_EQ(check_sig_digest(mac, (hex + "trailing").c_str()), 0);
    EXPECT_EQ(check_sig_digest(mac, lower(hex).c_str()), -1);
    EXPECT_EQ(check_sig_digest(mac, hex.substr(0, 39).c_str()), -1);
    // Changes the very last digit, so a comparison that stops one short would be noticed.
    hex[39] = '4';
    EXPECT_EQ(check_sig_digest(mac, hex.c_str()), -1);
}

} // namespace
