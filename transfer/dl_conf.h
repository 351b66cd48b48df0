// dl.conf, the transfer state file: one pending Download (flag 0) or one
// finished transfer whose TransferComplete is still to be reported (flag 1),
// carried across a restart of the agent or a reboot of the device.
//
// Byte format (integers 32-bit little-endian, strings NUL-terminated):
//   offset 0: flag (0 or 1)
//   offset 4: a TR_download record (1656 bytes) for flag 0,
//             a TR_transfer record (308 bytes) for flag 1.
// An empty file means nothing is pending. Every write is mirrored into the
// configuration store from item 0x300100 upwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "events/cpe_req_list.h" // TR_transfer, the TransferComplete record

struct cpe_task_node;

// Arguments of a Download. The in-memory struct has exactly the stored layout
// on the usual ABIs; the file is nevertheless encoded field by field so that
// integers stay little-endian and padding bytes never matter.
struct TR_download {
    char command_key[33];
    char file_type[65];
    char url[257];
    char username[257];
    char password[257];
    int32_t file_size;
    char target_file_name[257];
    int32_t delay_seconds;
    char success_url[257];
    char failure_url[257];
};

static_assert(sizeof(TR_download) == 1656, "TR_download is stored as 1656 bytes");
static_assert(offsetof(TR_download, file_type) == 33, "TR_download layout");
static_assert(offsetof(TR_download, url) == 98, "TR_download layout");
static_assert(offsetof(TR_download, username) == 355, "TR_download layout");
static_assert(offsetof(TR_download, password) == 612, "TR_download layout");
static_assert(offsetof(TR_download, file_size) == 872, "TR_download layout");
static_assert(offsetof(TR_download, target_file_name) == 876, "TR_download layout");
static_assert(offsetof(TR_download, delay_seconds) == 1136, "TR_download layout");
static_assert(offsetof(TR_download, success_url) == 1140, "TR_download layout");
static_assert(offsetof(TR_download, failure_url) == 1397, "TR_download layout");

static_assert(sizeof(TR_transfer) == 308, "TR_transfer is stored as 308 bytes");
static_assert(offsetof(TR_transfer, fault_struct) == 36, "TR_transfer layout");
static_assert(offsetof(TR_transfer, fault_struct.fault_string) == 40, "TR_transfer layout");
static_assert(offsetof(TR_transfer, start_time) == 300, "TR_transfer layout");
static_assert(offsetof(TR_transfer, complete_time) == 304, "TR_transfer layout");

constexpr int DL_FLAG_DOWNLOAD = 0;
constexpr int DL_FLAG_TRANSFER = 1;
constexpr int DL_FLAG_UNKNOWN = 2; // flag_dl_conf's answer for a negative stored flag
constexpr size_t DL_DOWNLOAD_SIZE = 1656;
constexpr size_t DL_TRANSFER_SIZE = 308;

// Record images in the file's byte format (the flag not included). Decoding
// always leaves every text field NUL-terminated, whatever the bytes were.
void encode_dl_record(const TR_download &rec, unsigned char (&out)[DL_DOWNLOAD_SIZE]);
void encode_dl_record(const TR_transfer &rec, unsigned char (&out)[DL_TRANSFER_SIZE]);
void decode_dl_record(const unsigned char (&in)[DL_DOWNLOAD_SIZE], TR_download &rec);
void decode_dl_record(const unsigned char (&in)[DL_TRANSFER_SIZE], TR_transfer &rec);

// Replaces the file atomically (mode 0600: a Download record holds the file
// server's credentials) with flag and record, then mirrors it into the store.
// flag 0 takes a TR_download, flag 1 a TR_transfer. A flag other than 0 or 1
// is refused and the file is left as it was. A flag-0 write is also refused
// while the file holds an unacknowledged report (dl_conf_report_pending):
// replacing it would lose that report at the next restart. 0 or -1.
int write_dl_conf(const char *path, int flag, const void *record);
int write_dl_conf(const char *path, const TR_download &record);
int write_dl_conf(const char *path, const TR_transfer &record);

// The flag in the file; -2 for an empty file, -1 when it cannot be read. A
// stored negative flag gives DL_FLAG_UNKNOWN, so it is never taken for -1/-2.
int flag_dl_conf(const char *path);

// Reads the record and empties the file (atomically) and the store mirror.
// The record type must match the file's flag: a file holding the other kind
// is refused and left as it is. A file with a flag that is neither 0 nor 1 is
// emptied (nothing can use it) and -1 returned, since no record was read. A
// record shorter than its size fails and leaves the file as it was. 0 or -1.
int read_dl_conf(const char *path, TR_download *record);
int read_dl_conf(const char *path, TR_transfer *record);

// Reads the flag-1 record like read_dl_conf but leaves the file and the store
// copy as they are: a finished transfer stays on disk until the ACS has
// acknowledged its TransferComplete (release_dl_conf), so a restart or a
// power cut before that reports it again. 0 or -1.
int peek_dl_conf(const char *path, TR_transfer *record);

// True when the file holds a whole flag-1 record, i.e. a finished transfer
// whose TransferComplete the ACS has not acknowledged yet. A Download should
// be refused (before any answer) while this holds: the file has room for one
// record only, and a new flag-0 write is refused anyway (see write_dl_conf).
bool dl_conf_report_pending(const char *path);

// The TransferComplete carrying `reported` has been acknowledged by the ACS,
// or given up for good after its faults. The file (and its store copy) is
// emptied only when it still holds that very report, compared field by field
// in the stored format: an outcome recorded since (a later transfer that is
// still to be reported) stays. 0 when the file was emptied, 1 when it held
// something else and was left alone, -1 when it could not be emptied.
int release_dl_conf(const char *path, const TR_transfer &reported);

// Start-up. Phase 1: a restored "trf_download" task; the pending download in
// dl.conf is resumed. Phase 2: a finished transfer in dl.conf is queued as a
// TransferComplete request with the events "7 TRANSFER COMPLETE" and
// "M Download" (only a Download records its outcome here); the file
// keeps it until release_dl_conf (the acknowledgement). Both create
// a missing dl.conf empty. Phase 1: 0 when nothing more is to be done for the
// task, otherwise non-zero and the caller drops the task. Phase 2: 0 or -1.
int init_download_phase1(cpe_task_node *task);
int init_download_phase2();
