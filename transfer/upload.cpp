// The Upload RPC and its task: the device's file posted to the file server.
#include "transfer/upload.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "datamodel/TRF_param.h"
#include "datamodel/dev_func.h"
#include "events/event.h"
#include "rpc/rpc_xml.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "runtime/xml_find.h"
#include "transport/session.h"
#include "soap/soapgen.h"
#include "transfer/transfer_http.h"
#include "transfer/transfer_report.h"
#include "soap/cwmp_fault.h"

namespace {

// Carries an Upload RPC in two stages. process_ul checks the arguments, queues one UploadTask and
// answers Status 1, meaning that the transfer is still to come; handle_upload later takes that
// task, lets dev_upload get the file from the device library and post it, and queues the outcome
// for the ACS. The file is posted at most twice: first with Basic credentials or none, then, when
// a 401 brings a Digest challenge, with the computed answer. The transfer's fault code, or 0, goes
// into the outcome unchanged.
constexpr int READ_WAIT_S = 20;     // each read or send of the file server waits at most this
constexpr size_t HEAD_MAX = 13660;  // the reply head must end within this

// Ends a refused RPC. A fault written to s.out is a complete answer, so the handler then returns
// 0; -1 means that even the fault could not be built.
int fault(Session &s, int code)
{
    return gen_method_fault(s.out, "Upload", code) ? 0 : -1;
}

int32_t now_seconds()
{
    return static_cast<int32_t>(time(nullptr));
}

// Clears a request that can hold Basic credentials. The volatile pointer keeps the compiler from
// dropping writes that nothing reads back; for an empty string the loop does not run.
void wipe(std::string &s)
{
    volatile char *p = s.empty() ? nullptr : &s[0];
    for (size_t i = 0; i < s.size(); i++)
        p[i] = 0;
}

// One POST on a new connection. 0 with the reply head, or a fault code.
int post_once(const transfer_url &u, const std::string &request, std::string *head)
{
    // One wait value serves connect, send and read. The connection closes when conn goes out of
    // scope, so a second attempt starts on a new one in spite of the keep-alive header.
    const int wait_s = transfer_read_timeout(READ_WAIT_S);
    TransferConn conn;
    if (int orc = conn.open(u, wait_s); orc != TRANSFER_OK) {
        LOG(LVL_ERR, LOG_M_SESSION, "Upload connect auth Unsuccessfully!\n");
        return transfer_connect_fault(orc);
    }
    if (conn.send_all(request.data(), request.size(), wait_s) != TRANSFER_OK) {
        LOG(LVL_ERR, LOG_M_SESSION, "Send unsuccessfully!\n");
        return CWMP_FAULT_INTERNAL_ERROR;
    }
    // Reading stops after the head: the status and the challenge are all that dev_upload uses.
    int hr = conn.read_head(HEAD_MAX, wait_s, head);
    if (hr != TRANSFER_OK) {
        LOG(LVL_ERR, LOG_M_SESSION, "Upload file unsuccessfully: no usable answer from the file server\n");
        return CWMP_FAULT_UPLOAD_FAILURE;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "File server answers %.60s\n", head->substr(0, head->find_first_of("\r\n")).c_str());
    return 0;
}

// Builds the head without its closing blank line, so that the caller can still add an
// Authorization line and must then end the head itself. length_sep stands between the colon and
// the number: for 120 bytes, "" gives "Content-Length:120" and " " gives "Content-Length: 120".
std::string request_head(const transfer_url &u, const char *agent, const char *type, const char *length_sep,
                         size_t length)
{
    return "POST " + std::string(u.path) + " HTTP/1.1\r\nHost: " + transfer_host_value(u) + "\r\nUser-Agent: " +
           agent + "\r\nConnection:keep-alive\r\nContent-Type: " + type + "\r\nContent-Length:" + length_sep +
           std::to_string(length) + "\r\n";
}

bool success(int status)
{
    // Servers answer a stored file with 200, 201 or 204.
    return status >= 200 && status < 300;
}

} // namespace

// Returns the vendor function's own result, or -1 when the library or the entry is not found. lib
// stays in scope across the call because sym points into the loaded library.
int dev_upload_func(char *buffer, const char *entry)
{
    void *sym = nullptr;
    DlHandle lib = dev_lib_lookup(entry, &sym, LOG_M_SESSION);
    if (!lib || !sym)
        return -1;
    int r = reinterpret_cast<devlib_upload_fn>(sym)(buffer, UPLOAD_CONTENT_SIZE);
    if (r != 0)
        LOG(LVL_ERR, LOG_M_SESSION, "call vendor upload function fail!\n");
    return r;
}

