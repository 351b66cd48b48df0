// Get/SetParameterAttributes on top of the attri.conf file layer. A Set is
// parsed and checked completely before anything is applied, then applied as
// one change: attri.conf is rewritten once with every record the request
// changes, or, when any part fails, nothing is kept (in memory or on disk).
// A power cut or a kill thus leaves the file before or after the whole
// request, never between two of its parameters.
#include "rpc/param_attri.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "datamodel/TRF_param.h"
#include "datamodel/attri_conf.h"
#include "datamodel/tree_walk.h"
#include "rpc/rpc_xml.h"
#include "runtime/log.h"
#include "runtime/qbuf.h"
#include "runtime/text.h"
#include "transport/session.h"
#include "soap/soapgen.h"
#include "soap/xml_stream.h"
#include "soap/cwmp_fault.h"

namespace {

// Stops the walk with 9009 at the first parameter whose attributes the ACS
// may not change.
int check_unlocked(tr_param *p, const char *name, void *)
{
    LOG(LVL_DEBUG, LOG_M_SESSION, "param_name_bk1:%s\n", name);
    LOG(LVL_DEBUG, LOG_M_SESSION, "tr_param->name:%s  noti_rw = %d\n", p->name, p->noti_rw);
    return p->noti_rw == 0 ? CWMP_FAULT_NOTIFICATION_REJECTED : 0;
}

// One request's changes: the file's records as they will be written, and
// what the tree held before, to put back if the request fails.
struct AttrChange {
    // What one parameter held before a change. The param pointer is borrowed from the tree, so the
    // parameter must stay in place until the change is committed or rolled back.
    struct Undo {
        tr_param *param;
        int noti;
        char access_list[TR_ACCESS_LIST_SIZE];
    };
    // Holds the records of the whole file, not only the changed ones, because commit hands the
    // full set to write_attr_conf.
    std::vector<TR_param_attr> recs;
    std::vector<Undo> undo;
    // Set when recs is edited. It stays false when a request repeats the current values, and
    // commit then skips the write.
    bool dirty = false;

    // Index of the record with this name, or -1. The comparison is bounded by the size of the
    // record's name field. An erase shifts the later records, so look the index up again after
    // one.
    int find(const char *name) const
    {
        for (size_t i = 0; i < recs.size(); i++)
            if (strncmp(recs[i].name, name, ATTR_NAME_SIZE) == 0)
                return static_cast<int>(i);
        return -1;
    }
    // Must run before the parameter's fields are overwritten. A parameter touched twice in one
    // request gets two entries, which roll_back relies on being in the order of the changes.
    void remember(tr_param *p)
    {
        Undo u;
        u.param = p;
        u.noti = p->noti;
        copy_text(u.access_list, p->access_list);
        undo.push_back(u);
    }
    void roll_back()
    {
        // Newest first, so that the oldest value wins. If two structs took a parameter's noti from
        // 0 to 1 and then to 2, the entries hold 0 and 1; going backwards restores 1 and then 0,
        // the value before the request.
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
            it->param->noti = it->noti;
            copy_text(it->param->access_list, it->access_list);
        }
        // With the list emptied, a second roll_back does nothing. That matters because apply_conf
        // can roll back a shared change itself before process_set_para_attr does so again.
        undo.clear();
    }
};

// Writes all records at once, or puts the tree back if the write fails, so a caller that gets -1
// has no tree values left to undo.
int commit(AttrChange &c)
{
    if (!c.dirty)
        return 0;
    if (write_attr_conf(ATTR_MODE_ALL, static_cast<int>(c.recs.size()), c.recs.data()) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "attri.conf not written: the request's attribute changes are undone\n");
        c.roll_back();
        return -1;
    }
    return 0;
}

// Declared ahead because apply_struct calls it, while its definition comes after the request
// handling helpers.
int apply_conf(AttrChange *open_change, const char *name, tr_param *param, const TR_set_para_attr_struct &req);

