// The diagnostic task: runs the device's diagnostic and asks for an Inform
// that reports "8 DIAGNOSTICS COMPLETE", whatever the diagnostic's outcome.
#include <cstdlib>
#include <semaphore.h>

#include "datamodel/TRF_param.h"
#include "datamodel/dev_func.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "events/event.h"
#include "transfer/cpe_task_list.h"

int handle_diagnostic(cpe_task_node *task)
{
    void *sym = nullptr;
    DlHandle lib = dev_lib_lookup(dev_funcs.diagnostic, &sym); // logs the loader's text on failure
    remove_task(task);
    int rc = -1;
    if (lib && sym)
        rc = reinterpret_cast<devlib_void_fn>(sym)();
    lib.reset();

    if (add_event("8 DIAGNOSTICS COMPLETE", "") != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Add 8 DIAGNOSTICS COMPLETE node in event_list failed\n");
        return -1;
    }
    sem_post(&SEM_INFORM);
    return rc == 0 ? 0 : -1;
}
