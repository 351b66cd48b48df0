// GetRPCMethods: answers with the list of methods the dispatcher serves.
#include "rpc/getrpcmeth.h"

#include <cstdio>

#include "runtime/log.h"
#include "soap/soapgen.h"

// Checks its arguments before it touches out, so a refused call adds nothing there. Once the frame
// exists, a failure in the list sets ok to false and leads to the single exit that removes the
// envelope.
int gen_getrpc_method(SoapOut &out, const char *const *names, int count)
{
    if (count < 0 || (count > 0 && !names)) {
        LOG(LVL_ERR, LOG_M_SESSION, "GetRPCMethods: no method list to send (%d names)\n", count);
        return -1;
    }
    mxml_node_t *method = gen_soap_frame(out, "GetRPCMethodsResponse");
    if (!method)
        return -1;
    bool ok = true;
    mxml_node_t *list = mxmlNewElement(method, "MethodList");
    if (list) {
        char type[32];
        // The array type carries the element count: 7 names give "cwmp:string[7]". Even a
        // ten-digit count fits the 32 bytes.
        snprintf(type, sizeof type, "cwmp:string[%d]", count);
        mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
        mxmlElementSetAttr(list, "SOAP-ENC:arrayType", type);
        for (int i = 0; i < count && ok; i++) {
            // A null name clears ok just as a failed allocation does, which ends the loop at that
            // entry.
            mxml_node_t *s = names[i] ? mxmlNewElement(list, "string") : nullptr;
            ok = s && mxmlNewOpaque(s, names[i]);
        }
    } else {
        ok = false;
    }
    if (!ok) {
        LOG(LVL_ERR, LOG_M_SESSION, "add RPC methodlist error\n");
        LOG(LVL_ERR, LOG_M_SESSION, "generate rpcmethods xml date failure\n");
        // No half-built response may be sent: the envelope goes with the list.
        mxmlDelete(mxmlGetParent(mxmlGetParent(method)));
        return -1;
    }
    return 0;
}
