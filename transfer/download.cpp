// The Download RPC, the image fetch with the agent's own HTTP client, and
// the completion that writes the image and restarts the device.
#include "transfer/download.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "datamodel/TRF_param.h"
#include "datamodel/dev_func.h"
#include "events/event.h"
#include "rpc/rpc_xml.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "runtime/xml_find.h"
#include "transport/session.h"
#include "soap/soapgen.h"
#include "transfer/transfer_http.h"
#include "transfer/transfer_report.h"
#include "soap/cwmp_fault.h"

namespace {

constexpr int READ_WAIT_S = 15;          // each read of the file server waits at most this
constexpr size_t HEAD_MAX = 20480;       // the reply head must end within the first read's size
constexpr uint32_t FLASH_SLACK = 256;    // bytes an image may exceed the reported flash size by
constexpr uint32_t AT_ONCE_SIZE = 100;   // below this FileSize ...
constexpr uint32_t AT_ONCE_DELAY = 10;   // ... and this DelaySeconds the file is fetched during the RPC
constexpr int FETCH_CHALLENGED = 1;      // get_image's "answer the server's challenge" result

// Which request of a transfer get_image makes: the first one, or the one
// answer to the server's 401 (a transfer has no more than that one retry).
enum class Round { First, Answer };

// Gives 0 once the fault answer is built. Callers return this value directly, so process_dl also
// ends with 0 for a refused Download; -1 means that the ACS gets no answer at all.
int fault(Session &s, int code)
{
    return gen_method_fault(s.out, "Download", code) ? 0 : -1;
}

// Kept to 32 bits because the start and complete times are stored as 4-byte fields in the
// TR_transfer record.
int32_t now_seconds()
{
    return static_cast<int32_t>(time(nullptr));
}

// Optional sign and decimal digits that fit 32 bits.
bool parse_int32(const char *text, int32_t *out)
{
    const char *p = text;
    if (*p == '+' || *p == '-')
        p++;
    // A lone sign, such as "-", has no digits and is refused here; strtoll would quietly turn it
    // into 0.
    if (!*p)
        return false;
    // The digits are checked by hand because strtoll by itself accepts leading blanks: " 12" is
    // refused here, "+12" passes.
    for (const char *q = p; *q; q++)
        if (*q < '0' || *q > '9')
            return false;
    // strtoll sets errno on overflow but never clears it, so a value left by an earlier call would
    // make a good number look bad.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    // The two range checks matter where long long is wider than the result: "2147483647" passes
    // and "2147483648" is refused, though strtoll reads both without error. A string of twenty
    // nines is caught by errno instead.
    if (errno || *end || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Resolves one device function by name. The cast is unchecked, so Fn must match the real signature
// of the function behind that name. The handle goes to the caller, who keeps it in scope for as
// long as the pointer is called. On failure *fn is left untouched.
template <typename Fn>
bool lookup(const char *name, Fn *fn, DlHandle *keep)
{
    void *sym = nullptr;
    *keep = dev_lib_lookup(name, &sym, LOG_M_SESSION);
    if (!*keep || !sym)
        return false;
    *fn = reinterpret_cast<Fn>(sym);
    return true;
}

// One GET of the image on a new connection, with auth_line (may be empty)
// as its Authorization. 0 with the image, FETCH_CHALLENGED with the 401's
// head in *challenge (first round, credentials to answer with), or a fault
// code.
int get_image(const TR_download &a, const transfer_url &u, const std::string &auth_line, Round round,
              devlib_void_fn downkil, DownloadImage *img, std::string *challenge)
{
    const bool answer_round = round == Round::Answer;
    const bool digest = auth_line.rfind("Authorization: Digest ", 0) == 0;
    const int wait_s = transfer_read_timeout(READ_WAIT_S);
    TransferConn conn;
    if (int orc = conn.open(u, wait_s); orc != TRANSFER_OK) {
        LOG(LVL_ERR, LOG_M_SESSION, "Download connect auth Unsuccessfully\n");
        return transfer_connect_fault(orc);
    }
    std::string req = "GET " + std::string(u.path) + " HTTP/1.1\r\nHost: " + transfer_host_value(u) +
                      "\r\nAccept: */*\r\nUser-Agent: Mozilla/4.0\r\nPragma: no-cache\r\n"
                      "Cache-Control: no-cache\r\nConnection: close\r\n";
    if (!auth_line.empty())
        req += auth_line + "\r\n";
    req += "\r\n";
    LOG(LVL_DEBUG, LOG_M_SESSION, "GET %s from %s%s\n", u.path, transfer_host_value(u).c_str(),
        auth_line.empty() ? "" : (digest ? " with Digest credentials" : " with Basic credentials"));
    int sr = conn.send_all(req.data(), req.size(), wait_s);
    // The request may hold Basic credentials: wipe it once sent.
    for (char &c : req)
        c = 0;
    if (sr != TRANSFER_OK) {
        LOG(LVL_ERR, LOG_M_SESSION, "Send unsuccessfully\n");
        return CWMP_FAULT_INTERNAL_ERROR;
    }
    std::string head;
    int hr = conn.read_head(HEAD_MAX, wait_s, &head);
    if (hr == TRANSFER_ERR_READ && answer_round)
        return CWMP_FAULT_INTERNAL_ERROR;
    if (hr != TRANSFER_OK)
        return CWMP_FAULT_DOWNLOAD_FAILURE;
    int status = reply_status(head);
    LOG(LVL_DEBUG, LOG_M_SESSION, "File server answers %.60s\n", head.substr(0, head.find_first_of("\r\n")).c_str());
    if (status == 401) {
        if (answer_round) {
            if (digest) {
                LOG(LVL_ERR, LOG_M_SESSION, "Digest authentication unsccessfully.\n");
                transfer_log_downgrade(head, u);
            } else if (!auth_line.empty()) {
                LOG(LVL_ERR, LOG_M_SESSION, "Basic authentication unsuccessfully\n");
            } else {
                LOG(LVL_ERR, LOG_M_SESSION,
                    "Download file unsuccessfully: the file server's scheme cannot be answered\n");
            }
            return CWMP_FAULT_TRANSFER_AUTH_FAILURE;
        }
        if (a.username[0] && a.password[0]) {
            *challenge = head;
            return FETCH_CHALLENGED;
        }
        LOG(LVL_ERR, LOG_M_SESSION, "Download file unsuccessfully: the file server asks for credentials\n");
        return CWMP_FAULT_DOWNLOAD_FAILURE;
    }
    if (status != 200) {
        LOG(LVL_ERR, LOG_M_SESSION, "Download file unsuccessfully: HTTP status %d\n", status);
        return CWMP_FAULT_DOWNLOAD_FAILURE;
    }
    const uint32_t file_size = static_cast<uint32_t>(a.file_size);
    std::string cl;
    if (header_value(head, "Content-Length", &cl) && strtoull(cl.c_str(), nullptr, 10) > file_size) {
        LOG(LVL_ERR, LOG_M_SESSION, "Failed on over size image: the server announces %.20s bytes, FileSize is %u\n",
            cl.c_str(), file_size);
        return CWMP_FAULT_INTERNAL_ERROR;
    }
    if (strcmp(a.file_type, "1 Firmware Upgrade Image") == 0) {
        downkil();
        LOG(LVL_DEBUG, LOG_M_SESSION, "Done removing processes\n");
    }
    img->imageptr.reset(static_cast<char *>(malloc(file_size)));
    if (!img->imageptr) {
        LOG(LVL_ERR, LOG_M_SESSION, "Failed to allocate memory for the image. size required : [%u].\n", file_size);
        return CWMP_FAULT_INTERNAL_ERROR;
    }
    img->dl_len = 0;
    char *dst = img->imageptr.get();
    int64_t deadline = transfer_now_ms() + static_cast<int64_t>(transfer_total_timeout()) * 1000;
    int br = conn.read_body(head, status, wait_s, deadline, [&](const char *p, size_t n) {
        if (n > file_size - static_cast<uint32_t>(img->dl_len))
            return false;
        memcpy(dst + img->dl_len, p, n);
        img->dl_len += static_cast<int>(n);
        return true;
    });
    if (br == TRANSFER_ERR_SINK) {
        LOG(LVL_ERR, LOG_M_SESSION, "Failed on over size image: more than FileSize (%u bytes)\n", file_size);
        return CWMP_FAULT_INTERNAL_ERROR;
    }
    if (br == TRANSFER_ERR_READ && answer_round)
        return CWMP_FAULT_INTERNAL_ERROR;
    if (br != TRANSFER_OK) {
        LOG(LVL_ERR, LOG_M_SESSION, "Download file unsuccessfully: the image was not received whole\n");
        return CWMP_FAULT_DOWNLOAD_FAILURE;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "Download size is : %d\n", img->dl_len);
    return 0;
}

// Records the outcome in dl.conf (flag 1), where it stays until the ACS
// acknowledges its TransferComplete. 0 or -1.
int record_outcome(const TR_transfer &outcome)
{
    // The TR_transfer overload writes flag 1. Unlike a flag-0 write it is not refused while an
    // earlier report is on file, so a second call for the same transfer replaces the first
    // outcome.
    if (write_dl_conf(g_paths.dl_conf, outcome) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Write transfer to dl_conf failed\n");
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "Write transfer to dl_conf success\n");
    return 0;
}

// A download that ends without a flash write: its outcome is recorded (so a
// restart before the report loses nothing) and queued for a session now.
int report_failure(const char *command_key, int code, int32_t start, int32_t complete, bool wake)
{
    TR_transfer outcome;
    if (make_transfer_outcome(command_key, code, start, complete, &outcome) != 0)
        return -1;
    record_outcome(outcome); // logged; the report is queued either way
    if (queue_transfer_complete(outcome, EVENT_M_DOWNLOAD, wake) != 0)
        return -1;
    return -3;
}

// Writes a fetched image, records the outcome and restarts the device.
// The firmware's outcome is recorded before its write, since the device
// may restart inside that write. 0 when the device is being restarted.
int apply_image(const char *command_key, DownloadImage &img, int32_t start, int32_t complete,
                cpe_task_node *task, bool wake)
{
    // The handles live until the function returns, which covers the last call, reb(). All four
    // functions are looked up before anything is written, so a missing reboot function cannot
    // leave a half-finished update behind.
    DlHandle k1, k2, k3, k4;
    devlib_image_fn wst = nullptr, web = nullptr, fla = nullptr;
    devlib_void_fn reb = nullptr;
    if (!lookup(dev_funcs.write_config, &wst, &k1) || !lookup(dev_funcs.write_web, &web, &k2) ||
        !lookup(dev_funcs.write_firmware, &fla, &k3) || !lookup(dev_funcs.reboot, &reb, &k4)) {
        // command_key is still read after this removal, so callers must pass a key that does not
        // live in the task's own arguments.
        if (task)
            remove_task(task);
        return report_failure(command_key, CWMP_FAULT_INTERNAL_ERROR, start, complete, wake);
    }
    TR_transfer outcome;
    // Starts out as a success (code 0); each failed write below replaces it with a fault.
    make_transfer_outcome(command_key, 0, start, complete, &outcome);
    char *image = img.imageptr.get();
    // The type is the device's own verdict from parse_image, which dev_download_file has already
    // limited to 1, 2 or 3.
    switch (img.imagetype) {
    case 3:
        LOG(LVL_DEBUG, LOG_M_SESSION, "Start write configure file to flash\n");
        if (wst(image, img.dl_len) != 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "write configure file to flash failed\n");
            make_transfer_outcome(command_key, CWMP_FAULT_INTERNAL_ERROR, start, complete, &outcome);
        }
        break;
    case 2:
        LOG(LVL_DEBUG, LOG_M_SESSION, "Start web file to flash\n");
        if (web(image, img.dl_len) != 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "write web file to flash failed\n");
            make_transfer_outcome(command_key, CWMP_FAULT_INTERNAL_ERROR, start, complete, &outcome);
        }
        break;
    default: // 1, firmware: dev_download_file accepts no other type
        if (record_outcome(outcome) != 0) {
            // Without the record the restart could not report the flash:
            // nothing is written, and the failure goes to the ACS now.
            if (task)
                remove_task(task);
            return report_failure(command_key, CWMP_FAULT_INTERNAL_ERROR, start, complete, wake);
        }
        if (fla(image, img.dl_len) != 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "Write flash image failed\n");
            // dl.conf already says that this firmware succeeded. The record_outcome after the
            // switch overwrites that with this fault; without it the ACS would be told of a
            // success after the restart.
            make_transfer_outcome(command_key, CWMP_FAULT_INTERNAL_ERROR, start, complete, &outcome);
        }
        break;
    }
    img.imageptr.reset(); // the image is written; its memory goes back before the restart
    // For configuration and web content this is the first record, made once the write result is
    // known; for firmware it repeats or corrects the earlier one. If it fails, the device is not
    // restarted and a failure is queued instead.
    if (record_outcome(outcome) != 0) {
        if (task)
            remove_task(task);
        return report_failure(command_key, CWMP_FAULT_INTERNAL_ERROR, start, complete, wake);
    }
    LOG(LVL_NOTICE, LOG_M_SESSION, "Success download then will reboot system\n");
    if (task) {
        remove_task(task);
        LOG(LVL_DEBUG, LOG_M_SESSION, "Delete download task success\n");
    }
    // Comes after remove_task, so that the saved list does not bring a finished download back
    // after the reboot.
    write_task_to_file();
    LOG(LVL_NOTICE, LOG_M_SESSION, "reboot system\n");
    reb();
    return 0;
}

} // namespace

