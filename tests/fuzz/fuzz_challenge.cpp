// Fuzzes the 401 challenge step: hostile WWW-Authenticate values, directly
// and inside a reply, then the Digest line written from what was stored.
#include <cstring>

#include "fuzz_util.h"
#include "runtime/text.h"
#include "transport/auth.h"
#include "transport/comm.h"
#include "transport/httparser.h"
#include "tests/wire/wire_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet();
    static WireSession w; // one authentication state, as across an agent's sessions
    copy_text(w.acs_path, "/ACS/receiver");
    digest_auth_info &digest_auth = w.digest_auth;
    std::string value = fuzz_text(data, size);

    int r = w.parse_auth_challenge(value.c_str());
    if (r != 1 && r != 9)
        __builtin_trap();
    if (!memchr(digest_auth.qop, 0, sizeof digest_auth.qop) || !memchr(digest_auth.nonce, 0, sizeof digest_auth.nonce))
        __builtin_trap();
    copy_text(digest_auth.username, "user");
    copy_text(digest_auth.password, "pw");
    static char line[AUTH_LINE_SIZE];
    if (get_digest_auth_info(&digest_auth, line) == 0 && strlen(line) >= AUTH_LINE_SIZE)
        __builtin_trap();

    std::string reply = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + value + "\r\n\r\n";
    w.parse_http_header(reply.c_str());
    return 0;
}
