// Masking of credential values in HTTP messages before they are logged, so
// that sent and received messages can be logged at debug level.
//
// The mask works on one whole message (head and body, NUL bytes included)
// and never on a single read of it: a value split across reads, or written
// before its name, must be decided with the whole parameter struct in view.
//
// How the body is read. The agent's own lookups match element names by
// substring (a child whose name contains "Name" is a struct's name, one
// whose name contains "Value" its value), and its XML loader decodes entity
// and character references and CDATA. The mask therefore
//   - treats every element as a possible struct: its children whose names
//     contain "name" are its names, those containing "value" its values
//     (any prefix, any case, either order);
//   - decodes each name the way the loader would and asks
//     is_secret_param_name(); a name that cannot be decoded with certainty
//     (unknown entity, child element, comment, unterminated) counts as
//     secret;
//   - masks the whole content of every value of a struct with a secret name;
//   - masks the content of any element whose name contains "username" or
//     "password" (Download and Upload credentials);
//   - masks the user-info of any URL ("http://user:pw@host/...").
// In the head it masks the whole value of Authorization and
// Proxy-Authorization lines after the scheme (Basic and Digest alike), and
// the cookie values of Cookie, Cookie2, Set-Cookie and Set-Cookie2 lines
// (their names and attributes stay).
// Whatever cannot be read with certainty is masked: the text of the values
// of structs left open when the message ends (it was cut), and all character
// data after the first point where the body stops being well-formed by a
// strict reading (NUL byte, a tag this scanner cannot parse, an end tag that
// closes nothing, DOCTYPE, unterminated comment or CDATA). Where the loader
// is more lenient than that reading, the difference only masks more.
//
// The head pass (Authorization and cookie lines) and the body pass only collect byte
// ranges to hide; the ranges are merged at the end, so a range found by one
// pass is never undone by the other. Every step moves forward through the
// message: the cost is linear in its size.

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/log.h"
#include "transport/comm.h"
#include "transport/cookie.h"

