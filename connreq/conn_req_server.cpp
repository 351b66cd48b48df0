// The connection-request server thread p_CRS: one listening socket and a
// table of client connections served side by side by one poll loop. Each
// client gets one reply, 401 (with a fresh nonce) or 200, and is closed; an
// authenticated request becomes the event "6 CONNECTION REQUEST".
//
// Strangers on the LAN can reach this port. What they can cost the ACS is
// bounded: a client has CR_HEAD_WAIT_MS from its accept to send its whole
// request head, however it spreads its bytes; a reply that cannot be written
// within CR_SEND_WAIT_MS is dropped; when the table is full, a new
// connection pushes out the oldest one of the address holding the most; and
// nonces are checked by their MAC (conn_req_nonce.cpp), so no number of
// challenges to strangers voids the one the ACS is answering.
#include "connreq/conn_req.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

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

// Time a client has, from its accept, to send its whole request head.
// Counted from the accept, not from the last byte: a client that trickles
// gains nothing.
constexpr int CR_HEAD_WAIT_MS = 3000;
// Time for writing one reply once it is made. Replies are a few hundred
// bytes and go into the socket's buffer at once; only a peer that does not
// read at all (with a tiny window) ever waits here.
constexpr int CR_SEND_WAIT_MS = 1000;
// Client connections served at once. A connection request takes the ACS
// two connections of a few milliseconds each; the rest of the table is room
// for strangers, so that holding it takes one connection per slot every
// CR_HEAD_WAIT_MS, each of which pushes out the oldest.
constexpr int CR_CLIENTS_MAX = 32;
// Connections taken from the listener before the clients are looked at again.
constexpr int CR_ACCEPTS_PER_ROUND = 8;
constexpr int CR_BIND_RETRY_S = 3;
// Pause after an accept failure for lack of descriptors or memory, so that
// the loop does not spin while the shortage lasts. The clients already
// taken are served meanwhile.
constexpr int CR_RESOURCE_PAUSE_MS = 200;
// Pause after an unexpected accept failure.
constexpr int CR_OTHER_PAUSE_MS = 1000;
// Connections the kernel holds complete before they are taken: enough that
// a burst of them does not make the ACS's connect wait for a SYN retry.
constexpr int CR_BACKLOG = CR_CLIENTS_MAX;
// "address:port" of a client, NUL included.
constexpr size_t PEER_TEXT_SIZE = INET6_ADDRSTRLEN + 8;
constexpr size_t CR_REPLY_SIZE = 512;

long mono_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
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

// The client's address as 16 bytes (an IPv4 one in its mapped IPv6 form, so
// both listeners' clients compare alike) and as "address:port" text, the
// IPv4 one in dotted form.
void peer_of(const sockaddr_storage &st, unsigned char (&addr)[16], char (&text)[PEER_TEXT_SIZE])
{
    memset(addr, 0, sizeof addr);
    char ip[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (st.ss_family == AF_INET) {
        auto *a = reinterpret_cast<const sockaddr_in *>(&st);
        addr[10] = addr[11] = 0xff;
        memcpy(addr + 12, &a->sin_addr, 4);
        inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
        port = ntohs(a->sin_port);
    } else if (st.ss_family == AF_INET6) {
        auto *a = reinterpret_cast<const sockaddr_in6 *>(&st);
        memcpy(addr, &a->sin6_addr, 16);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
            inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], ip, sizeof ip);
        else
            inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
        port = ntohs(a->sin6_port);
    }
    snprintf(text, sizeof text, "%s:%u", ip, port);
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

// What became of one request.
enum Outcome { OUT_FAILED, OUT_401, OUT_AUTHENTICATED };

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
    UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
        fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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

enum class Phase { Free, Reading, Writing };

// The request and reply bytes of one client slot.
struct ClientIo {
    char head[CR_REQUEST_MAX + 1];
    char reply[CR_REPLY_SIZE];
};

