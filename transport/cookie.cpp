// Store of the ACS's session cookies: parsing Set-Cookie and Set-Cookie2
// values into the fixed 20-slot store that request framing sends back.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include "runtime/log.h"
#include "runtime/text.h"
#include "transport/cookie.h"

void clear_session_cookies(CookieJar &jar)
{
    // Only the filled slots (they always come first) are cleared: the store
    // is large (a hundred kilobytes for twenty slots) and touching it whole
    // would keep all of it resident in an agent whose ACS sets one cookie,
    // or none.
    for (int i = 0; jar.session_cookie_array && i < MAX_COOKIE_NUM; i++) {
        session_cookie &c = jar.session_cookie_array[i];
        if (!c.name[0])
            break;
        memset(&c, 0, sizeof c);
    }
    jar.have_cookie_flag = 0;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The text between begin and end without blanks at either side.
std::string trimmed(const char *begin, const char *end)
{
    while (begin < end && is_blank(*begin))
        begin++;
    while (end > begin && is_blank(end[-1]))
        end--;
    return std::string(begin, static_cast<size_t>(end - begin));
}

// Names that are cookie attributes and so cannot be cookie names: a line
// that starts with one has lost its name=value pair. Compared whole, so
// names such as "PortalSession" or "PathToken" are ordinary cookies.
bool reserved_name(const std::string &name)
{
    static const char *const reserved[] = {"Comment", "CommentURL", "Discard", "Domain",  "Expires",
                                           "Max-Age", "Path",       "Port",    "Secure", "Version"};
    for (const char *r : reserved)
        if (strcasecmp(name.c_str(), r) == 0)
            return true;
    return false;
}

// Copies a cookie part into a slot field; a part that does not fit is
// refused (the cookie is left out), never cut.
bool take_field(char *field, size_t cap, const std::string &value, const char *what)
{
    if (value.size() >= cap) {
        LOG(LVL_ERR, LOG_M_SESSION, "cookie %s of %zu characters longer than %zu, cookie refused\n", what,
            value.size(), cap - 1);
        return false;
    }
    copy_text(field, cap, value.c_str());
    return true;
}

struct SeenAttrs {
    bool domain = false, path = false, port = false;
};

// Applies one attribute ("name" or "name=value", blanks around both
// allowed, name in any case) to the cookie being parsed. Attributes the
// agent has no use for are skipped: real servers send HttpOnly, SameSite,
// Priority and the like. False when a kept value does not fit.
bool apply_attribute(CookieJar &jar, const char *begin, const char *end, session_cookie *c, SeenAttrs *seen)
{
    const char *eq = static_cast<const char *>(memchr(begin, '=', static_cast<size_t>(end - begin)));
    std::string name = trimmed(begin, eq ? eq : end);
    std::string value = eq ? trimmed(eq + 1, end) : std::string();
    const char *n = name.c_str();
    if (name.empty())
        return true; // ";;" or a trailing ";"
    if (strcasecmp(n, "Version") == 0) {
        char num[8];
        copy_text(num, value.c_str());
        jar.cookie_version = static_cast<uint16_t>(strtoul(num, nullptr, 10)); // a quoted value reads as 0
    } else if (strcasecmp(n, "Domain") == 0) {
        if (!seen->domain) {
            seen->domain = true;
            return take_field(c->domain, sizeof c->domain, value, "domain");
        }
    } else if (strcasecmp(n, "Path") == 0) {
        if (!seen->path) {
            seen->path = true;
            return take_field(c->path, sizeof c->path, value, "path");
        }
    } else if (strcasecmp(n, "Port") == 0) {
        if (!seen->port) {
            seen->port = true;
            return take_field(c->port, sizeof c->port, value, "port");
        }
    } else if (strcasecmp(n, "Discard") == 0) {
        jar.cookie_discard_flag = 1;
    } else if (strcasecmp(n, "Comment") == 0 || strcasecmp(n, "CommentURL") == 0) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "attribute is \"Comment\"!\n");
    } else if (strcasecmp(n, "Max-Age") == 0) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "attribute is \"Max-Age\"!\n");
    } else if (strcasecmp(n, "Secure") == 0) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "attribute is \"Secure\"!\n");
    } else if (strcasecmp(n, "Expires") == 0) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "attribute is \"Expires\"!\n");
    } else {
        LOG(LVL_DEBUG, LOG_M_SESSION, "cookie attribute not used, skipped: %.40s\n", n);
    }
    return true;
}