namespace {

const char MASK[] = "***";
const size_t NPOS = static_cast<size_t>(-1);
// Parameter names are at most 256 characters; a decoded name far longer than
// that is not a name the agent could obey, and it is not worth the memory.
const size_t MAX_NAME = 4096;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Case-insensitive: does s[0..n) start with the lower-case word w?
bool starts_ci(const char *s, size_t n, const char *w)
{
    size_t wl = strlen(w);
    if (n < wl)
        return false;
    for (size_t i = 0; i < wl; i++)
        if (lower(s[i]) != w[i])
            return false;
    return true;
}

// Case-insensitive: does s contain the lower-case word w?
bool contains_ci(const std::string &s, const char *w)
{
    size_t wl = strlen(w);
    for (size_t i = 0; i + wl <= s.size(); i++)
        if (starts_ci(s.data() + i, s.size() - i, w))
            return true;
    return false;
}

bool ends_with(const std::string &s, const char *suffix)
{
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Byte ranges to hide, kept as a difference array so that adding a range is
// O(1) and overlapping or nested ranges cost nothing extra.
class Marks {
public:
    explicit Marks(size_t n) : delta_(n + 1, 0), n_(n) {}

    void hide(size_t b, size_t e)
    {
        if (e > n_)
            e = n_;
        if (b >= e)
            return;
        delta_[b]++;
        delta_[e]--;
    }

    // The message with every maximal hidden run replaced by one MASK.
    std::string render(const char *s) const
    {
        std::string out;
        out.reserve(n_);
        long depth = 0;
        size_t i = 0;
        while (i < n_) {
            depth += delta_[i];
            if (depth <= 0) {
                out.push_back(s[i++]);
                continue;
            }
            out.append(MASK);
            for (++i; i < n_; ++i) {
                depth += delta_[i];
                if (depth <= 0)
                    break;
            }
            if (i < n_)
                out.push_back(s[i++]); // its delta is already counted
        }
        return out;
    }

private:
    std::vector<int32_t> delta_;
    size_t n_;
};

// ---------------------------------------------------------------------------
// HTTP head: credentials of Authorization / Proxy-Authorization lines, and
// the values of cookie lines.

// Authorization: everything after the scheme goes. A Basic line holds the
// password itself; a Digest line holds the response beside the nonce,
// cnonce and nc, from which the password can be guessed offline. A line
// without a known scheme loses its lone token (it may be the credentials).
// Cookie lines keep their names and attributes and lose their values: a
// session cookie stands for the authenticated session.
void mask_header_line(const char *s, size_t ls, size_t eol, Marks &marks, bool *secret_line)
{
    size_t p = ls;
    size_t n = eol - p;
    size_t name_len = 0;
    CookieText kind = CookieText::Response;
    if (starts_ci(s + p, n, "set-cookie2:"))
        name_len = 12;
    else if (starts_ci(s + p, n, "set-cookie:"))
        name_len = 11;
    else if (starts_ci(s + p, n, "cookie2:"))
        name_len = 8, kind = CookieText::Request;
    else if (starts_ci(s + p, n, "cookie:"))
        name_len = 7, kind = CookieText::Request;
    if (name_len) {
        *secret_line = true;
        size_t v = p + name_len;
        std::vector<std::pair<size_t, size_t>> ranges;
        cookie_value_ranges(s + v, eol - v, kind, &ranges);
        for (const auto &r : ranges)
            marks.hide(v + r.first, v + r.second);
        return;
    }
    if (starts_ci(s + p, eol - p, "proxy-"))
        p += 6;
    if (!starts_ci(s + p, eol - p, "authorization:"))
        return;
    p += 14;
    *secret_line = true;
    while (p < eol && (s[p] == ' ' || s[p] == '\t'))
        ++p;
    size_t q = p;
    while (q < eol && s[q] != ' ' && s[q] != '\t')
        ++q;
    bool known = (q - p == 6 && starts_ci(s + p, q - p, "digest")) || (q - p == 5 && starts_ci(s + p, q - p, "basic"));
    size_t r = q;
    while (r < eol && (s[r] == ' ' || s[r] == '\t'))
        ++r;
    if (r < eol)
        marks.hide(r, eol);
    else if (!known)
        marks.hide(p, q); // a lone token may be the credentials themselves
}

// URLs anywhere in the message: the user-info part of "scheme://user:pw@host"
// (a file server URL may carry it). The authority runs to the first
// '/', '?', '#', blank, quote or angle bracket; when it holds an '@' the text
// before it is hidden, and when it holds an '&' (an entity could stand for
// the '@') the whole authority is.
void mask_url_userinfo(const char *s, size_t len, Marks &marks)
{
    for (size_t i = 0; i + 3 <= len; i++) {
        if (s[i] != ':' || s[i + 1] != '/' || s[i + 2] != '/')
            continue;
        size_t b = i + 3, e = b, at = NPOS;
        bool amp = false;
        for (; e < len; e++) {
            char c = s[e];
            if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
                c == '"' || c == '\'' || c == '<' || c == '>' || c == '\0')
                break;
            if (c == '@')
                at = e;
            if (c == '&') {
                // A reference such as "&#64;" is part of the authority.
                amp = true;
                for (size_t k = e + 1; k < len && k < e + 12; k++)
                    if (s[k] == ';') {
                        e = k;
                        break;
                    }
            }
        }
        if (amp)
            marks.hide(b, e);
        else if (at != NPOS)
            marks.hide(b, at);
        i = e > i ? e - 1 : i;
    }
}

// Scans s[0..end) line by line. Folded continuation lines (leading blank) of
// a masked line are masked too when `folding` (only inside a real head).
void mask_head(const char *s, size_t end, bool folding, Marks &marks)
{
    size_t ls = 0;
    bool prev_secret = false;
    while (ls < end) {
        const void *nl = memchr(s + ls, '\n', end - ls);
        size_t next = nl ? static_cast<size_t>(static_cast<const char *>(nl) - s) + 1 : end;
        size_t eol = nl ? next - 1 : end;
        if (eol > ls && s[eol - 1] == '\r')
            --eol;
        if (folding && prev_secret && ls < eol && (s[ls] == ' ' || s[ls] == '\t')) {
            size_t r = ls;
            while (r < eol && (s[r] == ' ' || s[r] == '\t'))
                ++r;
            marks.hide(r, eol);
        } else {
            prev_secret = false;
            mask_header_line(s, ls, eol, marks, &prev_secret);
        }
        ls = next;
    }
}

// An HTTP message starts with "HTTP/" (a response) or a method and a space.
bool starts_http(const char *s, size_t n)
{
    if (n >= 5 && memcmp(s, "HTTP/", 5) == 0)
        return true;
    size_t i = 0;
    while (i < n && s[i] >= 'A' && s[i] <= 'Z')
        ++i;
    return i > 0 && i < n && s[i] == ' ';
}

// ---------------------------------------------------------------------------
// XML body.

struct Range {
    size_t b, e;
};

struct ValueSeen {
    Range full;                // everything between the value's tags
    std::vector<Range> direct; // its own character data (what the loader reads as the value)
};

struct Frame {
    std::string tag; // qualified element name, for matching the end tag
    bool is_name = false;
    bool is_value = false;
    bool is_cred = false;
    size_t content_b = 0;
    // As a name: the decoded text, or uncertain when it cannot be known.
    std::string text;
    bool uncertain = false;
    // As a value.
    std::vector<Range> direct;
    // As a struct: one of its names is secret (or uncertain); its values.
    bool secret = false;
    std::vector<ValueSeen> values;
};

class BodyScan {
public:
    BodyScan(const char *s, size_t n, Marks &marks) : s_(s), n_(n), marks_(marks) {}

