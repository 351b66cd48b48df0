/*
 * Tests, before any agent starts, whether the ACS, the ports, the directory, the limits and the
 * binaries will do. Most answers come from trying the thing itself, such as connecting to the ACS
 * or binding a port, or from reading /proc. They hold for the moment of the call only, since
 * nothing is reserved. check_fd_limit alone changes the process, by raising its soft descriptor
 * limit.
 */
#include "checks.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd.h"

bool parse_acs_url(const std::string &url, AcsUrl *out)
{
    AcsUrl u;
    std::string rest;
    if (url.compare(0, 7, "http://") == 0) {
        rest = url.substr(7);
    } else if (url.compare(0, 8, "https://") == 0) {
        u.https = true;
        u.port = 443;
        rest = url.substr(8);
    } else {
        return false;
    }
    // The whole URL is tested here, path included; the path gets no other check.
    if (url.size() > 256 || url.find_first_of(" \t\r\n\"<>\\") != std::string::npos)
        return false;
    // Without a slash find gives npos, and substr then takes all of rest.
    std::string hostport = rest.substr(0, rest.find('/'));
    std::string port_text;
    if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string::npos)
            return false;
        u.host = hostport.substr(1, close - 1);
        in6_addr a;
        if (inet_pton(AF_INET6, u.host.c_str(), &a) != 1)
            return false;
        u.ipv6_literal = true;
        std::string after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return false;
            port_text = after.substr(1);
            if (port_text.empty())
                return false;
        }
    } else {
        // The first colon splits the text, so an IPv6 address without brackets is refused: fd00::1
        // leaves ":1" as the port, which fails the digit test below.
        size_t colon = hostport.find(':');
        u.host = hostport.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = hostport.substr(colon + 1);
            if (port_text.empty())
                return false;
        }
        if (u.host.empty() || u.host.size() > 253)
            return false;
        for (char c : u.host)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.'))
                return false;
    }
    if (!port_text.empty()) {
        // Five digits at most keep strtol far from overflow, and the digit test refuses signs such
        // as +80 that strtol would take. Values such as 0 and 65536 are left to the range check.
        if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
            return false;
        long p = strtol(port_text.c_str(), nullptr, 10);
        if (p < 1 || p > 65535)
            return false;
        u.port = static_cast<int>(p);
    }
    *out = u;
    return true;
}

namespace {

// Connects to one address within the time left; 0 or an errno value.
int connect_within(const addrinfo *ai, int timeout_ms, std::string *local)
{
    // The socket does not block, so connect returns at once with EINPROGRESS and poll can limit
    // the wait. Each return reads errno before the destructor of s runs and could change it.
    Fd s(socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.valid())
        return errno;
    if (connect(s.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS)
            return errno;
        pollfd p{s.get(), POLLOUT, 0};
        int n;
        do
            n = poll(&p, 1, timeout_ms);
        while (n < 0 && errno == EINTR);
        if (n == 0)
            return ETIMEDOUT;
        // Writability only says that the attempt is over; SO_ERROR tells whether it succeeded or
        // was, for example, refused.
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return errno;
        if (err != 0)
            return err;
    }
    // Connecting made the kernel choose a source address for the route to the ACS, and getsockname
    // reads that choice back.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char ip[INET6_ADDRSTRLEN] = "";
    if (getsockname(s.get(), reinterpret_cast<sockaddr *>(&ss), &len) == 0) {
        if (ss.ss_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr, ip, sizeof ip);
            *local = std::string("[") + ip + "]";
        } else {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr, ip, sizeof ip);
            *local = ip;
        }
    }
    return 0;
}

} // namespace

