// The ACS connection: URL parsing and connect, the send and receive threads
// that move buffers between the socket and the queues, their stop protocol,
// the socket helpers and the retry back-off.
#include "transport/comm.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/handles.h"
#include "runtime/log.h"
#include "runtime/qbuf.h"
#include "runtime/text.h"

#define LOG_FILE_TAG "comm.c"

int sockfd = -1;
char acs_ip[ACS_IP_SIZE];
char acs_host[ACS_NAME_SIZE];
char http_port[HTTP_PORT_SIZE];
char acs_path[ACS_PATH_SIZE];
int conn_mode_flag = 0;
int no_port_flag = 0;
int conn_mode = 0;
std::atomic<int> stop_flag{0};
pthread_t p_send;
pthread_t p_recv;
std::atomic<int> retry_interval{0};

namespace {

constexpr int URL_MAX = 127;
constexpr int CONNECT_TIMEOUT_S = 30;
constexpr int SEND_TIMEOUT_S = 30;

// The socket of the connection; sockfd mirrors its value for readers.
UniqueFd comm_sock;

// The I/O threads are joinable: one owner (the session handler, or the
// event thread when no handler could be started) ends a connection by
// shutting the socket down, waking the send thread and joining both. The
// semaphores and locks they use live for the whole run.
bool send_started = false;
bool recv_started = false;
std::atomic<int> recv_end_reason{RECV_RUNNING};
std::atomic<bool> send_failed{false};

comm_event_fn retry_add_hook = nullptr;
comm_del_event_fn retry_del_hook = nullptr;

// Waits on a semaphore, resuming after interruptions.
void sem_wait_all(sem_t *s)
{
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

// Readiness wait on one descriptor: 1 ready, 0 timed out or interrupted,
// -1 not reported ready for the wanted event. A negative time-out waits
// until the descriptor is ready (a shutdown of the socket makes it so).
int wait_ready(int fd, short events, int timeout_s)
{
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = events;
    pfd.revents = 0;
    int n = poll(&pfd, 1, timeout_s < 0 ? -1 : timeout_s * 1000);
    if (n <= 0)
        return 0;
    if (!(pfd.revents & (events | POLLHUP | POLLERR)))
        return -1;
    return 1;
}

void return_buffers_to_pool()
{
    qbuf_recycle_all(&send_qbuf_list);
    qbuf_recycle_all(&recv_qbuf_list);
}

void *func_send(void *);
void *func_recv(void *);

} // namespace

void set_comm_event_hooks(comm_event_fn add, comm_del_event_fn del)
{
    retry_add_hook = add;
    retry_del_hook = del;
}

int init_comm_modules_res()
{
    sockfd = -1;
    comm_sock.reset();
    conn_mode = 0;
    conn_mode_flag = 0;
    stop_flag = 0;
    recv_end_reason = RECV_RUNNING;
    send_failed = false;
    return 0;
}

int destroy_comm_modules_res()
{
    comm_sock.reset();
    sockfd = -1;
    // Nothing of the connection outlives it: leftover messages go back to the
    // free pool now rather than at the next connection.
    return_buffers_to_pool();
    return 0;
}

int init_comm()
{
    if (init_comm_modules_res() != 0)
        return -1;
    // The queue locks and the semaphores live for the whole run: the
    // previous connection's threads were joined before it gave the slot
    // back, so only leftover posts and buffers need clearing here.
    reset_sys_sem();
    return_buffers_to_pool();
    LOG(LVL_DEBUG, LOG_M_COMM, "buf_queue_reset() ok.\n");
    empty_qbuf_list.op_display(&empty_qbuf_list);
    send_qbuf_list.op_display(&send_qbuf_list);
    recv_qbuf_list.op_display(&recv_qbuf_list);

    agent_conf conf;
    if (get_agent_conf(&conf) != 0)
        conf.acs_url[0] = '\0';
    http_port[0] = '\0';
    if (dev_get_acs_ip_path(conf.acs_url, acs_host, acs_ip, http_port, acs_path, &conn_mode_flag, 1, &no_port_flag) !=
        0) {
        LOG(LVL_ERR, LOG_M_COMM, "dev_get_acs_ip_path() failure.\n");
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_COMM, "dev_get_acs_ip_path() ok. conn_mode_flag is %d.\n", conn_mode_flag);
    comm_sock.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!comm_sock.valid()) {
        LOG(LVL_ERR, LOG_M_COMM, "socket() failure.\n");
        return -1;
    }
    sockfd = comm_sock.get();
    LOG(LVL_DEBUG, LOG_M_COMM, "socket() ok.\n");
    return 0;
}