// One client connection from its accept to its close.
struct Client {
    UniqueFd fd;
    Phase phase = Phase::Free;
    unsigned char addr[16] = {};
    char peer[PEER_TEXT_SIZE] = "";
    long accepted_ms = 0;
    long deadline_ms = 0; // of the request head while reading, of the reply while writing
    // Made when the slot first takes a connection and kept for the next
    // ones: the slots are taken lowest first, so an agent that serves one
    // request at a time holds the bytes of one slot, not of the whole table.
    std::unique_ptr<ClientIo> io;
    size_t len = 0;
    size_t reply_len = 0;
    size_t sent = 0;
    Outcome outcome = OUT_FAILED; // what the reply being written stands for
};

class Server {
public:
    explicit Server(UniqueFd listener) : listener_(std::move(listener)), clients_(CR_CLIENTS_MAX) {}
    int init() { return cr_nonces_init(&nonces_); }
    void run();

private:
    void accept_some(long now);
    Client &free_slot();
    void read_some(Client &c);
    void answer(Client &c);
    void start_reply(Client &c, Outcome out);
    bool make_401(Client &c, bool stale);
    void write_some(Client &c);
    void expire(Client &c);
    void finish(Client &c, Outcome out);

    UniqueFd listener_;
    std::vector<Client> clients_;
    cr_nonces nonces_{};
    long accept_paused_until_ = 0;
};

void Server::run()
{
    std::vector<pollfd> fds;
    std::vector<Client *> owners; // owners[i] for fds[i]; nullptr for the listener
    for (;;) {
        fds.clear();
        owners.clear();
        long now = mono_ms();
        long wake = -1; // the earliest deadline, or -1 for none
        if (now >= accept_paused_until_) {
            fds.push_back(pollfd{listener_.get(), POLLIN, 0});
            owners.push_back(nullptr);
        } else {
            wake = accept_paused_until_;
        }
        for (Client &c : clients_) {
            if (c.phase == Phase::Free)
                continue;
            fds.push_back(pollfd{c.fd.get(), static_cast<short>(c.phase == Phase::Reading ? POLLIN : POLLOUT), 0});
            owners.push_back(&c);
            if (wake < 0 || c.deadline_ms < wake)
                wake = c.deadline_ms;
        }
        int timeout = wake < 0 ? -1 : static_cast<int>(wake > now ? wake - now : 0);
        int r = poll(fds.data(), fds.size(), timeout);
        if (r < 0 && errno != EINTR) {
            // Nothing here can make poll fail but a shortage of memory: wait
            // a little rather than spin.
            LOG(LVL_ERR, LOG_M_CRS, "poll failed: %s\n", strerror(errno));
            timespec pause{0, CR_RESOURCE_PAUSE_MS * 1000000L};
            nanosleep(&pause, nullptr);
            continue;
        }
        bool listener_ready = false;
        for (size_t i = 0; r > 0 && i < fds.size(); i++) {
            if (!fds[i].revents)
                continue;
            Client *c = owners[i];
            if (!c)
                listener_ready = true;
            else if (c->phase == Phase::Reading)
                read_some(*c);
            else if (c->phase == Phase::Writing)
                write_some(*c);
        }
        now = mono_ms();
        for (Client &c : clients_)
            if (c.phase != Phase::Free && now >= c.deadline_ms)
                expire(c);
        if (listener_ready)
            accept_some(now);
    }
}

void Server::accept_some(long now)
{
    for (int i = 0; i < CR_ACCEPTS_PER_ROUND; i++) {
        sockaddr_storage st{};
        socklen_t sl = sizeof st;
        UniqueFd conn(accept4(listener_.get(), reinterpret_cast<sockaddr *>(&st), &sl,
                              SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!conn.valid()) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            int pause = accept_pause_ms(errno);
            if (pause > 0) {
                accept_paused_until_ = now + pause;
                return;
            }
            continue;
        }
        Client &c = free_slot();
        if (!c.io) {
            c.io.reset(new (std::nothrow) ClientIo);
            if (!c.io) {
                LOG(LVL_ERR, LOG_M_CRS, "No memory for a connection request: connection closed\n");
                continue; // conn closes here
            }
        }
        c.fd = std::move(conn);
        c.phase = Phase::Reading;
        peer_of(st, c.addr, c.peer);
        c.accepted_ms = now;
        c.deadline_ms = now + CR_HEAD_WAIT_MS;
        c.len = 0;
        c.reply_len = c.sent = 0;
        c.outcome = OUT_FAILED;
        // A client usually sends its request with its connection: serve it now.
        read_some(c);
    }
}

