// SetParameterValues in four passes: read the arguments, check every entry,
// write every value through the device library, answer. Nothing is written
// unless every entry passes its checks; writes are not undone.
#include "rpc/set_param_val.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <semaphore.h>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "datamodel/TRF_param.h"
#include "datamodel/dev_func.h"
#include "rpc/rpc_xml.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "events/event.h"
#include "transport/session.h"
#include "soap/soapgen.h"
#include "transfer/cpe_task_list.h"
#include "soap/cwmp_fault.h"

namespace {

struct SetEntry {
    mxml_node_t *name = nullptr;
    mxml_node_t *value = nullptr;
    tr_param *param = nullptr;
    int fault = 0;
};

struct SetRequest {
    std::vector<SetEntry> entries;
    int16_t status = 0;
    int16_t fault = 0;
    mxml_node_t *pk = nullptr;
};

bool all_digits(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// Reads the ParameterList and ParameterKey. 0, or 9003 when the list cannot
// be read (missing, no arrayType, or an announced size that does not match
// its content): a request the agent cannot understand is answered with a
// fault, never by dropping the session.
int get_param_value(mxml_node_t *request, SetRequest &req)
{
    LOG(LVL_DEBUG, LOG_M_SESSION, "start process set parameter value\n");
    LOG(LVL_DEBUG, LOG_M_SESSION, "start get param name and value\n");
    bool have_list = false;
    for (mxml_node_t *c = xml_first_child_element(request); c; c = xml_next_element(c)) {
        if (strstr(mxmlGetElement(c), "ParameterList")) {
            LOG(LVL_DEBUG, LOG_M_SESSION, "Find parameter list\n");
            have_list = true;
            int count = parse_array_count(xml_get_attr(c, ":arrayType"));
            if (count == -1) {
                LOG(LVL_ERR, LOG_M_SESSION, "ParameterList without a valid arrayType\n");
                req.entries.clear();
                return CWMP_FAULT_INVALID_ARGUMENTS;
            }
            std::vector<SetEntry> entries;
            for (mxml_node_t *s = xml_first_child_element(c); s; s = xml_next_element(s)) {
                if (!strstr(mxmlGetElement(s), "ParameterValueStruct"))
                    continue;
                SetEntry e;
                for (mxml_node_t *f = xml_first_child_element(s); f; f = xml_next_element(f)) {
                    if (!e.name && strstr(mxmlGetElement(f), "Name"))
                        e.name = f;
                    else if (!e.value && strstr(mxmlGetElement(f), "Value"))
                        e.value = f;
                }
                entries.push_back(e);
            }
            // An announced size that differs from the structs present would
            // either leave values unset while reporting success or invent
            // empty entries: the request is refused as a whole.
            if (count < 0 || static_cast<size_t>(count) != entries.size()) {
                LOG(LVL_ERR, LOG_M_SESSION, "arrayType announces %d entries, ParameterList holds %zu\n", count,
                    entries.size());
                req.entries.clear();
                return CWMP_FAULT_INVALID_ARGUMENTS;
            }
            req.entries = std::move(entries);
        } else if (strstr(mxmlGetElement(c), "ParameterKey")) {
            LOG(LVL_DEBUG, LOG_M_SESSION, "Find Parameter key node\n");
            req.pk = c;
        }
    }
    // Without a list there is nothing to apply; answering success would
    // store the key of a request that set nothing.
    if (!have_list) {
        LOG(LVL_ERR, LOG_M_SESSION, "SetParameterValues request without ParameterList\n");
        return CWMP_FAULT_INVALID_ARGUMENTS;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "finished get param name and value\n");
    return 0;
}

void set_fault(SetRequest &req, SetEntry &e, int code)
{
    e.fault = code;
    req.fault = 1;
}

void valid_param(SetRequest &req)
{
    for (SetEntry &e : req.entries) {
        const char *name = e.name ? xml_element_text(e.name) : nullptr;
        if (!name || !*name) {
            set_fault(req, e, CWMP_FAULT_INVALID_PARAMETER_NAME);
            continue;
        }
        LOG(LVL_DEBUG, LOG_M_SESSION, "Parameter: %s\n", name);
        e.param = rpc_is_partial(name) ? nullptr : param_search_param(name);
        if (!e.param) {
            set_fault(req, e, CWMP_FAULT_INVALID_PARAMETER_NAME);
            continue;
        }
        const char *type = e.value ? xml_get_attr(e.value, ":type") : nullptr;
        if (!type) {
            set_fault(req, e, CWMP_FAULT_INVALID_PARAMETER_TYPE);
            continue;
        }
        LOG(LVL_DEBUG, LOG_M_SESSION, "param type: %s\n", type);
        char letter = soap_type_letter(type);
        if (!letter) {
            LOG(LVL_ERR, LOG_M_SESSION, "Don't support this data type\n");
            set_fault(req, e, CWMP_FAULT_INVALID_PARAMETER_TYPE);
            continue;
        }
        LOG(LVL_DEBUG, LOG_M_SESSION, "short type: %c\n", letter);
        LOG(LVL_DEBUG, LOG_M_SESSION, "short type: %c\n", e.param->type);
        if (letter != e.param->type) {
            set_fault(req, e, CWMP_FAULT_INVALID_PARAMETER_TYPE);
            continue;
        }
        LOG(LVL_DEBUG, LOG_M_SESSION, "param writeable: %d\n", e.param->rw);
        if (e.param->rw == 0)
            set_fault(req, e, CWMP_FAULT_NON_WRITABLE_PARAMETER);
    }
}

int write_one(SetRequest &req, SetEntry &e)
{
    tr_param *p = e.param;
    const char *text = xml_element_text(e.value);
    if (!text) {
        if (p->type != 's' && p->type != 'B')
            return CWMP_FAULT_INVALID_PARAMETER_VALUE;
        text = "";
    }
    int *locate = p->parent ? p->parent->locate : nullptr;
    int rc;
    switch (p->type) {
    case 's':
    case 'B':
        rc = call_dev_func(p->dev_func, DEVLIB_OP_SET, const_cast<char *>(text), locate);
        break;
    case 'd':
        if (parse_set_value('d', text, nullptr) != 0)
            return CWMP_FAULT_INVALID_PARAMETER_VALUE;
        rc = call_dev_func(p->dev_func, DEVLIB_OP_SET, const_cast<char *>(text), locate);
        break;
    case 'i':
    case 'u':
    case 'b': {
        uint32_t v = 0;
        if (parse_set_value(p->type, text, &v) != 0)
            return CWMP_FAULT_INVALID_PARAMETER_VALUE;
        rc = call_dev_func(p->dev_func, DEVLIB_OP_SET, &v, locate);
        break;
    }
    default:
        LOG(LVL_ERR, LOG_M_SESSION, "Don't support this data type\n");
        return CWMP_FAULT_INTERNAL_ERROR;
    }
    switch (rc) {
    case DEVLIB_OK:
        return 0;
    case DEVLIB_OK_REBOOT:
        if (add_task_list(TASK_REBOOT) != 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "add task list error\n");
            return CWMP_FAULT_INTERNAL_ERROR;
        }
        req.status = 1;
        return 0;
    case DEVLIB_OK_DIAGNOSTIC:
        if (add_task_list(TASK_DIAGNOSTIC) != 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "add task list error\n");
            return CWMP_FAULT_INTERNAL_ERROR;
        }
        return 0;
    case DEVLIB_OK_BOOTSTRAP:
        if (add_event("0 BOOTSTRAP", "") == 0)
            sem_post(&SEM_INFORM);
        return 0;
    case DEVLIB_INVALID:
        return CWMP_FAULT_INVALID_PARAMETER_VALUE;
    default:
        return CWMP_FAULT_INTERNAL_ERROR;
    }
}

