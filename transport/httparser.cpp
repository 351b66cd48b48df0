// Reading the head of the ACS's HTTP replies: status line, the header lines
// the agent acts on, and the result class that tells the session what to do.
#define LOG_FILE_TAG "httparser.c"
#include "transport/httparser.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "runtime/log.h"
#include "runtime/qbuf.h"
#include "runtime/text.h"
#include "transport/auth.h"

int get_line(char *out, int size, const char *text)
{
    if (!out || size <= 0)
        return 0;
    int n = 0;
    if (text) {
        while (n < size - 1 && text[n] && text[n] != '\r' && text[n] != '\n') {
            out[n] = text[n];
            n++;
        }
    }
    out[n] = '\0';
    return n;
}

namespace {

bool starts_with_ci(const char *s, const char *prefix) { return strncasecmp(s, prefix, strlen(prefix)) == 0; }

// Start of the line after the one at s, or null when the line has no "\n".
const char *next_line(const char *s)
{
    const char *nl = strchr(s, '\n');
    return nl ? nl + 1 : nullptr;
}

const char *skip_blanks(const char *s)
{
    while (*s == ' ' || *s == '\t')
        s++;
    return s;
}

// Splits the status line into three blank-separated fields and reads the
// status code from the second. False when there are fewer than three.
bool read_status(const char *line, long *status)
{
    const char *fields[3];
    size_t lens[3];
    const char *s = line;
    for (int i = 0; i < 3; i++) {
        while (*s == ' ' || *s == '\t')
            s++;
        if (!*s)
            return false;
        fields[i] = s;
        while (*s && *s != ' ' && *s != '\t')
            s++;
        lens[i] = static_cast<size_t>(s - fields[i]);
    }
    char code[16];
    copy_text_n(code, fields[1], lens[1]);
    char *end = nullptr;
    errno = 0;
    long v = strtol(code, &end, 10);
    if (errno || end == code)
        v = 0; // no number: an unknown status, class 6
    *status = v;
    return true;
}

// Parses the Content-Length value: a plain decimal number. False for a
// missing, signed, non-numeric or absurdly large value.
bool read_content_length(const char *s, long *out)
{
    s = skip_blanks(s);
    if (*s < '0' || *s > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (errno || v < 0)
        return false;
    end = const_cast<char *>(skip_blanks(end));
    if (*end != '\0')
        return false;
    *out = v;
    return true;
}

uint8_t scan_redirect(const char *s)
{
    char line[HTTP_LINE_SIZE];
    while (s && *s) {
        if (get_line(line, sizeof line, s) == 0)
            break;
        if (starts_with_ci(line, "Location:"))
            return HTTP_REDIRECT;
        s = next_line(s);
    }
    LOG(LOG_ERR, LOG_M_SESSION, "307 reply without a Location line\n");
    return HTTP_MALFORMED;
}

uint8_t scan_challenge(const char *s)
{
    char line[HTTP_LINE_SIZE];
    char first[HTTP_LINE_SIZE] = "";
    while (s && *s) {
        if (get_line(line, sizeof line, s) == 0)
            break;
        if (starts_with_ci(line, "WWW-Authenticate:")) {
            const char *v = skip_blanks(line + strlen("WWW-Authenticate:"));
            // A server may offer several schemes in several lines; answer the
            // first one the agent speaks.
            if (strncmp(v, "Digest", 6) == 0 || strncmp(v, "Basic", 5) == 0)
                return static_cast<uint8_t>(parse_auth_challenge(v));
            if (!first[0])
                copy_text(first, v);
        }
        s = next_line(s);
    }
    if (first[0])
        return static_cast<uint8_t>(parse_auth_challenge(first));
    LOG(LOG_ERR, LOG_M_SESSION, "401 reply without a WWW-Authenticate line\n");
    return HTTP_MALFORMED;
}

uint8_t scan_ok_header(const char *s)
{
    char line[HTTP_LINE_SIZE];
    while (true) {
        if (!*s) {
            // The text ends before the empty line: the rest of the header is
            // still to come in the next read.
            LOG(LOG_DEBUG, LOG_M_SESSION, "reply header not complete yet\n");
            return HTTP_INCOMPLETE;
        }
        if (get_line(line, sizeof line, s) == 0)
            return HTTP_OK;
        if (starts_with_ci(line, "Content-Type:")) {
            if (!strstr(line, "text/xml") && !strstr(line, "text/html")) {
                LOG(LOG_ERR, LOG_M_SESSION, "reply Content-Type is not text/xml: %.80s\n", line);
                return HTTP_BAD_TYPE;
            }
        } else if (starts_with_ci(line, "Content-Length:")) {
            long len = 0;
            if (!read_content_length(line + strlen("Content-Length:"), &len) || len > QBUF_DATA_SIZE - 1) {
                LOG(LOG_ERR, LOG_M_SESSION, "reply Content-Length unusable: %.40s\n", line);
                return HTTP_MALFORMED;
            }
            if (len == 0)
                return HTTP_EMPTY;
            const char *body = strstr(s, "\r\n\r\n");
            if (!body) {
                LOG(LOG_ERR, LOG_M_SESSION, "reply has Content-Length but no header end\n");
                return HTTP_BAD_COOKIE;
            }
            body += 4;
            if (static_cast<long>(strlen(body)) < len)
                return HTTP_INCOMPLETE;
        } else if (starts_with_ci(line, "Set-Cookie2:")) {
            set_cookie = 0;
            have_cookie_flag = 1;
            if (parse_cookie(line + strlen("Set-Cookie2:"), COOKIE_KIND_SET_COOKIE2) != 0)
                return HTTP_BAD_COOKIE;
            LOG(LOG_DEBUG, LOG_M_SESSION, "Set-Cookie2 return!\n");
        } else if (starts_with_ci(line, "Set-Cookie:")) {
            have_cookie_flag = 1;
            if (parse_cookie(line + strlen("Set-Cookie:"), COOKIE_KIND_SET_COOKIE) != 0)
                return HTTP_BAD_COOKIE;
            set_cookie = 1;
        }
        s = next_line(s);
        if (!s) {
            LOG(LOG_ERR, LOG_M_SESSION, "reply header line not ended by a newline\n");
            return HTTP_MALFORMED;
        }
    }
}

} // namespace

uint8_t parse_http_header(const char *text)
{
    if (!text)
        return HTTP_MALFORMED;
    char line[HTTP_LINE_SIZE];
    if (get_line(line, sizeof line, text) == 0) {
        LOG(LOG_ERR, LOG_M_SESSION, "reply has an empty status line\n");
        return HTTP_MALFORMED;
    }
    long status = 0;
    if (!read_status(line, &status)) {
        LOG(LOG_ERR, LOG_M_SESSION, "reply status line malformed: %.80s\n", line);
        return HTTP_MALFORMED;
    }
    const char *s = next_line(text);
    if (!s) {
        LOG(LOG_ERR, LOG_M_SESSION, "reply status line not ended by a newline\n");
        return HTTP_MALFORMED;
    }
    switch (status) {
    case 200:
        return scan_ok_header(s);
    case 204:
        return HTTP_EMPTY;
    case 307:
        return scan_redirect(s);
    case 401:
        return scan_challenge(s);
    case 301:
    case 302:
        LOG(LOG_ERR, LOG_M_SESSION, "reply status %ld not followed\n", status);
        return HTTP_MALFORMED;
    default:
        LOG(LOG_ERR, LOG_M_SESSION, "reply status %ld\n", status);
        return HTTP_OTHER_STATUS;
    }
}