// Bytes a cookie takes of COOKIE_STORE_BUDGET.
size_t budget_of(const session_cookie &c)
{
    return strlen(c.name) + strlen(c.value) + strlen(c.path) + strlen(c.domain) + strlen(c.port) + 25;
}

void log_store(const CookieJar &jar)
{
    for (int i = 0; i < MAX_COOKIE_NUM; i++) {
        const session_cookie &c = jar.session_cookie_array[i];
        if (!c.name[0])
            break;
        LOG(LVL_DEBUG, LOG_M_SESSION, "name is :%s\n", c.name);
        // The value stands for the session: its size only.
        LOG(LVL_DEBUG, LOG_M_SESSION, "value is :*** (%zu characters)\n", strlen(c.value));
        LOG(LVL_DEBUG, LOG_M_SESSION, "domain is :%s\n", c.domain);
        LOG(LVL_DEBUG, LOG_M_SESSION, "Path is :%s\n", c.path);
        LOG(LVL_DEBUG, LOG_M_SESSION, "Port is :%s\n", c.port);
    }
}

// Parses one cookie on a fresh scratch slot (a slot is several kilobytes:
// kept off the caller's stack).
int parse_one(CookieJar &jar, const std::string &cookie)
{
    auto scratch = std::make_unique<session_cookie>();
    return get_set_cookie2(jar, cookie.c_str(), scratch.get());
}

// Splits a Set-Cookie2 value into its cookies. A comma separates cookies
// only outside double-quoted values, tracked by a counter that starts even,
// rises at an opening quote (followed by a letter or digit) and falls at a
// closing one (followed by ",", ";" or the end). A cookie that does not fit
// is left out and the others are still read.
int parse_set_cookie2(CookieJar &jar, const std::string &copy)
{
    int quote = 2;
    size_t start = 0;
    int parsed = 0;
    bool skipped = false;
    const size_t n = copy.size();
    for (size_t i = 0; i < n; i++) {
        char ch = copy[i];
        if (ch == '"') {
            char next = i + 1 < n ? copy[i + 1] : '\0';
            if (isalnum(static_cast<unsigned char>(next)))
                quote++;
            else if (next == ',' || next == ';' || next == '\0')
                quote--;
        } else if (ch == ',' && quote % 2 == 0) {
            int r = parse_one(jar, copy.substr(start, i - start));
            if (r == COOKIE_BAD)
                return r;
            skipped = skipped || r == COOKIE_SKIPPED;
            parsed++;
            start = i + 1;
        }
    }
    if (quote % 2 == 0) {
        std::string last = copy.substr(start);
        LOG(LVL_DEBUG, LOG_M_SESSION, "cookie_buf is :%s\n",
            cookie_text_for_log(last, CookieText::Response).c_str());
        int r = parse_one(jar, last);
        if (r == COOKIE_BAD)
            return r;
        skipped = skipped || r == COOKIE_SKIPPED;
        parsed++;
    }
    if (parsed == 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Set-cookie2: no cookie could be read\n");
        return COOKIE_BAD;
    }
    return skipped ? COOKIE_SKIPPED : COOKIE_STORED;
}

