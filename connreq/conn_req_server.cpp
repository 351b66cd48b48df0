// The connection-request server thread p_CRS: one listening socket, one
// client at a time, each answered 401 (with a fresh nonce) or 200, and an
// authenticated request turned into the event "6 CONNECTION REQUEST".
#include "connreq/conn_req.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "datamodel/TRF_param.h"
#include "datamodel/dev_func.h"
#include "events/event.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/handles.h"
#include "runtime/log.h"
#include "runtime/thread_start.h"
#include "runtime/text.h"

namespace {

// Time a client has, from its accept, to send its whole request head. The
// server serves one client at a time, so this bounds how long one client
// can hold it.
constexpr int CR_HEAD_WAIT_MS = 3000;
// While another connection waits to be accepted, a client that has sent
// nothing new for this long is given up: a flood of idle connections then
// costs a quarter of a second each, not the whole wait.
constexpr int CR_IDLE_WHEN_BUSY_MS = 250;
// Time for writing one reply.
constexpr int CR_SEND_WAIT_MS = 2000;
constexpr int CR_BIND_RETRY_S = 3;
// Pause after an accept failure for lack of descriptors or memory, so that
// the loop does not spin while the shortage lasts.
constexpr int CR_RESOURCE_PAUSE_MS = 200;
// Pause after an unexpected accept failure.
constexpr int CR_OTHER_PAUSE_MS = 1000;
constexpr int CR_BACKLOG = 8;
// "address:port" of a client, NUL included.
constexpr size_t PEER_TEXT_SIZE = INET6_ADDRSTRLEN + 8;
// Outstanding nonces: each is good for one authenticated request within
// CR_NONCE_TTL_S of its 401. More than one, so that a stranger's requests
// do not void the nonce an ACS is answering.
constexpr int CR_NONCE_SLOTS = 4;
constexpr long CR_NONCE_TTL_S = 60;
constexpr size_t CR_REPLY_SIZE = 512;

struct NonceSlot {
    char nonce[CR_NONCE_LEN + 1];
    long issued; // monotonic seconds
};

// The outstanding nonces, the oldest overwritten first. Only the server
// thread touches them, so they take no lock.
struct NonceRing {
    NonceSlot slots[CR_NONCE_SLOTS];
    int next = 0; // the slot the next 401 fills

    NonceSlot &take()
    {
        NonceSlot &slot = slots[next];
        next = (next + 1) % CR_NONCE_SLOTS;
        return slot;
    }
};
NonceRing nonces;

long mono_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void sleep_ms(int ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The Date text: ctime's 24 characters without the line end.
void date_text(char (&out)[32])
{
    time_t now = time(nullptr);
    char buf[32];
    if (!ctime_r(&now, buf)) {
        copy_text(out, "Thu Jan  1 00:00:00 1970");
        return;
    }
    buf[strcspn(buf, "\n")] = '\0';
    copy_text(out, buf);
}

// "address:port" of the client; an IPv4 client of the dual-stack listener
// is written in dotted form, as an IPv4 listener would show it.
void peer_text(int fd, char (&out)[PEER_TEXT_SIZE])
{
    sockaddr_storage st{};
    socklen_t sl = sizeof st;
    char ip[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&st), &sl) == 0) {
        if (st.ss_family == AF_INET) {
            auto *a = reinterpret_cast<sockaddr_in *>(&st);
            inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
            port = ntohs(a->sin_port);
        } else if (st.ss_family == AF_INET6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&st);
            if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
                inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], ip, sizeof ip);
            else
                inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
            port = ntohs(a->sin6_port);
        }
    }
    snprintf(out, sizeof out, "%s:%u", ip, port);
}

// Runs one shell command through the device library's command function.
int call_sys_cmd(const char *command)
{
    void *sym = nullptr;
    DlHandle lib = dev_lib_lookup(dev_funcs.sys_cmd, &sym, LOG_M_CRS);
    if (!sym)
        return -1;
    auto fn = reinterpret_cast<devlib_cmd_fn>(sym);
    int rc = fn(command);
    if (rc != 0)
        LOG(LVL_ERR, LOG_M_CRS, "Device command function %s gave %d\n", dev_funcs.sys_cmd, rc);
    return rc == 0 ? 0 : -1;
}