bool check_acs_reachable(const AcsUrl &u, int timeout_ms, std::string *local, std::string *why)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    std::string port = std::to_string(u.port);
    int rc = getaddrinfo(u.host.c_str(), port.c_str(), &hints, &res);
    std::string where = (u.ipv6_literal ? "[" + u.host + "]" : u.host) + ":" + port;
    if (rc != 0 || !res) {
        *why = "the ACS host " + u.host + " cannot be resolved (" + gai_strerror(rc) + "): check --acs";
        return false;
    }
    // The addresses are tried in the order getaddrinfo gave them, and the first that accepts ends
    // the search. If none does, err holds the last failure for the message.
    int err = 0;
    bool ok = false;
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        err = connect_within(ai, timeout_ms, local);
        if (err == 0) {
            ok = true;
            break;
        }
    }
    freeaddrinfo(res);
    if (!ok)
        *why = "the ACS at " + where + " cannot be reached (" + strerror(err) +
               "): check --acs and that the ACS is running";
    return ok;
}

// A port counts as free when a bind without SO_REUSEADDR succeeds, and the socket is closed again
// before the next try. With 7001 taken, lo 7000, hi 7010 and want 3 give 7000, 7002 and 7003. The
// result can be shorter than want, so the caller must check its size: Fleet::prepare indexes its
// ports by gateway.
std::vector<int> free_ports(int lo, int hi, size_t want)
{
    std::vector<int> out;
    for (int p = lo; p <= hi && out.size() < want; ++p) {
        Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!s.valid())
            break;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            out.push_back(p);
    }
    return out;
}

bool check_dir_writable(const std::string &dir, std::string *why)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        *why = "--dir " + dir + ": " + strerror(errno) + "; give an existing writable directory";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = "--dir " + dir + " is not a directory; give an existing writable directory";
        return false;
    }
    // Making entries in a directory takes search permission as well as write permission.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        *why = "--dir " + dir + " cannot be written (" + strerror(errno) + "); give a writable directory";
        return false;
    }
    return true;
}

bool check_fd_limit(long count, struct rlimit *orig, bool *raised, std::string *why)
{
    // One log descriptor per agent, and some for the tool itself.
    rlim_t need = static_cast<rlim_t>(count) + 32;
    *raised = false;
    // A limit that cannot be read does not refuse the start; *raised stays false, as there is no
    // original to restore.
    if (getrlimit(RLIMIT_NOFILE, orig) != 0)
        return true;
    // For 1000 agents need is 1032: a soft limit of 1024 under a hard limit of 4096 is raised to
    // 1032, while a hard limit of 1024 is refused. RLIM_INFINITY is tested by itself because it
    // means no limit, not an amount.
    if (orig->rlim_cur != RLIM_INFINITY && orig->rlim_cur < need) {
        if (orig->rlim_max != RLIM_INFINITY && orig->rlim_max < need) {
            *why = "--count " + std::to_string(count) + " needs about " + std::to_string(need) +
                   " file descriptors but the hard limit is " + std::to_string(orig->rlim_max) +
                   ": raise ulimit -n or give a smaller --count";
            return false;
        }
        struct rlimit r = *orig;
        r.rlim_cur = need;
        if (setrlimit(RLIMIT_NOFILE, &r) != 0) {
            *why = std::string("cannot raise the file descriptor limit (") + strerror(errno) +
                   "): raise ulimit -n or give a smaller --count";
            return false;
        }
        *raised = true;
    }
    return true;
}