int dev_get_acs_ip_path(const char *url, char *name_out, char *ip_out, char *port_out, char *path_out,
                        int *scheme_out, int want_name, int *no_port_out)
{
    if (!url || !*url) {
        LOG(LVL_ERR, LOG_M_COMM, "The ACS URL is empty\n");
        return -1;
    }
    if (strlen(url) > URL_MAX) {
        LOG(LVL_ERR, LOG_M_COMM, "The ACS URL is longer than %d characters\n", URL_MAX);
        return -1;
    }
    const char *rest = url;
    int scheme;
    if (const char *h = strstr(url, "http://")) {
        rest = h + 7;
        scheme = 0;
    } else {
        LOG(LVL_DEBUG, LOG_M_COMM, "There is no \"http://\" in given url.\n");
        if (const char *hs = strstr(url, "https://")) {
            rest = hs + 8;
            scheme = 1;
        } else {
            LOG(LVL_DEBUG, LOG_M_COMM, "There is no \"https://\" in given url.\n");
            scheme = -1;
        }
    }
    const char *slash = strchr(rest, '/');
    size_t auth_len = slash ? static_cast<size_t>(slash - rest) : strlen(rest);
    char authority[URL_MAX + 1];
    copy_text_n(authority, rest, auth_len);
    char host[URL_MAX + 1];
    char port[HTTP_PORT_SIZE];
    int no_port = 0;
    if (char *colon = strchr(authority, ':')) {
        *colon = '\0';
        copy_text(host, authority);
        copy_text(port, colon + 1);
        char *end = nullptr;
        long pv = strtol(port, &end, 10);
        if (!*port || *end || pv < 1 || pv > 65535) {
            LOG(LVL_ERR, LOG_M_COMM, "The acs port %s is not a port number\n", port);
            return -1;
        }
    } else {
        copy_text(host, authority);
        no_port = 1;
        copy_text(port, scheme == 0 ? "80" : "443");
    }
    if (want_name && name_out)
        copy_text(name_out, ACS_NAME_SIZE, host);

    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (!*host || getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
        if (slash)
            LOG(LVL_ERR, LOG_M_COMM, "gethostname unsuccessfully.\n");
        else
            LOG(LVL_ERR, LOG_M_COMM, "gethostbyname unsuccessfully.\n");
        return -1;
    }
    char ip[INET_ADDRSTRLEN];
    const auto *sin = reinterpret_cast<const struct sockaddr_in *>(res->ai_addr);
    bool ok = inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip) != nullptr;
    freeaddrinfo(res);
    if (!ok)
        return -1;
    copy_text(ip_out, ACS_IP_SIZE, ip);
    copy_text(port_out, HTTP_PORT_SIZE, port);
    if (!copy_text(path_out, ACS_PATH_SIZE, slash ? slash : "/")) {
        LOG(LVL_ERR, LOG_M_COMM, "The acs path is longer than %d characters\n", ACS_PATH_SIZE - 1);
        return -1;
    }
    *scheme_out = scheme;
    *no_port_out = no_port;
    if (want_name && name_out)
        LOG(LVL_DEBUG, LOG_M_COMM, "The acs name is %s\n", name_out);
    LOG(LVL_DEBUG, LOG_M_COMM, "The acs ip is %s\n", ip_out);
    LOG(LVL_DEBUG, LOG_M_COMM, "The acs port is %s\n", port_out);
    LOG(LVL_DEBUG, LOG_M_COMM, "The acs path is %s\n", path_out);
    return 0;
}