// True when a connection waits in the listening socket's queue.
bool others_waiting(int listen_fd)
{
    pollfd p{listen_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Reads the request head into buf (CR_REQUEST_MAX bytes at most): its
// length, or -1 (logged) when it did not come whole in time.
long read_head(int fd, int listen_fd, const char *peer, char *buf)
{
    size_t len = 0;
    long start = mono_ms();
    long last_byte = start;
    for (;;) {
        size_t head_len = 0;
        if (cr_head_complete(buf, len, &head_len))
            return static_cast<long>(head_len);
        if (len >= CR_REQUEST_MAX) {
            LOG(LVL_ERR, LOG_M_CRS, "Request head from %s longer than %zu bytes, closed\n", peer, CR_REQUEST_MAX);
            return -1;
        }
        long now = mono_ms();
        long left = start + CR_HEAD_WAIT_MS - now;
        if (left <= 0) {
            LOG(LVL_ERR, LOG_M_CRS, "No complete request from %s within %d ms (%zu bytes), closed\n", peer,
                CR_HEAD_WAIT_MS, len);
            return -1;
        }
        if (now - last_byte >= CR_IDLE_WHEN_BUSY_MS && others_waiting(listen_fd)) {
            LOG(LVL_ERR, LOG_M_CRS, "Client %s idle for %ld ms while others wait (%zu bytes), closed\n", peer,
                now - last_byte, len);
            return -1;
        }
        pollfd p{fd, POLLIN, 0};
        int wait = static_cast<int>(left < CR_IDLE_WHEN_BUSY_MS ? left : CR_IDLE_WHEN_BUSY_MS);
        int r = poll(&p, 1, wait);
        if (r < 0 && errno != EINTR) {
            LOG(LVL_ERR, LOG_M_CRS, "poll on %s failed: %s\n", peer, strerror(errno));
            return -1;
        }
        if (r <= 0)
            continue;
        ssize_t n = recv(fd, buf + len, CR_REQUEST_MAX - len, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            LOG(LVL_ERR, LOG_M_CRS, "Read error from %d.\n", fd);
            LOG(LVL_ERR, LOG_M_CRS, "Client %s closed or failed before its request was complete (%zu bytes)\n",
                peer, len);
            return -1;
        }
        len += static_cast<size_t>(n);
        last_byte = mono_ms();
    }
}

int send_reply(int fd, const char *text, size_t len)
{
    long deadline = mono_ms() + CR_SEND_WAIT_MS;
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(fd, text + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break;
        long left = deadline - mono_ms();
        if (left <= 0)
            break;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(left));
    }
    if (done < len) {
        LOG(LVL_ERR, LOG_M_CRS, "Write error to socket %d.\n", fd);
        return -1;
    }
    return 0;
}

int send_401(int fd)
{
    LOG(LVL_DEBUG, LOG_M_CRS, "No Auth info or Auth info error, send 401 package\n");
    NonceSlot &slot = nonces.take();
    if (make_server_nonce(slot.nonce) != 0)
        return -1;
    slot.issued = mono_ms() / 1000;
    char date[32];
    date_text(date);
    char reply[CR_REPLY_SIZE];
    int n = cr_reply_401(reply, sizeof reply, date, slot.nonce);
    if (n < 0)
        return -1;
    return send_reply(fd, reply, static_cast<size_t>(n));
}

// The live slot holding this nonce, or nullptr.
NonceSlot *find_nonce(const char *nonce)
{
    long now = mono_ms() / 1000;
    for (NonceSlot &s : nonces.slots)
        if (s.nonce[0] && now - s.issued <= CR_NONCE_TTL_S && strcmp(s.nonce, nonce) == 0)
            return &s;
    return nullptr;
}

// What became of one request.
enum Outcome { OUT_FAILED, OUT_401, OUT_AUTHENTICATED };

Outcome serve_one(int fd, int listen_fd)
{
    char peer[PEER_TEXT_SIZE];
    peer_text(fd, peer);
    char buf[CR_REQUEST_MAX + 1];
    long len = read_head(fd, listen_fd, peer, buf);
    if (len < 0)
        return OUT_FAILED;
    buf[len] = '\0';
    conn_req req;
    int parsed = parse_conn_req(buf, static_cast<size_t>(len), &req);
    if (parsed == CR_PARSE_REFUSED) {
        LOG(LVL_ERR, LOG_M_CRS, "Request from %s refused without a reply\n", peer);
        return OUT_FAILED;
    }
    if (parsed == CR_PARSE_NO_AUTH)
        return send_401(fd) == 0 ? OUT_401 : OUT_FAILED;

    agent_conf conf;
    if (get_agent_conf(&conf) != 0) {
        LOG(LVL_ERR, LOG_M_CRS, "Read agent.conf failed\n");
        return OUT_FAILED;
    }
    NonceSlot *slot = find_nonce(req.auth.nonce);
    bool ok = slot && conn_req_authentic(&req.auth, slot->nonce, conf.cr_username, conf.cr_password);
    explicit_bzero(&conf, sizeof conf);
    if (!ok) {
        LOG(LVL_DEBUG, LOG_M_CRS, "Digest authenticate failed\n");
        LOG(LVL_NOTICE, LOG_M_CRS, "Connection request from %s not authenticated (%s)\n", peer,
            slot ? "wrong answer" : "unknown, used or expired nonce");
        return send_401(fd) == 0 ? OUT_401 : OUT_FAILED;
    }
    // A nonce answers one request: a recorded request cannot be replayed.
    slot->nonce[0] = '\0';
    LOG(LVL_DEBUG, LOG_M_CRS, "Digest authenticate success, send 200 OK package.\n");
    char date[32];
    date_text(date);
    char reply[CR_REPLY_SIZE];
    int n = cr_reply_200(reply, sizeof reply, date);
    if (n < 0 || send_reply(fd, reply, static_cast<size_t>(n)) != 0)
        return OUT_FAILED;
    LOG(LVL_NOTICE, LOG_M_CRS, "Connection request from %s authenticated\n", peer);
    return OUT_AUTHENTICATED;
}

void after_request(Outcome out)
{
    switch (out) {
    case OUT_AUTHENTICATED:
        if (add_event("6 CONNECTION REQUEST", "") == 0)
            sem_post(&SEM_INFORM);
        else
            LOG(LVL_ERR, LOG_M_CRS, "Add CONNECTION REQUEST node in event_list failed\n");
        LOG(LVL_DEBUG, LOG_M_CRS, "child invoke str_process() success.\n");
        break;
    case OUT_401:
        LOG(LVL_DEBUG, LOG_M_CRS, "Invoke verify_conn_req() success.\n");
        LOG(LVL_DEBUG, LOG_M_CRS, "child invoke str_process() success.\n");
        break;
    case OUT_FAILED:
        LOG(LVL_DEBUG, LOG_M_CRS, "Invoke verify_conn_req() error.\n");
        LOG(LVL_ERR, LOG_M_CRS, "child invoke str_process() failed.\n");
        break;
    }
}

// One accept failure: logged; the caller goes on after the pause returned.
int accept_pause_ms(int err)
{
    switch (err) {
    case EINTR:
        return 0;
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
        // The client's connection failed before it was taken: its problem.
        LOG(LVL_ERR, LOG_M_CRS, "accept error.\n");
        LOG(LVL_ERR, LOG_M_CRS, "accept failed for one client: %s\n", strerror(err));
        return 0;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        LOG(LVL_ERR, LOG_M_CRS, "accept error.\n");
        LOG(LVL_ERR, LOG_M_CRS, "accept failed: %s; trying again in %d ms\n", strerror(err),
            CR_RESOURCE_PAUSE_MS);
        return CR_RESOURCE_PAUSE_MS;
    default:
        LOG(LVL_ERR, LOG_M_CRS, "accept error.\n");
        LOG(LVL_ERR, LOG_M_CRS, "accept failed unexpectedly: %s; trying again in %d ms\n", strerror(err),
            CR_OTHER_PAUSE_MS);
        return CR_OTHER_PAUSE_MS;
    }
}

// One listener for both families: an IPv6 socket that also takes IPv4
// clients (as mapped addresses); where the kernel has no IPv6, an IPv4 one.
UniqueFd open_listener(int port)
{
    UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bool v6 = fd.valid();
    if (v6) {
        int off = 0;
        if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            LOG(LVL_ERR, LOG_M_CRS, "IPv6 listener cannot take IPv4 clients (%s); listening on IPv4 only\n",
                strerror(errno));
            v6 = false;
        }
    }
    if (!v6)
        fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        LOG(LVL_ERR, LOG_M_CRS, "Create listen socket fd error.\n");
        return UniqueFd();
    }
    int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        LOG(LVL_ERR, LOG_M_CRS, "Set socket opt error.\n");
        return UniqueFd();
    }
    sockaddr_storage st{};
    socklen_t st_len;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&st);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        st_len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&st);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(static_cast<uint16_t>(port));
        st_len = sizeof *a;
    }
    while (bind(fd.get(), reinterpret_cast<sockaddr *>(&st), st_len) != 0) {
        LOG(LVL_ERR, LOG_M_CRS, "Bind listen socket error.\n");
        LOG(LVL_ERR, LOG_M_CRS, "bind to port %d: %s; trying again in %d s\n", port, strerror(errno),
            CR_BIND_RETRY_S);
        sleep(CR_BIND_RETRY_S);
    }
    if (listen(fd.get(), CR_BACKLOG) != 0) {
        LOG(LVL_ERR, LOG_M_CRS, "listening on socket error.\n");
        return UniqueFd();
    }
    return fd;
}

