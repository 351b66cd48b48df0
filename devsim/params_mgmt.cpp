// The ManagementServer settings that the agent keeps in its own agent.conf
// (ACS URL and credentials, periodic inform, connection-request
// credentials): the simulated gateway reads and writes them there, as a real
// device library would, and tells the agent about periodic-inform changes
// through its control queue. ConnectionRequestURL is made from the host
// named by DEVSIM_CR_HOST when set (a gateway of a simulated fleet on one
// machine is reached at the address its operator gives), else from the first
// non-loopback address of the family the agent reaches the ACS with, and the
// agent's connection-request port.
#include "devsim/params.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <cwmpd/mq.h>

namespace {

constexpr size_t CONF_READ_MAX = 4096; // the agent reads no more than this
constexpr int CONF_LINES = 13;
constexpr size_t CONF_TEXT_MAX = 255;  // text lines: 256-byte fields
constexpr size_t CONF_TIME_MAX = 23;   // line 6: a 24-byte field
constexpr const char *NO_TIME_CONF = "0000-00-00T00:00:00"; // the agent's "no reference time"
constexpr const char *NO_TIME_CWMP = "0001-01-01T00:00:00"; // the CWMP "unknown time"
// The agent reads "no reference time" as this one (seconds since 1970).
constexpr long NO_TIME_SECONDS = 978307200L; // 2001-01-01T00:00:00Z
// The ManagementServer object under either root the library serves.
constexpr const char *MS_ROOTS[] = {"InternetGatewayDevice.ManagementServer.", "Device.ManagementServer."};

// The parameter name within ManagementServer, or nullptr for a key outside it.
const char *ms_leaf(const char *key)
{
    for (const char *ms : MS_ROOTS) {
        size_t n = strlen(ms);
        if (strncmp(key, ms, n) == 0)
            return key + n;
    }
    return nullptr;
}

enum Line {
    L_URL = 1, L_USER = 2, L_PASSWORD = 3, L_ENABLE = 4, L_INTERVAL = 5, L_TIME = 6,
    L_CR_PORT = 8, L_CR_USER = 9, L_CR_PASSWORD = 10,
};

// The line of agent.conf behind a parameter (0: none; -1: the connection
// request URL, which is made, not stored).
int conf_line(const char *key)
{
    const char *leaf = ms_leaf(key);
    if (!leaf)
        return 0;
    struct Entry {
        const char *leaf;
        int line;
    };
    static const Entry table[] = {
        {"URL", L_URL}, {"Username", L_USER}, {"Password", L_PASSWORD},
        {"PeriodicInformEnable", L_ENABLE}, {"PeriodicInformInterval", L_INTERVAL},
        {"PeriodicInformTime", L_TIME}, {"ConnectionRequestUsername", L_CR_USER},
        {"ConnectionRequestPassword", L_CR_PASSWORD}, {"ConnectionRequestURL", -1},
    };
    for (const Entry &e : table)
        if (strcmp(leaf, e.leaf) == 0)
            return e.line;
    return 0;
}

// The -F directory of the process's own command line (the agent's option
// parser takes "-F dir" and "-Fdir"); empty when there is none.
std::string option_dir_from_cmdline()
{
    FILE *f = fopen("/proc/self/cmdline", "rb");
    if (!f)
        return "";
    std::string all;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && all.size() < 65536)
        all.append(buf, n);
    fclose(f);
    std::vector<std::string> args;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    std::string dir;
    for (size_t i = 1; i < args.size(); i++) {
        const std::string &a = args[i];
        if (a == "--")
            break;
        if (a.size() < 2 || a[0] != '-' || !strchr("FMPLS", a[1]))
            continue;
        std::string v = a.size() > 2 ? a.substr(2) : (i + 1 < args.size() ? args[++i] : "");
        if (a[1] == 'F')
            dir = v;
    }
    return dir;
}

// Path of the agent's agent.conf: $CWMPD_CONF_DIR, else the -F directory of
// the agent that loaded this library; empty when neither is known (a program
// other than the agent), and the values then stay in the simulator's state.
std::string conf_path()
{
    const char *env = getenv("CWMPD_CONF_DIR");
    std::string dir = (env && *env) ? env : option_dir_from_cmdline();
    if (dir.empty())
        return "";
    if (dir.back() != '/')
        dir += '/';
    return dir + "agent.conf";
}