// Only the arguments are kept, not an image that was already fetched, so a restart downloads it
// again from the beginning through init_download_phase1. write_dl_conf refuses this write while an
// unacknowledged report is on file.
int DownloadTask::save_deferred()
{
    return write_dl_conf(g_paths.dl_conf, args);
}

// Accepts the full name or the bare number, matched exactly, and returns the number less one: "3"
// gives 2. Anything else, such as "1 Firmware", gives -1. The index goes to the device's image
// parser, whose own answers run from 1 to 3.
int download_type_index(const char *t)
{
    if (strcmp(t, "1 Firmware Upgrade Image") == 0 || strcmp(t, "1") == 0)
        return 0;
    if (strcmp(t, "2 Web Content") == 0 || strcmp(t, "2") == 0)
        return 1;
    if (strcmp(t, "3 Vendor Configuration File") == 0 || strcmp(t, "3") == 0)
        return 2;
    return -1;
}

// Fills the arguments from the method's child elements and returns 0 or a fault code for the ACS.
// Unknown elements are skipped, and a repeated number overwrites the earlier one.
int get_dl_param(mxml_node_t *method, TR_download *a)
{
    // An element that is absent leaves an empty string or 0, and a FileSize of 0 is refused later
    // by dev_download_file.
    memset(a, 0, sizeof *a);
    struct Field {
        const char *name;
        char *dst;
        // Counts the terminating NUL: command_key has 33 bytes, so a key of 32 characters fits and
        // one of 33 is refused.
        size_t cap;
    } fields[] = {
        {"CommandKey", a->command_key, sizeof a->command_key},
        {"FileType", a->file_type, sizeof a->file_type},
        {"URL", a->url, sizeof a->url},
        {"Username", a->username, sizeof a->username},
        {"Password", a->password, sizeof a->password},
        {"TargetFileName", a->target_file_name, sizeof a->target_file_name},
        {"SuccessURL", a->success_url, sizeof a->success_url},
        {"FailureURL", a->failure_url, sizeof a->failure_url},
    };
    for (mxml_node_t *c = xml_first_child_element(method); c; c = xml_next_element(c)) {
        const char *name = rpc_local_name(c);
        const char *text = rpc_text_or_empty(c);
        bool known = false;
        for (Field &f : fields) {
            if (strcmp(name, f.name) != 0)
                continue;
            known = true;
            if (!copy_text(f.dst, f.cap, text)) {
                // A cut value would name another file, server or key.
                LOG(LVL_ERR, LOG_M_SESSION, "Download %s of %zu characters is longer than %zu\n", f.name,
                    strlen(text), f.cap - 1);
                return CWMP_FAULT_INVALID_ARGUMENTS;
            }
        }
        if (known)
            continue;
        int32_t *num = strcmp(name, "FileSize") == 0        ? &a->file_size
                       : strcmp(name, "DelaySeconds") == 0 ? &a->delay_seconds
                                                            : nullptr;
        // An empty number element counts as absent and leaves the value alone. Negative numbers
        // parse here; process_dl and dev_download_file compare them as unsigned, where they become
        // very large.
        if (num && *text && !parse_int32(text, num)) {
            LOG(LVL_ERR, LOG_M_SESSION, "Download %s \"%.20s\" is not a decimal number\n", name, text);
            return CWMP_FAULT_INVALID_ARGUMENTS;
        }
    }
    return 0;
}

