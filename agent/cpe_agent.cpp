// cwmpd's main: the command line, the start-up sequence, then the event loop.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "runtime/global_res.h"
#include "agent/init.h"
#include "connreq/conn_req.h"
#include "connreq/stun_client.h"
#include "control/cli.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "session/event.h"
#include "transfer/cpe_task_list.h"
#include "transfer/dl_conf.h"

#define LOG_FILE_TAG "cpe_agent.c"

namespace {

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

// Takes a directory option. A name that does not fit is refused rather than
// cut, since a cut name could name another directory.
bool option_dir(char (&dst)[PATH_FIELD_SIZE], char opt, const char *text)
{
    if (copy_text(dst, text))
        return true;
    printf("The directory of option -%c is too long (at most %d characters)\n", opt, PATH_FIELD_SIZE - 1);
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    // Start-up messages go to standard output, often a pipe: one line at a time.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    def_level = 4;
    log_out_mode = 0;
    log_size = 30;
    log_module = 0;
    conf_dir[0] = '\0';
    log_dir[0] = '\0';

    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, ":F:M:P:L:S:")) != -1) {
        switch (c) {
        case 'F':
            if (!option_dir(conf_dir, 'F', optarg))
                return -1;
            break;
        case 'P':
            if (!option_dir(log_dir, 'P', optarg))
                return -1;
            break;
        case 'L':
            def_level = option_number(optarg);
            break;
        case 'M':
            log_out_mode = option_number(optarg);
            break;
        case 'S':
            log_size = option_number(optarg);
            break;
        case ':':
            printf("Option requires a argument\n");
            return -1;
        default:
            // Unknown options are skipped.
            break;
        }
    }
    if (log_dir[0] == '\0')
        copy_text(log_dir, conf_dir);

    if (init_cpe() != 0) {
        // Before the log exists the failing step has already said why on
        // standard output.
        if (init_log_ready())
            LOG(LOG_ERR, LOG_M_MAIN, "Initialize global variables failed\n");
        return -1;
    }
    LOG(LOG_DEBUG, LOG_M_MAIN, "Initialize global variables success\n");

    int unfinished = init_unfinished_task();
    if (unfinished == 0) {
        LOG(LOG_DEBUG, LOG_M_MAIN, "Initialize for unfinished task success\n");
    } else if (unfinished == 2) {
        LOG(LOG_DEBUG, LOG_M_MAIN, "Can't get task num\n");
    } else {
        LOG(LOG_ERR, LOG_M_MAIN, "Initialize for unfinished task failed\n");
        return -1;
    }
    if (init_download_phase2() == 0) {
        LOG(LOG_DEBUG, LOG_M_MAIN, "Initialize for download phase2 success\n");
    } else {
        LOG(LOG_ERR, LOG_M_MAIN, "Initialize for download phase2 failed\n");
        return -1;
    }
    if (init_CLI() == 0) {
        LOG(LOG_DEBUG, LOG_M_MAIN, "Invoke CLI module success\n");
    } else {
        LOG(LOG_ERR, LOG_M_MAIN, "Invoke CLI module failed\n");
        return -1;
    }
    if (init_CRS() == 0) {
        LOG(LOG_DEBUG, LOG_M_MAIN, "Invoke init_CRS() success\n");
    } else {
        LOG(LOG_ERR, LOG_M_MAIN, "Invoke init_CRS() failed\n");
        return -1;
    }
    if (init_stun() == 0) {
        LOG(LOG_DEBUG, LOG_M_MAIN, "Invoke init_stun() success\n");
    } else {
        LOG(LOG_ERR, LOG_M_MAIN, "Invoke init_stun() failed\n");
        return -1;
    }

    // Queues the boot events and runs the session loop for ever; it comes
    // back only when a boot step fails.
    init_event();
    LOG(LOG_ERR, LOG_M_MAIN, "Invoke event module failed\n");
    return -1;
}
