// The Inform: device identity, the pending events, the fixed parameters and
// the changed ones; and the InformResponse that acknowledges them.
#include "session/inform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "control/changed_param.h"
#include "datamodel/TRF_param.h"
#include "datamodel/dev_func.h"
#include "datamodel/param_value.h"
#include "runtime/global_res.h"
#include "datamodel/tree_lock.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "session/event.h"
#include "session/handler.h"
#include "transport/session.h"
#include "soap/soapgen.h"
#include "soap/cwmp_fault.h"

namespace {

// The fixed parameters of a TR-098 ("InternetGatewayDevice") model, the WAN
// address parameter left out. The model must hold every one of them.
const char *const IGD_FIXED_PARAMS[INFORM_FIXED_PARAMS - 1] = {
    "InternetGatewayDevice.DeviceInfo.SpecVersion",
    "InternetGatewayDevice.DeviceInfo.HardwareVersion",
    "InternetGatewayDevice.DeviceInfo.SoftwareVersion",
    "InternetGatewayDevice.DeviceInfo.ProvisioningCode",
    "InternetGatewayDevice.ManagementServer.ConnectionRequestURL",
    "InternetGatewayDevice.ManagementServer.ParameterKey",
};

// The forced-inform parameters of a TR-181 ("Device") model, in the order
// the Inform carries them, the WAN address parameter left out. A model may
// lack some of them (RootDataModelVersion came late to the standard): those
// are left out of the Inform.
const char *const DEVICE_FIXED_PARAMS[INFORM_FIXED_PARAMS - 1] = {
    "Device.RootDataModelVersion",
    "Device.DeviceInfo.HardwareVersion",
    "Device.DeviceInfo.SoftwareVersion",
    "Device.DeviceInfo.ProvisioningCode",
    "Device.ManagementServer.ParameterKey",
    "Device.ManagementServer.ConnectionRequestURL",
};

// A copy of one queued event's texts, so that build_inform can use them after event_list_lock has
// been released.
struct inform_event {
    char code[EVENT_CODE_SIZE];
    char key[EVENT_KEY_SIZE];
};

// Each size includes the terminator, so the OUI keeps at most 6 characters and the other fields
// 64.
struct device_id {
    char manufacturer[65];
    char oui[7];
    char product_class[65];
    char serial[65];
};

// One identity text from the device; the library writes into a full-size
// area, and the field keeps what fits.
bool get_id_text(const char *func, char *field, size_t cap)
{
    char area[DEVLIB_ID_SIZE] = {};
    if (call_dev_func(func, DEVLIB_OP_GET, area, nullptr) != 0)
        return false;
    // A library function that fills the whole area leaves no terminator, and copy_text would then
    // read past its end.
    area[DEVLIB_ID_SIZE - 1] = '\0';
    copy_text(field, cap, area);
    return true;
}

// The path of the WAN address parameter; false when the library has no
// wandev (optional) or it fails: the Inform then goes without it.
bool get_wan_param(char *out, size_t cap)
{
    void *sym = nullptr;
    DlHandle lib = dev_lib_lookup(dev_funcs.wan, &sym, LOG_M_SESSION);
    if (!lib || !sym) {
        LOG(LVL_ERR, LOG_M_SESSION, "Inform sent without the WAN address parameter: no %s in the device library\n",
            dev_funcs.wan);
        return false;
    }
    char area[DEVLIB_WAN_PARAM_SIZE] = {};
    int rc = reinterpret_cast<devlib_text_fn>(sym)(area);
    area[DEVLIB_WAN_PARAM_SIZE - 1] = '\0';
    // An empty path counts as a failure even when the call returned 0: looked up as a parameter
    // name, it would fail in get_para_val and turn the whole Inform into a fault.
    if (rc != 0 || !area[0]) {
        LOG(LVL_ERR, LOG_M_SESSION, "Inform sent without the WAN address parameter: %s gave %d\n", dev_funcs.wan, rc);
        return false;
    }
    copy_text(out, cap, area);
    return true;
}

// Null or empty text still succeeds and leaves an element without content, as for an event that
// has no command key.
bool add_text(mxml_node_t *parent, const char *name, const char *text)
{
    mxml_node_t *e = mxmlNewElement(parent, name);
    if (!e)
        return false;
    return !text || !*text || mxmlNewOpaque(e, text) != nullptr;
}

bool add_int(mxml_node_t *parent, const char *name, int v)
{
    mxml_node_t *e = mxmlNewElement(parent, name);
    return e && mxmlNewInteger(e, v) != nullptr;
}

// Numeric types keep a raw 32-bit number in the first bytes of p.value, while type 's' keeps the
// text itself. The type letter decides how the same bits are written: all bits set gives -1 for
// 'i' and 4294967295 for 'u'.
bool add_value(mxml_node_t *pvs, const inform_param_entry &p)
{
    int32_t iv;
    // Copied rather than read through a cast pointer, because a character buffer need not be
    // aligned for an int32_t. For a string the result is simply not used.
    memcpy(&iv, p.value, sizeof iv);
    char text[64];
    const char *type = nullptr;
    const char *content = text;
    switch (p.type) {
    case 'b':
        type = "xsd:boolean";
        snprintf(text, sizeof text, "%d", iv);
        break;
    case 'd':
        type = "xsd:dateTime";
        if (format_time(static_cast<time_t>(iv), text) != 0)
            return false;
        break;
    case 'i':
        type = "xsd:int";
        snprintf(text, sizeof text, "%d", iv);
        break;
    case 's':
        type = "xsd:string";
        content = p.value;
        break;
    case 'u':
        type = "xsd:unsignedInt";
        snprintf(text, sizeof text, "%u", static_cast<uint32_t>(iv));
        break;
    default:
        // A type of 0 is logged as '?', so that no NUL byte gets into the log line.
        LOG(LVL_ERR, LOG_M_SESSION, "Unsupported parameter type %c of %s in Inform\n", p.type ? p.type : '?',
            p.name);
        return false;
    }
    mxml_node_t *v = mxmlNewElement(pvs, "Value");
    if (!v)
        return false;
    mxmlElementSetAttr(v, "xsi:type", type);
    // An empty string gives a Value element that has its type attribute but no content.
    return !*content || mxmlNewOpaque(v, content) != nullptr;
}

// Adds the parts in a fixed order: DeviceId, Event, MaxEnvelopes, CurrentTime, RetryCount,
// ParameterList. The first failure clears ok and the later parts are skipped. On -1 the half-built
// document stays in s.out, and send_inform drops it.
int build_inform(Session &s, const device_id &id, const std::vector<inform_event> &events,
                 const std::vector<inform_param_entry> &params)
{
    // process_inform_resp accepts a response only when header_id_val holds this same text, so the
    // two must change together.
    copy_text(s.out.header_id_val, "inform");
    s.out.have_soap_head = 1;
    mxml_node_t *method = gen_soap_frame(s.out, "Inform");
    if (!method) {
        LOG(LVL_ERR, LOG_M_SESSION, "Generate soap frame fail.\n");
        LOG(LVL_ERR, LOG_M_SESSION, "Generate inform method failed\n");
        return -1;
    }
    char attr[64];
    bool ok = true;
    mxml_node_t *devid = mxmlNewElement(method, "DeviceId");
    ok = devid && add_text(devid, "Manufacturer", id.manufacturer) && add_text(devid, "OUI", id.oui) &&
         add_text(devid, "ProductClass", id.product_class) && add_text(devid, "SerialNumber", id.serial);
    // A null ev means either that DeviceId failed or that this element could not be made; the else
    // branch treats both as failure.
    mxml_node_t *ev = ok ? mxmlNewElement(method, "Event") : nullptr;
    if (ev) {
        mxmlElementSetAttr(ev, "xsi:type", "SOAP-ENC:Array");
        // The declared length must equal the number of EventStruct children: two events give
        // cwmp:EventStruct[2].
        snprintf(attr, sizeof attr, "cwmp:EventStruct[%d]", static_cast<int>(events.size()));
        mxmlElementSetAttr(ev, "SOAP-ENC:arrayType", attr);
        for (const inform_event &e : events) {
            mxml_node_t *es = mxmlNewElement(ev, "EventStruct");
            if (!es || !add_text(es, "EventCode", e.code) || !add_text(es, "CommandKey", e.key)) {
                ok = false;
                break;
            }
        }
    } else {
        ok = false;
    }
    char now[TIME_TEXT_SIZE];
    // The && chain also sets the order: now is filled by format_time before add_text reads it.
    // RetryCount goes back to 0 once an InformResponse has been accepted.
    ok = ok && add_int(method, "MaxEnvelopes", 1) && format_time(time(nullptr), now) == 0 &&
         add_text(method, "CurrentTime", now) && add_int(method, "RetryCount", inform_retry.load());
    mxml_node_t *pl = ok ? mxmlNewElement(method, "ParameterList") : nullptr;
    if (pl) {
        mxmlElementSetAttr(pl, "xsi:type", "SOAP-ENC:Array");
        snprintf(attr, sizeof attr, "cwmp:ParameterValueStruct[%d]", static_cast<int>(params.size()));
        mxmlElementSetAttr(pl, "SOAP-ENC:arrayType", attr);
        for (const inform_param_entry &p : params) {
            mxml_node_t *pvs = mxmlNewElement(pl, "ParameterValueStruct");
            if (!pvs || !add_text(pvs, "Name", p.name) || !add_value(pvs, p)) {
                ok = false;
                break;
            }
        }
    } else {
        ok = false;
    }
    if (!ok) {
        LOG(LVL_ERR, LOG_M_SESSION, "Generate inform method failed\n");
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "Generate Inform method Success.\n");
    return 0;
}

// Releases tree_lock on every way out of init_inform, including the early returns with a fault.
// Copying is disabled because a second destructor would unlock the mutex twice.
struct TreeLockGuard {
    TreeLockGuard() { pthread_mutex_lock(&tree_lock); }
    ~TreeLockGuard() { pthread_mutex_unlock(&tree_lock); }
    TreeLockGuard(const TreeLockGuard &) = delete;
    TreeLockGuard &operator=(const TreeLockGuard &) = delete;
};

// The names of the Inform's fixed entries for the tree's root: the six fixed
// parameters, then the WAN address parameter (wan, null when the library
// named none). Under "Device" a name the model does not hold is left out,
// all of them named in one log line; under "InternetGatewayDevice" every name
// stays (one the model lacks fails the Inform in get_para_val).
std::vector<inform_param_entry> fixed_entries(const char *wan)
{
    const bool device = tree_root_is_device();
    const char *const *fixed = device ? DEVICE_FIXED_PARAMS : IGD_FIXED_PARAMS;
    const char *names[INFORM_FIXED_PARAMS];
    int count = 0;
    for (int i = 0; i < INFORM_FIXED_PARAMS - 1; ++i)
        names[count++] = fixed[i];
    if (wan)
        names[count++] = wan;
    std::vector<inform_param_entry> out;
    std::string missing;
    for (int i = 0; i < count; ++i) {
        size_t len = strlen(names[i]);
        bool held = len > 0 && names[i][len - 1] != '.' && param_lookup(names[i]) != nullptr;
        if (device && !held) {
            if (!missing.empty())
                missing += ", ";
            missing += names[i];
            continue;
        }
        inform_param_entry e = {};
        copy_text(e.name, names[i]);
        out.push_back(e);
    }
    if (!missing.empty())
        LOG(LVL_NOTICE, LOG_M_SESSION, "Inform sent without parameters the data model does not have: %s\n",
            missing.c_str());
    return out;
}

// The session's first message becomes a 9002 fault when the device data
// cannot be gathered.
int inform_fault(Session &s)
{
    // Returns 0 when the fault was built, so send_inform sees success and sends the fault in place
    // of the Inform.
    return gen_method_fault(s.out, "Inform", CWMP_FAULT_INTERNAL_ERROR) ? 0 : -1;
}

} // namespace

