// Fuzzes the UDP connection-request checker: every input is checked against
// one replay state that lives across inputs, as on the STUN thread, and the
// state must stay a terminated timestamp of digits and a terminated
// signature. Inputs are split at 0xFF bytes so one run also sends several
// requests in a row.
#include <cstring>
#include <string>

#include "connreq/udp.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet();
    static udp_cr_state st = [] {
        udp_cr_state s;
        udp_cr_state_init(&s);
        return s;
    }();
    std::string all(reinterpret_cast<const char *>(data), size > 2048 ? 2048 : size);
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find('\xff', start);
        if (end == std::string::npos)
            end = all.size();
        std::string one = all.substr(start, end - start);
        udp_cr_request req;
        if (udp_parse_request(one.c_str(), &req) == 0) {
            if (!memchr(req.ts, 0, sizeof req.ts) || !memchr(req.id, 0, sizeof req.id) ||
                !memchr(req.un, 0, sizeof req.un) || !memchr(req.cn, 0, sizeof req.cn) ||
                !memchr(req.sig, 0, sizeof req.sig))
                __builtin_trap();
        }
        udp_verify_request(&st, one.c_str(), "acs", "acs-pw");
        if (!memchr(st.time_stamp, 0, sizeof st.time_stamp) || !memchr(st.last_sig, 0, sizeof st.last_sig) ||
            strspn(st.time_stamp, "0123456789") != strlen(st.time_stamp))
            __builtin_trap();
        start = end + 1;
    }
    return 0;
}
