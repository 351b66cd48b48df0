// A finished transfer's outcome on its way to the ACS: the TransferComplete
// request and the events that open its session ("7 TRANSFER COMPLETE" and
// "M Download" or "M Upload" with the RPC's CommandKey).
#pragma once

#include <cstdint>

#include "events/cpe_req_list.h"

// Fills out with the command key, the fault code and its text (empty for
// 0) and the two times. -1 (logged) for a code the fault table lacks.
int make_transfer_outcome(const char *command_key, int fault_code, int32_t start_time, int32_t complete_time,
                          TR_transfer *out);

// Queues the outcome as the TransferComplete request with the event
// "7 TRANSFER COMPLETE" and the event of the RPC that asked for the transfer,
// `method_event` (EVENT_M_DOWNLOAD or EVENT_M_UPLOAD), both with its command
// key. One report waits at a time: when a TransferComplete request is
// already waiting, that one stays, this outcome is not kept and no method
// event is queued for it (the ACS would wait for a report that never comes).
// wake posts SEM_INFORM so a session starts now (start-up leaves that to the
// boot session). 0, or -1 when the request or an event could not be queued.
int queue_transfer_complete(const TR_transfer &outcome, const char *method_event, bool wake);
