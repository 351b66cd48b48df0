// Reading a connection request: the request line, the Digest Authorization
// line and its check, and the two replies. No sockets here, so all of it is
// tested and fuzzed on plain bytes.
#include "connreq/conn_req.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "runtime/log.h"
#include "runtime/text.h"
#include "transport/auth.h"

namespace {

// A bounded view of the request text.
struct Span {
    // Points into the caller's buffer without owning it and has no NUL at its end, so it is valid
    // only while that buffer lives and must be read by length.
    const char *p;
    size_t n;
};

bool blank(char c) { return c == ' ' || c == '\t'; }

Span trim(Span s)
{
    while (s.n > 0 && blank(s.p[0])) {
        s.p++;
        s.n--;
    }
    // A span of blanks alone reaches n == 0 in the first loop; the n > 0 test here then keeps
    // s.p[s.n - 1] from reading before the span.
    while (s.n > 0 && blank(s.p[s.n - 1]))
        s.n--;
    return s;
}

bool equals(Span s, const char *word)
{
    // The lengths are compared first, so memcmp stays inside the span and "non" does not pass for
    // "nonce". Case counts.
    size_t n = strlen(word);
    return s.n == n && memcmp(s.p, word, n) == 0;
}

// Client text for a log line: printable ASCII only, cut to the buffer.
void printable(Span s, char *out, size_t cap)
{
    // The NUL is written even for an empty span, so cap must be at least 1.
    size_t o = 0;
    for (size_t i = 0; i < s.n && o + 1 < cap; i++)
        out[o++] = (s.p[i] >= 0x20 && s.p[i] < 0x7f) ? s.p[i] : '?';
    out[o] = '\0';
}

// Splits text into lines ending in "\n" (a "\r" before it is dropped); the
// last line may end with the text.
class Lines {
public:
    Lines(const char *text, size_t len) : p_(text), end_(text + len) {}
    bool next(Span *line)
    {
        // Text that ends in a newline gives no extra empty line: "GET\r\n\r\n" yields "GET", then
        // an empty line, then false.
        if (p_ >= end_)
            return false;
        const char *nl = static_cast<const char *>(memchr(p_, '\n', static_cast<size_t>(end_ - p_)));
        const char *stop = nl ? nl : end_;
        line->p = p_;
        line->n = static_cast<size_t>(stop - p_);
        if (line->n > 0 && line->p[line->n - 1] == '\r')
            line->n--;
        p_ = nl ? nl + 1 : end_;
        return true;
    }

private:
    const char *p_;
    const char *end_;
};

// The Authorization parameters that are kept, in one table.
using AuthField = char (conn_req_auth::*)[CR_PARAM_SIZE];
// Pairs a name with a pointer to the member that stores it, so the parser needs no branch per
// name. A new parameter takes a row in the table and a conn_req_auth array of CR_PARAM_SIZE.
struct AuthParam {
    const char *name;
    AuthField field;
};
const AuthParam kAuthParams[] = {
    {"username", &conn_req_auth::username}, {"realm", &conn_req_auth::realm},
    {"qop", &conn_req_auth::qop},           {"algorithm", &conn_req_auth::algorithm},
    {"uri", &conn_req_auth::uri},           {"nonce", &conn_req_auth::nonce},
    {"nc", &conn_req_auth::nc},             {"cnonce", &conn_req_auth::cnonce},
    {"response", &conn_req_auth::response},
};
constexpr size_t kAuthParamCount = sizeof kAuthParams / sizeof kAuthParams[0];

// Index of a kept parameter in kAuthParams, or -1.
int auth_param_index(Span name)
{
    for (size_t i = 0; i < kAuthParamCount; i++)
        if (equals(name, kAuthParams[i].name))
            return static_cast<int>(i);
    return -1;
}

// The parameters after "Digest": name = value pairs separated by commas,
// values quoted (backslash escapes honoured) or not. 0, or -1 (logged).
int parse_digest_params(Span s, conn_req_auth *auth)
{
    const char *p = s.p;
    const char *end = s.p + s.n;
    bool seen[kAuthParamCount] = {};
    for (;;) {
        // Commas are skipped along with blanks, so "a=1,, b=2," is accepted. Running out of text
        // here is the one successful exit, and "Digest" with no parameters takes it too, leaving
        // the fields empty.
        while (p < end && (blank(*p) || *p == ','))
            p++;
        if (p >= end)
            return 0;
        const char *name_start = p;
        // Stopping at a comma as well makes "realm, nonce=x" fail on "realm" instead of reading
        // "realm, nonce" as one name.
        while (p < end && *p != '=' && *p != ',')
            p++;
        Span name = trim(Span{name_start, static_cast<size_t>(p - name_start)});
        char name_text[CR_PARAM_SIZE];
        printable(name, name_text, sizeof name_text);
        if (p >= end || *p != '=' || name.n == 0) {
            LOG(LVL_ERR, LOG_M_CRS, "Authorization parameter \"%s\" has no value\n", name_text);
            return -1;
        }
        p++; // '='
        while (p < end && blank(*p))
            p++;
        char value[CR_PARAM_SIZE];
        size_t vn = 0;
        // Only noted here and judged once the name is looked up: the value must be consumed to its
        // end in any case, and an overlong value of an unrecognized parameter does no harm.
        bool too_long = false;
        if (p < end && *p == '"') {
            p++;
            bool closed = false;
            while (p < end) {
                char c = *p++;
                if (c == '"') {
                    closed = true;
                    break;
                }
                // The character after a backslash is taken literally, so \" puts a quote into the
                // value instead of closing it.
                if (c == '\\' && p < end)
                    c = *p++;
                // One byte stays free for the NUL: 99 characters fit, and the 100th sets too_long.
                if (vn + 1 < sizeof value)
                    value[vn++] = c;
                else
                    too_long = true;
            }
            if (!closed) {
                LOG(LVL_ERR, LOG_M_CRS, "Authorization parameter %s has an unterminated quote\n", name_text);
                return -1;
            }
        } else {
            const char *v = p;
            while (p < end && *p != ',')
                p++;
            Span t = trim(Span{v, static_cast<size_t>(p - v)});
            too_long = t.n >= sizeof value;
            // An overlong value copies nothing, which keeps the memcpy below within value.
            vn = too_long ? 0 : t.n;
            memcpy(value, t.p, vn);
        }
        value[vn] = '\0';
        int idx = auth_param_index(name);
        if (idx < 0) {
            LOG(LVL_DEBUG, LOG_M_CRS, "unrecognized: %s\n", name_text);
            continue;
        }
        if (too_long) {
            LOG(LVL_ERR, LOG_M_CRS, "Authorization parameter %s longer than %zu characters\n", name_text,
                CR_PARAM_SIZE - 1);
            return -1;
        }
        // A repeated parameter refuses the request, so neither copy silently wins. The flag is
        // needed because an empty field could also mean a first value that was empty.
        if (seen[idx]) {
            LOG(LVL_ERR, LOG_M_CRS, "Authorization parameter %s given twice\n", name_text);
            return -1;
        }
        seen[idx] = true;
        char *field = auth->*kAuthParams[idx].field;
        copy_text(field, CR_PARAM_SIZE, value);
        // The response is the one value that helps guess the password offline.
        if (equals(name, "response"))
            LOG(LVL_DEBUG, LOG_M_CRS, "name : %s\n", name_text);
        else
            LOG(LVL_DEBUG, LOG_M_CRS, "name : %s, value : %s\n", name_text, field);
    }
}

bool starts_with_nocase(Span s, const char *prefix)
{
    // The length test comes first because the span may be shorter than the prefix and has no NUL
    // to stop the comparison.
    size_t n = strlen(prefix);
    return s.n >= n && strncasecmp(s.p, prefix, n) == 0;
}

// Constant-time comparison of two NUL-terminated texts.
bool same_secret(const char *a, const char *b)
{
    size_t na = strlen(a);
    size_t nb = strlen(b);
    // A length difference is recorded up front, so "abc" never equals "abcd" although the loop
    // covers only the shorter text. The loop has no early exit, so its time does not show where
    // the first mismatch lies.
    unsigned diff = na != nb;
    for (size_t i = 0; i < na && i < nb; i++)
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return diff == 0;
}

} // namespace

