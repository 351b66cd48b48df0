// Framing of the agent's HTTP POSTs to the ACS: request line, fixed header
// lines, cookie lines, Authorization, then the SOAP document serialised in
// place behind the header, and the Content-Length filled in last.
#include "transport/httpgen.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/agent_conf.h"
#include "runtime/log.h"
#include "runtime/qbuf.h"
#include "runtime/text.h"
#include "runtime/xml_handle.h"
#include "soap/soapgen.h"
#include "soap/xml_stream.h"
#include "transport/auth.h"
#include "transport/comm.h"
#include "transport/httparser.h"
#include "soap/cwmp_fault.h"

namespace {

// Room for the body length's digits, filled in when the body is written: as
// many as the largest message ceiling has.
constexpr int kLengthDigits = 9;
constexpr char kLengthPlaceholder[] = "\r\nContent-Length:         ";
static_assert(sizeof kLengthPlaceholder - 1 == sizeof "\r\nContent-Length:" - 1 + kLengthDigits,
              "placeholder width");

// Appends formatted text to buf[cap] at *len; false when it did not fit.
bool append(char *buf, size_t cap, size_t *len, const char *text)
{
    size_t n = strlen(text);
    if (*len + n >= cap)
        return false;
    memcpy(buf + *len, text, n + 1);
    *len += n;
    return true;
}

// Wipes the credentials of a configuration record when it goes out of scope.
struct ConfGuard {
    agent_conf conf;
    ConfGuard() { memset(&conf, 0, sizeof conf); }
    ~ConfGuard()
    {
        volatile char *p = reinterpret_cast<volatile char *>(&conf);
        for (size_t i = 0; i < sizeof conf; i++)
            p[i] = 0;
    }
};

// Writes the Authorization line for the current authentication state.
bool make_auth_line(AcsHttp &http, char *line)
{
    AcsAuth &auth = http.auth;
    ConfGuard g;
    if (get_agent_conf(&g.conf) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Authorization: agent configuration unreadable\n");
        return false;
    }
    if (auth.auth_status == AUTH_BASIC)
        return get_basic_auth_info(line, g.conf.acs_username, g.conf.acs_password) == 0;

    digest_auth_info &digest_auth = auth.digest_auth;
    if (!copy_text(digest_auth.username, g.conf.acs_username) ||
        !copy_text(digest_auth.password, g.conf.acs_password)) {
        LOG(LVL_ERR, LOG_M_AUTH, "ACS credentials too long for Digest, refused\n");
        memset(digest_auth.password, 0, sizeof digest_auth.password);
        return false;
    }
    // The algorithm stays what the challenge asked for (MD5 or MD5-sess).
    if (++auth.nonce_count == 0) // 2^32 requests on one nonce: never 0
        auth.nonce_count = 1;
    snprintf(digest_auth.nc, sizeof digest_auth.nc, "%08x", static_cast<unsigned>(auth.nonce_count));
    bool ok = get_digest_auth_info(&digest_auth, line) == 0;
    memset(digest_auth.password, 0, sizeof digest_auth.password);
    if (ok) {
        // From now on this ACS asking for Basic over plain HTTP is a downgrade.
        char peer[AUTH_PEER_SIZE];
        acs_peer_key(http.target, peer);
        auth_note_digest_peer(auth, peer);
    }
    return ok;
}

// Replaces the message body with a CWMP fault envelope (9004 or 9001).
// The fault carries the header the message would have carried.
int frame_fault_body(const SoapOut &header, char *body, size_t room, int code)
{
    LOG(LVL_ERR, LOG_M_SESSION, "envelope not serialised, sending fault %d instead\n", code);
    SoapOut fault;
    fault.have_soap_head = header.have_soap_head;
    memcpy(fault.header_id_val, header.header_id_val, sizeof fault.header_id_val);
    if (!gen_xml_header(fault))
        return -1;
    int len = -1;
    if (gen_method_fault(fault, "", code)) {
        len = save_xml_bounded(fault.xmlroot, body, room);
        if (len < 0)
            LOG(LVL_ERR, LOG_M_SESSION, "fault envelope did not fit either\n");
    }
    return len;
}

// Serialises the document behind the head (at offset at) into b, growing its
// data area when the message exceeds the default size. Returns the body
// length, or XML_SAVE_NO_ROOM when head and body would exceed the message
// ceiling, XML_SAVE_FAILED for other failures.
int over_ceiling(size_t total)
{
    LOG(LVL_ERR, LOG_M_SESSION, "message of %zu bytes exceeds the ceiling of %zu bytes\n", total,
        qbuf_message_ceiling());
    return XML_SAVE_NO_ROOM;
}

// The document alone (with a splice marker where a list text goes).
int save_tree(mxml_node_t *doc, qbuf *b, size_t at)
{
    int n = save_xml_bounded(doc, b->data + at, b->cap - at);
    if (n != XML_SAVE_NO_ROOM)
        return n;
    // The writer reports the size the whole document needs (its closing
    // newline included); one more pass writes it into an area that big.
    mxmlSetWrapMargin(0);
    int need = mxmlSaveString(doc, b->data + at, 1, MXML_NO_CALLBACK);
    if (need < 0)
        return XML_SAVE_FAILED;
    size_t body = static_cast<size_t>(need) > 0 ? static_cast<size_t>(need) - 1 : 0;
    if (at + body > qbuf_message_ceiling())
        return over_ceiling(at + body);
    if (qbuf_reserve(b, at + static_cast<size_t>(need) + 1) != 0)
        return XML_SAVE_FAILED;
    return save_xml_bounded(doc, b->data + at, b->cap - at);
}

int save_body(XmlSplice &splice, mxml_node_t *doc, qbuf *b, size_t at)
{
    int n = save_tree(doc, b, at);
    if (n < 0 || !xml_splice_pending(splice))
        return n;
    // A list written as text goes in where its marker was serialised: the
    // only copy of it is this one, into the send buffer.
    size_t total = at + static_cast<size_t>(n) + xml_splice_growth(splice);
    if (total > qbuf_message_ceiling())
        return over_ceiling(total);
    if (qbuf_reserve(b, total + 1) != 0)
        return XML_SAVE_FAILED;
    long len = xml_splice_apply(splice, b->data + at, static_cast<size_t>(n), b->cap - at);
    return len < 0 ? XML_SAVE_FAILED : static_cast<int>(len);
}

} // namespace

