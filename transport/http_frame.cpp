// Framing of HTTP replies: finds the end of one reply in the raw bytes of a
// connection, decodes its body (whole for the ACS's replies, in pieces for a
// streamed one) and normalises the text.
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

void set_fault(http_frame_fault *f, int code, size_t size = 0, const char *text = nullptr, size_t text_len = 0)
{
    f->code = code;
    f->size = size;
    size_t n = text_len < sizeof f->text - 1 ? text_len : sizeof f->text - 1;
    if (n > 0)
        memcpy(f->text, text, n);
    f->text[n] = '\0';
}

void set_fault(http_frame_fault *f, int code, const std::string &text)
{
    set_fault(f, code, 0, text.data(), text.size());
}

// What the head of a reply holds, as offsets into its raw bytes.
struct HeadScan {
    size_t head_len = 0;
    size_t status_end = 0; // just past the status line's "\n"
    size_t blank_begin = 0;
    int status = 0;
    int major = 1;
    int minor = 1;
    std::vector<Field> fields;
};

std::string line_at(const char *raw, size_t begin, size_t end)
{
    while (end > begin && (raw[end - 1] == '\n' || raw[end - 1] == '\r'))
        end--;
    return std::string(raw + begin, end - begin);
}

// Finds and splits the head at the start of raw[0, len), which must end
// within cap bytes. DONE, MORE (no end yet, fewer than cap bytes) or ERROR.
int scan_head(const char *raw, size_t len, size_t cap, HeadScan *h, http_frame_fault *fault)
{
    size_t search = len < cap ? len : cap;
    h->head_len = find_head_end(raw, search);
    if (h->head_len == 0) {
        if (len >= cap) {
            set_fault(fault, HTTP_FAULT_HEAD_LONG, cap);
            return HTTP_FRAME_ERROR;
        }
        return HTTP_FRAME_MORE;
    }
    if (memchr(raw, '\0', h->head_len)) {
        set_fault(fault, HTTP_FAULT_HEAD_NUL);
        return HTTP_FRAME_ERROR;
    }
    h->blank_begin = raw[h->head_len - 2] == '\r' ? h->head_len - 2 : h->head_len - 1;

    const char *nl = static_cast<const char *>(memchr(raw, '\n', h->head_len));
    h->status_end = static_cast<size_t>(nl - raw) + 1;
    bool is_http = false;
    h->status = read_status_line(line_at(raw, 0, h->status_end), &is_http, &h->major, &h->minor);
    if (!is_http) {
        set_fault(fault, HTTP_FAULT_NOT_HTTP);
        return HTTP_FRAME_ERROR;
    }

    // Header fields, each with its continuation lines (obsolete folding).
    for (size_t pos = h->status_end; pos < h->blank_begin;) {
        const char *e = static_cast<const char *>(memchr(raw + pos, '\n', h->blank_begin - pos));
        size_t end = e ? static_cast<size_t>(e - raw) + 1 : h->blank_begin;
        std::string line = line_at(raw, pos, end);
        if (!line.empty() && is_blank(line[0]) && !h->fields.empty()) {
            h->fields.back().end = end;
            h->fields.back().value += " " + trim(line);
        } else {
            Field f{pos, end, "", ""};
            size_t colon = line.find(':');
            if (colon != std::string::npos && !line.empty() && !is_blank(line[0])) {
                f.name = trim(line.substr(0, colon));
                f.value = trim(line.substr(colon + 1));
            }
            h->fields.push_back(f);
        }
        pos = end;
    }
    return HTTP_FRAME_DONE;
}

// The elements of every field named name, in order. An empty value still
// counts, as a coding or length nobody can use.
std::vector<std::string> field_items(const std::vector<Field> &fields, const char *name)
{
    std::vector<std::string> all;
    for (const Field &f : fields) {
        if (!same_ci(f.name, name))
            continue;
        std::vector<std::string> items = split_list(f.value);
        if (items.empty())
            items.push_back("");
        all.insert(all.end(), items.begin(), items.end());
    }
    return all;
}

// "Connection: close" (any case, in a token list), or HTTP/1.0 without
// "keep-alive".
bool closes_connection(const HeadScan &h)
{
    bool close = false, keep_alive = false;
    for (const std::string &t : field_items(h.fields, "Connection")) {
        if (same_ci(t, "close"))
            close = true;
        else if (same_ci(t, "keep-alive"))
            keep_alive = true;
    }
    if (h.major < 1 || (h.major == 1 && h.minor == 0))
        close = close || !keep_alive;
    return close;
}

