// TLS with OpenSSL 3 (CWMP_TLS=openssl): one SSL_CTX kept while the
// certificate files stay as they were (a changed CA or client certificate
// file counts from the next connection without a restart); sessions resumed
// from TlsResume.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>

#include "transport/net_conn.h"
#include "transport/tls.h"
#include "transport/tls_files.h"

namespace {

struct CtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL *s) const { SSL_free(s); }
};

// The text of the oldest error on this thread's queue, or fallback; the
// queue is cleared.
std::string library_error(const char *fallback)
{
    unsigned long e = ERR_peek_error();
    std::string text;
    if (e != 0) {
        const char *reason = ERR_reason_error_string(e);
        if (reason)
            text = reason;
        else {
            char buf[256];
            ERR_error_string_n(e, buf, sizeof buf);
            text = buf;
        }
    }
    ERR_clear_error();
    return text.empty() ? fallback : text;
}

// A name from a certificate as it may reach the log: bytes outside
// printable ASCII become '?'.
std::string printable(const unsigned char *p, size_t len)
{
    std::string s;
    for (size_t i = 0; i < len; ++i)
        s += p[i] >= 0x20 && p[i] < 0x7f ? static_cast<char>(p[i]) : '?';
    return s;
}

// A certificate's subject alternative names as "DNS:a, IP:1.2.3.4", or its
// subject CN when it has none: what a name mismatch is told with.
std::string certificate_names(X509 *cert)
{
    std::string names;
    auto *sans = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (sans) {
        for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
            const GENERAL_NAME *g = sk_GENERAL_NAME_value(sans, i);
            std::string one;
            if (g->type == GEN_DNS) {
                const ASN1_STRING *s = g->d.dNSName;
                one = "DNS:" + printable(ASN1_STRING_get0_data(s), static_cast<size_t>(ASN1_STRING_length(s)));
            } else if (g->type == GEN_IPADD) {
                const ASN1_OCTET_STRING *s = g->d.iPAddress;
                char text[64] = "";
                int family = ASN1_STRING_length(s) == 4 ? AF_INET : AF_INET6;
                if (ASN1_STRING_length(s) == 4 || ASN1_STRING_length(s) == 16)
                    inet_ntop(family, ASN1_STRING_get0_data(s), text, sizeof text);
                one = std::string("IP:") + text;
            }
            if (!one.empty())
                names += (names.empty() ? "" : ", ") + one;
        }
        GENERAL_NAMES_free(sans);
    }
    if (names.empty()) {
        char cn[256] = "";
        int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
        if (n > 0)
            names = "CN=" + printable(reinterpret_cast<const unsigned char *>(cn), static_cast<size_t>(n));
        else
            names = "no names";
    }
    return names;
}

std::string asn1_time_text(const ASN1_TIME *t)
{
    BIO *b = BIO_new(BIO_s_mem());
    if (!b)
        return "";
    std::string text;
    if (ASN1_TIME_print(b, t) == 1) {
        char *data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        if (n > 0)
            text.assign(data, static_cast<size_t>(n));
    }
    BIO_free(b);
    return text;
}

int state_index();

} // namespace

struct TlsResume::Saved {
    explicit Saved(SSL_SESSION *s) : session(s) {}
    ~Saved() { SSL_SESSION_free(session); }
    Saved(const Saved &) = delete;
    Saved &operator=(const Saved &) = delete;
    SSL_SESSION *session;
    // The certificate files that verified it: offered only while they are
    // unchanged (a resumed handshake checks no certificate).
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
    std::unique_ptr<SSL_CTX, CtxFree> ctx;
    std::unique_ptr<SSL, SslFree> ssl;
    int fd = -1;
    std::string host;
    bool done = false;    // the handshake finished
    bool broken = false;  // a fatal error: no close_notify may follow
    bool resumed = false;
    TlsResume *resume = nullptr;
    std::string key;
    std::string files; // tls_files_tag of this connection's files
    std::string error;
    std::string verify_error; // the first certificate the verifier refused, and why
};

