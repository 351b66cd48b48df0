// TransferComplete: the agent's report of a finished transfer in the
// session's messages, and the ACS's acknowledgement that removes it.
#pragma once

#include <mxml.h>

#include "events/cpe_req_list.h"

struct Session;

// Appends the queued request's envelope to the session's outgoing
// document: 0 or -1.
int insert_request(Session &s, cpe_req_node *node);
// The TransferComplete envelope of `record` (a TR_transfer): 0 or -1.
int gen_tran_comp_method(Session &s, const void *record);
// TransferCompleteResponse: 0, or -1 when it answers nothing the agent sent.
int process_tran_comp_resp(Session &s, mxml_node_t *element);
// Removes an acknowledged or given-up TransferComplete request and empties
// the transfer state file when it still holds that report. 0 or -1 (no node).
int drop_transfer_complete(cpe_req_node *node);
