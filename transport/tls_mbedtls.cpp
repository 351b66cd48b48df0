// TlsLink over Mbed TLS 2.28 (CWMP_TLS=mbedtls), the library OpenWrt ships.
// Mbed TLS 2.28 speaks TLS 1.2 at most, so a server that offers only TLS 1.3
// is refused with a reason saying so; everything else behaves as the
// OpenSSL build does, reasons included.
//
// Each connection gets its own configuration, certificate chains and key,
// loaded at the handshake, so a changed ca_cert/cl_cert/cl_key takes effect
// at the next connection without any reload step. Only the random generator
// is shared by the whole process.
#include "transport/tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/version.h>
#include <mbedtls/x509_crt.h>

#include "runtime/log.h"
#include "transport/net_conn.h"
#include "transport/tls_files.h"

#if MBEDTLS_VERSION_MAJOR != 2
#error "tls_mbedtls.cpp is written for the Mbed TLS 2.x API (2.28); Mbed TLS 3 renamed and hid parts of it"
#endif

namespace {

// Owns one Mbed TLS context: initialised on construction, freed on
// destruction, never copied (the library keeps pointers into them).
template <typename T, void (*Init)(T *), void (*Free)(T *)>
class Owned {
public:
    Owned() { Init(&v_); }
    ~Owned() { Free(&v_); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    T *get() { return &v_; }
    const T *get() const { return &v_; }

private:
    T v_;
};

using Crt = Owned<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;
using PrivateKey = Owned<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;
using SslConfig = Owned<mbedtls_ssl_config, mbedtls_ssl_config_init, mbedtls_ssl_config_free>;
using Ssl = Owned<mbedtls_ssl_context, mbedtls_ssl_init, mbedtls_ssl_free>;
using Session = Owned<mbedtls_ssl_session, mbedtls_ssl_session_init, mbedtls_ssl_session_free>;
using Entropy = Owned<mbedtls_entropy_context, mbedtls_entropy_init, mbedtls_entropy_free>;
using CtrDrbg = Owned<mbedtls_ctr_drbg_context, mbedtls_ctr_drbg_init, mbedtls_ctr_drbg_free>;

// The library's text for an error code, with the code for a bug report.
std::string mbed_error(int ret)
{
    char text[160] = "";
    mbedtls_strerror(ret, text, sizeof text);
    char code[24];
    snprintf(code, sizeof code, " (-0x%04x)", static_cast<unsigned>(-ret));
    return std::string(text) + code;
}

// The generator every connection of the process draws from, seeded on first
// use. The installed library is built with MBEDTLS_THREADING_C, which makes
// mbedtls_ctr_drbg_random safe from several threads at once (the ACS session
// and a file transfer may handshake together); seeding is not, hence the
// lock around it.
class ProcessRng {
public:
    // The generator, or null with *why when the system gave no entropy (the
    // next handshake tries again).
    mbedtls_ctr_drbg_context *get(std::string *why)
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (seeded_)
            return drbg_.get();
        static const unsigned char custom[] = "cwmpd TLS client";
        int ret = mbedtls_ctr_drbg_seed(drbg_.get(), mbedtls_entropy_func, entropy_.get(), custom, sizeof custom - 1);
        if (ret != 0) {
            *why = "the random generator cannot be seeded: " + mbed_error(ret);
            // A failed seed leaves the context half set up: start it afresh.
            mbedtls_ctr_drbg_free(drbg_.get());
            mbedtls_ctr_drbg_init(drbg_.get());
            return nullptr;
        }
        seeded_ = true;
        return drbg_.get();
    }

private:
    std::mutex lock_;
    Entropy entropy_;
    CtrDrbg drbg_;
    bool seeded_ = false;
};

ProcessRng &process_rng()
{
    static ProcessRng rng;
    return rng;
}

// Names of the TLS alerts a server sends when it refuses a handshake.
const char *alert_name(int alert)
{
    switch (alert) {
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "certificate revoked";
    case 45: return "certificate expired";
    case 46: return "certificate unknown";
    case 47: return "illegal parameter";
    case 48: return "unknown CA";
    case 49: return "access denied";
    case 50: return "decode error";
    case 51: return "decrypt error";
    case 70: return "protocol version";
    case 71: return "insufficient security";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return nullptr;
    }
}

const char *const kNoSharedVersion = "no shared protocol version (the server offers none of TLS 1.2, the only version "
                                     "this agent's Mbed TLS 2.28 speaks; it has no TLS 1.3)";

// Printable text of a name taken from a certificate (it reaches the log).
std::string printable(const unsigned char *p, size_t len)
{
    std::string s;
    for (size_t i = 0; i < len; ++i)
        s += (p[i] >= 0x20 && p[i] < 0x7f) ? static_cast<char>(p[i]) : '?';
    return s;
}

const unsigned char kSanDns = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 2;
const unsigned char kSanIp = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;

// The host names and addresses a certificate is for, as a list for a reason
// line: its subject alternative names, else (as the library's own check
// does then) its common name.
std::string certificate_names(const mbedtls_x509_crt *crt)
{
    std::string out;
    auto add = [&out](const std::string &name) { out += (out.empty() ? "" : ", ") + name; };
    for (const mbedtls_x509_sequence *s = &crt->subject_alt_names; s && s->buf.p; s = s->next) {
        if (s->buf.tag == kSanDns) {
            add("DNS:" + printable(s->buf.p, s->buf.len));
        } else if (s->buf.tag == kSanIp && (s->buf.len == 4 || s->buf.len == 16)) {
            char text[INET6_ADDRSTRLEN] = "";
            inet_ntop(s->buf.len == 4 ? AF_INET : AF_INET6, s->buf.p, text, sizeof text);
            add(std::string("IP:") + text);
        }
    }
    if (!out.empty())
        return out;
    for (const mbedtls_x509_name *n = &crt->subject; n; n = n->next)
        if (n->oid.p && MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &n->oid) == 0)
            add("CN=" + printable(n->val.p, n->val.len));
    return out.empty() ? "no names" : out;
}

