// SOAP faults that the ACS returns for the agent's own requests: retry the
// Inform or the TransferComplete after 8005, give a request up otherwise.
#include <cstdlib>
#include <cstring>

#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/xml_find.h"
#include "events/cpe_req_list.h"
#include "session/inform.h"
#include "session/soap_fault.h"
#include "session/transfercomplete.h"
#include "transport/session.h"
#include "soap/soaparser.h"
#include "soap/soapgen.h"
#include "soap/cwmp_fault.h"

// Reads the FaultCode of an ACS fault and decides whether the agent's own request is tried again
// or given up. The request is told by s.out.header_id_val, so that field must still hold the id of
// the faulted exchange when this runs. An Inform is rebuilt at once through init_inform, while a
// TransferComplete only has its node's retry count raised or is dropped from the request list. A
// fault without a readable code ends in -1 before any counter or node is touched.
int process_soap_fault(Session &s, mxml_node_t *element)
{
    if (!element)
        return -1;
    mxml_node_t *top = s.in.xmltop ? s.in.xmltop : element;
    mxml_node_t *fc = xml_find_element(element, top, "FaultCode", MXML_DESCEND);
    if (!fc) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can't FInd Fault Code\n");
        return -1;
    }
    const char *text = xml_element_text(fc);
    if (!text) {
        LOG(LVL_ERR, LOG_M_SESSION, "Fault Code is NULL\n");
        return -1;
    }
    // Text that does not start with a number gives 0, which is handled like any other code that is
    // not the retry request.
    int code = atoi(text);
    LOG(LVL_DEBUG, LOG_M_SESSION, "Fault Code: %d\n", code);
    const char *id = s.out.header_id_val;
    bool for_inform = strcmp(id, "inform") == 0;
    bool for_tc = strcmp(id, "transfercomplete") == 0;
    if (code == ACS_FAULT_RETRY_REQUEST) {
        if (for_inform) {
            LOG(LVL_DEBUG, LOG_M_SESSION, "Inform fault response\n");
            // The count is tested before it is raised: with a limit of 3, counts 0 and 1 lead to a
            // new Inform, and count 2 resets the counter and returns -1.
            if (inform_retry + 1 < get_max_try_time()) {
                inform_retry++;
                return init_inform(s) == 0 ? 0 : -1;
            }
            LOG(LVL_ERR, LOG_M_SESSION, "Retry times is full\n ");
            inform_retry = 0;
            return -1;
        }
        if (for_tc) {
            LOG(LVL_DEBUG, LOG_M_SESSION, "Transfer complete fault response");
            cpe_req_node *n = search_req_node("TransferComplete");
            if (!n) {
                LOG(LVL_ERR, LOG_M_SESSION, "Can't Find TransferComplete node\n");
                return -1;
            }
            // Nothing is rebuilt here; a node below the limit just stays queued. With a limit of
            // 3, a node at 2 goes to 3 and is kept, and one at 3 is dropped.
            if (n->retry < get_max_try_time()) {
                n->retry++;
            } else {
                LOG(LVL_DEBUG, LOG_M_SESSION, "Transfer request Retry times full\n");
                drop_transfer_complete(n); // given up: no restart reports it again
                LOG(LVL_DEBUG, LOG_M_SESSION, "Delete transfer success\n");
            }
            return 0;
        }
        LOG(LVL_ERR, LOG_M_SESSION, "UNKNOW SOAP Header\n");
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "header_id_val:%s\n", id);
    if (for_tc) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "Transfer complete fault response");
        cpe_req_node *n = search_req_node("TransferComplete");
        if (!n) {
            LOG(LVL_ERR, LOG_M_SESSION, "Can't Find TransferComplete node\n");
            return -1;
        }
        drop_transfer_complete(n); // refused by the ACS: given up for good
        LOG(LVL_DEBUG, LOG_M_SESSION, "Delete transfer success\n");
    }
    return 0;
}
