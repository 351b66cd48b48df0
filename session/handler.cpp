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

int ACS_MAX_ENVELOPES = 1;
int cpe_env_num = 0;
int inform_flag = 0;
int req_num = 0;

namespace {

cpe_req_node *cpereqnode = nullptr; // the request being put into a message

// Bytes received on the connection and not yet framed into a reply. A reply
// (head and decoded body) may be as large as the message ceiling.
std::string raw_in;
size_t reply_limit() { return qbuf_message_ceiling(); }
// Raw bytes kept at most while a reply is framed: chunk overhead may make
// the wire form of a reply larger than its decoded form, within reason.
size_t raw_limit() { return 2 * reply_limit() + 16384; }
// Raw bytes of a reply over the ceiling still to be dropped as they arrive,
// and whether its fault is owed once they have been.
size_t skip_left = 0;
bool oversize_pending = false;
// cwmp:ID of the oversized request, when its first bytes showed it.
std::string oversize_id;
// The ACS has closed its side: nothing more will arrive on this connection.
bool peer_gone = false;
// A send or read failed: the connection is unusable.
bool conn_failed = false;
// When the reply to the last message sent must be complete (net_now_ms).
int64_t reply_deadline_ms = 0;

void release(qbuf *&b)
{
    if (b) {
        qbuf_recycle(b);
        b = nullptr;
    }
}

void free_xmltop()
{
    if (xmltop) {
        mxmlDelete(xmltop);
        xmltop = nullptr;
    }
    p.header = nullptr;
    p.method = nullptr;
}

void free_xmlroot()
{
    if (xmlroot) {
        mxmlDelete(xmlroot);
        xmlroot = nullptr;
    }
}

void reset_session_state()
{
    ACS_MAX_ENVELOPES = 1;
    cpe_env_num = 0;
    inform_flag = 0;
    hold_req_val = 0;
    req_num = 0;
    cpereqnode = nullptr;
    raw_in.clear();
    peer_gone = false;
    conn_failed = false;
    skip_left = 0;
    oversize_pending = false;
    oversize_id.clear();
    clear_session_cookies();
    auth_session_start();
    init_task_list();
}

void start_reply_clock()
{
    reply_deadline_ms = net_now_ms() + static_cast<int64_t>(reply_timeout_s()) * 1000;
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

int send_xmlroot()
{
    return save_send_data();
}

// Builds the Inform and queues it: 0 or -1. Called again, with the
// Authorization line, after a challenge.
int send_inform()
{
    LOG(LVL_DEBUG, LOG_M_SESSION, "Send Indorm \n");
    if (!gen_xml_header() || init_inform() != 0 || save_send_data() != 0) {
        free_xmlroot();
        LOG(LVL_ERR, LOG_M_SESSION, "Trigger Inform Failed\n");
        return -1;
    }
    return 0;
}

// After every processed envelope and after an empty ACS message. Returns 1
// when the session goes on, 0 when it has ended normally, -1 on failure.
int end_of_reply(bool after_envelope)
{
    if (after_envelope)
        LOG(LVL_DEBUG, LOG_M_SESSION, "Process data package end, NOW start check cpe request list\n");
    req_num = count_req_list(&cpe_req_list_head);
    LOG(LVL_DEBUG, LOG_M_SESSION, "Hold request number = %d\n", req_num);
    if (req_num > 0 && hold_req_val == 0 && inform_flag == 1)
        return handle_hold_req() == 0 ? 1 : -1;
    if (after_envelope)
        return send_xmlroot() == 0 ? 1 : -1;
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
void drop_skipped()
{
    size_t n = raw_in.size() < skip_left ? raw_in.size() : skip_left;
    raw_in.erase(0, n);
    skip_left -= n;
}

// Frames what has arrived; DONE moves the reply out of raw_in. A reply
// whose announced length exceeds the ceiling is dropped as it arrives and
// answered with a fault once it has been.
int frame(std::string *msg, http_frame_info *info)
{
    int fr = http_frame_reply(raw_in.data(), raw_in.size(), peer_gone, reply_limit(), msg, info);
    if (fr == HTTP_FRAME_DONE)
        raw_in.erase(0, info->consumed);
    if (fr == HTTP_FRAME_TOO_LARGE) {
        oversize_id = peek_request_id(raw_in.data() + info->head_len, raw_in.size() - info->head_len);
        skip_left = info->consumed;
        oversize_pending = true;
        drop_skipped();
        LOG(LVL_ERR, LOG_M_SESSION, "ACS request of %zu bytes exceeds the message ceiling of %zu: answered with "
            "fault 9004\n", info->consumed - info->head_len, reply_limit());
    }
    return fr;
}

// Waits for the ACS's next whole reply, joining reads until the framer says
// it is complete. Every way a connection can end arrives here as Gone.
Next next_reply(std::string *msg, http_frame_info *info)
{
    for (;;) {
        if (oversize_pending && skip_left == 0) {
            oversize_pending = false;
            return Next::TooLarge;
        }
        if (!raw_in.empty() && skip_left == 0) {
            int fr = frame(msg, info);
            if (fr == HTTP_FRAME_DONE)
                return Next::Reply;
            if (fr == HTTP_FRAME_ERROR)
                return peer_gone ? Next::Gone : Next::Bad;
            if (fr == HTTP_FRAME_TOO_LARGE)
                continue;
            if (!raw_in.empty())
                LOG(LVL_DEBUG, LOG_M_SESSION, "Data is not full\n");
        }
        if (peer_gone || conn_failed)
            return Next::Gone;
        LOG(LVL_DEBUG, LOG_M_SESSION, "Waiting for the ACS's reply\n");
        std::string chunk;
        int n = comm_recv(&chunk, reply_deadline_ms);
        if (n == COMM_TIMEOUT)
            return Next::TimedOut;
        if (n == COMM_FAILED) {
            conn_failed = true;
            return Next::Gone;
        }
        if (n == COMM_CLOSED) {
            // A close may be the end of a close-delimited body: frame what
            // is there once more, now knowing nothing else will come.
            peer_gone = true;
            continue;
        }
        const char *d = chunk.data();
        size_t len = chunk.size();
        if (skip_left > 0) { // the rest of an oversized reply: dropped unread
            size_t k = len < skip_left ? len : skip_left;
            d += k;
            len -= k;
            skip_left -= k;
        }
        if (raw_in.size() + len > raw_limit()) {
            LOG(LVL_ERR, LOG_M_SESSION, "ACS reply larger than %zu bytes (%zu received), session ended\n",
                reply_limit(), raw_in.size() + len);
            return Next::Bad;
        }
        raw_in.append(d, len);
    }
}

// Answers a request that exceeded the message ceiling with fault 9004; the
// session goes on with the ACS's next message. 0 or -1.
int send_oversize_fault()
{
    mxml_node_t *doc = gen_xml_header();
    if (!doc)
        return -1;
    // The fault carries the request's ID when its head showed it.
    have_soap_head = oversize_id.empty() ? 0 : 1;
    copy_text(header_id_val, oversize_id.c_str());
    if (!gen_method_fault(doc, "", CWMP_FAULT_RESOURCES_EXCEEDED)) {
        free_xmlroot();
        return -1;
    }
    return send_xmlroot();
}

// Outcome of a session, for the retry rule. The events reported by an Inform
// stay owed until its InformResponse: a session that fails before it is
// retried, whatever ended it. A lost connection or a silent ACS is retried at
// any point. Failed: retried only before the InformResponse. Refused: the ACS
// itself gave up on the agent's request with a fault (an 8005 whose retries
// are used up): no retry, the next trigger opens the next session.
enum class End { Normal, Failed, Lost, Refused };

bool retry_due(End e)
{
    return e == End::Lost || (e == End::Failed && inform_flag == 0);
}

bool is_fault_element(mxml_node_t *method)
{
    const char *name = method ? mxmlGetElement(method) : nullptr;
    const char *colon = name ? strchr(name, ':') : nullptr;
    return colon && strcmp(colon + 1, "Fault") == 0;
}

// Handles a complete SOAP reply: 1 the session goes on, 0 ended, -1 failed,
// -2 the ACS answered with a fault that ends the session.
int process_envelope(std::string *msg)
{
    if (get_head_method(&(*msg)[0]) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "get_head_method: can't get memory avliable");
        free_xmltop();
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "Release buf successful\n");
    if (!gen_xml_header()) {
        free_xmltop();
        return -1;
    }
    cpe_env_num = 0;
    LOG(LVL_DEBUG, LOG_M_SESSION, "Procrss soap head\n");
    process_soap_head(p.header);
    LOG(LVL_DEBUG, LOG_M_SESSION, "Process method\n");
    if (process_method(p.method) == -1) {
        bool fault = is_fault_element(p.method);
        LOG(LVL_ERR, LOG_M_SESSION, "Process method error\n");
        LOG(LVL_DEBUG, LOG_M_SESSION, "Now delete the xmltop\n");
        free_xmltop();
        free_xmlroot();
        return fault ? -2 : -1;
    }
    int r = end_of_reply(true);
    LOG(LVL_DEBUG, LOG_M_SESSION, "Now delete the xmltop\n");
    free_xmltop();
    if (r <= 0)
        free_xmlroot();
    return r;
}

// Runs one session; returns how it ended (the caller then terminates).
End run_session()
{
    reset_session_state();
    start_reply_clock();
    if (send_inform() != 0)
        return End::Failed;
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
        switch (next_reply(&msg, &info)) {
        case Next::Reply:
            break;
        case Next::Gone:
            if (answered_in_place && challenges == 1 && raw_in.empty()) {
                answered_in_place = false;
                LOG(LVL_DEBUG, LOG_M_SESSION, "the ACS closed after its challenge: answering on a new connection\n");
                if (reconnect_comm() != 0)
                    return End::Failed;
                raw_in.clear();
                peer_gone = false;
                conn_failed = false;
                start_reply_clock();
                if (send_inform() != 0)
                    return End::Failed;
                continue;
            }
            LOG(LVL_DEBUG, LOG_M_SESSION, "Need to retry\n");
            LOG(LVL_ERR, LOG_M_SESSION, "the connection to the ACS ended before the session did\n");
            return End::Lost;
        case Next::TimedOut:
            LOG(LVL_ERR, LOG_M_SESSION, "no complete reply from the ACS within %d s, session ended\n",
                reply_timeout_s());
            return End::Lost;
        case Next::Bad:
            return End::Failed;
        case Next::TooLarge:
            if (!inform_flag) {
                LOG(LVL_ERR, LOG_M_SESSION, "oversized reply to the Inform ends the session\n");
                return End::Failed;
            }
            start_reply_clock();
            if (send_oversize_fault() != 0)
                return End::Failed;
            continue;
        }
        log_received(msg);

        LOG(LVL_DEBUG, LOG_M_SESSION, "Start Parse http header\n");
        int cls = parse_http_header(msg.data(), msg.size());
        if (cls != HTTP_AUTH) {
            challenges = 0;
            answered_in_place = false;
        }
        switch (cls) {
        case HTTP_OK:
            break;
        case HTTP_AUTH:
            LOG(LVL_DEBUG, LOG_M_SESSION, "NEED AUTH\n");
            if (inform_flag || ++challenges > 1) {
                LOG(LVL_ERR, LOG_M_SESSION, "the ACS refused the agent's credentials\n");
                return End::Failed;
            }
            if (info.connection_close || peer_gone) {
                LOG(LVL_DEBUG, LOG_M_SESSION, "answering the challenge on a new connection\n");
                if (reconnect_comm() != 0) {
                    LOG(LVL_ERR, LOG_M_SESSION, "no new connection to answer the challenge\n");
                    return End::Failed;
                }
                raw_in.clear();
                peer_gone = false;
                conn_failed = false;
                answered_in_place = false;
            } else {
                answered_in_place = true;
            }
            start_reply_clock();
            if (send_inform() != 0)
                return End::Failed;
            continue;
        case HTTP_EMPTY: {
            LOG(LVL_DEBUG, LOG_M_SESSION, "HTTP data is NULL\n");
            LOG(LVL_DEBUG, LOG_M_SESSION, "Release buf successful\n");
            start_reply_clock();
            int r = end_of_reply(false);
            if (r == 0)
                return End::Normal;
            if (r < 0)
                return End::Failed;
            continue;
        }
        case HTTP_MALFORMED:
            LOG(LVL_ERR, LOG_M_SESSION, "HTTP PARSER ERROR\n");
            return End::Failed;
        default: // 307 and other statuses, bad type, bad cookie, incomplete
            LOG(LVL_ERR, LOG_M_SESSION, "ACS reply of class %d ends the session\n", cls);
            return End::Failed;
        }

        // A complete SOAP reply.
        start_reply_clock();
        int r = process_envelope(&msg);
        if (r == 0)
            return End::Normal;
        if (r == -2)
            return End::Refused;
        if (r < 0)
            return End::Failed;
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

int save_send_data()
{
    qbuf *b = empty_qbuf_list.op_get(&empty_qbuf_list);
    if (!b) {
        free_xmlroot();
        LOG(LVL_ERR, LOG_M_SESSION, "Can't get empty buffer\n");
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "Get empty buf successful\n");
    mxml_node_t *doc = xmlroot;
    xmlroot = nullptr; // the framer owns and frees the document from here on
    int len = save_to_sendbuf(doc, b);
    if (len == -1) {
        LOG(LVL_ERR, LOG_M_SESSION, "savd send data error\n");
        release(b);
        return -1;
    }
    cpe_env_num = 0;
    // A failed send is not the message's fault: the session learns that the
    // connection is gone when it waits for the reply, as from a failed read.
    if (!conn_failed && comm_send(b->data, static_cast<size_t>(len)) != 0)
        conn_failed = true;
    release(b);
    return 0;
}

int handle_hold_req()
{
    cpereqnode = cpe_req_list_head.next;
    while (req_num > 0) {
        if (cpe_env_num == 0 && !xmlroot) {
            if (!gen_xml_header()) {
                LOG(LVL_ERR, LOG_M_SESSION, "Generate xml root failed\n");
                return -1;
            }
            LOG(LVL_DEBUG, LOG_M_SESSION, "Generate xml header successs \n");
        }
        while (cpe_env_num < ACS_MAX_ENVELOPES && req_num > 0 && cpereqnode != &cpe_req_list_head) {
            if (insert_request(cpereqnode) != 0) {
                LOG(LVL_ERR, LOG_M_SESSION, "Insert request to xml failed\n");
                return -1;
            }
            LOG(LVL_DEBUG, LOG_M_SESSION, "Insert request to xml successful\n");
            cpereqnode = cpereqnode->next;
            cpe_env_num++;
            req_num--;
        }
        if (send_xmlroot() != 0)
            return -1;
        if (cpereqnode == &cpe_req_list_head)
            req_num = 0;
    }
    return 0;
}

void handle_termination()
{
    free_xmltop();
    free_xmlroot();
    raw_in.clear();
    raw_in.shrink_to_fit();
    oversize_id.clear();
    oversize_id.shrink_to_fit();
    // The connection is closed first, at once: the ACS is not kept waiting
    // for the deferred tasks. No new session starts before they have run:
    // sessions run one after the other on the event thread.
    stop_comm_io();
    LOG(LVL_DEBUG, LOG_M_SESSION, "Start exec task\n");
    exec_task();
    LOG(LVL_DEBUG, LOG_M_SESSION, "Exec task successful\n");
    LOG(LVL_DEBUG, LOG_M_SESSION, "buffers: free %d\n", empty_qbuf_list.op_count(&empty_qbuf_list));
    LOG(LVL_DEBUG, LOG_M_SESSION, "Handler thread will closed\n");
#ifdef __GLIBC__
    // What the session's documents and replies took from the heap goes back
    // to the system: an idle agent keeps none of a large session's memory.
    malloc_trim(0);
#endif
}

void run_acs_session()
{
    if (retry_due(run_session()) && post_retry() == 0)
        LOG(LVL_DEBUG, LOG_M_SESSION, "POST SEM INFORM \n");
    handle_termination();
}
