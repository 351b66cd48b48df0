// Shared set-up of the fuzz targets for parsers that read a file by path: one
// directory per process (on tmpfs when there is one, since the writers fsync
// every file they replace), the input written over a fixed file in it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/text.h"

// The directory, created at the first call and removed when the process exits.
inline const std::string &fuzz_dir()
{
    static const std::string dir = [] {
        char shm[] = "/dev/shm/cwmpfuzzXXXXXX";
        char tmp[] = "/tmp/cwmpfuzzXXXXXX";
        const char *made = mkdtemp(shm);
        if (!made)
            made = mkdtemp(tmp);
        if (!made) {
            perror("fuzz: mkdtemp");
            abort();
        }
        std::string d(made);
        static std::string to_remove;
        to_remove = d;
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(to_remove, ec);
        });
        return d;
    }();
    return dir;
}

// dir/name into a path global of PATH_FIELD_SIZE bytes; aborts when it does not fit.
template <size_t N>
inline void fuzz_set_path(char (&global)[N], const char *name)
{
    std::string p = fuzz_dir() + "/" + name;
    if (!copy_text(global, p.c_str())) {
        fprintf(stderr, "fuzz: path %s too long\n", p.c_str());
        abort();
    }
}

// Replaces the file's content with the input bytes (a failure aborts: the run
// would otherwise test a stale file).
inline void fuzz_write_file(const char *path, const uint8_t *data, size_t size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        perror("fuzz: open");
        abort();
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            perror("fuzz: write");
            abort();
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// The file's current size, -1 when it is gone.
inline long fuzz_file_size(const char *path)
{
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<long>(n);
}
