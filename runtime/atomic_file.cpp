// Atomic replacement and whole reads of the agent's small state files.
#include "runtime/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/handles.h"

namespace {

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

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

} // namespace

int write_file_atomic(const char *path, const void *data, size_t len, mode_t mode)
{
    std::string target(path);
    std::string tmpl = target + ".tmpXXXXXX";
    UniqueFd fd(mkstemp(&tmpl[0]));
    if (!fd.valid())
        return -1;
    int saved = 0;
    if (fchmod(fd.get(), mode) != 0 || write_all(fd.get(), static_cast<const char *>(data), len) != 0 ||
        fsync(fd.get()) != 0) {
        saved = errno;
        fd.reset();
        unlink(tmpl.c_str());
        errno = saved;
        return -1;
    }
    if (::close(fd.release()) != 0 || rename(tmpl.c_str(), target.c_str()) != 0) {
        saved = errno;
        unlink(tmpl.c_str());
        errno = saved;
        return -1;
    }
    // Make the rename itself durable.
    UniqueFd dir(::open(dir_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        fsync(dir.get());
    return 0;
}

long read_file_all(const char *path, std::string &out, size_t max)
{
    out.clear();
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    char buf[4096];
    while (out.size() < max) {
        size_t want = sizeof buf;
        if (max - out.size() < want)
            want = max - out.size();
        ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return static_cast<long>(out.size());
}
