// Fuzzes reading stun.conf from a hostile file: the file reader and the pure
// text parser agree, refusals are exactly the empty and the over-long files,
// text fields stay terminated, and what is read survives a write and a
// second read unchanged.
#include <cstring>

#include "connreq/stun_conf.h"
#include "fuzz_file.h"
#include "fuzz_util.h"
#include "runtime/global_res.h"

namespace {

template <size_t N>
bool terminated(const char (&f)[N])
{
    return memchr(f, '\0', N) != nullptr;
}

bool same(const stun_conf &a, const stun_conf &b)
{
    return strcmp(a.udp_cr_address, b.udp_cr_address) == 0 && a.reserved_2 == b.reserved_2 &&
           a.stun_enable == b.stun_enable && strcmp(a.server, b.server) == 0 && a.server_port == b.server_port &&
           strcmp(a.username, b.username) == 0 && strcmp(a.password, b.password) == 0 &&
           a.reserved_8 == b.reserved_8 && a.keepalive == b.keepalive && a.nat_detected == b.nat_detected &&
           a.max_repeat == b.max_repeat && a.wait_time == b.wait_time && a.backoff == b.backoff &&
           a.local_port == b.local_port;
}

// Lines as the parser counts them: a last line without its newline counts.
size_t count_lines(const uint8_t *data, size_t size)
{
    size_t lines = 0;
    for (size_t start = 0; start < size; ++lines) {
        const void *nl = memchr(data + start, '\n', size - start);
        start = nl ? static_cast<size_t>(static_cast<const uint8_t *>(nl) - data) + 1 : size;
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    fuzz_set_path(g_paths.stun_conf, "stun.conf");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_write_file(g_paths.stun_conf, data, size);
    size_t seen = size < static_cast<size_t>(STUN_CONF_READ_MAX) ? size : STUN_CONF_READ_MAX;
    bool valid = seen > 0 && count_lines(data, seen) <= static_cast<size_t>(STUN_CONF_LINES);

    stun_conf rec;
    int r = get_stun_conf(&rec);
    if (r != (valid ? 0 : -1))
        __builtin_trap();
    stun_conf parsed;
    int pr = parse_stun_conf_text(reinterpret_cast<const char *>(data), seen, &parsed);
    if (seen > 0 && (pr != r || (r == 0 && !same(rec, parsed))))
        __builtin_trap();
    if (r != 0)
        return 0;
    if (!terminated(rec.udp_cr_address) || !terminated(rec.server) || !terminated(rec.username) ||
        !terminated(rec.password))
        __builtin_trap();
    if (set_stun_conf(&rec) != 0)
        __builtin_trap();
    stun_conf again;
    if (get_stun_conf(&again) != 0 || !same(rec, again))
        __builtin_trap();
    return 0;
}
