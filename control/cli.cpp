// The control channel's thread p_CLI: one reader per queue (an flock beside
// the key file), then each message parsed whole and run under tree_lock.
#include "control/cli.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/msg.h>
#include <unistd.h>

#include "control/changed_param.h"
#include "control/mq_command.h"
#include "datamodel/TRF_param.h"
#include "datamodel/tree_lock.h"
#include "events/event.h"
#include "runtime/global_res.h"
#include "runtime/handles.h"
#include "runtime/log.h"
#include "runtime/thread_start.h"
#include "runtime/text.h"

namespace {

constexpr unsigned LOCK_RETRY_S = 3;
// Rounds of removing a stranger's queue and creating ours in one open.
constexpr int QUEUE_OPEN_TRIES = 5;
// Below the tree's root: the settings are reported under the model's own
// ManagementServer.
constexpr const char *PERIODIC_INTERVAL = "ManagementServer.PeriodicInformInterval";
constexpr const char *PERIODIC_ENABLE = "ManagementServer.PeriodicInformEnable";
constexpr const char *PERIODIC_TIME = "ManagementServer.PeriodicInformTime";

// A value change of one management setting the command has just changed
// (setting: its name below the root).
int setting_changed(const char *setting)
{
    char path[TR_PATH_SIZE];
    if (!tree_root_path(path, sizeof path, setting)) {
        LOG(LVL_ERR, LOG_M_CLI, "call val_changed() failed.\n");
        return -1;
    }
    const char *name = path;
    int level = val_changed(&name, 1);
    if (level == -1) {
        LOG(LVL_ERR, LOG_M_CLI, "call val_changed() failed.\n");
        return -1;
    }
    if (level == 2)
        sem_post(&SEM_INFORM);
    return 0;
}

// REQUIRES: tree_lock held.
int run_command(const mq_command &c)
{
    switch (c.code) {
    case CWMPD_MQ_BOOTSTRAP:
        if (add_event("0 BOOTSTRAP", "") != 0) {
            LOG(LVL_ERR, LOG_M_CLI, "Add BOOTSTRAP node in event_list failed\n");
            LOG(LVL_ERR, LOG_M_CLI, "call ACL_changed() failed.\n");
            return -1;
        }
        LOG(LVL_DEBUG, LOG_M_CLI, "call ACL_changed() success.\n");
        sem_post(&SEM_INFORM);
        return 0;
    case CWMPD_MQ_VALUE_CHANGE: {
        if (c.count == 0)
            return 0;
        const char *names[CWMPD_MQ_MAX_NAMES];
        for (int i = 0; i < c.count; ++i)
            names[i] = mq_name(c, i);
        int level = val_changed(names, c.count);
        if (level == -1) {
            LOG(LVL_ERR, LOG_M_CLI, "call val_changed() failed.\n");
            return -1;
        }
        if (level == 2)
            sem_post(&SEM_INFORM);
        return 0;
    }
    case CWMPD_MQ_LOG:
        if (set_logger(c.numbers[0], c.numbers[1], c.numbers[2], c.numbers[3]) != 0) {
            LOG(LVL_ERR, LOG_M_CLI, "call set_logger() failed.\n");
            return -1;
        }
        LOG(LVL_DEBUG, LOG_M_CLI, "call set_logger() success.\n");
        return 0;
    case CWMPD_MQ_MAX_RETRY:
        set_max_try_time(c.numbers[0]);
        return 0;
    case CWMPD_MQ_PERIODIC_INTERVAL:
        set_g_period_iv(c.numbers[0]);
        return setting_changed(PERIODIC_INTERVAL);
    case CWMPD_MQ_ADD_INSTANCE:
        for (int i = 0; i < c.count; ++i) {
            LOG(LVL_DEBUG, LOG_M_CLI, "name = %s\n", mq_name(c, i));
            LOG(LVL_DEBUG, LOG_M_CLI, "instance_num = %d\n", c.instances[i]);
        }
        for (int i = 0; i < c.count; ++i) {
            if (add_multi_obj(mq_name(c, i), c.instances[i]) != 0) {
                LOG(LVL_ERR, LOG_M_CLI, "Add object %s failed\n", mq_name(c, i));
                return -1;
            }
        }
        return 0;
    case CWMPD_MQ_DELETE_INSTANCE:
        for (int i = 0; i < c.count; ++i) {
            if (del_multi_obj(mq_name(c, i)) != 0) {
                LOG(LVL_ERR, LOG_M_CLI, "Del object %s failed\n", mq_name(c, i));
                return -1;
            }
        }
        return 0;
    case CWMPD_MQ_PERIODIC_ENABLE:
        set_g_period_enable(c.numbers[0]);
        return setting_changed(PERIODIC_ENABLE);
    case CWMPD_MQ_PERIODIC_TIME:
        set_g_period_time(c.numbers[0]);
        set_flag_periodtime_change(1);
        return setting_changed(PERIODIC_TIME);
    default:
        return -1;
    }
}

std::string lock_path_of(const char *path)
{
    return std::string(path) + CWMPD_MQ_LOCK_SUFFIX;
}

void *func_CLI(void *)
{
    LOG(LVL_DEBUG, LOG_M_CLI, "Thread p_CLI is running.\n");
    const char *path = cwmpd_mq_path();

    // A second agent on the same queue would take half of every sender's
    // commands: only the holder of the lock reads it.
    UniqueFd lock;
    for (;;) {
        lock.reset(mq_take_reader_lock(path));
        if (lock.valid())
            break;
        if (errno != EWOULDBLOCK) {
            LOG(LVL_ERR, LOG_M_CLI, "Control channel not started\n");
            return nullptr;
        }
        LOG(LVL_ERR, LOG_M_CLI, "Another agent reads the control queue (%s is locked), trying again in %u s\n",
            lock_path_of(path).c_str(), LOCK_RETRY_S);
        sleep(LOCK_RETRY_S);
    }
    LOG(LVL_DEBUG, LOG_M_CLI, "Control queue lock %s taken\n", lock_path_of(path).c_str());

    int q;
    while ((q = mq_open_queue(path)) < 0) {
        int err = errno;
        LOG(LVL_ERR, LOG_M_CLI, "Creat message queue failed.\n");
        // Another user keeps re-creating the queue: giving up for good would
        // let them switch the channel off, so try again as the re-creation
        // after a removal does.
        if (err != EEXIST)
            return nullptr;
        sleep(LOCK_RETRY_S);
    }
    LOG(LVL_DEBUG, LOG_M_CLI, "Control queue of %s open, waiting for messages\n", path);
    struct {
        long mtype;
        char mtext[MQ_RECEIVE_SIZE];
    } msg;
    for (;;) {
        memset(&msg, 0, sizeof msg);
        // MSG_NOERROR: a message longer than the buffer is cut (and then
        // refused as too long) instead of staying at the head of the queue
        // and failing every later receive.
        ssize_t n = msgrcv(q, &msg, sizeof msg.mtext, 0, MSG_NOERROR);
        if (n < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            LOG(LVL_ERR, LOG_M_CLI, "msgrcv failed.\n");
            LOG(LVL_ERR, LOG_M_CLI, "Read message queue failed.\n");
            if (err == EIDRM || err == EINVAL) {
                // Someone removed the queue: make a new one rather than spin
                // (under the same ownership rule as at start).
                LOG(LVL_ERR, LOG_M_CLI, "The control queue was removed; creating it again\n");
                while ((q = mq_open_queue(path)) < 0)
                    sleep(LOCK_RETRY_S);
            } else {
                sleep(1);
            }
            continue;
        }
        process_mq(msg.mtext, static_cast<size_t>(n));
    }
    return nullptr;
}

} // namespace

