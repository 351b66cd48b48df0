// The file-transfer HTTP client: URL, connection (TLS for https), reply head
// and body, and the Authorization lines towards the file server.
#include "transfer/transfer_http.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/log.h"
#include "runtime/text.h"
#include "transport/auth.h"
#include "transport/base64.h"
#include "transport/http_frame.h"
#include "transport/net_conn.h"
#include "soap/cwmp_fault.h"
#include "transport/tls.h"
#include "transport/tls_files.h"

namespace {

// Fetches over HTTP in steps that a caller puts together: split the URL, open the connection, send
// a request, read the reply head, then read the body into a sink. TransferConn keeps one buffer,
// buf_, with a read position, pos_; bytes that arrive together with the head stay there for the
// body, so the head must be read first. Separate helpers take the status and header values out of
// the head and build the Authorization line for a repeated request. Waits are bounded both per
// read and by an overall deadline.
constexpr int TOTAL_TIMEOUT_DEFAULT_S = 3600;
constexpr size_t READ_CHUNK = 20480;

// Reads a number of seconds from the environment. An unset or empty variable gives the default
// silently; an unusable one is logged and gives the default too, so a typing error does not stop
// transfers.
int env_seconds(const char *name, int def, long lo, long hi)
{
    const char *env = getenv(name);
    if (!env || !*env)
        return def;
    char *end = nullptr;
    long v = strtol(env, &end, 10);
    // Both tests are needed: "30s" stops at the 's' and fails the first, while a number too big
    // for long is clamped by strtol and fails the range test.
    if (*end == '\0' && v >= lo && v <= hi)
        return static_cast<int>(v);
    LOG(LVL_ERR, LOG_M_SESSION, "%s=%.20s is not %ld to %ld seconds, using %d\n", name, env, lo, hi, def);
    return def;
}

// Refuses the empty string as well, and signs and blanks, which strtol alone would accept.
bool is_digits(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// Each line of the head, without its line end; the status line first.
template <typename F>
void for_each_line(const std::string &head, F f)
{
    // The callback returns false to stop early. A line may end in CR LF or in a bare LF, and a
    // last line without an end is still delivered.
    size_t start = 0;
    while (start < head.size()) {
        size_t nl = head.find('\n', start);
        size_t end = nl == std::string::npos ? head.size() : nl;
        size_t e = end;
        if (e > start && head[e - 1] == '\r')
            e--;
        if (e == start)
            break; // the blank line ends the head
        if (!f(head.substr(start, e - start)))
            break;
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
}

// Strips spaces and tabs at both ends. Text made only of them gives an empty string, since b stops
// at e.
std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        e--;
    return s.substr(b, e - b);
}

} // namespace

// Deadlines handed to the network layer must come from this clock, because they are compared with
// it.
int64_t transfer_now_ms()
{
    return net_now_ms();
}

int transfer_read_timeout(int default_s)
{
    return env_seconds("CWMPD_TRANSFER_READ_TIMEOUT", default_s, 1, 600);
}

int transfer_total_timeout()
{
    return env_seconds("CWMPD_TRANSFER_TIMEOUT", TOTAL_TIMEOUT_DEFAULT_S, 10, 86400);
}

// Works on the authority, the part up to the first '/', '?' or '#', before looking at the path, so
// a ':' or '@' in a path or query is not taken for a port or credentials. On failure *out may be
// partly filled and must not be used.
int split_transfer_url(const char *url, transfer_url *out)
{
    if (!url || !out)
        return -1;
    *out = transfer_url{};
    // The cast matters where char is signed: bytes from 0x80 up would be negative and be refused
    // as control characters.
    for (const char *c = url; *c; c++) {
        // A blank or a line end would split the request line or the Host line.
        if (static_cast<unsigned char>(*c) <= ' ' || *c == 0x7f) {
            LOG(LVL_ERR, LOG_M_SESSION, "File server URL holds a blank or a control character\n");
            return -1;
        }
    }
    const char *rest = url;
    const char *sep = strstr(url, "://");
    // Only letters, digits, '+', '-' and '.' make a scheme: a "://" inside
    // the query of a URL written without one is no scheme.
    if (sep && (sep == url || strspn(url, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") <
                                  static_cast<size_t>(sep - url)))
        sep = nullptr;
    if (sep) {
        std::string scheme(url, static_cast<size_t>(sep - url));
        if (strcasecmp(scheme.c_str(), "https") == 0) {
            out->tls = true;
        } else if (strcasecmp(scheme.c_str(), "http") != 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "File server URL scheme \"%.16s\" is not served: only http and https\n",
                scheme.c_str());
            return -1;
        }
        rest = sep + 3;
    }
    const char *scheme_port = out->tls ? "443" : "80";
    size_t auth_len = strcspn(rest, "/?#");
    std::string authority(rest, auth_len);
    if (authority.find('@') != std::string::npos) {
        // Never log the part before '@': it is a user name and password.
        LOG(LVL_ERR, LOG_M_SESSION,
            "File server URL carries credentials before its host; they belong in Username and Password\n");
        return -1;
    }
    std::string host, port;
    // An IPv6 address has colons of its own, so its port is looked for only after the ']':
    // "[::1]:8080" gives host "::1" and port "8080". The brackets are dropped for connecting and
    // remembered in ipv6_literal.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) {
            LOG(LVL_ERR, LOG_M_SESSION, "File server URL has an unterminated IPv6 address\n");
            return -1;
        }
        host = authority.substr(1, close - 1);
        out->ipv6_literal = true;
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                LOG(LVL_ERR, LOG_M_SESSION, "File server URL has text after its IPv6 address\n");
                return -1;
            }
            port = after.substr(1);
            if (port.empty())
                port = scheme_port;
        }
    } else {
        size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos)
            port = authority.substr(colon + 1);
    }
    if (host.empty()) {
        LOG(LVL_ERR, LOG_M_SESSION, "File server URL has no host\n");
        return -1;
    }
    out->default_port = port.empty();
    if (port.empty())
        port = scheme_port;
    // At most five digits reach strtol, so it cannot overflow; 65536 still does and is refused by
    // the range test. Text that is not a number becomes -1 and fails the same test.
    long pv = is_digits(port.c_str()) && port.size() <= 5 ? strtol(port.c_str(), nullptr, 10) : -1;
    if (pv < 1 || pv > 65535) {
        // Text that is not digits is not shown: in "user:pass/..@host" it
        // would be the start of a password.
        if (is_digits(port.c_str()))
            LOG(LVL_ERR, LOG_M_SESSION, "File server port %.16s is not 1 to 65535\n", port.c_str());
        else
            LOG(LVL_ERR, LOG_M_SESSION, "File server URL's port is not a number\n");
        return -1;
    }
    out->default_port = out->default_port || pv == (out->tls ? 443 : 80);
    std::string path = rest + auth_len;
    size_t frag = path.find('#');
    if (frag != std::string::npos)
        path.resize(frag); // a fragment is never sent
    // A request target must begin with '/': "fs?x=1" yields "/?x=1", and a URL with no path yields
    // "/".
    if (path.empty() || path[0] != '/')
        path = "/" + path;
    // Printed from the number rather than copied, so "0080" becomes "80".
    snprintf(out->port, sizeof out->port, "%ld", pv);
    // A part that does not fit fails the whole URL; a shortened host or path would name another
    // server or file.
    if (!copy_text(out->host, host.c_str()) ||
        !copy_text(out->path, path.c_str())) {
        LOG(LVL_ERR, LOG_M_SESSION, "File server URL part too long\n");
        return -1;
    }
    return 0;
}

