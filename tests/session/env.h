// Test fixture helper: the process-wide objects that start-up makes for the
// session engine (event and changed lists, retry counter, semaphores, the
// buffer pool, the request list), made once per test program.
#pragma once

#include <semaphore.h>

#include "control/changed_param.h"
#include "runtime/global_res.h"
#include "runtime/qbuf.h"
#include "events/cpe_req_list.h"
#include "session/event.h"

inline void session_env_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    init_event_list();
    init_changed_param_name_list();
    init_try_time();
    sem_init(&SEM_INFORM, 0, 0);
    init_list_member(&empty_qbuf_list);
    empty_qbuf_list.op_create(&empty_qbuf_list, QBUF_POOL_SIZE);
    init_request();
}