// Takes the name from record and fills in its type and value. init_inform calls it with tree_lock
// held, which keeps the found node valid while its value is read.
int get_para_val(int index, inform_param_entry *record)
{
    (void)index;
    auto *param = static_cast<tr_param *>(param_search_param(record->name));
    if (!param) {
        LOG(LVL_ERR, LOG_M_SESSION, "Do not find match parameter\n");
        LOG(LVL_ERR, LOG_M_SESSION, "name = %s\n", record->name);
        return -1;
    }
    record->type = param->type;
    int rc = read_param_value(param, record->value, sizeof record->value);
    if (rc == -1) {
        LOG(LVL_ERR, LOG_M_SESSION, "Get parameter value from dev_func failed.\n");
        return -1;
    }
    return 0;
}

int init_inform(Session &s)
{
    // One load of the device library for all of the Inform's device calls.
    DevLibScope device_unit;
    device_id id = {};
    if (!get_id_text(dev_funcs.manufacturer, id.manufacturer, sizeof id.manufacturer) ||
        !get_id_text(dev_funcs.oui, id.oui, sizeof id.oui) ||
        !get_id_text(dev_funcs.product_class, id.product_class, sizeof id.product_class) ||
        !get_id_text(dev_funcs.serial, id.serial, sizeof id.serial)) {
        LOG(LVL_ERR, LOG_M_SESSION, "Invoke dev_func failed.\n");
        LOG(LVL_ERR, LOG_M_SESSION, "Invoke get_deviceid_struct failed.\n");
        return inform_fault(s);
    }

    // The tree is read under tree_lock like every parameter RPC, so that an
    // instance removed by the control channel meanwhile is never walked. The
    // events are taken under it too: a value change queues its parameter and
    // its "4 VALUE CHANGE" together under tree_lock, so this Inform carries
    // both or neither (never the event in one Inform and its parameter,
    // already acknowledged, in the one before).
    TreeLockGuard tree_guard;
    std::vector<inform_event> events;
    pthread_mutex_lock(&event_list_lock);
    for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next) {
        if (strcmp(n->event_code, EVENT_RETRY_CONNECT) != 0) {
            inform_event e;
            copy_text(e.code, n->event_code);
            copy_text(e.key, n->command_key);
            events.push_back(e);
        }
        n->status = 1;
    }
    pthread_mutex_unlock(&event_list_lock);

    char wan[DEVLIB_WAN_PARAM_SIZE];
    bool have_wan = get_wan_param(wan, sizeof wan);

    std::vector<inform_param_entry> params = fixed_entries(have_wan ? wan : nullptr);
    const int fixed_count = static_cast<int>(params.size());
    for (int i = 0; i < fixed_count; ++i) {
        if (get_para_val(i, &params[i]) != 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "Get_parameter's type and value failed! i=%d\n", i);
            return inform_fault(s);
        }
    }

    // Changed parameters other than the fixed ones sent, in list order;
    // only those put into this Inform are marked as reported.
    pthread_mutex_lock(&changed_param_name_list_lock);
    int param_size = 0;
    for (param_list_node *n = changed_param_name_list.next; n != &changed_param_name_list; n = n->next) {
        bool fixed = false;
        for (int i = 0; i < fixed_count && !fixed; ++i) {
            fixed = strcmp(n->name, params[i].name) == 0;
            if (!fixed)
                LOG(LVL_DEBUG, LOG_M_SESSION, "Not same with %d parameter:%s.\n", i, params[i].name);
        }
        if (fixed)
            continue;
        ++param_size;
        inform_param_entry e = {};
        copy_text(e.name, n->name);
        if (get_para_val(fixed_count + param_size - 1, &e) != 0) {
            pthread_mutex_unlock(&changed_param_name_list_lock);
            LOG(LVL_ERR, LOG_M_SESSION, "Get_parameter's type and value failed!\n");
            return inform_fault(s);
        }
        n->sent = 1;
        params.push_back(e);
    }
    pthread_mutex_unlock(&changed_param_name_list_lock);
    LOG(LVL_DEBUG, LOG_M_SESSION, "param_size = %d\n", param_size);

    LOG(LVL_DEBUG, LOG_M_SESSION, "Invoke process_inform success!\n");
    return build_inform(s, id, events, params);
}

