// Fuzzes the STUN response decoder on hostile datagrams (at most one
// datagram's worth of bytes), the MESSAGE-INTEGRITY check on what it
// accepted, and the request builder with user names and passwords cut from
// the same bytes.
#include <cstring>
#include <string>

#include "connreq/stun_msg.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet();
    if (size > STUN_MSG_MAX)
        size = STUN_MSG_MAX;
    stun_decoded d;
    if (decode_stun_message(data, size, &d) == 0) {
        if (!memchr(d.reason, 0, sizeof d.reason) || d.unknown_count < 0 || d.unknown_count > STUN_MAX_UNKNOWN)
            __builtin_trap();
        if (d.has_integrity && size < STUN_HEADER_LEN + 24)
            __builtin_trap();
        stun_integrity_ok(data, size, &d, "fuzzpass");
    }

    // Request builder: the first byte picks the switches, the rest splits
    // into a user name and a password.
    if (size == 0)
        return 0;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    rest.resize(strnlen(rest.c_str(), rest.size()));
    std::string user = rest.substr(0, rest.size() / 2 > 255 ? 255 : rest.size() / 2);
    std::string pass = rest.substr(user.size(), 255);
    stun_request req = {};
    req.cr_binding = data[0] & 1;
    req.binding_change = data[0] & 2;
    req.username_on = data[0] & 4;
    req.integrity = data[0] & 8;
    const unsigned char tid[STUN_TID_LEN] = {};
    if (encode_binding_request(&req, tid, user.c_str(), pass.c_str()) == 0) {
        size_t field = (static_cast<size_t>(req.msg[2]) << 8) | req.msg[3];
        if (req.len > sizeof req.msg || field + STUN_HEADER_LEN != req.len)
            __builtin_trap();
    }
    return 0;
}