// Checks the request line first, then looks for the first Authorization line, which alone decides
// the result. After a refusal *out may already hold the method, target or some parameters, so
// callers must go by the return value.
int parse_conn_req(const char *text, size_t len, conn_req *out)
{
    memset(out, 0, sizeof *out);
    if (!text)
        return CR_PARSE_REFUSED;
    // With no NUL inside any span, the strcmp tests on the copied method and target judge the same
    // characters that the spans hold.
    len = strnlen(text, len);
    Lines lines(text, len);
    Span line;
    if (!lines.next(&line) || line.n == 0) {
        LOG(LVL_ERR, LOG_M_CRS, "Empty request line\n");
        return CR_PARSE_REFUSED;
    }
    if (line.n >= CR_LINE_SIZE) {
        LOG(LVL_ERR, LOG_M_CRS, "Request line longer than %zu characters\n", CR_LINE_SIZE - 1);
        return CR_PARSE_REFUSED;
    }
    // Method, blanks, target, blank, and the version (not examined).
    const char *p = line.p;
    const char *end = line.p + line.n;
    while (p < end && blank(*p))
        p++;
    const char *m = p;
    while (p < end && !blank(*p))
        p++;
    Span method{m, static_cast<size_t>(p - m)};
    while (p < end && blank(*p))
        p++;
    const char *t = p;
    while (p < end && !blank(*p))
        p++;
    Span target{t, static_cast<size_t>(p - t)};
    char shown[CR_LINE_SIZE];
    // p >= end means that nothing follows the target: "GET /0" is malformed, while "GET /0
    // HTTP/1.1" leaves p on the blank after "/0".
    if (method.n == 0 || target.n == 0 || p >= end) {
        printable(line, shown, sizeof shown);
        LOG(LVL_ERR, LOG_M_CRS, "Malformed request line \"%s\"\n", shown);
        return CR_PARSE_REFUSED;
    }
    // Both sizes include the NUL, so the longest accepted method has 9 characters and the longest
    // target 63.
    if (method.n >= CR_METHOD_SIZE || target.n >= CR_TARGET_SIZE) {
        LOG(LVL_ERR, LOG_M_CRS, "Request method or target too long\n");
        return CR_PARSE_REFUSED;
    }
    copy_text_n(out->method, method.p, method.n);
    copy_text_n(out->target, target.p, target.n);
    if (strcmp(out->method, "GET") != 0) {
        printable(method, shown, sizeof shown);
        LOG(LVL_ERR, LOG_M_CRS, "NOT GET request.\n");
        LOG(LVL_ERR, LOG_M_CRS, "Method %s refused\n", shown);
        return CR_PARSE_REFUSED;
    }
    if (strcmp(out->target, CR_PATH) != 0) {
        printable(target, shown, sizeof shown);
        LOG(LVL_ERR, LOG_M_CRS, "Request for %s refused: only %s is served\n", shown, CR_PATH);
        return CR_PARSE_REFUSED;
    }
    while (lines.next(&line)) {
        // The blank line ends the headers, so an Authorization line in a body is not looked at.
        if (line.n == 0)
            break;
        if (!starts_with_nocase(line, "Authorization:"))
            continue;
        LOG(LVL_DEBUG, LOG_M_CRS, "Receive an Authorization header line, parse it\n");
        // 14 is the length of "Authorization:". The prefix test above guarantees at least that
        // many characters, so the subtraction cannot wrap.
        Span value = trim(Span{line.p + 14, line.n - 14});
        // The scheme must be a whole word: "Digest" alone or followed by a blank passes,
        // "Digestive" does not. The length tests come first so that value.p[6] is read only when
        // it exists.
        if (value.n < 6 || memcmp(value.p, "Digest", 6) != 0 || (value.n > 6 && !blank(value.p[6]))) {
            LOG(LVL_ERR, LOG_M_CRS, "Not a digest authorization.\n");
            return CR_PARSE_REFUSED;
        }
        if (parse_digest_params(Span{value.p + 6, value.n - 6}, &out->auth) != 0)
            return CR_PARSE_REFUSED;
        return CR_PARSE_DIGEST;
    }
    return CR_PARSE_NO_AUTH;
}

