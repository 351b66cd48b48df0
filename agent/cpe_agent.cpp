// cwmpd's main: the command line, the start-up sequence, then the event loop.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pthread.h>
#include <unistd.h>

#include "runtime/build_config.h"
#include "runtime/global_res.h"
#include "agent/init.h"
#include "connreq/conn_req.h"
#include "connreq/stun_client.h"
#include "control/cli.h"
#include "runtime/log.h"
#include "runtime/thread_start.h"
#include "runtime/text.h"
#include "session/event.h"
#include "transfer/cpe_task_list.h"
#include "transfer/dl_conf.h"
#include "transport/tls.h"

namespace {

const char USAGE[] =
    "Usage: cwmpd -F dir/ [-P dir/] [-L level] [-M mode] [-S kbytes]\n"
    "       cwmpd -h | -V\n"
    "  -F dir/        configuration directory (param.xml, agent.conf, state files); required\n"
    "  -P dir/        log directory (default: the configuration directory)\n"
    "  -L level       highest log level written: 1 error, 2 warning, 3 notice, 4 debug (default 4)\n"
    "  -M mode        log output: 0 standard error, 1 log file, 2 both, 3 syslog (daemon facility),\n"
    "                 any other value nothing (default 0)\n"
    "  -S kbytes      size above which cpe.log is moved to cpe.log.bak (default 30)\n"
    "  -h, --help     print this text and exit\n"
    "  -V, --version  print the version and exit\n"
    "Relative directories are made absolute. SIGTERM ends the agent (status 0);\n"
    "SIGHUP reopens the log file (after logrotate has moved it).\n";

// A decimal option value; trailing garbage is ignored and no digits give 0.
int option_number(const char *text)
{
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// Takes a directory option. A relative name is made absolute from the current
// directory (a service manager's working directory is not the operator's), the
// trailing slash kept as given so that the slash rule still applies. A name
// that does not fit is refused rather than cut, since a cut name could name
// another directory.
bool option_dir(char (&dst)[PATH_FIELD_SIZE], char opt, const char *text)
{
    if (text[0] != '/' && text[0] != '\0') {
        char resolved[PATH_MAX];
        if (!realpath(text, resolved)) {
            fprintf(stderr, "cwmpd: option -%c: %s: %s\n", opt, text, strerror(errno));
            return false;
        }
        size_t len = strlen(text);
        bool slash = text[len - 1] == '/' && strcmp(resolved, "/") != 0;
        char joined[PATH_MAX + 2];
        snprintf(joined, sizeof joined, "%s%s", resolved, slash ? "/" : "");
        if (copy_text(dst, joined))
            return true;
        fprintf(stderr, "The directory of option -%c is too long (at most %d characters): %s\n", opt,
                PATH_FIELD_SIZE - 1, joined);
        return false;
    }
    if (copy_text(dst, text))
        return true;
    fprintf(stderr, "The directory of option -%c is too long (at most %d characters)\n", opt, PATH_FIELD_SIZE - 1);
    return false;
}

// What the command line asks for: run the agent, or end at once with a status.
enum class CmdLine { Run, Exit0, Fail };

CmdLine parse_command_line(int argc, char **argv)
{
    static const struct option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":hVF:M:P:L:S:", long_options, nullptr)) != -1) {
        switch (c) {
        case 'h':
            fputs(USAGE, stdout);
            return CmdLine::Exit0;
        case 'V':
            // The TLS library tells a maker's support which build this is.
            printf("cwmpd %s (TLS: %s)\n", CWMP_VERSION, *tls_library() ? tls_library() : "none");
            return CmdLine::Exit0;
        case 'F':
            if (!option_dir(g_paths.conf_dir, 'F', optarg))
                return CmdLine::Fail;
            break;
        case 'P':
            if (!option_dir(g_paths.log_dir, 'P', optarg))
                return CmdLine::Fail;
            break;
        case 'L':
            log_settings.level = option_number(optarg);
            break;
        case 'M':
            log_settings.out_mode = option_number(optarg);
            break;
        case 'S':
            log_settings.size_kb = option_number(optarg);
            break;
        case ':':
            fprintf(stderr, "Option requires a argument\n");
            return CmdLine::Fail;
        default:
            if (optopt != 0)
                fprintf(stderr, "cwmpd: unknown option -%c\n", optopt);
            else
                fprintf(stderr, "cwmpd: unknown option %s\n", argv[optind - 1]);
            fputs(USAGE, stderr);
            return CmdLine::Fail;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "cwmpd: unexpected argument %s\n", argv[optind]);
        fputs(USAGE, stderr);
        return CmdLine::Fail;
    }
    return CmdLine::Run;
}

