// The factory-reset task: resets the device's settings, marks the reset in
// fr.conf so that the next start-up reports BOOTSTRAP, saves the tasks still
// queued and reboots.
#include <cstdlib>

#include "datamodel/TRF_param.h"
#include "datamodel/dev_func.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "transfer/cpe_task_list.h"
#include "transfer/fr_conf.h"

int handle_factoryreset(cpe_task_node *task)
{
    void *sym = nullptr;
    DlHandle lib = dev_lib_lookup(dev_funcs.factory_reset, &sym); // logs the loader's text on failure
    remove_task(task);
    if (!lib || !sym)
        return -1;
    reinterpret_cast<devlib_void_fn>(sym)();
    lib.reset();

    if (write_fr_conf(g_paths.fr_conf, 1) == -1)
        return -1; // without the flag the restart would not be reported: do not reboot
    write_task_to_file(); // the tasks still queued survive the reboot
    dev_func(dev_funcs.reboot);
    return 0;
}