bool names_address(const mbedtls_x509_crt *crt, const unsigned char *addr, size_t len)
{
    for (const mbedtls_x509_sequence *s = &crt->subject_alt_names; s && s->buf.p; s = s->next)
        if (s->buf.tag == kSanIp && s->buf.len == len && memcmp(s->buf.p, addr, len) == 0)
            return true;
    return false;
}

} // namespace

struct TlsResume::Saved {
    Session session;
    // The files it was verified with: after a change of ca_cert or the
    // client certificate the next connection runs a full handshake, so the
    // new files are the ones that decide.
    std::string files;
};

TlsResume::TlsResume() = default;
TlsResume::~TlsResume() = default;

void TlsResume::clear()
{
    saved.reset();
    key.clear();
}

struct TlsLink::State {
    // Destroyed bottom to top: the context before the configuration, the
    // configuration before the chains and key it points at.
    Crt ca;
    Crt own_cert;
    PrivateKey own_key;
    SslConfig conf;
    Ssl ssl;

    int fd = -1;
    int sys_errno = 0; // errno of the last failed send or recv
    std::string host;
    bool host_is_ip = false;
    unsigned char addr[16] = {};
    size_t addr_len = 0;
    bool client_cert = false;

    // What the certificate check saw (the verify callback): the server's
    // certificate's flags, those of the rest of its chain, and its names.
    uint32_t leaf_flags = 0;
    uint32_t chain_flags = 0;
    std::string leaf_names;

    bool ready = false;        // the handshake finished
    bool resumed = false;      // ... on the offered session
    bool peer_closed = false;  // read_some saw the end
    bool dead = false;         // a read or write failed: the library may not be called again
    bool broken = false;       // ... with a TLS error: the session is not kept either
    bool close_sent = false;
    std::string error;

    TlsResume *resume = nullptr;
    std::string resume_key;
    std::string files;
    std::unique_ptr<TlsResume::Saved> session; // kept at close()
};