int mq_take_reader_lock(const char *path)
{
    std::string lp = lock_path_of(path);
    UniqueFd fd(open(lp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        int err = errno;
        LOG(LVL_ERR, LOG_M_CLI, "Cannot open the control queue lock %s: %s\n", lp.c_str(), strerror(err));
        errno = err == EWOULDBLOCK ? EIO : err; // EWOULDBLOCK means "held" to the caller
        return -1;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err != EWOULDBLOCK)
            LOG(LVL_ERR, LOG_M_CLI, "Cannot lock %s: %s\n", lp.c_str(), strerror(err));
        fd.reset();
        errno = err;
        return -1;
    }
    return fd.release();
}

int mq_open_queue(const char *path)
{
    // ftok needs an existing file; on the gateway it is the model file.
    UniqueFd key_file(open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!key_file.valid()) {
        int err = errno;
        LOG(LVL_ERR, LOG_M_CLI, "Cannot create the control queue key file %s: %s\n", path, strerror(err));
        errno = err;
        return -1;
    }
    key_file.reset();
    LOG(LVL_DEBUG, LOG_M_CLI, "filenm:%s\n", path);
    key_t key = cwmpd_mq_key(path);
    if (key == static_cast<key_t>(-1)) {
        int err = errno;
        LOG(LVL_ERR, LOG_M_CLI, "ftok(%s) failed: %s\n", path, strerror(err));
        errno = err;
        return -1;
    }
    // Any local user may make a queue on the key first and would then send
    // commands as root does. So the queue is created exclusively, with no
    // permission bits (only root's processes may send or read); one that
    // exists already is used only when it passes cwmpd_mq_trusted (then only
    // its owner or root can change or remove it), else it is removed and
    // made anew. A user who re-creates it each time wins only a few rounds.
    for (int attempt = 0; attempt < QUEUE_OPEN_TRIES; ++attempt) {
        int q = msgget(key, IPC_CREAT | IPC_EXCL | 0);
        if (q >= 0)
            return q;
        if (errno == EEXIST)
            q = msgget(key, 0);
        if (q < 0) {
            int err = errno;
            if (err == ENOENT)
                continue; // removed in between: create it
            LOG(LVL_ERR, LOG_M_CLI, "msgget failed.\n");
            LOG(LVL_ERR, LOG_M_CLI, "msgget: %s\n", strerror(err));
            errno = err;
            return -1;
        }
        msqid_ds ds;
        if (msgctl(q, IPC_STAT, &ds) != 0) {
            int err = errno;
            if (err == EIDRM || err == EINVAL)
                continue;
            LOG(LVL_ERR, LOG_M_CLI, "Cannot inspect the control queue of %s: %s\n", path, strerror(err));
            errno = err;
            return -1;
        }
        if (cwmpd_mq_trusted(&ds, geteuid()))
            return q;
        LOG(LVL_ERR, LOG_M_CLI,
            "The control queue of %s belongs to uid %u (creator uid %u, mode %04o), not to this agent: "
            "removing it\n",
            path, static_cast<unsigned>(ds.msg_perm.uid), static_cast<unsigned>(ds.msg_perm.cuid),
            static_cast<unsigned>(ds.msg_perm.mode & 07777));
        if (msgctl(q, IPC_RMID, nullptr) != 0 && errno != EIDRM && errno != EINVAL) {
            int err = errno;
            LOG(LVL_ERR, LOG_M_CLI, "Cannot remove the control queue of %s: %s\n", path, strerror(err));
            errno = err;
            return -1;
        }
    }
    LOG(LVL_ERR, LOG_M_CLI, "The control queue of %s came back %d times as another user's; giving up for now\n",
        path, QUEUE_OPEN_TRIES);
    errno = EEXIST;
    return -1;
}

