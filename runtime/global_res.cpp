// Configuration paths, retry counter, the process-wide semaphores and the
// clock.
#include "runtime/global_res.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <mutex>

#include "runtime/log.h"

AgentPaths g_paths;

std::atomic<int> inform_retry{0};

sem_t SEM_INFORM;

namespace {

// The retry limit: set at start-up from agent.conf and later by the control
// channel's thread, read by the session thread.
struct RetryLimit {
    std::mutex lock;
    int max_tries = 0; // GUARDED_BY(lock)
};
RetryLimit retry_limit;

bool slashed(const char *dir)
{
    size_t n = strlen(dir);
    return n > 0 && dir[0] == '/' && dir[n - 1] == '/';
}

bool dir_opens(const char *dir)
{
    DIR *d = opendir(dir);
    if (!d)
        return false;
    closedir(d);
    return true;
}

// Builds dir + name into a path field; a path that would not fit is refused
// rather than cut, since a cut path names a different file.
bool build_path(char (&out)[PATH_FIELD_SIZE], const char *dir, const char *name)
{
    int n = snprintf(out, sizeof out, "%s%s", dir, name);
    return n >= 0 && n < static_cast<int>(sizeof out);
}

} // namespace

int init_conf_path()
{
    AgentPaths &g = g_paths;
    if (!slashed(g.conf_dir)) {
        printf("the path of configure file directory should be /dir/.\n");
        return -1;
    }
    if (!dir_opens(g.conf_dir)) {
        printf("can not open directory: %s\n", g.conf_dir);
        return -1;
    }
    if (!slashed(g.log_dir)) {
        printf("the path of log file directory should be /dir/.\n");
        return -1;
    }
    if (!dir_opens(g.log_dir)) {
        printf("can not open directory: %s\n", g.log_dir);
        return -1;
    }
    bool ok = build_path(g.dl_conf, g.conf_dir, "dl.conf") && build_path(g.attri_conf, g.conf_dir, "attri.conf") &&
              build_path(g.param_conf, g.conf_dir, "param.xml") &&
              build_path(g.agent_conf, g.conf_dir, "agent.conf") && build_path(g.fr_conf, g.conf_dir, "fr.conf") &&
              build_path(g.task_conf, g.conf_dir, "tasklist_conf.conf") &&
              build_path(g.stun_conf, g.conf_dir, "stun.conf") && build_path(g.log_file, g.log_dir, "cpe.log") &&
              build_path(g.log_file_bak, g.log_dir, "cpe.log.bak");
    ok = ok && build_path(g.udp_cr_conf, g.conf_dir, "udp_cr.conf");
    if (!ok) {
        printf("the configuration or log directory name is too long\n");
        return -1;
    }
    return 0;
}

int init_try_time()
{
    inform_retry = 0;
    return 0;
}

int get_max_try_time()
{
    std::lock_guard<std::mutex> hold(retry_limit.lock);
    return retry_limit.max_tries;
}

void set_max_try_time(int n)
{
    std::lock_guard<std::mutex> hold(retry_limit.lock);
    retry_limit.max_tries = n;
}

long dev_get_cur_time()
{
    time_t now = time(nullptr);
    LOG(LVL_DEBUG, LOG_M_TREE, "current time is %ld\n", static_cast<long>(now));
    return static_cast<long>(now);
}
