#include "gen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

std::string fleet_serial(const std::string &prefix, long index, long count)
{
    int width = 6;
    for (long c = count; c >= 1000000; c /= 10)
        width++;
    char digits[32];
    snprintf(digits, sizeof digits, "%0*ld", width, index);
    return prefix + digits;
}

std::string fleet_mac(long index, int iface)
{
    char buf[32];
    snprintf(buf, sizeof buf, "02:00:%02X:%02X:%02X:%02X", static_cast<unsigned>((index >> 16) & 0xff),
             static_cast<unsigned>((index >> 8) & 0xff), static_cast<unsigned>(index & 0xff),
             static_cast<unsigned>(iface & 0xff));
    return buf;
}

bool parse_session_line(const char *line, size_t len, std::string *outcome, long long *ms)
{
    static const char tag[] = "Session ended: ";
    const size_t tag_len = sizeof tag - 1;
    const char *end = line + len;
    const char *p = nullptr;
    for (const char *q = line; q + tag_len <= end; ++q) {
        if (memcmp(q, tag, tag_len) == 0) {
            p = q + tag_len;
            break;
        }
    }
    if (!p)
        return false;
    // The outcome runs to the last " after " (outcomes hold spaces).
    static const char after[] = " after ";
    const size_t after_len = sizeof after - 1;
    const char *a = nullptr;
    for (const char *q = p; q + after_len <= end; ++q)
        if (memcmp(q, after, after_len) == 0)
            a = q;
    if (!a || a == p)
        return false;
    const char *n = a + after_len;
    long long v = 0;
    const char *d = n;
    while (d < end && *d >= '0' && *d <= '9' && d - n < 18)
        v = v * 10 + (*d++ - '0');
    if (d == n || end - d < 3 || memcmp(d, " ms", 3) != 0)
        return false;
    d += 3;
    while (d < end && (*d == '\n' || *d == '\r' || *d == ' '))
        ++d;
    if (d != end)
        return false;
    outcome->assign(p, static_cast<size_t>(a - p));
    *ms = v;
    return true;
}

long long percentile(std::vector<long long> &values, double p)
{
    if (values.empty())
        return -1;
    double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
    size_t k = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    if (k >= values.size())
        k = values.size() - 1;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
    return values[k];
}

std::string utc_text(long long t)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    gmtime_r(&tt, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

std::string json_string(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}