int save_xml_bounded(mxml_node_t *node, char *buf, size_t cap)
{
    if (!node || !buf || cap == 0 || cap > static_cast<size_t>(INT32_MAX))
        return XML_SAVE_FAILED;
    // The wrap margin is per thread; without this the writer folds long
    // lines, which is white space the peer did not ask for.
    mxmlSetWrapMargin(0);
    int n = mxmlSaveString(node, buf, static_cast<int>(cap), MXML_NO_CALLBACK);
    if (n < 0)
        return XML_SAVE_FAILED;
    size_t need = static_cast<size_t>(n);
    // The writer ends the document with a newline of its own; it is not part
    // of the message. When only that newline missed the buffer, the
    // document itself is complete.
    if (need < cap) {
        if (need > 0 && buf[need - 1] == '\n')
            buf[--need] = '\0';
        return static_cast<int>(need);
    }
    if (need == cap && cap >= 2 && buf[cap - 2] == '>') {
        buf[cap - 1] = '\0';
        return static_cast<int>(cap - 1);
    }
    return XML_SAVE_NO_ROOM;
}

int gen_host_value(const AcsTarget &t, char *out, size_t cap)
{
    if (!out || cap == 0)
        return -1;
    // Before the URL was read with its host name (or in a caller that only
    // knows the address), the address stands for the host.
    const char *host = t.acs_host[0] ? t.acs_host : t.acs_ip;
    bool with_port = !t.no_port_flag && t.http_port[0] && strcmp(t.http_port, "80") != 0;
    // An IPv6 address goes in brackets, as in the URL (a name has no colon).
    bool v6 = strchr(host, ':') != nullptr;
    int n = snprintf(out, cap, "%s%s%s%s%s", v6 ? "[" : "", host, v6 ? "]" : "", with_port ? ":" : "",
                     with_port ? t.http_port : "");
    if (n < 0 || static_cast<size_t>(n) >= cap) {
        out[0] = '\0';
        return -1;
    }
    return n;
}

int gen_cookie_info(const CookieJar &jar, char *out, size_t cap)
{
    if (!out || cap == 0)
        return -1;
    const session_cookie *session_cookie_array = jar.session_cookie_array;
    size_t len = 0;
    out[0] = '\0';
    std::string line;
    if (jar.set_cookie == 1) {
        line = "Cookie2: $Version=\"1\"\r\nCookie: ";
        for (int i = 0; session_cookie_array && i < MAX_COOKIE_NUM && session_cookie_array[i].name[0]; i++) {
            const session_cookie &c = session_cookie_array[i];
            if (i > 0)
                line += ';';
            line += c.name;
            line += '=';
            line += c.value;
        }
    } else {
        LOG(LVL_DEBUG, LOG_M_SESSION, "Send Set-Cookie2!\n");
        line = "Cookie: $Version=\"" + std::to_string(jar.cookie_version) + "\"";
        for (int i = 0; session_cookie_array && i < MAX_COOKIE_NUM && session_cookie_array[i].name[0]; i++) {
            const session_cookie &c = session_cookie_array[i];
            line += ';';
            line += c.name;
            line += '=';
            line += c.value;
            if (c.path[0])
                line += std::string(";$Path=") + c.path;
            if (c.domain[0])
                line += std::string(";$Domain=") + c.domain;
            if (c.port[0])
                line += std::string(";$Port=") + c.port;
        }
    }
    if (!append(out, cap, &len, line.c_str())) {
        LOG(LVL_ERR, LOG_M_SESSION, "cookie lines of %zu bytes do not fit the message\n", line.size());
        return -1;
    }
    return static_cast<int>(len);
}

