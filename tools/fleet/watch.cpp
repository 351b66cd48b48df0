#include "watch.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr size_t LINE_MAX_BYTES = 4096; // a longer line is cut there
}

bool FileTail::open_file()
{
    Fd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return false;
    if (st.st_ino != ino_ || st.st_dev != dev_) {
        ino_ = st.st_ino;
        dev_ = st.st_dev;
        offset_ = 0;
        partial_.clear();
    }
    fd_ = std::move(fd);
    return true;
}

void FileTail::read_new(int fd, const std::function<void(const char *, size_t)> &on_line, size_t max_bytes)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    if (st.st_size < offset_) { // truncated: start again
        offset_ = 0;
        partial_.clear();
    }
    char buf[16384];
    size_t done = 0;
    while (offset_ < st.st_size && done < max_bytes) {
        ssize_t n = pread(fd, buf, sizeof buf, offset_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        offset_ += n;
        done += static_cast<size_t>(n);
        size_t start = 0;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            if (buf[i] != '\n')
                continue;
            if (partial_.empty()) {
                on_line(buf + start, i - start);
            } else {
                if (partial_.size() < LINE_MAX_BYTES)
                    partial_.append(buf + start, std::min(i - start, LINE_MAX_BYTES - partial_.size()));
                on_line(partial_.data(), partial_.size());
                partial_.clear();
            }
            start = i + 1;
        }
        if (start < static_cast<size_t>(n) && partial_.size() < LINE_MAX_BYTES)
            partial_.append(buf + start, std::min(static_cast<size_t>(n) - start, LINE_MAX_BYTES - partial_.size()));
    }
}

void FileTail::poll(const std::function<void(const char *, size_t)> &on_line, bool check_name, size_t max_bytes)
{
    if (!keep_open_) {
        // Not kept open: look at the name first and open only when it grew.
        struct stat st;
        if (stat(path_.c_str(), &st) != 0)
            return;
        if (st.st_ino == ino_ && st.st_dev == dev_ && st.st_size == offset_)
            return;
        if (!open_file())
            return;
        read_new(fd_.get(), on_line, max_bytes);
        fd_.reset();
        return;
    }
    if (!fd_.valid()) {
        if (!open_file())
            return;
        check_name = false;
    }
    read_new(fd_.get(), on_line, max_bytes);
    if (!check_name)
        return;
    struct stat st;
    if (stat(path_.c_str(), &st) != 0 || (st.st_ino == ino_ && st.st_dev == dev_))
        return;
    // Renamed away (the rotation): the rest of the old file was just read;
    // the new one is read from its start.
    read_new(fd_.get(), on_line, max_bytes);
    fd_.reset();
    if (open_file())
        read_new(fd_.get(), on_line, max_bytes);
}

std::string FileTail::tail(size_t n) const
{
    Fd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0)
        return "";
    off_t from = st.st_size > static_cast<off_t>(n) ? st.st_size - static_cast<off_t>(n) : 0;
    std::string out(static_cast<size_t>(st.st_size - from), '\0');
    ssize_t got = pread(fd.get(), &out[0], out.size(), from);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}
