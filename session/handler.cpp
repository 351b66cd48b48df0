// The session handler thread: one CWMP session from the Inform to the ACS's
// empty reply, talking to the I/O threads only through the buffer queues.
#include "session/handler.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/qbuf.h"
#include "session/cpe_req_list.h"
#include "session/dispatch.h"
#include "session/inform.h"
#include "soap/soaparser.h"
#include "soap/soapgen.h"
#include "transfer/cpe_task_list.h"
#include "transport/comm.h"
#include "transport/httpgen.h"
#include "transport/httparser.h"

#define LOG_FILE_TAG "handler.c"

int ACS_MAX_ENVELOPES = 1;
int cpe_env_num = 0;
int inform_flag = 0;
int req_num = 0;
pthread_t p_handler;

namespace {

qbuf *rbuf = nullptr;              // first buffer of the reply being assembled
cpe_req_node *cpereqnode = nullptr; // the request being put into a message

constexpr int NO_CLASS = -1;
constexpr int GET_BUFFER_ATTEMPTS = 3;

void sem_wait_all(sem_t *s)
{
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

void release(qbuf *&b)
{
    if (b) {
        empty_qbuf_list.op_append(&empty_qbuf_list, b);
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
    rbuf = nullptr;
    clear_session_cookies();
    nonce_count = 0;
    init_task_list();
}

void log_received(const char *text)
{
    if (log_enabled(LOG_DEBUG, LOG_M_SESSION)) {
        std::string masked = mask_secrets(text);
        LOG(LOG_DEBUG, LOG_M_SESSION, "Recv Data : %s\n", masked.c_str());
    }
}

int send_xmlroot()
{
    if (save_send_data() != 0)
        return -1;
    sem_post(&SEM_SEND);
    LOG(LOG_DEBUG, LOG_M_SESSION, "Post SEM_SEND to send thread\n");
    return 0;
}

// After every processed envelope and after an empty ACS message. Returns 1
// when the session goes on, 0 when it has ended normally, -1 on failure.
int end_of_reply(bool after_envelope)
{
    if (after_envelope)
        LOG(LOG_DEBUG, LOG_M_SESSION, "Process data package end, NOW start check cpe request list\n");
    req_num = count_req_list(&cpe_req_list_head);
    LOG(LOG_DEBUG, LOG_M_SESSION, "Hold request number = %d\n", req_num);
    if (req_num > 0 && hold_req_val == 0 && inform_flag == 1)
        return handle_hold_req() == 0 ? 1 : -1;
    if (after_envelope)
        return send_xmlroot() == 0 ? 1 : -1;
    return 0;
}

// Runs one session; returns when it is over (the caller then terminates).
void run_session()
{
    reset_session_state();
    int prev_class = NO_CLASS;

    LOG(LOG_DEBUG, LOG_M_SESSION, "Send Indorm \n");
    if (!gen_xml_header() || init_inform() != 0 || save_send_data() != 0) {
        free_xmlroot();
        LOG(LOG_ERR, LOG_M_SESSION, "Trigger Inform Failed\n");
        post_retry();
        return;
    }
    sem_post(&SEM_SEND);

    for (;;) {
        LOG(LOG_DEBUG, LOG_M_SESSION, "WAITTING SEM_RECV ........\n");
        sem_wait_all(&SEM_RECV);
        LOG(LOG_DEBUG, LOG_M_SESSION, "GET SEM_RECV Successful\n");
        qbuf *b = recv_qbuf_list.op_get(&recv_qbuf_list);
        if (!b) {
            LOG(LOG_DEBUG, LOG_M_SESSION, "Recv buffer is NULL\n");
            release(rbuf);
            return;
        }
        if (b->data[0] == '\0') {
            LOG(LOG_DEBUG, LOG_M_SESSION, "Need to retry\n");
            release(b);
            release(rbuf);
            post_retry();
            return;
        }
        log_received(b->data);
        if (prev_class == HTTP_INCOMPLETE && rbuf) {
            size_t have = strlen(rbuf->data);
            size_t add = strlen(b->data);
            if (!reply_fits(have, add)) {
                // A reply that does not fit into one buffer cannot be parsed:
                // the session ends as for any unparsable reply.
                LOG(LOG_ERR, LOG_M_SESSION, "HTTP reply longer than %d characters, session ended\n",
                    QBUF_DATA_SIZE - 1);
                release(b);
                release(rbuf);
                return;
            }
            memcpy(rbuf->data + have, b->data, add + 1);
            release(b);
        } else {
            release(rbuf);
            rbuf = b;
        }

        LOG(LOG_DEBUG, LOG_M_SESSION, "Start Parse http header\n");
        int cls = parse_http_header(rbuf->data);
        prev_class = cls;
        switch (cls) {
        case HTTP_OK:
            break;
        case HTTP_AUTH:
            LOG(LOG_DEBUG, LOG_M_SESSION, "NEED AUTH\n");
            release(rbuf);
            post_retry();
            LOG(LOG_DEBUG, LOG_M_SESSION, "POST SEM INFORM \n");
            return;
        case HTTP_EMPTY: {
            LOG(LOG_DEBUG, LOG_M_SESSION, "HTTP data is NULL\n");
            release(rbuf);
            LOG(LOG_DEBUG, LOG_M_SESSION, "Release buf successful\n");
            int r = end_of_reply(false);
            if (r <= 0)
                return;
            continue;
        }
        case HTTP_INCOMPLETE:
            LOG(LOG_DEBUG, LOG_M_SESSION, "Data is not full\n");
            continue;
        case HTTP_MALFORMED:
            LOG(LOG_ERR, LOG_M_SESSION, "HTTP PARSER ERROR\n");
            release(rbuf);
            return;
        default: // 307, other statuses, bad type, bad cookie
            release(rbuf);
            return;
        }

        // A complete SOAP reply.
        if (get_head_method(rbuf->data) != 0) {
            LOG(LOG_ERR, LOG_M_SESSION, "get_head_method: can't get memory avliable");
            free_xmltop();
            release(rbuf);
            return;
        }
        release(rbuf);
        LOG(LOG_DEBUG, LOG_M_SESSION, "Release buf successful\n");
        if (!gen_xml_header()) {
            free_xmltop();
            return;
        }
        cpe_env_num = 0;
        LOG(LOG_DEBUG, LOG_M_SESSION, "Procrss soap head\n");
        process_soap_head(p.header);
        LOG(LOG_DEBUG, LOG_M_SESSION, "Process method\n");
        if (process_method(p.method) == -1) {
            LOG(LOG_ERR, LOG_M_SESSION, "Process method error\n");
            LOG(LOG_DEBUG, LOG_M_SESSION, "Now delete the xmltop\n");
            free_xmltop();
            free_xmlroot();
            return;
        }
        int r = end_of_reply(true);
        LOG(LOG_DEBUG, LOG_M_SESSION, "Now delete the xmltop\n");
        free_xmltop();
        if (r <= 0) {
            free_xmlroot();
            return;
        }
    }
}

} // namespace

bool reply_fits(size_t have, size_t add)
{
    return have + add <= static_cast<size_t>(QBUF_DATA_SIZE - 1);
}

int save_send_data()
{
    qbuf *b = nullptr;
    for (int i = 0; i < GET_BUFFER_ATTEMPTS && !b; ++i) {
        b = empty_qbuf_list.op_get(&empty_qbuf_list);
        if (!b) {
            LOG(LOG_ERR, LOG_M_SESSION, "empty buffer is NULL\n");
            sleep(1);
        }
    }
    if (!b) {
        free_xmlroot();
        LOG(LOG_ERR, LOG_M_SESSION, "Can't get empty buffer\n");
        return -1;
    }
    LOG(LOG_DEBUG, LOG_M_SESSION, "Get empty buf successful\n");
    mxml_node_t *doc = xmlroot;
    xmlroot = nullptr; // the framer owns and frees the document from here on
    if (save_to_sendbuf(doc, b->data) == -1) {
        LOG(LOG_ERR, LOG_M_SESSION, "savd send data error\n");
        release(b);
        return -1;
    }
    cpe_env_num = 0;
    send_qbuf_list.op_append(&send_qbuf_list, b);
    LOG(LOG_DEBUG, LOG_M_SESSION, "Insert send_qbuf successful \n");
    return 0;
}

int handle_hold_req()
{
    cpereqnode = cpe_req_list_head.next;
    while (req_num > 0) {
        if (cpe_env_num == 0 && !xmlroot) {
            if (!gen_xml_header()) {
                LOG(LOG_ERR, LOG_M_SESSION, "Generate xml root failed\n");
                return -1;
            }
            LOG(LOG_DEBUG, LOG_M_SESSION, "Generate xml header successs \n");
        }
        while (cpe_env_num < ACS_MAX_ENVELOPES && req_num > 0 && cpereqnode != &cpe_req_list_head) {
            if (insert_request(cpereqnode) != 0) {
                LOG(LOG_ERR, LOG_M_SESSION, "Insert request to xml failed\n");
                return -1;
            }
            LOG(LOG_DEBUG, LOG_M_SESSION, "Insert request to xml successful\n");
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
    release(rbuf);
    LOG(LOG_DEBUG, LOG_M_SESSION, "Start exec task\n");
    exec_task();
    LOG(LOG_DEBUG, LOG_M_SESSION, "Exec task successful\n");
    // Counted under the queues' locks: the I/O threads still run here, so the
    // unlocked diagnostic walk of op_display would race with them.
    LOG(LOG_DEBUG, LOG_M_SESSION, "buffers: empty %d, send %d, recv %d\n", empty_qbuf_list.op_count(&empty_qbuf_list),
        send_qbuf_list.op_count(&send_qbuf_list), recv_qbuf_list.op_count(&recv_qbuf_list));
    comm_abort_send_thread();
    sleep(1);
    comm_abort_recv_thread();
    sleep(1);
    LOG(LOG_DEBUG, LOG_M_SESSION, "Post signal SIG_ABORT to p_send p_recv\n");
    sem_post(&SEM_SEND);
    sem_post(&SEM_HANDLER_ABORT);
    LOG(LOG_DEBUG, LOG_M_SESSION, "Handler thread will closed\n");
}

void *handle_recv_data(void *)
{
    run_session();
    handle_termination();
    return nullptr;
}

int init_handler()
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        LOG(LOG_ERR, LOG_M_SESSION, "pthread_attr_init failed .\n");
        return -1;
    }
    LOG(LOG_DEBUG, LOG_M_SESSION, "pthread_attr_init success.\n");
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        LOG(LOG_ERR, LOG_M_SESSION, "pthread_attr_setdetachstate Failed.\n");
        pthread_attr_destroy(&attr);
        return -1;
    }
    LOG(LOG_DEBUG, LOG_M_SESSION, "pthread_attr_setdetachstate success.\n");
    int rc = pthread_create(&p_handler, &attr, handle_recv_data, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        if (rc == EAGAIN)
            LOG(LOG_ERR, LOG_M_SESSION, "pthread_create(p_handler) failed, show cause: ? too much thread numbers.\n");
        else if (rc == EINVAL)
            LOG(LOG_ERR, LOG_M_SESSION, "pthread_create(p_handler) failed, show cause: ? thread id illegality.\n");
        else
            LOG(LOG_ERR, LOG_M_SESSION, "pthread_create(p_handler) failed, show cause: ? unknown.\n");
        return -1;
    }
    LOG(LOG_DEBUG, LOG_M_SESSION, "Init handler successful\n");
    return 0;
}