void *conn_req_ser(void *)
{
    agent_conf conf;
    if (get_agent_conf(&conf) != 0) {
        LOG(LVL_ERR, LOG_M_CRS, "Read agent.conf failed; connection requests are off\n");
        return nullptr;
    }
    int port = conf.cr_port;
    explicit_bzero(&conf, sizeof conf);
    if (port < 1 || port > 65535) {
        LOG(LVL_ERR, LOG_M_CRS, "Connection-request port %d is not a TCP port; connection requests are off\n",
            port);
        return nullptr;
    }
    // The firewall opening is the device's business: when it fails the port
    // may still be reachable (no firewall, or one opened by other means), so
    // the server runs anyway and says so.
    char cmd[128];
    snprintf(cmd, sizeof cmd, "iptables -I INPUT 1 -j ACCEPT -i eth1 -p tcp --dport %d", port);
    if (call_sys_cmd(cmd) != 0)
        LOG(LVL_ERR, LOG_M_CRS, "Opening port %d in the firewall failed; serving anyway\n", port);

    UniqueFd listener = open_listener(port);
    if (!listener.valid())
        return nullptr;
    LOG(LVL_DEBUG, LOG_M_CRS, "Connection request server listening on port %d\n", port);
    for (;;) {
        UniqueFd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn.valid()) {
            int pause = accept_pause_ms(errno);
            if (pause > 0)
                sleep_ms(pause);
            continue;
        }
        Outcome out = serve_one(conn.get(), listener.get());
        shutdown(conn.get(), SHUT_WR);
        conn.reset();
        after_request(out);
    }
    return nullptr;
}

} // namespace

int init_CRS()
{
    if (start_detached_thread("p_CRS", conn_req_ser, nullptr, LOG_M_SESSION) != 0)
        return -1;
    LOG(LVL_DEBUG, LOG_M_SESSION, "Init CRS successful\n");
    return 0;
}