int process_mq(const char *data, size_t len)
{
    char shown[2 * CWMPD_MQ_TEXT_SIZE];
    mq_printable(data, len, shown, sizeof shown);
    LOG(LVL_DEBUG, LOG_M_CLI, "text = %s\n", shown);

    mq_command cmd;
    const char *why = nullptr;
    int parsed = mq_parse_command(data, len, &cmd, &why);
    if (parsed == MQ_PARSE_UNKNOWN) {
        LOG(LVL_ERR, LOG_M_CLI, "Receive wrong MQ string.\n");
        LOG(LVL_ERR, LOG_M_CLI, "Invoke process_mq() failed\n");
        return -1;
    }
    if (parsed != MQ_PARSE_OK) {
        LOG(LVL_ERR, LOG_M_CLI, "Refused MQ message of %zu bytes (%s): %s\n", len, why, shown);
        LOG(LVL_ERR, LOG_M_CLI, "Invoke process_mq() failed\n");
        return -1;
    }

    pthread_mutex_lock(&tree_lock);
    int rc = run_command(cmd);
    pthread_mutex_unlock(&tree_lock);
    if (rc == 0)
        LOG(LVL_DEBUG, LOG_M_CLI, "Invoke process_mq() success\n");
    else
        LOG(LVL_ERR, LOG_M_CLI, "Invoke process_mq() failed\n");
    return rc;
}

int add_multi_obj(const char *name, int instance)
{
    tr_obj *obj = param_search_obj(name);
    if (!obj) {
        LOG(LVL_ERR, LOG_M_CLI, "search object %s failed\n", name);
        return -1;
    }
    if (add_object_tree(instance, obj) != 0) {
        LOG(LVL_ERR, LOG_M_CLI, "Add obj to parameter tree failed.\n");
        return -1;
    }
    return 0;
}

int del_multi_obj(const char *name)
{
    tr_obj *inst = param_search_obj(name);
    if (!inst) {
        LOG(LVL_ERR, LOG_M_CLI, "search object %s failed\n", name);
        return -1;
    }
    // name ends with '.'; its last component lies between the two last dots.
    size_t end = strlen(name) - 1;
    size_t start = end;
    while (start > 0 && name[start - 1] != '.')
        --start;
    bool digits = start > 0 && start < end;
    for (size_t i = start; digits && i < end; ++i)
        digits = name[i] >= '0' && name[i] <= '9';
    if (!digits) {
        LOG(LVL_ERR, LOG_M_CLI, "object is not a instance of multi object\n");
        return -1;
    }
    char parent_path[TR_PATH_SIZE];
    copy_text_n(parent_path, name, start); // fits: name is shorter than TR_PATH_SIZE
    LOG(LVL_DEBUG, LOG_M_CLI, "The path object is %s\n", parent_path);
    tr_obj *parent = param_search_obj(parent_path);
    if (!parent || inst->parent != parent) {
        LOG(LVL_ERR, LOG_M_CLI, "Search object %s failed\n", parent_path);
        return -1;
    }
    if (del_attri_conf(name, inst) != 0) {
        LOG(LVL_ERR, LOG_M_CLI, "Del attri.conf failed.\n");
        return -1;
    }
    drop_changed_params_under(name);
    del_object(parent, inst);
    return 0;
}

int init_CLI()
{
    return start_detached_thread("p_CLI", func_CLI, nullptr, LOG_M_CLI);
}