// How the body of a reply with this head and status is delimited (RFC 7230
// section 3.3.3). 0, or -1 with *fault set.
int body_framing(const HeadScan &h, int status, int *mode, size_t *content_length, http_frame_fault *fault)
{
    *content_length = 0;
    if (status == 0 || (status >= 100 && status < 200) || status == 204 || status == 304) {
        *mode = HTTP_BODY_NONE;
        return 0;
    }
    std::vector<std::string> codings = field_items(h.fields, "Transfer-Encoding");
    if (!codings.empty()) {
        // Only chunked can be undone here; a body under any other coding
        // would reach its reader still encoded.
        for (const std::string &c : codings) {
            if (!same_ci(c, "chunked") && !same_ci(c, "identity")) {
                set_fault(fault, HTTP_FAULT_CODING, c);
                return -1;
            }
        }
        if (!same_ci(codings.back(), "chunked")) {
            set_fault(fault, HTTP_FAULT_CODING_ORDER, codings.back());
            return -1;
        }
        *mode = HTTP_BODY_CHUNKED;
        return 0;
    }
    std::vector<std::string> lengths = field_items(h.fields, "Content-Length");
    if (lengths.empty()) {
        *mode = HTTP_BODY_TO_CLOSE;
        return 0;
    }
    for (size_t i = 0; i < lengths.size(); i++) {
        size_t v = 0;
        if (!read_decimal(lengths[i], &v)) {
            set_fault(fault, HTTP_FAULT_LENGTH, lengths[i]);
            return -1;
        }
        if (i > 0 && v != *content_length) {
            set_fault(fault, HTTP_FAULT_LENGTHS_DIFFER);
            return -1;
        }
        *content_length = v;
    }
    *mode = HTTP_BODY_LENGTH;
    return 0;
}

void start_body(http_body_decoder *d, int mode, size_t content_length, size_t max_body)
{
    *d = http_body_decoder{};
    d->mode = mode;
    d->max_body = max_body;
    d->left = content_length;
    if (mode == HTTP_BODY_NONE)
        d->state = HTTP_AT_END;
    else if (mode == HTTP_BODY_CHUNKED)
        d->state = HTTP_AT_CHUNK_SIZE;
    else
        d->state = HTTP_IN_DATA;
}

// Reads a chunk-size line (its line end removed): hex digits, blanks, then
// an extension after ";" that is ignored. 0 with *size, or -1 with *fault.
int read_chunk_size(const std::string &line, size_t room, size_t *size, http_frame_fault *fault)
{
    size_t i = 0, v = 0;
    bool overflow = false;
    while (i < line.size() && hex_value(line[i]) >= 0) {
        size_t d = static_cast<size_t>(hex_value(line[i++]));
        if (v > (SIZE_MAX - d) / 16)
            overflow = true;
        else
            v = v * 16 + d;
    }
    size_t digits = i;
    while (i < line.size() && is_blank(line[i]))
        i++;
    if (digits == 0 || (i < line.size() && line[i] != ';')) {
        set_fault(fault, HTTP_FAULT_CHUNK_SIZE, line);
        return -1;
    }
    if (overflow || v > room) {
        set_fault(fault, HTTP_FAULT_CHUNK_TOO_LARGE, 0, line.data(), digits);
        return -1;
    }
    *size = v;
    return 0;
}

// Offset just past the next "\n" in data[pos, len), or 0 when there is none.
size_t line_end(const char *data, size_t len, size_t pos)
{
    const char *nl = static_cast<const char *>(memchr(data + pos, '\n', len - pos));
    return nl ? static_cast<size_t>(nl - data) + 1 : 0;
}

class Framer {
public:
    Framer(const char *raw, size_t len, bool peer_closed, size_t limit)
        : raw_(raw), len_(len), closed_(peer_closed), limit_(limit)
    {
    }
    int run(std::string *out, http_frame_info *info);

private:
    int parse_head();
    int frame_body();
    int need_more(const char *where);
    size_t raw_cap() const { return add_capped(add_capped(limit_, limit_), HEAD_CAP); }

    const char *raw_;
    size_t len_;
    bool closed_;
    size_t limit_;