// A time of 0 means unknown and is sent as empty text; process_dl passes 0 for both, since nothing
// has been applied yet when it answers.
int gen_dl_resp(Session &s, int status, int32_t start, int32_t complete)
{
    mxml_node_t *m = gen_soap_frame(s.out, "DownloadResponse");
    if (!m)
        return -1;
    char st[TIME_TEXT_SIZE] = "", ct[TIME_TEXT_SIZE] = "";
    if ((start != 0 && format_time(start, st) != 0) || (complete != 0 && format_time(complete, ct) != 0) ||
        !rpc_add_int(m, "Status", status) || !rpc_add_text(m, "StartTime", st) ||
        !rpc_add_text(m, "CompleteTime", ct)) {
        LOG(LVL_ERR, LOG_M_SESSION, "Generate download response failure\n");
        // m lies two levels below the top of the frame, so deleting from its grandparent removes
        // the half-built response together with its envelope.
        mxmlDelete(mxmlGetParent(mxmlGetParent(m)));
        return -1;
    }
    return 0;
}

int dev_download_file(const TR_download &a, DownloadImage *img)
{
    *img = DownloadImage{};
    DlHandle k1, k2, k3;
    devlib_void_fn downsys = nullptr, downkil = nullptr;
    devlib_parse_fn downpar = nullptr;
    if (!lookup(dev_funcs.flash_size, &downsys, &k1) || !lookup(dev_funcs.kill_apps, &downkil, &k2) ||
        !lookup(dev_funcs.parse_image, &downpar, &k3))
        return CWMP_FAULT_INTERNAL_ERROR;
    if (a.file_size == 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Download FileSize is 0\n");
        return CWMP_FAULT_INTERNAL_ERROR;
    }
    int flash = downsys();
    if (flash <= 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "The device reports no flash size (%d)\n", flash);
        return CWMP_FAULT_INTERNAL_ERROR;
    }
    uint32_t limit = static_cast<uint32_t>(flash) + FLASH_SLACK;
    uint32_t size = static_cast<uint32_t>(a.file_size);
    if (size > limit) {
        LOG(LVL_ERR, LOG_M_SESSION, "File Size is over by %u\n", size - limit);
        return CWMP_FAULT_REQUEST_DENIED;
    }
    // The type is known before any byte is fetched: an unknown one costs
    // no transfer.
    int index = download_type_index(a.file_type);
    if (index < 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "The invalid file type : %.64s\n", a.file_type);
        return CWMP_FAULT_INVALID_ARGUMENTS;
    }
    transfer_url u;
    if (split_transfer_url(a.url, &u) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Get file server ip and name unsuccessfully\n");
        return CWMP_FAULT_INTERNAL_ERROR;
    }
    // Over https (the server's certificate verified) Basic credentials may
    // go with the first request; over plain HTTP nothing goes before the
    // server asks, and then in the form it asks for.
    const bool basic_first = u.tls && a.username[0] && a.password[0];
    std::string first = basic_first ? basic_auth_line(a.username, a.password) : std::string();
    std::string challenge;
    int rc = get_image(a, u, first, Round::First, downkil, img, &challenge);
    for (char &c : first)
        c = 0;
    if (rc == FETCH_CHALLENGED) {
        std::string line;
        int ar = transfer_challenge_line(challenge, "GET", u, a.username, a.password, !basic_first, &line);
        if (ar == CHALLENGE_BASIC_REFUSED) {
            LOG(LVL_ERR, LOG_M_SESSION, "Basic authentication unsuccessfully\n");
            return CWMP_FAULT_TRANSFER_AUTH_FAILURE;
        }
        if (ar == CHALLENGE_UNUSABLE) {
            LOG(LVL_ERR, LOG_M_SESSION, "Get authorization information unsuccessfully\n");
            return CWMP_FAULT_INTERNAL_ERROR;
        }
        rc = get_image(a, u, line, Round::Answer, downkil, img, &challenge);
        for (char &c : line)
            c = 0;
    }
    if (rc != 0) {
        img->imageptr.reset();
        img->dl_len = 0;
        return rc;
    }
    img->imagetype = downpar(img->imageptr.get(), img->dl_len, index);
    if (img->imagetype < 1 || img->imagetype > 3) {
        LOG(LVL_ERR, LOG_M_SESSION, "Invalid file: the device refuses the image (%d)\n", img->imagetype);
        *img = DownloadImage{};
        return CWMP_FAULT_DOWNLOAD_FAILURE;
    }
    return 0;
}

