// Replacing state files atomically: a temporary file in the same directory is
// written, flushed to disk and renamed over the old one, so a crash or power
// loss leaves either the old or the new file, never a torn one.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Writes len bytes as the new content of path with permission bits mode
// (applied to a file that is created; the mode of the new file is always
// mode). Returns 0, or -1 with errno set; on failure the old file is intact.
int write_file_atomic(const char *path, const void *data, size_t len, mode_t mode);

// Reads the whole file (at most max bytes) into a fresh buffer. Returns the
// number of bytes read, or -1 with errno set.
#include <string>
long read_file_all(const char *path, std::string &out, size_t max);
