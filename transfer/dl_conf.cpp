// The transfer state file dl.conf and its copy in the configuration store.
//
// The file is always replaced as a whole (temporary file, fsync, rename), so a
// power loss while a Download is being deferred or a transfer is being
// recorded leaves the old or the new state, never a flag without its record.
#include "transfer/dl_conf.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "runtime/torvo_mirror.h"

namespace {

// A Download record carries the file server's user name and password.
constexpr mode_t DL_CONF_MODE = 0600;
constexpr size_t FLAG_SIZE = 4;
constexpr size_t DL_FILE_MAX = FLAG_SIZE + DL_DOWNLOAD_SIZE;

void put_le32(unsigned char *p, int32_t v)
{
    uint32_t u = static_cast<uint32_t>(v);
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
    p[2] = static_cast<unsigned char>(u >> 16);
    p[3] = static_cast<unsigned char>(u >> 24);
}

int32_t get_le32(const unsigned char *p)
{
    uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                 static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    return static_cast<int32_t>(u);
}

// A text field is written up to its terminator; the rest of the field stays
// zero, so no stale memory reaches the file.
template <size_t N>
void put_text(unsigned char *base, size_t off, const char (&field)[N])
{
    memcpy(base + off, field, strnlen(field, N - 1));
}

// The stored bytes need not hold a terminator (a damaged file): the field is
// cut at its capacity so that it is always a terminated string.
template <size_t N>
void get_text(const unsigned char *base, size_t off, char (&field)[N])
{
    const char *src = reinterpret_cast<const char *>(base + off);
    memcpy(field, src, N);
    if (strnlen(field, N) == N) {
        field[N - 1] = '\0';
        LOG(LVL_WARN, LOG_M_CRS, "Unterminated text at offset %zu of a dl configure record, cut\n", off);
    }
}

const char *flag_name(int flag)
{
    return flag == DL_FLAG_DOWNLOAD ? "Download" : "TransferComplete";
}

// Reads the file for read_dl_conf and checks its flag and record length.
// Returns the flag (0 or 1) with bytes holding the whole image, -3 for a flag
// that is neither (the file is then to be emptied), or -1 after logging.
int load_for_read(const char *path, int want_flag, std::string &bytes)
{
    if (read_file_all(path, bytes, DL_FILE_MAX) < 0) {
        LOG(LVL_ERR, LOG_M_CRS, "Can't open dl configure file\n");
        return -1;
    }
    if (bytes.empty()) {
        LOG(LVL_ERR, LOG_M_CRS, "dl confgiure file is empty\n");
        return -1;
    }
    if (bytes.size() < FLAG_SIZE) {
        LOG(LVL_ERR, LOG_M_CRS, "Can't read flag from dl configure file\n");
        return -1;
    }
    int flag = get_le32(reinterpret_cast<const unsigned char *>(bytes.data()));
    if (flag != DL_FLAG_DOWNLOAD && flag != DL_FLAG_TRANSFER) {
        LOG(LVL_ERR, LOG_M_CRS, "The flag %d in dl configure file is not 0 or 1, the file is discarded\n", flag);
        return -3;
    }
    if (flag != want_flag) {
        // The record belongs to the other kind of pending transfer: it stays
        // for the code that handles that kind.
        LOG(LVL_ERR, LOG_M_CRS, "dl configure file holds %s parameters, not %s parameters\n", flag_name(flag),
            flag_name(want_flag));
        return -1;
    }
    size_t need = FLAG_SIZE + (flag == DL_FLAG_DOWNLOAD ? DL_DOWNLOAD_SIZE : DL_TRANSFER_SIZE);
    if (bytes.size() < need) {
        if (flag == DL_FLAG_DOWNLOAD)
            LOG(LVL_ERR, LOG_M_CRS, "Can't read Download parameters from dl configure file\n");
        else
            LOG(LVL_ERR, LOG_M_CRS, "Can't read TransferComplete parameters from dl configure file\n");
        return -1;
    }
    return flag;
}

// Empties the file (atomically) and clears the store items that held it.
int consume(const char *path)
{
    if (write_file_atomic(path, nullptr, 0, DL_CONF_MODE) != 0) {
        LOG(LVL_ERR, LOG_M_CRS, "Change dl configure file size to 0 failure\n");
        return -1;
    }
    torvo_clear_dl();
    LOG(LVL_DEBUG, LOG_M_CRS, "Change dl configure file size to 0 sucessfully\n");
    return 0;
}

// keep: the record is only looked at (a report that waits for its
// acknowledgement); otherwise the file is consumed once read.
template <typename Rec, size_t N>
int read_record(const char *path, int want_flag, Rec *record, bool keep = false)
{
    if (!path || !record) {
        LOG(LVL_ERR, LOG_M_CRS, "Can't open dl configure file\n");
        return -1;
    }
    std::string bytes;
    int flag = load_for_read(path, want_flag, bytes);
    if (flag == -3) {
        consume(path);
        return -1;
    }
    if (flag < 0)
        return -1;
    unsigned char image[N];
    memcpy(image, bytes.data() + FLAG_SIZE, N);
    decode_dl_record(image, *record);
    return keep ? 0 : consume(path);
}

// The whole flag-1 image of the file (flag included), when it holds one.
bool load_report(const char *path, std::string &bytes)
{
    if (!path || read_file_all(path, bytes, DL_FILE_MAX) < 0)
        return false;
    return bytes.size() >= FLAG_SIZE + DL_TRANSFER_SIZE &&
           get_le32(reinterpret_cast<const unsigned char *>(bytes.data())) == DL_FLAG_TRANSFER;
}

} // namespace

