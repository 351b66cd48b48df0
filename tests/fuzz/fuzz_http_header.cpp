// Fuzzes reply parsing with the cookie store: parse_http_header on hostile
// replies, the cookie parser on raw values, then the cookie lines built from
// whatever was stored.
#include <cstring>

#include "fuzz_util.h"
#include "runtime/text.h"
#include "transport/comm.h"
#include "transport/httparser.h"
#include "transport/httpgen.h"
#include "tests/wire/wire_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet();
    WireSession w; // a fresh session's cookie store
    copy_text(w.acs_path, "/acs");
    std::string text = fuzz_text(data, size);

    uint8_t r = w.parse_http_header(text.c_str());
    if (r > 9)
        __builtin_trap();

    // The same bytes as one cookie header value, in both forms.
    w.parse_cookie(text.c_str(), COOKIE_KIND_SET_COOKIE);
    w.parse_cookie(text.c_str(), COOKIE_KIND_SET_COOKIE2);

    // Every stored field must stay a terminated text inside its slot.
    for (int i = 0; i < MAX_COOKIE_NUM; i++) {
        const session_cookie &c = w.session_cookie_array[i];
        if (!memchr(c.name, 0, sizeof c.name) || !memchr(c.value, 0, sizeof c.value) ||
            !memchr(c.path, 0, sizeof c.path) || !memchr(c.domain, 0, sizeof c.domain) ||
            !memchr(c.port, 0, sizeof c.port))
            __builtin_trap();
    }
    static char lines[MAX_COOKIE_NUM * sizeof(session_cookie) + 64];
    for (uint16_t form : {0, 1}) {
        w.set_cookie = form;
        w.gen_cookie_info(lines, sizeof lines);
    }
    return 0;
}