// Builds the value of the Host header. Brackets go back around an IPv6 address so that its colons
// cannot be confused with the one before the port, which is added only when it is not the scheme's
// default.
std::string transfer_host_value(const transfer_url &u)
{
    std::string h = u.ipv6_literal ? "[" + std::string(u.host) + "]" : std::string(u.host);
    if (!u.default_port)
        h += ":" + std::string(u.port);
    return h;
}

// Connects and, for https, completes the handshake before returning TRANSFER_OK, so nothing is
// sent in clear to an https server. Failures keep distinct codes because transfer_connect_fault
// chooses the fault from them.
int TransferConn::open(const transfer_url &u, int timeout_s)
{
    // Bytes left from an earlier connection would otherwise be read as the start of this server's
    // reply.
    buf_.clear();
    pos_ = 0;
    std::string why;
    if (u.tls && !*tls_library()) {
        // Nothing here could secure the link, so the server is not even
        // contacted; the build's TLS stand-in words the refusal.
        TlsLink none;
        none.handshake(-1, u.host, u.port, TlsFiles{}, nullptr, 0, &why);
        LOG(LVL_ERR, LOG_M_SESSION, "TLS with the file server %.64s port %s impossible: %s\n", u.host, u.port,
            why.c_str());
        return TRANSFER_ERR_TLS;
    }
    int rc = conn_.open(u.host, u.port, timeout_s, &why);
    if (rc == NET_ERR_RESOLVE) {
        LOG(LVL_ERR, LOG_M_SESSION, "File server %.64s does not resolve: %s\n", u.host, why.c_str());
        return TRANSFER_ERR_RESOLVE;
    }
    if (rc != NET_OK) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can't connect to file server %.64s port %s: %s\n", u.host, u.port, why.c_str());
        return rc == NET_ERR_SOCKET ? TRANSFER_ERR_SOCKET : TRANSFER_ERR_CONNECT;
    }
    if (!u.tls)
        return TRANSFER_OK;
    // The handshake is one more exchange with the server: it gets the wait
    // of a read, so a server that accepts and then says nothing costs no
    // more than one that stalls in its reply. Each transfer is one
    // connection to a server met once: no session is kept for resumption.
    int64_t deadline = transfer_now_ms() + static_cast<int64_t>(timeout_s) * 1000;
    // The deadline was taken after the connect finished, so a slow connect does not eat into the
    // handshake's time; together they can last up to twice timeout_s.
    rc = conn_.start_tls(u.host, u.port, configured_tls_files(), nullptr, deadline, &why);
    if (rc != NET_OK) {
        LOG(LVL_ERR, LOG_M_SESSION, "TLS with the file server %.64s (%s port %s) failed: %s\n", u.host,
            conn_.peer().c_str(), u.port, why.c_str());
        // A certificate that fails verification is kept apart from other TLS failures because it
        // is reported to the ACS as an authentication failure.
        return rc == TLS_ERR_VERIFY ? TRANSFER_ERR_TLS_VERIFY : TRANSFER_ERR_TLS;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "TLS with the file server %.64s port %s: %s, certificate verified\n", u.host,
        u.port, conn_.tls_link().description().c_str());
    return TRANSFER_OK;
}

