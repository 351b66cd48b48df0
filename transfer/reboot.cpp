// The reboot task: restarts the device through the device library once the
// session that asked for it has ended.
#include <cstdlib>

#include "datamodel/TRF_param.h"
#include "datamodel/dev_func.h"
#include "runtime/log.h"
#include "transfer/cpe_task_list.h"

int handle_reboot(cpe_task_node *task)
{
    void *sym = nullptr;
    DlHandle lib = dev_lib_lookup(dev_funcs.reboot, &sym); // logs the loader's text on failure
    remove_task(task);
    if (!lib || !sym)
        return -1;
    reinterpret_cast<devlib_void_fn>(sym)();
    return 0;
}