namespace {

// The verifier's verdict on each certificate of the chain: the first refusal
// is kept in words with the certificate's names or dates, which the
// verify result alone no longer has.
int verify_callback(int ok, X509_STORE_CTX *store)
{
    if (ok)
        return ok;
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *st = ssl ? static_cast<TlsLink::State *>(SSL_get_ex_data(ssl, state_index())) : nullptr;
    if (!st || !st->verify_error.empty())
        return ok;
    int err = X509_STORE_CTX_get_error(store);
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    switch (err) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        st->verify_error = std::string("the certificate's issuer is not trusted (unknown CA or self-signed: ") +
                           X509_verify_cert_error_string(err) + ")";
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        st->verify_error = "the certificate has expired" +
                           (cert ? " (valid until " + asn1_time_text(X509_get0_notAfter(cert)) + ")" : std::string());
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        st->verify_error = "the certificate is not yet valid" +
                           (cert ? " (valid from " + asn1_time_text(X509_get0_notBefore(cert)) + ")" : std::string());
        break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        st->verify_error = "the certificate does not name " + st->host + " (it names " +
                           (cert ? certificate_names(cert) : std::string("nothing readable")) + ")";
        break;
    default:
        st->verify_error = std::string("the certificate was refused: ") + X509_verify_cert_error_string(err);
        break;
    }
    return ok;
}

int state_index()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// A key file with a pass phrase would make OpenSSL ask on the terminal: the
// agent has none, so such a key fails to load instead.
int no_password(char *, int, int, void *) { return 0; }

// OpenSSL's socket BIO writes with write(): a peer that has closed would end
// the agent with SIGPIPE. The same BIO, writing with MSG_NOSIGNAL.
int nosignal_write(BIO *b, const char *data, int len)
{
    int fd = -1;
    BIO_get_fd(b, &fd);
    errno = 0;
    ssize_t n = send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    BIO_clear_retry_flags(b);
    if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n)))
        BIO_set_retry_write(b);
    return static_cast<int>(n);
}

const BIO_METHOD *nosignal_socket()
{
    static BIO_METHOD *const method = [] {
        const BIO_METHOD *plain = BIO_s_socket();
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "socket without SIGPIPE");
        if (m) {
            BIO_meth_set_write(m, nosignal_write);
            BIO_meth_set_read(m, BIO_meth_get_read(plain));
            BIO_meth_set_puts(m, BIO_meth_get_puts(plain));
            BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(plain));
            BIO_meth_set_create(m, BIO_meth_get_create(plain));
            BIO_meth_set_destroy(m, BIO_meth_get_destroy(plain));
        }
        return m; // lives as long as the process
    }();
    return method;
}

// Waits as the library asked (SSL_ERROR_WANT_READ or _WRITE): 1 ready, 0
// the wait ran out, -1 poll failed.
int wait_for(int fd, int ssl_err, int timeout_s, int64_t deadline_ms)
{
    return net_wait(fd, ssl_err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, timeout_s, deadline_ms);
}

// Why a handshake failed that the verifier did not refuse, in words.
std::string handshake_reason(int ssl_err)
{
    unsigned long e = ERR_peek_error();
    if (e == 0) {
        ERR_clear_error();
        if (ssl_err == SSL_ERROR_SYSCALL && errno != 0)
            return std::string("the connection failed during the handshake: ") + strerror(errno);
        return "the server closed the connection during the handshake";
    }
    int reason = ERR_GET_REASON(e);
    std::string text = library_error("handshake failed");
    switch (reason) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_WRONG_SSL_VERSION:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_VERSION_TOO_LOW:
        return "no shared protocol version (the agent speaks TLS 1.2 and 1.3): " + text;
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        return "the server closed the connection during the handshake";
    default:
        break;
    }
    if (text.find("alert") != std::string::npos) {
        std::string hint = text.find("certificate") != std::string::npos || text.find("handshake failure") != std::string::npos
                               ? " (does it want a client certificate?)"
                               : "";
        return "the server ended the handshake with the alert \"" + text + "\"" + hint;
    }
    return "the handshake failed: " + text;
}

