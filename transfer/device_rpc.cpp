// The Reboot and FactoryReset RPC handlers.
#include "transfer/device_rpc.h"

#include <cstring>

#include "rpc/rpc_xml.h"
#include "runtime/agent_conf.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "runtime/xml_find.h"
#include "transport/session.h"
#include "soap/soapgen.h"
#include "transfer/cpe_task_list.h"
#include "soap/cwmp_fault.h"

namespace {

// A refused request still counts as answered: the result is 0 once the fault is built in s.out,
// and -1 only when building it fails.
int fault(Session &s, const char *method, int code)
{
    return gen_method_fault(s.out, method, code) ? 0 : -1;
}

int empty_response(Session &s, const char *name)
{
    if (!gen_soap_frame(s.out, name)) {
        LOG(LVL_ERR, LOG_M_SESSION, "Generate %s fail\n", name);
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "Generate response success\n");
    return 0;
}

} // namespace

int process_reboot(Session &s, mxml_node_t *method)
{
    mxml_node_t *key_el = nullptr;
    // The first CommandKey wins and ends the search; a later duplicate is ignored.
    for (mxml_node_t *c = xml_first_child_element(method); c && !key_el; c = xml_next_element(c))
        if (strcmp(rpc_local_name(c), "CommandKey") == 0)
            key_el = c;
    if (!key_el) {
        LOG(LVL_ERR, LOG_M_SESSION, "Reboot request has no CommandKey\n");
        return fault(s, "Reboot", CWMP_FAULT_INTERNAL_ERROR);
    }
    const char *key = rpc_text_or_empty(key_el);
    size_t key_len = strlen(key);
    // strlen counts bytes, so a key of 32 bytes passes and one of 33 is refused, before agent.conf
    // is touched.
    if (key_len > static_cast<size_t>(REBOOT_KEY_MAX)) {
        LOG(LVL_ERR, LOG_M_SESSION, "Reboot CommandKey of %zu characters is longer than %d\n", key_len, REBOOT_KEY_MAX);
        return fault(s, "Reboot", CWMP_FAULT_INVALID_ARGUMENTS);
    }

    agent_conf conf;
    if (get_agent_conf(&conf) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Reboot: agent.conf could not be read\n");
        return fault(s, "Reboot", CWMP_FAULT_INTERNAL_ERROR);
    }
    // Copied before the two fields change, since the rollback below needs the old key and flag.
    const agent_conf before = conf;
    copy_text(conf.reboot_cmd_key, key);
    conf.flag_reboot = 1;
    if (set_agent_conf(&conf) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Reboot: agent.conf could not be written\n");
        return fault(s, "Reboot", CWMP_FAULT_INTERNAL_ERROR);
    }
    // Queued only after agent.conf is written, so a queued reboot has its key and flag on disk. A
    // second Reboot while one is queued also gets 0 here: its key replaces the earlier one in
    // agent.conf, and the list still holds a single reboot task.
    if (add_task_list(TASK_REBOOT) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Add task list failed, dev_reboot\n");
        // No reboot will happen: a later restart must not report one.
        if (set_agent_conf(&before) != 0)
            LOG(LVL_ERR, LOG_M_SESSION, "Reboot: agent.conf could not be restored\n");
        return fault(s, "Reboot", CWMP_FAULT_INTERNAL_ERROR);
    }
    return empty_response(s, "RebootResponse");
}

int process_factoryreset(Session &s, mxml_node_t *)
{
    // The task is placed ahead of a reboot that is already queued, and a repeated request succeeds
    // without adding a second one.
    if (add_task_list(TASK_FACTORY) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Add task list failed, factory_reset\n");
        return fault(s, "FactoryReset", CWMP_FAULT_INTERNAL_ERROR);
    }
    return empty_response(s, "FactoryResetResponse");
}