// The thirteen lines of agent.conf, as the agent reads them (complete lines
// within the first CONF_READ_MAX bytes; missing ones empty). 0 or -1.
int read_conf(const std::string &path, std::vector<std::string> &lines)
{
    lines.assign(CONF_LINES, "");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::string text;
    char buf[CONF_READ_MAX];
    while (text.size() < CONF_READ_MAX) {
        ssize_t n = read(fd, buf, CONF_READ_MAX - text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t start = 0;
    for (int i = 0; i < CONF_LINES; i++) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            break;
        lines[static_cast<size_t>(i)] = text.substr(start, nl - start);
        start = nl + 1;
    }
    return 0;
}

int write_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Replaces agent.conf as the agent does: a temporary file in the same
// directory, mode 0600 (it holds credentials), fsync, rename. The temporary
// is named as the agent names its own (".tmp" and six characters), so one
// left by a power cut or a kill is removed when the agent starts.
int write_conf(const std::string &path, const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    std::string tmpl = path + ".tmpXXXXXX";
    int fd = mkstemp(&tmpl[0]);
    if (fd < 0)
        return -1;
    bool ok = fchmod(fd, 0600) == 0 && write_all(fd, text) == 0 && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmpl.c_str(), path.c_str()) != 0) {
        unlink(tmpl.c_str());
        return -1;
    }
    std::string dir = path.substr(0, path.rfind('/') + 1);
    int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

// The address family the agent reaches its ACS with: that of an IPv6
// literal in the URL, else of the first address the host name resolves to
// (the one the agent tries first); IPv4 when that cannot be told.
int acs_family(const std::string &url)
{
    size_t at = url.find("://");
    std::string rest = url.substr(at == std::string::npos ? 0 : at + 3);
    if (!rest.empty() && rest[0] == '[')
        return AF_INET6;
    std::string host = rest.substr(0, rest.find_first_of(":/"));
    if (host.empty())
        return AF_INET;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return AF_INET;
    int family = res->ai_family;
    freeaddrinfo(res);
    return family == AF_INET6 ? AF_INET6 : AF_INET;
}

// The first address of the family on an interface that is up and not
// loopback (for IPv6 a global one: a link-local address needs a scope the
// ACS cannot know), as it goes into a URL; the loopback address when the
// device has none (the URL is then only good locally).
std::string first_address(int family)
{
    std::string out = family == AF_INET6 ? "[::1]" : "127.0.0.1";
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != family || (i->ifa_flags & IFF_LOOPBACK) ||
            !(i->ifa_flags & IFF_UP))
            continue;
        char ip[INET6_ADDRSTRLEN];
        if (family == AF_INET6) {
            const in6_addr &a = reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr;
            if (IN6_IS_ADDR_LINKLOCAL(&a) || !inet_ntop(AF_INET6, &a, ip, sizeof ip))
                continue;
            out = std::string("[") + ip + "]";
            break;
        }
        if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, ip, sizeof ip)) {
            out = ip;
            break;
        }
    }
    freeifaddrs(list);
    return out;
}

// DEVSIM_CR_HOST as it goes into the URL when it is an IPv4 literal, a
// bracketed IPv6 literal or a host name; empty when unset or not one of
// these (journalled once: the URL then falls back to the interface address).
std::string cr_host_override()
{
    const char *env = getenv("DEVSIM_CR_HOST");
    if (!env || !*env)
        return "";
    if (devsim_cr_host_valid(env))
        return env;
    static bool told = false;
    if (!told) {
        told = true;
        devsim_journal("DEVSIM_CR_HOST not an address or host name, ignored");
    }
    return "";
}

// Tells the agent about a periodic-inform change; the value is in
// agent.conf either way, so a missing queue is only journalled.
void send_command(const std::string &text)
{
    if (cwmpd_mq_send(cwmpd_mq_path(), text.c_str()) == 0)
        devsim_journal("queue command %s", text.c_str());
    else
        devsim_journal("queue command %s not sent: %s", text.c_str(), strerror(errno));
}

// Seconds since 1970 of a dateTime as the ACS writes it (UTC); false when it
// cannot be read.
bool utc_seconds(const std::string &v, long long *out)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    const char *end = strptime(v.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!end)
        return false;
    *out = static_cast<long long>(timegm(&tm));
    return true;
}

// Line n (1-based) of the agent's stun.conf, where its STUN client keeps the
// published UDP address (line 1) and whether a NAT was found (line 10).
// false when the file or the line is missing.
bool stun_conf_line(int n, std::string *out)
{
    std::string path = conf_path();
    if (path.empty())
        return false;
    path = path.substr(0, path.size() - strlen("agent.conf")) + "stun.conf";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    char buf[512];
    bool found = false;
    for (int i = 1; fgets(buf, sizeof buf, f); i++) {
        if (i == n) {
            buf[strcspn(buf, "\n")] = '\0';
            *out = buf;
            found = true;
            break;
        }
    }
    fclose(f);
    return found;
}

} // namespace