// Computes the response the client should have sent from the configured password and the client's
// own nc, cnonce and uri, then compares the two. user and password must not be null.
bool conn_req_authentic(const conn_req_auth *a, const char *server_nonce, const char *user,
                        const char *password)
{
    // An absent nonce parameter is stored as an empty string, so without this test it would match
    // an empty server nonce.
    if (!server_nonce || !server_nonce[0])
        return false;
    // A missing algorithm means MD5 (RFC 7616); anything else is refused.
    const char *algorithm = a->algorithm[0] ? a->algorithm : "MD5";
    // Unlike algorithm, qop has no default: a request without it fails here.
    if (strcmp(a->realm, CR_REALM) != 0 || strcmp(algorithm, "MD5") != 0 || strcmp(a->qop, "auth") != 0 ||
        strcmp(a->nonce, server_nonce) != 0 || strcmp(a->username, user) != 0)
        return false;
    HASHHEX ha1;
    HASHHEX expected;
    HASHHEX entity = "";
    DigestCalcHA1(algorithm, a->username, a->realm, password, a->nonce, a->cnonce, ha1);
    // The method can be fixed because parse_conn_req refuses everything but GET.
    DigestCalcResponse(ha1, a->nonce, a->nc, a->cnonce, a->qop, "GET", a->uri, entity, expected);
    bool ok = same_secret(a->response, expected);
    // HA1 can stand in for the password within this realm, so it is not left on the stack. A plain
    // memset of a variable that is no longer used could be optimised away.
    explicit_bzero(ha1, sizeof ha1);
    return ok;
}