// Both kinds of failure give TRANSFER_ERR_SEND; the timeout is split off only for its log text, as
// errno would not describe it.
int TransferConn::send_all(const char *data, size_t len, int timeout_s)
{
    int rc = conn_.send_all(data, len, timeout_s);
    if (rc == NET_ERR_TIMEOUT) {
        LOG(LVL_ERR, LOG_M_SESSION, "Send to file server timed out (%zu bytes)\n", len);
        return TRANSFER_ERR_SEND;
    }
    if (rc != NET_OK) {
        LOG(LVL_ERR, LOG_M_SESSION, "Send to file server failed: %s\n", io_error().c_str());
        return TRANSFER_ERR_SEND;
    }
    return TRANSFER_OK;
}

// Meant for a failed open: only a refused certificate maps to the authentication fault, and every
// other code maps to the internal error.
int transfer_connect_fault(int open_rc)
{
    return open_rc == TRANSFER_ERR_TLS_VERIFY ? CWMP_FAULT_TRANSFER_AUTH_FAILURE : CWMP_FAULT_INTERNAL_ERROR;
}

// Call it straight after the failed operation, since without a TLS reason it reads errno, which a
// later call may change.
std::string TransferConn::io_error() const
{
    // errno says nothing useful after a TLS library call: the link keeps
    // its own reason.
    if (conn_.tls() && !conn_.tls_link().error().empty())
        return conn_.tls_link().error();
    return strerror(errno);
}

// Adds one read to the end of buf_. Returns the number of bytes, 0 when the server has closed, or
// a negative TRANSFER_ERR code. It moves pos_ back to 0, so callers must work out their buffer
// positions afresh afterwards.
int TransferConn::fill(int timeout_s, int64_t deadline_ms)
{
    // Only an unfinished line is left unconsumed: dropping what was taken
    // keeps the buffer at one read and a line however long the body runs.
    if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    int n = conn_.read_some(&buf_, READ_CHUNK, timeout_s, deadline_ms);
    if (n == NET_ERR_TIMEOUT) {
        // One timeout code covers two limits, so the clock tells them apart: past the overall
        // deadline the transfer was too long, otherwise the server fell silent for timeout_s. A
        // deadline of 0 or less is not treated as a bound here.
        if (deadline_ms > 0 && transfer_now_ms() >= deadline_ms)
            LOG(LVL_ERR, LOG_M_SESSION, "File server transfer took longer than its bound\n");
        else
            LOG(LVL_ERR, LOG_M_SESSION, "Receive error (maybe timeout): no byte from the file server in %d s\n",
                timeout_s);
        return TRANSFER_ERR_TIMEOUT;
    }
    if (n < 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Recv data from file server unsuccessfully: %s\n", io_error().c_str());
        return TRANSFER_ERR_READ;
    }
    return n;
}

