// Serving the sample model's parameters and object instances from the
// simulated gateway's persistent state: values under their full path,
// instance lists under "devsim.inst.<object path>". The library is reloaded
// for every call, so nothing is kept in memory.
#include "devsim/params.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Callers pass locate as an array of this many ints, outermost instance number first; 0 marks an
// unused place.
constexpr int kLocateLen = DEVLIB_LOCATE_LEN;
constexpr const char *kBootTimeKey = "devsim.boot_time";

// Fills each "%d" of pattern with the next instance number of locate.
std::string expand(const char *pattern, const int *locate)
{
    // A pattern "A.%d.B.%d" with locate {1, 3} gives "A.1.B.3". A null locate, or more "%d" than
    // locate has places, fills in 0.
    std::string out;
    int idx = 0;
    for (const char *p = pattern; *p; p++) {
        if (p[0] == '%' && p[1] == 'd') {
            int n = (locate && idx < kLocateLen) ? locate[idx] : 0;
            idx++;
            out += std::to_string(n);
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

// The last non-zero entry wins, so {1, 2, 0, 0} gives 2; a null or all-zero locate gives 0.
int innermost(const int *locate)
{
    int n = 0;
    for (int i = 0; locate && i < kLocateLen; i++)
        if (locate[i] != 0)
            n = locate[i];
    return n;
}

// The instance numbers of locate as the per-instance defaults key them
// ("1.2"; empty outside any instance).
std::string instance_key(const int *locate)
{
    std::string out;
    for (int i = 0; locate && i < kLocateLen && locate[i] != 0; i++) {
        if (!out.empty())
            out += '.';
        out += std::to_string(locate[i]);
    }
    return out;
}

// The entry of d.per for these instances, if there is one.
bool per_instance(const ParamDesc &d, const int *locate, std::string *out)
{
    if (!d.per)
        return false;
    std::string want = instance_key(locate) + "=";
    for (const char *p = d.per; *p;) {
        const char *bar = strchr(p, '|');
        size_t n = bar ? static_cast<size_t>(bar - p) : strlen(p);
        if (n >= want.size() && strncmp(p, want.c_str(), want.size()) == 0) {
            out->assign(p + want.size(), n - want.size());
            return true;
        }
        if (!bar)
            break;
        p = bar + 1;
    }
    return false;
}

std::string default_value(const ParamDesc &d, const int *locate)
{
    std::string v = d.def ? d.def : "";
    if (per_instance(d, locate, &v))
        return v;
    size_t at = v.find("{i}");
    if (at != std::string::npos)
        v.replace(at, 3, std::to_string(innermost(locate)));
    return v;
}

std::string read_value(const std::string &key, const std::string &def)
{
    char buf[DEVLIB_VALUE_SIZE];
    if (devsim_get(key.c_str(), buf, sizeof buf) == 0)
        return buf;
    return def;
}

// Reads "1,2, 5" as {1, 2, 5}. Zero and negative numbers are dropped, and the first text that is
// no number ends the list, so "1,x,3" gives {1}.
std::vector<int> parse_list(const std::string &text)
{
    std::vector<int> out;
    const char *p = text.c_str();
    while (*p) {
        char *end = nullptr;
        long n = strtol(p, &end, 10);
        // strtol leaves end at p when it finds no digits; without this break the loop would never
        // advance.
        if (end == p)
            break;
        if (n > 0)
            out.push_back(static_cast<int>(n));
        p = end;
        while (*p == ',' || *p == ' ')
            p++;
    }
    return out;
}

std::string join_list(const std::vector<int> &v)
{
    std::string out;
    for (int n : v) {
        if (!out.empty())
            out += ',';
        out += std::to_string(n);
    }
    return out;
}

// The enclosing instance numbers are part of the key, so each parent has its own list: "A.%d.B"
// under instance 2 is kept as "devsim.inst.A.2.B".
std::string list_key(const ObjectDesc &o, const int *locate)
{
    return "devsim.inst." + expand(o.pattern, locate);
}

std::vector<int> read_list(const std::string &path_key, const char *def)
{
    return parse_list(read_value(path_key, def ? def : ""));
}

long now_seconds() { return static_cast<long>(time(nullptr)); }

std::string time_text(time_t t)
{
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// The caller's buffer must hold DEVLIB_VALUE_SIZE bytes; longer text is cut to leave room for the
// NUL.
int put_text(void *value, const std::string &v)
{
    char *out = static_cast<char *>(value);
    size_t n = v.size() < DEVLIB_VALUE_SIZE - 1 ? v.size() : DEVLIB_VALUE_SIZE - 1;
    memcpy(out, v.data(), n);
    out[n] = '\0';
    return 0;
}

// Keeps the low 32 bits, so an unsigned 4294967295 goes out as the bit pattern of -1, which
// set_param turns back for type 'u'. Text that is no number gives 0. memcpy asks no alignment of
// value.
int put_number(void *value, const std::string &v)
{
    errno = 0;
    long long n = strtoll(v.c_str(), nullptr, 10);
    int32_t out = static_cast<int32_t>(static_cast<uint32_t>(n));
    memcpy(value, &out, sizeof out);
    return 0;
}

// The lengths are compared first, so only a whole item matches: with "Up|Down", "Down" is accepted
// and "Do" is not.
bool in_enum(const char *enums, const char *v)
{
    size_t len = strlen(v);
    const char *p = enums;
    while (*p) {
        const char *bar = strchr(p, '|');
        size_t n = bar ? static_cast<size_t>(bar - p) : strlen(p);
        if (n == len && strncmp(p, v, n) == 0)
            return true;
        if (!bar)
            break;
        p = bar + 1;
    }
    return false;
}

// strptime returns the first character it did not use; only the end of the text or a single "Z"
// may follow, so fractions and offsets such as "+01:00" are refused.
bool valid_time(const char *v)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    const char *end = strptime(v, "%Y-%m-%dT%H:%M:%S", &tm);
    return end && (*end == '\0' || strcmp(end, "Z") == 0);
}

// Each kind first yields its value as text; the type then decides whether value receives that text
// or a 32-bit number.
int get_param(const ParamDesc &d, void *value, const int *locate)
{
    std::string v;
    switch (d.kind) {
    case K_PASSWORD:
        v = "";
        break;
    case K_UPTIME: {
        char buf[32];
        // With no boot time stored, the default is the present moment and the uptime comes out
        // near 0.
        if (devsim_get_or(kBootTimeKey, std::to_string(now_seconds()).c_str(), buf, sizeof buf) != 0)
            return -1;
        long up = now_seconds() - strtol(buf, nullptr, 10);
        // A clock set back since the boot would give a negative uptime.
        v = std::to_string(up < 0 ? 0 : up);
        break;
    }
    case K_NOW:
        v = time_text(time(nullptr));
        break;
    case K_COUNT: {
        // This must be the key that devsim_object writes, or the count would not follow added and
        // deleted instances; d.def likewise has to agree with the object's def_list.
        std::string path = expand(d.src, locate);
        v = std::to_string(read_list("devsim.inst." + path, d.def).size());
        break;
    }
    default: {
        int r = devsim_mgmt_get(d.key, &v);
        if (r < 0)
            return -1;
        if (r == 0)
            v = read_value(expand(d.key, locate), default_value(d, locate));
        break;
    }
    }
    if (d.type == 's' || d.type == 'd' || d.type == 'B')
        return put_text(value, v);
    return put_number(value, v);
}

// Every check on the value comes before the first write, so a refused value leaves the stored one
// as it was.
int set_param(const ParamDesc &d, void *value, const int *locate)
{
    if (!d.writable)
        return -1;
    std::string text;
    if (d.type == 's' || d.type == 'd' || d.type == 'B') {
        const char *v = static_cast<const char *>(value);
        // Exactly maxlen characters still pass, and no more than maxlen + 1 bytes are read.
        if (strnlen(v, static_cast<size_t>(d.maxlen) + 1) > static_cast<size_t>(d.maxlen))
            return DEVLIB_INVALID;
        if (d.enums && !in_enum(d.enums, v))
            return DEVLIB_INVALID;
        if (d.type == 'd' && !valid_time(v))
            return DEVLIB_INVALID;
        if (d.kind == K_IPV4) {
            struct in_addr a;
            if (inet_pton(AF_INET, v, &a) != 1)
                return DEVLIB_INVALID;
        }
        // The "Complete" state does not come through here: diagnostic() stores it directly.
        if (d.kind == K_DIAG && strcmp(v, "Requested") != 0)
            return DEVLIB_INVALID;
        text = v;
    } else {
        int32_t raw;
        memcpy(&raw, value, sizeof raw);
        // For type 'u' the bits of -1 must count as 4294967295, or large values would fail the
        // range check as negative.
        long long n = d.type == 'u' ? static_cast<long long>(static_cast<uint32_t>(raw)) : raw;
        if (n < d.lo || n > d.hi)
            return DEVLIB_INVALID;
        text = std::to_string(n);
    }
    std::string key = expand(d.key, locate);
    // A result of 1 means agent.conf has taken the value and the state is left alone; 0 means the
    // value belongs in the state.
    int conf = devsim_mgmt_set(key.c_str(), text);
    if (conf < 0)
        return conf;
    if (conf == 0 && devsim_set(key.c_str(), text.c_str()) != 0)
        return -1;
    // The journal is what uplog hands out, so the text of a password stays out of it.
    if (d.kind == K_PASSWORD)
        devsim_journal("set %s (secret)", key.c_str());
    else
        devsim_journal("set %s = %s", key.c_str(), text.c_str());
    if (d.kind == K_DIAG)
        return DEVLIB_OK_DIAGNOSTIC;
    return d.reboot ? DEVLIB_OK_REBOOT : DEVLIB_OK;
}

} // namespace

int devsim_param(const ParamDesc &d, int op, void *value, void *locate)
{
    if (!value)
        return -1;
    const int *loc = static_cast<const int *>(locate);
    if (op == DEVLIB_OP_GET)
        return get_param(d, value, loc);
    if (op == DEVLIB_OP_SET)
        return set_param(d, value, loc);
    return -1;
}

// Writes at most o.max numbers; entries past the end of the list keep what the caller had in them.
int devsim_instances(const ObjectDesc &o, int *instances, int *locate)
{
    if (!instances)
        return -1;
    std::vector<int> list = read_list(list_key(o, locate), o.def_list);
    for (size_t i = 0; i < list.size() && i < static_cast<size_t>(o.max); i++)
        instances[i] = list[i];
    return 0;
}

// On add, number receives the new instance number; on delete, it names the instance to remove.
int devsim_object(const ObjectDesc &o, int op, void *number, void *locate)
{
    if (!number)
        return -1;
    const int *loc = static_cast<const int *>(locate);
    int *num = static_cast<int *>(number);
    std::string path = expand(o.pattern, loc);
    if (o.add == ADD_REFUSE) {
        devsim_journal("refuse %s of %s", op == 0 ? "add" : "delete", path.c_str());
        return -1;
    }
    std::string key = "devsim.inst." + path;
    std::vector<int> list = read_list(key, o.def_list);
    if (op == 0) {
        if (static_cast<int>(list.size()) >= o.max)
            return -1;
        // Numbers are never reused, so values left by a deleted instance
        // cannot show up in a new one.
        std::string next_key = "devsim.next." + path;
        // Takes the higher of the largest listed number plus one and the stored counter. After 3
        // is added to "1,2" the counter is 4; if 3 is then deleted, the list alone would give 3
        // again, but the counter makes it 4.
        int next = 1;
        for (int n : list)
            if (n >= next)
                next = n + 1;
        char buf[32];
        if (devsim_get(next_key.c_str(), buf, sizeof buf) == 0) {
            int stored = atoi(buf);
            if (stored > next)
                next = stored;
        }
        list.push_back(next);
        if (devsim_set(key.c_str(), join_list(list).c_str()) != 0 ||
            devsim_set(next_key.c_str(), std::to_string(next + 1).c_str()) != 0)
            return -1;
        *num = next;
        devsim_journal("add %s.%d", path.c_str(), next);
    } else if (op == 1) {
        int n = *num;
        bool found = false;
        for (size_t i = 0; i < list.size(); i++) {
            if (list[i] == n) {
                list.erase(list.begin() + static_cast<long>(i));
                found = true;
                break;
            }
        }
        // An unknown number fails before anything is written or journalled.
        if (!found)
            return -1;
        if (devsim_set(key.c_str(), join_list(list).c_str()) != 0)
            return -1;
        devsim_journal("delete %s.%d", path.c_str(), n);
    } else {
        return -1;
    }
    return o.add == ADD_REBOOT ? DEVLIB_OK_REBOOT : DEVLIB_OK;
}
