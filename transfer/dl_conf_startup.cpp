// Start-up's look at dl.conf: a download that was pending when the agent
// stopped (phase 1, for a restored "trf_download" task) and a finished
// transfer whose TransferComplete has not been acknowledged yet (phase 2).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/atomic_file.h"
#include "runtime/global_res.h"
#include "runtime/handles.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "events/cpe_req_list.h"
#include "events/event.h"
#include "transfer/dl_conf.h"
#include "transfer/download.h"
#include "transfer/transfer_report.h"

namespace {

enum class Opened { yes, created, failed };

// Makes sure dl.conf exists: an absent file is created empty (nothing is
// pending). A file that exists but cannot be opened is not replaced, since
// that would throw away whatever it holds.
Opened open_or_create(const char *path)
{
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.valid())
        return Opened::yes;
    int err = errno;
    if (err != ENOENT) {
        LOG(LVL_ERR, LOG_M_INIT, "Can't open file %s: %s\n", path, strerror(err));
        return Opened::failed;
    }
    LOG(LVL_DEBUG, LOG_M_INIT, "File %s not exist, create it\n", path);
    if (write_file_atomic(path, nullptr, 0, 0600) != 0) {
        LOG(LVL_ERR, LOG_M_INIT, "Can't create file %s\n", path);
        return Opened::failed;
    }
    LOG(LVL_DEBUG, LOG_M_INIT, "create file %s successfullly\n", path);
    return Opened::created;
}

// A file too short for its flag or its record cannot be reported, and
// failing start-up over it would stop the agent at every boot. It is kept
// beside the state file for inspection and dl.conf starts over empty.
// Returns true when the file was such a damaged one and has been set aside.
bool set_aside_if_damaged(const char *path, int flag)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    long size = static_cast<long>(st.st_size);
    bool damaged = (size > 0 && size < 4) || (flag == DL_FLAG_TRANSFER && size < 4 + (long)DL_TRANSFER_SIZE) ||
                   (flag == DL_FLAG_DOWNLOAD && size < 4 + (long)DL_DOWNLOAD_SIZE);
    if (!damaged)
        return false;
    std::string bad = std::string(path) + ".bad";
    if (rename(path, bad.c_str()) != 0) {
        LOG(LVL_ERR, LOG_M_INIT, "Can't move damaged %s aside: %s\n", path, strerror(errno));
        return false;
    }
    LOG(LVL_ERR, LOG_M_INIT, "File %s is damaged (%ld bytes), kept as %s; nothing pending is reported\n", path,
        size, bad.c_str());
    if (write_file_atomic(path, nullptr, 0, 0600) != 0) {
        LOG(LVL_ERR, LOG_M_INIT, "Can't create file %s\n", path);
        return false;
    }
    return true;
}

} // namespace

int init_download_phase1(cpe_task_node *task)
{
    const char *path = g_paths.dl_conf;
    switch (open_or_create(path)) {
    case Opened::failed:
        return -1;
    case Opened::created:
        // Without dl.conf the task has no arguments to resume with.
        LOG(LVL_ERR, LOG_M_INIT, "No pending download in %s, the trf_download task is dropped\n", path);
        return -1;
    case Opened::yes:
        break;
    }
    LOG(LVL_DEBUG, LOG_M_INIT, "ropen file %s successfully\n", path);
    int flag = flag_dl_conf(path);
    if (flag == -1) {
        LOG(LVL_ERR, LOG_M_INIT, "Invoke flag_dl_conf() failed\n");
        return -1;
    }
    if (flag == -2) {
        LOG(LVL_ERR, LOG_M_INIT, "File %s is empty\n", path);
        return -1;
    }
    if (flag != DL_FLAG_DOWNLOAD)
        return -1;
    LOG(LVL_DEBUG, LOG_M_INIT, "The flag of %s is 0 (Download)\n", path);
    TR_download args;
    if (read_dl_conf(path, &args) != 0) {
        if (set_aside_if_damaged(path, flag))
            return -1;
        LOG(LVL_ERR, LOG_M_INIT, "Invoke read_dl_conf() failed\n");
        return -1;
    }
    // The pending download is fetched now; its outcome is recorded in
    // dl.conf (flag 1) and reported by the boot session.
    int rc = handle_download_task(args, task);
    memset(&args, 0, sizeof args); // it held the file server's password
    return rc;
}

int init_download_phase2()
{
    const char *path = g_paths.dl_conf;
    switch (open_or_create(path)) {
    case Opened::failed:
        return -1;
    case Opened::created:
        return 0;
    case Opened::yes:
        break;
    }
    LOG(LVL_DEBUG, LOG_M_INIT, "ropen file %s successfully\n", path);
    int flag = flag_dl_conf(path);
    if (flag == -1) {
        if (set_aside_if_damaged(path, flag))
            return 0;
        LOG(LVL_ERR, LOG_M_INIT, "Invoke flag_dl_conf() failed\n");
        return -1;
    }
    if (flag == -2) {
        LOG(LVL_DEBUG, LOG_M_INIT, "File %s is empty\n", path);
        return 0;
    }
    if (flag != DL_FLAG_TRANSFER)
        return 0; // a pending Download is phase 1's business

    LOG(LVL_DEBUG, LOG_M_INIT, "The flag of %s is 1 (TransferComplete)\n", path);
    TR_transfer rec;
    // The file keeps the report until the ACS acknowledges it
    // (release_dl_conf): a restart or a power cut before the
    // TransferCompleteResponse must not lose it.
    if (peek_dl_conf(path, &rec) != 0) {
        if (set_aside_if_damaged(path, flag))
            return 0;
        LOG(LVL_ERR, LOG_M_INIT, "Invode read_dl_conf() failed\n");
        return -1;
    }
    // Only a Download records its outcome here, so the report comes back
    // with its "M Download". The boot session carries it: no extra wake-up.
    return queue_transfer_complete(rec, EVENT_M_DOWNLOAD, false);
}