int revise_http_cnt_len(char *msg, int body_len)
{
    char *ph = msg ? strstr(msg, kLengthPlaceholder) : nullptr;
    if (!ph || body_len < 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "revise_http_cnt_len: Can't find the             place of content-length\n");
        return -1;
    }
    char *spaces = ph + strlen("\r\nContent-Length:");
    char digits[16];
    int nd = snprintf(digits, sizeof digits, "%d", body_len);
    if (nd <= 0 || nd > kLengthDigits)
        return -1;
    memcpy(spaces, digits, static_cast<size_t>(nd));
    // Move the rest of the message (NUL included) up behind the digits.
    char *rest = spaces + kLengthDigits;
    memmove(spaces + nd, rest, strlen(rest) + 1);
    return 0;
}

int save_to_sendbuf(AcsHttp &http, SoapOut &out, qbuf *b)
{
    XmlTree tree(out.release());
    // A list text belongs to this document alone, whatever becomes of it.
    struct SpliceGuard {
        XmlSplice &sp;
        ~SpliceGuard() { xml_splice_drop(sp); }
    } splice_guard{out.splice};
    // The head always fits the default area; a large body grows it.
    if (!b || qbuf_reserve(b, QBUF_DATA_SIZE) != 0)
        return -1;
    char *buf = b->data;
    const size_t cap = QBUF_DATA_SIZE;
    size_t len = 0;
    buf[0] = '\0';

    char host[ACS_NAME_SIZE + HTTP_PORT_SIZE + 1];
    if (gen_host_value(http.target, host, sizeof host) < 0)
        return -1;
    char head[512];
    snprintf(head, sizeof head,
             "%s %s %s\r\nHost:%s\r\nUser-Agent:TR069_AGENT/1.0\r\nContent-Length:         \r\n"
             "Connection:keep-alive\r\nContent-Type:text/xml; charset=utf-8\r\nSOAPAction:",
             "POST", http.target.acs_path, "HTTP/1.1", host);
    if (!append(buf, cap, &len, head))
        return -1;

    // A reply whose only cookie was left out (too large) still sets the
    // flag; an empty Cookie line would tell the ACS nothing.
    const CookieJar &jar = http.cookies;
    if (jar.have_cookie_flag == 1 && jar.session_cookie_array && jar.session_cookie_array[0].name[0]) {
        // Written in place: the store may hold several kilobytes of cookies.
        if (!append(buf, cap, &len, "\r\n"))
            return -1;
        int n = gen_cookie_info(jar, buf + len, cap - len);
        if (n < 0)
            return -1;
        len += static_cast<size_t>(n);
    }
    if (http.auth.auth_status != AUTH_NONE) {
        char line[AUTH_LINE_SIZE];
        bool ok = make_auth_line(http, line) && append(buf, cap, &len, "\r\n") && append(buf, cap, &len, line);
        memset(line, 0, sizeof line);
        if (!ok)
            return -1;
    }
    if (!append(buf, cap, &len, "\r\n\r\n"))
        return -1;

    int body_len = 0;
    mxml_node_t *env = tree ? mxmlFindElement(tree.get(), tree.get(), "SOAP-ENV:Envelope", nullptr, nullptr,
                                              MXML_DESCEND)
                            : nullptr;
    if (env) {
        body_len = save_body(out.splice, tree.get(), b, len);
        buf = b->data; // the area may have moved
        if (body_len < 0)
            body_len = frame_fault_body(out, buf + len, b->cap - len, body_len == XML_SAVE_NO_ROOM ? CWMP_FAULT_RESOURCES_EXCEEDED : CWMP_FAULT_REQUEST_DENIED);
        if (body_len < 0)
            return -1;
    }
    tree.reset();

    if (revise_http_cnt_len(buf, body_len) != 0)
        return -1;
    size_t total = strlen(buf);
    if (log_enabled(LVL_DEBUG, LOG_M_SESSION)) {
        // A whole-tree answer would flood the log: its head and start suffice.
        // Masked whole first, so no secret is cut where its pattern would
        // no longer be recognised.
        constexpr size_t kLogMax = 16384;
        std::string shown = mask_secrets(buf, total);
        bool cut = shown.size() > kLogMax;
        if (cut)
            shown.resize(kLogMax);
        LOG(LVL_DEBUG, LOG_M_SESSION, "%s%s\n", shown.c_str(), cut ? " ...(message continues)" : "");
    }
    return static_cast<int>(total);
}
