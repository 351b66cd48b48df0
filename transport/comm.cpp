// The ACS connection: URL parsing and connect, the send and receive threads
// that move buffers between the socket and the queues, their stop protocol,
// the socket helpers and the retry back-off.
#include "transport/comm.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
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
char http_port[HTTP_PORT_SIZE];
char acs_path[ACS_PATH_SIZE];
int conn_mode_flag = 0;
int no_port_flag = 0;
int conn_mode = 0;
std::atomic<int> stop_flag{0};
std::atomic<int> recv_thread_flag{0};
pthread_t p_send;
pthread_t p_recv;
std::atomic<int> retry_interval{0};

namespace {

constexpr int URL_MAX = 127;
constexpr int CONNECT_TIMEOUT_S = 30;
constexpr int SEND_TIMEOUT_S = 30;
constexpr int RECV_TIMEOUT_S = 60;

sem_t sem_recv_GO;
sem_t sem_goodbye_pthread;
sem_t sem_send_GO;

// The socket of the connection; sockfd mirrors its value for readers.
UniqueFd comm_sock;

// Liveness of the two detached I/O threads. A thread clears its flag under
// the lock before it gives SEM_CONNECTED back, and signals are only sent
// under the lock to a thread whose flag is set, so no signal ever targets a
// thread that has ended.
pthread_mutex_t io_thread_lock = PTHREAD_MUTEX_INITIALIZER;
bool send_alive = false; // GUARDED_BY(io_thread_lock)
bool recv_alive = false; // GUARDED_BY(io_thread_lock)

comm_event_fn retry_add_hook = nullptr;
comm_del_event_fn retry_del_hook = nullptr;

void mark_dead(bool *alive)
{
    pthread_mutex_lock(&io_thread_lock);
    *alive = false;
    pthread_mutex_unlock(&io_thread_lock);
}

int signal_if_alive(const bool *alive, pthread_t t)
{
    pthread_mutex_lock(&io_thread_lock);
    int rc = -1;
    if (*alive)
        rc = post_signal(t, SIGABRT);
    pthread_mutex_unlock(&io_thread_lock);
    return rc;
}

// Waits on a semaphore, resuming after interruptions.
void sem_wait_all(sem_t *s)
{
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

// Signal mask for the readiness waits: the thread's own mask with SIGABRT
// let through, so a stop request that arrived while it was blocked
// interrupts the wait instead of being lost.
void wait_mask(sigset_t *mask)
{
    pthread_sigmask(SIG_SETMASK, nullptr, mask);
    sigdelset(mask, SIGABRT);
}

// Readiness wait on one descriptor: 1 ready, 0 timed out or interrupted,
// -1 not reported ready for the wanted event.
int wait_ready(int fd, short events, int timeout_s)
{
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = events;
    pfd.revents = 0;
    struct timespec ts;
    ts.tv_sec = timeout_s;
    ts.tv_nsec = 0;
    sigset_t mask;
    wait_mask(&mask);
    int n = ppoll(&pfd, 1, &ts, &mask);
    if (n <= 0)
        return 0;
    if (!(pfd.revents & (events | POLLHUP | POLLERR)))
        return -1;
    return 1;
}

// One second's pause that a stop request (SIGABRT) cuts short.
void pause_one_second()
{
    struct timespec ts;
    ts.tv_sec = 1;
    ts.tv_nsec = 0;
    sigset_t mask;
    wait_mask(&mask);
    ppoll(nullptr, 0, &ts, &mask);
}

void return_buffers_to_pool()
{
    while (send_qbuf_list.op_move(&send_qbuf_list, &empty_qbuf_list) == 0) {
    }
    while (recv_qbuf_list.op_move(&recv_qbuf_list, &empty_qbuf_list) == 0) {
    }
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
    recv_thread_flag = 0;
    if (sem_init(&sem_goodbye_pthread, 0, 0) != 0 || sem_init(&sem_send_GO, 0, 0) != 0 ||
        sem_init(&sem_recv_GO, 0, 0) != 0)
        return -1;
    return 0;
}

int destroy_comm_modules_res()
{
    comm_sock.reset();
    sockfd = -1;
    sem_destroy(&sem_send_GO);
    sem_destroy(&sem_recv_GO);
    sem_destroy(&sem_goodbye_pthread);
    // Nothing of the connection outlives it: leftover messages go back to the
    // free pool now rather than at the next connection.
    return_buffers_to_pool();
    return 0;
}

int init_comm()
{
    if (init_comm_modules_res() != 0)
        return -1;
    reset_sys_sem();
    if (empty_qbuf_list.op_relock(&empty_qbuf_list) != 0) {
        LOG(LOG_ERR, LOG_M_COMM, "empty qbuf list lock reset failed\n");
        return -1;
    }
    if (send_qbuf_list.op_relock(&send_qbuf_list) != 0) {
        LOG(LOG_ERR, LOG_M_COMM, "send qbuf list lock reset failed\n");
        return -1;
    }
    if (recv_qbuf_list.op_relock(&recv_qbuf_list) != 0) {
        LOG(LOG_ERR, LOG_M_COMM, "recv qbuf list lock reset failed\n");
        return -1;
    }
    while (send_qbuf_list.op_count(&send_qbuf_list) > 0) {
        if (send_qbuf_list.op_move(&send_qbuf_list, &empty_qbuf_list) != 0) {
            LOG(LOG_ERR, LOG_M_COMM, "qbuf reset failed\n");
            return -1;
        }
    }
    while (recv_qbuf_list.op_count(&recv_qbuf_list) > 0) {
        if (recv_qbuf_list.op_move(&recv_qbuf_list, &empty_qbuf_list) != 0) {
            LOG(LOG_ERR, LOG_M_COMM, "qbuf reset failed\n");
            return -1;
        }
    }
    LOG(LOG_DEBUG, LOG_M_COMM, "buf_queue_reset() ok.\n");
    empty_qbuf_list.op_display(&empty_qbuf_list);
    send_qbuf_list.op_display(&send_qbuf_list);
    recv_qbuf_list.op_display(&recv_qbuf_list);

    agent_conf conf;
    if (get_agent_conf(&conf) != 0)
        conf.acs_url[0] = '\0';
    http_port[0] = '\0';
    if (dev_get_acs_ip_path(conf.acs_url, nullptr, acs_ip, http_port, acs_path, &conn_mode_flag, 0, &no_port_flag) !=
        0) {
        LOG(LOG_ERR, LOG_M_COMM, "dev_get_acs_ip_path() failure.\n");
        return -1;
    }
    LOG(LOG_DEBUG, LOG_M_COMM, "dev_get_acs_ip_path() ok. conn_mode_flag is %d.\n", conn_mode_flag);
    comm_sock.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!comm_sock.valid()) {
        LOG(LOG_ERR, LOG_M_COMM, "socket() failure.\n");
        return -1;
    }
    sockfd = comm_sock.get();
    LOG(LOG_DEBUG, LOG_M_COMM, "socket() ok.\n");
    return 0;
}

int dev_get_acs_ip_path(const char *url, char *name_out, char *ip_out, char *port_out, char *path_out,
                        int *scheme_out, int want_name, int *no_port_out)
{
    if (!url || !*url) {
        LOG(LOG_ERR, LOG_M_COMM, "The ACS URL is empty\n");
        return -1;
    }
    if (strlen(url) > URL_MAX) {
        LOG(LOG_ERR, LOG_M_COMM, "The ACS URL is longer than %d characters\n", URL_MAX);
        return -1;
    }
    const char *rest = url;
    int scheme;
    if (const char *h = strstr(url, "http://")) {
        rest = h + 7;
        scheme = 0;
    } else {
        LOG(LOG_DEBUG, LOG_M_COMM, "There is no \"http://\" in given url.\n");
        if (const char *hs = strstr(url, "https://")) {
            rest = hs + 8;
            scheme = 1;
        } else {
            LOG(LOG_DEBUG, LOG_M_COMM, "There is no \"https://\" in given url.\n");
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
            LOG(LOG_ERR, LOG_M_COMM, "The acs port %s is not a port number\n", port);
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
            LOG(LOG_ERR, LOG_M_COMM, "gethostname unsuccessfully.\n");
        else
            LOG(LOG_ERR, LOG_M_COMM, "gethostbyname unsuccessfully.\n");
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
        LOG(LOG_ERR, LOG_M_COMM, "The acs path is longer than %d characters\n", ACS_PATH_SIZE - 1);
        return -1;
    }
    *scheme_out = scheme;
    *no_port_out = no_port;
    if (want_name && name_out)
        LOG(LOG_DEBUG, LOG_M_COMM, "The acs name is %s\n", name_out);
    LOG(LOG_DEBUG, LOG_M_COMM, "The acs ip is %s\n", ip_out);
    LOG(LOG_DEBUG, LOG_M_COMM, "The acs port is %s\n", port_out);
    LOG(LOG_DEBUG, LOG_M_COMM, "The acs path is %s\n", path_out);
    return 0;
}

int connect_auth(const char *ip, int port, int socket, int scheme, int *mode, int no_port)
{
    if (scheme != -1 && scheme != 0 && scheme != 1) {
        LOG(LOG_ERR, LOG_M_COMM, "conn flag error.\n");
        return -1;
    }
    if (scheme == 1)
        return -1; // no encrypted transport: every https attempt fails
    if (mode)
        *mode = 0;
    if (scheme == -1 && no_port)
        port = 80;
    if (init_socket_http_mode(ip, port, socket) != 0) {
        LOG(LOG_ERR, LOG_M_COMM, "init HTTP failure.\n");
        return -1;
    }
    LOG(LOG_DEBUG, LOG_M_COMM, "init HTTP ok.\n");
    return 0;
}

int init_socket_http_mode(const char *ip, int port, int socket)
{
    LOG(LOG_DEBUG, LOG_M_COMM, "The http_port: %d\n", port);
    LOG(LOG_DEBUG, LOG_M_COMM, "set HTTP port and ip.\n");
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1) {
        LOG(LOG_ERR, LOG_M_COMM, "Network is unreachable.\n");
        return -1;
    }
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        LOG(LOG_ERR, LOG_M_COMM, "ioctl error.\n");
        return -1;
    }
    if (connect(socket, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0) {
        LOG(LOG_DEBUG, LOG_M_COMM, "TCP connected\n");
    } else if (errno != EINPROGRESS) {
        LOG(LOG_ERR, LOG_M_COMM, "Network is unreachable.\n");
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
            LOG(LOG_ERR, LOG_M_COMM, "Connect Timeout\n");
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            LOG(LOG_ERR, LOG_M_COMM, "error\n");
            return -1;
        }
        LOG(LOG_DEBUG, LOG_M_COMM, "In select()\n");
    }
    if (fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        LOG(LOG_ERR, LOG_M_COMM, "ioctl error\n");
        return -1;
    }
    return 0;
}