namespace {

using State = TlsLink::State;

int bio_send(void *ctx, const unsigned char *buf, size_t len)
{
    auto *st = static_cast<State *>(ctx);
    for (;;) {
        // MSG_NOSIGNAL: a peer that closed must not end the agent with SIGPIPE.
        ssize_t n = ::send(st->fd, buf, len, MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<int>(n); // len is at most one record
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return MBEDTLS_ERR_SSL_WANT_WRITE;
        st->sys_errno = errno;
        return errno == EPIPE || errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
    }
}

int bio_recv(void *ctx, unsigned char *buf, size_t len)
{
    auto *st = static_cast<State *>(ctx);
    for (;;) {
        ssize_t n = ::recv(st->fd, buf, len, 0);
        if (n >= 0)
            return static_cast<int>(n); // 0: the peer's end, which the library reports as such
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return MBEDTLS_ERR_SSL_WANT_READ;
        st->sys_errno = errno;
        return errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
    }
}

// Called for each certificate of the server's chain, the server's own last
// (depth 0). Checks an IP host against the iPAddress names (the library
// checks DNS names only, so it is given no host name then), and keeps what
// the reason of a refusal needs.
int verify_cb(void *ctx, mbedtls_x509_crt *crt, int depth, uint32_t *flags)
{
    auto *st = static_cast<State *>(ctx);
    if (depth == 0) {
        if (st->host_is_ip && !names_address(crt, st->addr, st->addr_len))
            *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
        st->leaf_flags = *flags;
        st->leaf_names = certificate_names(crt);
    } else {
        st->chain_flags |= *flags;
    }
    return 0;
}

std::string verify_reason(const State &st, uint32_t flags)
{
    uint32_t leaf = st.leaf_flags;
    uint32_t chain = st.chain_flags;
    if ((leaf | chain) == 0) // no callback ran: only the merged flags are known
        leaf = flags;
    std::vector<std::string> parts;
    uint32_t handled = 0;
    if ((leaf | chain) & MBEDTLS_X509_BADCERT_NOT_TRUSTED) {
        parts.push_back("the certificate's issuer is not trusted (unknown CA or self-signed)");
        handled |= MBEDTLS_X509_BADCERT_NOT_TRUSTED;
    }
    if (leaf & MBEDTLS_X509_BADCERT_EXPIRED)
        parts.push_back("the certificate has expired");
    else if (chain & MBEDTLS_X509_BADCERT_EXPIRED)
        parts.push_back("a CA certificate of its chain has expired");
    if (leaf & MBEDTLS_X509_BADCERT_FUTURE)
        parts.push_back("the certificate is not yet valid");
    else if (chain & MBEDTLS_X509_BADCERT_FUTURE)
        parts.push_back("a CA certificate of its chain is not yet valid");
    handled |= MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE;
    if (leaf & MBEDTLS_X509_BADCERT_CN_MISMATCH) {
        parts.push_back("the certificate does not name " + st.host + " (it names " +
                        (st.leaf_names.empty() ? std::string("nothing known") : st.leaf_names) + ")");
        handled |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
    }
    uint32_t rest = (leaf | chain | flags) & ~handled;
    if (rest != 0) {
        char info[512] = "";
        mbedtls_x509_crt_verify_info(info, sizeof info, "", rest);
        std::string line;
        for (const char *p = info; *p; ++p) {
            if (*p != '\n') {
                line += *p;
                continue;
            }
            if (!line.empty())
                parts.push_back(line);
            line.clear();
        }
        if (!line.empty())
            parts.push_back(line);
    }
    if (parts.empty())
        return "the certificate was refused";
    std::string out;
    for (const auto &p : parts)
        out += (out.empty() ? "" : "; ") + p;
    return out;
}

// The description byte of the alert the server just sent, or -1. Mbed TLS
// 2.x keeps the last record in the context's (public) fields and has no
// call that returns it.
int received_alert(const mbedtls_ssl_context *ssl)
{
    if (ssl->in_msg && ssl->in_msgtype == MBEDTLS_SSL_MSG_ALERT && ssl->in_msglen >= 2)
        return ssl->in_msg[1];
    return -1;
}

std::string alert_reason(const State &st, int alert)
{
    if (alert == 70)
        return kNoSharedVersion;
    std::string why = "the server sent a fatal alert";
    if (alert < 0)
        return why;
    const char *name = alert_name(alert);
    why += ": ";
    why += name ? name : "number";
    why += " (" + std::to_string(alert) + ")";
    bool cert_alert = alert == 42 || alert == 43 || alert == 44 || alert == 45 || alert == 46 || alert == 48 ||
                      alert == 116;
    if (!st.client_cert && (alert == 40 || alert == 42 || alert == 116))
        why += "; the server may demand a client certificate, and none is set (cl_cert, cl_key)";
    else if (st.client_cert && cert_alert)
        why += "; the server may not accept our client certificate";
    return why;
}

// The description of a plaintext alert record waiting unread on the socket
// (a handshake-time alert: type 21, length 2), or -1. Only peeks.
int unread_plain_alert(int fd)
{
    unsigned char rec[7];
    ssize_t n = recv(fd, rec, sizeof rec, MSG_PEEK | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof rec) && rec[0] == MBEDTLS_SSL_MSG_ALERT && rec[1] == 3 && rec[3] == 0 &&
        rec[4] == 2)
        return rec[6];
    return -1;
}

std::string errno_text(int e)
{
    return e ? strerror(e) : "unknown error";
}

// The result and reason of a failed handshake step.
int handshake_failure(State &st, int ret, std::string *why)
{
    uint32_t flags = mbedtls_ssl_get_verify_result(st.ssl.get());
    if (flags == 0xFFFFFFFFu)
        flags = 0;
    if (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED ||
        (ret == MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE && (flags | st.leaf_flags | st.chain_flags) != 0)) {
        *why = verify_reason(st, flags);
        return TLS_ERR_VERIFY;
    }
    switch (ret) {
    case MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE:
        *why = alert_reason(st, received_alert(st.ssl.get()));
        break;
    case MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION:
        *why = kNoSharedVersion;
        break;
    case MBEDTLS_ERR_SSL_CONN_EOF:
    case MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY:
        *why = "the server closed the connection during the handshake";
        break;
    case MBEDTLS_ERR_NET_CONN_RESET: {
        // A server that refuses our flight (no client certificate) sends its
        // alert and closes while we still write: the alert, unread, is the
        // reason rather than the broken pipe.
        int alert = unread_plain_alert(st.fd);
        *why = alert >= 0 ? alert_reason(st, alert)
                          : "the server closed the connection during the handshake (" + errno_text(st.sys_errno) + ")";
        break;
    }
    case MBEDTLS_ERR_NET_SEND_FAILED:
    case MBEDTLS_ERR_NET_RECV_FAILED:
        *why = "the connection failed during the TLS handshake: " + errno_text(st.sys_errno);
        break;
    default:
        *why = "the TLS handshake failed: " + mbed_error(ret);
        break;
    }
    return TLS_ERR_HANDSHAKE;
}

// Loads the CA certificates the server's chain must end in: the configured
// file, else the system's bundle, else the system's directory.
int load_ca(mbedtls_x509_crt *ca, const TlsFiles &files, std::string *why)
{
    if (!files.ca_file.empty()) {
        int ret = mbedtls_x509_crt_parse_file(ca, files.ca_file.c_str());
        if (ret < 0 || ca->version == 0) {
            *why = "the CA certificate file " + files.ca_file + " cannot be used: " +
                   (ret < 0 ? mbed_error(ret) : std::string("no certificate in it can be parsed"));
            return TLS_ERR_SETUP;
        }
        if (ret > 0)
            LOG(LVL_WARN, LOG_M_COMM, "%d certificate(s) of the CA file %s cannot be parsed: using the others\n", ret,
                files.ca_file.c_str());
        return 0;
    }
    // A bundle with a few certificates the library cannot parse is still
    // the system's store: the count of those is not an error here.
    std::string source;
    int ret;
    if (access(CWMP_SYSTEM_CA_FILE, F_OK) == 0) {
        source = CWMP_SYSTEM_CA_FILE;
        ret = mbedtls_x509_crt_parse_file(ca, CWMP_SYSTEM_CA_FILE);
    } else {
        source = "/etc/ssl/certs";
        ret = mbedtls_x509_crt_parse_path(ca, "/etc/ssl/certs");
    }
    if (ca->version == 0) {
        *why = "no CA certificate could be loaded from the system's store (" + source + ")" +
               (ret < 0 ? ": " + mbed_error(ret) : std::string()) + "; set ca_cert";
        return TLS_ERR_SETUP;
    }
    return 0;
}

int load_client_cert(State &st, const TlsFiles &files, std::string *why)
{
    int ret = mbedtls_x509_crt_parse_file(st.own_cert.get(), files.cert_file.c_str());
    if (ret != 0) {
        *why = "the client certificate file " + files.cert_file + " cannot be used: " +
               (ret < 0 ? mbed_error(ret) : std::string("it holds a certificate that cannot be parsed"));
        return TLS_ERR_SETUP;
    }
    // The library's reason names the fault (format, password required), never
    // the key's bytes.
    ret = mbedtls_pk_parse_keyfile(st.own_key.get(), files.key_file.c_str(), nullptr);
    if (ret != 0) {
        *why = "the client key file " + files.key_file + " cannot be used: " + mbed_error(ret);
        return TLS_ERR_SETUP;
    }
    ret = mbedtls_pk_check_pair(&st.own_cert.get()->pk, st.own_key.get());
    if (ret != 0) {
        *why = "the client key file " + files.key_file + " does not hold the key of the certificate " +
               files.cert_file;
        return TLS_ERR_SETUP;
    }
    ret = mbedtls_ssl_conf_own_cert(st.conf.get(), st.own_cert.get(), st.own_key.get());
    if (ret != 0) {
        *why = "the client certificate cannot be set up: " + mbed_error(ret);
        return TLS_ERR_SETUP;
    }
    return 0;
}

// Waits until fd is ready for what the library asked for (ret is
// MBEDTLS_ERR_SSL_WANT_READ or _WRITE), never past until_ms: 1 ready, 0 time
// is up, -1 poll failed.
int wait_for(int fd, int ret, int timeout_s, int64_t until_ms)
{
    return net_wait(fd, ret == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN, timeout_s, until_ms);
}

bool want_io(int ret)
{
    return ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE;
}

// The reason of a failed read or write after the handshake.
std::string io_reason(const State &st, int ret)
{
    switch (ret) {
    case MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE:
        return alert_reason(st, received_alert(st.ssl.get()));
    case MBEDTLS_ERR_NET_CONN_RESET:
        return "the connection was reset (" + errno_text(st.sys_errno) + ")";
    case MBEDTLS_ERR_NET_SEND_FAILED:
        return "send: " + errno_text(st.sys_errno);
    case MBEDTLS_ERR_NET_RECV_FAILED:
        return "recv: " + errno_text(st.sys_errno);
    default:
        return mbed_error(ret);
    }
}

} // namespace

