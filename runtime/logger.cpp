// The logger: serialised writes to standard error, the log file or syslog,
// with rotation by size to the backup file and a reopen for logrotate.
#include "runtime/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "runtime/global_res.h"

LogSettings log_settings;

namespace {

// The log file as every thread writes it: one lock serialises every writer,
// the rotation and the reopen included.
struct LogFile {
    std::mutex lock;
    FILE *fp = nullptr;       // GUARDED_BY(lock)
    bool initialised = false; // GUARDED_BY(lock): init_logger ran and exit_logger did not
};
LogFile log_sink;

// The 24-character local time text ("Mon Dec 14 05:42:03 2026").
void time_text(char out[32])
{
    time_t now = time(nullptr);
    struct tm tmv;
    if (!localtime_r(&now, &tmv) || strftime(out, 32, "%a %b %e %H:%M:%S %Y", &tmv) == 0)
        snprintf(out, 32, "%s", "??? ??? ?? ??:??:?? ????");
}

// The log holds cookies and nonces: created readable by owner and group only.
constexpr mode_t LOG_FILE_MODE = 0640;
constexpr size_t SYSLOG_LINE_MAX = 2048; // a longer message is cut

FILE *open_log_file()
{
    int fd = open(g_paths.log_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, LOG_FILE_MODE);
    if (fd < 0)
        return nullptr;
    FILE *fp = fdopen(fd, "a");
    if (!fp) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return fp;
}

int syslog_priority(int level)
{
    switch (level) {
    case LVL_ERR: return LOG_ERR;
    case LVL_WARN: return LOG_WARNING;
    case LVL_NOTICE: return LOG_NOTICE;
    default: return LOG_DEBUG;
    }
}

// syslog stamps the time itself, so the line carries only the source prefix;
// the message's own trailing newline is dropped (syslog ends each record).
void emit_syslog(int level, const char *file, int line, const char *function, const char *format, va_list args)
{
    char text[SYSLOG_LINE_MAX];
    int n = snprintf(text, sizeof text, "%s[%d](%s): ", file, line, function);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text)
        n = 0;
    va_list ap;
    va_copy(ap, args);
    vsnprintf(text + n, sizeof text - static_cast<size_t>(n), format, ap);
    va_end(ap);
    size_t len = strlen(text);
    while (len > 0 && text[len - 1] == '\n')
        text[--len] = '\0';
    syslog(syslog_priority(level), "%s", text);
}

// After a failed rotation the stream is gone; we try to open the log again on
// the next message so that a transient failure (full disk, missing directory)
// does not silence the agent for the rest of its run.
void reopen_if_lost() // REQUIRES: log_sink.lock held
{
    if (!log_sink.fp && log_sink.initialised)
        log_sink.fp = open_log_file();
}

} // namespace

int init_logger()
{
    std::lock_guard<std::mutex> hold(log_sink.lock);
    FILE *fp = open_log_file();
    if (!fp) {
        fprintf(stderr, "%s[%d](init_logger):Create log file, %s\n", __FILE_NAME__, __LINE__, strerror(errno));
        return -1;
    }
    if (log_sink.fp)
        fclose(log_sink.fp);
    log_sink.fp = fp;
    log_sink.initialised = true;
    // No connection is made until the first message in syslog mode.
    openlog("cwmpd", LOG_PID, LOG_DAEMON);
    return 0;
}

int reopen_logger()
{
    std::lock_guard<std::mutex> hold(log_sink.lock);
    if (!log_sink.initialised)
        return -1;
    if (log_sink.fp)
        fclose(log_sink.fp);
    log_sink.fp = open_log_file();
    return log_sink.fp ? 0 : -1;
}

int logger(int level, const char *file, int line, const char *function, const char *format, ...)
{
    std::lock_guard<std::mutex> hold(log_sink.lock);
    char now[32];
    time_text(now);

    reopen_if_lost();
    if (!log_sink.fp) {
        printf("%s,%s[%d](logger):log file has not been open, must initial logger before use LOG(...)\n", now, __FILE_NAME__,
               __LINE__);
        fflush(stdout);
        return -1;
    }

    struct stat st;
    if (stat(g_paths.log_file, &st) != 0) {
        printf("%s,%s[%d](logger):read log file failure\n", now, __FILE_NAME__, __LINE__);
        fflush(stdout);
    } else if (st.st_size > static_cast<off_t>(log_settings.size_kb.load()) * 1024) {
        fclose(log_sink.fp);
        log_sink.fp = nullptr;
        if (rename(g_paths.log_file, g_paths.log_file_bak) != 0) {
            printf("%s,%s[%d](logger):%s\n", now, __FILE_NAME__, __LINE__, strerror(errno));
            fflush(stdout);
            return -1;
        }
        log_sink.fp = open_log_file();
        if (!log_sink.fp) {
            fprintf(stderr, "%s, %s[%d](logger): %s\n", now, __FILE_NAME__, __LINE__, strerror(errno));
            return -1;
        }
    }

    int mode = log_settings.out_mode.load();
    va_list args;
    va_start(args, format);
    auto emit = [&](FILE *out) {
        fprintf(out, "%s,%s[%d](%s): ", now, file, line, function);
        va_list ap;
        va_copy(ap, args);
        vfprintf(out, format, ap);
        va_end(ap);
        fflush(out);
    };
    switch (mode) {
    case 0:
        emit(stderr);
        break;
    case 1:
        emit(log_sink.fp);
        break;
    case 2:
        emit(stderr);
        emit(log_sink.fp);
        break;
    case 3:
        emit_syslog(level, file, line, function, format, args);
        break;
    default:
        fflush(stderr);
        fflush(log_sink.fp);
        break;
    }
    va_end(args);
    return 0;
}

int set_logger(int level, int mode, int size, int module)
{
    LOG(LVL_DEBUG, LOG_M_CRS, "received parameter value\nlevel=%d mode=%d log_size= %d module=%d\n", level, mode, size,
        module);
    log_settings.level = level;
    log_settings.out_mode = mode;
    if (size != 0)
        log_settings.size_kb = size;
    log_settings.module = module;
    LOG(LVL_DEBUG, LOG_M_CRS, "after modified parameter value\nlevel=%d mode=%d log_size= %d module=%d\n",
        log_settings.level.load(), log_settings.out_mode.load(), log_settings.size_kb.load(),
        log_settings.module.load());
    return 0;
}

void exit_logger()
{
    LOG(LVL_DEBUG, LOG_M_MAIN, "Closed logger\n");
    std::lock_guard<std::mutex> hold(log_sink.lock);
    if (log_sink.fp)
        fclose(log_sink.fp);
    log_sink.fp = nullptr;
    log_sink.initialised = false;
    closelog();
}
