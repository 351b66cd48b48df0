// The session handler: one CWMP session from the Inform to the ACS's empty
// reply, on the event thread, which reads and writes the ACS connection
// itself with deadlines (one thread per connection: nothing is handed over).
#include "session/handler.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <string>

#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/qbuf.h"
#include "runtime/text.h"
#include "events/cpe_req_list.h"
#include "session/dispatch.h"
#include "session/inform.h"
#include "session/transfercomplete.h"
#include "transport/session.h"
#include "soap/soaparser.h"
#include "soap/soapgen.h"
#include "transfer/cpe_task_list.h"
#include "transport/auth.h"
#include "transport/comm.h"
#include "transport/http_frame.h"
#include "transport/httpgen.h"
#include "transport/httparser.h"
#include "transport/net_conn.h"
#include "soap/cwmp_fault.h"

namespace {

void release(qbuf *&b)
{
    if (b) {
        qbuf_recycle(b);
        b = nullptr;
    }
}

size_t reply_limit() { return qbuf_message_ceiling(); }
// Raw bytes kept at most while a reply is framed: chunk overhead may make
// the wire form of a reply larger than its decoded form, within reason.
size_t raw_limit() { return 2 * reply_limit() + 16384; }

void start_reply_clock(Session &s)
{
    s.reply_deadline_ms = net_now_ms() + static_cast<int64_t>(reply_timeout_s()) * 1000;
}

void log_received(const std::string &msg)
{
    if (log_enabled(LVL_DEBUG, LOG_M_SESSION)) {
        // Masked once on the whole reply: a secret split across reads, or
        // spelled with references, is still recognised.
        std::string masked = mask_secrets(msg.data(), msg.size());
        constexpr size_t kLogMax = 16384; // a whole-tree request would flood the log
        bool cut = masked.size() > kLogMax;
        if (cut)
            masked.resize(kLogMax);
        LOG(LVL_DEBUG, LOG_M_SESSION, "Recv Data : %s%s\n", masked.c_str(), cut ? " ...(message continues)" : "");
    }
}

int send_xmlroot(Session &s)
{
    return save_send_data(s);
}

// Builds the Inform and queues it: 0 or -1. Called again, with the
// Authorization line, after a challenge.
int send_inform(Session &s)
{
    LOG(LVL_DEBUG, LOG_M_SESSION, "Send Indorm \n");
    if (!gen_xml_header(s.out) || init_inform(s) != 0 || save_send_data(s) != 0) {
        s.out.drop();
        LOG(LVL_ERR, LOG_M_SESSION, "Trigger Inform Failed\n");
        return -1;
    }
    return 0;
}

// After every processed envelope and after an empty ACS message. Returns 1
// when the session goes on, 0 when it has ended normally, -1 on failure.
int end_of_reply(Session &s, bool after_envelope)
{
    if (after_envelope)
        LOG(LVL_DEBUG, LOG_M_SESSION, "Process data package end, NOW start check cpe request list\n");
    s.req_num = count_req_list(&cpe_req_list_head);
    LOG(LVL_DEBUG, LOG_M_SESSION, "Hold request number = %d\n", s.req_num);
    if (s.req_num > 0 && s.in.hold_req_val == 0 && s.inform_flag == 1)
        return handle_hold_req(s) == 0 ? 1 : -1;
    if (after_envelope)
        return send_xmlroot(s) == 0 ? 1 : -1;
    return 0;
}

enum class Next { Reply, Gone, TimedOut, Bad, TooLarge };

// The cwmp:ID of a request from its first bytes (the SOAP header comes
// before the body), so the fault for a request too large to parse still
// names it; empty when it is not there.
std::string peek_request_id(const char *body, size_t n)
{
    std::string head(body, n < 8192 ? n : 8192);
    size_t at = head.find(":ID");
    while (at != std::string::npos) {
        size_t open = head.rfind('<', at);
        size_t gt = head.find('>', at);
        char after = at + 3 < head.size() ? head[at + 3] : '\0';
        bool name_ends = after == '>' || after == ' ' || after == '\t' || after == '\r' || after == '\n';
        if (open != std::string::npos && gt != std::string::npos && name_ends && head[open + 1] != '/' &&
            head.find_first_of(" \t\r\n>", open) >= at) {
            size_t end = head.find('<', gt);
            if (end == std::string::npos || end - gt - 1 >= HEADER_ID_SIZE)
                return "";
            return head.substr(gt + 1, end - gt - 1);
        }
        at = head.find(":ID", at + 3);
    }
    return "";
}

// Drops up to skip_left bytes from the front of raw_in.
void drop_skipped(Session &s)
{
    size_t n = s.raw_in.size() < s.skip_left ? s.raw_in.size() : s.skip_left;
    s.raw_in.erase(0, n);
    s.skip_left -= n;
}

// Frames what has arrived; DONE moves the reply out of raw_in. A reply
// whose announced length exceeds the ceiling is dropped as it arrives and
// answered with a fault once it has been.
int frame(Session &s, std::string *msg, http_frame_info *info)
{
    std::string &raw_in = s.raw_in;
    int fr = http_frame_reply(raw_in.data(), raw_in.size(), s.peer_gone, reply_limit(), msg, info);
    if (fr == HTTP_FRAME_DONE)
        raw_in.erase(0, info->consumed);
    if (fr == HTTP_FRAME_TOO_LARGE) {
        s.oversize_id = peek_request_id(raw_in.data() + info->head_len, raw_in.size() - info->head_len);
        s.skip_left = info->consumed;
        s.oversize_pending = true;
        drop_skipped(s);
        LOG(LVL_ERR, LOG_M_SESSION, "ACS request of %zu bytes exceeds the message ceiling of %zu: answered with "
            "fault 9004\n", info->consumed - info->head_len, reply_limit());
    }
    return fr;
}

// Waits for the ACS's next whole reply, joining reads until the framer says
// it is complete. Every way a connection can end arrives here as Gone.
Next next_reply(Session &s, std::string *msg, http_frame_info *info)
{
    for (;;) {
        if (s.oversize_pending && s.skip_left == 0) {
            s.oversize_pending = false;
            return Next::TooLarge;
        }
        if (!s.raw_in.empty() && s.skip_left == 0) {
            int fr = frame(s, msg, info);
            if (fr == HTTP_FRAME_DONE)
                return Next::Reply;
            if (fr == HTTP_FRAME_ERROR)
                return s.peer_gone ? Next::Gone : Next::Bad;
            if (fr == HTTP_FRAME_TOO_LARGE)
                continue;
            if (!s.raw_in.empty())
                LOG(LVL_DEBUG, LOG_M_SESSION, "Data is not full\n");
        }
        if (s.peer_gone || s.conn_failed)
            return Next::Gone;
        LOG(LVL_DEBUG, LOG_M_SESSION, "Waiting for the ACS's reply\n");
        std::string chunk;
        int n = comm_recv(s.http, &chunk, s.reply_deadline_ms);
        if (n == COMM_TIMEOUT)
            return Next::TimedOut;
        if (n == COMM_FAILED) {
            s.conn_failed = true;
            return Next::Gone;
        }
        if (n == COMM_CLOSED) {
            // A close may be the end of a close-delimited body: frame what
            // is there once more, now knowing nothing else will come.
            s.peer_gone = true;
            continue;
        }
        const char *d = chunk.data();
        size_t len = chunk.size();
        if (s.skip_left > 0) { // the rest of an oversized reply: dropped unread
            size_t k = len < s.skip_left ? len : s.skip_left;
            d += k;
            len -= k;
            s.skip_left -= k;
        }
        if (s.raw_in.size() + len > raw_limit()) {
            LOG(LVL_ERR, LOG_M_SESSION, "ACS reply larger than %zu bytes (%zu received), session ended\n",
                reply_limit(), s.raw_in.size() + len);
            return Next::Bad;
        }
        s.raw_in.append(d, len);
    }
}

// Answers a request that exceeded the message ceiling with fault 9004; the
// session goes on with the ACS's next message. 0 or -1.
int send_oversize_fault(Session &s)
{
    if (!gen_xml_header(s.out))
        return -1;
    // The fault carries the request's ID when its head showed it.
    s.out.have_soap_head = s.oversize_id.empty() ? 0 : 1;
    copy_text(s.out.header_id_val, s.oversize_id.c_str());
    if (!gen_method_fault(s.out, "", CWMP_FAULT_RESOURCES_EXCEEDED)) {
        s.out.drop();
        return -1;
    }
    return send_xmlroot(s);
}

bool retry_due(const Session &s)
{
    return s.end == SessionEnd::Lost || (s.end == SessionEnd::Failed && s.inform_flag == 0);
}

bool is_fault_element(mxml_node_t *method)
{
    const char *name = method ? mxmlGetElement(method) : nullptr;
    const char *colon = name ? strchr(name, ':') : nullptr;
    return colon && strcmp(colon + 1, "Fault") == 0;
}

// Handles a complete SOAP reply: 1 the session goes on, 0 ended, -1 failed,
// -2 the ACS answered with a fault that ends the session.
int process_envelope(Session &s, std::string *msg)
{
    if (get_head_method(s.in, &(*msg)[0]) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "get_head_method: can't get memory avliable");
        s.in.drop();
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "Release buf successful\n");
    if (!gen_xml_header(s.out)) {
        s.in.drop();
        return -1;
    }
    s.cpe_env_num = 0;
    LOG(LVL_DEBUG, LOG_M_SESSION, "Procrss soap head\n");
    process_soap_head(s.in, s.out, s.in.p.header);
    LOG(LVL_DEBUG, LOG_M_SESSION, "Process method\n");
    if (process_method(s, s.in.p.method) == -1) {
        bool fault = is_fault_element(s.in.p.method);
        LOG(LVL_ERR, LOG_M_SESSION, "Process method error\n");
        LOG(LVL_DEBUG, LOG_M_SESSION, "Now delete the xmltop\n");
        s.in.drop();
        s.out.drop();
        return fault ? -2 : -1;
    }
    int r = end_of_reply(s, true);
    LOG(LVL_DEBUG, LOG_M_SESSION, "Now delete the xmltop\n");
    s.in.drop();
    if (r <= 0)
        s.out.drop();
    return r;
}