void encode_dl_record(const TR_download &rec, unsigned char (&out)[DL_DOWNLOAD_SIZE])
{
    memset(out, 0, sizeof out);
    put_text(out, 0, rec.command_key);
    put_text(out, 33, rec.file_type);
    put_text(out, 98, rec.url);
    put_text(out, 355, rec.username);
    put_text(out, 612, rec.password);
    put_le32(out + 872, rec.file_size);
    put_text(out, 876, rec.target_file_name);
    put_le32(out + 1136, rec.delay_seconds);
    put_text(out, 1140, rec.success_url);
    put_text(out, 1397, rec.failure_url);
}

void encode_dl_record(const TR_transfer &rec, unsigned char (&out)[DL_TRANSFER_SIZE])
{
    memset(out, 0, sizeof out);
    put_text(out, 0, rec.command_key);
    put_le32(out + 36, rec.fault_struct.fault_code);
    put_text(out, 40, rec.fault_struct.fault_string);
    put_le32(out + 300, rec.start_time);
    put_le32(out + 304, rec.complete_time);
}

void decode_dl_record(const unsigned char (&in)[DL_DOWNLOAD_SIZE], TR_download &rec)
{
    memset(&rec, 0, sizeof rec);
    get_text(in, 0, rec.command_key);
    get_text(in, 33, rec.file_type);
    get_text(in, 98, rec.url);
    get_text(in, 355, rec.username);
    get_text(in, 612, rec.password);
    rec.file_size = get_le32(in + 872);
    get_text(in, 876, rec.target_file_name);
    rec.delay_seconds = get_le32(in + 1136);
    get_text(in, 1140, rec.success_url);
    get_text(in, 1397, rec.failure_url);
}

void decode_dl_record(const unsigned char (&in)[DL_TRANSFER_SIZE], TR_transfer &rec)
{
    memset(&rec, 0, sizeof rec);
    get_text(in, 0, rec.command_key);
    rec.fault_struct.fault_code = get_le32(in + 36);
    get_text(in, 40, rec.fault_struct.fault_string);
    rec.start_time = get_le32(in + 300);
    rec.complete_time = get_le32(in + 304);
}