namespace {
extern "C" void recv_abort_signal(int)
{
    stop_flag.store(1);
}
} // namespace

int set_abort_signal_cb()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = recv_abort_signal;
    if (sigemptyset(&sa.sa_mask) != 0) {
        LOG(LOG_ERR, LOG_M_COMM, "sigemptyset() failure.\n");
        return -1;
    }
    sa.sa_flags = 0;
    if (sigaction(SIGABRT, &sa, nullptr) != 0) {
        LOG(LOG_ERR, LOG_M_COMM, "sigaction() failure.\n");
        return -1;
    }
    LOG(LOG_DEBUG, LOG_M_COMM, "sigaction() ok.\n");
    return 0;
}

namespace {
void log_create_failure(const char *which, int rc)
{
    if (rc == EAGAIN)
        LOG(LOG_ERR, LOG_M_COMM, "pthread_create(%s) failure, show cause: ? too much thread numbers.\n", which);
    else if (rc == EINVAL)
        LOG(LOG_ERR, LOG_M_COMM, "pthread_create(%s) failure, show cause: ? thread id illegality.\n", which);
    else
        LOG(LOG_ERR, LOG_M_COMM, "pthread_create(%s) failure, show cause: ? unknown.\n", which);
}
} // namespace

int start_thread()
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        LOG(LOG_ERR, LOG_M_COMM, "pthread_attr_init failure.\n");
        return -1;
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        LOG(LOG_ERR, LOG_M_COMM, "pthread_attr_setdetachstate failure.\n");
        pthread_attr_destroy(&attr);
        return -1;
    }
    // The I/O threads start with SIGABRT blocked; they let it through only
    // inside their readiness waits, so a stop request cannot slip in between
    // a check of stop_flag and the wait that follows it.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGABRT);
    pthread_sigmask(SIG_BLOCK, &block, &old);

    pthread_mutex_lock(&io_thread_lock);
    int rc = pthread_create(&p_recv, &attr, func_recv, nullptr);
    recv_alive = rc == 0;
    pthread_mutex_unlock(&io_thread_lock);
    if (rc != 0) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        pthread_attr_destroy(&attr);
        log_create_failure("p_recv", rc);
        return -1;
    }
    recv_thread_flag = 1;
    pthread_mutex_lock(&io_thread_lock);
    rc = pthread_create(&p_send, &attr, func_send, nullptr);
    send_alive = rc == 0;
    pthread_mutex_unlock(&io_thread_lock);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        log_create_failure("p_send", rc);
        stop_flag = 1;
        sem_post(&sem_recv_GO);
        return -1;
    }
    LOG(LOG_DEBUG, LOG_M_COMM, "pthread_create(p_recv) ok.\n");
    LOG(LOG_DEBUG, LOG_M_COMM, "pthread_create(p_send) ok. comm start.\n");
    return 0;
}