    HeadScan head_;
    bool conn_close_ = false;
    int mode_ = HTTP_BODY_NONE;
    size_t content_length_ = 0;
    size_t out_head_ = 0; // bytes of the normalised head, without an added length line
    std::string body_;    // decoded chunked body
    size_t consumed_ = 0;
};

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
    http_frame_fault fault{};
    int r = scan_head(raw_, len_, cap, &head_, &fault);
    if (r == HTTP_FRAME_MORE)
        return need_more("before the reply head was complete");
    if (r == HTTP_FRAME_DONE && body_framing(head_, head_.status, &mode_, &content_length_, &fault) != 0)
        r = HTTP_FRAME_ERROR;
    if (r == HTTP_FRAME_ERROR) {
        switch (fault.code) {
        case HTTP_FAULT_HEAD_LONG:
            LOG(LVL_ERR, LOG_M_SESSION, "reply head not ended within %zu bytes\n", cap);
            break;
        case HTTP_FAULT_HEAD_NUL:
            LOG(LVL_ERR, LOG_M_SESSION, "reply head holds a NUL byte\n");
            break;
        case HTTP_FAULT_NOT_HTTP:
            LOG(LVL_ERR, LOG_M_SESSION, "reply does not begin with an HTTP status line\n");
            break;
        case HTTP_FAULT_CODING:
            LOG(LVL_ERR, LOG_M_SESSION, "reply Transfer-Encoding \"%.40s\" not supported\n", fault.text);
            break;
        case HTTP_FAULT_CODING_ORDER:
            LOG(LVL_ERR, LOG_M_SESSION, "reply Transfer-Encoding does not end in chunked\n");
            break;
        case HTTP_FAULT_LENGTH:
            LOG(LVL_ERR, LOG_M_SESSION, "reply Content-Length \"%.40s\" unusable\n", fault.text);
            break;
        case HTTP_FAULT_LENGTHS_DIFFER:
            LOG(LVL_ERR, LOG_M_SESSION, "reply has differing Content-Length values\n");
            break;
        default:
            LOG(LVL_ERR, LOG_M_SESSION, "reply head not framed (fault %d)\n", fault.code);
            break;
        }
        return HTTP_FRAME_ERROR;
    }
    conn_close_ = closes_connection(head_);

    // Size of the normalised head: Transfer-Encoding lines always go, and the
    // Content-Length lines of a chunked reply.
    out_head_ = head_.status_end + (head_.head_len - head_.blank_begin);
    for (const Field &f : head_.fields) {
        bool drop = same_ci(f.name, "Transfer-Encoding") ||
                    (mode_ == HTTP_BODY_CHUNKED && same_ci(f.name, "Content-Length"));
        if (!drop)
            out_head_ += f.end - f.begin;
    }
    return HTTP_FRAME_DONE;
}

// Runs the body decoder over every byte after the head; a chunked body is
// decoded into body_, the others are left where they lie in raw_.
int Framer::frame_body()
{
    http_body_decoder d;
    // The head is within the limit, so the body's room cannot underflow.
    start_body(&d, mode_, content_length_, limit_ - out_head_);
    http_body_sink keep = nullptr;
    if (mode_ == HTTP_BODY_CHUNKED)
        keep = [](void *ctx, const char *p, size_t n) {
            static_cast<std::string *>(ctx)->append(p, n);
            return true;
        };
    size_t used = 0;
    int r = http_body_feed(&d, raw_ + head_.head_len, len_ - head_.head_len, closed_, keep, &body_, &used);
    if (r == HTTP_FRAME_DONE) {
        consumed_ = head_.head_len + used;
        // The same cap on a reply that did end, or whether it is accepted
        // would depend on how its bytes were split into reads.
        if (consumed_ > raw_cap()) {
            LOG(LVL_ERR, LOG_M_SESSION, "reply takes %zu raw bytes, more than %zu\n", consumed_, raw_cap());
            return HTTP_FRAME_ERROR;
        }
        return HTTP_FRAME_DONE;
    }
    if (r == HTTP_FRAME_MORE && mode_ == HTTP_BODY_TO_CLOSE)
        return HTTP_FRAME_MORE;
    if (r == HTTP_FRAME_MORE || d.fault.code == HTTP_FAULT_TRUNCATED) {
        if (mode_ == HTTP_BODY_LENGTH)
            return need_more("inside the reply body");
        return need_more(d.state == HTTP_IN_TRAILER ? "inside the reply trailer" : "inside the chunked reply body");
    }
    const http_frame_fault &f = d.fault;
    switch (f.code) {
    case HTTP_FAULT_CHUNK_LINE_LONG:
        LOG(LVL_ERR, LOG_M_SESSION, "reply chunk-size line longer than %zu bytes\n", f.size);
        break;
    case HTTP_FAULT_CHUNK_SIZE:
        LOG(LVL_ERR, LOG_M_SESSION, "reply chunk size \"%.20s\" unusable\n", f.text);
        break;
    case HTTP_FAULT_CHUNK_TOO_LARGE:
        LOG(LVL_ERR, LOG_M_SESSION, "reply chunk size \"%.20s\" makes the body larger than the limit of %zu\n",
            f.text, limit_);
        break;
    case HTTP_FAULT_CHUNK_END:
        LOG(LVL_ERR, LOG_M_SESSION, "reply chunk of %zu bytes not followed by CRLF\n", f.size);
        break;
    case HTTP_FAULT_TRAILER_LONG:
        LOG(LVL_ERR, LOG_M_SESSION, "reply trailer longer than %zu bytes\n", f.size);
        break;
    default: // HTTP_FAULT_BODY_TOO_LARGE: a body read to the close
        LOG(LVL_ERR, LOG_M_SESSION, "reply body read to the close exceeds the limit of %zu (%zu bytes so far)\n",
            limit_, add_capped(out_head_, len_ - head_.head_len));
        break;
    }
    return HTTP_FRAME_ERROR;
}