// Runs one session; returns how it ended (the caller then terminates).
SessionEnd run_session(Session &s)
{
    // The session starts with no cookies; the authentication state the
    // session borrows gets a fresh client nonce.
    auth_session_start(s.http.auth);
    init_task_list();
    start_reply_clock(s);
    if (send_inform(s) != 0)
        return SessionEnd::Failed;
    // Challenges answered for the Inform in flight: the answer goes out at
    // once, on the same connection when the ACS keeps it open (it may bind
    // its nonce to the connection), else on a new one.
    int challenges = 0;
    // The answer went out on the connection of the challenge; an ACS that
    // closes it without saying so gets the answer again on a new one.
    bool answered_in_place = false;

    for (;;) {
        std::string msg;
        http_frame_info info;
        memset(&info, 0, sizeof info);
        switch (next_reply(s, &msg, &info)) {
        case Next::Reply:
            break;
        case Next::Gone:
            if (answered_in_place && challenges == 1 && s.raw_in.empty()) {
                answered_in_place = false;
                LOG(LVL_DEBUG, LOG_M_SESSION, "the ACS closed after its challenge: answering on a new connection\n");
                if (reconnect_comm(s.http) != 0)
                    return SessionEnd::Failed;
                s.raw_in.clear();
                s.peer_gone = false;
                s.conn_failed = false;
                start_reply_clock(s);
                if (send_inform(s) != 0)
                    return SessionEnd::Failed;
                continue;
            }
            LOG(LVL_DEBUG, LOG_M_SESSION, "Need to retry\n");
            LOG(LVL_ERR, LOG_M_SESSION, "the connection to the ACS ended before the session did\n");
            return SessionEnd::Lost;
        case Next::TimedOut:
            LOG(LVL_ERR, LOG_M_SESSION, "no complete reply from the ACS within %d s, session ended\n",
                reply_timeout_s());
            return SessionEnd::Lost;
        case Next::Bad:
            return SessionEnd::Failed;
        case Next::TooLarge:
            if (!s.inform_flag) {
                LOG(LVL_ERR, LOG_M_SESSION, "oversized reply to the Inform ends the session\n");
                return SessionEnd::Failed;
            }
            start_reply_clock(s);
            if (send_oversize_fault(s) != 0)
                return SessionEnd::Failed;
            continue;
        }
        log_received(msg);

        LOG(LVL_DEBUG, LOG_M_SESSION, "Start Parse http header\n");
        int cls = parse_http_header(s.http, msg.data(), msg.size());
        if (cls != HTTP_AUTH) {
            challenges = 0;
            answered_in_place = false;
        }
        switch (cls) {
        case HTTP_OK:
            break;
        case HTTP_AUTH:
            LOG(LVL_DEBUG, LOG_M_SESSION, "NEED AUTH\n");
            if (s.inform_flag || ++challenges > 1) {
                LOG(LVL_ERR, LOG_M_SESSION, "the ACS refused the agent's credentials\n");
                return SessionEnd::Failed;
            }
            if (info.connection_close || s.peer_gone) {
                LOG(LVL_DEBUG, LOG_M_SESSION, "answering the challenge on a new connection\n");
                if (reconnect_comm(s.http) != 0) {
                    LOG(LVL_ERR, LOG_M_SESSION, "no new connection to answer the challenge\n");
                    return SessionEnd::Failed;
                }
                s.raw_in.clear();
                s.peer_gone = false;
                s.conn_failed = false;
                answered_in_place = false;
            } else {
                answered_in_place = true;
            }
            start_reply_clock(s);
            if (send_inform(s) != 0)
                return SessionEnd::Failed;
            continue;
        case HTTP_EMPTY: {
            LOG(LVL_DEBUG, LOG_M_SESSION, "HTTP data is NULL\n");
            LOG(LVL_DEBUG, LOG_M_SESSION, "Release buf successful\n");
            start_reply_clock(s);
            int r = end_of_reply(s, false);
            if (r == 0)
                return SessionEnd::Normal;
            if (r < 0)
                return SessionEnd::Failed;
            continue;
        }
        case HTTP_MALFORMED:
            LOG(LVL_ERR, LOG_M_SESSION, "HTTP PARSER ERROR\n");
            return SessionEnd::Failed;
        default: // 307 and other statuses, bad type, bad cookie, incomplete
            LOG(LVL_ERR, LOG_M_SESSION, "ACS reply of class %d ends the session\n", cls);
            return SessionEnd::Failed;
        }

        // A complete SOAP reply.
        start_reply_clock(s);
        int r = process_envelope(s, &msg);
        if (r == 0)
            return SessionEnd::Normal;
        if (r == -2)
            return SessionEnd::Refused;
        if (r < 0)
            return SessionEnd::Failed;
    }
}

} // namespace

