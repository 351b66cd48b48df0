// Fuzzes reading agent.conf from a hostile file: every field must come out
// terminated inside its capacity, an empty file is the only refusal, and a
// record read back after writing it must equal the one that was read (the
// writer and the reader agree on every line, whatever the file held).
#include <cstdio>
#include <cstring>

#include "fuzz_file.h"
#include "fuzz_util.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"

namespace {

template <size_t N>
bool terminated(const char (&f)[N])
{
    return memchr(f, '\0', N) != nullptr;
}

bool same(const agent_conf &a, const agent_conf &b)
{
    return strcmp(a.acs_url, b.acs_url) == 0 && strcmp(a.acs_username, b.acs_username) == 0 &&
           strcmp(a.acs_password, b.acs_password) == 0 && a.period_enable == b.period_enable &&
           a.period_interval == b.period_interval && strcmp(a.period_time, b.period_time) == 0 &&
           strcmp(a.reserved, b.reserved) == 0 && a.cr_port == b.cr_port &&
           strcmp(a.cr_username, b.cr_username) == 0 && strcmp(a.cr_password, b.cr_password) == 0 &&
           a.max_try_time == b.max_try_time && strcmp(a.reboot_cmd_key, b.reboot_cmd_key) == 0 &&
           a.flag_reboot == b.flag_reboot;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    // The reader reports the port on standard output at every read.
    if (!freopen("/dev/null", "w", stdout))
        perror("fuzz: stdout");
    fuzz_set_path(g_paths.agent_conf, "agent.conf");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_write_file(g_paths.agent_conf, data, size);
    agent_conf rec;
    int r = get_agent_conf(&rec);
    if (r != (size == 0 ? -1 : 0))
        __builtin_trap();
    if (r != 0)
        return 0;
    if (!terminated(rec.acs_url) || !terminated(rec.acs_username) || !terminated(rec.acs_password) ||
        !terminated(rec.period_time) || !terminated(rec.reserved) || !terminated(rec.cr_username) ||
        !terminated(rec.cr_password) || !terminated(rec.reboot_cmd_key))
        __builtin_trap();
    // Lines are split at newlines, so no field holds one and the writer takes
    // every record the reader gives.
    if (set_agent_conf(&rec) != 0)
        __builtin_trap();
    agent_conf again;
    if (get_agent_conf(&again) != 0 || !same(rec, again))
        __builtin_trap();
    return 0;
}
