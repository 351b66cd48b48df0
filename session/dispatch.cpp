// RPC dispatch: one row per method name, naming its handler, whether it runs
// under tree_lock and whether it answers with a response envelope. The rows
// of the ACS requests with a handler are also the GetRPCMethods list.
#include "session/dispatch.h"

#include <cstring>

#include "datamodel/dev_func.h"
#include "rpc/get_param_name.h"
#include "rpc/get_param_val.h"
#include "rpc/getrpcmeth.h"
#include "rpc/object.h"
#include "rpc/param_attri.h"
#include "rpc/set_param_val.h"
#include "datamodel/tree_lock.h"
#include "runtime/log.h"
#include "events/cpe_req_list.h"
#include "session/handler.h"
#include "session/inform.h"
#include "session/soap_fault.h"
#include "session/transfercomplete.h"
#include "transport/session.h"
#include "soap/soapgen.h"
#include "transfer/device_rpc.h"
#include "transfer/download.h"
#include "transfer/schedule_inform.h"
#include "transfer/upload.h"
#include "soap/cwmp_fault.h"

namespace {

int set_param_val_entry(Session &s, mxml_node_t *m)
{
    LOG(LVL_DEBUG, LOG_M_SESSION, "PROCESS set parameter value\n");
    return process_set_param_val(s, m);
}

// name, handler, under tree_lock, counts a response, why it is missing.
// The ACS requests are in the order GetRPCMethods lists them, the usual
// order of the method list; a method appears there once it has a handler.
const rpc_dispatch_entry dispatch_table[] = {
    {"InformResponse", process_inform_resp, false, false, nullptr},
    {"TransferCompleteResponse", process_tran_comp_resp, false, false, nullptr},
    {"Fault", process_soap_fault, false, false, nullptr},
    {"GetRPCMethods", process_getrpc, false, true, nullptr},
    {"SetParameterValues", set_param_val_entry, true, true, nullptr},
    {"GetParameterValues", process_get_param_val, true, true, nullptr},
    {"GetParameterNames", process_getparamname, true, true, nullptr},
    {"GetParameterAttributes", process_get_para_attr, true, true, nullptr},
    {"SetParameterAttributes", process_set_para_attr, true, true, nullptr},
    {"AddObject", process_addobj, true, true, nullptr},
    {"DeleteObject", process_delobj, true, true, nullptr},
    {"Reboot", process_reboot, false, true, nullptr},
    {"Download", process_dl, false, true, nullptr},
    {"Upload", process_ul, false, true, nullptr},
    {"FactoryReset", process_factoryreset, false, true, nullptr},
    {"ScheduleInform", process_schedule_inform, false, true, nullptr},
};
constexpr int DISPATCH_ROWS = sizeof dispatch_table / sizeof dispatch_table[0];

int unsupported(Session &s, const char *name)
{
    if (!gen_method_fault(s.out, name, CWMP_FAULT_METHOD_NOT_SUPPORTED))
        return -1;
    s.cpe_env_num++;
    return 0;
}

} // namespace

const rpc_dispatch_entry *rpc_dispatch_rows(int *count)
{
    if (count)
        *count = DISPATCH_ROWS;
    return dispatch_table;
}

int served_rpc_methods(const char **names, int cap)
{
    int n = 0;
    for (const rpc_dispatch_entry &e : dispatch_table)
        if (e.counts_response && e.handler && n < cap)
            names[n++] = e.name;
    return n;
}

// The request's arguments are not read: the list is the same for every ask.
int process_getrpc(Session &s, mxml_node_t *)
{
    const char *names[DISPATCH_ROWS];
    int n = served_rpc_methods(names, DISPATCH_ROWS);
    return gen_getrpc_method(s.out, names, n);
}

const rpc_dispatch_entry *find_rpc_entry(const char *name)
{
    for (const rpc_dispatch_entry &e : dispatch_table)
        if (strcmp(e.name, name) == 0)
            return &e;
    return nullptr;
}

int process_method(Session &s, mxml_node_t *method)
{
    const char *full = method ? mxmlGetElement(method) : nullptr;
    const char *colon = full ? strchr(full, ':') : nullptr;
    if (!colon)
        return -1;
    const char *name = colon + 1;
    LOG(LVL_DEBUG, LOG_M_SESSION, "Method name : %s\n", name);
    const rpc_dispatch_entry *e = find_rpc_entry(name);
    if (!e) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "CPE can't support this RPC method at present, will generate soap fault\n");
        return unsupported(s, name);
    }
    if (!e->handler) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "%s is answered with fault 9000: %s\n", name, e->missing_reason);
        LOG(LVL_DEBUG, LOG_M_SESSION, "CPE can't support this RPC method at present, will generate soap fault\n");
        return unsupported(s, name);
    }
    // One load of the device library serves the whole RPC, however many
    // values it reads or writes; it is closed again before the next one.
    int rc;
    DevLibScope device_unit;
    if (e->tree_locked) {
        pthread_mutex_lock(&tree_lock);
        rc = e->handler(s, method);
        pthread_mutex_unlock(&tree_lock);
    } else {
        rc = e->handler(s, method);
    }
    if (rc != 0)
        return -1;
    if (e->counts_response)
        s.cpe_env_num++;
    return 0;
}