int dev_upload(const char *file_type, const char *url, const char *username, const char *password)
{
    std::unique_ptr<char[]> content(new (std::nothrow) char[UPLOAD_CONTENT_SIZE]());
    if (!content) {
        LOG(LVL_ERR, LOG_M_SESSION, "Unable allocate memory for the upload content\n");
        return CWMP_FAULT_INTERNAL_ERROR;
    }
    if (strcmp(file_type, "1 Vendor Configuration File") == 0) {
        if (dev_upload_func(content.get(), dev_funcs.upload_config) != 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "Get device config file fail!\n");
            return CWMP_FAULT_INTERNAL_ERROR;
        }
    } else if (strcmp(file_type, "2 Vendor Log File") == 0) {
        if (dev_upload_func(content.get(), dev_funcs.upload_log) != 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "Get device syslog fail!\n");
            return CWMP_FAULT_INTERNAL_ERROR;
        }
    } else {
        LOG(LVL_ERR, LOG_M_SESSION, "FileType is unvalid: %.64s\n", file_type);
        return CWMP_FAULT_INVALID_ARGUMENTS;
    }
    // The device's text ends at its NUL, or at the area's end if it wrote none.
    size_t length = strnlen(content.get(), UPLOAD_CONTENT_SIZE);
    transfer_url u;
    if (split_transfer_url(url, &u) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Get file server ip and name unsuccessfully\n");
        return CWMP_FAULT_INTERNAL_ERROR;
    }
    const bool with_user = username && *username;
    // Over https (the server's certificate verified) Basic credentials may
    // go with the first request; over plain HTTP nothing goes before the
    // server asks, and then in the form it asks for.
    const bool basic_first = with_user && u.tls;
    std::string request = request_head(u, "Mozilla/5.0", "text/plain", "", length);
    if (basic_first)
        request += basic_auth_line(username, password) + "\r\n";
    request += "\r\n";
    request.append(content.get(), length);
    LOG(LVL_DEBUG, LOG_M_SESSION, "POST %zu bytes to %s%s%s\n", length, transfer_host_value(u).c_str(), u.path,
        basic_first ? " with Basic credentials" : "");
    std::string head;
    int rc = post_once(u, request, &head);
    wipe(request);
    if (rc != 0)
        return rc;
    int status = reply_status(head);
    if (success(status)) {
        LOG(LVL_NOTICE, LOG_M_SESSION, "Upload success and http code is %d\n", status);
        return 0;
    }
    if (status != 401) {
        LOG(LVL_ERR, LOG_M_SESSION, "Upload file unsuccessfully: HTTP status %d\n", status);
        return CWMP_FAULT_UPLOAD_FAILURE;
    }
    if (!with_user) {
        LOG(LVL_ERR, LOG_M_SESSION, "auth failed: the file server asks for credentials and none were given\n");
        return CWMP_FAULT_TRANSFER_AUTH_FAILURE;
    }
    std::string line;
    int ar = transfer_challenge_line(head, "POST", u, username, password, !basic_first, &line);
    if (ar == CHALLENGE_UNUSABLE)
        return CWMP_FAULT_INTERNAL_ERROR;
    if (ar != CHALLENGE_DIGEST && ar != CHALLENGE_BASIC) {
        LOG(LVL_ERR, LOG_M_SESSION, "auth failed\n");
        return CWMP_FAULT_TRANSFER_AUTH_FAILURE;
    }
    const bool digest = ar == CHALLENGE_DIGEST;
    if (digest)
        request = request_head(u, "gSOAP/2.7", "text/plain; charset=utf-8", " ", length) + line + "\r\n\r\n";
    else
        request = request_head(u, "Mozilla/5.0", "text/plain", "", length) + line + "\r\n\r\n";
    wipe(line);
    request.append(content.get(), length);
    LOG(LVL_DEBUG, LOG_M_SESSION, "POST %zu bytes to %s%s with %s credentials\n", length,
        transfer_host_value(u).c_str(), u.path, digest ? "Digest" : "Basic");
    rc = post_once(u, request, &head);
    wipe(request);
    if (rc != 0)
        return rc;
    status = reply_status(head);
    if (success(status)) {
        LOG(LVL_NOTICE, LOG_M_SESSION, "Upload success and http code is %d\n", status);
        return 0;
    }
    if (status == 401) {
        if (digest) {
            LOG(LVL_ERR, LOG_M_SESSION, "Digest authentication of the upload refused\n");
            transfer_log_downgrade(head, u);
        } else {
            LOG(LVL_ERR, LOG_M_SESSION, "Basic authentication of the upload refused\n");
        }
        return CWMP_FAULT_TRANSFER_AUTH_FAILURE;
    }
    LOG(LVL_ERR, LOG_M_SESSION, "Upload file unsuccessfully!: HTTP status %d\n", status);
    return CWMP_FAULT_UPLOAD_FAILURE;
}

// Both times are set on failure as well, and they span reading the file from the device and up to
// two posts.
int trf_upload(const TR_upload &args, int32_t *start_time, int32_t *complete_time)
{
    *start_time = now_seconds();
    int rc = dev_upload(args.file_type, args.url, args.username, args.password);
    *complete_time = now_seconds();
    return rc;
}