// One struct of a request, applied within the request's change.
struct OpenStruct {
    AttrChange &change;
    const TR_set_para_attr_struct &req;
};

// Applies the struct in ctx (an OpenStruct) to one parameter of a partial path.
int apply_struct(tr_param *p, const char *name, void *ctx)
{
    LOG(LVL_DEBUG, LOG_M_SESSION, "spattr->name:%s\n", name);
    auto &o = *static_cast<OpenStruct *>(ctx);
    // A non-zero result ends the walk. The parameters already changed stay recorded in the shared
    // change, and the caller rolls them back.
    return apply_conf(&o.change, name, p, o.req) == 0 ? 0 : -1;
}

// Exact match only: "TRUE" or " 1" satisfies neither this nor is_false, and parse_struct then
// answers with an invalid arguments fault.
bool is_true(const char *t)
{
    return strcmp(t, "true") == 0 || strcmp(t, "1") == 0;
}

bool is_false(const char *t)
{
    return strcmp(t, "false") == 0 || strcmp(t, "0") == 0;
}

// Parses and checks one struct: 0 or a CWMP fault code.
int parse_struct(mxml_node_t *st, TR_set_para_attr_struct &out)
{
    mxml_node_t *f[5] = {};
    mxml_node_t *c = xml_first_child_element(st);
    for (int i = 0; i < 5; i++) {
        if (!c) {
            LOG(LVL_ERR, LOG_M_SESSION, "SetParameterAttributesStruct with %d children, 5 needed\n", i);
            return CWMP_FAULT_INVALID_ARGUMENTS;
        }
        f[i] = c;
        c = xml_next_element(c);
    }

    const char *name = xml_element_text(f[0]);
    if (!name)
        name = tree_root_name(); // the root name alone names nothing
    if (!copy_text(out.name, name)) {
        LOG(LVL_ERR, LOG_M_SESSION, "Parameter name of %zu characters is too long\n", strlen(name));
        return CWMP_FAULT_INVALID_PARAMETER_NAME;
    }
    if (rpc_is_partial(name)) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "This is a partial path name:%s\n", name);
        tr_obj *obj = param_search_obj(name);
        if (!obj) {
            LOG(LVL_ERR, LOG_M_SESSION, "Error parameter name.\n");
            return CWMP_FAULT_INVALID_PARAMETER_NAME;
        }
        int rc = tr_walk_params(obj, name, check_unlocked, nullptr);
        if (rc != 0)
            return rc == CWMP_FAULT_NOTIFICATION_REJECTED ? CWMP_FAULT_NOTIFICATION_REJECTED : CWMP_FAULT_INTERNAL_ERROR;
    } else {
        LOG(LVL_DEBUG, LOG_M_SESSION, "It is a full name:%s\n", name);
        tr_param *p = param_search_param(name);
        if (!p) {
            LOG(LVL_ERR, LOG_M_SESSION, "Error parameter name.\n");
            return CWMP_FAULT_INVALID_PARAMETER_NAME;
        }
        if (p->noti_rw == 0)
            return CWMP_FAULT_NOTIFICATION_REJECTED;
        LOG(LVL_DEBUG, LOG_M_SESSION, "Find out parameter:%s\n", name);
    }

    const char *nc = xml_element_text(f[1]);
    if (!nc) {
        LOG(LVL_ERR, LOG_M_SESSION, "Error value of NotificationChange: %s\n", "(empty)");
        return CWMP_FAULT_INVALID_ARGUMENTS;
    }
    if (is_true(nc)) {
        out.noti_change = 1;
        const char *nv = xml_element_text(f[2]);
        char *end = nullptr;
        long v = nv ? strtol(nv, &end, 10) : -1;
        if (!nv || end == nv || *end || v < 0 || v > 2) {
            LOG(LVL_ERR, LOG_M_SESSION, "Error value of Notification: %s\n", nv ? nv : "(empty)");
            return CWMP_FAULT_INVALID_ARGUMENTS;
        }
        out.noti = static_cast<int32_t>(v);
        LOG(LVL_DEBUG, LOG_M_SESSION, "The value of Notification is: %d\n", out.noti);
    } else if (is_false(nc)) {
        out.noti_change = 0;
    } else {
        LOG(LVL_ERR, LOG_M_SESSION, "Error value of NotificationChange: %s\n", nc);
        return CWMP_FAULT_INVALID_ARGUMENTS;
    }

    const char *ac = xml_element_text(f[3]);
    if (ac && is_true(ac)) {
        out.acl_change = 1;
        mxml_node_t *item = xml_first_child_element(f[4]);
        const char *list = item ? xml_element_text(item) : xml_element_text(f[4]);
        if (!list)
            list = "";
        // The tree's field holds 65 characters: a longer list is refused
        // rather than stored cut.
        if (strlen(list) >= static_cast<size_t>(TR_ACCESS_LIST_SIZE)) {
            LOG(LVL_ERR, LOG_M_SESSION, "AccessList of %zu characters is too long\n", strlen(list));
            return CWMP_FAULT_INVALID_ARGUMENTS;
        }
        copy_text(out.access_list, list);
    } else if (ac && is_false(ac)) {
        out.acl_change = 0;
    } else {
        LOG(LVL_ERR, LOG_M_SESSION, "Accelist_change error: %s.\n", ac ? ac : "(empty)");
        return CWMP_FAULT_INVALID_ARGUMENTS;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "The value of AccessListChange is:%d\n", out.acl_change);
    return 0;
}