int reply_timeout_s()
{
    const char *env = getenv("CWMPD_REPLY_TIMEOUT");
    if (env && *env) {
        char *end = nullptr;
        long v = strtol(env, &end, 10);
        if (*end == '\0' && v >= 1 && v <= 3600)
            return static_cast<int>(v);
        LOG(LVL_ERR, LOG_M_SESSION, "CWMPD_REPLY_TIMEOUT=%.20s is not 1 to 3600 seconds, using %d\n", env,
            REPLY_TIMEOUT_DEFAULT_S);
    }
    return REPLY_TIMEOUT_DEFAULT_S;
}

int save_send_data(Session &s)
{
    qbuf *b = empty_qbuf_list.op_get(&empty_qbuf_list);
    if (!b) {
        s.out.drop();
        LOG(LVL_ERR, LOG_M_SESSION, "Can't get empty buffer\n");
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "Get empty buf successful\n");
    // The framer takes the document and frees it.
    int len = save_to_sendbuf(s.http, s.out, b);
    if (len == -1) {
        LOG(LVL_ERR, LOG_M_SESSION, "savd send data error\n");
        release(b);
        return -1;
    }
    s.cpe_env_num = 0;
    // A failed send is not the message's fault: the session learns that the
    // connection is gone when it waits for the reply, as from a failed read.
    if (!s.conn_failed && comm_send(s.http, b->data, static_cast<size_t>(len)) != 0)
        s.conn_failed = true;
    release(b);
    return 0;
}

