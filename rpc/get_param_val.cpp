// GetParameterValues: resolves each requested name (full or partial) in the
// tree, reads every value through the device library and builds the typed
// response; the first failing name turns the whole answer into a fault. A
// write-only parameter is answered with the empty value of its type, as CWMP
// has a password read: an ACS reads the value of every name it was listed.
#include "rpc/get_param_val.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "datamodel/TRF_param.h"
#include "datamodel/dev_func.h"
#include "datamodel/param_value.h"
#include "datamodel/tree_walk.h"
#include "rpc/rpc_xml.h"
#include "runtime/log.h"
#include "runtime/qbuf.h"
#include "transport/session.h"
#include "soap/soapgen.h"
#include "soap/xml_stream.h"
#include "soap/cwmp_fault.h"

namespace {

// Emits one parameter (ctx: the list text); a fault code stops the walk.
int emit_param(tr_param *p, const char *name, void *ctx)
{
    auto &list = *static_cast<ValueList *>(ctx);
    int rc = gen_param_struct(list, p, name);
    if (rc != 0)
        return rc;
    LOG(LVL_DEBUG, LOG_M_SESSION, "Gen parameter struct success\n");
    list.param_num++;
    return 0;
}

} // namespace

const char *soap_type_of(char type)
{
    switch (type) {
    case 's': return "xsd:string";
    case 'd': return "xsd:dateTime";
    case 'B': return "xsd:base64";
    case 'i': return "xsd:int";
    case 'b': return "xsd:boolean";
    case 'u': return "xsd:unsignedInt";
    default: return nullptr;
    }
}

int gen_param_struct(ValueList &out, tr_param *param, const std::string &name)
{
    std::string &list = out.text;
    const char *xsd = soap_type_of(param->type);
    char area[DEVLIB_VALUE_SIZE + 1];
    char text[DEVLIB_VALUE_SIZE + 1] = {};
    int rc = -1;
    if (!xsd) {
        LOG(LVL_ERR, LOG_M_SESSION, "Don't support this data type\n");
    } else {
        rc = read_param_value(param, area, sizeof area);
        if (param->type == 'i' || param->type == 'b') {
            int32_t v;
            memcpy(&v, area, sizeof v);
            snprintf(text, sizeof text, "%" PRId32, v);
        } else if (param->type == 'u') {
            uint32_t v;
            memcpy(&v, area, sizeof v);
            snprintf(text, sizeof text, "%" PRIu32, v);
        } else {
            memcpy(text, area, sizeof text);
        }
    }
    if (rc != 0 || !xsd) {
        LOG(LVL_ERR, LOG_M_SESSION, "get parameter %s value failed\n", name.c_str());
        return CWMP_FAULT_INTERNAL_ERROR;
    }
    // Written as the document writer would write the struct's elements.
    size_t before = list.size();
    list += "<ParameterValueStruct>";
    xml_append_element(list, "Name", name.c_str());
    list += "<Value xsi:type=\"";
    list += xsd;
    if (text[0]) {
        list += "\">";
        xml_append_escaped(list, text);
        list += "</Value>";
    } else {
        list += "\" />";
    }
    list += "</ParameterValueStruct>";
    if (!out.budget.take(list.size() - before)) {
        LOG(LVL_ERR, LOG_M_SESSION, "GetParameterValues answer exceeds the message ceiling of %zu bytes\n",
            qbuf_message_ceiling());
        return CWMP_FAULT_RESOURCES_EXCEEDED;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "get parameter %s value success\n", name.c_str());
    return 0;
}

int gen_param_node(ValueList &list, const char *name)
{
    if (!name[0] || rpc_is_partial(name)) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "Partial name : %s\n", name);
        tr_obj *obj = name[0] ? param_search_obj(name) : &root;
        if (!obj) {
            LOG(LVL_ERR, LOG_M_SESSION, "Find Object failed\n");
            return CWMP_FAULT_INVALID_PARAMETER_NAME;
        }
        LOG(LVL_DEBUG, LOG_M_SESSION, "Search success\n");
        if (tr_walk_params(obj, name[0] ? name : tree_root_prefix(), emit_param, &list) == 0)
            return 0;
        return list.budget.over() ? CWMP_FAULT_RESOURCES_EXCEEDED : CWMP_FAULT_INTERNAL_ERROR;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "Full parameter name : %s\n", name);
    tr_param *p = param_search_param(name);
    if (!p) {
        LOG(LVL_ERR, LOG_M_SESSION, "Find parameter: %s failed\n", name);
        return CWMP_FAULT_INVALID_PARAMETER_NAME;
    }
    int rc = gen_param_struct(list, p, name);
    if (rc != 0)
        return rc;
    list.param_num++;
    return 0;
}

int process_get_param_val(Session &s, mxml_node_t *request)
{
    ValueList values;
    values.budget.start(qbuf_message_ceiling());
    mxml_node_t *env = gen_env(s.out.xmlroot);
    mxml_node_t *hdr = env ? gen_soap_header(s.out, env) : nullptr;
    mxml_node_t *body = hdr ? gen_soap_body(env) : nullptr;
    mxml_node_t *method = body ? gen_method_name("GetParameterValuesResponse", body) : nullptr;
    if (!method) {
        if (env)
            mxmlDelete(env);
        return -1;
    }
    mxml_node_t *list = mxmlNewElement(method, "ParameterList");
    if (!list) {
        LOG(LVL_ERR, LOG_M_SESSION, "generate parameter list node failed\n");
        mxmlDelete(env);
        return -1;
    }

    // ParameterNames is looked for down the chain of first children.
    mxml_node_t *names = nullptr;
    for (mxml_node_t *n = xml_first_child_element(request); n; n = xml_first_child_element(n)) {
        if (strstr(mxmlGetElement(n), "ParameterNames")) {
            names = n;
            break;
        }
    }
    for (mxml_node_t *c = xml_first_child_element(names); c; c = xml_next_element(c)) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "node->value.element.anme : %s\n", mxmlGetElement(c));
        if (!rpc_name_is(c, "string") && !rpc_name_is(c, "xsd:string"))
            continue;
        int rc = gen_param_node(values, rpc_text_or_empty(c));
        if (rc == 0) {
            LOG(LVL_DEBUG, LOG_M_SESSION, "generate parameter value node success\n");
            continue;
        }
        LOG(LVL_ERR, LOG_M_SESSION, "generate parameter value node failed\n");
        mxmlDelete(env); // no partial answer: the whole response becomes the fault
        if (rc == CWMP_FAULT_INVALID_PARAMETER_NAME || rc == CWMP_FAULT_INTERNAL_ERROR || rc == CWMP_FAULT_RESOURCES_EXCEEDED)
            return gen_method_fault(s.out, "GetParameterValues", rc) ? 0 : -1;
        return -1;
    }

    char count[48];
    snprintf(count, sizeof count, "cwmp:ParameterValueStruct[%d]", values.param_num);
    mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
    mxmlElementSetAttr(list, "SOAP-ENC:arrayType", count);
    if (!values.text.empty() && xml_splice_into(s.out.splice, list, std::move(values.text)) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "generate parameter list node failed\n");
        mxmlDelete(env);
        return -1;
    }
    return 0;
}