    // Scans s[from..n); returns the offset of the first point of doubt, or
    // NPOS when the body was well-formed to its end.
    size_t run(size_t from)
    {
        stack_.emplace_back(); // the document: top-level names and values
        size_t i = from;
        while (i < n_)
            i = s_[i] == '<' ? markup(i) : text(i);
        while (stack_.size() > 1)
            close_top(n_, false);
        finish_struct(stack_.back(), true);
        return doubt_at_;
    }

private:
    const char *s_;
    size_t n_;
    Marks &marks_;
    std::vector<Frame> stack_;
    // How many open elements carry each tag: an end tag that closes nothing
    // is found out without walking the stack.
    std::unordered_map<std::string, size_t> open_count_;
    bool doubt_ = false;
    size_t doubt_at_ = NPOS;

    void doubt(size_t at)
    {
        if (!doubt_) {
            doubt_ = true;
            doubt_at_ = at;
        }
    }

    Frame &top() { return stack_.back(); }

    size_t find(const char *term, size_t from) const
    {
        size_t tl = strlen(term);
        for (size_t i = from; i + tl <= n_; i++)
            if (s_[i] == term[0] && memcmp(s_ + i, term, tl) == 0)
                return i;
        return NPOS;
    }

    bool has_nul(size_t b, size_t e) const { return b < e && memchr(s_ + b, '\0', e - b) != nullptr; }

    // White space holding a line break between elements is layout: the
    // loader drops it, it is never a value.
    bool layout(size_t b, size_t e) const
    {
        bool line_break = false;
        for (size_t i = b; i < e; i++) {
            if (!is_blank(s_[i]))
                return false;
            if (s_[i] == '\n' || s_[i] == '\r')
                line_break = true;
        }
        return line_break;
    }

    static bool name_start(unsigned char c)
    {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
    }
    static bool name_char(unsigned char c)
    {
        return name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
    }

    size_t read_name(size_t j) const
    {
        if (j >= n_ || !name_start(static_cast<unsigned char>(s_[j])))
            return j;
        while (j < n_ && name_char(static_cast<unsigned char>(s_[j])))
            ++j;
        return j;
    }

    size_t skip_blanks(size_t j) const
    {
        while (j < n_ && is_blank(s_[j]))
            ++j;
        return j;
    }

    // Character data [b, e) (text or CDATA content) of the innermost element.
    void chardata(size_t b, size_t e, bool cdata)
    {
        if (b >= e)
            return;
        Frame &t = top();
        if (t.is_name)
            decode_into(t, b, e, cdata);
        if (layout(b, e))
            return;
        if (doubt_)
            marks_.hide(b, e);
        if (t.is_value)
            t.direct.push_back({b, e});
    }