// The success answer has no content beyond its method element. It also serves requests that name
// no parameters, which change nothing.
int empty_set_response(Session &s)
{
    if (!gen_soap_frame(s.out, "SetParameterAttributesResponse")) {
        LOG(LVL_ERR, LOG_M_SESSION, "Generate SetParameterAttributesResponse error\n");
        return -1;
    }
    return 0;
}

// The answer's structs, written as text (as the document writer would write
// them) and spliced into the list once complete; a whole-tree request makes
// thousands of them.
struct AttrList {
    std::string text;
    // Becomes the array size in the list's arrayType, so it must match the number of structs in
    // text.
    int count = 0;
    AnswerBudget budget;
};

// 0, or 9004 once the answer passes the message ceiling.
int gen_para_attr_struct(AttrList &out, const tr_param *p, const char *name)
{
    // Remembering the old length lets the budget be charged with exactly the bytes this struct
    // adds, escaping and tags included.
    size_t before = out.text.size();
    out.text += "<ParameterAttributeStruct>";
    xml_append_element(out.text, "Name", name);
    out.text += "<Notification>";
    out.text += std::to_string(p->noti);
    out.text += "</Notification><AccessList SOAP-ENC:arrayType=\"xsd:string[1]\">";
    xml_append_element(out.text, "string", p->access_list);
    out.text += "</AccessList></ParameterAttributeStruct>";
    // Charged after the text is appended. On a refusal the struct is left in text uncounted, which
    // does no harm because the caller then drops the whole list and answers with a fault.
    if (!out.budget.take(out.text.size() - before)) {
        LOG(LVL_ERR, LOG_M_SESSION, "GetParameterAttributes answer exceeds the message ceiling of %zu bytes\n",
            qbuf_message_ceiling());
        return CWMP_FAULT_RESOURCES_EXCEEDED;
    }
    out.count++;
    return 0;
}

// Adapts gen_para_attr_struct to the walk's callback form, with the AttrList passed through ctx. A
// fault code stops the walk.
int emit_attr_struct(tr_param *p, const char *name, void *ctx)
{
    return gen_para_attr_struct(*static_cast<AttrList *>(ctx), p, name);
}