int start_comm()
{
    sem_wait_all(&SEM_CONNECTED);
    int rc = init_comm();
    if (rc == 0) {
        int mode = 0;
        rc = connect_auth(acs_ip, atoi(http_port), sockfd, conn_mode_flag, &mode, no_port_flag);
        conn_mode = mode;
    }
    if (rc == 0)
        rc = set_abort_signal_cb();
    if (rc == 0)
        rc = start_thread();
    if (rc == 0)
        return 0;
    post_retry();
    if (recv_thread_flag == 1)
        return rc; // the receive thread runs and cleans up itself
    destroy_comm_modules_res();
    sem_post(&SEM_CONNECTED);
    return rc;
}

namespace {

void *func_send(void *)
{
    recv_thread_flag = 0; // this thread now owns the tear-down
    sem_post(&sem_recv_GO);
    while (stop_flag == 0) {
        LOG(LOG_DEBUG, LOG_M_COMM, "wait SEM_SEND.\n");
        sem_wait_all(&SEM_SEND);
        qbuf *b = send_qbuf_list.op_get(&send_qbuf_list);
        if (!b) {
            stop_flag = 1;
            break;
        }
        LOG(LOG_DEBUG, LOG_M_COMM, "get qbuf from send_qbuf_head ok.\n");
        if (b->data[0] == '\0') {
            stop_flag = 1;
        } else if (sock_send(comm_sock.get(), b->data, SEND_TIMEOUT_S, conn_mode) != 0) {
            stop_flag = 1;
            LOG(LOG_ERR, LOG_M_COMM, "send data error.\n");
        } else {
            LOG(LOG_DEBUG, LOG_M_COMM, "send data successful.\n");
        }
        empty_qbuf_list.op_append(&empty_qbuf_list, b);
        LOG(LOG_DEBUG, LOG_M_COMM, "release qbuf to empty_qbuf_head ok.\n");
    }
    sem_wait_all(&sem_goodbye_pthread);
    sem_wait_all(&SEM_HANDLER_ABORT);
    destroy_comm_modules_res();
    mark_dead(&send_alive);
    LOG(LOG_DEBUG, LOG_M_COMM, "comm stop.\n");
    sem_post(&SEM_CONNECTED);
    return nullptr;
}

void *func_recv(void *)
{
    sem_wait_all(&sem_recv_GO);
    while (stop_flag == 0) {
        qbuf *b = empty_qbuf_list.op_get(&empty_qbuf_list);
        if (!b) {
            LOG(LOG_ERR, LOG_M_COMM, "get qbuf from empty_qbuf_head failure.\n");
            pause_one_second();
            continue;
        }
        LOG(LOG_DEBUG, LOG_M_COMM, "get qbuf from empty_qbuf_head ok.\n");
        memset(b->data, 0, QBUF_DATA_SIZE - 1);
        int n = sock_recv(comm_sock.get(), b->data, QBUF_DATA_SIZE - 1, RECV_TIMEOUT_S, conn_mode);
        if (n < 0)
            stop_flag = 1;
        else if (n == 0)
            stop_flag = 1; // the ACS closed: the empty buffer tells the handler; reading on would spin
        recv_qbuf_list.op_append(&recv_qbuf_list, b);
        LOG(LOG_DEBUG, LOG_M_COMM, "insert qbuf to recv_qbuf_head ok.\n");
        LOG(LOG_DEBUG, LOG_M_COMM, "post SEM_RECV.\n");
        sem_post(&SEM_RECV);
    }
    sem_post(&SEM_RECV);
    bool alone = recv_thread_flag == 1;
    // Cleared before the goodbye: once it is posted a new connection may
    // start and set the flag for its own receive thread.
    mark_dead(&recv_alive);
    sem_post(&sem_goodbye_pthread);
    if (alone) {
        destroy_comm_modules_res();
        sem_post(&SEM_CONNECTED);
    }
    return nullptr;
}

} // namespace