    // Appends the text the loader would make of [b, e) to a name.
    void decode_into(Frame &t, size_t b, size_t e, bool cdata)
    {
        if (t.uncertain)
            return;
        if (has_nul(b, e) || t.text.size() + (e - b) > MAX_NAME) {
            t.uncertain = true;
            return;
        }
        if (cdata) {
            t.text.append(s_ + b, e - b);
            return;
        }
        size_t i = b;
        while (i < e) {
            if (s_[i] != '&') {
                t.text.push_back(s_[i++]);
                continue;
            }
            size_t semi = i + 1;
            while (semi < e && semi - i <= 12 && s_[semi] != ';')
                ++semi;
            if (semi >= e || s_[semi] != ';' || !decode_ref(s_ + i + 1, semi - i - 1, t.text)) {
                t.uncertain = true;
                return;
            }
            i = semi + 1;
        }
    }

    // One reference body (between '&' and ';'): the five predefined entities
    // and decimal or hexadecimal character references, as UTF-8. Anything
    // else is refused (the loader may know more names than we do).
    static bool decode_ref(const char *r, size_t len, std::string &out)
    {
        static const struct {
            const char *name;
            char c;
        } named[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
        for (const auto &e : named)
            if (len == strlen(e.name) && memcmp(r, e.name, len) == 0) {
                out.push_back(e.c);
                return true;
            }
        if (len < 2 || r[0] != '#')
            return false;
        bool hex = r[1] == 'x' || r[1] == 'X';
        size_t i = hex ? 2 : 1;
        if (i >= len)
            return false;
        uint32_t cp = 0;
        for (; i < len; i++) {
            char c = r[i];
            uint32_t d;
            if (c >= '0' && c <= '9')
                d = static_cast<uint32_t>(c - '0');
            else if (hex && lower(c) >= 'a' && lower(c) <= 'f')
                d = static_cast<uint32_t>(lower(c) - 'a' + 10);
            else
                return false;
            cp = cp * (hex ? 16 : 10) + d;
            if (cp > 0x10FFFF)
                return false;
        }
        if (cp == 0)
            return false;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        return true;
    }

    // A text run from i up to the next '<' (at least one byte, so a stray
    // '<' that starts no markup is consumed as text).
    size_t text(size_t i)
    {
        const void *lt = i + 1 < n_ ? memchr(s_ + i + 1, '<', n_ - i - 1) : nullptr;
        size_t e = lt ? static_cast<size_t>(static_cast<const char *>(lt) - s_) : n_;
        const void *nul = memchr(s_ + i, '\0', e - i);
        if (nul) {
            // The loader stops reading at a NUL: nothing after it is sure.
            size_t z = static_cast<size_t>(static_cast<const char *>(nul) - s_);
            chardata(i, z, false);
            doubt(z);
            if (top().is_name)
                top().uncertain = true;
            chardata(z, e, false);
        } else {
            chardata(i, e, false);
        }
        return e;
    }

    // A construct that runs to the end of the message without its
    // terminator: its content is hidden whole.
    size_t unterminated(size_t content_b)
    {
        doubt(content_b);
        if (top().is_name)
            top().uncertain = true;
        marks_.hide(content_b, n_);
        return n_;
    }

    // s[i] == '<'.
    size_t markup(size_t i)
    {
        const char *p = s_ + i;
        size_t avail = n_ - i;
        if (avail >= 4 && memcmp(p, "<!--", 4) == 0)
            return skip_construct(i, 4, "-->", i + 4);
        if (avail >= 9 && memcmp(p, "<![CDATA[", 9) == 0) {
            size_t k = find("]]>", i + 9);
            if (k == NPOS)
                return unterminated(i + 9);
            if (has_nul(i + 9, k))
                doubt(i + 9);
            chardata(i + 9, k, true);
            return k + 3;
        }
        if (avail >= 2 && p[1] == '?')
            return skip_construct(i, 2, "?>", i + 1); // "<?>" is a whole (empty) instruction to the loader
        if (avail >= 2 && p[1] == '!') {
            // DOCTYPE and the like: an internal subset could define entities
            // and hold '>' characters; nothing after it is read with certainty.
            doubt(i);
            return text(i);
        }
        if (avail >= 2 && p[1] == '/')
            return end_tag(i);
        return start_tag(i);
    }

    // Comments and processing instructions: not character data, but nothing
    // a name may hold if it is to be read with certainty.
    // The terminator is looked for from `search`: where the loader ends the
    // construct, or earlier (ending it early here only means reading more of
    // the message as markup, which is masked on its own merits).
    size_t skip_construct(size_t i, size_t open_len, const char *term, size_t search)
    {
        size_t b = i + open_len;
        size_t k = find(term, search);
        if (k == NPOS)
            return unterminated(b);
        if (top().is_name)
            top().uncertain = true;
        if (has_nul(b, k))
            doubt(b);
        if (doubt_)
            marks_.hide(b, k);
        return k + strlen(term);
    }

    // A tag that does not parse: from `at` on, the rest is read as text, and
    // all of it is doubtful.
    size_t broken_tag(size_t at)
    {
        doubt(at);
        if (top().is_name)
            top().uncertain = true;
        return at;
    }

    size_t start_tag(size_t i)
    {
        size_t name_e = read_name(i + 1);
        if (name_e == i + 1) {
            doubt(i);
            return text(i);
        }
        size_t j = name_e;
        for (;;) {
            size_t ws = j;
            j = skip_blanks(j);
            if (j >= n_)
                return broken_tag(j);
            if (s_[j] == '>') {
                open(i, name_e, j + 1, false);
                return j + 1;
            }
            if (s_[j] == '/') {
                if (j + 1 < n_ && s_[j + 1] == '>') {
                    open(i, name_e, j + 2, true);
                    return j + 2;
                }
                return broken_tag(j);
            }
            if (j == ws)
                return broken_tag(j); // an attribute needs white space before it
            size_t an = read_name(j);
            if (an == j)
                return broken_tag(j);
            j = skip_blanks(an);
            if (j >= n_ || s_[j] != '=')
                return broken_tag(j);
            j = skip_blanks(j + 1);
            if (j >= n_ || (s_[j] != '"' && s_[j] != '\''))
                return broken_tag(j);
            char q = s_[j];
            size_t qpos = j++;
            while (j < n_ && s_[j] != q && s_[j] != '<' && s_[j] != '\0')
                ++j;
            if (j >= n_ || s_[j] != q)
                return broken_tag(qpos);
            ++j;
        }
    }

    size_t end_tag(size_t i)
    {
        size_t name_e = read_name(i + 2);
        if (name_e == i + 2) {
            doubt(i);
            return text(i);
        }
        size_t j = skip_blanks(name_e);
        if (j >= n_ || s_[j] != '>')
            return broken_tag(j);
        close_named(std::string(s_ + i + 2, name_e - (i + 2)), i);
        return j + 1;
    }

    void open(size_t tag_b, size_t name_e, size_t content_b, bool self_closing)
    {
        if (top().is_name)
            top().uncertain = true; // a name holding an element is no plain name
        Frame f;
        f.tag.assign(s_ + tag_b + 1, name_e - (tag_b + 1));
        f.is_name = contains_ci(f.tag, "name");
        f.is_value = contains_ci(f.tag, "value");
        f.is_cred = contains_ci(f.tag, "username") || contains_ci(f.tag, "password");
        f.content_b = content_b;
        open_count_[f.tag]++;
        stack_.push_back(std::move(f));
        if (self_closing)
            close_top(content_b, true);
    }

    void close_named(const std::string &tag, size_t at)
    {
        auto it = open_count_.find(tag);
        if (it == open_count_.end() || it->second == 0) {
            doubt(at); // an end tag that closes nothing open
            return;
        }
        // Every frame passed over here is closed below: linear overall.
        size_t k = stack_.size();
        while (k > 1 && stack_[k - 1].tag != tag)
            --k;
        if (k != stack_.size())
            doubt(at); // elements left open inside it
        while (stack_.size() > k)
            close_top(at, false);
        close_top(at, true);
    }

    // Closes the innermost element, whose content ends at `end`. `closed`:
    // by its own end tag (false: left open by a cut or a broken structure).
    void close_top(size_t end, bool closed)
    {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        open_count_[f.tag]--;
        Range full{f.content_b, end};
        if (f.is_cred)
            marks_.hide(full.b, full.e);
        finish_struct(f, closed);
        Frame &parent = top();
        if (f.is_name && !parent.secret) {
            if (!closed || f.uncertain || f.text.find('\0') != std::string::npos ||
                is_secret_param_name(f.text.c_str()))
                parent.secret = true;
        }
        if (f.is_value)
            parent.values.push_back({full, std::move(f.direct)});
    }

    // The decision for an element's values once all its children are known:
    // a secret name hides them whole; an element that was never closed, or
    // closed after a point of doubt, may have lost its name, so the values'
    // own text goes.
    void finish_struct(const Frame &f, bool closed)
    {
        for (const ValueSeen &v : f.values) {
            if (f.secret) {
                marks_.hide(v.full.b, v.full.e);
            } else if (!closed || doubt_) {
                for (const Range &r : v.direct)
                    if (!layout(r.b, r.e))
                        marks_.hide(r.b, r.e);
            }
        }
    }
};

} // namespace

// Secret by the last non-empty path component (a partial path such as
// "X.Password." names the same thing). Case is ignored: vendor extensions
// spell "password", "WPAKEY" or "X_ACME_WPAKey" as they like, and a value
// masked by mistake costs a log reader less than a password written out.
// Secret: a component containing "passw" (Password, Passwd), "passphrase",
// "presharedkey", "secret" (RadiusSecret) or "pwd"; one ending in "key"
// (WEPKey, X_..._AdminKey) other than ParameterKey and CommandKey, which are
// identifiers; one ending in "psk"; a SIM "PIN".
bool is_secret_param_name(const char *name)
{
    if (!name)
        return false;
    std::string s(name);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '.'))
        s.pop_back();
    size_t dot = s.rfind('.');
    std::string last = dot == std::string::npos ? s : s.substr(dot + 1);
    size_t lead = 0;
    while (lead < last.size() && is_blank(last[lead]))
        ++lead;
    last.erase(0, lead);
    bool sim_pin = ends_with(last, "PIN");
    for (char &c : last)
        c = lower(c);
    if (last.find("passw") != std::string::npos || last.find("passphrase") != std::string::npos ||
        last.find("presharedkey") != std::string::npos || last.find("secret") != std::string::npos ||
        last.find("pwd") != std::string::npos)
        return true;
    if (ends_with(last, "key") && last != "parameterkey" && last != "commandkey")
        return true;
    return ends_with(last, "psk") || last == "pin" || sim_pin;
}