// Applies req to one parameter within open_change, the request's change,
// or, when null, as a change of its own written at once.
int apply_conf(AttrChange *open_change, const char *name, tr_param *param, const TR_set_para_attr_struct &req)
{
    AttrChange own;
    bool alone = open_change == nullptr;
    // A change of its own needs the file's present records first: commit rewrites the file from
    // recs, and starting from an empty set would lose every other parameter's record.
    if (alone && read_attr_records(own.recs) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Find out failed.\n");
        return -1;
    }
    AttrChange &c = alone ? own : *open_change;

    // record and remove follow from the notification value, list_changed from the access list. If
    // all three stay false, the file's records are left alone.
    bool record = false, remove = false, list_changed = false;
    c.remember(param);
    if (req.noti_change == 1) {
        // Compared with the tree's value before it is overwritten below. From 0 to 2 asks for a
        // record, from 2 to 0 asks for its removal, and from 2 to 2 asks for neither.
        if (req.noti != param->noti) {
            if (req.noti == 0)
                remove = true;
            else
                record = true;
        }
        param->noti = req.noti;
    }
    if (req.acl_change == 1) {
        list_changed = strcmp(req.access_list, param->access_list) != 0;
        copy_text(param->access_list, req.access_list);
    }
    // A changed list takes precedence over a removal: with Notification going from 2 to 0 and a
    // new AccessList in the same struct, the record is kept and stores 0 with the new list.
    if (record || list_changed) {
        TR_param_attr rec = {};
        if (!copy_text(rec.name, name)) {
            LOG(LVL_ERR, LOG_M_SESSION, "parameter name too long for attri.conf: %.60s...\n", name);
            c.roll_back();
            return -1;
        }
        // Taken from the parameter after its update, so a request that changes only one of the two
        // attributes still stores the current value of the other.
        rec.noti = param->noti;
        copy_text(rec.access_list, param->access_list);
        // Updates an existing record in place and appends only when there is none, so the change
        // does not add a second record for a name.
        int idx = c.find(name);
        if (idx < 0) {
            LOG(LVL_DEBUG, LOG_M_SESSION, "Parameter isnot in the attr.conf.\n");
            c.recs.push_back(rec);
        } else {
            LOG(LVL_DEBUG, LOG_M_SESSION, "Find out parameter in the attr.conf.\n");
            c.recs[static_cast<size_t>(idx)].noti = rec.noti;
            memcpy(c.recs[static_cast<size_t>(idx)].access_list, rec.access_list, sizeof rec.access_list);
        }
        c.dirty = true;
    } else if (remove) {
        int idx = c.find(name);
        if (idx >= 0) {
            c.recs.erase(c.recs.begin() + idx);
            c.dirty = true;
        } else {
            LOG(LVL_DEBUG, LOG_M_SESSION, "Parameter isnot in the attr.conf.\n");
        }
    }
    // Within a request's change nothing is written here; process_set_para_attr commits once after
    // its last struct.
    return alone ? commit(c) : 0;
}

} // namespace

// Changes one parameter outside any request: it reads the file, applies req and writes the result
// in a single call. 0, or -1 with the tree's values put back.
int handle_conf(const char *name, tr_param *param, const TR_set_para_attr_struct &req)
{
    return apply_conf(nullptr, name, param, req);
}