// Tries to frame what is already buffered before reading more, and repeats until the head is
// whole, too long or broken off. Success removes exactly the head from the buffer.
int TransferConn::read_head(size_t max_head, int timeout_s, std::string *head)
{
    // Without an overall bound, a server sending one byte just inside each read timeout could hold
    // the head open for a very long time.
    int64_t deadline = transfer_now_ms() + static_cast<int64_t>(transfer_total_timeout()) * 1000;
    while (true) {
        http_head_frame hf;
        int r = http_frame_head(buf_.data() + pos_, buf_.size() - pos_, max_head, &hf);
        if (r == HTTP_FRAME_DONE) {
            // Only head_len bytes are consumed; whatever follows them is the start of the body and
            // is left for read_body.
            head->assign(buf_, pos_, hf.head_len);
            pos_ += hf.head_len;
            // The framing finds where the head ends; this check makes sure that its first line is
            // a usable status line.
            if (reply_status(*head) == 0) {
                LOG(LVL_ERR, LOG_M_SESSION, "File server reply is not HTTP\n");
                return TRANSFER_ERR_HEAD;
            }
            return TRANSFER_OK;
        }
        if (r == HTTP_FRAME_ERROR) {
            if (hf.fault.code == HTTP_FAULT_HEAD_LONG)
                LOG(LVL_ERR, LOG_M_SESSION, "Can't find the begining of data: reply head longer than %zu bytes\n",
                    max_head);
            else if (hf.fault.code == HTTP_FAULT_HEAD_NUL)
                LOG(LVL_ERR, LOG_M_SESSION, "File server reply head holds a NUL byte\n");
            else
                LOG(LVL_ERR, LOG_M_SESSION, "File server reply is not HTTP\n");
            return TRANSFER_ERR_HEAD;
        }
        int n = fill(timeout_s, deadline);
        if (n < 0)
            return n;
        if (n == 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "File server closed the connection before its reply head ended\n");
            return TRANSFER_ERR_CLOSED;
        }
    }
}

namespace {

// Logs why the file server's body could not be framed, in the transfer's
// words. The result for read_body.
int body_fault(const http_body_decoder &d, const std::string &head)
{
    const http_frame_fault &f = d.fault;
    std::string te;
    switch (f.code) {
    // Not logged here: the sink itself refused the data, so the server's framing is not to blame.
    case HTTP_FAULT_SINK:
        return TRANSFER_ERR_SINK;
    case HTTP_FAULT_TRUNCATED:
        // With a known count the missing bytes can be named; in the other states no number of
        // bytes still due is reported.
        if (d.state == HTTP_IN_DATA)
            LOG(LVL_ERR, LOG_M_SESSION, "File server closed the connection %zu bytes before the body's end\n",
                d.left);
        else
            LOG(LVL_ERR, LOG_M_SESSION, "File server closed the connection inside a chunked body\n");
        return TRANSFER_ERR_CLOSED;
    case HTTP_FAULT_CODING:
    case HTTP_FAULT_CODING_ORDER:
        // The fault does not supply the coding's name to this message, so it is read from the head
        // again.
        header_value(head, "Transfer-Encoding", &te);
        LOG(LVL_ERR, LOG_M_SESSION, "File server sent transfer coding \"%.32s\", which is not served\n", te.c_str());
        break;
    case HTTP_FAULT_LENGTH:
        LOG(LVL_ERR, LOG_M_SESSION, "File server sent a bad Content-Length \"%.20s\"\n", f.text);
        break;
    case HTTP_FAULT_LENGTHS_DIFFER:
        LOG(LVL_ERR, LOG_M_SESSION, "File server sent differing Content-Length values\n");
        break;
    case HTTP_FAULT_CHUNK_LINE_LONG:
        LOG(LVL_ERR, LOG_M_SESSION, "File server chunk line longer than %zu bytes\n", f.size);
        break;
    case HTTP_FAULT_CHUNK_SIZE:
    case HTTP_FAULT_CHUNK_TOO_LARGE: {
        // Drops a chunk extension before logging: "1x;a=b" is shown as "1x".
        std::string text = f.text;
        LOG(LVL_ERR, LOG_M_SESSION, "File server sent a bad chunk size \"%.20s\"\n",
            trim(text.substr(0, text.find(';'))).c_str());
        break;
    }
    case HTTP_FAULT_CHUNK_END:
        LOG(LVL_ERR, LOG_M_SESSION, "File server chunk not followed by its line end\n");
        break;
    case HTTP_FAULT_TRAILER_LONG:
        LOG(LVL_ERR, LOG_M_SESSION, "File server sent a trailer longer than %zu bytes\n", f.size);
        break;
    default:
        LOG(LVL_ERR, LOG_M_SESSION, "File server body not framed (fault %d)\n", f.code);
        break;
    }
    return TRANSFER_ERR_FRAMING;
}

// Bridges the decoder's plain callback to the std::function passed through ctx. An empty function
// accepts everything, which lets a caller read a body and discard it.
bool to_sink(void *ctx, const char *p, size_t n)
{
    const auto &sink = *static_cast<const std::function<bool(const char *, size_t)> *>(ctx);
    return !sink || sink(p, n);
}

} // namespace