int write_dl_conf(const char *path, int flag, const void *record)
{
    if (flag != DL_FLAG_DOWNLOAD && flag != DL_FLAG_TRANSFER) {
        LOG(LVL_ERR, LOG_M_CRS, "The flag write to dl configure file is not 0 or 1\n");
        return -1;
    }
    if (!path || !record) {
        LOG(LVL_ERR, LOG_M_CRS, flag == DL_FLAG_DOWNLOAD ? "Can't open or create dl configure file\n"
                                                          : "Can't open dl configure file\n");
        return -1;
    }
    // The file holds one record: a Download deferred over a finished transfer
    // that the ACS has not acknowledged would lose that report for good at
    // the next restart.
    if (flag == DL_FLAG_DOWNLOAD && dl_conf_report_pending(path)) {
        LOG(LVL_ERR, LOG_M_CRS,
            "dl configure file holds a TransferComplete not yet acknowledged, the Download is not written\n");
        return -1;
    }

    // The whole new content is built first and replaces the old file in one
    // step; an in-place rewrite could leave a flag without its record.
    unsigned char image[FLAG_SIZE + DL_DOWNLOAD_SIZE];
    put_le32(image, flag);
    size_t len = FLAG_SIZE;
    if (flag == DL_FLAG_DOWNLOAD) {
        unsigned char rec[DL_DOWNLOAD_SIZE];
        encode_dl_record(*static_cast<const TR_download *>(record), rec);
        memcpy(image + FLAG_SIZE, rec, sizeof rec);
        len += sizeof rec;
    } else {
        unsigned char rec[DL_TRANSFER_SIZE];
        encode_dl_record(*static_cast<const TR_transfer *>(record), rec);
        memcpy(image + FLAG_SIZE, rec, sizeof rec);
        len += sizeof rec;
    }

    if (write_file_atomic(path, image, len, DL_CONF_MODE) != 0) {
        int err = errno;
        LOG(LVL_ERR, LOG_M_CRS, flag == DL_FLAG_DOWNLOAD ? "Can't open or create dl configure file\n"
                                                          : "Can't open dl configure file\n");
        LOG(LVL_DEBUG, LOG_M_CRS, "Writing %s: %s\n", path, strerror(err));
        return -1;
    }

    // The store gets what is on disk now, read back from the file.
    if (torvo_mirror_file(path, TORVO_ID_DL_BASE) != 0) {
        LOG(LVL_ERR, LOG_M_CRS, "Can't open %s  CSID\n", path);
        return -1;
    }
    return 0;
}

int write_dl_conf(const char *path, const TR_download &record)
{
    return write_dl_conf(path, DL_FLAG_DOWNLOAD, &record);
}

int write_dl_conf(const char *path, const TR_transfer &record)
{
    return write_dl_conf(path, DL_FLAG_TRANSFER, &record);
}

int flag_dl_conf(const char *path)
{
    std::string bytes;
    if (!path || read_file_all(path, bytes, FLAG_SIZE) < 0) {
        LOG(LVL_ERR, LOG_M_CRS, "Can't open dl configure file\n");
        return -1;
    }
    if (bytes.empty()) {
        // The usual state at start-up: nothing pending.
        LOG(LVL_DEBUG, LOG_M_CRS, "dl confgiure file is empty\n");
        return -2;
    }
    if (bytes.size() < FLAG_SIZE) {
        LOG(LVL_ERR, LOG_M_CRS, "Can't read flag from dl configure file\n");
        return -1;
    }
    int flag = get_le32(reinterpret_cast<const unsigned char *>(bytes.data()));
    LOG(LVL_DEBUG, LOG_M_CRS, "The flag read from dl configure file is %d\n", flag);
    // A damaged file holding -1 or -2 must not pass for a read error or for
    // an empty file: any negative flag is reported as an unknown one.
    if (flag < 0)
        return DL_FLAG_UNKNOWN;
    return flag;
}

int read_dl_conf(const char *path, TR_download *record)
{
    return read_record<TR_download, DL_DOWNLOAD_SIZE>(path, DL_FLAG_DOWNLOAD, record);
}

int read_dl_conf(const char *path, TR_transfer *record)
{
    return read_record<TR_transfer, DL_TRANSFER_SIZE>(path, DL_FLAG_TRANSFER, record);
}

int peek_dl_conf(const char *path, TR_transfer *record)
{
    return read_record<TR_transfer, DL_TRANSFER_SIZE>(path, DL_FLAG_TRANSFER, record, true);
}

bool dl_conf_report_pending(const char *path)
{
    std::string bytes;
    return load_report(path, bytes);
}

int release_dl_conf(const char *path, const TR_transfer &reported)
{
    std::string bytes;
    if (!load_report(path, bytes)) {
        LOG(LVL_DEBUG, LOG_M_CRS, "dl configure file holds no TransferComplete, nothing to release\n");
        return 1;
    }
    // Compared in the stored format, so bytes after a terminator never make
    // two equal reports differ.
    unsigned char want[DL_TRANSFER_SIZE];
    encode_dl_record(reported, want);
    TR_transfer stored;
    unsigned char have_raw[DL_TRANSFER_SIZE];
    memcpy(have_raw, bytes.data() + FLAG_SIZE, DL_TRANSFER_SIZE);
    decode_dl_record(have_raw, stored);
    unsigned char have[DL_TRANSFER_SIZE];
    encode_dl_record(stored, have);
    if (memcmp(want, have, DL_TRANSFER_SIZE) != 0) {
        LOG(LVL_DEBUG, LOG_M_CRS, "dl configure file holds another TransferComplete, it is kept\n");
        return 1;
    }
    return consume(path) == 0 ? 0 : -1;
}