// Works in two passes. The first parses and checks each struct without touching the tree, so a bad
// one can be answered with its own fault code and nothing to undo. The second applies them to one
// AttrChange; a failure there is answered as an internal error. Returns 0 when a response or fault
// was built, -1 otherwise.
int process_set_para_attr(Session &s, mxml_node_t *request)
{
    mxml_node_t *list = xml_find_below(request, "ParameterList");
    if (!list) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "Can't find ParameterList node\n");
        return empty_set_response(s);
    }
    mxml_node_t *first = xml_find_below(list, "SetParameterAttributesStruct");
    if (!first || !xml_first_child_element(list)) {
        LOG(LVL_NOTICE, LOG_M_SESSION,
            "The ParameterList of SetParameterAttributes request has no parameters in this envelope\n");
        return empty_set_response(s);
    }
    std::vector<TR_set_para_attr_struct> structs;
    // One zeroed entry per sibling element. The parsing loop below steps through the same
    // elements, which keeps structs[i] paired with its element and within bounds.
    for (mxml_node_t *st = first; st; st = xml_next_element(st))
        structs.push_back(TR_set_para_attr_struct{});
    LOG(LVL_DEBUG, LOG_M_SESSION, "The num of SetParameterAttributesStruct is :%d\n", static_cast<int>(structs.size()));

    size_t i = 0;
    for (mxml_node_t *st = first; st; st = xml_next_element(st), i++) {
        int code = parse_struct(st, structs[i]);
        if (code != 0) {
            if (!gen_method_fault(s.out, "SetParameterAttributes", code)) {
                LOG(LVL_ERR, LOG_M_SESSION, "Gen_method_code failed.\n");
                LOG(LVL_ERR, LOG_M_SESSION, "Parse set parameter attributes struct failed.\n");
                return -1;
            }
            LOG(LVL_DEBUG, LOG_M_SESSION, "Generate fault code already.\n");
            return 0;
        }
    }

    AttrChange change;
    // Read once for the request. Each struct edits these same records, so later structs see what
    // earlier ones did.
    if (read_attr_records(change.recs) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "attri.conf unreadable: SetParameterAttributes refused\n");
        return gen_method_fault(s.out, "SetParameterAttributes", CWMP_FAULT_INTERNAL_ERROR) ? 0 : -1;
    }
    bool ok = true;
    // Applied in request order, so the last struct naming a parameter decides its value:
    // Notification 1 followed by 2 ends as 2. The loop stops at the first failure.
    for (size_t k = 0; k < structs.size() && ok; k++) {
        TR_set_para_attr_struct &st = structs[k];
        if (rpc_is_partial(st.name)) {
            // Looked up again because parsing keeps only the name, not the object it found.
            tr_obj *obj = param_search_obj(st.name);
            OpenStruct o{change, st};
            ok = obj && tr_walk_params(obj, st.name, apply_struct, &o) == 0;
        } else {
            tr_param *p = param_search_param(st.name);
            ok = p && apply_conf(&change, st.name, p, st) == 0;
        }
    }
    if (!ok)
        change.roll_back();
    // A failed commit has already rolled back by itself, so on both paths the tree holds its old
    // values by the time the fault is built.
    if (!ok || commit(change) != 0)
        return gen_method_fault(s.out, "SetParameterAttributes", CWMP_FAULT_INTERNAL_ERROR) ? 0 : -1;
    return empty_set_response(s);
}

// Adds the fault to a body that already exists, because process_get_para_attr builds its envelope
// and header before it knows whether the names can be answered.
int gen_get_fault_code(mxml_node_t *body, int code)
{
    mxml_node_t *detail = gen_soap_fault(body);
    if (!detail) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can't generate <SOAP-ENV:Fault> node\n");
        return -1;
    }
    if (!gen_cwmp_fault(detail, code, "GetParameterAttributes")) {
        LOG(LVL_ERR, LOG_M_SESSION, "Can't generate <cwmp:Fault> node\n");
        return -1;
    }
    return 0;
}