// The alert the peer sent, if one is waiting to be read ("" if none): one
// read that does not wait.
std::string pending_alert(SSL *ssl)
{
    ERR_clear_error();
    char byte;
    size_t n = 0;
    if (SSL_read_ex(ssl, &byte, 1, &n) == 1)
        return "";
    std::string text = ERR_peek_error() != 0 ? library_error("") : "";
    if (text.find("alert") == std::string::npos)
        return "";
    std::string hint = text.find("certificate") != std::string::npos ? " (does it want a client certificate?)" : "";
    return "the peer sent the alert \"" + text + "\"" + hint;
}

// A client context for these files: CA store, verification, client
// certificate. Null with *err saying why.
SSL_CTX *make_context(const TlsFiles &files, bool use_client, std::string *err)
{
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        *err = "cannot make a TLS context: " + library_error("out of memory");
        return nullptr;
    }
    SSL_CTX *c = ctx.get();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, verify_callback);
    SSL_CTX_set_default_passwd_cb(c, no_password);
    if (!files.ca_file.empty()) {
        if (SSL_CTX_load_verify_locations(c, files.ca_file.c_str(), nullptr) != 1) {
            *err = "the CA certificate file " + files.ca_file + " holds no usable certificate: " +
                   library_error("unreadable");
            return nullptr;
        }
    } else if (SSL_CTX_set_default_verify_paths(c) != 1) {
        *err = "the system's CA store cannot be used: " + library_error("unreadable");
        return nullptr;
    }
    if (use_client) {
        if (SSL_CTX_use_certificate_chain_file(c, files.cert_file.c_str()) != 1) {
            *err = "the client certificate file " + files.cert_file + " cannot be used: " + library_error("unreadable");
            return nullptr;
        }
        if (SSL_CTX_use_PrivateKey_file(c, files.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            *err = "the client key file " + files.key_file + " cannot be used (PEM, without a pass phrase): " +
                   library_error("unreadable");
            return nullptr;
        }
        if (SSL_CTX_check_private_key(c) != 1) {
            *err = "the client key " + files.key_file + " does not belong to the certificate " + files.cert_file;
            ERR_clear_error();
            return nullptr;
        }
    }
    return ctx.release();
}

// The context of the last handshake, kept while the certificate files stay
// as they were (tls_files_tag): making one (the library's set-up, the CA
// file parsed) costs more than the rest of a resumed handshake. Shared by
// the ACS session and file transfers, which may run on two threads; each
// connection holds its own reference.
SSL_CTX *shared_context(const TlsFiles &files, const std::string &tag, bool use_client, std::string *err)
{
    // A plain pointer, never freed at exit: OpenSSL's own clean-up runs
    // first then, and a context freed after it would touch freed state.
    static std::mutex lock;
    static std::string cached_tag;
    static SSL_CTX *cached = nullptr;
    std::string key = tag + (use_client ? "client" : "");
    std::lock_guard<std::mutex> hold(lock);
    if (!cached || cached_tag != key) {
        SSL_CTX *made = make_context(files, use_client, err);
        if (!made)
            return nullptr;
        SSL_CTX_free(cached);
        cached = made;
        cached_tag = key;
    }
    SSL_CTX_up_ref(cached);
    return cached;
}

} // namespace

TlsLink::TlsLink() = default;
TlsLink::~TlsLink() = default; // frees without sending: the socket may be gone

