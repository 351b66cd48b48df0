// The file-transfer HTTP client shared by Download (GET) and Upload (POST):
// the file server's URL, a connection with bounded waits (over TLS for
// https), the reply head, the body in its framing, and the Authorization
// lines (Basic, and Digest from the server's challenge). Credentials never
// reach the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "transport/net_conn.h"

// Capacities, NUL included. A transfer URL has at most 256 characters.
constexpr size_t TRANSFER_HOST_SIZE = 257;
constexpr size_t TRANSFER_PATH_SIZE = 257;
constexpr size_t TRANSFER_PORT_SIZE = 8;

struct transfer_url {
    char host[TRANSFER_HOST_SIZE]; // as written in the URL (brackets of an IPv6 literal removed)
    char port[TRANSFER_PORT_SIZE]; // decimal text
    char path[TRANSFER_PATH_SIZE]; // request target, begins with "/"
    bool default_port;             // the port is the scheme's own (80, or 443 for https), named or not
    bool ipv6_literal;             // host was written as [address]
    bool tls;                      // https: TLS on the connection, the server's certificate checked
};

// Splits an http or https URL (scheme in any case). A URL without a scheme
// is taken as plain http. Refused (logged, -1): any other scheme, a
// user-info part (credentials travel in Username/Password, never in the URL;
// the log line does not show them), an empty host, a port that is not
// 1..65535, a part longer than its field, a blank or control character
// anywhere. A URL without a path asks for "/". 0 or -1.
int split_transfer_url(const char *url, transfer_url *out);

// The Host line's value: host, plus ":port" unless the port is the scheme's own.
std::string transfer_host_value(const transfer_url &u);

// Seconds each read or send of a transfer may wait for the peer (default_s;
// CWMPD_TRANSFER_READ_TIMEOUT overrides it, 1..600), and the bound on
// a whole transfer (default 3600; CWMPD_TRANSFER_TIMEOUT, 10..86400), so a
// server that trickles bytes cannot hold the agent for ever.
int transfer_read_timeout(int default_s);
int transfer_total_timeout();

// Results of the connection steps below.
enum {
    TRANSFER_OK = 0,
    TRANSFER_ERR_RESOLVE = -1, // the host name does not resolve
    TRANSFER_ERR_SOCKET = -2,  // no socket
    TRANSFER_ERR_CONNECT = -3, // refused, unreachable or timed out
    TRANSFER_ERR_SEND = -4,    // send failed or timed out
    TRANSFER_ERR_TIMEOUT = -5, // no byte within the read wait, or the whole transfer's bound passed
    TRANSFER_ERR_READ = -6,    // read error
    TRANSFER_ERR_CLOSED = -7,  // the server closed before the head (or the framed body) was complete
    TRANSFER_ERR_HEAD = -8,    // the head is not HTTP or does not end within the head limit
    TRANSFER_ERR_FRAMING = -9, // a bad Content-Length or chunk size, an unknown transfer coding
    TRANSFER_ERR_SINK = -10,   // the body sink refused the bytes (too large)
    TRANSFER_ERR_TLS = -11,    // https: no TLS (refused or failed handshake, unusable certificate files,
                               // no TLS in this build, the handshake outlasted its wait)
    TRANSFER_ERR_TLS_VERIFY = -12, // https: the server's certificate is not trusted or does not name the host
};

// The fault for a failed TransferConn::open: a file server whose
// certificate is not trusted failed to prove who it is (9012, its
// authentication failed); any other failure to reach it, over TLS or not,
// is the can't-connect fault (9002), as a refused connection is.
int transfer_connect_fault(int open_rc);

// One connection to a file server, closed when the object goes.
class TransferConn {
public:
    // Resolves the host (IPv4 or IPv6) and connects, waiting at most
    // timeout_s for each address; for https then runs the TLS handshake
    // against configured_tls_files() (param.xml's ca_cert, cl_cert, cl_key),
    // finished within timeout_s. TRANSFER_OK or an error above (logged with
    // its reason). A build without TLS refuses https before connecting.
    int open(const transfer_url &u, int timeout_s);
    int send_all(const char *data, size_t len, int timeout_s);
    int fd() const { return conn_.fd(); }
    void close() { conn_.close(); }

    // Reads the reply head, at most max_head bytes including the blank
    // line, found as transport/http_frame finds the ACS's (a head holding a
    // NUL byte is refused); bytes read past it stay buffered for the body.
    int read_head(size_t max_head, int timeout_s, std::string *head);
    // Reads the body the head frames (Content-Length, chunked, or to the
    // close, by the rules of transport/http_frame) and hands it to sink in
    // pieces as it arrives, holding no more than one read and one unfinished
    // chunk-size or trailer line; a sink returning false stops the read with
    // TRANSFER_ERR_SINK. Each read waits at most timeout_s; the whole body
    // must arrive before deadline_ms (CLOCK_MONOTONIC). A body cut short of
    // its Content-Length or last chunk is TRANSFER_ERR_CLOSED: nothing
    // fetched in part counts as fetched.
    int read_body(const std::string &head, int status, int timeout_s, int64_t deadline_ms,
                  const std::function<bool(const char *, size_t)> &sink);

private:
    int fill(int timeout_s, int64_t deadline_ms); // >0 bytes added, 0 closed, <0 error
    std::string io_error() const;                 // why the last read or send failed, in words

    NetConn conn_;
    std::string buf_; // bytes read but not consumed yet
    size_t pos_ = 0;  // consumed prefix of buf_
};

// Milliseconds on CLOCK_MONOTONIC.
int64_t transfer_now_ms();

// From a reply head: the status code (0 when the status line is not HTTP),
// and a header's value (first occurrence, name matched in any case, blanks
// trimmed). header_value returns false when the header is absent.
int reply_status(const std::string &head);
bool header_value(const std::string &head, const char *name, std::string *value);

// "Authorization: Basic <base64(user:password)>" (no line end).
std::string basic_auth_line(const char *user, const char *password);

// Results of transfer_challenge_line.
enum {
    CHALLENGE_DIGEST = 0,          // *line holds the Digest answer
    CHALLENGE_OTHER = 1,           // only another scheme: *line is empty (nothing to send)
    CHALLENGE_BASIC = 2,           // a Basic challenge, basic_ok: *line holds the Basic line
    CHALLENGE_UNUSABLE = -1,       // no WWW-Authenticate, or a Digest challenge that cannot be answered
    CHALLENGE_BASIC_REFUSED = -2,  // a Basic challenge while basic_ok is false: *line is empty
};

// Answer to the 401 in head for a request of method on u.path. A Digest
// challenge is preferred wherever it stands: its line has nonce count
// 00000001 and a fresh client nonce; one that cannot be answered (its
// fields, or the user name and password, do not fit) is CHALLENGE_UNUSABLE
// (logged). Without one, a Basic challenge is answered with the Basic line
// when basic_ok (the request carried no credentials yet, so this is the
// server's first word on them), else refused. Credentials go to a file
// server over plain HTTP only in such an answer, never before it.
int transfer_challenge_line(const std::string &head, const char *method, const transfer_url &u,
                            const char *user, const char *password, bool basic_ok, std::string *line);

// After a Digest answer the server asked again: when the new 401 offers
// Basic alone over plain HTTP, logs it as a downgrade (it is not answered:
// the transfer has had its one retry).
void transfer_log_downgrade(const std::string &head, const transfer_url &u);