// Both times are set on failure too, because report_failure needs them for the TransferComplete.
int trf_download(const TR_download &args, DownloadImage *img, int32_t *start_time, int32_t *complete_time)
{
    *start_time = now_seconds();
    int rc = dev_download_file(args, img);
    *complete_time = now_seconds();
    return rc;
}

// Checks everything that could refuse the request before fetching or queueing anything. Returns 0
// once an answer exists, whether response or fault, and -1 when there is none.
int process_dl(Session &s, mxml_node_t *method)
{
    std::unique_ptr<DownloadTask> d(new (std::nothrow) DownloadTask);
    if (!d) {
        LOG(LVL_ERR, LOG_M_SESSION, "Unable allocate memory for down\n");
        return -1;
    }
    int bad = get_dl_param(method, &d->args);
    if (bad != 0)
        return fault(s, bad);
    // One download at a time: a second one in the session could be neither
    // queued nor kept in dl.conf, and must not be answered as accepted.
    for (const cpe_task_node &n : cpe_task_list) {
        if (strcmp(n.kind, TASK_DOWNLOAD) == 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "Download refused: another download is queued for this session\n");
            return fault(s, CWMP_FAULT_RESOURCES_EXCEEDED);
        }
    }
    // dl.conf has room for one record: a finished transfer whose report the
    // ACS has not acknowledged yet must not be overwritten.
    if (dl_conf_report_pending(g_paths.dl_conf)) {
        LOG(LVL_ERR, LOG_M_SESSION, "Download refused: the last transfer's TransferComplete is not acknowledged yet\n");
        return fault(s, CWMP_FAULT_RESOURCES_EXCEEDED);
    }
    // FileSize 80 with DelaySeconds 5 is fetched now; 80 with 10 is deferred. A FileSize of -1
    // becomes 4294967295 and is deferred too, to be refused against the flash size when the task
    // runs. An omitted FileSize with no delay counts as 0, takes this path and is answered with a
    // fault straight away.
    const bool at_once = static_cast<uint32_t>(d->args.file_size) < AT_ONCE_SIZE &&
                         static_cast<uint32_t>(d->args.delay_seconds) < AT_ONCE_DELAY;
    if (at_once) {
        download_at_once_flag = 1;
        d->at_once = true;
        // The ACS waits for its answer during this fetch. A failure is reported by the fault
        // alone: no task is queued and nothing goes into dl.conf. On success the image travels in
        // the task until handle_download writes it.
        int rc = trf_download(d->args, &d->image, &d->start_time, &d->complete_time);
        if (rc != 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "Download unsuccessful\n");
            return fault(s, rc);
        }
        LOG(LVL_NOTICE, LOG_M_SESSION, "Download successful\n");
    } else {
        download_at_once_flag = 0;
    }
    // d is empty from here on; an image fetched at once moves along with the object rather than
    // being copied.
    std::unique_ptr<TaskArgs> args(std::move(d));
    if (add_task_list(TASK_DOWNLOAD, args) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Add task list failed, trf_download\n");
        return fault(s, CWMP_FAULT_INTERNAL_ERROR);
    }
    // Status 1 in both cases: the image is written after the session.
    if (gen_dl_resp(s, 1, 0, 0) != 0) {
        // No answer: the download must not happen behind the ACS's back.
        for (cpe_task_node &n : cpe_task_list) {
            if (strcmp(n.kind, TASK_DOWNLOAD) == 0) {
                remove_task(&n);
                // The node is gone after remove_task, so the loop must not step on from it. The
                // first match is the right one, because a second download was refused above.
                break;
            }
        }
        return -1;
    }
    return 0;
}