bool devsim_cr_host_valid(const char *host)
{
    size_t len = strlen(host);
    if (len == 0 || len > 253)
        return false;
    char buf[256];
    if (host[0] == '[') {
        if (len < 3 || host[len - 1] != ']' || len - 2 >= sizeof buf)
            return false;
        memcpy(buf, host + 1, len - 2);
        buf[len - 2] = '\0';
        in6_addr a;
        return inet_pton(AF_INET6, buf, &a) == 1;
    }
    in_addr a4;
    if (inet_pton(AF_INET, host, &a4) == 1)
        return true;
    // A host name: dot-separated labels of letters, digits and inner hyphens,
    // at most 63 characters each, the last not all digits (that would be a
    // malformed IPv4 literal).
    size_t label = 0;
    bool digits_only = true;
    for (size_t i = 0; i <= len; ++i) {
        char c = host[i];
        if (c == '.' || c == '\0') {
            if (label == 0 || host[i - 1] == '-')
                return false;
            if (c == '\0')
                return !digits_only;
            label = 0;
            digits_only = true;
            continue;
        }
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!alpha && !digit && c != '-')
            return false;
        if (c == '-' && label == 0)
            return false;
        if (!digit)
            digits_only = false;
        if (++label > 63)
            return false;
    }
    return false;
}

int devsim_mgmt_get(const char *key, std::string *value)
{
    // What the agent's STUN client learnt is read from its stun.conf, as a
    // device's own management code would; without the file the simulator's
    // state answers.
    const char *leaf = ms_leaf(key);
    bool udp = leaf && strcmp(leaf, "UDPConnectionRequestAddress") == 0;
    if (udp || (leaf && strcmp(leaf, "NATDetected") == 0)) {
        std::string v;
        if (!stun_conf_line(udp ? 1 : 10, &v))
            return 0;
        *value = udp ? v : (strtol(v.c_str(), nullptr, 10) != 0 ? "1" : "0");
        return 1;
    }
    int line = conf_line(key);
    if (line == 0)
        return 0;
    std::string path = conf_path();
    if (path.empty())
        return 0;
    std::vector<std::string> lines;
    if (read_conf(path, lines) != 0)
        return -1;
    if (line == -1) {
        long port = strtol(lines[L_CR_PORT - 1].c_str(), nullptr, 10);
        std::string host = cr_host_override();
        if (host.empty())
            host = first_address(acs_family(lines[L_URL - 1]));
        *value = "http://" + host + ":" + std::to_string(port) + "/0";
        return 1;
    }
    *value = lines[static_cast<size_t>(line - 1)];
    if (line == L_TIME && (*value == NO_TIME_CONF || value->empty()))
        *value = NO_TIME_CWMP;
    return 1;
}

int devsim_mgmt_set(const char *key, const std::string &checked)
{
    int line = conf_line(key);
    if (line <= 0)
        return 0;
    std::string path = conf_path();
    if (path.empty())
        return 0;
    std::string v = checked;
    long long seconds = NO_TIME_SECONDS;
    if (line == L_TIME) {
        if (!v.empty() && v.back() == 'Z')
            v.pop_back();
        if (v == NO_TIME_CWMP) {
            v = NO_TIME_CONF;
        } else if (!utc_seconds(v, &seconds) || seconds < 0 || seconds > 2147483647LL || v.size() > CONF_TIME_MAX) {
            // The agent keeps the reference time in 32 bits of seconds
            // since 1970.
            return DEVLIB_INVALID;
        }
    }
    if (v.size() > CONF_TEXT_MAX || v.find('\n') != std::string::npos)
        return DEVLIB_INVALID;
    std::vector<std::string> lines;
    if (read_conf(path, lines) != 0 || (lines[static_cast<size_t>(line - 1)] = v, write_conf(path, lines) != 0)) {
        devsim_journal("agent.conf %s not written", path.c_str());
        return -1;
    }
    if (line == L_INTERVAL)
        send_command(std::to_string(CWMPD_MQ_PERIODIC_INTERVAL) + " " + v);
    else if (line == L_ENABLE)
        send_command(std::to_string(CWMPD_MQ_PERIODIC_ENABLE) + " " + v);
    else if (line == L_TIME)
        send_command(std::to_string(CWMPD_MQ_PERIODIC_TIME) + " " + std::to_string(seconds));
    return 1;
}
