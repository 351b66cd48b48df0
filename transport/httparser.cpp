// Reading the head of the ACS's HTTP replies: status line, the header lines
// the agent acts on, and the result class that tells the session what to do.
#include "transport/httparser.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

#include "runtime/log.h"
#include "runtime/qbuf.h"
#include "runtime/text.h"
#include "transport/auth.h"

// A null out or a size of 0 or less returns 0 with nothing written; a null text gives an empty
// string. A result of size - 1 may be an exact fit or a cut line.
int get_line(char *out, int size, const char *text)
{
    if (!out || size <= 0)
        return 0;
    int n = 0;
    if (text) {
        // The bound is tested before text[n] is read, so text needs no NUL within its first size -
        // 1 bytes.
        while (n < size - 1 && text[n] && text[n] != '\r' && text[n] != '\n') {
            out[n] = text[n];
            n++;
        }
    }
    out[n] = '\0';
    return n;
}

void acs_peer_key(const AcsTarget &t, char out[AUTH_PEER_SIZE])
{
    auth_peer_key(t.acs_host[0] ? t.acs_host : t.acs_ip, t.http_port, out);
}

namespace {

using std::string_view;

bool starts_with_ci(string_view s, const char *prefix)
{
    size_t n = strlen(prefix);
    // The size test comes first because a view has no terminating NUL: it keeps strncasecmp inside
    // the line.
    return s.size() >= n && strncasecmp(s.data(), prefix, n) == 0;
}

string_view skip_blanks(string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

// Reads the head of a reply line by line, by bytes: a line is the text up
// to its first CR or LF, and ends at its LF.
class HeadReader {
public:
    // Keeps only a pointer to the caller's bytes, and the lines it hands out point into them too,
    // so the text must outlive both.
    HeadReader(const char *text, size_t len) : text_(text), len_(len) {}
    enum Result { LINE, SHORT, NUL_BYTE };
    Result next(string_view *line)
    {
        const char *p = text_ + pos_;
        size_t left = len_ - pos_;
        const char *nl = static_cast<const char *>(memchr(p, '\n', left));
        size_t span = nl ? static_cast<size_t>(nl - p) : left;
        // Tested before the missing LF, so a NUL in an unfinished line is refused at once instead
        // of waiting for more bytes. The search stops at the line's LF, which leaves NUL bytes in
        // the body alone.
        if (memchr(p, '\0', span))
            return NUL_BYTE;
        if (!nl)
            return SHORT; // the rest of the head is still to come
        const char *cr = static_cast<const char *>(memchr(p, '\r', span));
        *line = string_view(p, cr ? static_cast<size_t>(cr - p) : span);
        // The step covers the whole raw line even though the view stops at the CR: "A: b\r\n"
        // yields "A: b" and moves on 6 bytes. SHORT and NUL_BYTE leave the position where it was.
        pos_ += span + 1;
        return LINE;
    }
    size_t pos() const { return pos_; }

private:
    const char *text_;
    size_t len_;
    size_t pos_ = 0;
};

// Splits the status line into three blank-separated fields and reads the
// status code from the second. False when there are fewer than three.
bool read_status(string_view line, long *status)
{
    // "HTTP/1.1 404 Not Found" splits into "HTTP/1.1", "404" and "Not"; the rest of the reason is
    // not looked at, and neither is the content of the first field.
    string_view fields[3];
    string_view s = line;
    for (auto &field : fields) {
        s = skip_blanks(s);
        if (s.empty())
            return false;
        size_t n = 0;
        while (n < s.size() && s[n] != ' ' && s[n] != '\t')
            n++;
        field = s.substr(0, n);
        s.remove_prefix(n);
    }
    char code[16];
    // strtol needs a NUL-terminated string, which a field inside the line is not.
    copy_text_n(code, fields[1].data(), fields[1].size());
    char *end = nullptr;
    // strtol sets errno only on failure, so an old value would otherwise pass for a range error.
    errno = 0;
    long v = strtol(code, &end, 10);
    if (errno || end == code)
        v = 0; // no number: an unknown status, class 6
    *status = v;
    return true;
}

// Parses the Content-Length value: a plain decimal number. False for a
// missing, signed, non-numeric or absurdly large value.
bool read_content_length(string_view s, long *out)
{
    s = skip_blanks(s);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    // With a 64-bit long, 18 digits stay below 10^18, so the sum below cannot overflow.
    if (s.empty() || s.size() > 18)
        return false;
    long v = 0;
    for (char c : s) {
        // Refuses signs and inner blanks as well, so a list such as "5, 5" is not read as 5.
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

// The lines of a complete head, after the status line.
struct Head {
    // Views into the reply text, not copies; valid only while that buffer is.
    std::vector<string_view> lines;
    size_t length = 0; // bytes up to and including the blank line
};

// Collects the header lines up to the blank line. A line longer than
// HTTP_LINE_SIZE - 1 is logged and left out.
uint8_t read_head(HeadReader *reader, Head *head)
{
    while (true) {
        string_view line;
        switch (reader->next(&line)) {
        case HeadReader::SHORT:
            LOG(LVL_DEBUG, LOG_M_SESSION, "reply header not complete yet\n");
            return HTTP_INCOMPLETE;
        case HeadReader::NUL_BYTE:
            LOG(LVL_ERR, LOG_M_SESSION, "reply header holds a NUL byte\n");
            return HTTP_MALFORMED;
        case HeadReader::LINE:
            break;
        }
        if (line.empty()) {
            head->length = reader->pos();
            return HTTP_OK;
        }
        if (line.size() >= static_cast<size_t>(HTTP_LINE_SIZE)) {
            // Its name only: the value may be a cookie or a challenge.
            LOG(LVL_ERR, LOG_M_SESSION, "reply header line of %zu bytes longer than %d, skipped: %.40s\n",
                line.size(), HTTP_LINE_SIZE - 1, std::string(line.substr(0, line.find(':'))).c_str());
            continue;
        }
        head->lines.push_back(line);
    }
}

// Only the presence of the line counts here; its value is neither read nor stored.
uint8_t scan_redirect(const Head &head)
{
    for (string_view line : head.lines)
        if (starts_with_ci(line, "Location:"))
            return HTTP_REDIRECT;
    LOG(LVL_ERR, LOG_M_SESSION, "307 reply without a Location line\n");
    return HTTP_MALFORMED;
}

// A server may offer several challenges in several lines: the first Digest
// one the agent can answer correctly is taken, and only when there is none
// the first other one (Basic): Digest never shows the password.
uint8_t scan_challenge(AcsHttp &http, const Head &head)
{
    const AcsTarget &t = http.target;
    char peer[AUTH_PEER_SIZE];
    acs_peer_key(t, peer);
    const char *plain_peer = t.conn_mode_flag == 1 ? nullptr : peer;
    bool seen = false;
    for (int pass = 0; pass < 2; pass++) {
        for (string_view line : head.lines) {
            if (!starts_with_ci(line, "WWW-Authenticate:"))
                continue;
            seen = true;
            std::string value(line.substr(strlen("WWW-Authenticate:")));
            size_t scheme = value.find_first_not_of(" \t");
            bool digest = scheme != std::string::npos && strncasecmp(value.c_str() + scheme, "Digest", 6) == 0 &&
                          (value.size() == scheme + 6 || value[scheme + 6] == ' ' || value[scheme + 6] == '\t');
            if (digest != (pass == 0))
                continue;
            if (parse_auth_challenge(http.auth, t.acs_path, value.c_str(), plain_peer) == 1)
                return HTTP_AUTH;
        }
    }
    if (seen)
        LOG(LVL_ERR, LOG_M_SESSION, "401 reply without a usable challenge\n");
    else
        LOG(LVL_ERR, LOG_M_SESSION, "401 reply without a WWW-Authenticate line\n");
    return HTTP_MALFORMED;
}

// Lines take effect in the order received, and the first one with a result other than HTTP_OK ends
// the scan. Cookies stored from earlier lines stay in the jar.
uint8_t scan_ok_header(CookieJar &jar, const Head &head, size_t body_len)
{
    for (string_view line : head.lines) {
        if (starts_with_ci(line, "Content-Type:")) {
            // A case-sensitive search of the whole line, so parameters such as "; charset=utf-8"
            // do no harm. A reply with no Content-Type line passes.
            if (line.find("text/xml") == string_view::npos && line.find("text/html") == string_view::npos) {
                LOG(LVL_ERR, LOG_M_SESSION, "reply Content-Type is not text/xml: %.80s\n",
                    std::string(line.substr(0, 80)).c_str());
                return HTTP_BAD_TYPE;
            }
        } else if (starts_with_ci(line, "Content-Length:")) {
            long len = 0;
            if (!read_content_length(line.substr(strlen("Content-Length:")), &len) ||
                static_cast<unsigned long>(len) > qbuf_message_ceiling()) {
                LOG(LVL_ERR, LOG_M_SESSION, "reply Content-Length unusable: %.40s\n",
                    std::string(line.substr(0, 40)).c_str());
                return HTTP_MALFORMED;
            }
            if (len == 0)
                return HTTP_EMPTY;
            // With a length of 500, a body of 320 bytes is incomplete, while 500 or more passes.
            // Without a Content-Length line the body size is not checked.
            if (body_len < static_cast<size_t>(len))
                return HTTP_INCOMPLETE;
        } else if (starts_with_ci(line, "Set-Cookie2:")) {
            // Selects the cookie form of later requests: gen_cookie_info writes $Version, $Path
            // and the like in the Cookie line unless set_cookie is 1. When a reply has both kinds
            // of line, the last one parsed decides.
            jar.set_cookie = 0;
            jar.have_cookie_flag = 1;
            std::string value(line.substr(strlen("Set-Cookie2:")));
            int r = parse_cookie(jar, value.c_str(), COOKIE_KIND_SET_COOKIE2);
            if (r == COOKIE_BAD)
                return HTTP_BAD_COOKIE;
            if (r == COOKIE_SKIPPED)
                LOG(LVL_ERR, LOG_M_SESSION, "Set-Cookie2: a cookie did not fit and was left out\n");
            LOG(LVL_DEBUG, LOG_M_SESSION, "Set-Cookie2 return!\n");
        } else if (starts_with_ci(line, "Set-Cookie:")) {
            jar.have_cookie_flag = 1;
            std::string value(line.substr(strlen("Set-Cookie:")));
            int r = parse_cookie(jar, value.c_str(), COOKIE_KIND_SET_COOKIE);
            if (r == COOKIE_BAD)
                return HTTP_BAD_COOKIE;
            if (r == COOKIE_SKIPPED)
                LOG(LVL_ERR, LOG_M_SESSION, "Set-Cookie: the cookie did not fit and was left out\n");
            // Set only after the parse, so an unparsable cookie leaves the earlier form in place.
            jar.set_cookie = 1;
        }
    }
    return HTTP_OK;
}

} // namespace

uint8_t parse_http_header(AcsHttp &http, const char *text, size_t len)
{
    if (!text || len == 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "reply is empty\n");
        return HTTP_MALFORMED;
    }
    HeadReader reader(text, len);
    string_view status_line;
    switch (reader.next(&status_line)) {
    case HeadReader::SHORT:
        LOG(LVL_DEBUG, LOG_M_SESSION, "reply status line not complete yet\n");
        return HTTP_INCOMPLETE;
    case HeadReader::NUL_BYTE:
        LOG(LVL_ERR, LOG_M_SESSION, "reply status line holds a NUL byte\n");
        return HTTP_MALFORMED;
    case HeadReader::LINE:
        break;
    }
    if (status_line.empty()) {
        LOG(LVL_ERR, LOG_M_SESSION, "reply has an empty status line\n");
        return HTTP_MALFORMED;
    }
    long status = 0;
    if (!read_status(status_line, &status)) {
        LOG(LVL_ERR, LOG_M_SESSION, "reply status line malformed: %.80s\n",
            std::string(status_line.substr(0, 80)).c_str());
        return HTTP_MALFORMED;
    }
    // Statuses other than these three are settled by the status line alone, even when the rest of
    // the head has not arrived.
    switch (status) {
    case 200:
    case 307:
    case 401:
        break;
    case 204:
        return HTTP_EMPTY;
    case 301:
    case 302:
        LOG(LVL_ERR, LOG_M_SESSION, "reply status %ld not followed\n", status);
        return HTTP_MALFORMED;
    default:
        LOG(LVL_ERR, LOG_M_SESSION, "reply status %ld\n", status);
        return HTTP_OTHER_STATUS;
    }

    Head head;
    // The same reader goes on behind the status line, so that line is not among the collected
    // ones.
    uint8_t r = read_head(&reader, &head);
    if (r != HTTP_OK)
        return r;
    if (status == 307)
        return scan_redirect(head);
    if (status == 401)
        return scan_challenge(http, head);
    // Cannot wrap below zero: the reader never moves past len.
    return scan_ok_header(http.cookies, head, len - head.length);
}

uint8_t parse_http_header(AcsHttp &http, const char *text)
{
    // A null text becomes length 0 and so HTTP_MALFORMED. A body holding a NUL byte counts only up
    // to it; such replies need the overload that takes a length.
    return parse_http_header(http, text, text ? strlen(text) : 0);
}
