// Fuzzes the connection-request parser with hostile request heads, then the
// Digest check on whatever it kept.
#include <cstring>

#include "connreq/conn_req.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet();
    // The server hands over at most one head of CR_REQUEST_MAX bytes; the
    // parser must still cope with more.
    const char *text = reinterpret_cast<const char *>(data);
    conn_req req;
    int r = parse_conn_req(text, size, &req);
    if (r != CR_PARSE_DIGEST && r != CR_PARSE_NO_AUTH && r != CR_PARSE_REFUSED)
        __builtin_trap();
    const conn_req_auth &a = req.auth;
    for (const char *f : {a.username, a.realm, a.qop, a.algorithm, a.uri, a.nonce, a.nc, a.cnonce, a.response})
        if (!memchr(f, 0, CR_PARAM_SIZE))
            __builtin_trap();
    if (!memchr(req.method, 0, sizeof req.method) || !memchr(req.target, 0, sizeof req.target))
        __builtin_trap();
    if (r != CR_PARSE_REFUSED && strcmp(req.target, CR_PATH) != 0)
        __builtin_trap();
    if (r == CR_PARSE_DIGEST) {
        conn_req_authentic(&a, a.nonce, "acs", "pw");
        // Whatever nonce text came in: the check decodes it and must find it
        // unknown (nothing here knows the secret), and a refused spend keeps
        // the used set as it was.
        static cr_nonces ns;
        static bool ready = cr_nonces_init(&ns) == 0;
        if (ready && (cr_nonce_check(&ns, a.nonce, 100) != CR_NONCE_UNKNOWN ||
                      cr_nonce_spend(&ns, a.nonce, 100) != CR_NONCE_UNKNOWN || ns.used_count != 0))
            __builtin_trap();
    }
    size_t head = 0;
    if (cr_head_complete(text, size, &head) && (head > size || head < 2))
        __builtin_trap();
    return 0;
}
