// Shared set-up of the fuzz targets: quiet logger, bounded NUL-terminated copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/log.h"
#include "runtime/qbuf.h"

// Input as the agent would hold it: at most one buffer's text, NUL-terminated.
inline std::string fuzz_text(const uint8_t *data, size_t size)
{
    if (size > static_cast<size_t>(QBUF_DATA_SIZE - 1))
        size = QBUF_DATA_SIZE - 1;
    std::string s(reinterpret_cast<const char *>(data), size);
    s.resize(strnlen(s.c_str(), s.size()));
    return s;
}

inline void fuzz_quiet() { log_settings.level = 0; }
