// GetParameterNames: reads ParameterPath and NextLevel, then lists the names
// below the path (or the path itself) from the tree alone.
#include "rpc/get_param_name.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "datamodel/TRF_param.h"
#include "datamodel/tree_walk.h"
#include "rpc/rpc_xml.h"
#include "runtime/log.h"
#include "runtime/qbuf.h"
#include "transport/session.h"
#include "soap/soapgen.h"
#include "soap/xml_stream.h"
#include "soap/cwmp_fault.h"

namespace {

// The ParameterPath buffer of the protocol holds 259 characters.
constexpr size_t PARAM_PATH_MAX = 259;

// Writable of an object entry. An instance ("<n>") is writable when the
// ACS may delete it, which DeleteObject decides on the multi-instance object
// holding it, not on the instance itself: the instance's own rw is a copy of
// the template's and says nothing about deletion. Any other object reports
// its own rw. (Templates "0" are never listed.)
int object_writable(const tr_obj *obj)
{
    if (tr_is_instance(obj))
        return obj->parent && obj->parent->rw > 0 ? 1 : 0;
    return obj->rw > 0 ? 1 : 0;
}

// The answer's list as it is written: its text, its bytes against the
// message ceiling, and how many structs it holds.
struct NameList {
    std::string text;
    AnswerBudget budget;
    int size = 0;
};

// Appends one ParameterInfoStruct to the list text, as the document writer
// would write its elements.
int emit(NameList &out, const std::string &name, int writable)
{
    std::string &list = out.text;
    size_t before = list.size();
    list += "<ParameterInfoStruct>";
    xml_append_element(list, "Name", name.c_str());
    list += writable ? "<Writable>1</Writable>" : "<Writable>0</Writable>";
    list += "</ParameterInfoStruct>";
    if (!out.budget.take(list.size() - before)) {
        LOG(LVL_ERR, LOG_M_SESSION, "GetParameterNames answer exceeds the message ceiling of %zu bytes\n",
            qbuf_message_ceiling());
        return CWMP_FAULT_RESOURCES_EXCEEDED;
    }
    out.size++;
    return 0;
}

int emit_params(NameList &list, tr_obj *obj, const std::string &path)
{
    for (tr_param *p = obj->params; p; p = p->next) {
        int rc = emit(list, path + p->name, p->rw > 0 ? 1 : 0);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// The code of a failed walk: the ceiling's, or a device failure's.
int walk_code(const NameList &list, int walked) { return walked == 0 ? 0 : list.budget.over() ? CWMP_FAULT_RESOURCES_EXCEEDED : CWMP_FAULT_INTERNAL_ERROR; }

// One object entry followed by its parameters (ctx: the ParameterList).
// Every failure is passed up, so the ACS never receives a silently cut
// listing.
int emit_object(tr_obj *obj, const char *path, void *ctx)
{
    auto &list = *static_cast<NameList *>(ctx);
    LOG(LVL_DEBUG, LOG_M_SESSION, "%s\n", path);
    int rc = emit(list, path, object_writable(obj));
    return rc != 0 ? rc : emit_params(list, obj, path);
}

// Reads the two arguments: 0 or 9005.
int get_param_names(mxml_node_t *request, std::string &path, int &next_level)
{
    LOG(LVL_DEBUG, LOG_M_SESSION, "GetParameterNames start to get arguments\n");
    bool have_path = false, have_level = false;
    for (mxml_node_t *c = xml_first_child_element(request); c && !(have_path && have_level);
         c = xml_next_element(c)) {
        const char *name = mxmlGetElement(c);
        if (strstr(name, "ParameterPath")) {
            path = rpc_text_or_empty(c);
            have_path = true;
        } else if (strstr(name, "NextLevel")) {
            const char *t = xml_element_text(c);
            if (!t) {
                LOG(LVL_ERR, LOG_M_SESSION, "no NextLevel in ACS request");
                return CWMP_FAULT_INVALID_PARAMETER_NAME;
            }
            if (strcmp(t, "true") == 0 || strcmp(t, "1") == 0) {
                next_level = 1;
            } else if (strcmp(t, "false") == 0 || strcmp(t, "0") == 0) {
                next_level = 0;
            } else {
                LOG(LVL_ERR, LOG_M_SESSION, "invalid NextLevel in ACS request\n");
                return CWMP_FAULT_INVALID_PARAMETER_NAME;
            }
            have_level = true;
        }
    }
    if (!have_path || !have_level) {
        LOG(LVL_WARN, LOG_M_SESSION, "there is no correct parameter for GetParameterNames\n");
        return CWMP_FAULT_INVALID_PARAMETER_NAME;
    }
    if (path.size() > PARAM_PATH_MAX) {
        LOG(LVL_ERR, LOG_M_SESSION, "ParameterPath of %zu characters is too long\n", path.size());
        return CWMP_FAULT_INVALID_PARAMETER_NAME;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "param_path=%s**nextlevel=%d, GetParameterNames end\n", path.c_str(), next_level);
    return 0;
}

int gen_param_list(NameList &list, const std::string &path, int next_level)
{
    if (path.empty()) {
        LOG(LVL_NOTICE, LOG_M_SESSION, "parameter path at top level\n");
        if (next_level) {
            LOG(LVL_DEBUG, LOG_M_SESSION, "writable:%d\n", root.rw >= 1 ? 1 : 0);
            return emit(list, tree_root_prefix(), root.rw >= 1 ? 1 : 0);
        }
        return walk_code(list, tr_walk_objects(&root, (std::string(root.name) + ".").c_str(), emit_object, &list));
    }
    if (rpc_is_partial(path.c_str())) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "parameter path is partial path\n");
        tr_obj *obj = param_search_obj(path.c_str());
        if (!obj) {
            LOG(LVL_ERR, LOG_M_SESSION, "partial path search parameter path failure\n");
            return CWMP_FAULT_INVALID_PARAMETER_NAME;
        }
        if (next_level) {
            int rc = emit_params(list, obj, path);
            for (tr_obj *c = obj->child; c && rc == 0; c = c->next) {
                if (tr_is_template(c))
                    continue;
                LOG(LVL_DEBUG, LOG_M_SESSION, "arg next_level is 1 and object name: %s!\n", c->name);
                rc = emit(list, path + c->name + ".", object_writable(c));
            }
            return rc;
        }
        return walk_code(list, tr_walk_objects(obj, path.c_str(), emit_object, &list));
    }
    LOG(LVL_NOTICE, LOG_M_SESSION, "ACS request parameter path is full path\n");
    if (next_level)
        return CWMP_FAULT_INVALID_ARGUMENTS;
    tr_param *p = param_search_param(path.c_str());
    if (!p) {
        LOG(LVL_ERR, LOG_M_SESSION, "full path search parameter path failure\n");
        return CWMP_FAULT_INVALID_PARAMETER_NAME;
    }
    return emit(list, path, p->rw > 0 ? 1 : 0);
}

} // namespace

