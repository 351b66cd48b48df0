// Atomic replacement and whole reads of the agent's small state files.
#include "runtime/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/handles.h"
#include "runtime/log.h"

namespace {

// Replaces a file by writing a temporary beside it and renaming that over the target, reads files
// whole, and clears temporaries left by an interrupted replacement. The writer and the cleanup
// share one naming scheme, the mark below plus a fixed-length random tail, so both must change
// together. The cleanup can't tell a stale temporary from one still being written, so it must not
// overlap a write in the same directory.
const char kTmpMark[] = ".tmp";

int write_all(int fd, const char *p, size_t len)
{
    // A write may accept fewer bytes than asked, so p and len advance by what was taken until
    // nothing is left.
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
    // "/etc/a" gives "/etc", "/a" gives "/" and a bare "a" gives ".".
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
    // The name is_atomic_temporary_name recognises: target, mark, six Xs.
    std::string tmpl = target + kTmpMark + std::string(ATOMIC_TMP_RANDOM_LEN, 'X');
    // mkstemp replaces the Xs in place, so tmpl holds the real name from here on.
    UniqueFd fd(mkstemp(&tmpl[0]));
    if (!fd.valid())
        return -1;
    int saved = 0;
    // The data is flushed before the rename, otherwise a crash could leave the target's name on
    // incomplete content.
    if (fchmod(fd.get(), mode) != 0 || write_all(fd.get(), static_cast<const char *>(data), len) != 0 ||
        fsync(fd.get()) != 0) {
        // Closing and unlinking can change errno, so the first error is kept for the caller.
        saved = errno;
        fd.reset();
        unlink(tmpl.c_str());
        errno = saved;
        return -1;
    }
    // release() gives up ownership first, so the destructor can't close the descriptor a second
    // time. A failed close skips the rename.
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
        // The last read shrinks to fit: with max 5000, 4096 bytes are asked for, then 904.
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

bool is_atomic_temporary_name(const char *name)
{
    const size_t mark_len = sizeof kTmpMark - 1;
    if (!name)
        return false;
    size_t len = strlen(name);
    // At least one character of the target's name before the mark.
    if (len < 1 + mark_len + ATOMIC_TMP_RANDOM_LEN)
        return false;
    // For "a.tmpAb12Cd", 11 characters, the mark starts at 11 - 6 - 4 = 1.
    const char *mark = name + len - ATOMIC_TMP_RANDOM_LEN - mark_len;
    if (memcmp(mark, kTmpMark, mark_len) != 0)
        return false;
    for (const char *p = mark + mark_len; *p; ++p) {
        char c = *p;
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum)
            return false;
    }
    return true;
}

namespace {

struct DirClose {
    void operator()(DIR *d) const
    {
        if (d)
            closedir(d);
    }
};

} // namespace

int remove_stale_temporaries(const char *dir)
{
    if (!dir || !*dir) {
        LOG(LVL_ERR, LOG_M_INIT, "No directory to clear of temporary files\n");
        return -1;
    }
    std::unique_ptr<DIR, DirClose> d(opendir(dir));
    if (!d) {
        LOG(LVL_ERR, LOG_M_INIT, "Can't read %s for temporary files: %s\n", dir, strerror(errno));
        return -1;
    }
    // This descriptor belongs to the directory stream, which closes it, so it must not be closed
    // separately.
    int dfd = dirfd(d.get());
    int removed = 0;
    errno = 0;
    while (struct dirent *e = readdir(d.get())) {
        if (!is_atomic_temporary_name(e->d_name))
            continue;
        // Only a plain file of ours: a link or a directory of that name is
        // someone else's and stays.
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        // A file that can't be removed is logged and left out of the count, and the scan goes on.
        if (unlinkat(dfd, e->d_name, 0) != 0) {
            LOG(LVL_ERR, LOG_M_INIT, "Can't remove stale temporary file %s: %s\n", e->d_name, strerror(errno));
            continue;
        }
        LOG(LVL_NOTICE, LOG_M_INIT, "Removed stale temporary file %s\n", e->d_name);
        ++removed;
    }
    return removed;
}
