// The simulated gateway's memory: a key/value file and a journal of device
// actions in the state directory. The file is read once per load of the
// library (the agent loads it once per unit of work) and kept in memory until
// the library is unloaded; every change is written through at once, under a
// file lock, onto a fresh read of the file so other writers lose nothing.
#include "devsim/state.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <climits>
#include <map>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef DEVSIM_DEFAULT_STATE_DIR
#define DEVSIM_DEFAULT_STATE_DIR "/var/lib/devsim"
#endif

namespace {

constexpr size_t STATE_MAX = 4 * 1024 * 1024;
constexpr size_t JOURNAL_LINE_MAX = 1024;

using StateMap = std::map<std::string, std::string>;

// Descriptor owner local to the library (devsim shares no code with the agent).
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

std::string dir_path()
{
    const char *env = getenv("DEVSIM_STATE_DIR");
    std::string d = (env && *env) ? env : DEVSIM_DEFAULT_STATE_DIR;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    return d;
}

int make_dirs(const std::string &path)
{
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        std::string cur = path.substr(0, pos);
        if (!cur.empty() && mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

std::string state_file() { return dir_path() + "/state"; }

int write_all(int fd, const char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

std::string escape(const std::string &v)
{
    std::string out;
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string unescape(const std::string &v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            ++i;
            out += v[i] == 'n' ? '\n' : v[i];
        } else {
            out += v[i];
        }
    }
    return out;
}

// Reads the whole state; a missing file is an empty state.
bool load(StateMap &m)
{
    m.clear();
    Fd fd(open(state_file().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return errno == ENOENT;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > STATE_MAX)
            return false;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(start, nl - start);
        size_t eq = line.find('=');
        if (eq != std::string::npos && eq > 0)
            m[line.substr(0, eq)] = unescape(line.substr(eq + 1));
        start = nl + 1;
    }
    return true;
}

// Replaces the state file: temporary file, fsync, rename, fsync of the directory.
bool store(const StateMap &m)
{
    std::string text;
    for (const auto &kv : m)
        text += kv.first + "=" + escape(kv.second) + "\n";
    std::string dir = dir_path();
    std::string tmpl = dir + "/.state.XXXXXX";
    Fd fd(mkstemp(&tmpl[0]));
    if (!fd.valid())
        return false;
    if (fchmod(fd.get(), 0600) != 0 || write_all(fd.get(), text.data(), text.size()) != 0 || fsync(fd.get()) != 0 ||
        rename(tmpl.c_str(), state_file().c_str()) != 0) {
        unlink(tmpl.c_str());
        return false;
    }
    Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.valid())
        fsync(d.get());
    return true;
}

// Serialises read-modify-write of the state between threads and processes.
class StateLock {
public:
    StateLock() : fd_(open_lock()) { ok_ = fd_.valid() && flock(fd_.get(), LOCK_EX) == 0; }
    bool ok() const { return ok_; }

private:
    static int open_lock()
    {
        std::string dir = dir_path();
        if (make_dirs(dir) != 0)
            return -1;
        return open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    Fd fd_; // closing it releases the lock
    bool ok_ = false;
};

// Only the library the agent loads and unloads keeps the state between
// calls (DEVSIM_STATE_PER_LOAD, set by its build): a program that links this
// file directly, such as a test reading the gateway's state from outside,
// lives longer than any load and reads the file afresh every time.
#ifdef DEVSIM_STATE_PER_LOAD
constexpr bool kStatePerLoad = true;
#else
constexpr bool kStatePerLoad = false;
#endif

// The state as last read or written by this load; freed when the library is
// unloaded. Keyed by the directory, which the environment may change.
struct Cache {
    std::mutex mu;
    bool valid = false;
    std::string dir;
    StateMap m;
};
Cache cache;

// Makes cache.m the state of the current directory, reading the file on the
// first use after load. Called with cache.mu held.
bool cached_state()
{
    std::string dir = dir_path();
    if (kStatePerLoad && cache.valid && cache.dir == dir)
        return true;
    cache.valid = false;
    if (!load(cache.m))
        return false;
    cache.dir = dir;
    cache.valid = true;
    return true;
}

// Keeps m, just written to the file, as the cached state. Called with
// cache.mu held.
void remember(StateMap &m)
{
    cache.m.swap(m);
    cache.dir = dir_path();
    cache.valid = true;
}

bool valid_key(const char *key)
{
    return key && *key && !strchr(key, '=') && !strchr(key, '\n');
}

int copy_out(const std::string &v, char *out, size_t cap)
{
    if (!out || cap == 0)
        return -1;
    size_t n = v.size() < cap - 1 ? v.size() : cap - 1;
    memcpy(out, v.data(), n);
    out[n] = '\0';
    return 0;
}

} // namespace

int devsim_get(const char *key, char *out, size_t cap)
{
    if (!valid_key(key))
        return -1;
    std::lock_guard<std::mutex> g(cache.mu);
    if (!cached_state())
        return -1;
    auto it = cache.m.find(key);
    if (it == cache.m.end())
        return -1;
    return copy_out(it->second, out, cap);
}

int devsim_get_or(const char *key, const char *def, char *out, size_t cap)
{
    if (!valid_key(key))
        return -1;
    std::lock_guard<std::mutex> g(cache.mu);
    if (!cached_state())
        return -1;
    auto it = cache.m.find(key);
    if (it != cache.m.end())
        return copy_out(it->second, out, cap);
    StateLock lock;
    if (!lock.ok())
        return -1;
    StateMap m;
    if (!load(m))
        return -1;
    auto [pos, added] = m.emplace(key, def ? def : "");
    if (added && !store(m))
        return -1;
    std::string value = pos->second;
    remember(m);
    return copy_out(value, out, cap);
}

int devsim_set(const char *key, const char *value)
{
    if (!valid_key(key))
        return -1;
    std::lock_guard<std::mutex> g(cache.mu);
    StateLock lock;
    if (!lock.ok())
        return -1;
    StateMap m;
    if (!load(m))
        return -1;
    m[key] = value ? value : "";
    if (!store(m)) {
        cache.valid = false;
        return -1;
    }
    remember(m);
    return 0;
}

int devsim_del(const char *key)
{
    if (!valid_key(key))
        return -1;
    std::lock_guard<std::mutex> g(cache.mu);
    StateLock lock;
    if (!lock.ok())
        return -1;
    StateMap m;
    if (!load(m))
        return -1;
    if (m.erase(key) != 0 && !store(m)) {
        cache.valid = false;
        return -1;
    }
    remember(m);
    return 0;
}

int devsim_journal(const char *fmt, ...)
{
    char line[JOURNAL_LINE_MAX];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    size_t len = strlen(line);
    // One action per line, whatever the text held.
    for (size_t i = 0; i < len; ++i)
        if (line[i] == '\n' || line[i] == '\r')
            line[i] = ' ';
    line[len++] = '\n';
    std::string dir = dir_path();
    if (make_dirs(dir) != 0)
        return -1;
    Fd fd(open((dir + "/journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd.valid())
        return -1;
    // O_APPEND with a single write keeps lines of concurrent writers whole.
    return write_all(fd.get(), line, len) == 0 ? 0 : -1;
}

const char *devsim_state_dir()
{
    // A plain array: a thread_local with a destructor would keep glibc from
    // ever unloading the library.
    static thread_local char dir[PATH_MAX];
    std::string d = dir_path();
    size_t n = d.size() < sizeof dir - 1 ? d.size() : sizeof dir - 1;
    memcpy(dir, d.data(), n);
    dir[n] = '\0';
    return dir;
}
