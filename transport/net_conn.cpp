#include "transport/net_conn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string address_text(const sockaddr *sa)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof text);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text, sizeof text);
    return text;
}

} // namespace

int64_t net_now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int net_wait(int fd, short events, int timeout_s, int64_t deadline_ms)
{
    int64_t until = net_now_ms() + static_cast<int64_t>(timeout_s) * 1000;
    if (deadline_ms > 0 && deadline_ms < until)
        until = deadline_ms;
    for (;;) {
        int64_t left = until - net_now_ms();
        if (left <= 0)
            return 0;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            continue; // the loop checks the time left
        return 1;
    }
}

int NetConn::open(const char *host, const char *port, int timeout_s, std::string *why)
{
    close();
    peer_.clear();
    family_ = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int gr = getaddrinfo(host, port, &hints, &res);
    if (gr != 0 || !res) {
        *why = gr == EAI_SYSTEM ? strerror(errno) : gai_strerror(gr);
        return NET_ERR_RESOLVE;
    }
    int result = NET_ERR_SOCKET;
    int last_err = 0;
    std::string last_addr;
    for (addrinfo *a = res; a; a = a->ai_next) {
        last_addr = address_text(a->ai_addr);
        UniqueFd s(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (!s.valid()) {
            last_err = errno;
            continue;
        }
        result = NET_ERR_CONNECT;
        int r = connect(s.get(), a->ai_addr, a->ai_addrlen);
        if (r != 0 && errno != EINPROGRESS) {
            last_err = errno;
            continue;
        }
        if (r != 0) {
            if (net_wait(s.get(), POLLOUT, timeout_s, 0) != 1) {
                last_err = ETIMEDOUT;
                continue;
            }
            int so = 0;
            socklen_t len = sizeof so;
            if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &so, &len) != 0 || so != 0) {
                last_err = so ? so : errno;
                continue;
            }
        }
        fd_ = std::move(s);
        peer_ = last_addr;
        family_ = a->ai_family;
        result = NET_OK;
        break;
    }
    freeaddrinfo(res);
    if (result != NET_OK) {
        peer_ = last_addr;
        *why = last_err == ETIMEDOUT ? "timed out" : strerror(last_err);
    }
    return result;
}

int NetConn::start_tls(const char *host, const char *port, const TlsFiles &files, TlsResume *resume,
                       int64_t deadline_ms, std::string *why)
{
    // TLS writes each record (each handshake message, with some libraries)
    // on its own: Nagle's wait for an ACK the peer delays would stall every
    // flight by tens of milliseconds.
    int one = 1;
    setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = tls_.handshake(fd_.get(), host, port, files, resume, deadline_ms, why);
    if (rc != NET_OK)
        close();
    return rc;
}

int NetConn::send_all(const char *data, size_t len, int timeout_s)
{
    if (tls_.active())
        return tls_.send_all(data, len, timeout_s);
    size_t off = 0;
    while (off < len) {
        int w = net_wait(fd_.get(), POLLOUT, timeout_s, 0);
        if (w == 0)
            return NET_ERR_TIMEOUT;
        if (w < 0)
            return NET_ERR_SEND;
        // MSG_NOSIGNAL: a peer that closed must not end the agent with SIGPIPE.
        ssize_t n = ::send(fd_.get(), data + off, len - off, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return NET_ERR_SEND;
        off += static_cast<size_t>(n);
    }
    return NET_OK;
}

int NetConn::read_some(std::string *into, size_t max, int timeout_s, int64_t deadline_ms)
{
    if (tls_.active()) {
        size_t at = into->size();
        into->resize(at + max);
        int n = tls_.read_some(&(*into)[at], max, timeout_s, deadline_ms);
        into->resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
        return n;
    }
    for (;;) {
        int w = net_wait(fd_.get(), POLLIN, timeout_s, deadline_ms);
        if (w == 0)
            return NET_ERR_TIMEOUT;
        if (w < 0)
            return NET_ERR_READ;
        size_t at = into->size();
        into->resize(at + max);
        ssize_t n = recv(fd_.get(), &(*into)[at], max, 0);
        into->resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue; // readiness without data (a spurious wake-up)
        if (n < 0)
            return NET_ERR_READ;
        return static_cast<int>(n);
    }
}

void NetConn::close()
{
    tls_.close();
    fd_.reset();
}

void NetConn::shutdown()
{
    if (fd_.valid())
        ::shutdown(fd_.get(), SHUT_RDWR);
}
