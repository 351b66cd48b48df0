// Configuration paths, retry counter, the process-wide semaphores and the
// clock.
#include "runtime/global_res.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>

#include "runtime/log.h"

char conf_dir[PATH_FIELD_SIZE];
char log_dir[PATH_FIELD_SIZE];
char dl_conf_path[PATH_FIELD_SIZE];
char attri_conf_path[PATH_FIELD_SIZE];
char log_file_path[PATH_FIELD_SIZE];
char log_file_bak[PATH_FIELD_SIZE];
char param_conf_path[PATH_FIELD_SIZE];
char agent_conf_path[PATH_FIELD_SIZE];
char fr_conf_path[PATH_FIELD_SIZE];
char task_conf_path[PATH_FIELD_SIZE];
char stun_conf_path[PATH_FIELD_SIZE];

std::atomic<int> inform_retry{0};
int max_try_time = 0;
pthread_mutex_t try_time_lock;

sem_t SEM_INFORM;

namespace {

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
    if (!slashed(conf_dir)) {
        printf("the path of configure file directory should be /dir/.\n");
        return -1;
    }
    if (!dir_opens(conf_dir)) {
        printf("can not open directory: %s\n", conf_dir);
        return -1;
    }
    if (!slashed(log_dir)) {
        printf("the path of log file directory should be /dir/.\n");
        return -1;
    }
    if (!dir_opens(log_dir)) {
        printf("can not open directory: %s\n", log_dir);
        return -1;
    }
    bool ok = build_path(dl_conf_path, conf_dir, "dl.conf") && build_path(attri_conf_path, conf_dir, "attri.conf") &&
              build_path(param_conf_path, conf_dir, "param.xml") &&
              build_path(agent_conf_path, conf_dir, "agent.conf") && build_path(fr_conf_path, conf_dir, "fr.conf") &&
              build_path(task_conf_path, conf_dir, "tasklist_conf.conf") &&
              build_path(stun_conf_path, conf_dir, "stun.conf") && build_path(log_file_path, log_dir, "cpe.log") &&
              build_path(log_file_bak, log_dir, "cpe.log.bak");
    if (!ok) {
        printf("the configuration or log directory name is too long\n");
        return -1;
    }
    return 0;
}

int init_try_time()
{
    inform_retry = 0;
    if (pthread_mutex_init(&try_time_lock, nullptr) != 0) {
        LOG(LVL_ERR, LOG_M_RES, "Mutex try_time initialization failed.\n");
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_RES, "Mutex try_time initialization success\n");
    return 0;
}

int get_max_try_time()
{
    pthread_mutex_lock(&try_time_lock);
    int n = max_try_time;
    pthread_mutex_unlock(&try_time_lock);
    return n;
}

void set_max_try_time(int n)
{
    pthread_mutex_lock(&try_time_lock);
    max_try_time = n;
    pthread_mutex_unlock(&try_time_lock);
}

long dev_get_cur_time()
{
    time_t now = time(nullptr);
    LOG(LVL_DEBUG, LOG_M_TREE, "current time is %ld\n", static_cast<long>(now));
    return static_cast<long>(now);
}