int process_get_para_attr(Session &s, mxml_node_t *request)
{
    LOG(LVL_DEBUG, LOG_M_SESSION, "Before generate SOAP part\n");
    mxml_node_t *env = gen_env(s.out.xmlroot);
    mxml_node_t *hdr = env ? gen_soap_header(s.out, env) : nullptr;
    mxml_node_t *body = hdr ? gen_soap_body(env) : nullptr;
    if (!body) {
        LOG(LVL_ERR, LOG_M_SESSION, "Generate SOAP part unsuccessfully\n");
        if (env)
            mxmlDelete(env);
        return -1;
    }
    mxml_node_t *method = gen_method_name("GetParameterAttributesResponse", body);
    if (!method) {
        LOG(LVL_ERR, LOG_M_SESSION, "Generate GetParameterAttributesResponse method name unsuccessfully\n");
        mxmlDelete(env);
        return -1;
    }
    if (!xml_first_child_element(request)) {
        LOG(LVL_NOTICE, LOG_M_SESSION,
            "This GetParameterAttributes request have no arguments nodes, only have method node\n");
        return 0;
    }
    mxml_node_t *names = xml_find_below(request, "ParameterNames");
    if (!names) {
        LOG(LVL_NOTICE, LOG_M_SESSION,
            "Not find <ParameterNames> node in GetParameterAttributes request soap envelope\n");
        return 0;
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "Find <ParameterNames> node in GetParameterAttributes request soap envelope\n");

    mxml_node_t *list = mxmlNewElement(method, "ParameterList");
    if (!list) {
        LOG(LVL_ERR, LOG_M_SESSION, "Generate <ParameterList> node unsuccessfully\n");
        mxmlDelete(env);
        return -1;
    }
    AttrList out;
    out.budget.start(qbuf_message_ceiling());
    if (!xml_first_child_element(names))
        LOG(LVL_NOTICE, LOG_M_SESSION, "The ParameterNames of GetParameterAttributes has no parameters\n");

    for (mxml_node_t *c = xml_first_child_element(names); c; c = xml_next_element(c)) {
        const char *name = xml_element_text(c);
        if (!name) {
            LOG(LVL_NOTICE, LOG_M_SESSION, "An empty string\n");
            name = tree_root_name(); // names nothing
        }
        int fault = 0;
        if (rpc_is_partial(name)) {
            LOG(LVL_DEBUG, LOG_M_SESSION, "This partial path name is :%s\n", name);
            tr_obj *obj = param_search_obj(name);
            if (!obj) {
                LOG(LVL_ERR, LOG_M_SESSION, "Not find parameter:%s\n", name);
                fault = CWMP_FAULT_INVALID_PARAMETER_NAME;
            } else {
                LOG(LVL_DEBUG, LOG_M_SESSION, "Find  out parameter:%s\n", name);
                if (tr_walk_params(obj, name, emit_attr_struct, &out) != 0)
                    fault = out.budget.over() ? CWMP_FAULT_RESOURCES_EXCEEDED : CWMP_FAULT_INTERNAL_ERROR;
            }
        } else {
            LOG(LVL_DEBUG, LOG_M_SESSION, "This is a full parameter name\n");
            LOG(LVL_DEBUG, LOG_M_SESSION, "The full parameter name : %s\n", name);
            tr_param *p = param_search_param(name);
            if (!p) {
                LOG(LVL_ERR, LOG_M_SESSION, "Can't find parameter:%s\n", name);
                fault = CWMP_FAULT_INVALID_PARAMETER_NAME;
            } else {
                LOG(LVL_DEBUG, LOG_M_SESSION, "Find out parameter:%s\n", name);
                fault = gen_para_attr_struct(out, p, name);
            }
        }
        if (fault) {
            mxmlDelete(method); // the answer becomes the fault in the same body
            if (gen_get_fault_code(body, fault) != 0) {
                LOG(LVL_ERR, LOG_M_SESSION, "Generate parameter name fault code failed.\n");
                return -1;
            }
            return 0;
        }
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "struct_num = %d\n", out.count);
    char at[48];
    snprintf(at, sizeof at, "cwmp:ParameterAttributeStruct[%d]", out.count);
    mxmlElementSetAttr(list, "SOAP-ENC:arrayType", at);
    if (!out.text.empty() && xml_splice_into(s.out.splice, list, std::move(out.text)) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "Generate <ParameterList> node unsuccessfully\n");
        mxmlDelete(env);
        return -1;
    }
    return 0;
}