// Fetches and applies in one go, for a deferred task after its session and for a download resumed
// at start-up. Each path that ends the transfer removes the task, if there is one, and then reads
// args.command_key, so args must not refer into the task.
int handle_download_task(const TR_download &args, cpe_task_node *task)
{
    DownloadImage img;
    int32_t start = 0, complete = 0;
    int rc = trf_download(args, &img, &start, &complete);
    if (rc != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Download unsuccessful\n");
        if (task)
            remove_task(task);
        return report_failure(args.command_key, rc, start, complete, true);
    }
    LOG(LVL_NOTICE, LOG_M_SESSION, "Download successful\n");
    return apply_image(args.command_key, img, start, complete, task, true);
}

int handle_download(cpe_task_node *task)
{
    // The cast yields null if the task has no arguments or carries another kind; such a task is
    // removed, since it could never run.
    auto *d = dynamic_cast<DownloadTask *>(task->args.get());
    if (!d) {
        LOG(LVL_ERR, LOG_M_SESSION, "download task error\n");
        remove_task(task);
        return -1;
    }
    if (!d->at_once) {
        // A copy, because handle_download_task removes the task, and the arguments with it, before
        // its last use of them.
        TR_download args = d->args;
        int rc = handle_download_task(args, task);
        memset(&args, 0, sizeof args); // the copy held the password
        return rc;
    }
    // Copied for the same reason. The image may stay inside the task, since apply_image does not
    // touch it again once the task has been removed.
    char key[sizeof d->args.command_key];
    copy_text(key, d->args.command_key);
    return apply_image(key, d->image, d->start_time, d->complete_time, task, true);
}
