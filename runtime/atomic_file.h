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

// Suffix of write_file_atomic's temporary: the target's name, then ".tmp" and
// six characters of [A-Za-z0-9] (mkstemp's). A process killed between the
// creation and the rename leaves one behind.
constexpr size_t ATOMIC_TMP_RANDOM_LEN = 6;

// True when name (a file name, no directory) is exactly such a temporary: a
// non-empty target name, ".tmp", then six characters of [A-Za-z0-9].
bool is_atomic_temporary_name(const char *name);

// Deletes the regular files in dir whose name is_atomic_temporary_name
// accepts (nothing else: no other file, link or directory is touched), one
// log line per file removed. Meant for start-up, before any state file of
// dir is read and while no write_file_atomic runs on it. Returns the number
// removed, or -1 when dir cannot be read.
int remove_stale_temporaries(const char *dir);

// Reads the whole file (at most max bytes) into a fresh buffer. Returns the
// number of bytes read, or -1 with errno set.
#include <string>
long read_file_all(const char *path, std::string &out, size_t max);
