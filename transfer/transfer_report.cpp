// Queuing a finished transfer's TransferComplete and its event.
#include "transfer/transfer_report.h"

#include <cstdlib>
#include <cstring>
#include <semaphore.h>

#include "events/event.h"
#include "runtime/global_res.h"
#include "runtime/handles.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "soap/soapgen.h"

// Turns the result of a transfer into a record for the ACS. The first step fills a zeroed
// TR_transfer, so fault code 0 leaves the fault text empty; the second puts a heap copy on the
// request list and adds the event. The request goes in before the event and the semaphore is
// posted last, so a session woken by it finds both in place.
int make_transfer_outcome(const char *command_key, int fault_code, int32_t start_time, int32_t complete_time,
                          TR_transfer *out)
{
    memset(out, 0, sizeof *out);
    copy_text(out->command_key, command_key ? command_key : "");
    out->fault_struct.fault_code = fault_code;
    if (fault_code != 0 && get_fault_string(fault_code, out->fault_struct.fault_string) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Unknow this fault code\n");
        return -1;
    }
    out->start_time = start_time;
    out->complete_time = complete_time;
    return 0;
}

namespace {

bool report_waiting()
{
    for (cpe_req_node *n = cpe_req_list_head.next; n && n != &cpe_req_list_head; n = n->next)
        if (strcmp(n->name, "TransferComplete") == 0)
            return true;
    return false;
}

} // namespace

int queue_transfer_complete(const TR_transfer &outcome, const char *method_event, bool wake)
{
    MallocPtr<TR_transfer> rec(static_cast<TR_transfer *>(malloc(sizeof(TR_transfer))));
    if (!rec) {
        LOG(LVL_ERR, LOG_M_SESSION, "Unable allocate memory for transfer\n");
        return -1;
    }
    memcpy(rec.get(), &outcome, sizeof outcome);
    char key[sizeof outcome.command_key];
    copy_text_n(key, outcome.command_key, strnlen(outcome.command_key, sizeof outcome.command_key));
    // add_req keeps the report already waiting and drops this one.
    bool kept = !report_waiting();
    if (!kept)
        LOG(LVL_ERR, LOG_M_SESSION,
            "Another TransferComplete is waiting: the outcome for CommandKey \"%s\" is not kept\n", key);
    // add_req owns the record from here on, in every outcome.
    if (add_req("TransferComplete", rec.release()) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Add TransferComplete request failed\n");
        return -1;
    }
    if (add_event(EVENT_TRANSFER_COMPLETE, key) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Add Transfer Complete node in event_list failed\n");
        return -1;
    }
    // The method event goes with its report: the same Inform carries both,
    // and the same InformResponse removes both (a session that fails before
    // it reports them again).
    if (kept && method_event && add_event(method_event, key) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Add %s node in event_list failed\n", method_event);
        return -1;
    }
    if (wake)
        sem_post(&SEM_INFORM);
    return 0;
}
