// Framing of the ACS's HTTP replies: finds the end of one reply in the raw
// bytes of a connection, decodes a chunked body and normalises the text.
#include "transport/http_frame.h"

#include <cstdint>
#include <cstring>
#include <strings.h>
#include <utility>
#include <vector>

#include "runtime/log.h"

namespace {

// A head longer than this is not an ACS reply worth waiting for.
constexpr size_t HEAD_CAP = 16 * 1024;
// Longest chunk-size line (extensions included) and longest trailer line.
constexpr size_t CHUNK_LINE_CAP = 4096;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b]))
        b++;
    while (e > b && is_blank(s[e - 1]))
        e--;
    return s.substr(b, e - b);
}

// The comma-separated elements of a header value, trimmed; empty ones dropped.
std::vector<std::string> split_list(const std::string &value)
{
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos)
            comma = value.size();
        std::string item = trim(value.substr(start, comma - start));
        if (!item.empty())
            items.push_back(item);
        start = comma + 1;
    }
    return items;
}

bool same_ci(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

size_t add_capped(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// One header field of the head: raw byte range [begin, end) covering its line
// and any continuation lines, with terminators.
struct Field {
    size_t begin;
    size_t end;
    std::string name;  // empty for a line without a colon
    std::string value; // continuation lines joined with a space
};

// Offset just past the first empty line that follows a line end ("\n\n" or
// "\n\r\n"), searched in raw[0, n); 0 when there is none yet.
size_t find_head_end(const char *raw, size_t n)
{
    for (size_t i = 0; i + 1 < n; i++) {
        if (raw[i] != '\n')
            continue;
        if (raw[i + 1] == '\n')
            return i + 2;
        if (raw[i + 1] == '\r' && i + 2 < n && raw[i + 2] == '\n')
            return i + 3;
    }
    return 0;
}

// Reads "HTTP/x.y NNN[ reason]". Sets *is_http when the line begins with
// "HTTP/", the version when it is readable, and returns the code or 0.
int read_status_line(const std::string &line, bool *is_http, int *major, int *minor)
{
    *is_http = line.compare(0, 5, "HTTP/") == 0;
    *major = 1;
    *minor = 1;
    if (!*is_http)
        return 0;
    size_t i = 5;
    int ma = 0, mi = 0;
    size_t start = i;
    while (i < line.size() && is_digit(line[i]) && i - start < 3)
        ma = ma * 10 + (line[i++] - '0');
    if (i == start || i >= line.size() || line[i] != '.')
        return 0;
    start = ++i;
    while (i < line.size() && is_digit(line[i]) && i - start < 3)
        mi = mi * 10 + (line[i++] - '0');
    if (i == start)
        return 0;
    *major = ma;
    *minor = mi;
    if (i >= line.size() || !is_blank(line[i]))
        return 0;
    while (i < line.size() && is_blank(line[i]))
        i++;
    int code = 0;
    for (int k = 0; k < 3; k++, i++) {
        if (i >= line.size() || !is_digit(line[i]))
            return 0;
        code = code * 10 + (line[i] - '0');
    }
    if (i < line.size() && !is_blank(line[i]))
        return 0;
    return code < 100 ? 0 : code;
}

// Decimal Content-Length element: digits only. False when not; *value is
// capped at SIZE_MAX on overflow.
bool read_decimal(const std::string &s, size_t *value)
{
    if (s.empty())
        return false;
    size_t v = 0;
    for (char c : s) {
        if (!is_digit(c))
            return false;
        size_t d = static_cast<size_t>(c - '0');
        v = v > (SIZE_MAX - d) / 10 ? SIZE_MAX : v * 10 + d;
    }
    *value = v;
    return true;
}

class Framer {
public:
    Framer(const char *raw, size_t len, bool peer_closed, size_t limit)
        : raw_(raw), len_(len), closed_(peer_closed), limit_(limit)
    {
    }
    int run(std::string *out, http_frame_info *info);

private:
    enum Mode { BODYLESS, LENGTH, CHUNKED, TO_CLOSE };

    int parse_head();
    int frame_chunked();
    int need_more(const char *where);
    size_t raw_cap() const { return add_capped(add_capped(limit_, limit_), HEAD_CAP); }
    std::string line_at(size_t begin, size_t end) const;

    const char *raw_;
    size_t len_;
    bool closed_;
    size_t limit_;

    size_t head_len_ = 0;
    size_t status_end_ = 0; // raw offset just past the status line's "\n"
    size_t blank_begin_ = 0;
    int status_ = 0;
    bool conn_close_ = false;
    std::vector<Field> fields_;
    Mode mode_ = BODYLESS;
    size_t content_length_ = 0;
    size_t out_head_ = 0; // bytes of the normalised head, without an added length line
    std::string body_;    // decoded chunked body
    size_t consumed_ = 0;
};

std::string Framer::line_at(size_t begin, size_t end) const
{
    while (end > begin && (raw_[end - 1] == '\n' || raw_[end - 1] == '\r'))
        end--;
    return std::string(raw_ + begin, end - begin);
}

// The reply is not complete: MORE, unless nothing more will come or this
// reply already holds more raw bytes than any acceptable one could.
int Framer::need_more(const char *where)
{
    if (closed_) {
        LOG(LVL_ERR, LOG_M_SESSION, "connection closed %s (%zu bytes received)\n", where, len_);
        return HTTP_FRAME_ERROR;
    }
    // Chunk lines and trailers add to the raw size without adding body; a
    // peer that sends them without end is stopped here.
    if (len_ > raw_cap()) {
        LOG(LVL_ERR, LOG_M_SESSION, "reply takes more than %zu raw bytes (%zu so far) without ending\n", raw_cap(),
            len_);
        return HTTP_FRAME_ERROR;
    }
    return HTTP_FRAME_MORE;
}

int Framer::parse_head()
{
    size_t cap = limit_ < HEAD_CAP ? limit_ : HEAD_CAP;
    size_t search = len_ < cap ? len_ : cap;
    head_len_ = find_head_end(raw_, search);
    if (head_len_ == 0) {
        if (len_ >= cap) {
            LOG(LVL_ERR, LOG_M_SESSION, "reply head not ended within %zu bytes\n", cap);
            return HTTP_FRAME_ERROR;
        }
        return need_more("before the reply head was complete");
    }
    if (memchr(raw_, '\0', head_len_)) {
        LOG(LVL_ERR, LOG_M_SESSION, "reply head holds a NUL byte\n");
        return HTTP_FRAME_ERROR;
    }
    blank_begin_ = raw_[head_len_ - 2] == '\r' ? head_len_ - 2 : head_len_ - 1;

    const char *nl = static_cast<const char *>(memchr(raw_, '\n', head_len_));
    status_end_ = static_cast<size_t>(nl - raw_) + 1;
    bool is_http = false;
    int major = 1, minor = 1;
    status_ = read_status_line(line_at(0, status_end_), &is_http, &major, &minor);
    if (!is_http) {
        LOG(LVL_ERR, LOG_M_SESSION, "reply does not begin with an HTTP status line\n");
        return HTTP_FRAME_ERROR;
    }

    // Header fields, each with its continuation lines (obsolete folding).
    for (size_t pos = status_end_; pos < blank_begin_;) {
        const char *e = static_cast<const char *>(memchr(raw_ + pos, '\n', blank_begin_ - pos));
        size_t end = e ? static_cast<size_t>(e - raw_) + 1 : blank_begin_;
        std::string line = line_at(pos, end);
        if (!line.empty() && is_blank(line[0]) && !fields_.empty()) {
            fields_.back().end = end;
            fields_.back().value += " " + trim(line);
        } else {
            Field f{pos, end, "", ""};
            size_t colon = line.find(':');
            if (colon != std::string::npos && !line.empty() && !is_blank(line[0])) {
                f.name = trim(line.substr(0, colon));
                f.value = trim(line.substr(colon + 1));
            }
            fields_.push_back(f);
        }
        pos = end;
    }

    std::vector<std::string> codings;
    std::vector<std::string> lengths;
    bool keep_alive = false;
    for (const Field &f : fields_) {
        std::vector<std::string> items = split_list(f.value);
        // An empty value still counts, as a coding or length nobody can use.
        if (items.empty())
            items.push_back("");
        if (same_ci(f.name, "Transfer-Encoding")) {
            codings.insert(codings.end(), items.begin(), items.end());
        } else if (same_ci(f.name, "Content-Length")) {
            lengths.insert(lengths.end(), items.begin(), items.end());
        } else if (same_ci(f.name, "Connection")) {
            for (const std::string &t : items) {
                if (same_ci(t, "close"))
                    conn_close_ = true;
                else if (same_ci(t, "keep-alive"))
                    keep_alive = true;
            }
        }
    }
    if (major < 1 || (major == 1 && minor == 0))
        conn_close_ = conn_close_ || !keep_alive;

    if (status_ == 0 || (status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304) {
        mode_ = BODYLESS;
    } else if (!codings.empty()) {
        // Only chunked can be undone here; a body under any other coding
        // would reach the SOAP parser still encoded.
        for (const std::string &c : codings) {
            if (!same_ci(c, "chunked") && !same_ci(c, "identity")) {
                LOG(LVL_ERR, LOG_M_SESSION, "reply Transfer-Encoding \"%.40s\" not supported\n", c.c_str());
                return HTTP_FRAME_ERROR;
            }
        }
        if (!same_ci(codings.back(), "chunked")) {
            LOG(LVL_ERR, LOG_M_SESSION, "reply Transfer-Encoding does not end in chunked\n");
            return HTTP_FRAME_ERROR;
        }
        mode_ = CHUNKED;
    } else if (!lengths.empty()) {
        for (size_t i = 0; i < lengths.size(); i++) {
            size_t v = 0;
            if (!read_decimal(lengths[i], &v)) {
                LOG(LVL_ERR, LOG_M_SESSION, "reply Content-Length \"%.40s\" unusable\n", lengths[i].c_str());
                return HTTP_FRAME_ERROR;
            }
            if (i > 0 && v != content_length_) {
                LOG(LVL_ERR, LOG_M_SESSION, "reply has differing Content-Length values\n");
                return HTTP_FRAME_ERROR;
            }
            content_length_ = v;
        }
        mode_ = LENGTH;
    } else {
        mode_ = TO_CLOSE;
    }

    // Size of the normalised head: Transfer-Encoding lines always go, and the
    // Content-Length lines of a chunked reply.
    out_head_ = status_end_ + (head_len_ - blank_begin_);
    for (const Field &f : fields_) {
        bool drop = same_ci(f.name, "Transfer-Encoding") || (mode_ == CHUNKED && same_ci(f.name, "Content-Length"));
        if (!drop)
            out_head_ += f.end - f.begin;
    }
    return HTTP_FRAME_DONE;
}

int Framer::frame_chunked()
{
    size_t pos = head_len_;
    for (;;) {
        const char *nl = static_cast<const char *>(memchr(raw_ + pos, '\n', len_ - pos));
        if (!nl) {
            if (len_ - pos > CHUNK_LINE_CAP) {
                LOG(LVL_ERR, LOG_M_SESSION, "reply chunk-size line longer than %zu bytes\n", CHUNK_LINE_CAP);
                return HTTP_FRAME_ERROR;
            }
            return need_more("inside the chunked reply body");
        }
        size_t line_end = static_cast<size_t>(nl - raw_) + 1;
        if (line_end - pos > CHUNK_LINE_CAP) {
            LOG(LVL_ERR, LOG_M_SESSION, "reply chunk-size line longer than %zu bytes\n", CHUNK_LINE_CAP);
            return HTTP_FRAME_ERROR;
        }
        std::string line = line_at(pos, line_end);
        size_t i = 0, size = 0;
        bool overflow = false;
        while (i < line.size() && hex_value(line[i]) >= 0) {
            size_t d = static_cast<size_t>(hex_value(line[i++]));
            if (size > (SIZE_MAX - d) / 16)
                overflow = true;
            else
                size = size * 16 + d;
        }
        size_t digits = i;
        while (i < line.size() && is_blank(line[i]))
            i++;
        if (digits == 0 || (i < line.size() && line[i] != ';')) {
            LOG(LVL_ERR, LOG_M_SESSION, "reply chunk size \"%.20s\" unusable\n", line.c_str());
            return HTTP_FRAME_ERROR;
        }
        if (overflow || add_capped(add_capped(out_head_, body_.size()), size) > limit_) {
            LOG(LVL_ERR, LOG_M_SESSION, "reply chunk size \"%.*s\" makes the body larger than the limit of %zu\n",
                static_cast<int>(digits < 20 ? digits : 20), line.c_str(), limit_);
            return HTTP_FRAME_ERROR;
        }
        pos = line_end;
        if (size == 0)
            break;
        // Data, then its CRLF (a bare LF is let pass).
        if (len_ - pos <= size)
            return need_more("inside the chunked reply body");
        size_t after = pos + size;
        size_t crlf = 0;
        if (raw_[after] == '\n')
            crlf = 1;
        else if (raw_[after] == '\r' && after + 1 < len_ && raw_[after + 1] == '\n')
            crlf = 2;
        else if (raw_[after] == '\r' && after + 1 == len_)
            return need_more("inside the chunked reply body");
        if (crlf == 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "reply chunk of %zu bytes not followed by CRLF\n", size);
            return HTTP_FRAME_ERROR;
        }
        body_.append(raw_ + pos, size);
        pos = after + crlf;
    }
    // Trailer lines up to the empty line; they are dropped.
    size_t trailer_start = pos;
    for (;;) {
        const char *nl = static_cast<const char *>(memchr(raw_ + pos, '\n', len_ - pos));
        size_t end = nl ? static_cast<size_t>(nl - raw_) + 1 : len_;
        if (end - trailer_start > HEAD_CAP) {
            LOG(LVL_ERR, LOG_M_SESSION, "reply trailer longer than %zu bytes\n", HEAD_CAP);
            return HTTP_FRAME_ERROR;
        }
        if (!nl)
            return need_more("inside the reply trailer");
        bool empty = end - pos == 1 || (end - pos == 2 && raw_[pos] == '\r');
        pos = end;
        if (empty)
            break;
    }
    // The same cap on a reply that did end, or whether it is accepted would
    // depend on how its bytes were split into reads.
    if (pos > raw_cap()) {
        LOG(LVL_ERR, LOG_M_SESSION, "reply takes %zu raw bytes, more than %zu\n", pos, raw_cap());
        return HTTP_FRAME_ERROR;
    }
    consumed_ = pos;
    return HTTP_FRAME_DONE;
}

int Framer::run(std::string *out, http_frame_info *info)
{
    int r = parse_head();
    if (r != HTTP_FRAME_DONE)
        return r;

    size_t body_len = 0;
    const char *body = raw_ + head_len_;
    switch (mode_) {
    case BODYLESS:
        consumed_ = head_len_;
        break;
    case LENGTH:
        if (add_capped(out_head_, content_length_) > limit_) {
            LOG(LVL_ERR, LOG_M_SESSION, "reply of %zu bytes (Content-Length %zu) larger than the limit of %zu\n",
                add_capped(out_head_, content_length_), content_length_, limit_);
            info->status = status_;
            info->head_len = head_len_;
            info->body_len = 0;
            info->consumed = add_capped(head_len_, content_length_);
            info->chunked = false;
            info->close_delimited = false;
            info->connection_close = conn_close_;
            return HTTP_FRAME_TOO_LARGE;
        }
        if (len_ - head_len_ < content_length_)
            return need_more("inside the reply body");
        body_len = content_length_;
        consumed_ = head_len_ + content_length_;
        break;
    case CHUNKED:
        r = frame_chunked();
        if (r != HTTP_FRAME_DONE)
            return r;
        body = body_.data();
        body_len = body_.size();
        break;
    case TO_CLOSE:
        body_len = len_ - head_len_;
        if (add_capped(out_head_, body_len) > limit_) {
            LOG(LVL_ERR, LOG_M_SESSION, "reply body read to the close exceeds the limit of %zu (%zu bytes so far)\n",
                limit_, add_capped(out_head_, body_len));
            return HTTP_FRAME_ERROR;
        }
        if (!closed_)
            return HTTP_FRAME_MORE;
        consumed_ = len_;
        break;
    }

    // The normalised text: kept head lines, a length line when the head has
    // none left, the blank line as received, the decoded body.
    const char *eol = status_end_ >= 2 && raw_[status_end_ - 2] == '\r' ? "\r\n" : "\n";
    std::string text;
    text.reserve(out_head_ + body_len + 40);
    text.append(raw_, status_end_);
    bool has_length = false;
    for (const Field &f : fields_) {
        if (same_ci(f.name, "Transfer-Encoding") || (mode_ == CHUNKED && same_ci(f.name, "Content-Length")))
            continue;
        has_length = has_length || same_ci(f.name, "Content-Length");
        text.append(raw_ + f.begin, f.end - f.begin);
    }
    if (!has_length)
        text += "Content-Length: " + std::to_string(body_len) + eol;
    text.append(raw_ + blank_begin_, head_len_ - blank_begin_);
    text.append(body, body_len);
    if (text.size() > limit_) {
        LOG(LVL_ERR, LOG_M_SESSION, "reply of %zu bytes larger than the limit of %zu\n", text.size(), limit_);
        return HTTP_FRAME_ERROR;
    }

    *out = std::move(text);
    info->status = status_;
    info->head_len = head_len_;
    info->body_len = body_len;
    info->consumed = consumed_;
    info->chunked = mode_ == CHUNKED;
    info->close_delimited = mode_ == TO_CLOSE;
    info->connection_close = conn_close_;
    return HTTP_FRAME_DONE;
}

} // namespace

int http_frame_reply(const char *raw, size_t len, bool peer_closed, size_t limit, std::string *out,
                     http_frame_info *info)
{
    if (!out || !info || (!raw && len > 0)) {
        LOG(LVL_ERR, LOG_M_SESSION, "http_frame_reply called without a buffer\n");
        return HTTP_FRAME_ERROR;
    }
    if (len == 0 && !raw)
        raw = "";
    Framer framer(raw, len, peer_closed, limit);
    return framer.run(out, info);
}
