// init_cpe: the ordered start-up steps that make the process-wide objects
// (paths, log, locks, semaphores, tree, settings, timers, buffer pool).
#include "agent/init.h"

#include <cstdio>
#include <semaphore.h>

#include "datamodel/TRF_param.h"
#include "runtime/agent_conf.h"
#include "runtime/atomic_file.h"
#include "runtime/global_res.h"
#include "runtime/build_config.h"
#include "runtime/log.h"
#include "transport/tls.h"
#include "runtime/qbuf.h"
#include "connreq/stun_conf.h"
#include "control/changed_param.h"
#include "events/cpe_req_list.h"
#include "session/event.h"

namespace {

bool log_ready = false;

int step_conf_path()
{
    if (init_conf_path() != 0) {
        printf("Invoke init_conf_path() failed\n");
        return -1;
    }
    return 0;
}

int step_logger()
{
    if (init_logger() != 0) {
        printf("initialize logger failed\n");
        return -1;
    }
    log_ready = true;
    LOG(LVL_NOTICE, LOG_M_INIT, "cwmpd %s, TLS library: %s\n", CWMP_VERSION, *tls_library() ? tls_library() : "none");
    return 0;
}

int step_tree_lock()
{
    return pthread_mutex_init(&tree_lock, nullptr) == 0 ? 0 : -1;
}

int make_sem(sem_t *sem, unsigned value)
{
    return sem_init(sem, 0, value) == 0 ? 0 : -1;
}

int step_agent_conf()
{
    LOG(LVL_DEBUG, LOG_M_INIT, "Get into init_agent_conf().\n");
    if (init_agent_conf() != 0)
        return -1;
    // Not fatal: the agent still reaches its ACS, and the maker's or the ACS's
    // password may come later.
    switch (ensure_cr_password()) {
    case 1:
        LOG(LVL_NOTICE, LOG_M_INIT, "agent.conf had no connection-request password: a random one was stored there "
                                    "(the ACS sets its own through ConnectionRequestPassword)\n");
        break;
    case -1:
        LOG(LVL_ERR, LOG_M_INIT, "agent.conf has no connection-request password and none could be stored\n");
        break;
    default:
        break;
    }
    return 0;
}

// One start-up step: its function and the texts logged on success (none when
// null) and on failure. Steps 1 and 2 report on standard output themselves,
// since the log does not exist before them.
struct InitStep {
    int (*run)();
    const char *ok;
    const char *fail;
};

// The start-up order. A subsystem joins by adding its line at its place.
const InitStep init_steps[] = {
    {step_conf_path, nullptr, nullptr},
    {step_logger, nullptr, nullptr},
    // A kill in the middle of a state file's rewrite leaves its temporary
    // beside it; clear those before any state file is read. Not fatal.
    {[] {
         remove_stale_temporaries(g_paths.conf_dir);
         return 0;
     },
     nullptr, nullptr},
    {init_event_list, nullptr, "Initialize event_list_head failed\n"},
    {init_changed_param_name_list, nullptr, "Initialize changed_param_name_list_head failed\n"},
    {step_tree_lock, "Init tree_lock success.\n", "Init Mutex tree_lock failed.\n"},
    {[] { return make_sem(&SEM_INFORM, 0); }, nullptr, "Semaphore SEM_INFORM initialization failed\n"},
    {init_object_tree, "Invoke init_object_tree() success.\n", "initialize object tree failed\n"},
    // Logs each function param.xml names that the device library lacks; the
    // agent starts anyway and the ACS gets faults for what is missing.
    {[] {
         dev_lib_check_model();
         return 0;
     },
     nullptr, nullptr},
    {step_agent_conf, "Initialize agent_conf success.\n", "Initialize agent_conf failed.\n"},
    {init_stun_conf, "Init stun_conf success.\n", "Init stun_conf failed.\n"},
    {init_iv, "Invoke init_iv() success.\n", "Invoke init_iv() failed.\n"},
    {init_try_time, "Invoke init_try_time() success\n", "Invoke init_try_time() failed\n"},
    {[] { return init_list_member(&empty_qbuf_list); }, "Initialize empty_qbuf_head success\n",
     "Initialize empty_qbuf_head failed\n"},
    {[] { return empty_qbuf_list.op_create(&empty_qbuf_list, QBUF_POOL_SIZE); },
     "Initialize empty_qbuf_head success.\n", "Initialize empty_qbuf_head failed.\n"},
    {init_request, "Initialize cpe_req_list_head success\n", "Initialize cpe_req_list_head failed\n"},
};

} // namespace

bool init_log_ready()
{
    return log_ready;
}

int init_cpe()
{
    DevLibScope device_unit; // one load of the device library for all of start-up
    for (const InitStep &step : init_steps) {
        if (step.run() != 0) {
            if (step.fail)
                LOG(LVL_ERR, LOG_M_INIT, "%s", step.fail);
            return -1;
        }
        if (step.ok)
            LOG(LVL_DEBUG, LOG_M_INIT, "%s", step.ok);
    }
    return 0;
}