std::string mask_secrets(const char *text) { return text ? mask_secrets(text, strlen(text)) : std::string(); }

std::string mask_secrets(const char *text, size_t len)
{
    if (!text || len == 0)
        return std::string();
    Marks marks(len);
    size_t body = 0;
    if (starts_http(text, len)) {
        // The head ends at the first empty line. A message cut inside its
        // head gets both readings: header lines and XML.
        size_t head_end = len;
        for (size_t i = 0; i + 1 < len; i++) {
            if (text[i] != '\n')
                continue;
            if (text[i + 1] == '\n') {
                head_end = i + 1;
                body = i + 2;
                break;
            }
            if (text[i + 1] == '\r' && i + 2 < len && text[i + 2] == '\n') {
                head_end = i + 1;
                body = i + 3;
                break;
            }
        }
        mask_head(text, head_end, true, marks);
    } else {
        // No HTTP head: a stray header line is still not shown.
        mask_head(text, len, false, marks);
    }
    mask_url_userinfo(text, len, marks);
    size_t doubt_at = BodyScan(text, len, marks).run(body);
    if (doubt_at != NPOS)
        LOG(LVL_DEBUG, LOG_M_SESSION,
            "message is not well-formed XML from byte %zu on: its character data is masked from there\n", doubt_at);
    return marks.render(text);
}
