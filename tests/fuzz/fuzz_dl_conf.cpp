// Fuzzes reading dl.conf, the transfer state file, from hostile bytes: the
// flag, a TransferComplete looked at and then released, a Download read (and
// consumed), and start-up's queueing of an unacknowledged report. Each answer
// is checked against what the bytes hold, decoded text fields are always
// terminated, and a decoded record survives encoding and decoding again.
#include <cstdlib>
#include <cstring>

#include "events/cpe_req_list.h"
#include "events/event.h"
#include "fuzz_file.h"
#include "fuzz_util.h"
#include "runtime/global_res.h"
#include "transfer/dl_conf.h"

namespace {

template <size_t N>
bool terminated(const char (&f)[N])
{
    return memchr(f, '\0', N) != nullptr;
}

bool same(const TR_transfer &a, const TR_transfer &b)
{
    return strcmp(a.command_key, b.command_key) == 0 && a.fault_struct.fault_code == b.fault_struct.fault_code &&
           strcmp(a.fault_struct.fault_string, b.fault_struct.fault_string) == 0 && a.start_time == b.start_time &&
           a.complete_time == b.complete_time;
}

bool same(const TR_download &a, const TR_download &b)
{
    return strcmp(a.command_key, b.command_key) == 0 && strcmp(a.file_type, b.file_type) == 0 &&
           strcmp(a.url, b.url) == 0 && strcmp(a.username, b.username) == 0 &&
           strcmp(a.password, b.password) == 0 && a.file_size == b.file_size &&
           strcmp(a.target_file_name, b.target_file_name) == 0 && a.delay_seconds == b.delay_seconds &&
           strcmp(a.success_url, b.success_url) == 0 && strcmp(a.failure_url, b.failure_url) == 0;
}

template <typename Rec, size_t N>
bool survives_reencoding(const Rec &rec)
{
    unsigned char image[N];
    encode_dl_record(rec, image);
    Rec back;
    decode_dl_record(image, back);
    return same(rec, back);
}

// The lists start-up fills, emptied as a restart would.
void clear_lists()
{
    clear_request_list();
    while (event_list_head.next != &event_list_head) {
        event_list_node *n = event_list_head.next;
        n->prev->next = n->next;
        n->next->prev = n->prev;
        free(n);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    std::string store = fuzz_dir() + "/torvo";
    setenv("TORVO_DIR", store.c_str(), 1);
    fuzz_set_path(g_paths.dl_conf, "dl.conf");
    if (init_event_list() != 0)
        abort();
    init_request();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *path = g_paths.dl_conf;
    int32_t flag = 0;
    if (size >= 4)
        flag = static_cast<int32_t>(static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                                    static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24);
    bool known = size >= 4 && (flag == DL_FLAG_DOWNLOAD || flag == DL_FLAG_TRANSFER);
    // A flag that is neither kind makes a read empty the file.
    long after_refusal = size >= 4 && !known ? 0 : static_cast<long>(size);
    bool report = size >= 4 + DL_TRANSFER_SIZE && flag == DL_FLAG_TRANSFER;
    bool download = size >= 4 + DL_DOWNLOAD_SIZE && flag == DL_FLAG_DOWNLOAD;

    fuzz_write_file(path, data, size);
    int f = flag_dl_conf(path);
    int want = size == 0 ? -2 : size < 4 ? -1 : flag < 0 ? DL_FLAG_UNKNOWN : flag;
    if (f != want)
        __builtin_trap();
    if (dl_conf_report_pending(path) != report)
        __builtin_trap();

    TR_transfer tr;
    int r = peek_dl_conf(path, &tr);
    if (r != (report ? 0 : -1))
        __builtin_trap();
    if (r == 0) {
        if (!terminated(tr.command_key) || !terminated(tr.fault_struct.fault_string) ||
            !survives_reencoding<TR_transfer, DL_TRANSFER_SIZE>(tr))
            __builtin_trap();
        // The report just looked at is the one on disk: releasing it empties the file.
        if (fuzz_file_size(path) != static_cast<long>(size) || release_dl_conf(path, tr) != 0 ||
            fuzz_file_size(path) != 0)
            __builtin_trap();
    } else if (fuzz_file_size(path) != after_refusal) {
        __builtin_trap();
    }

    fuzz_write_file(path, data, size);
    TR_download dl;
    r = read_dl_conf(path, &dl);
    if (r != (download ? 0 : -1))
        __builtin_trap();
    if (r == 0) {
        if (!terminated(dl.command_key) || !terminated(dl.file_type) || !terminated(dl.url) ||
            !terminated(dl.username) || !terminated(dl.password) || !terminated(dl.target_file_name) ||
            !terminated(dl.success_url) || !terminated(dl.failure_url) ||
            !survives_reencoding<TR_download, DL_DOWNLOAD_SIZE>(dl))
            __builtin_trap();
        if (fuzz_file_size(path) != 0)
            __builtin_trap();
    } else if (fuzz_file_size(path) != after_refusal) {
        __builtin_trap();
    }

    // Start-up: never fails over a damaged file; a whole report is queued
    // once, with its event, and stays on disk.
    fuzz_write_file(path, data, size);
    if (init_download_phase2() != 0)
        __builtin_trap();
    int queued = count_req_list(&cpe_req_list_head);
    if (queued != (report ? 1 : 0))
        __builtin_trap();
    if (report && (event_list_head.next == &event_list_head ||
                   strcmp(event_list_head.next->event_code, "7 TRANSFER COMPLETE") != 0 ||
                   fuzz_file_size(path) != static_cast<long>(size)))
        __builtin_trap();
    clear_lists();
    return 0;
}