TlsLink::TlsLink() = default;
TlsLink::~TlsLink() = default; // frees all without a close_notify: the socket may be gone

int TlsLink::handshake(int fd, const char *host, const char *port, const TlsFiles &files, TlsResume *resume,
                       int64_t deadline_ms, std::string *why)
{
    st_ = std::make_unique<State>();
    State &st = *st_;
    st.fd = fd;
    st.host = host;
    st.resume = resume;
    st.resume_key = tls_resume_key(host, port);
    st.files = tls_files_tag(files);

    int rc = [&]() -> int {
        bool use_client = false;
        int r = tls_check_files(files, &use_client, why);
        if (r != 0)
            return r;
        st.client_cert = use_client;
        mbedtls_ctr_drbg_context *rng = process_rng().get(why);
        if (!rng)
            return TLS_ERR_SETUP;
        r = load_ca(st.ca.get(), files, why);
        if (r != 0)
            return r;

        mbedtls_ssl_config *conf = st.conf.get();
        int ret = mbedtls_ssl_config_defaults(conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                              MBEDTLS_SSL_PRESET_DEFAULT);
        if (ret != 0) {
            *why = "the TLS configuration cannot be set up: " + mbed_error(ret);
            return TLS_ERR_SETUP;
        }
        // TLS 1.2 is both the floor and, in 2.28, the ceiling.
        mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        mbedtls_ssl_conf_max_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(conf, st.ca.get(), nullptr);
        mbedtls_ssl_conf_verify(conf, verify_cb, &st);
        mbedtls_ssl_conf_rng(conf, mbedtls_ctr_drbg_random, rng);
        mbedtls_ssl_conf_session_tickets(conf, MBEDTLS_SSL_SESSION_TICKETS_ENABLED);
        if (use_client && (r = load_client_cert(st, files, why)) != 0)
            return r;

        mbedtls_ssl_context *ssl = st.ssl.get();
        ret = mbedtls_ssl_setup(ssl, conf);
        if (ret != 0) {
            *why = "the TLS connection cannot be set up: " + mbed_error(ret);
            return TLS_ERR_SETUP;
        }
        st.host_is_ip = tls_host_address(host, st.addr, &st.addr_len);
        // An address is never sent as SNI, and the library's own name check
        // knows only DNS names: verify_cb checks addresses instead.
        if (!st.host_is_ip && (ret = mbedtls_ssl_set_hostname(ssl, host)) != 0) {
            *why = std::string("the host name ") + host + " cannot be used for TLS: " + mbed_error(ret);
            return TLS_ERR_SETUP;
        }
        mbedtls_ssl_set_bio(ssl, &st, bio_send, bio_recv, nullptr);

        const TlsResume::Saved *offered = nullptr;
        if (resume && resume->saved && resume->key == st.resume_key && resume->saved->files == st.files &&
            mbedtls_ssl_set_session(ssl, resume->saved->session.get()) == 0)
            offered = resume->saved.get();

        for (;;) {
            ret = mbedtls_ssl_handshake(ssl);
            if (ret == 0)
                break;
            if (!want_io(ret))
                return handshake_failure(st, ret, why);
            int w = wait_for(fd, ret, INT_MAX / 1000, deadline_ms);
            if (w == 0) {
                *why = "the TLS handshake did not finish within the deadline";
                return NET_ERR_TIMEOUT;
            }
            if (w < 0) {
                *why = std::string("poll failed during the TLS handshake: ") + strerror(errno);
                return TLS_ERR_HANDSHAKE;
            }
        }

        auto saved = std::make_unique<TlsResume::Saved>();
        saved->files = st.files;
        if (mbedtls_ssl_get_session(ssl, saved->session.get()) == 0) {
            // A resumed session keeps the offered master secret; a full
            // handshake always makes a new one.
            st.resumed = offered && memcmp(saved->session.get()->master, offered->session.get()->master,
                                           sizeof saved->session.get()->master) == 0;
            st.session = std::move(saved);
        }
        return NET_OK;
    }();

    if (rc != NET_OK) {
        // The session that led here is not offered again.
        if (resume && resume->key == st.resume_key)
            resume->clear();
        st_.reset();
        return rc;
    }
    st.ready = true;
    return NET_OK;
}

