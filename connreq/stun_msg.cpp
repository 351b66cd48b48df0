// Building TR-111 binding requests and decoding STUN responses. The decoder
// accepts only what RFC 3489 servers send for a binding: known attributes of
// the right size, comprehension-optional ones (0x8000 and up) skipped, any
// other attribute refuses the whole message.
#include "connreq/stun_msg.h"

#include <cstring>

#include "runtime/log.h"
#include "transport/sha1.h"

namespace {

inline uint16_t get16(const unsigned char *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t get32(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void put16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// Appends one attribute; false when it would not fit.
bool put_attr(stun_request *req, uint16_t type, const void *value, size_t len)
{
    // The sum counts the 4-byte attribute header as well as the value. The test comes before any
    // write, so a refused attribute leaves the message and both lengths as they were.
    if (len > 0xffff || req->len + 4 + len > sizeof req->msg)
        return false;
    put16(req->msg + req->len, type);
    put16(req->msg + req->len + 2, static_cast<uint16_t>(len));
    // BINDING-CHANGE passes a null value with length 0, and memcpy must not be given a null
    // pointer even for zero bytes.
    if (len)
        memcpy(req->msg + req->len + 4, value, len);
    req->len += 4 + len;
    req->attr_len = static_cast<uint16_t>(req->attr_len + 4 + len);
    // The header's length field is rewritten after each attribute, so the message is consistent
    // whenever the caller stops adding. It counts attributes only: len stays STUN_HEADER_LEN above
    // attr_len.
    put16(req->msg + 2, req->attr_len);
    return true;
}

// MAPPED-ADDRESS and its kin: 1 byte ignored, family, port, IPv4 address.
int decode_address(const unsigned char *v, size_t len, stun_address *out)
{
    // attr_header has already refused lengths that are zero or not a multiple of 4, so the only
    // value caught here is 4. Reading the address at v + 4 depends on this check.
    if (len < 8) {
        LOG(LVL_ERR, LOG_M_STUN, "Address Length is smaller\n");
        return -1;
    }
    if (len != 8) {
        LOG(LVL_ERR, LOG_M_STUN, "Address attribute length %d is not 8\n", static_cast<int>(len));
        return -1;
    }
    if (v[1] != 1) {
        LOG(LVL_ERR, LOG_M_STUN, "Can't support which family is not IPV4\n");
        return -1;
    }
    // Nothing is written to out until every check has passed. A false present therefore means that
    // the attribute did not arrive, given the zeroing in decode_stun_message.
    out->present = true;
    out->port = get16(v + 2);
    out->ip = get32(v + 4);
    return 0;
}

// One attribute's header at msg[pos]; its value length in *alen. The
// general rule for every attribute: it fits, and its length is a non-zero
// multiple of 4.
int attr_header(const unsigned char *msg, size_t len, size_t pos, uint16_t *type, size_t *alen,
                const char *indent)
{
    // The first half guarantees that the four header bytes can be read and that the subtraction in
    // the second half cannot wrap. With 12 bytes left, the largest value length that passes is 8.
    // Callers must keep pos at or below len.
    if (len - pos < 4 || get16(msg + pos + 2) > len - pos - 4) {
        LOG(LVL_ERR, LOG_M_STUN, "Body length is small for attr\n");
        return -1;
    }
    *type = get16(msg + pos);
    *alen = get16(msg + pos + 2);
    // Since every accepted length is a multiple of 4, the walkers need no padding logic: the next
    // header starts right after the value.
    if (*alen == 0 || *alen % 4 != 0) {
        LOG(LVL_ERR, LOG_M_STUN, "attr val length not module 4 or is NULL\n");
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_STUN, "%sReceive attr %x with len %d\n", indent, *type, static_cast<int>(*alen));
    return 0;
}

// Walks the attributes from the end of the header and fills one field of out per known type. A
// repeated address attribute overwrites the earlier one. On -1, out may already hold values from
// the attributes before the refused one, so callers must go by the return code.
int decode_binding_response(const unsigned char *msg, size_t len, stun_decoded *out)
{
    LOG(LVL_DEBUG, LOG_M_STUN, "Receive binding response attributes:\n");
    size_t pos = STUN_HEADER_LEN;
    // attr_header keeps each value inside the message, so pos lands exactly on len after the last
    // attribute and never passes it. A message without attributes skips the loop and returns 0.
    while (pos < len) {
        uint16_t type;
        size_t alen;
        if (attr_header(msg, len, pos, &type, &alen, "     ") != 0)
            return -1;
        const unsigned char *v = msg + pos + 4;
        int rc = 0;
        switch (type) {
        case STUN_ATTR_MAPPED_ADDRESS:
            LOG(LVL_DEBUG, LOG_M_STUN, "     Mapping Address!\n");
            rc = decode_address(v, alen, &out->mapped);
            break;
        case STUN_ATTR_SOURCE_ADDRESS:
            LOG(LVL_DEBUG, LOG_M_STUN, "     Soure Address!\n");
            rc = decode_address(v, alen, &out->source);
            break;
        case STUN_ATTR_CHANGED_ADDRESS:
            LOG(LVL_DEBUG, LOG_M_STUN, "     Change address!\n");
            rc = decode_address(v, alen, &out->changed);
            break;
        case STUN_ATTR_REFLECTED_FROM:
            LOG(LVL_DEBUG, LOG_M_STUN, "     Reflected From!\n");
            rc = decode_address(v, alen, &out->reflected);
            break;
        case STUN_ATTR_MESSAGE_INTEGRITY:
            LOG(LVL_DEBUG, LOG_M_STUN, "     Message Integrity!\n");
            if (len - pos < 24) {
                LOG(LVL_ERR, LOG_M_STUN, "Message integrity length is smaller\n");
                // The 24 bytes are the 4-byte header plus the 20-byte HMAC. Requiring exactly 24
                // from pos to the end is what lets stun_integrity_ok find the signed part as len -
                // 24 without storing a position.
                rc = -1;
            } else if (alen != 20 || len - pos != 24) {
                // The HMAC covers everything before it: it must come last.
                LOG(LVL_ERR, LOG_M_STUN, "Message integrity is not the last attribute of 20 bytes\n");
                rc = -1;
            } else {
                // The value is only stored here, as the decoder has no password. Checking it is a
                // separate call to stun_integrity_ok.
                out->has_integrity = true;
                memcpy(out->integrity, v, 20);
            }
            break;
        default:
            if (type >= 0x8000) {
                LOG(LVL_DEBUG, LOG_M_STUN, "     Ignore attr!\n");
            } else {
                LOG(LVL_ERR, LOG_M_STUN, "     Unknow attr!\n");
                rc = -1;
            }
            break;
        }
        if (rc != 0)
            return -1;
        // Steps over the header and the value. The length is never zero here, but even then the 4
        // header bytes would move the walk forward.
        pos += 4 + alen;
    }
    return 0;
}

// The value is two zero bytes, the class, the number and then the reason text. Class 4 with number
// 1 is error 401; the two are stored apart and not combined here.
int decode_error_code(const unsigned char *v, size_t alen, stun_decoded *out)
{
    LOG(LVL_DEBUG, LOG_M_STUN, "error code case!\n");
    if (alen < 4) {
        LOG(LVL_ERR, LOG_M_STUN, "The message attribute's length error!\n");
        return -1;
    }
    if (v[0] != 0 || v[1] != 0) {
        LOG(LVL_ERR, LOG_M_STUN, "error attr unused value is error\n");
        return -1;
    }
    size_t rlen = alen - 4;
    // The upper bound leaves room in reason for the terminator. As rlen is a multiple of 4, the
    // longest phrase accepted is 252 bytes.
    if (rlen % 4 != 0 || rlen >= STUN_REASON_SIZE) {
        LOG(LVL_ERR, LOG_M_STUN, "The reason length is invalid\n");
        return -1;
    }
    out->has_error = true;
    out->error_class = v[2];
    out->error_number = v[3];
    // The reason phrase is server text: kept printable for the log.
    size_t n = 0;
    // Stops at the first zero byte, so a phrase padded with zeros to a multiple of 4 loses its
    // padding. Bytes of 0x7f and above also become '?', which means that a UTF-8 character shows
    // as several of them.
    for (size_t i = 0; i < rlen && v[4 + i]; i++)
        out->reason[n++] = (v[4 + i] < 0x20 || v[4 + i] >= 0x7f) ? '?' : static_cast<char>(v[4 + i]);
    out->reason[n] = '\0';
    LOG(LVL_DEBUG, LOG_M_STUN, "error reson: %s\n", out->reason);
    return 0;
}

// Same walk as decode_binding_response, with a narrower set of types. Only ERROR-CODE and
// UNKNOWN-ATTRIBUTES are taken; an address or MESSAGE-INTEGRITY is below 0x8000 and refuses the
// message here. An error response without ERROR-CODE still returns 0, with has_error false.
int decode_binding_error(const unsigned char *msg, size_t len, stun_decoded *out)
{
    LOG(LVL_DEBUG, LOG_M_STUN, "binding error response attribute :\n");
    size_t pos = STUN_HEADER_LEN;
    while (pos < len) {
        uint16_t type;
        size_t alen;
        if (attr_header(msg, len, pos, &type, &alen, "       ") != 0)
            return -1;
        const unsigned char *v = msg + pos + 4;
        if (type == STUN_ATTR_ERROR_CODE) {
            if (decode_error_code(v, alen, out) != 0) {
                LOG(LVL_ERR, LOG_M_STUN, "parse stun error code fail!\n");
                return -1;
            }
        } else if (type == STUN_ATTR_UNKNOWN_ATTRIBUTES) {
            // Each listed type takes 2 bytes, so alen / 2 is the number of entries: 8 bytes hold 4
            // types. The bound keeps the loop below inside unknown[], and the longest list
            // accepted is 40 bytes.
            if (alen < 4 || alen % 4 != 0 || alen / 2 > STUN_MAX_UNKNOWN) {
                LOG(LVL_ERR, LOG_M_STUN, "The unknown attr size must multiple of 4 bytes\n");
                return -1;
            }
            out->unknown_count = static_cast<int>(alen / 2);
            for (int i = 0; i < out->unknown_count; i++)
                out->unknown[i] = get16(v + 2 * i);
        } else if (type >= 0x8000) {
            LOG(LVL_DEBUG, LOG_M_STUN, "Ignore attr\n");
        } else {
            LOG(LVL_ERR, LOG_M_STUN, "unknow attr\n");
            return -1;
        }
        pos += 4 + alen;
    }
    return 0;
}

} // namespace

// The caller sets the four switches beforehand; this function resets the message, its lengths and
// the transaction ID but leaves the switches alone. The same req can therefore be encoded again
// with a new tid. A 0 does not prove that USERNAME or MESSAGE-INTEGRITY went in.
int encode_binding_request(stun_request *req, const unsigned char tid[STUN_TID_LEN], const char *username,
                           const char *password)
{
    memset(req->msg, 0, sizeof req->msg);
    put16(req->msg, STUN_BINDING_REQUEST);
    memcpy(req->msg + 4, tid, STUN_TID_LEN);
    // A second copy is kept beside the message, where it can be compared with the tid of a decoded
    // response.
    memcpy(req->tid, tid, STUN_TID_LEN);
    req->len = STUN_HEADER_LEN;
    req->attr_len = 0;
    put16(req->msg + 2, 0);

    // The text is exactly 20 characters with its trailing space, already a multiple of 4. The
    // terminator is not sent.
    if (req->cr_binding && !put_attr(req, STUN_ATTR_CR_BINDING, STUN_CR_BINDING_VALUE, 20))
        return -1;
    if (req->binding_change && !put_attr(req, STUN_ATTR_BINDING_CHANGE, nullptr, 0))
        return -1;
    bool user_ok = false;
    if (req->username_on) {
        // The scan is bounded by the message size. An empty name has length 0, passes the test and
        // yields a USERNAME with no value.
        size_t ulen = strnlen(username, STUN_MSG_MAX);
        if (ulen % 4 != 0) {
            LOG(LVL_ERR, LOG_M_STUN, "User name is not the module 4\n");
        } else {
            if (!put_attr(req, STUN_ATTR_USERNAME, username, ulen))
                return -1;
            user_ok = true;
        }
    }
    // The HMAC goes in only when USERNAME did, and it has to be last because it covers all that
    // precedes it.
    if (req->integrity && user_ok) {
        size_t plen = strnlen(password, STUN_MSG_MAX);
        if (plen % 4 != 0) {
            LOG(LVL_ERR, LOG_M_STUN, "Password is not the moudle 4\n");
        } else {
            if (req->len + 24 > sizeof req->msg)
                return -1;
            // The length field already counts the attribute the HMAC goes in.
            put16(req->msg + 2, static_cast<uint16_t>(req->attr_len + 24));
            unsigned char mac[SHA1_DIGEST_LEN];
            hmac_sha1(req->msg, req->len, password, plen, mac);
            if (!put_attr(req, STUN_ATTR_MESSAGE_INTEGRITY, mac, sizeof mac))
                return -1;
        }
    }
    return 0;
}

int decode_stun_message(const unsigned char *msg, size_t len, stun_decoded *out)
{
    // Clears the has_ and present flags, which the walkers only ever set to true. Without it, a
    // reused out would show attributes of an earlier message.
    memset(out, 0, sizeof *out);
    LOG(LVL_DEBUG, LOG_M_STUN, "This is STUN message!\n");
    if (len < STUN_HEADER_LEN) {
        LOG(LVL_ERR, LOG_M_STUN, "Message too small for header\n");
        LOG(LVL_ERR, LOG_M_STUN, "parse stun header faile!\n");
        return -1;
    }
    out->type = get16(msg);
    out->length = get16(msg + 2);
    memcpy(out->tid, msg + 4, STUN_TID_LEN);
    // The datagram must be exactly as long as its header claims, so cut messages and trailing
    // bytes are both refused. A single 12-byte attribute needs a length field of 12 and a len of
    // 32.
    if (static_cast<size_t>(out->length) + STUN_HEADER_LEN != len) {
        LOG(LVL_ERR, LOG_M_STUN, "Message length is invalied\n");
        LOG(LVL_ERR, LOG_M_STUN, "parse stun header faile!\n");
        return -1;
    }
    if (out->type == STUN_BINDING_RESPONSE)
        return decode_binding_response(msg, len, out);
    if (out->type == STUN_BINDING_ERROR)
        return decode_binding_error(msg, len, out);
    LOG(LVL_ERR, LOG_M_STUN, "msg type doesn't suport!\n");
    return -1;
}

bool stun_integrity_ok(const unsigned char *msg, size_t len, const stun_decoded *d, const char *password)
{
    // Call this only with the same msg and len that were decoded into d. The length test keeps len
    // - 24 from going below the header.
    if (!d->has_integrity || len < STUN_HEADER_LEN + 24)
        return false;
    unsigned char mac[SHA1_DIGEST_LEN];
    hmac_sha1(msg, len - 24, password, strnlen(password, STUN_MSG_MAX), mac);
    // The digest is compared by equal_ct rather than memcmp, whose running time may depend on
    // where the first difference lies.
    return equal_ct(mac, d->integrity, sizeof mac);
}