namespace {

// Gives -1 for a file that is missing or holds no number. The callers compare only values above 0,
// so an unreadable kernel limit is passed over.
long read_number(const char *path)
{
    UniqueFile f(fopen(path, "re"));
    if (!f)
        return -1;
    long v = -1;
    if (fscanf(f.get(), "%ld", &v) != 1)
        v = -1;
    return v;
}

// Tasks (threads) on the machine now: the total of /proc/loadavg.
long tasks_now()
{
    UniqueFile f(fopen("/proc/loadavg", "re"));
    if (!f)
        return 0;
    double a, b, c;
    long running = 0, total = 0;
    // The fourth field looks like 2/713, running and total. Unless all five values are read the
    // total counts as 0, and the limits are then compared with the new tasks alone.
    if (fscanf(f.get(), "%lf %lf %lf %ld/%ld", &a, &b, &c, &running, &total) != 5)
        total = 0;
    return total;
}

// Tasks of this user now: threads of the processes it owns.
long tasks_of_user(uid_t uid)
{
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir("/proc"), closedir);
    if (!d)
        return 0;
    long total = 0;
    while (dirent *e = readdir(d.get())) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string base = std::string("/proc/") + e->d_name;
        struct stat st;
        // A process can end between readdir and this stat, or before its status file is opened; it
        // is then left out of the count.
        if (stat(base.c_str(), &st) != 0 || st.st_uid != uid)
            continue;
        UniqueFile f(fopen((base + "/status").c_str(), "re"));
        if (!f)
            continue;
        char line[256];
        // Threads are added up rather than processes, because RLIMIT_NPROC counts threads too.
        while (fgets(line, sizeof line, f.get()))
            if (strncmp(line, "Threads:", 8) == 0) {
                total += strtol(line + 8, nullptr, 10);
                break;
            }
    }
    return total;
}

} // namespace

bool check_process_limits(long count, long tasks_per_agent, std::string *why)
{
    long need = count * tasks_per_agent;
    std::string n = std::to_string(count);
    long now = tasks_now();
    // The kernel does not hold root to RLIMIT_NPROC. For others, 500 agents of 3 tasks need 1500;
    // with 200 tasks already running, a limit of 1600 is refused.
    if (getuid() != 0) {
        struct rlimit r;
        if (getrlimit(RLIMIT_NPROC, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
            long mine = tasks_of_user(getuid());
            if (static_cast<rlim_t>(need + mine) > r.rlim_cur) {
                *why = "--count " + n + " needs about " + std::to_string(need) + " tasks and " +
                       std::to_string(mine) + " run now, above the process limit (ulimit -u) of " +
                       std::to_string(r.rlim_cur) + ": raise ulimit -u or give a smaller --count";
                return false;
            }
        }
    }
    // Each thread takes a number from the pid space, so this limit is compared with the tasks of
    // the whole machine, not just this user's.
    long pid_max = read_number("/proc/sys/kernel/pid_max");
    if (pid_max > 0 && need + now > pid_max) {
        *why = "--count " + n + " needs about " + std::to_string(need) + " tasks and " + std::to_string(now) +
               " run now, above kernel.pid_max " + std::to_string(pid_max) +
               ": raise kernel.pid_max or give a smaller --count";
        return false;
    }
    long threads_max = read_number("/proc/sys/kernel/threads-max");
    if (threads_max > 0 && need + now > threads_max) {
        *why = "--count " + n + " needs about " + std::to_string(need) + " tasks and " + std::to_string(now) +
               " run now, above kernel.threads-max " + std::to_string(threads_max) +
               ": raise kernel.threads-max or give a smaller --count";
        return false;
    }
    return true;
}

bool check_binaries(const std::string &cwmpd, const std::string &devlib, std::string *why)
{
    // The agent has to be executable, while the library only has to be a regular file; stat
    // follows a symbolic link to it.
    if (access(cwmpd.c_str(), X_OK) != 0) {
        *why = "the agent " + cwmpd + " cannot be run (" + strerror(errno) +
               "): install cwmpd or give its path with --cwmpd";
        return false;
    }
    struct stat st;
    if (stat(devlib.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "the device library " + devlib + " is missing: run make install-devsim or give it with --devlib";
        return false;
    }
    return true;
}

bool read_first_line(const std::string &path, std::string *out, std::string *why)
{
    UniqueFile f(fopen(path.c_str(), "re"));
    if (!f) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    char buf[1024];
    // An empty file gives an empty string and still counts as success. Lines over 1023 bytes are
    // cut, and the strcspn below also drops the \r of a CRLF ending.
    if (!fgets(buf, sizeof buf, f.get()))
        buf[0] = '\0';
    buf[strcspn(buf, "\r\n")] = '\0';
    *out = buf;
    return true;
}
