// libtorvo: each item is a file named "item-XXXXXXXX" (the id in hex) in the
// store directory, replaced by write-to-temporary, fsync and rename, so a
// crash leaves the old or the new item, never a torn one.
#include "torvo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TORVO_DEFAULT_DIR
#define TORVO_DEFAULT_DIR "/var/lib/torvo"
#endif

namespace {

constexpr int MAX_HANDLES = 64;
constexpr mode_t ITEM_MODE = 0600; // items mirror files that hold credentials
constexpr mode_t DIR_MODE = 0700;

// Open handles: handle h is slot h - 1 holding a directory descriptor. A
// table rather than raw descriptors, so that a stray handle value can never
// close or write through an unrelated descriptor of the process.
std::mutex table_mut;
int dir_fds[MAX_HANDLES] = {}; // GUARDED_BY(table_mut); 0 = free, else fd + 1

std::string store_dir()
{
    const char *env = getenv("TORVO_DIR");
    std::string d = (env && *env) ? env : TORVO_DEFAULT_DIR;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    return d;
}

// mkdir -p
int make_dirs(const std::string &path)
{
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty())
            continue;
        if (mkdir(cur.c_str(), DIR_MODE) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

void item_name(char (&out)[32], unsigned id)
{
    snprintf(out, sizeof out, "item-%08x", id);
}

int handle_fd(int handle) // REQUIRES: table_mut held
{
    if (handle < 1 || handle > MAX_HANDLES)
        return -1;
    return dir_fds[handle - 1] - 1;
}

int write_all(int fd, const char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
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

int store_item(int dfd, unsigned id, const void *data, size_t len)
{
    char name[32];
    item_name(name, id);
    char tmp[48];
    snprintf(tmp, sizeof tmp, ".%s.tmp%ld", name, static_cast<long>(getpid()));
    int fd = openat(dfd, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, ITEM_MODE);
    if (fd < 0)
        return -1;
    bool ok = write_all(fd, static_cast<const char *>(data), len) == 0 && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (!ok || renameat(dfd, tmp, dfd, name) != 0) {
        unlinkat(dfd, tmp, 0);
        return -1;
    }
    return fsync(dfd) == 0 ? 0 : -1;
}

} // namespace

extern "C" {

const char *torvo_dir(void)
{
    static thread_local std::string dir;
    dir = store_dir();
    return dir.c_str();
}

int open_torvo(int a, int b)
{
    (void)a;
    (void)b;
    std::string dir = store_dir();
    if (make_dirs(dir) != 0)
        return -1;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::lock_guard<std::mutex> lock(table_mut);
    for (int i = 0; i < MAX_HANDLES; ++i) {
        if (dir_fds[i] == 0) {
            dir_fds[i] = fd + 1;
            return i + 1;
        }
    }
    close(fd);
    errno = EMFILE;
    return -1;
}

int write_torvo(int handle, unsigned int id, const void *data, int length, int flags)
{
    // The table lock is held for the whole write: store writes are rare and
    // small, a handle cannot be closed under a running write, and two threads
    // of one process never share a temporary file (its name carries the pid,
    // which keeps processes apart).
    std::lock_guard<std::mutex> lock(table_mut);
    int dfd = handle_fd(handle);
    if (dfd < 0) {
        errno = EBADF;
        return -1;
    }
    if (flags & TORVO_CLEAR) {
        if (length != 0) {
            errno = EINVAL;
            return -1;
        }
        char name[32];
        item_name(name, id);
        if (unlinkat(dfd, name, 0) != 0 && errno != ENOENT)
            return -1;
        return fsync(dfd) == 0 ? 0 : -1;
    }
    if (length < 0 || (length > 0 && !data)) {
        errno = EINVAL;
        return -1;
    }
    return store_item(dfd, id, data, static_cast<size_t>(length));
}

int close_torvo(int handle)
{
    std::lock_guard<std::mutex> lock(table_mut);
    int fd = handle_fd(handle);
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    dir_fds[handle - 1] = 0;
    return close(fd);
}

int read_torvo(int handle, unsigned int id, void *buf, int cap)
{
    std::lock_guard<std::mutex> lock(table_mut);
    int dfd = handle_fd(handle);
    if (dfd < 0 || cap < 0 || (cap > 0 && !buf)) {
        errno = EBADF;
        return -1;
    }
    char name[32];
    item_name(name, id);
    int fd = openat(dfd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    size_t want = static_cast<size_t>(cap);
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, static_cast<char *>(buf) + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return static_cast<int>(st.st_size);
}

} // extern "C"
