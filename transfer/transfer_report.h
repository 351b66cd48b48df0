// A finished transfer's outcome on its way to the ACS: the TransferComplete
// request and the "7 TRANSFER COMPLETE" event that opens its session.
#pragma once

#include <cstdint>

#include "events/cpe_req_list.h"

// Fills out with the command key, the fault code and its text (empty for
// 0) and the two times. -1 (logged) for a code the fault table lacks.
int make_transfer_outcome(const char *command_key, int fault_code, int32_t start_time, int32_t complete_time,
                          TR_transfer *out);

// Queues the outcome as the TransferComplete request (a request already
// waiting stays, and this one is not kept) and the event with its command
// key; wake posts SEM_INFORM so a session starts now (start-up leaves that
// to the boot session). 0, or -1 when the request or the event could not
// be queued.
int queue_transfer_complete(const TR_transfer &outcome, bool wake);