// Feeds the decoder from the buffer and refills it until the body ends. Data goes to the sink
// piece by piece, so the sink may already hold part of a body when an error is returned, and the
// caller must discard it.
int TransferConn::read_body(const std::string &head, int status, int timeout_s, int64_t deadline_ms,
                            const std::function<bool(const char *, size_t)> &sink)
{
    // No ceiling here: the sink refuses a body larger than it takes.
    http_body_decoder d;
    // The status is needed as well as the head, since HTTP defines replies that have no body
    // whatever their headers say.
    if (http_body_begin(&d, head.data(), head.size(), status, SIZE_MAX) != 0)
        return body_fault(d, head);
    // The const is cast away only to fit the callback's void pointer; to_sink puts it back before
    // use.
    void *ctx = const_cast<void *>(static_cast<const void *>(&sink));
    bool closed = false;
    while (true) {
        size_t used = 0;
        // The first pass runs before any read, because a short body may have arrived whole with
        // the head; reading first would then wait for bytes that do not come.
        int r = http_body_feed(&d, buf_.data() + pos_, buf_.size() - pos_, closed, to_sink, ctx, &used);
        pos_ += used;
        if (r == HTTP_FRAME_DONE)
            return TRANSFER_OK;
        if (r == HTTP_FRAME_ERROR)
            return body_fault(d, head);
        int n = fill(timeout_s, deadline_ms);
        if (n < 0)
            return n;
        // A close is not yet a verdict: the decoder is run once more with closed set, and it tells
        // a body that ends with the connection from one cut short.
        closed = n == 0;
    }
}

// Returns the three-digit code, or 0 for a line that is not an HTTP status line. In "HTTP/1.1 200
// OK" the blank is at 8, the digits at 9 to 11, and the character at 12 must end the number.
int reply_status(const std::string &head)
{
    if (head.compare(0, 5, "HTTP/") != 0)
        return 0;
    size_t sp = head.find(' ');
    // The length test keeps the three digit reads inside the string, and the limit on sp stops a
    // blank far into the text from being taken for the one after the version.
    if (sp == std::string::npos || sp > 16 || head.size() < sp + 4)
        return 0;
    int code = 0;
    for (size_t i = sp + 1; i < sp + 4; i++) {
        if (head[i] < '0' || head[i] > '9')
            return 0;
        code = code * 10 + (head[i] - '0');
    }
    // Refuses a longer number such as "2000", which would otherwise pass as 200. A head that ends
    // right after the code is accepted.
    if (head.size() > sp + 4 && head[sp + 4] != ' ' && head[sp + 4] != '\r' && head[sp + 4] != '\n')
        return 0;
    return code;
}

// Finds the first header of that name, ignoring case, and trims its value. When there is none,
// *value is left as it was, so callers need the result or a value set beforehand.
bool header_value(const std::string &head, const char *name, std::string *value)
{
    size_t nlen = strlen(name);
    bool found = false, first = true;
    for_each_line(head, [&](const std::string &line) {
        if (first) { // the status line
            first = false;
            return true;
        }
        // The ':' must follow the name directly, so a search for "Content" does not match
        // "Content-Length: 5". The size test comes first to keep the index in range.
        if (line.size() > nlen && line[nlen] == ':' && strncasecmp(line.c_str(), name, nlen) == 0) {
            *value = trim(line.substr(nlen + 1));
            found = true;
            return false;
        }
        return true;
    });
    return found;
}

