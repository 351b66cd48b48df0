// One session's state for the session tests, with the session engine's
// steps bound to it under the names the tests use (see
// tests/wire/wire_session.h for the lower floors' steps).
#pragma once

#include "events/cpe_req_list.h"
#include "rpc/getrpcmeth.h"
#include "session/dispatch.h"
#include "session/inform.h"
#include "session/soap_fault.h"
#include "session/transfercomplete.h"
#include "tests/wire/wire_session.h"

struct SessionSteps : WireSession {
    int &cpe_env_num = session.cpe_env_num;
    int &inform_flag = session.inform_flag;
    int &ACS_MAX_ENVELOPES = session.acs_max_envelopes;

    int process_method(mxml_node_t *method) { return ::process_method(session, method); }
    int process_getrpc(mxml_node_t *request) { return ::process_getrpc(session, request); }
    int gen_getrpc_method(const char *const *names, int count) { return ::gen_getrpc_method(out, names, count); }
    int init_inform() { return ::init_inform(session); }
    int process_inform_resp(mxml_node_t *element) { return ::process_inform_resp(session, element); }
    int insert_request(cpe_req_node *node) { return ::insert_request(session, node); }
    int process_tran_comp_resp(mxml_node_t *element) { return ::process_tran_comp_resp(session, element); }
    int process_soap_fault(mxml_node_t *element) { return ::process_soap_fault(session, element); }
};