int TlsLink::handshake(int fd, const char *host, const char *port, const TlsFiles &files, TlsResume *resume,
                       int64_t deadline_ms, std::string *why)
{
    st_ = std::make_unique<State>();
    State &st = *st_;
    st.fd = fd;
    st.host = host;
    st.resume = resume;
    st.key = tls_resume_key(host, port);
    st.files = tls_files_tag(files);
    ERR_clear_error();

    bool use_client = false;
    if (int rc = tls_check_files(files, &use_client, why); rc != 0) {
        st_.reset();
        return rc;
    }
    auto fail = [&](int rc, const std::string &text) {
        *why = text;
        if (resume && resume->key == st.key)
            resume->clear(); // a session of a server that now fails is not offered again
        st_.reset();
        return rc;
    };

    std::string err;
    st.ctx.reset(shared_context(files, st.files, use_client, &err));
    if (!st.ctx)
        return fail(TLS_ERR_SETUP, err);
    SSL_CTX *ctx = st.ctx.get();

    st.ssl.reset(SSL_new(ctx));
    BIO *bio = nosignal_socket() ? BIO_new(nosignal_socket()) : nullptr;
    if (!st.ssl || !bio) {
        BIO_free(bio);
        return fail(TLS_ERR_SETUP, "cannot start TLS: " + library_error("out of memory"));
    }
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    SSL *ssl = st.ssl.get();
    SSL_set_bio(ssl, bio, bio); // the SSL owns the BIO now
    SSL_set_ex_data(ssl, state_index(), &st);
    unsigned char addr[16];
    size_t addr_len = 0;
    if (tls_host_address(host, addr, &addr_len)) {
        // An address is checked against the certificate's IP names and is
        // never sent as SNI (server names only).
        if (X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl), addr, addr_len) != 1)
            return fail(TLS_ERR_SETUP, "cannot check the address " + st.host);
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl, host) != 1 || SSL_set_tlsext_host_name(ssl, host) != 1)
            return fail(TLS_ERR_SETUP, "cannot check the name " + st.host);
    }
    bool offered = false;
    if (resume && resume->saved && resume->key == st.key && resume->saved->files == st.files) {
        offered = SSL_set_session(ssl, resume->saved->session) == 1;
        if (!offered)
            ERR_clear_error(); // a session the library refuses: a full handshake
    }

    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(ssl);
        if (r == 1)
            break;
        int err = SSL_get_error(ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            int w = wait_for(fd, err, INT_MAX / 1000, deadline_ms);
            if (w == 0)
                return fail(NET_ERR_TIMEOUT, "the TLS handshake did not finish within the deadline");
            if (w < 0)
                return fail(TLS_ERR_HANDSHAKE, std::string("poll failed: ") + strerror(errno));
            continue;
        }
        if (!st.verify_error.empty() || SSL_get_verify_result(ssl) != X509_V_OK) {
            std::string text = st.verify_error.empty()
                                   ? std::string("the certificate was refused: ") +
                                         X509_verify_cert_error_string(SSL_get_verify_result(ssl))
                                   : st.verify_error;
            ERR_clear_error();
            return fail(TLS_ERR_VERIFY, text);
        }
        return fail(TLS_ERR_HANDSHAKE, handshake_reason(err));
    }
    st.done = true;
    st.resumed = offered && SSL_session_reused(ssl) == 1;
    return NET_OK;
}

int TlsLink::send_all(const char *data, size_t len, int timeout_s)
{
    if (!st_ || !st_->done)
        return NET_ERR_SEND;
    State &st = *st_;
    size_t off = 0;
    while (off < len) {
        ERR_clear_error();
        size_t n = 0;
        int r = SSL_write_ex(st.ssl.get(), data + off, len - off, &n);
        if (r == 1) {
            off += n;
            continue;
        }
        int err = SSL_get_error(st.ssl.get(), r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            int w = wait_for(st.fd, err, timeout_s, 0);
            if (w == 0)
                return NET_ERR_TIMEOUT;
            if (w > 0)
                continue;
        }
        st.broken = true;
        st.error = err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 ? std::string(strerror(errno))
                                                                     : library_error("write failed");
        // With TLS 1.3 a server that refuses the client (no certificate,
        // an unknown one) says so in an alert after the handshake: when it
        // already arrived, it is the reason, not the reset that followed.
        std::string alert = pending_alert(st.ssl.get());
        if (!alert.empty())
            st.error = alert;
        return NET_ERR_SEND;
    }
    return NET_OK;
}

