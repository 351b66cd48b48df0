// Following a file another process appends to (the agent's cpe.log, devsim's
// journal) without reading it again: an offset per file, the size checked
// with fstat, only new bytes read; a rename to a backup name (the log's
// rotation) or a truncation is noticed and followed.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

#include "fd.h"

class FileTail {
public:
    FileTail() = default;
    explicit FileTail(std::string path, bool keep_open) : path_(std::move(path)), keep_open_(keep_open) {}

    // Hands every complete new line (without its newline) to on_line;
    // check_name also compares the file under the path with the one read
    // (a rotation). At most max_bytes are read per call. A tail that keeps
    // no descriptor (keep_open false, for files that are only appended to)
    // does not follow a rename: what the old file got last is not read.
    void poll(const std::function<void(const char *, size_t)> &on_line, bool check_name,
              size_t max_bytes = 1 << 20);

    // The last bytes of the file (for a report), at most n.
    std::string tail(size_t n) const;

    const std::string &path() const { return path_; }

private:
    bool open_file();
    void read_new(int fd, const std::function<void(const char *, size_t)> &on_line, size_t max_bytes);

    std::string path_;
    bool keep_open_ = true;
    Fd fd_;
    ino_t ino_ = 0;
    dev_t dev_ = 0;
    off_t offset_ = 0;
    std::string partial_;
};
