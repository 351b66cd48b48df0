// One TCP connection with bounded waits, shared by the ACS session and the
// file-transfer client: the host is resolved with getaddrinfo (IPv6 and IPv4,
// in the resolver's order) and each address tried in turn; every send and
// read waits with poll, never past its bound. The caller reads and writes
// on its own thread: nothing here starts a thread or hands buffers over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/handles.h"
#include "transport/tls.h"

// Results of the steps below (0 is success).
enum {
    NET_OK = 0,
    NET_ERR_RESOLVE = -1, // the host name does not resolve
    NET_ERR_SOCKET = -2,  // no socket
    NET_ERR_CONNECT = -3, // refused, unreachable or timed out, at every address
    NET_ERR_SEND = -4,    // send failed
    NET_ERR_TIMEOUT = -5, // nothing could be sent or read within the wait
    NET_ERR_READ = -6,    // read error
};

// Milliseconds on CLOCK_MONOTONIC.
int64_t net_now_ms();

// Waits for fd to become ready for events, at most timeout_s seconds and
// never past deadline_ms (CLOCK_MONOTONIC; 0: no deadline). 1 ready (or
// hung up), 0 timed out, -1 poll failed.
int net_wait(int fd, short events, int timeout_s, int64_t deadline_ms);

class NetConn {
public:
    NetConn() = default;
    ~NetConn() { close(); } // close_notify while the socket is still open
    NetConn(const NetConn &) = delete;
    NetConn &operator=(const NetConn &) = delete;

    // Resolves host (an IPv6 literal without brackets, an IPv4 literal or a
    // name) and connects to port, trying each address in order, each within
    // timeout_s. NET_OK, or NET_ERR_RESOLVE / NET_ERR_SOCKET /
    // NET_ERR_CONNECT with *why saying so in words for the caller's log line
    // (the resolver's error, or the last address's error; peer() then names
    // that address).
    int open(const char *host, const char *port, int timeout_s, std::string *why);
    // Runs the TLS handshake on the open connection (TlsLink::handshake:
    // host is the URL's host, checked against the server's certificate),
    // finishing before deadline_ms. NET_OK, NET_ERR_TIMEOUT or TLS_ERR_*,
    // with *why in words; on failure the connection is closed.
    int start_tls(const char *host, const char *port, const TlsFiles &files, TlsResume *resume,
                  int64_t deadline_ms, std::string *why);
    bool tls() const { return tls_.active(); }
    const TlsLink &tls_link() const { return tls_; }
    // Sends all len bytes, each wait for room bounded by timeout_s. NET_OK,
    // NET_ERR_TIMEOUT or NET_ERR_SEND (errno kept). A peer that has closed
    // gives an error, never SIGPIPE.
    int send_all(const char *data, size_t len, int timeout_s);
    // Waits for bytes at most timeout_s and never past deadline_ms, then
    // appends what one read gives (at most max bytes) to *into: the count
    // (> 0), 0 when the peer closed its side, NET_ERR_TIMEOUT or NET_ERR_READ.
    int read_some(std::string *into, size_t max, int timeout_s, int64_t deadline_ms);

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    // Ends both directions at once (a read or send in progress fails).
    void shutdown();
    // Sends TLS's close_notify when TLS is on, then closes the socket.
    void close();
    // The address connected to (after a failed open: the last one tried),
    // as text ("127.0.0.1", "::1"), and its family.
    const std::string &peer() const { return peer_; }
    int family() const { return family_; }

private:
    TlsLink tls_;
    UniqueFd fd_;
    std::string peer_;
    int family_ = 0;
};