// Attributes a cookie value may carry (RFC 2109, 2965, 6265 and the ones
// browsers added); their values are no secret.
bool attribute_name(const std::string &name)
{
    static const char *const names[] = {"Comment",  "CommentURL", "Discard",  "Domain",   "Expires",
                                        "Max-Age",  "Path",       "Port",     "Secure",   "Version",
                                        "HttpOnly", "SameSite",   "Priority", "Partitioned"};
    for (const char *n : names)
        if (strcasecmp(name.c_str(), n) == 0)
            return true;
    return false;
}

// Is the comma at *comma the one of a date ("Wed, 09 Jun 2021 ...",
// "Wednesday, 09-Jun-21 ...")? Only a weekday stands before it and a day
// number after it; any other comma may separate cookies.
bool date_comma(const char *value, const char *comma, const char *end)
{
    if (value == comma)
        return false;
    for (const char *c = value; c < comma; c++)
        if (!isalpha(static_cast<unsigned char>(*c)))
            return false;
    const char *d = comma + 1;
    while (d < end && is_blank(*d))
        d++;
    return d < end && isdigit(static_cast<unsigned char>(*d));
}

} // namespace

void cookie_value_ranges(const char *text, size_t len, CookieText kind, std::vector<std::pair<size_t, size_t>> *out)
{
    if (!text || !out)
        return;
    const char *const end = text + len;
    // Does the next pair begin a cookie (whose value is always hidden)?
    const bool starts_cookie = kind == CookieText::Response;
    bool first = starts_cookie;
    const char *p = text;
    auto hide = [&](const char *b, const char *e) {
        while (e > b && is_blank(e[-1]))
            e--;
        if (e > b)
            out->emplace_back(static_cast<size_t>(b - text), static_cast<size_t>(e - text));
    };
    while (p < end) {
        if (*p == ';' || is_blank(*p)) {
            p++;
            continue;
        }
        if (*p == ',') {
            // In a response a comma outside a value separates cookies.
            first = starts_cookie;
            p++;
            continue;
        }
        const char *n0 = p;
        while (p < end && *p != '=' && *p != ';' && *p != ',')
            p++;
        std::string name = trimmed(n0, p);
        bool dollar = !name.empty() && name[0] == '$';
        bool attribute = dollar || (kind != CookieText::Request && !first && attribute_name(name));
        if (p < end && *p == '=') {
            p++;
            while (p < end && is_blank(*p))
                p++;
            const char *v0 = p;
            if (p < end && *p == '"') {
                for (p++; p < end && *p != '"'; p++)
                    if (*p == '\\' && p + 1 < end)
                        p++;
                if (p < end)
                    p++;
                while (p < end && *p != ';' && *p != ',')
                    p++;
            } else {
                const bool expires = strcasecmp(name.c_str(), "Expires") == 0;
                while (p < end && *p != ';') {
                    // A date's comma follows its weekday ("Wed, 09 Jun ..."):
                    // any other comma separates cookies.
                    if (*p == ',' && !(expires && date_comma(v0, p, end)))
                        break;
                    p++;
                }
            }
            if (!attribute)
                hide(v0, p);
        } else if (!attribute) {
            hide(n0, p); // a bare word: perhaps a value without a name
        }
        first = false;
    }
}

std::string cookie_text_for_log(const std::string &text, CookieText kind)
{
    std::vector<std::pair<size_t, size_t>> ranges;
    cookie_value_ranges(text.data(), text.size(), kind, &ranges);
    std::string shown;
    size_t at = 0;
    for (const auto &r : ranges) {
        shown.append(text, at, r.first - at);
        shown += "***";
        at = r.second;
    }
    shown.append(text, at, std::string::npos);
    return shown;
}