int TlsLink::read_some(char *buf, size_t max, int timeout_s, int64_t deadline_ms)
{
    if (!st_ || !st_->done)
        return NET_ERR_READ;
    State &st = *st_;
    // Bytes the library holds already are read before any wait: the socket
    // may have nothing more to say.
    for (;;) {
        ERR_clear_error();
        size_t n = 0;
        int r = SSL_read_ex(st.ssl.get(), buf, max, &n);
        if (r == 1)
            return static_cast<int>(n);
        int err = SSL_get_error(st.ssl.get(), r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            int w = wait_for(st.fd, err, timeout_s, deadline_ms);
            if (w == 0)
                return NET_ERR_TIMEOUT;
            if (w > 0)
                continue;
            st.broken = true;
            st.error = std::string("poll failed: ") + strerror(errno);
            return NET_ERR_READ;
        }
        if (err == SSL_ERROR_ZERO_RETURN)
            return 0; // close_notify
        unsigned long e = ERR_peek_error();
        st.broken = true;
        if ((err == SSL_ERROR_SYSCALL && e == 0 && errno == 0) ||
            (e != 0 && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
            // The end of the connection without close_notify: a message
            // framed by its length or chunks still tells a cut itself.
            ERR_clear_error();
            st.error = "the peer closed the connection without close_notify";
            return 0;
        }
        if (err == SSL_ERROR_SYSCALL && e == 0) {
            st.error = strerror(errno);
            return NET_ERR_READ;
        }
        std::string text = library_error("read failed");
        st.error = text.find("alert") == std::string::npos ? text
                   : "the peer sent the alert \"" + text + "\"" +
                         (text.find("certificate") != std::string::npos ? " (does it want a client certificate?)" : "");
        return NET_ERR_READ;
    }
}

void TlsLink::close()
{
    if (!st_)
        return;
    State &st = *st_;
    if (st.done && !st.broken) {
        // One close_notify; the peer's answer is not waited for: the socket
        // is closed right after.
        ERR_clear_error();
        SSL_shutdown(st.ssl.get());
        ERR_clear_error();
    }
    if (st.done && st.resume) {
        // After the replies were read, so a TLS 1.3 ticket that came with
        // them is the one kept.
        SSL_SESSION *s = SSL_get1_session(st.ssl.get());
        if (s && SSL_SESSION_is_resumable(s)) {
            st.resume->saved = std::make_unique<TlsResume::Saved>(s);
            st.resume->saved->files = st.files;
            st.resume->key = st.key;
        } else {
            SSL_SESSION_free(s);
        }
    }
    st_.reset();
}

bool TlsLink::active() const { return st_ && st_->done; }
bool TlsLink::resumed() const { return st_ && st_->resumed; }

std::string TlsLink::description() const
{
    if (!active())
        return "";
    return std::string(SSL_get_version(st_->ssl.get())) + " " + SSL_get_cipher_name(st_->ssl.get());
}

const std::string &TlsLink::error() const
{
    static const std::string none;
    return st_ ? st_->error : none;
}

const char *tls_library()
{
    // "OpenSSL 3.0.22 1 Jul 2025" without the date.
    static const std::string name = [] {
        std::string v = OpenSSL_version(OPENSSL_VERSION);
        size_t sp = v.find(' ');
        sp = sp == std::string::npos ? sp : v.find(' ', sp + 1);
        return sp == std::string::npos ? v : v.substr(0, sp);
    }();
    return name.c_str();
}
