// The agent's logger: one serialised writer with size-based rotation, and the
// LOG macro that checks level and module before any argument is evaluated.
#pragma once

#include <atomic>

// The logger's settings: from the command line at start-up, changed later by
// the control channel (set_logger). Read at every LOG call site without a
// lock, so each is atomic on its own; a message racing a change may be
// filtered by the old and the new values mixed, which costs one line at most.
struct LogSettings {
    std::atomic<int> level{4};    // highest level written (1 error .. 4 debug)
    std::atomic<int> out_mode{0}; // 0 stderr, 1 file, 2 both, 3 syslog, other: nothing
    std::atomic<int> size_kb{30}; // rotation threshold in KB
    std::atomic<int> module{0};   // 0 all modules, else only this module
};
extern LogSettings log_settings;

int init_logger();
int logger(int level, const char *file, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
int set_logger(int level, int mode, int size, int module);
void exit_logger();
// Closes and opens the log file again by its path, so that a file moved away
// by logrotate is replaced by a new one; 0, or -1 when it cannot be opened
// (the next message tries again).
int reopen_logger();

// True when a message of this level and module would be written.
inline bool log_enabled(int level, int module)
{
    int m = log_settings.module.load(std::memory_order_relaxed);
    return (m == 0 || m == module) && log_settings.level.load(std::memory_order_relaxed) >= level;
}

// The log prefix names the source file and line of the call (the file's own
// name, without its folder). The arguments are only evaluated when enabled.
#define LOG(level, module, ...)                                                   \
    do {                                                                          \
        if (log_enabled((level), (module)))                                       \
            logger((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__);      \
    } while (0)

// Module numbers used by the log filter.
enum {
    LOG_M_MAIN = 0,
    LOG_M_AUTH = 1,
    LOG_M_CLI = 3,
    LOG_M_COMM = 4,
    LOG_M_TREE = 6,
    LOG_M_EVENT = 7,
    LOG_M_SESSION = 8,
    LOG_M_INIT = 9,
    LOG_M_RES = 11,
    LOG_M_CRS = 12,
    LOG_M_STUN = 13,
};

// Levels. Not the <syslog.h> names, which are macros with other values.
enum { LVL_ERR = 1, LVL_WARN = 2, LVL_NOTICE = 3, LVL_DEBUG = 4 };