int Framer::run(std::string *out, http_frame_info *info)
{
    int r = parse_head();
    if (r != HTTP_FRAME_DONE)
        return r;

    if (mode_ == HTTP_BODY_LENGTH && add_capped(out_head_, content_length_) > limit_) {
        LOG(LVL_ERR, LOG_M_SESSION, "reply of %zu bytes (Content-Length %zu) larger than the limit of %zu\n",
            add_capped(out_head_, content_length_), content_length_, limit_);
        info->status = head_.status;
        info->head_len = head_.head_len;
        info->body_len = 0;
        info->consumed = add_capped(head_.head_len, content_length_);
        info->chunked = false;
        info->close_delimited = false;
        info->connection_close = conn_close_;
        return HTTP_FRAME_TOO_LARGE;
    }
    r = frame_body();
    if (r != HTTP_FRAME_DONE)
        return r;
    const char *body = raw_ + head_.head_len;
    size_t body_len = consumed_ - head_.head_len;
    if (mode_ == HTTP_BODY_CHUNKED) {
        body = body_.data();
        body_len = body_.size();
    }

    // The normalised text: kept head lines, a length line when the head has
    // none left, the blank line as received, the decoded body.
    const size_t status_end = head_.status_end;
    const char *eol = status_end >= 2 && raw_[status_end - 2] == '\r' ? "\r\n" : "\n";
    std::string text;
    text.reserve(out_head_ + body_len + 40);
    text.append(raw_, status_end);
    bool has_length = false;
    for (const Field &f : head_.fields) {
        if (same_ci(f.name, "Transfer-Encoding") ||
            (mode_ == HTTP_BODY_CHUNKED && same_ci(f.name, "Content-Length")))
            continue;
        has_length = has_length || same_ci(f.name, "Content-Length");
        text.append(raw_ + f.begin, f.end - f.begin);
    }
    if (!has_length)
        text += "Content-Length: " + std::to_string(body_len) + eol;
    text.append(raw_ + head_.blank_begin, head_.head_len - head_.blank_begin);
    text.append(body, body_len);
    if (text.size() > limit_) {
        LOG(LVL_ERR, LOG_M_SESSION, "reply of %zu bytes larger than the limit of %zu\n", text.size(), limit_);
        return HTTP_FRAME_ERROR;
    }

    *out = std::move(text);
    info->status = head_.status;
    info->head_len = head_.head_len;
    info->body_len = body_len;
    info->consumed = consumed_;
    info->chunked = mode_ == HTTP_BODY_CHUNKED;
    info->close_delimited = mode_ == HTTP_BODY_TO_CLOSE;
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

int http_frame_head(const char *raw, size_t len, size_t cap, http_head_frame *out)
{
    *out = http_head_frame{};
    if (!raw) {
        raw = "";
        len = 0;
    }
    HeadScan h;
    int r = scan_head(raw, len, cap, &h, &out->fault);
    if (r == HTTP_FRAME_DONE)
        out->head_len = h.head_len;
    return r;
}

int http_body_begin(http_body_decoder *d, const char *head, size_t head_len, int status, size_t max_body)
{
    start_body(d, HTTP_BODY_NONE, 0, max_body);
    HeadScan h;
    if (!head || scan_head(head, head_len, head_len, &h, &d->fault) != HTTP_FRAME_DONE) {
        if (d->fault.code == HTTP_FAULT_NONE)
            set_fault(&d->fault, HTTP_FAULT_HEAD_LONG, head_len);
        return -1;
    }
    int mode = HTTP_BODY_NONE;
    size_t length = 0;
    if (body_framing(h, status, &mode, &length, &d->fault) != 0)
        return -1;
    if (mode == HTTP_BODY_LENGTH && length > max_body) {
        set_fault(&d->fault, HTTP_FAULT_BODY_TOO_LARGE, length);
        return -1;
    }
    start_body(d, mode, length, max_body);
    return 0;
}

int http_body_feed(http_body_decoder *d, const char *data, size_t len, bool peer_closed, http_body_sink sink,
                   void *ctx, size_t *used)
{
    size_t pos = 0;
    *used = 0;
    if (!data)
        len = 0;
    // Hands the n bytes at data + pos on and takes them; false when the
    // sink refuses them.
    auto emit = [&](size_t n) {
        if (n > 0 && sink && !sink(ctx, data + pos, n))
            return false;
        d->body_len += n;
        pos += n;
        return true;
    };
    auto fail = [&](int code, size_t size = 0) {
        set_fault(&d->fault, code, size);
        *used = pos;
        return HTTP_FRAME_ERROR;
    };
    for (;;) {
        switch (d->state) {
        case HTTP_AT_END:
            *used = pos;
            return HTTP_FRAME_DONE;
        case HTTP_IN_DATA: {
            size_t avail = len - pos;
            if (d->mode == HTTP_BODY_TO_CLOSE) {
                if (avail > d->max_body - d->body_len)
                    return fail(HTTP_FAULT_BODY_TOO_LARGE, add_capped(d->body_len, avail));
                if (!emit(avail))
                    return fail(HTTP_FAULT_SINK);
                if (!peer_closed) {
                    *used = pos;
                    return HTTP_FRAME_MORE;
                }
                d->state = HTTP_AT_END;
                continue;
            }
            size_t take = avail < d->left ? avail : d->left;
            if (!emit(take))
                return fail(HTTP_FAULT_SINK);
            d->left -= take;
            if (d->left > 0)
                break; // out of bytes
            d->state = d->mode == HTTP_BODY_LENGTH ? HTTP_AT_END : HTTP_AT_DATA_END;
            continue;
        }
        case HTTP_AT_DATA_END:
        case HTTP_AT_DATA_LF:
            // CRLF after the data; a bare LF is let pass.
            if (pos == len)
                break;
            if (data[pos] == '\n') {
                pos++;
                d->state = HTTP_AT_CHUNK_SIZE;
                continue;
            }
            if (data[pos] == '\r' && d->state == HTTP_AT_DATA_END) {
                pos++;
                d->state = HTTP_AT_DATA_LF;
                continue;
            }
            return fail(HTTP_FAULT_CHUNK_END, d->chunk);
        case HTTP_AT_CHUNK_SIZE: {
            size_t end = line_end(data, len, pos);
            if ((end ? end : len) - pos > CHUNK_LINE_CAP)
                return fail(HTTP_FAULT_CHUNK_LINE_LONG, CHUNK_LINE_CAP);
            if (!end)
                break;
            size_t size = 0;
            if (read_chunk_size(line_at(data, pos, end), d->max_body - d->body_len, &size, &d->fault) != 0) {
                *used = pos;
                return HTTP_FRAME_ERROR;
            }
            pos = end;
            d->chunk = d->left = size;
            d->state = size == 0 ? HTTP_IN_TRAILER : HTTP_IN_DATA;
            continue;
        }
        case HTTP_IN_TRAILER: {
            // Trailer lines up to the empty line; they are dropped.
            size_t end = line_end(data, len, pos);
            if (add_capped(d->trailer_len, (end ? end : len) - pos) > HEAD_CAP)
                return fail(HTTP_FAULT_TRAILER_LONG, HEAD_CAP);
            if (!end)
                break;
            bool empty = end - pos == 1 || (end - pos == 2 && data[pos] == '\r');
            d->trailer_len += end - pos;
            pos = end;
            if (empty)
                d->state = HTTP_AT_END;
            continue;
        }
        default:
            return fail(HTTP_FAULT_NONE);
        }
        // Out of bytes before the body's end.
        *used = pos;
        if (peer_closed) {
            set_fault(&d->fault, HTTP_FAULT_TRUNCATED, d->left);
            return HTTP_FRAME_ERROR;
        }
        return HTTP_FRAME_MORE;
    }
}