int process_ul(Session &s, mxml_node_t *method)
{
    std::unique_ptr<UploadTask> t(new (std::nothrow) UploadTask);
    if (!t) {
        LOG(LVL_ERR, LOG_M_SESSION, "Unable allocate memory for upload\n");
        return fault(s, CWMP_FAULT_INTERNAL_ERROR);
    }
    TR_upload &a = t->args;
    for (mxml_node_t *c = xml_first_child_element(method); c; c = xml_next_element(c)) {
        const char *name = rpc_local_name(c);
        const char *text = rpc_text_or_empty(c);
        if (strcmp(name, "CommandKey") == 0) {
            // Kept as its first 32 characters, as the key's field holds.
            if (!copy_text_n(a.command_key, text, strnlen(text, sizeof a.command_key - 1)) || strlen(text) > 32)
                LOG(LVL_ERR, LOG_M_SESSION, "Upload CommandKey of %zu characters is kept as its first 32\n",
                    strlen(text));
            continue;
        }
        // dst is the field to fill and also the test for a known text argument; null leads on to
        // the DelaySeconds check, and other names are ignored.
        char *dst = strcmp(name, "FileType") == 0   ? a.file_type
                    : strcmp(name, "URL") == 0      ? a.url
                    : strcmp(name, "Username") == 0 ? a.username
                    : strcmp(name, "Password") == 0 ? a.password
                                                    : nullptr;
        size_t cap = dst == a.file_type ? sizeof a.file_type : sizeof a.url;
        if (dst) {
            if (!copy_text(dst, cap, text)) {
                // A cut URL or password would go to another place or fail.
                LOG(LVL_ERR, LOG_M_SESSION, "Upload %s of %zu characters is longer than %zu\n", name,
                    strlen(text), cap - 1);
                return fault(s, CWMP_FAULT_INVALID_ARGUMENTS);
            }
        } else if (strcmp(name, "DelaySeconds") == 0 && *text) {
            char *end = nullptr;
            long v = strtol(text, &end, 10);
            // "60s" stops at the s and is refused, while "60" leaves end on the NUL. The range
            // test keeps the cast from changing the value: with a 64-bit long, 3000000000 exceeds
            // 2147483647 and is refused.
            if (*end || v < INT32_MIN || v > INT32_MAX) {
                LOG(LVL_ERR, LOG_M_SESSION, "Upload DelaySeconds \"%.20s\" is not a decimal number\n", text);
                return fault(s, CWMP_FAULT_INVALID_ARGUMENTS);
            }
            a.delay_seconds = static_cast<int32_t>(v);
        }
    }
    // One upload per session: a second could not be queued, and must not
    // be answered as accepted.
    for (const cpe_task_node &n : cpe_task_list) {
        if (strcmp(n.kind, TASK_UPLOAD) == 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "Upload refused: another upload is queued for this session\n");
            return fault(s, CWMP_FAULT_RESOURCES_EXCEEDED);
        }
    }
    // Moves the arguments into the base type that add_task_list takes. t is null from here on, and
    // a refers to an object that t no longer owns.
    std::unique_ptr<TaskArgs> args(std::move(t));
    if (add_task_list(TASK_UPLOAD, args) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Add task list failed, trf_upload\n");
        return fault(s, CWMP_FAULT_INTERNAL_ERROR);
    }
    // The answer is built after queuing, so it cannot report an upload that the list did not take.
    mxml_node_t *m = gen_soap_frame(s.out, "UploadResponse");
    if (!m || !rpc_add_int(m, "Status", 1) || !rpc_add_text(m, "StartTime", "") ||
        !rpc_add_text(m, "CompleteTime", "")) {
        LOG(LVL_ERR, LOG_M_SESSION, "Generate upload response failure\n");
        for (cpe_task_node &n : cpe_task_list) {
            if (strcmp(n.kind, TASK_UPLOAD) == 0) {
                // Since a second upload was refused above, this match is the task just added. The
                // loop ends at once because the removal changes the list being walked.
                remove_task(&n);
                break;
            }
        }
        return -1;
    }
    return 0;
}

int handle_upload(cpe_task_node *task)
{
    auto *t = dynamic_cast<UploadTask *>(task->args.get());
    if (!t) {
        LOG(LVL_ERR, LOG_M_SESSION, "upload task error\n");
        remove_task(task);
        return -1;
    }
    int32_t start = 0, complete = 0;
    int rc = trf_upload(t->args, &start, &complete);
    TR_transfer outcome;
    if (make_transfer_outcome(t->args.command_key, rc, start, complete, &outcome) != 0) {
        remove_task(task);
        return -1;
    }
    if (rc != 0)
        LOG(LVL_ERR, LOG_M_SESSION, "Upload Unsuccessful\n");
    else
        LOG(LVL_NOTICE, LOG_M_SESSION, "upload Successful\n");
    remove_task(task);
    LOG(LVL_DEBUG, LOG_M_SESSION, "Delete upload task success\n");
    return queue_transfer_complete(outcome, EVENT_M_UPLOAD, true);
}