// A free table slot; when there is none, the one made free by closing the
// oldest reading connection of the address that holds the most.
Client &Server::free_slot()
{
    for (Client &c : clients_)
        if (c.phase == Phase::Free)
            return c;
    Client *victim = nullptr;
    int victim_count = 0;
    for (Client &c : clients_) {
        if (c.phase != Phase::Reading)
            continue;
        int count = 0;
        const Client *oldest = &c;
        for (const Client &o : clients_) {
            if (o.phase != Phase::Reading || memcmp(o.addr, c.addr, sizeof c.addr) != 0)
                continue;
            count++;
            if (o.accepted_ms < oldest->accepted_ms)
                oldest = &o;
        }
        if (oldest != &c)
            continue; // counted with its address's oldest
        if (count > victim_count || (count == victim_count && c.accepted_ms < victim->accepted_ms)) {
            victim = &c;
            victim_count = count;
        }
    }
    if (!victim) {
        // Every slot is writing a reply, each within its short bound.
        victim = &clients_[0];
        for (Client &c : clients_)
            if (c.accepted_ms < victim->accepted_ms)
                victim = &c;
    }
    LOG(LVL_ERR, LOG_M_CRS,
        "%d clients at once: closed %s after %ld ms (%zu bytes), one of %d from its address\n",
        CR_CLIENTS_MAX, victim->peer, mono_ms() - victim->accepted_ms, victim->len, victim_count);
    finish(*victim, OUT_FAILED);
    return *victim;
}

void Server::read_some(Client &c)
{
    for (;;) {
        ssize_t n = recv(c.fd.get(), c.io->head + c.len, CR_REQUEST_MAX - c.len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            LOG(LVL_ERR, LOG_M_CRS, "Read error from %d.\n", c.fd.get());
            LOG(LVL_ERR, LOG_M_CRS, "Client %s closed or failed before its request was complete (%zu bytes)\n",
                c.peer, c.len);
            finish(c, OUT_FAILED);
            return;
        }
        c.len += static_cast<size_t>(n);
        size_t head_len = 0;
        if (cr_head_complete(c.io->head, c.len, &head_len)) {
            c.len = head_len;
            answer(c);
            return;
        }
        if (c.len >= CR_REQUEST_MAX) {
            LOG(LVL_ERR, LOG_M_CRS, "Request head from %s longer than %zu bytes, closed\n", c.peer,
                CR_REQUEST_MAX);
            finish(c, OUT_FAILED);
            return;
        }
    }
}