int handle_hold_req(Session &s)
{
    cpe_req_node *next = cpe_req_list_head.next; // the request to put into a message
    while (s.req_num > 0) {
        if (s.cpe_env_num == 0 && !s.out.xmlroot) {
            if (!gen_xml_header(s.out)) {
                LOG(LVL_ERR, LOG_M_SESSION, "Generate xml root failed\n");
                return -1;
            }
            LOG(LVL_DEBUG, LOG_M_SESSION, "Generate xml header successs \n");
        }
        while (s.cpe_env_num < s.acs_max_envelopes && s.req_num > 0 && next != &cpe_req_list_head) {
            if (insert_request(s, next) != 0) {
                LOG(LVL_ERR, LOG_M_SESSION, "Insert request to xml failed\n");
                return -1;
            }
            LOG(LVL_DEBUG, LOG_M_SESSION, "Insert request to xml successful\n");
            next = next->next;
            s.cpe_env_num++;
            s.req_num--;
        }
        if (send_xmlroot(s) != 0)
            return -1;
        if (next == &cpe_req_list_head)
            s.req_num = 0;
    }
    return 0;
}

void handle_termination(Session &s)
{
    s.in.drop();
    s.out.drop();
    std::string().swap(s.raw_in);
    std::string().swap(s.oversize_id);
    // The connection is closed first, at once: the ACS is not kept waiting
    // for the deferred tasks. No new session starts before they have run:
    // sessions run one after the other on the event thread.
    stop_comm_io(s.http);
    LOG(LVL_DEBUG, LOG_M_SESSION, "Start exec task\n");
    exec_task();
    LOG(LVL_DEBUG, LOG_M_SESSION, "Exec task successful\n");
    LOG(LVL_DEBUG, LOG_M_SESSION, "buffers: free %d\n", empty_qbuf_list.op_count(&empty_qbuf_list));
    LOG(LVL_DEBUG, LOG_M_SESSION, "Handler thread will closed\n");
    s.http.cookies.release();
#ifdef __GLIBC__
    // What the session's documents and replies took from the heap goes back
    // to the system: an idle agent keeps none of a large session's memory.
    malloc_trim(0);
#endif
}

namespace {

const char *end_text(SessionEnd end)
{
    switch (end) {
    case SessionEnd::Normal:
        return "ok";
    case SessionEnd::Lost:
        return "connection lost";
    case SessionEnd::Refused:
        return "refused by the ACS";
    default:
        return "failed";
    }
}

} // namespace

void log_session_end(const char *outcome, int64_t started_ms)
{
    // One line per session at notice level, whatever ended it: what an
    // operator (or a fleet watching many agents) counts sessions by.
    long long ms = started_ms > 0 ? static_cast<long long>(net_now_ms() - started_ms) : 0;
    LOG(LVL_NOTICE, LOG_M_SESSION, "Session ended: %s after %lld ms\n", outcome, ms);
}

void run_acs_session(Session &s)
{
    s.end = run_session(s);
    log_session_end(end_text(s.end), s.started_ms);
    if (retry_due(s) && post_retry() == 0)
        LOG(LVL_DEBUG, LOG_M_SESSION, "POST SEM INFORM \n");
    handle_termination(s);
}