int connect_auth(const char *ip, int port, int socket, int scheme, int *mode, int no_port)
{
    if (scheme != -1 && scheme != 0 && scheme != 1) {
        LOG(LVL_ERR, LOG_M_COMM, "conn flag error.\n");
        return -1;
    }
    if (scheme == 1)
        return -1; // no encrypted transport: every https attempt fails
    if (mode)
        *mode = 0;
    if (scheme == -1 && no_port)
        port = 80;
    if (init_socket_http_mode(ip, port, socket) != 0) {
        LOG(LVL_ERR, LOG_M_COMM, "init HTTP failure.\n");
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_COMM, "init HTTP ok.\n");
    return 0;
}

int init_socket_http_mode(const char *ip, int port, int socket)
{
    LOG(LVL_DEBUG, LOG_M_COMM, "The http_port: %d\n", port);
    LOG(LVL_DEBUG, LOG_M_COMM, "set HTTP port and ip.\n");
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1) {
        LOG(LVL_ERR, LOG_M_COMM, "Cannot connect to the ACS: host %s is not an IPv4 address\n", ip);
        return -1;
    }
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        LOG(LVL_ERR, LOG_M_COMM, "ioctl error.\n");
        return -1;
    }
    if (connect(socket, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0) {
        LOG(LVL_DEBUG, LOG_M_COMM, "TCP connected\n");
    } else if (errno != EINPROGRESS) {
        LOG(LVL_ERR, LOG_M_COMM, "Cannot connect to the ACS at host %s port %d: %s\n", ip, port, strerror(errno));
        return -1;
    } else {
        struct pollfd pfd;
        pfd.fd = socket;
        pfd.events = POLLOUT;
        pfd.revents = 0;
        int n;
        do {
            n = poll(&pfd, 1, CONNECT_TIMEOUT_S * 1000);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            LOG(LVL_ERR, LOG_M_COMM, "Cannot connect to the ACS at host %s port %d: %s\n", ip, port,
                n == 0 ? "timed out" : strerror(errno));
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            LOG(LVL_ERR, LOG_M_COMM, "Cannot connect to the ACS at host %s port %d: %s\n", ip, port,
                strerror(err != 0 ? err : errno));
            return -1;
        }
        LOG(LVL_DEBUG, LOG_M_COMM, "In select()\n");
    }
    if (fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        LOG(LVL_ERR, LOG_M_COMM, "ioctl error\n");
        return -1;
    }
    return 0;
}

namespace {
void log_create_failure(const char *which, int rc)
{
    if (rc == EAGAIN)
        LOG(LVL_ERR, LOG_M_COMM, "pthread_create(%s) failure, show cause: ? too much thread numbers.\n", which);
    else if (rc == EINVAL)
        LOG(LVL_ERR, LOG_M_COMM, "pthread_create(%s) failure, show cause: ? thread id illegality.\n", which);
    else
        LOG(LVL_ERR, LOG_M_COMM, "pthread_create(%s) failure, show cause: ? unknown.\n", which);
}

// Connection set-up for start_comm and reconnect_comm; on failure whatever
// was started is stopped again and the socket closed.
int open_comm()
{
    int rc = init_comm();
    if (rc == 0) {
        int mode = 0;
        rc = connect_auth(acs_ip, atoi(http_port), sockfd, conn_mode_flag, &mode, no_port_flag);
        conn_mode = mode;
    }
    if (rc == 0)
        rc = start_thread();
    if (rc != 0)
        stop_comm_io();
    return rc;
}
} // namespace

int start_thread()
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        LOG(LVL_ERR, LOG_M_COMM, "pthread_attr_init failure.\n");
        return -1;
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE) != 0) {
        LOG(LVL_ERR, LOG_M_COMM, "pthread_attr_setdetachstate failure.\n");
        pthread_attr_destroy(&attr);
        return -1;
    }
    int rc = pthread_create(&p_recv, &attr, func_recv, nullptr);
    recv_started = rc == 0;
    if (rc != 0) {
        pthread_attr_destroy(&attr);
        log_create_failure("p_recv", rc);
        return -1;
    }
    rc = pthread_create(&p_send, &attr, func_send, nullptr);
    send_started = rc == 0;
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        log_create_failure("p_send", rc);
        return -1; // the caller stops the receive thread
    }
    LOG(LVL_DEBUG, LOG_M_COMM, "pthread_create(p_recv) ok.\n");
    LOG(LVL_DEBUG, LOG_M_COMM, "pthread_create(p_send) ok. comm start.\n");
    return 0;
}