void Server::answer(Client &c)
{
    c.io->head[c.len] = '\0';
    conn_req req;
    int parsed = parse_conn_req(c.io->head, c.len, &req);
    if (parsed == CR_PARSE_REFUSED) {
        LOG(LVL_ERR, LOG_M_CRS, "Request from %s refused without a reply\n", c.peer);
        finish(c, OUT_FAILED);
        return;
    }
    if (parsed == CR_PARSE_NO_AUTH) {
        if (make_401(c, false))
            start_reply(c, OUT_401);
        return;
    }
    long now_s = mono_ms() / 1000;
    int state = cr_nonce_check(&nonces_, req.auth.nonce, now_s);
    bool right = false;
    // A nonce not made here needs no look at the credentials: it is refused
    // whatever the answer.
    if (state != CR_NONCE_UNKNOWN) {
        agent_conf conf;
        if (get_agent_conf(&conf) != 0) {
            LOG(LVL_ERR, LOG_M_CRS, "Read agent.conf failed\n");
            finish(c, OUT_FAILED);
            return;
        }
        right = conn_req_authentic(&req.auth, req.auth.nonce, conf.cr_username, conf.cr_password);
        explicit_bzero(&conf, sizeof conf);
    }
    // Spent before the reply goes out: a recorded request cannot be replayed.
    if (right && state == CR_NONCE_GOOD)
        state = cr_nonce_spend(&nonces_, req.auth.nonce, now_s);
    if (!right || state != CR_NONCE_GOOD) {
        static const char *const reasons[] = {"wrong answer", "unknown nonce", "expired nonce", "used nonce"};
        LOG(LVL_DEBUG, LOG_M_CRS, "Digest authenticate failed\n");
        LOG(LVL_NOTICE, LOG_M_CRS, "Connection request from %s not authenticated (%s)\n", c.peer,
            reasons[state]);
        // A right answer to a used or expired nonce: stale, so that the
        // ACS's client answers the new nonce without asking for the password.
        if (make_401(c, right))
            start_reply(c, OUT_401);
        return;
    }
    LOG(LVL_DEBUG, LOG_M_CRS, "Digest authenticate success, send 200 OK package.\n");
    char date[32];
    date_text(date);
    int n = cr_reply_200(c.io->reply, sizeof c.io->reply, date);
    if (n < 0) {
        finish(c, OUT_FAILED);
        return;
    }
    c.reply_len = static_cast<size_t>(n);
    start_reply(c, OUT_AUTHENTICATED);
}

bool Server::make_401(Client &c, bool stale)
{
    LOG(LVL_DEBUG, LOG_M_CRS, "No Auth info or Auth info error, send 401 package\n");
    char nonce[CR_NONCE_LEN + 1];
    cr_nonce_make(&nonces_, mono_ms() / 1000, nonce);
    char date[32];
    date_text(date);
    int n = cr_reply_401(c.io->reply, sizeof c.io->reply, date, nonce, stale);
    if (n < 0) {
        finish(c, OUT_FAILED);
        return false;
    }
    c.reply_len = static_cast<size_t>(n);
    return true;
}

void Server::start_reply(Client &c, Outcome out)
{
    c.phase = Phase::Writing;
    c.outcome = out;
    c.sent = 0;
    c.deadline_ms = mono_ms() + CR_SEND_WAIT_MS;
    write_some(c);
}

void Server::write_some(Client &c)
{
    while (c.sent < c.reply_len) {
        ssize_t n = send(c.fd.get(), c.io->reply + c.sent, c.reply_len - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return; // the rest when the socket takes it, or never (expire)
        LOG(LVL_ERR, LOG_M_CRS, "Write error to socket %d.\n", c.fd.get());
        finish(c, OUT_FAILED);
        return;
    }
    if (c.outcome == OUT_AUTHENTICATED)
        LOG(LVL_NOTICE, LOG_M_CRS, "Connection request from %s authenticated\n", c.peer);
    finish(c, c.outcome);
}

void Server::expire(Client &c)
{
    if (c.phase == Phase::Reading) {
        LOG(LVL_ERR, LOG_M_CRS, "No complete request from %s within %d ms (%zu bytes), closed\n", c.peer,
            CR_HEAD_WAIT_MS, c.len);
    } else {
        LOG(LVL_ERR, LOG_M_CRS, "Write error to socket %d.\n", c.fd.get());
        LOG(LVL_ERR, LOG_M_CRS, "Reply to %s not taken within %d ms (%zu of %zu bytes), closed\n", c.peer,
            CR_SEND_WAIT_MS, c.sent, c.reply_len);
    }
    finish(c, OUT_FAILED);
}

// One reply per connection: the connection is closed, and then what the
// request asked for is done.
void Server::finish(Client &c, Outcome out)
{
    shutdown(c.fd.get(), SHUT_WR);
    c.fd.reset();
    c.phase = Phase::Free;
    after_request(out);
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
    // On the heap, not on the thread's stack.
    auto server = std::make_unique<Server>(std::move(listener));
    if (server->init() != 0) {
        LOG(LVL_ERR, LOG_M_CRS, "No secret for the server nonces; connection requests are off\n");
        return nullptr;
    }
    LOG(LVL_DEBUG, LOG_M_CRS, "Connection request server listening on port %d\n", port);
    server->run();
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