int gen_fault_response(Session &s, SetRequest &req)
{
    mxml_node_t *fault = gen_method_fault(s.out, "SetParameterValues", CWMP_FAULT_INVALID_ARGUMENTS);
    if (!fault)
        return -1;
    for (SetEntry &e : req.entries) {
        if (!e.fault)
            continue;
        if (!gen_para_fault(fault, "SetParameterValues", rpc_text_or_empty(e.name), e.fault))
            return -1;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "Gen fault response success\n");
    return 0;
}

bool has_duplicate_name(const SetRequest &req)
{
    // A set, not a list: a request may name thousands of parameters.
    std::unordered_set<std::string_view> seen;
    seen.reserve(req.entries.size());
    for (const SetEntry &e : req.entries) {
        const char *name = e.name ? xml_element_text(e.name) : nullptr;
        if (!name || !*name)
            continue; // faulted as 9005 by the checks
        if (!seen.insert(name).second) {
            LOG(LVL_ERR, LOG_M_SESSION, "Parameter %s appears more than once in SetParameterValues\n", name);
            return true;
        }
    }
    return false;
}

void free_param_struct(SetRequest &req)
{
    LOG(LVL_DEBUG, LOG_M_SESSION, "param struct num : %d\n", static_cast<int>(req.entries.size()));
    req.entries.clear();
}

} // namespace

