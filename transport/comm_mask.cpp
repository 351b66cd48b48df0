// Masking of credential values in HTTP messages before they are logged, so
// that sent and received messages can be logged at debug level.
#include <cstring>
#include <string>

#include "transport/comm.h"

namespace {

const char MASK[] = "***";

bool ends_with(const std::string &s, const char *suffix)
{
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Local name of a tag ("cwmp:Password" -> "Password"), from the text after
// '<' up to white space, '/' or '>'.
std::string tag_local_name(const char *p, const char *end)
{
    const char *q = p;
    while (q < end && *q != '>' && *q != '/' && *q != ' ' && *q != '\t' && *q != '\r' && *q != '\n')
        ++q;
    std::string name(p, static_cast<size_t>(q - p));
    size_t colon = name.rfind(':');
    if (colon != std::string::npos)
        name.erase(0, colon + 1);
    return name;
}

} // namespace

bool is_secret_param_name(const char *name)
{
    if (!name)
        return false;
    std::string s(name);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.pop_back();
    size_t dot = s.rfind('.');
    std::string last = dot == std::string::npos ? s : s.substr(dot + 1);
    if (last.find("Password") != std::string::npos || last.find("Passphrase") != std::string::npos ||
        last.find("PreSharedKey") != std::string::npos)
        return true;
    // Key material (WEPKey, KeyPassphrase, X_..._Key); ParameterKey and
    // CommandKey are identifiers, not secrets.
    if (ends_with(last, "Key") && last != "ParameterKey" && last != "CommandKey")
        return true;
    return false;
}

std::string mask_secrets(const char *text)
{
    std::string out;
    if (!text)
        return out;
    const char *p = text;
    const char *end = text + strlen(text);
    out.reserve(static_cast<size_t>(end - p));
    bool secret_value_next = false;
    while (p < end) {
        // "Authorization: Basic <credentials>": the credentials go.
        if ((p == text || p[-1] == '\n') && strncasecmp(p, "Authorization:", 14) == 0) {
            const char *eol = p;
            while (eol < end && *eol != '\r' && *eol != '\n')
                ++eol;
            const char *basic = p + 14;
            while (basic < eol && *basic == ' ')
                ++basic;
            if (eol - basic >= 5 && strncasecmp(basic, "Basic", 5) == 0) {
                out.append(p, static_cast<size_t>(basic + 5 - p));
                out.append(" ");
                out.append(MASK);
                p = eol;
                continue;
            }
            out.append(p, static_cast<size_t>(eol - p));
            p = eol;
            continue;
        }
        if (*p != '<') {
            out.push_back(*p++);
            continue;
        }
        // A tag: copy it whole, then decide about the text that follows.
        const char *gt = static_cast<const char *>(memchr(p, '>', static_cast<size_t>(end - p)));
        if (!gt) {
            out.append(p, static_cast<size_t>(end - p));
            break;
        }
        bool closing = p + 1 < end && p[1] == '/';
        bool self_closed = gt > p && gt[-1] == '/';
        std::string local = closing ? std::string() : tag_local_name(p + 1, gt);
        out.append(p, static_cast<size_t>(gt + 1 - p));
        p = gt + 1;
        if (closing || self_closed || local.empty() || local[0] == '?' || local[0] == '!')
            continue;
        const char *lt = static_cast<const char *>(memchr(p, '<', static_cast<size_t>(end - p)));
        const char *text_end = lt ? lt : end;
        if (local == "Name") {
            std::string name(p, static_cast<size_t>(text_end - p));
            secret_value_next = is_secret_param_name(name.c_str());
        } else if (local == "Value") {
            if (secret_value_next && text_end > p) {
                out.append(MASK);
                p = text_end;
            }
            secret_value_next = false;
        } else if (local == "Username" || local == "Password") {
            if (text_end > p) {
                out.append(MASK);
                p = text_end;
            }
        }
    }
    return out;
}
