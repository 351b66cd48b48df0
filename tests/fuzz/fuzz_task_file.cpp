// Fuzzes restoring the deferred task list from a hostile task file: the list
// restored holds known, distinct kinds only, as many as the count says; a
// refused file leaves no list and is emptied; and a restored list encodes to
// a file that restores to the same list.
#include <cstring>
#include <string>

#include "fuzz_file.h"
#include "fuzz_util.h"
#include "runtime/global_res.h"
#include "transfer/cpe_task_list.h"

namespace {

bool same_kinds(const cpe_task_list_t &a, const cpe_task_list_t &b)
{
    if (a.size() != b.size())
        return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (strcmp(i->kind, j->kind) != 0)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    fuzz_set_path(g_paths.task_conf, "tasklist_conf.conf");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cpe_task_list.clear();
    fuzz_write_file(g_paths.task_conf, data, size);
    int32_t count = 0;
    if (size >= 4)
        memcpy(&count, data, 4); // little-endian hosts only, as the file is
    int r = read_task_from_file();
    if (size < 4) {
        if (r != 2 || !cpe_task_list.empty() || fuzz_file_size(g_paths.task_conf) != 0)
            __builtin_trap();
        return 0;
    }
    if (r == -1) {
        // Only a positive count can name a bad record.
        if (!cpe_task_list.empty() || fuzz_file_size(g_paths.task_conf) != 0 || count < 1)
            __builtin_trap();
        return 0;
    }
    if (r != 0)
        __builtin_trap();
    size_t want = count < 1 ? 0 : static_cast<size_t>(count);
    if (cpe_task_list.size() != want || want > 5 || size < 4 + want * TASK_RECORD_SIZE)
        __builtin_trap();
    for (auto i = cpe_task_list.begin(); i != cpe_task_list.end(); ++i) {
        if (!memchr(i->kind, '\0', sizeof i->kind) || !is_task_kind(i->kind) || i->args)
            __builtin_trap();
        for (auto j = cpe_task_list.begin(); j != i; ++j)
            if (strcmp(i->kind, j->kind) == 0)
                __builtin_trap();
    }
    // The restored list is written back by start-up; it must restore alike.
    cpe_task_list_t again;
    if (decode_task_file(encode_task_file(cpe_task_list), again) != (want ? 0 : 2) || !same_kinds(again, cpe_task_list))
        __builtin_trap();
    cpe_task_list.clear();
    return 0;
}