// Checks the ID, reads how many envelopes the ACS accepts, and only then opens the session for
// other traffic. Both -1 paths leave before inform_flag, the retry count and the two lists are
// touched.
int process_inform_resp(Session &s, mxml_node_t *element)
{
    s.acs_max_envelopes = 0;
    if (strcmp(s.out.header_id_val, "inform") != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "ID value is error in inform response\n");
        LOG(LVL_ERR, LOG_M_SESSION, "process inform response failed\n");
        return -1;
    }
    // Clears the Inform's ID so that it is not carried into the next outgoing message.
    s.out.have_soap_head = 0;
    s.out.header_id_val[0] = '\0';
    // Goes down through first children only and never visits siblings. If no MaxEnvelopes is met
    // on that path, the count stays 0 and becomes 1 below.
    for (mxml_node_t *n = element ? mxmlGetFirstChild(element) : nullptr; n; n = mxmlGetFirstChild(n)) {
        const char *name = mxmlGetType(n) == MXML_ELEMENT ? mxmlGetElement(n) : nullptr;
        if (!name || !strstr(name, "MaxEnvelopes"))
            continue;
        mxml_node_t *t = mxmlGetFirstChild(n);
        const char *text = (t && mxmlGetType(t) == MXML_OPAQUE) ? mxmlGetOpaque(t) : nullptr;
        if (!text) {
            LOG(LVL_ERR, LOG_M_SESSION, "No maxenvelopes in informresponse.\n");
            LOG(LVL_ERR, LOG_M_SESSION, "process inform response failed\n");
            return -1;
        }
        // Text that does not start with a number gives 0, which is also raised to 1 below.
        s.acs_max_envelopes = atoi(text);
        break;
    }
    // At least 1 is needed by handle_hold_req: with 0 its inner loop would insert no request,
    // req_num would never fall, and the outer loop would keep sending messages without requests.
    if (s.acs_max_envelopes <= 0)
        s.acs_max_envelopes = 1;
    LOG(LVL_DEBUG, LOG_M_SESSION, " ACS_MAX_ENVELOPES : %d\n", s.acs_max_envelopes);
    inform_retry = 0;
    // From here on queued CPE requests may be sent and an oversized ACS message gets a fault
    // instead of ending the session. A new authentication challenge now ends the session, and a
    // later failure schedules a retry only if the connection was lost.
    s.inform_flag = 1;
    modify_event_list();
    LOG(LVL_DEBUG, LOG_M_SESSION, "Invoke modify_event_list successful.\n");
    flush_changed_param_list();
    LOG(LVL_DEBUG, LOG_M_SESSION, "Invoke flush_changed_param_list successful.\n");
    return 0;
}
