// Start-up's resumption of the tasks that a factory reset or a download saved
// in tasklist_conf.conf before the device restarted.
#include <cstring>

#include "datamodel/dev_func.h"
#include "runtime/log.h"
#include "transfer/cpe_task_list.h"
#include "transfer/dl_conf.h"

int init_unfinished_task()
{
    int rc = read_task_from_file();
    if (rc != 0)
        return rc;
    int n = count_task_list(cpe_task_list);
    if (n == 0) {
        LOG(LVL_DEBUG, LOG_M_INIT, "The cpe_task_list is NULL\n");
        return 1;
    }
    LOG(LVL_DEBUG, LOG_M_INIT, "There are %d nodes in task list\n", n);
    // Each task dealt with leaves the file at once: a task that stayed there
    // would run again at every start.
    for (int i = 0; i < n && !cpe_task_list.empty(); i++) {
        cpe_task_node *task = &cpe_task_list.front();
        DevLibScope unit; // one load of the device library per task
        if (strcmp(task->kind, TASK_DIAGNOSTIC) == 0) {
            LOG(LVL_DEBUG, LOG_M_INIT, "Start process diagnostic\n");
            handle_diagnostic(task);
        } else if (strcmp(task->kind, TASK_FACTORY) == 0) {
            LOG(LVL_DEBUG, LOG_M_INIT, "start process factory_reset\n");
            // On success the device restarts with the rest saved.
            if (handle_factoryreset(task) == 0)
                break;
        } else if (strcmp(task->kind, TASK_DOWNLOAD) == 0) {
            LOG(LVL_DEBUG, LOG_M_INIT, "Start process trf_download\n");
            if (init_download_phase1(task) == 0)
                break;
            // Nothing to resume with: the task goes, and so does its saved
            // copy, so that it is not tried again at every start.
            remove_task(task);
        } else {
            // A reboot has happened already; an upload is not resumed.
            if (strcmp(task->kind, TASK_UPLOAD) == 0)
                LOG(LVL_NOTICE, LOG_M_INIT, "Restored task %s dropped: uploads are not resumed\n", task->kind);
            remove_task(task);
        }
        save_task_file();
    }
    return 0;
}