char soap_type_letter(const char *type_attr)
{
    if (!type_attr)
        return 0;
    const char *c = strchr(type_attr, ':');
    const char *t = c ? c + 1 : type_attr;
    static const struct {
        const char *name;
        char letter;
    } table[] = {{"string", 's'}, {"unsignedInt", 'u'}, {"int", 'i'},
                 {"boolean", 'b'}, {"dateTime", 'd'}, {"base64", 'B'}};
    for (const auto &row : table)
        if (strcmp(t, row.name) == 0)
            return row.letter;
    return 0;
}

int parse_set_value(char type, const char *text, uint32_t *out)
{
    if (!text)
        return CWMP_FAULT_INVALID_PARAMETER_VALUE;
    switch (type) {
    case 'i': {
        const char *digits = text[0] == '-' ? text + 1 : text;
        if (!all_digits(digits))
            return CWMP_FAULT_INVALID_PARAMETER_VALUE;
        errno = 0;
        long long v = strtoll(text, nullptr, 10);
        if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
            return CWMP_FAULT_INVALID_PARAMETER_VALUE;
        if (out)
            *out = static_cast<uint32_t>(static_cast<int32_t>(v));
        return 0;
    }
    case 'u': {
        if (!all_digits(text))
            return CWMP_FAULT_INVALID_PARAMETER_VALUE;
        errno = 0;
        unsigned long long v = strtoull(text, nullptr, 10);
        if (errno == ERANGE || v > UINT32_MAX)
            return CWMP_FAULT_INVALID_PARAMETER_VALUE;
        if (out)
            *out = static_cast<uint32_t>(v);
        return 0;
    }
    case 'b':
        if (strcmp(text, "true") == 0 || strcmp(text, "1") == 0) {
            if (out)
                *out = 1;
            return 0;
        }
        if (strcmp(text, "false") == 0 || strcmp(text, "0") == 0) {
            if (out)
                *out = 0;
            return 0;
        }
        return CWMP_FAULT_INVALID_PARAMETER_VALUE;
    case 'd':
        return strtimetosec(text) == -1 ? CWMP_FAULT_INVALID_PARAMETER_VALUE : 0;
    case 's':
    case 'B':
        return 0;
    default:
        return CWMP_FAULT_INVALID_PARAMETER_VALUE;
    }
}

int parse_array_count(const char *array_type)
{
    if (!array_type)
        return -1;
    const char *open = strchr(array_type, '[');
    const char *close = open ? strchr(open, ']') : nullptr;
    if (!open || !close)
        return -1;
    std::string digits(open + 1, close);
    if (!all_digits(digits.c_str()) || digits.size() > 9)
        return -2;
    return atoi(digits.c_str());
}

int process_set_param_val(Session &s, mxml_node_t *request)
{
    SetRequest req;
    int rc = get_param_value(request, req);
    if (rc != 0) {
        free_param_struct(req);
        return gen_method_fault(s.out, "SetParameterValues", rc) ? 0 : -1;
    }

    // The same parameter twice in one request has no defined result: the
    // request is refused as a whole before anything is checked or written.
    if (has_duplicate_name(req)) {
        free_param_struct(req);
        return gen_method_fault(s.out, "SetParameterValues", CWMP_FAULT_INVALID_ARGUMENTS) ? 0 : -1;
    }

    valid_param(req);
    if (!req.fault) {
        for (SetEntry &e : req.entries) {
            int code = write_one(req, e);
            if (code)
                set_fault(req, e, code);
        }
    }
    if (req.fault) {
        int built = gen_fault_response(s, req);
        free_param_struct(req);
        return built;
    }

    if (req.pk) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "Set parameter value\n");
        call_dev_func(dev_funcs.param_key, DEVLIB_OP_SET, const_cast<char *>(rpc_text_or_empty(req.pk)), nullptr);
    }
    free_param_struct(req);
    mxml_node_t *method = gen_soap_frame(s.out, "SetParameterValuesResponse");
    if (!method || !rpc_add_int(method, "Status", req.status))
        return -1;
    LOG(LVL_DEBUG, LOG_M_SESSION, "generate response success\n");
    return 0;
}