int TlsLink::send_all(const char *data, size_t len, int timeout_s)
{
    if (!active()) {
        if (st_)
            st_->error = "no TLS connection";
        return NET_ERR_SEND;
    }
    State &st = *st_;
    if (st.dead)
        return NET_ERR_SEND; // error() still says why
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    size_t off = 0;
    while (off < len) {
        // After WANT_*, the library wants the very same arguments again.
        int ret = mbedtls_ssl_write(st.ssl.get(), p + off, len - off);
        if (ret > 0) {
            off += static_cast<size_t>(ret);
            continue;
        }
        if (!want_io(ret)) {
            st.error = io_reason(st, ret);
            st.dead = true;
            st.broken = ret != MBEDTLS_ERR_NET_CONN_RESET && ret != MBEDTLS_ERR_NET_SEND_FAILED;
            return NET_ERR_SEND;
        }
        int w = wait_for(st.fd, ret, timeout_s, 0);
        if (w == 0)
            return NET_ERR_TIMEOUT;
        if (w < 0) {
            st.error = std::string("poll: ") + strerror(errno);
            return NET_ERR_SEND;
        }
    }
    return NET_OK;
}

int TlsLink::read_some(char *buf, size_t max, int timeout_s, int64_t deadline_ms)
{
    if (!active()) {
        if (st_)
            st_->error = "no TLS connection";
        return NET_ERR_READ;
    }
    State &st = *st_;
    if (st.peer_closed)
        return 0;
    if (st.dead)
        return NET_ERR_READ; // error() still says why
    if (max == 0) {
        st.error = "no room to read into";
        return NET_ERR_READ;
    }
    if (max > INT_MAX)
        max = INT_MAX;
    // One bound for the whole call, however many waits a record takes.
    int64_t until = net_now_ms() + static_cast<int64_t>(timeout_s) * 1000;
    if (deadline_ms > 0 && deadline_ms < until)
        until = deadline_ms;
    for (;;) {
        // Read before waiting: bytes of a record already taken off the
        // socket are in the library's buffer, and poll would not see them.
        int ret = mbedtls_ssl_read(st.ssl.get(), reinterpret_cast<unsigned char *>(buf), max);
        if (ret > 0)
            return ret;
        if (ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
            st.peer_closed = true;
            st.error.clear();
            return 0;
        }
        if (ret == 0 || ret == MBEDTLS_ERR_SSL_CONN_EOF) {
            st.peer_closed = true;
            st.error = "the server closed the connection without close_notify";
            return 0;
        }
        if (!want_io(ret)) {
            st.error = io_reason(st, ret);
            st.dead = true;
            st.broken = ret != MBEDTLS_ERR_NET_CONN_RESET && ret != MBEDTLS_ERR_NET_RECV_FAILED;
            return NET_ERR_READ;
        }
        int w = wait_for(st.fd, ret, INT_MAX / 1000, until);
        if (w == 0)
            return NET_ERR_TIMEOUT;
        if (w < 0) {
            st.error = std::string("poll: ") + strerror(errno);
            return NET_ERR_READ;
        }
    }
}

