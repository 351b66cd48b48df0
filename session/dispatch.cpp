// RPC dispatch: one row per method name, naming its handler, whether it runs
// under tree_lock and whether it answers with a response envelope.
#include "session/dispatch.h"

#include <cstring>

#include "rpc/get_param_name.h"
#include "rpc/get_param_val.h"
#include "rpc/getrpcmeth.h"
#include "rpc/object.h"
#include "rpc/param_attri.h"
#include "rpc/set_param_val.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "session/cpe_req_list.h"
#include "session/handler.h"
#include "session/inform.h"
#include "soap/soapgen.h"

#define LOG_FILE_TAG "soaparser.c"

namespace {

int set_param_val_entry(mxml_node_t *m)
{
    LOG(LOG_DEBUG, LOG_M_SESSION, "PROCESS set parameter value\n");
    return process_set_param_val(m);
}

const char NOT_YET_TRANSFER[] = "the file transfers are not built yet";
const char NOT_YET_DEVICE[] = "the Reboot, FactoryReset and ScheduleInform RPCs are not built yet";

// name, handler, under tree_lock, counts a response, why it is missing.
const rpc_dispatch_entry dispatch_table[] = {
    {"InformResponse", process_inform_resp, false, false, nullptr},
    {"Download", nullptr, false, true, NOT_YET_TRANSFER},
    {"SetParameterValues", set_param_val_entry, true, true, nullptr},
    {"GetParameterValues", process_get_param_val, true, true, nullptr},
    {"Reboot", nullptr, false, true, NOT_YET_DEVICE},
    {"GetRPCMethods", process_getrpc, false, true, nullptr},
    {"GetParameterNames", process_getparamname, true, true, nullptr},
    {"SetParameterAttributes", process_set_para_attr, true, true, nullptr},
    {"GetParameterAttributes", process_get_para_attr, true, true, nullptr},
    {"AddObject", process_addobj, true, true, nullptr},
    {"DeleteObject", process_delobj, true, true, nullptr},
    {"TransferCompleteResponse", process_tran_comp_resp, false, false, nullptr},
    {"Upload", nullptr, false, true, NOT_YET_TRANSFER},
    {"FactoryReset", nullptr, false, true, NOT_YET_DEVICE},
    {"ScheduleInform", nullptr, false, true, NOT_YET_DEVICE},
    {"Fault", process_soap_fault, false, false, nullptr},
};

int unsupported(const char *name)
{
    if (!gen_method_fault(xmlroot, name, 9000))
        return -1;
    cpe_env_num++;
    return 0;
}

} // namespace

const rpc_dispatch_entry *find_rpc_entry(const char *name)
{
    for (const rpc_dispatch_entry &e : dispatch_table)
        if (strcmp(e.name, name) == 0)
            return &e;
    return nullptr;
}

int process_method(mxml_node_t *method)
{
    const char *full = method ? mxmlGetElement(method) : nullptr;
    const char *colon = full ? strchr(full, ':') : nullptr;
    if (!colon)
        return -1;
    const char *name = colon + 1;
    LOG(LOG_DEBUG, LOG_M_SESSION, "Method name : %s\n", name);
    const rpc_dispatch_entry *e = find_rpc_entry(name);
    if (!e) {
        LOG(LOG_DEBUG, LOG_M_SESSION, "CPE can't support this RPC method at present, will generate soap fault\n");
        return unsupported(name);
    }
    if (!e->handler) {
        LOG(LOG_DEBUG, LOG_M_SESSION, "%s is answered with fault 9000: %s\n", name, e->missing_reason);
        LOG(LOG_DEBUG, LOG_M_SESSION, "CPE can't support this RPC method at present, will generate soap fault\n");
        return unsupported(name);
    }
    int rc;
    if (e->tree_locked) {
        pthread_mutex_lock(&tree_lock);
        rc = e->handler(method);
        pthread_mutex_unlock(&tree_lock);
    } else {
        rc = e->handler(method);
    }
    if (rc != 0)
        return -1;
    if (e->counts_response)
        cpe_env_num++;
    return 0;
}
