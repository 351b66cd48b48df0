// The logger: serialised writes to standard error and/or the log file, with
// rotation by size to the backup file.
#include "runtime/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/stat.h>

#include "runtime/global_res.h"

#define LOG_FILE_TAG "logger.c"

std::atomic<int> def_level{4};
std::atomic<int> log_out_mode{0};
std::atomic<int> log_size{30};
std::atomic<int> log_module{0};

namespace {

std::mutex mut;               // serialises every writer, the rotation included
FILE *log_fp = nullptr;       // GUARDED_BY(mut)
bool log_initialised = false; // GUARDED_BY(mut): init_logger ran and exit_logger did not

// The 24-character local time text ("Mon Dec 14 05:42:03 2026").
void time_text(char out[32])
{
    time_t now = time(nullptr);
    struct tm tmv;
    if (!localtime_r(&now, &tmv) || strftime(out, 32, "%a %b %e %H:%M:%S %Y", &tmv) == 0)
        snprintf(out, 32, "%s", "??? ??? ?? ??:??:?? ????");
}

// After a failed rotation the stream is gone; we try to open the log again on
// the next message so that a transient failure (full disk, missing directory)
// does not silence the agent for the rest of its run.
void reopen_if_lost() // REQUIRES: mut held
{
    if (!log_fp && log_initialised)
        log_fp = fopen(log_file_path, "a");
}

} // namespace

int init_logger()
{
    std::lock_guard<std::mutex> lock(mut);
    FILE *fp = fopen(log_file_path, "a");
    if (!fp) {
        fprintf(stderr, "logger.c[155](init_logger):Create log file, %s\n", strerror(errno));
        return -1;
    }
    if (log_fp)
        fclose(log_fp);
    log_fp = fp;
    log_initialised = true;
    return 0;
}

int logger(int level, const char *file, int line, const char *function, const char *format, ...)
{
    (void)level;
    std::lock_guard<std::mutex> lock(mut);
    char now[32];
    time_text(now);

    reopen_if_lost();
    if (!log_fp) {
        printf("%s,logger.c[72](logger):log file has not been open, must initial logger before use LOG(...)\n", now);
        fflush(stdout);
        return -1;
    }

    struct stat st;
    if (stat(log_file_path, &st) != 0) {
        printf("%s,logger.c[71](logger):read log file failure\n", now);
        fflush(stdout);
    } else if (st.st_size > static_cast<off_t>(log_size.load()) * 1024) {
        fclose(log_fp);
        log_fp = nullptr;
        if (rename(log_file_path, log_file_bak) != 0) {
            printf("%s,logger.c[81](logger):%s\n", now, strerror(errno));
            fflush(stdout);
            return -1;
        }
        log_fp = fopen(log_file_path, "a");
        if (!log_fp) {
            fprintf(stderr, "%s, logger.c[89](logger): %s\n", now, strerror(errno));
            return -1;
        }
    }

    int mode = log_out_mode.load();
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
        emit(log_fp);
        break;
    case 2:
        emit(stderr);
        emit(log_fp);
        break;
    default:
        fflush(stderr);
        fflush(log_fp);
        break;
    }
    va_end(args);
    return 0;
}

int set_logger(int level, int mode, int size, int module)
{
    LOG(LOG_DEBUG, LOG_M_CRS, "received parameter value\nlevel=%d mode=%d log_size= %d module=%d\n", level, mode, size,
        module);
    def_level = level;
    log_out_mode = mode;
    if (size != 0)
        log_size = size;
    log_module = module;
    LOG(LOG_DEBUG, LOG_M_CRS, "after modified parameter value\nlevel=%d mode=%d log_size= %d module=%d\n",
        def_level.load(), log_out_mode.load(), log_size.load(), log_module.load());
    return 0;
}

void exit_logger()
{
    LOG(LOG_DEBUG, LOG_M_MAIN, "Closed logger\n");
    std::lock_guard<std::mutex> lock(mut);
    if (log_fp)
        fclose(log_fp);
    log_fp = nullptr;
    log_initialised = false;
}
