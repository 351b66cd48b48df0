// TransferComplete: the agent's report of a finished transfer, and the
// ACS's acknowledgement that removes it from the request list and, only then,
// from the transfer state file that keeps it across restarts.
#include <cstring>

#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "session/transfercomplete.h"
#include "transport/session.h"
#include "soap/soapgen.h"
#include "transfer/dl_conf.h"

namespace {

// Turns a finished transfer's record into a TransferComplete envelope and clears the request once
// it is answered or given up. insert_request passes the queued node's record to
// gen_tran_comp_method, which marks the outgoing header with the id "transfercomplete" and fills
// in the arguments. process_tran_comp_resp accepts a response only while that id is still set,
// then leaves the removal to drop_transfer_complete. The outgoing document must already have been
// started, because the envelope is hung under its root.
bool add_text(mxml_node_t *parent, const char *name, const char *text)
{
    mxml_node_t *e = mxmlNewElement(parent, name);
    if (!e)
        return false;
    return !text || !*text || mxmlNewOpaque(e, text) != nullptr;
}

bool add_time(mxml_node_t *parent, const char *name, int32_t seconds)
{
    char t[TIME_TEXT_SIZE];
    // A time that cannot be formatted fails the whole report. A value of 0 is still written, as
    // 1970-01-01T00:00:00.
    if (format_time(static_cast<time_t>(seconds), t) != 0)
        return false;
    return add_text(parent, name, t);
}

} // namespace

int insert_request(Session &s, cpe_req_node *node)
{
    if (!node)
        return -1;
    // Requests of another name count as success although nothing is appended for them.
    if (strcmp(node->name, "TransferComplete") != 0)
        return 0;
    if (gen_tran_comp_method(s, node->data) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Insert TransferComplete method failure");
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "Insert TransferComplete method to xmlroot sucessfullly\n");
    return 0;
}

int gen_tran_comp_method(Session &s, const void *record)
{
    const auto *tr = static_cast<const TR_transfer *>(record);
    if (!tr)
        return -1;
    // Both header fields must be set before gen_soap_frame, which reads them to write the cwmp:ID.
    copy_text(s.out.header_id_val, "transfercomplete");
    s.out.have_soap_head = 1;
    mxml_node_t *method = gen_soap_frame(s.out, "TransferComplete");
    if (!method)
        return -1;
    char key[sizeof tr->command_key];
    // strnlen stops at the size of the field, so a command key that fills its array without a
    // terminator is not read past its end. The fault string is handled the same way.
    copy_text_n(key, tr->command_key, strnlen(tr->command_key, sizeof tr->command_key));
    char fault_string[sizeof tr->fault_struct.fault_string];
    copy_text_n(fault_string, tr->fault_struct.fault_string,
                strnlen(tr->fault_struct.fault_string, sizeof tr->fault_struct.fault_string));
    mxml_node_t *fs = nullptr;
    // The && chain fixes the order of the elements and stops at the first one that fails.
    bool ok = add_text(method, "CommandKey", key) && (fs = mxmlNewElement(method, "FaultStruct")) != nullptr;
    if (ok) {
        mxml_node_t *code = mxmlNewElement(fs, "FaultCode");
        ok = code && mxmlNewInteger(code, tr->fault_struct.fault_code) && add_text(fs, "FaultString", fault_string) &&
             add_time(method, "StartTime", tr->start_time) && add_time(method, "CompleteTime", tr->complete_time);
    }
    if (!ok) {
        LOG(LVL_ERR, LOG_M_SESSION, "generate transfercomplete argument failed\n");
        return -1;
    }
    return 0;
}

int process_tran_comp_resp(Session &s, mxml_node_t *)
{
    if (strcmp(s.out.header_id_val, "transfercomplete") != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "ID value is error in transfercompleter response\n");
        return -1;
    }
    // The id is cleared even if the node turns out to be missing, so a second response without a
    // new report fails the id check above.
    s.out.have_soap_head = 0;
    s.out.header_id_val[0] = '\0';
    cpe_req_node *n = search_req_node("TransferComplete");
    if (!n) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can't Find TransferComplete node\n");
        return -1;
    }
    drop_transfer_complete(n);
    LOG(LVL_DEBUG, LOG_M_SESSION, "Delete transfercomplete req_list successfully\n");
    return 0;
}

int drop_transfer_complete(cpe_req_node *n)
{
    if (!n)
        return -1;
    // The record is copied first: del_req frees it, and the state file is
    // emptied only once the request is gone from the list.
    TR_transfer reported;
    // A node without a record is only taken off the list, as there is nothing to match against the
    // state file.
    bool have = n->data != nullptr;
    if (have)
        memcpy(&reported, n->data, sizeof reported);
    del_req(n);
    // A failure here is logged but does not change the result: the request has already left the
    // list, and n must not be used any more.
    if (have && release_dl_conf(g_paths.dl_conf, reported) < 0)
        LOG(LVL_ERR, LOG_M_SESSION,
            "The finished transfer stays in dl configure file and is reported again after a restart\n");
    return 0;
}