// SIGTERM and SIGHUP are blocked in every thread (the mask is inherited by
// each thread start-up creates) and taken by sigwait in one thread of their
// own, so that ending and reopening the log run as ordinary code, never
// inside a signal handler.
void block_service_signals(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, set, nullptr);
}

sigset_t service_signals;

void *signal_thread(void *)
{
    for (;;) {
        int sig = 0;
        if (sigwait(&service_signals, &sig) != 0)
            continue;
        if (sig == SIGHUP) {
            if (reopen_logger() == 0)
                LOG(LVL_NOTICE, LOG_M_MAIN, "SIGHUP received: log file reopened\n");
            else
                fprintf(stderr, "cwmpd: SIGHUP: cannot reopen %s: %s\n", g_paths.log_file, strerror(errno));
            continue;
        }
        // State files are only ever replaced whole by rename, so ending
        // here leaves every one of them old or new; the log is flushed and
        // closed before the process goes.
        LOG(LVL_NOTICE, LOG_M_MAIN, "SIGTERM received: cwmpd ends\n");
        exit_logger();
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    return nullptr;
}

int init_signals()
{
    return start_detached_thread("signals", signal_thread, nullptr, LOG_M_MAIN);
}

} // namespace

int main(int argc, char **argv)
{
    // Start-up messages go to standard output, often a pipe: one line at a time.
    setvbuf(stdout, nullptr, _IOLBF, 0);
#ifdef __GLIBC__
    // One heap for every thread: the agent's threads take turns and seldom
    // allocate at once, and an arena per thread would keep its own free
    // pages (and its share of a large session) resident between sessions.
    mallopt(M_ARENA_MAX, 1);
#endif
    block_service_signals(&service_signals);

    log_settings.level = 4;
    log_settings.out_mode = 0;
    log_settings.size_kb = 30;
    log_settings.module = 0;
    g_paths.conf_dir[0] = '\0';
    g_paths.log_dir[0] = '\0';

    switch (parse_command_line(argc, argv)) {
    case CmdLine::Exit0:
        return 0;
    case CmdLine::Fail:
        return -1;
    case CmdLine::Run:
        break;
    }
    if (g_paths.log_dir[0] == '\0')
        copy_text(g_paths.log_dir, g_paths.conf_dir);

    if (init_cpe() != 0) {
        // Before the log exists the failing step has already said why on
        // standard output.
        if (init_log_ready())
            LOG(LVL_ERR, LOG_M_MAIN, "Initialize global variables failed\n");
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_MAIN, "Initialize global variables success\n");
    if (init_signals() != 0) {
        LOG(LVL_ERR, LOG_M_MAIN, "Invoke init_signals() failed\n");
        return -1;
    }

    int unfinished = init_unfinished_task();
    if (unfinished == 0) {
        LOG(LVL_DEBUG, LOG_M_MAIN, "Initialize for unfinished task success\n");
    } else if (unfinished == 2) {
        LOG(LVL_DEBUG, LOG_M_MAIN, "Can't get task num\n");
    } else {
        LOG(LVL_ERR, LOG_M_MAIN, "Initialize for unfinished task failed\n");
        return -1;
    }
    if (init_download_phase2() == 0) {
        LOG(LVL_DEBUG, LOG_M_MAIN, "Initialize for download phase2 success\n");
    } else {
        LOG(LVL_ERR, LOG_M_MAIN, "Initialize for download phase2 failed\n");
        return -1;
    }
    if (init_CLI() == 0) {
        LOG(LVL_DEBUG, LOG_M_MAIN, "Invoke CLI module success\n");
    } else {
        LOG(LVL_ERR, LOG_M_MAIN, "Invoke CLI module failed\n");
        return -1;
    }
    if (init_CRS() == 0) {
        LOG(LVL_DEBUG, LOG_M_MAIN, "Invoke init_CRS() success\n");
    } else {
        LOG(LVL_ERR, LOG_M_MAIN, "Invoke init_CRS() failed\n");
        return -1;
    }
    if (init_stun() == 0) {
        LOG(LVL_DEBUG, LOG_M_MAIN, "Invoke init_stun() success\n");
    } else {
        LOG(LVL_ERR, LOG_M_MAIN, "Invoke init_stun() failed\n");
        return -1;
    }

    // Queues the boot events and runs the session loop for ever; it comes
    // back only when a boot step fails.
    init_event();
    LOG(LVL_ERR, LOG_M_MAIN, "Invoke event module failed\n");
    return -1;
}