int process_getparamname(Session &s, mxml_node_t *request)
{
    NameList names;
    names.budget.start(qbuf_message_ceiling());
    std::string path;
    int next_level = 0;
    int code = get_param_names(request, path, next_level);
    if (code != 0) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "Get param names fault, then generate soap fault\n");
        return gen_method_fault(s.out, "GetParameterNames", CWMP_FAULT_INVALID_PARAMETER_NAME) ? 0 : -1;
    }

    LOG(LVL_DEBUG, LOG_M_SESSION, "Start to generate GetParameterNames Response xml\n");
    mxml_node_t *env = gen_env(s.out.xmlroot);
    mxml_node_t *hdr = env ? gen_soap_header(s.out, env) : nullptr;
    mxml_node_t *body = hdr ? gen_soap_body(env) : nullptr;
    mxml_node_t *method = body ? gen_method_name("GetParameterNamesResponse", body) : nullptr;
    mxml_node_t *list = method ? mxmlNewElement(method, "ParameterList") : nullptr;
    if (!list) {
        if (env)
            mxmlDelete(env);
        return -1;
    }
    mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");

    code = gen_param_list(names, path, next_level);
    if (code != 0) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "generate parameter list failed, then generate soap fault\n");
        mxmlDelete(env);
        return gen_method_fault(s.out, "GetParameterNames", code) ? 0 : -1;
    }
    char count[48];
    snprintf(count, sizeof count, "cwmp:ParameterInfoStruct[%d]", names.size);
    mxmlElementSetAttr(list, "SOAP-ENC:arrayType", count);
    if (!names.text.empty() && xml_splice_into(s.out.splice, list, std::move(names.text)) != 0) {
        mxmlDelete(env);
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "END generate GetParameterNames Response xml\n");
    return 0;
}
