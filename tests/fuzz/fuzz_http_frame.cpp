// Fuzzes the reply framer on raw connection bytes (NUL bytes included), with
// the peer open and closed and under several limits, and checks what every
// answer must satisfy: a DONE reply fits the limit, its text is the head then
// exactly the decoded body, its length line agrees with that body, the
// answer does not depend on where the bytes were split or on a larger limit,
// and the body decoder fed the same bytes in pieces agrees.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "fuzz_util.h"
#include "transport/http_frame.h"

namespace {

constexpr size_t LIMITS[] = {64, 4096, 35839};

struct Result {
    int rc;
    std::string out;
    http_frame_info info;
};

bool same_info(const http_frame_info &a, const http_frame_info &b)
{
    return a.status == b.status && a.head_len == b.head_len && a.body_len == b.body_len &&
           a.consumed == b.consumed && a.chunked == b.chunked && a.close_delimited == b.close_delimited &&
           a.connection_close == b.connection_close;
}

bool same(const Result &a, const Result &b)
{
    return a.rc == b.rc && (a.rc != HTTP_FRAME_DONE || (a.out == b.out && same_info(a.info, b.info)));
}

void check(bool ok)
{
    if (!ok)
        abort();
}

// Offset just past the first empty line of text, 0 when there is none.
size_t head_end(const std::string &t)
{
    for (size_t i = 0; i + 1 < t.size(); i++) {
        if (t[i] != '\n')
            continue;
        if (t[i + 1] == '\n')
            return i + 2;
        if (t[i + 1] == '\r' && i + 2 < t.size() && t[i + 2] == '\n')
            return i + 3;
    }
    return 0;
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Every Content-Length field left in a normalised head (continuation lines
// joined) must list only the body's length: the reply parser trusts it.
void check_length_lines(const std::string &head, size_t body_len)
{
    std::vector<std::string> names, values;
    // Fields lie between the status line and the blank line; a line that is
    // only "\r"s is a (nameless) field, not the end of the head.
    size_t blank = head.size() - (head.size() >= 2 && head[head.size() - 2] == '\r' ? 2 : 1);
    size_t pos = head.find('\n') + 1;
    while (pos < blank) {
        size_t nl = head.find('\n', pos);
        size_t end = nl == std::string::npos ? head.size() : nl + 1;
        std::string line = head.substr(pos, end - pos);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        pos = end;
        if ((line[0] == ' ' || line[0] == '\t') && !names.empty()) {
            values.back() += " " + trim(line);
            continue;
        }
        size_t colon = line.find(':');
        bool named = colon != std::string::npos && line[0] != ' ' && line[0] != '\t';
        names.push_back(named ? trim(line.substr(0, colon)) : "");
        values.push_back(named ? trim(line.substr(colon + 1)) : "");
    }
    const std::string want = std::to_string(body_len);
    bool found = false;
    for (size_t i = 0; i < names.size(); i++) {
        if (strcasecmp(names[i].c_str(), "Content-Length") != 0)
            continue;
        found = true;
        size_t start = 0;
        const std::string &v = values[i];
        while (start <= v.size()) {
            size_t comma = v.find(',', start);
            if (comma == std::string::npos)
                comma = v.size();
            std::string item = trim(v.substr(start, comma - start));
            start = comma + 1;
            if (item.empty())
                continue;
            size_t nz = item.find_first_not_of('0');
            std::string digits = nz == std::string::npos ? "0" : item.substr(nz);
            check(digits == want);
        }
    }
    check(found);
}

Result frame(const uint8_t *data, size_t len, bool closed, size_t limit)
{
    Result r;
    r.out = "untouched";
    memset(&r.info, 0xA5, sizeof r.info);
    http_frame_info before = r.info;
    r.rc = http_frame_reply(reinterpret_cast<const char *>(data), len, closed, limit, &r.out, &r.info);
    check(r.rc == HTTP_FRAME_DONE || r.rc == HTTP_FRAME_MORE || r.rc == HTTP_FRAME_ERROR ||
          r.rc == HTTP_FRAME_TOO_LARGE);
    if (r.rc == HTTP_FRAME_TOO_LARGE) {
        // Only where the oversized reply ends is told: past its whole head,
        // the announced body more than the limit allows.
        check(r.out == "untouched");
        check(r.info.head_len > 0 && r.info.head_len <= len && r.info.consumed > r.info.head_len);
        check(r.info.consumed - r.info.head_len > 0 && r.info.body_len == 0);
        check(r.info.status == 0 || (r.info.status >= 100 && r.info.status <= 999));
        return r;
    }
    if (r.rc != HTTP_FRAME_DONE) {
        // Nothing is written unless the reply is complete.
        check(r.out == "untouched" && memcmp(&r.info, &before, sizeof before) == 0);
        return r;
    }

    const http_frame_info &i = r.info;
    check(r.out.size() <= limit);
    check(i.consumed <= len && i.head_len <= i.consumed && i.head_len > 0);
    check(i.status == 0 || (i.status >= 100 && i.status <= 999));
    check(!(i.chunked && i.close_delimited));
    check(!i.close_delimited || (closed && i.consumed == len));
    check(i.body_len <= r.out.size());
    if (i.chunked)
        check(i.body_len <= i.consumed - i.head_len);
    else
        check(i.body_len == i.consumed - i.head_len);

    // The text: the status line as received, the head, then exactly the
    // body. A plain body is the raw bytes after the head.
    size_t out_head = r.out.size() - i.body_len;
    check(head_end(r.out) == out_head);
    check(head_end(std::string(reinterpret_cast<const char *>(data), i.head_len)) == i.head_len);
    check(out_head <= i.head_len + 40);
    const void *nl = memchr(data, '\n', i.head_len);
    check(nl != nullptr);
    size_t status_line = static_cast<size_t>(static_cast<const uint8_t *>(nl) - data) + 1;
    check(r.out.compare(0, status_line, reinterpret_cast<const char *>(data), status_line) == 0);
    if (!i.chunked)
        check(r.out.compare(out_head, i.body_len, reinterpret_cast<const char *>(data) + i.head_len,
                            i.body_len) == 0);
    bool bodyless = i.status < 200 || i.status == 204 || i.status == 304;
    if (bodyless)
        check(i.body_len == 0 && !i.chunked && !i.close_delimited);
    else
        check_length_lines(r.out.substr(0, out_head), i.body_len);
    return r;
}

bool append_to(void *ctx, const char *p, size_t n)
{
    static_cast<std::string *>(ctx)->append(p, n);
    return true;
}

// A reply framed whole decodes to the same body when its bytes after the
// head are fed to the body decoder in two pieces split at k: it takes the
// same raw bytes, and holds back no more than a chunk-size or trailer line.
void check_streamed(const uint8_t *data, const Result &r, bool closed, size_t k)
{
    const char *raw = reinterpret_cast<const char *>(data);
    http_body_decoder d;
    check(http_body_begin(&d, raw, r.info.head_len, r.info.status, SIZE_MAX) == 0);
    const size_t end = r.info.consumed;
    k = k < r.info.head_len ? r.info.head_len : k > end ? end : k;
    std::string pending, body;
    size_t fed = r.info.head_len, taken = 0;
    int rc = HTTP_FRAME_MORE;
    for (size_t upto : {k, end}) {
        pending.append(raw + fed, upto - fed);
        fed = upto;
        size_t used = 0;
        rc = http_body_feed(&d, pending.data(), pending.size(), closed && upto == end, append_to, &body, &used);
        check(used <= pending.size());
        pending.erase(0, used);
        taken += used;
        if (rc != HTTP_FRAME_MORE)
            break;
        check(pending.size() <= 16384);
    }
    check(rc == HTTP_FRAME_DONE && pending.empty() && taken == end - r.info.head_len);
    check(body.size() == r.info.body_len && r.out.compare(r.out.size() - body.size(), body.size(), body) == 0);
}

// Cut points inside the input, spread by a cheap hash of its bytes.
size_t cut(const uint8_t *data, size_t len, unsigned salt)
{
    uint32_t h = 2166136261u ^ salt;
    for (size_t k = 0; k < len && k < 64; k++)
        h = (h ^ data[k]) * 16777619u;
    return len ? h % len : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet();
    Result prev_limit[2];
    bool have_prev = false;
    for (size_t limit : LIMITS) {
        Result whole[2];
        for (int closed = 0; closed < 2; closed++)
            whole[closed] = frame(data, size, closed != 0, limit);

        // A larger limit never changes a complete reply.
        if (have_prev) {
            for (int closed = 0; closed < 2; closed++)
                if (prev_limit[closed].rc == HTTP_FRAME_DONE)
                    check(same(prev_limit[closed], whole[closed]));
        }

        // A reply that ended before the close ends the same whether or not
        // the close came.
        if (whole[0].rc == HTTP_FRAME_DONE)
            check(same(whole[0], whole[1]));
        for (int closed = 0; closed < 2; closed++)
            if (whole[closed].rc == HTTP_FRAME_DONE)
                check_streamed(data, whole[closed], closed != 0, cut(data, size, 3));

        // Prefixes: whatever a prefix says, the whole input must agree with
        // (stateless framing: the split of the bytes changes nothing).
        size_t cuts[6] = {cut(data, size, 1), cut(data, size, 2), size / 2, size ? size - 1 : 0, 0, 0};
        int ncuts = 4;
        if (whole[0].rc == HTTP_FRAME_DONE) {
            cuts[ncuts++] = whole[0].info.consumed;
            if (whole[0].info.consumed > 0)
                cuts[ncuts++] = whole[0].info.consumed - 1;
        }
        for (int c = 0; c < ncuts; c++) {
            size_t k = cuts[c];
            if (k > size)
                abort();
            Result open = frame(data, k, false, limit);
            if (open.rc == HTTP_FRAME_DONE) {
                check(same(open, whole[0]) && same(open, whole[1]));
            } else if (open.rc == HTTP_FRAME_ERROR) {
                check(whole[0].rc == HTTP_FRAME_ERROR && whole[1].rc == HTTP_FRAME_ERROR);
            } else if (open.rc == HTTP_FRAME_TOO_LARGE) {
                // Decided by the head alone: every longer read says the same.
                check(whole[0].rc == HTTP_FRAME_TOO_LARGE && whole[1].rc == HTTP_FRAME_TOO_LARGE &&
                      open.info.consumed == whole[0].info.consumed);
            }
            Result shut = frame(data, k, true, limit);
            if (shut.rc == HTTP_FRAME_DONE && !shut.info.close_delimited)
                check(same(shut, whole[0]) && same(shut, whole[1]));
            if (whole[0].rc == HTTP_FRAME_DONE && k >= whole[0].info.consumed)
                check(same(open, whole[0]));
        }
        prev_limit[0] = whole[0];
        prev_limit[1] = whole[1];
        have_prev = true;
    }
    return 0;
}