// Null user or password counts as empty. User "a" with password "b" joins to "a:b" and gives
// "Authorization: Basic YTpi", without a line end.
std::string basic_auth_line(const char *user, const char *password)
{
    std::string cred = std::string(user ? user : "") + ":" + (password ? password : "");
    std::string enc(base64_encoded_len(cred.size()) + 1, '\0');
    int n = Base64Enc(&enc[0], reinterpret_cast<const unsigned char *>(cred.data()), static_cast<int>(cred.size()));
    // Wipe the joined credentials before the memory is released.
    volatile char *p = &cred[0];
    // Writing through a volatile pointer keeps the compiler from dropping stores to a string that
    // is not read again. The ':' means cred is not empty, so &cred[0] is a real character.
    for (size_t i = 0; i < cred.size(); i++)
        p[i] = 0;
    enc.resize(static_cast<size_t>(n));
    return "Authorization: Basic " + enc;
}

namespace {

// The challenges of a 401 head: the first Digest one and the first other one.
struct Offered {
    bool any = false;
    std::string digest, other;
};

Offered offered_challenges(const std::string &head)
{
    Offered o;
    bool first = true;
    for_each_line(head, [&](const std::string &l) {
        if (first) {
            first = false;
            return true;
        }
        static const char name[] = "WWW-Authenticate:";
        if (l.size() >= sizeof name - 1 && strncasecmp(l.c_str(), name, sizeof name - 1) == 0) {
            std::string v = trim(l.substr(sizeof name - 1));
            o.any = true;
            if (o.digest.empty() && strncasecmp(v.c_str(), "Digest", 6) == 0 && (v.size() == 6 || v[6] == ' '))
                o.digest = v;
            else if (o.other.empty())
                o.other = v;
        }
        return true;
    });
    return o;
}

std::string scheme_of(const std::string &challenge) { return challenge.substr(0, challenge.find(' ')); }

} // namespace

int transfer_challenge_line(const std::string &head, const char *method, const transfer_url &u,
                            const char *user, const char *password, bool basic_ok, std::string *line)
{
    line->clear();
    Offered o = offered_challenges(head);
    if (!o.any) {
        LOG(LVL_ERR, LOG_M_SESSION, "WWW-Authenticate: can't find WWW-Authenticate\n");
        return CHALLENGE_UNUSABLE;
    }
    if (o.digest.empty()) {
        std::string scheme = scheme_of(o.other);
        if (strcasecmp(scheme.c_str(), "Basic") == 0) {
            if (!basic_ok)
                return CHALLENGE_BASIC_REFUSED;
            *line = basic_auth_line(user, password);
            return CHALLENGE_BASIC;
        }
        LOG(LVL_ERR, LOG_M_SESSION, "File server asks for authentication scheme \"%.20s\"\n", scheme.c_str());
        return CHALLENGE_OTHER;
    }
    digest_auth_info rec{};
    if (parse_digest_params(o.digest.c_str() + 6, &rec) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Get authorization information unsuccessfully\n");
        return CHALLENGE_UNUSABLE;
    }
    if (!password || !*password) {
        LOG(LVL_ERR, LOG_M_SESSION, "Password is empty\n");
        return CHALLENGE_UNUSABLE;
    }
    if (!copy_text(rec.username, user ? user : "") || !copy_text(rec.password, password) ||
        !copy_text(rec.method, method) || !copy_text(rec.uri, u.path)) {
        LOG(LVL_ERR, LOG_M_SESSION,
            "Digest answer impossible: user name (max %zu), password (max %zu) or path (max %zu) too long\n",
            sizeof rec.username - 1, sizeof rec.password - 1, sizeof rec.uri - 1);
        memset(rec.password, 0, sizeof rec.password);
        return CHALLENGE_UNUSABLE;
    }
    make_cnonce(rec.cnonce);
    copy_text(rec.nc, "00000001");
    char out[AUTH_LINE_SIZE];
    int r = get_digest_auth_info(&rec, out);
    memset(rec.password, 0, sizeof rec.password);
    if (r != 0)
        return CHALLENGE_UNUSABLE;
    *line = out;
    memset(out, 0, sizeof out);
    return CHALLENGE_DIGEST;
}

void transfer_log_downgrade(const std::string &head, const transfer_url &u)
{
    if (u.tls)
        return;
    Offered o = offered_challenges(head);
    if (o.digest.empty() && strcasecmp(scheme_of(o.other).c_str(), "Basic") == 0)
        LOG(LVL_ERR, LOG_M_SESSION,
            "File server %.64s port %s asks for Basic over plain HTTP after the Digest answer: downgrade "
            "refused, no credentials sent\n",
            u.host, u.port);
}