void TlsLink::close()
{
    if (!st_)
        return;
    State &st = *st_;
    if (st.ready && !st.close_sent && !st.dead) {
        st.close_sent = true;
        // Once, without waiting: a full send buffer means the peer is not
        // reading, and the socket is about to close anyway.
        mbedtls_ssl_close_notify(st.ssl.get());
    }
    if (st.resume) {
        if (st.ready && !st.broken && st.session) {
            st.resume->saved = std::move(st.session);
            st.resume->key = st.resume_key;
        } else if (st.resume->key == st.resume_key) {
            st.resume->clear();
        }
    }
    st_.reset();
}

bool TlsLink::active() const
{
    return st_ && st_->ready;
}

bool TlsLink::resumed() const
{
    return st_ && st_->ready && st_->resumed;
}

std::string TlsLink::description() const
{
    if (!active())
        return "";
    const char *version = mbedtls_ssl_get_version(st_->ssl.get());
    const char *suite = mbedtls_ssl_get_ciphersuite(st_->ssl.get());
    return std::string(version ? version : "?") + " " + (suite ? suite : "?");
}

const std::string &TlsLink::error() const
{
    static const std::string none;
    return st_ ? st_->error : none;
}

const char *tls_library()
{
    // The version of the library loaded, which may be newer than the headers.
    static const std::string name = [] {
        char version[32] = "";
        mbedtls_version_get_string(version);
        return std::string("Mbed TLS ") + version;
    }();
    return name.c_str();
}
