// The factory-reset flag file, written atomically and mirrored into the
// configuration store.
#include "transfer/fr_conf.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "runtime/torvo_mirror.h"

// Keeps one small number in a four-byte file, coded as a digit character, so that it survives a
// restart. The writer hands the flag to the store and then replaces the file, and its result
// depends on the file alone. The reader decodes just the first byte, so the zero bytes after it do
// not matter: flag 1 is stored as 31 00 00 00 and read back as 0x31 - 0x30 = 1.
int write_fr_conf(const char *path, int flag)
{
    torvo_write_fr_flag(flag);
    // 32-bit little-endian '0' + flag: the first byte is the ASCII digit.
    uint32_t v = static_cast<uint32_t>(0x30 + flag);
    unsigned char bytes[4] = {static_cast<unsigned char>(v & 0xff), static_cast<unsigned char>((v >> 8) & 0xff),
                              static_cast<unsigned char>((v >> 16) & 0xff),
                              static_cast<unsigned char>((v >> 24) & 0xff)};
    if (write_file_atomic(path, bytes, sizeof bytes, 0644) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can't write flag into %s configure file\n", path);
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "Write flag to %s configure file\n", path);
    return 0;
}

int read_fr_conf(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        // Only a missing file is treated as "no flag": it is created empty and 0 is returned. The
        // next read then finds an empty file and returns -2, unless a flag was written in between.
        if (errno != ENOENT) {
            LOG(LVL_ERR, LOG_M_SESSION, "Can't read flag from %s configure file\n", path);
            return -1;
        }
        LOG(LVL_DEBUG, LOG_M_SESSION, "File %s not exist, create it\n", path);
        if (write_file_atomic(path, "", 0, 0644) != 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "Can't create file %s\n", path);
            return -1;
        }
        LOG(LVL_DEBUG, LOG_M_SESSION, "Create file %s successfully\n", path);
        return 0;
    }
    std::string text;
    if (read_file_all(path, text, 4) < 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can't read flag from %s configure file\n", path);
        return -1;
    }
    if (text.empty()) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "%s configure file is empty\n", path);
        return -2;
    }
    return static_cast<unsigned char>(text[0]) - '0';
}
