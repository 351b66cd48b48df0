// Store of the ACS's session cookies: parsing Set-Cookie and Set-Cookie2
// values into the fixed 20-slot store that request framing sends back.
#define LOG_FILE_TAG "httparser.c"
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "runtime/log.h"
#include "runtime/text.h"
#include "transport/httparser.h"

session_cookie session_cookie_array[MAX_COOKIE_NUM];
uint16_t have_cookie_flag = 0;
uint16_t set_cookie = 0;
uint16_t cookie_version = 0;
uint16_t cookie_discard_flag = 0;

static_assert(sizeof(session_cookie) == 512, "a cookie slot is 512 bytes");

void clear_session_cookies()
{
    memset(session_cookie_array, 0, sizeof session_cookie_array);
    have_cookie_flag = 0;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool starts_with_ci(const char *s, const char *prefix) { return strncasecmp(s, prefix, strlen(prefix)) == 0; }

// Names that are cookie attributes and so cannot be cookie names.
bool reserved_name(const char *name)
{
    static const char *const reserved[] = {"Comment", "CommentURL", "Discard", "Domain", "Max-Age",
                                           "Path",    "Port",       "Secure",  "Version", "expires"};
    for (const char *r : reserved)
        if (starts_with_ci(name, r))
            return true;
    return false;
}

// Copies an attribute value into a slot field; refuses values that do not fit.
bool take_field(char *field, size_t cap, const char *value, const char *what)
{
    if (!copy_text(field, cap, value)) {
        LOG(LOG_ERR, LOG_M_SESSION, "cookie %s longer than %zu characters, refused\n", what, cap - 1);
        return false;
    }
    return true;
}

// Applies one attribute (text between two ";") to the cookie being parsed.
// Attributes the agent has no use for are skipped: real ACSs send HttpOnly,
// SameSite and the like, and refusing them would end every session.
void apply_attribute(const std::string &attr, session_cookie *c, bool *have_domain, bool *have_path,
                     bool *have_port, bool *ok)
{
    const char *a = attr.c_str();
    if (starts_with_ci(a, "Version")) {
        if (starts_with_ci(a, "Version=")) {
            char num[8];
            copy_text(num, a + 8);
            cookie_version = static_cast<uint16_t>(strtoul(num, nullptr, 10));
        }
    } else if (starts_with_ci(a, "Domain")) {
        if (!*have_domain && starts_with_ci(a, "Domain=")) {
            *ok = *ok && take_field(c->domain, sizeof c->domain, a + 7, "domain");
            *have_domain = true;
        }
    } else if (starts_with_ci(a, "Path")) {
        if (!*have_path && starts_with_ci(a, "Path=")) {
            *ok = *ok && take_field(c->path, sizeof c->path, a + 5, "path");
            *have_path = true;
        }
    } else if (starts_with_ci(a, "Port")) {
        if (!*have_port && starts_with_ci(a, "Port=")) {
            *ok = *ok && take_field(c->port, sizeof c->port, a + 5, "port");
            *have_port = true;
        }
    } else if (starts_with_ci(a, "Discard")) {
        cookie_discard_flag = 1;
    } else if (starts_with_ci(a, "Comment")) {
        LOG(LOG_DEBUG, LOG_M_SESSION, "attribute is \"Comment\"!\n");
    } else if (starts_with_ci(a, "Max-Age")) {
        LOG(LOG_DEBUG, LOG_M_SESSION, "attribute is \"Max-Age\"!\n");
    } else if (starts_with_ci(a, "Secure")) {
        LOG(LOG_DEBUG, LOG_M_SESSION, "attribute is \"Secure\"!\n");
    } else if (starts_with_ci(a, "expires")) {
        LOG(LOG_DEBUG, LOG_M_SESSION, "attribute is \"Expires\"!\n");
    } else if (!attr.empty()) {
        LOG(LOG_DEBUG, LOG_M_SESSION, "cookie attribute not used, skipped: %.40s\n", a);
    }
}

void log_store()
{
    for (const session_cookie &c : session_cookie_array) {
        if (!c.name[0])
            break;
        LOG(LOG_DEBUG, LOG_M_SESSION, "name is :%s\n", c.name);
        LOG(LOG_DEBUG, LOG_M_SESSION, "value is :%s\n", c.value);
        LOG(LOG_DEBUG, LOG_M_SESSION, "domain is :%s\n", c.domain);
        LOG(LOG_DEBUG, LOG_M_SESSION, "Path is :%s\n", c.path);
        LOG(LOG_DEBUG, LOG_M_SESSION, "Port is :%s\n", c.port);
    }
}

// Splits a Set-Cookie2 value into its cookies. A comma separates cookies
// only outside double-quoted values, tracked by a counter that starts even,
// rises at an opening quote (followed by a letter or digit) and falls at a
// closing one (followed by ",", ";" or the end).
int parse_set_cookie2(const std::string &copy)
{
    int quote = 2;
    size_t start = 0;
    int parsed = 0;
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
            session_cookie scratch;
            memset(&scratch, 0, sizeof scratch);
            int r = get_set_cookie2(copy.substr(start, i - start).c_str(), &scratch);
            if (r != 0)
                return r;
            parsed++;
            start = i + 1;
        }
    }
    if (quote % 2 == 0) {
        std::string last = copy.substr(start);
        LOG(LOG_DEBUG, LOG_M_SESSION, "cookie_buf is :%s\n", last.c_str());
        session_cookie scratch;
        memset(&scratch, 0, sizeof scratch);
        int r = get_set_cookie2(last.c_str(), &scratch);
        if (r != 0)
            return r;
        parsed++;
    }
    if (parsed == 0) {
        LOG(LOG_ERR, LOG_M_SESSION, "Set-cookie2: no cookie could be read\n");
        return 7;
    }
    return 0;
}

} // namespace

