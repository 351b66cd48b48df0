// GetRPCMethods: answers with the fixed list of methods the agent serves.
#include "rpc/getrpcmeth.h"

#include <cstdio>

#include "runtime/log.h"
#include "soap/soapgen.h"

#define LOG_FILE_TAG "getrpcmeth.c"

namespace {

const char *const RPC_METHODS[] = {
    "GetRPCMethods",          "SetParameterValues", "GetParameterValues", "GetParameterNames",
    "GetParameterAttributes", "SetParameterAttributes", "AddObject",      "DeleteObject",
    "Reboot",                 "Download",           "Upload",             "FactoryReset",
    "ScheduleInform",
};
constexpr int RPC_METHOD_COUNT = sizeof RPC_METHODS / sizeof RPC_METHODS[0];

} // namespace

int gen_getrpc_method()
{
    mxml_node_t *method = gen_soap_frame("GetRPCMethodsResponse");
    if (!method)
        return -1;
    bool ok = true;
    mxml_node_t *list = mxmlNewElement(method, "MethodList");
    if (list) {
        char type[32];
        snprintf(type, sizeof type, "cwmp:string[%d]", RPC_METHOD_COUNT);
        mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
        mxmlElementSetAttr(list, "SOAP-ENC:arrayType", type);
        for (const char *m : RPC_METHODS) {
            mxml_node_t *s = mxmlNewElement(list, "string");
            if (!s || !mxmlNewOpaque(s, m)) {
                ok = false;
                break;
            }
        }
    } else {
        ok = false;
    }
    if (!ok) {
        LOG(LOG_ERR, LOG_M_SESSION, "add RPC methodlist error\n");
        LOG(LOG_ERR, LOG_M_SESSION, "generate rpcmethods xml date failure\n");
        return -1;
    }
    return 0;
}

int process_getrpc(mxml_node_t *)
{
    return gen_getrpc_method();
}