int comm_abort_send_thread()
{
    return signal_if_alive(&send_alive, p_send);
}

int comm_abort_recv_thread()
{
    return signal_if_alive(&recv_alive, p_recv);
}

void stop_comm_without_handler()
{
    comm_abort_send_thread();
    comm_abort_recv_thread();
    sem_post(&SEM_SEND);
    sem_post(&SEM_HANDLER_ABORT);
}

int sock_send(int socket, const char *text, int timeout_s, int mode)
{
    if (mode == 1)
        return -2;
    int r = wait_ready(socket, POLLOUT, timeout_s);
    if (r == 0) {
        LOG(LOG_ERR, LOG_M_COMM, "send timeout\n");
        return -4;
    }
    if (r < 0) {
        LOG(LOG_ERR, LOG_M_COMM, "FD_ISSET error\n");
        return -3;
    }
    size_t len = strlen(text);
    // MSG_NOSIGNAL: an ACS that closed the connection must not kill the
    // agent with SIGPIPE; the failed send is reported instead.
    ssize_t n = send(socket, text, len, MSG_NOSIGNAL);
    return (n >= 0 && static_cast<size_t>(n) == len) ? 0 : -1;
}

int sock_recv(int socket, char *buf, int size, int timeout_s, int mode)
{
    if (mode == 1)
        return -2;
    int r = wait_ready(socket, POLLIN, timeout_s);
    if (r == 0) {
        LOG(LOG_ERR, LOG_M_COMM, "recv timeout\n");
        return -4;
    }
    if (r < 0) {
        LOG(LOG_ERR, LOG_M_COMM, "FD_ISSET error\n");
        return -3;
    }
    ssize_t n = recv(socket, buf, static_cast<size_t>(size), 0);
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