int start_comm()
{
    sem_wait_all(&SEM_CONNECTED);
    int rc = open_comm();
    if (rc == 0)
        return 0;
    post_retry();
    sem_post(&SEM_CONNECTED);
    return rc;
}

void stop_comm_io()
{
    stop_flag = 1;
    // shutdown() wakes the receive thread's wait (it reads the end of the
    // stream) and fails a send in progress; the post wakes the send thread
    // waiting for its next message.
    if (comm_sock.valid())
        shutdown(comm_sock.get(), SHUT_RDWR);
    if (send_started) {
        sem_post(&SEM_SEND);
        pthread_join(p_send, nullptr);
        send_started = false;
    }
    if (recv_started) {
        pthread_join(p_recv, nullptr);
        recv_started = false;
    }
    bool had_socket = comm_sock.valid();
    destroy_comm_modules_res();
    if (had_socket)
        LOG(LVL_DEBUG, LOG_M_COMM, "comm stop.\n");
}

void release_comm()
{
    sem_post(&SEM_CONNECTED);
}

int reconnect_comm()
{
    stop_comm_io();
    return open_comm();
}

void stop_comm_without_handler()
{
    stop_comm_io();
    release_comm();
}

int comm_recv_end_reason()
{
    return recv_end_reason.load();
}

namespace {

void *func_send(void *)
{
    while (stop_flag == 0) {
        LOG(LVL_DEBUG, LOG_M_COMM, "wait SEM_SEND.\n");
        sem_wait_all(&SEM_SEND);
        if (stop_flag != 0)
            break;
        qbuf *b = send_qbuf_list.op_get(&send_qbuf_list);
        if (!b)
            continue; // a wake-up without a message
        LOG(LVL_DEBUG, LOG_M_COMM, "get qbuf from send_qbuf_head ok.\n");
        bool stop = !b->data || b->data[0] == '\0';
        int rc = stop ? 0 : sock_send(comm_sock.get(), b->data, SEND_TIMEOUT_S, conn_mode);
        qbuf_recycle(b);
        LOG(LVL_DEBUG, LOG_M_COMM, "release qbuf to empty_qbuf_head ok.\n");
        if (stop)
            break;
        if (rc != 0) {
            LOG(LVL_ERR, LOG_M_COMM, "send data error.\n");
            // The receive side must learn that the connection is unusable:
            // the shutdown ends its read, and the flag tells why.
            send_failed = true;
            shutdown(comm_sock.get(), SHUT_RDWR);
            break;
        }
        LOG(LVL_DEBUG, LOG_M_COMM, "send data successful.\n");
    }
    return nullptr;
}

void *func_recv(void *)
{
    int reason = RECV_FAILED;
    bool said_no_buffer = false;
    while (stop_flag == 0) {
        qbuf *b = empty_qbuf_list.op_get(&empty_qbuf_list);
        if (!b) {
            if (!said_no_buffer)
                LOG(LVL_ERR, LOG_M_COMM, "get qbuf from empty_qbuf_head failure.\n");
            said_no_buffer = true;
            poll(nullptr, 0, 20); // the handler returns buffers as it consumes them
            continue;
        }
        said_no_buffer = false;
        LOG(LVL_DEBUG, LOG_M_COMM, "get qbuf from empty_qbuf_head ok.\n");
        if (qbuf_reserve(b, QBUF_DATA_SIZE) != 0) {
            qbuf_recycle(b);
            break; // logged; the handler learns the connection is unusable
        }
        int n = sock_recv(comm_sock.get(), b->data, QBUF_DATA_SIZE - 1, -1, conn_mode);
        if (n > 0 && stop_flag == 0) {
            b->len = n;
            recv_qbuf_list.op_append(&recv_qbuf_list, b);
            LOG(LVL_DEBUG, LOG_M_COMM, "insert qbuf to recv_qbuf_head ok.\n");
            LOG(LVL_DEBUG, LOG_M_COMM, "post SEM_RECV.\n");
            sem_post(&SEM_RECV);
            continue;
        }
        qbuf_recycle(b);
        if (n == 0 && !send_failed && stop_flag == 0) {
            LOG(LVL_DEBUG, LOG_M_COMM, "the ACS closed the connection\n");
            reason = RECV_PEER_CLOSED;
        } else if (stop_flag == 0) {
            LOG(LVL_ERR, LOG_M_COMM, "read from the ACS failed\n");
        }
        break;
    }
    // One last post without a buffer: the handler finds the queue empty and
    // the end reason set, the single form in which "connection gone" reaches it.
    recv_end_reason = reason;
    sem_post(&SEM_RECV);
    return nullptr;
}

} // namespace

