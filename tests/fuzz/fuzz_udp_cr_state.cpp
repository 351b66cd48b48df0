// Fuzzes reading udp_cr.conf, the replay state of UDP connection requests,
// from a hostile file: the file reader and the pure text parser agree, a
// refused file leaves a state that accepts nothing, and what is read
// survives a write and a second read unchanged.
#include <cstring>

#include "connreq/udp.h"
#include "fuzz_file.h"
#include "fuzz_util.h"
#include "runtime/global_res.h"

namespace {

bool same(const udp_cr_state &a, const udp_cr_state &b)
{
    return strcmp(a.time_stamp, b.time_stamp) == 0 && a.last_id == b.last_id && strcmp(a.last_sig, b.last_sig) == 0 &&
           a.unusable == b.unusable;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    fuzz_set_path(g_paths.udp_cr_conf, "udp_cr.conf");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_write_file(g_paths.udp_cr_conf, data, size);
    udp_cr_state st;
    int r = load_udp_cr_state(g_paths.udp_cr_conf, &st);
    if (r != 0 && r != -1)
        __builtin_trap();
    if (!memchr(st.time_stamp, 0, sizeof st.time_stamp) || !memchr(st.last_sig, 0, sizeof st.last_sig))
        __builtin_trap();
    // The reader looks at no more than this; a longer file is refused.
    if (size < static_cast<size_t>(UDP_CR_STATE_TEXT_SIZE)) {
        udp_cr_state parsed;
        if (parse_udp_cr_state(reinterpret_cast<const char *>(data), size, &parsed) != r || !same(st, parsed))
            __builtin_trap();
    } else if (r != -1) {
        __builtin_trap();
    }
    if (r != 0) {
        if (!st.unusable || udp_verify_request(&st, "GET /?ts=1&id=1&un=acs&cn=&sig= HTTP/1.1", "acs", "pw") != -1)
            __builtin_trap();
        return 0;
    }
    if (st.unusable || st.time_stamp[0] == '\0' || st.last_id < 0 || strlen(st.last_sig) != UDP_SIG_HEX_LEN)
        __builtin_trap();
    if (save_udp_cr_state(g_paths.udp_cr_conf, &st) != 0)
        __builtin_trap();
    udp_cr_state again;
    if (load_udp_cr_state(g_paths.udp_cr_conf, &again) != 0 || !same(st, again))
        __builtin_trap();
    return 0;
}