int cr_reply_401(char *out, size_t cap, const char *date, const char *nonce, bool stale)
{
    int n = snprintf(out, cap,
                     "HTTP/1.1 401 Authorization Required\r\nDate: %s\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\n"
                     "WWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\", algorithm=%s, domain=\"%s\", qop=\"%s\"%s\r\n"
                     "Vary: accept-language\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nConnection: close\r\n"
                     "Content-Type: text/html; charset=ISO-8859-1\r\n\r\n",
                     date, CR_REALM, nonce, "MD5", "/", "auth", stale ? ", stale=true" : "");
    return (n < 0 || static_cast<size_t>(n) >= cap) ? -1 : n;
}

int cr_reply_200(char *out, size_t cap, const char *date)
{
    // An array, not a pointer, so that sizeof gives the Content-Length: 22 bytes with the NUL,
    // less one, is 21.
    static const char body[] = "Connection Request OK";
    int n = snprintf(out, cap,
                     "HTTP/1.1 200 OK\r\nDate: %s\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\nContent-Length: %d\r\n"
                     "Connection: close\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n\r\n%s",
                     date, static_cast<int>(sizeof body - 1), body);
    return (n < 0 || static_cast<size_t>(n) >= cap) ? -1 : n;
}

// Scans from the start on each call, so read_head finds a blank line even when it arrives split
// over two reads. For "GET /0 x\r\n\r\n" the newline at index 9 is followed by "\r\n", which gives
// *head_len = 12. On false *head_len is left alone.
bool cr_head_complete(const char *text, size_t len, size_t *head_len)
{
    for (size_t i = 0; i < len; i++) {
        if (text[i] != '\n')
            continue;
        // The bounds test makes a newline that is the last byte so far count as incomplete until
        // more arrives.
        if (i + 1 < len && text[i + 1] == '\n') {
            *head_len = i + 2;
            return true;
        }
        if (i + 2 < len && text[i + 1] == '\r' && text[i + 2] == '\n') {
            *head_len = i + 3;
            return true;
        }
    }
    return false;
}