int sock_send(int socket, const char *text, int timeout_s, int mode)
{
    if (mode == 1)
        return -2;
    int r = wait_ready(socket, POLLOUT, timeout_s);
    if (r == 0) {
        LOG(LVL_ERR, LOG_M_COMM, "send timeout\n");
        return -4;
    }
    if (r < 0) {
        LOG(LVL_ERR, LOG_M_COMM, "FD_ISSET error\n");
        return -3;
    }
    size_t len = strlen(text);
    size_t sent = 0;
    while (sent < len) {
        // MSG_NOSIGNAL: an ACS that closed the connection must not kill the
        // agent with SIGPIPE; the failed send is reported instead.
        ssize_t n = send(socket, text + sent, len - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        sent += static_cast<size_t>(n);
        if (sent < len && wait_ready(socket, POLLOUT, timeout_s) != 1) {
            LOG(LVL_ERR, LOG_M_COMM, "send timeout\n");
            return -4;
        }
    }
    return 0;
}

int sock_recv(int socket, char *buf, int size, int timeout_s, int mode)
{
    if (mode == 1)
        return -2;
    int r = wait_ready(socket, POLLIN, timeout_s);
    if (r == 0) {
        LOG(LVL_ERR, LOG_M_COMM, "recv timeout\n");
        return -4;
    }
    if (r < 0) {
        LOG(LVL_ERR, LOG_M_COMM, "FD_ISSET error\n");
        return -3;
    }
    ssize_t n;
    do {
        n = recv(socket, buf, static_cast<size_t>(size), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    buf[n] = '\0';
    return static_cast<int>(n);
}

int my_pow(int base, int exp)
{
    long long r = 1;
    for (int i = 0; i < exp; ++i) {
        r *= base;
        if (r > INT_MAX)
            return INT_MAX; // saturate: a long retry series must not overflow
    }
    return static_cast<int>(r);
}

int get_random_time(int lo, int hi)
{
    static int counter = 1;
    ++counter;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned sec = static_cast<unsigned>(ts.tv_sec);
    unsigned ms = static_cast<unsigned>(ts.tv_nsec / 1000000);
    unsigned seed = (((sec % 65536) + ms) ^ ms) + static_cast<unsigned>(counter);
    srand(seed);
    long long r = rand();
    long long v = lo + static_cast<long long>(r * (static_cast<double>(hi) - lo + 1) / 2147483647.0);
    if (v > hi)
        v = hi; // r == RAND_MAX would land one past the range
    if (v < lo)
        v = lo;
    return static_cast<int>(v);
}

int post_retry()
{
    int n = inform_retry + 1;
    if (n > get_max_try_time()) {
        inform_retry = 0;
        if (retry_del_hook)
            retry_del_hook("M RETRY CONNECT");
        return -1;
    }
    inform_retry = n;
    long long p = my_pow(2, n - 1);
    long long lo = 5 * p;
    long long hi = 10 * p;
    if (hi > INT_MAX)
        hi = INT_MAX;
    if (lo > INT_MAX)
        lo = INT_MAX;
    retry_interval = get_random_time(static_cast<int>(lo), static_cast<int>(hi));
    if (retry_add_hook)
        retry_add_hook("M RETRY CONNECT", "");
    sem_post(&SEM_INFORM);
    return 0;
}