int get_set_cookie2(const char *cookie, session_cookie *scratch)
{
    if (!cookie || !scratch)
        return 7;
    while (is_blank(*cookie)) // the blanks after a separating comma
        cookie++;
    const char *eq = strchr(cookie, '=');
    if (!eq || eq == cookie) {
        LOG(LOG_ERR, LOG_M_SESSION, "Set-cookie/Set-cookie2 format error!\n");
        return 7;
    }
    std::string name(cookie, static_cast<size_t>(eq - cookie));
    const char *semi = strchr(eq + 1, ';');
    // A cookie without attributes ("sid=abc") is what many ACSs send; its
    // value runs to the end.
    std::string value = semi ? std::string(eq + 1, static_cast<size_t>(semi - eq - 1)) : std::string(eq + 1);

    if (reserved_name(name.c_str())) {
        LOG(LOG_ERR, LOG_M_SESSION, "doesn't have cookie name!\n");
        return 7;
    }
    if (!take_field(scratch->name, sizeof scratch->name, name.c_str(), "name") ||
        !take_field(scratch->value, sizeof scratch->value, value.c_str(), "value"))
        return 7;

    bool ok = true;
    if (semi) {
        LOG(LOG_DEBUG, LOG_M_SESSION, "cookie buf :%s\n", semi);
        bool have_domain = false, have_path = false, have_port = false;
        const char *a = semi + 1;
        while (true) {
            const char *end = strchr(a, ';');
            std::string attr = end ? std::string(a, static_cast<size_t>(end - a)) : std::string(a);
            apply_attribute(attr, scratch, &have_domain, &have_path, &have_port, &ok);
            if (!end)
                break;
            a = end + 1;
        }
    }
    if (!ok)
        return 7;

    for (session_cookie &slot : session_cookie_array) {
        bool same = slot.name[0] && strcmp(slot.name, scratch->name) == 0 &&
                    strcmp(slot.domain, scratch->domain) == 0 && strcasecmp(slot.path, scratch->path) == 0;
        if (same || !slot.name[0]) {
            slot = *scratch;
            log_store();
            return 0;
        }
    }
    LOG(LOG_DEBUG, LOG_M_SESSION, "MAX COOKIE NUM is overflow\n");
    return 7;
}

int parse_cookie(const char *value, int kind)
{
    if (!value)
        return 7;
    size_t len = strlen(value);
    // Trailing blanks carry nothing; the value proper must end in a letter,
    // digit, quote or slash.
    while (len > 0 && is_blank(value[len - 1]))
        len--;
    unsigned char last = len ? static_cast<unsigned char>(value[len - 1]) : 0;
    if (!(isalnum(last) || last == '"' || last == '/')) {
        LOG(LOG_ERR, LOG_M_SESSION, "Set-cookie/Set-cookie2 Format error!\n");
        return 7;
    }

    // Working copy without the blanks at the start and right after each ";".
    std::string copy;
    copy.reserve(len);
    bool skip = true;
    for (size_t i = 0; i < len; i++) {
        char c = value[i];
        if (skip && is_blank(c))
            continue;
        skip = (c == ';');
        copy.push_back(c);
    }
    LOG(LOG_DEBUG, LOG_M_SESSION, "Receive cookie data is :\n%s\n", copy.c_str());

    if (kind == COOKIE_KIND_SET_COOKIE) {
        session_cookie scratch;
        memset(&scratch, 0, sizeof scratch);
        return get_set_cookie2(copy.c_str(), &scratch);
    }
    if (kind == COOKIE_KIND_SET_COOKIE2)
        return parse_set_cookie2(copy);
    LOG(LOG_ERR, LOG_M_SESSION, "parase cookie error!\n");
    return 7;
}
