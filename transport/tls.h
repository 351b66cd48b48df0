// TLS on one connected socket: the client handshake with the server's
// certificate checked, then reads and writes, then close_notify. One small
// interface with one implementation per TLS library, picked when the agent
// is built (CWMP_TLS=openssl, mbedtls or off): tls_openssl.cpp,
// tls_mbedtls.cpp, tls_off.cpp. NetConn (net_conn.h) puts a TlsLink under
// its reads and writes; nothing else calls a TLS library.
//
// The socket is non-blocking; every wait is a poll bounded as NetConn's
// are, so a stalled peer costs at most the caller's deadline. A TlsLink is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The certificate files of a connection (paths; empty: not set).
struct TlsFiles {
    std::string ca_file;   // PEM file of one or more CA certificates; empty: the system's store
    std::string cert_file; // client certificate (PEM); presented only when key_file is set too
    std::string key_file;  // its private key (PEM)
};

// Results of TlsLink::handshake beside NET_OK (net_conn.h); NET_ERR_TIMEOUT
// when the deadline passed.
enum {
    TLS_ERR_SETUP = -20,       // a certificate or key file cannot be used, or the library failed before the handshake
    TLS_ERR_HANDSHAKE = -21,   // the handshake failed: the peer's alert, no shared protocol version, a closed connection
    TLS_ERR_VERIFY = -22,      // the server's certificate is not trusted: unknown issuer, dates, name mismatch
    TLS_ERR_UNAVAILABLE = -23, // this build has no TLS
};

// The TLS session of the last connection to one host and port, offered to
// the next connection to the same host and port so that it costs an
// abbreviated handshake. Memory only; one owner thread.
class TlsResume {
public:
    TlsResume();
    ~TlsResume();
    TlsResume(const TlsResume &) = delete;
    TlsResume &operator=(const TlsResume &) = delete;
    void clear();

    struct Saved; // the library's session object
    std::unique_ptr<Saved> saved;
    std::string key; // "host port" the saved session belongs to
};

class TlsLink {
public:
    TlsLink();
    ~TlsLink();
    TlsLink(const TlsLink &) = delete;
    TlsLink &operator=(const TlsLink &) = delete;

    // Runs the client handshake on fd, a connected non-blocking socket,
    // finishing before deadline_ms (CLOCK_MONOTONIC, net_now_ms). host is
    // the URL's host (a name, or an IPv4 or IPv6 literal without brackets):
    // sent as SNI when it is a name, and checked against the certificate's
    // subject alternative names (DNS names with RFC 6125 wildcards, IP
    // addresses). Only TLS 1.2 and 1.3. resume (may be null) offers the
    // session saved for "host port" and keeps the new one at close().
    // NET_OK, NET_ERR_TIMEOUT or a TLS_ERR_* with *why saying the reason in
    // words for the caller's log line (never a key or a password).
    int handshake(int fd, const char *host, const char *port, const TlsFiles &files, TlsResume *resume,
                  int64_t deadline_ms, std::string *why);
    // Sends all len bytes, each wait for room bounded by timeout_s: NET_OK,
    // NET_ERR_TIMEOUT or NET_ERR_SEND.
    int send_all(const char *data, size_t len, int timeout_s);
    // Waits for bytes at most timeout_s and never past deadline_ms (0: no
    // deadline) and reads at most max of them into buf: the count (> 0), 0
    // when the peer closed (close_notify, or the connection's end without
    // one), NET_ERR_TIMEOUT or NET_ERR_READ.
    int read_some(char *buf, size_t max, int timeout_s, int64_t deadline_ms);
    // Sends close_notify when the handshake was done (without waiting for
    // the peer's), saves the session for resumption, and frees the state.
    // The socket stays the caller's.
    void close();

    bool active() const;
    // After handshake: whether the server took the offered session, and
    // the protocol and cipher ("TLSv1.3 TLS_AES_256_GCM_SHA384").
    bool resumed() const;
    std::string description() const;
    // Why the last send_all or read_some failed, in words (empty when the
    // library gave no reason).
    const std::string &error() const;

    struct State;

private:
    std::unique_ptr<State> st_;
};

// The library this agent was built with and its version ("OpenSSL 3.0.22"),
// or "" when it was built without TLS.
const char *tls_library();