int get_set_cookie2(CookieJar &jar, const char *cookie, session_cookie *scratch)
{
    if (!cookie || !scratch || !jar.session_cookie_array)
        return COOKIE_BAD;
    const char *end = cookie + strlen(cookie);
    const char *semi = strchr(cookie, ';');
    const char *pair_end = semi ? semi : end;
    const char *eq = static_cast<const char *>(memchr(cookie, '=', static_cast<size_t>(pair_end - cookie)));
    std::string name = eq ? trimmed(cookie, eq) : std::string();
    if (name.empty()) {
        LOG(LVL_ERR, LOG_M_SESSION, "Set-cookie/Set-cookie2 format error!\n");
        return COOKIE_BAD;
    }
    if (reserved_name(name)) {
        LOG(LVL_ERR, LOG_M_SESSION, "doesn't have cookie name!\n");
        return COOKIE_BAD;
    }
    // The value runs to the first ";" (or the end: "sid=abc" without
    // attributes is what many servers send); a value may itself end in "="
    // (Base64 padding).
    std::string value = trimmed(eq + 1, pair_end);
    if (!take_field(scratch->name, sizeof scratch->name, name, "name") ||
        !take_field(scratch->value, sizeof scratch->value, value, "value")) {
        LOG(LVL_ERR, LOG_M_SESSION, "cookie %.40s skipped\n", name.c_str());
        return COOKIE_SKIPPED;
    }

    if (semi) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "cookie buf :%s\n",
            cookie_text_for_log(semi, CookieText::Attributes).c_str());
        SeenAttrs seen;
        const char *a = semi + 1;
        while (true) {
            const char *next = strchr(a, ';');
            const char *a_end = next ? next : end;
            if (!apply_attribute(jar, a, a_end, scratch, &seen)) {
                LOG(LVL_ERR, LOG_M_SESSION, "cookie %.40s skipped\n", scratch->name);
                return COOKIE_SKIPPED;
            }
            if (!next)
                break;
            a = next + 1;
        }
    }

    session_cookie *target = nullptr;
    size_t used = 0;
    for (int i = 0; i < MAX_COOKIE_NUM; i++) {
        session_cookie &slot = jar.session_cookie_array[i];
        if (!slot.name[0]) {
            if (!target)
                target = &slot;
            break; // the filled slots always come first
        }
        bool same = strcmp(slot.name, scratch->name) == 0 && strcmp(slot.domain, scratch->domain) == 0 &&
                    strcasecmp(slot.path, scratch->path) == 0;
        if (same && !target)
            target = &slot; // replaced: its bytes are given back
        else
            used += budget_of(slot);
    }
    if (!target) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "MAX COOKIE NUM is overflow\n");
        return COOKIE_BAD;
    }
    size_t need = budget_of(*scratch);
    if (used + need > COOKIE_STORE_BUDGET) {
        LOG(LVL_ERR, LOG_M_SESSION, "cookie %.40s of %zu bytes exceeds the cookie store (%zu of %zu used), skipped\n",
            scratch->name, need, used, COOKIE_STORE_BUDGET);
        return COOKIE_SKIPPED;
    }
    *target = *scratch;
    log_store(jar);
    return COOKIE_STORED;
}

int parse_cookie(CookieJar &jar, const char *value, int kind)
{
    if (!value || !jar.session_cookie_array)
        return COOKIE_BAD;
    // Blanks around the value and a trailing ";" (which some servers send)
    // carry nothing.
    const char *begin = value;
    while (is_blank(*begin))
        begin++;
    size_t len = strlen(begin);
    while (len > 0 && (is_blank(begin[len - 1]) || begin[len - 1] == ';'))
        len--;
    if (len == 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Set-cookie/Set-cookie2 Format error!\n");
        return COOKIE_BAD;
    }
    std::string copy(begin, len);
    LOG(LVL_DEBUG, LOG_M_SESSION, "Receive cookie data is :\n%s\n",
        cookie_text_for_log(copy, CookieText::Response).c_str());

    if (kind == COOKIE_KIND_SET_COOKIE)
        return parse_one(jar, copy);
    if (kind == COOKIE_KIND_SET_COOKIE2)
        return parse_set_cookie2(jar, copy);
    LOG(LVL_ERR, LOG_M_SESSION, "parase cookie error!\n");
    return COOKIE_BAD;
}
