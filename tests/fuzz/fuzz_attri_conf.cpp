// Fuzzes reading attri.conf from a hostile binary file: the count and the
// records must match the bytes, every record comes out terminated, the
// lookup by name finds the first record of that name, and appending a record
// to a damaged file gives a file that reads back with one more record.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "datamodel/attri_conf.h"
#include "fuzz_file.h"
#include "fuzz_util.h"
#include "runtime/global_res.h"

namespace {

constexpr size_t kRecord = sizeof(TR_param_attr);

bool terminated(const TR_param_attr &r)
{
    return memchr(r.name, '\0', sizeof r.name) && memchr(r.access_list, '\0', sizeof r.access_list);
}

// Record i as stored: the bytes of the file with the text fields cut at their capacity.
bool matches_bytes(const TR_param_attr &r, const uint8_t *data, size_t i)
{
    TR_param_attr want;
    memcpy(&want, data + 4 + i * kRecord, kRecord);
    want.name[ATTR_NAME_SIZE - 1] = '\0';
    want.access_list[ATTR_ACCESS_SIZE - 1] = '\0';
    return memcmp(&want, &r, kRecord) == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    // Every change is mirrored into the configuration store: keep it here too.
    std::string store = fuzz_dir() + "/torvo";
    setenv("TORVO_DIR", store.c_str(), 1);
    fuzz_set_path(g_paths.attri_conf, "attri.conf");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_write_file(g_paths.attri_conf, data, size);
    int32_t stored = 0;
    if (size >= 4)
        memcpy(&stored, data, 4);
    size_t present = size >= 4 ? (size - 4) / kRecord : 0;
    bool valid = size == 0 || (size >= 4 && stored >= 0 && static_cast<size_t>(stored) <= present);

    int count = -1;
    int r = read_attr_conf(ATTR_MODE_COUNT, &count, nullptr);
    if (r != (size == 0 || size >= 4 ? 0 : -1) || (r == 0 && count != stored))
        __builtin_trap();

    TR_param_attr *recs = nullptr;
    r = read_attr_conf(ATTR_MODE_ALL, &count, &recs);
    if (r != (valid ? 0 : -1))
        __builtin_trap();
    std::vector<TR_param_attr> vec;
    if (read_attr_records(vec) != r)
        __builtin_trap();
    if (r == 0) {
        if (count != stored || vec.size() != static_cast<size_t>(count) || (count > 0) != (recs != nullptr))
            __builtin_trap();
        for (int i = 0; i < count; ++i) {
            if (!terminated(recs[i]) || !matches_bytes(recs[i], data, static_cast<size_t>(i)) ||
                memcmp(&recs[i], &vec[static_cast<size_t>(i)], kRecord) != 0)
                __builtin_trap();
        }
        // Each lookup reads the file again: the last record stands for all.
        if (count > 0) {
            int at = param_in_attri_conf(recs[count - 1].name);
            if (at < 0 || at > count - 1 || strcmp(recs[at].name, recs[count - 1].name) != 0)
                __builtin_trap();
        }
    }
    free(recs);

    // Appending goes right after the counted records, whatever follows them.
    TR_param_attr add;
    memset(&add, 0, sizeof add);
    copy_text(add.name, "InternetGatewayDevice.ManagementServer.URL");
    add.noti = 2;
    copy_text(add.access_list, "Subscriber");
    int er = edit_attri_conf(ATTR_OP_ADD, &add, 0);
    if (er != (valid ? 0 : -1))
        __builtin_trap();
    if (er == 0) {
        std::vector<TR_param_attr> after;
        if (read_attr_records(after) != 0 || after.size() != vec.size() + 1 ||
            memcmp(&after.back(), &add, kRecord) != 0 ||
            (!vec.empty() && memcmp(after.data(), vec.data(), vec.size() * kRecord) != 0))
            __builtin_trap();
    }
    return 0;
}
