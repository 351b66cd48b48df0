// AddObject and DeleteObject. The device chooses the new instance number and
// may ask for a reboot; the agent mirrors each change in its tree, drops the
// attribute records of a deleted instance and stores the ParameterKey.
#include "rpc/object.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "datamodel/TRF_param.h"
#include "datamodel/dev_func.h"
#include "datamodel/tree_walk.h"
#include "rpc/rpc_xml.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "transport/session.h"
#include "soap/soapgen.h"
#include "transfer/cpe_task_list.h"
#include "soap/cwmp_fault.h"

namespace {

int fault(Session &s, const char *method, int code)
{
    return gen_method_fault(s.out, method, code) ? 0 : -1;
}

bool starts_with_digit(const char *s)
{
    return s[0] >= '0' && s[0] <= '9';
}

// Log lines of one kind of device change (adding or deleting an instance).
struct ChangeTexts {
    const char *done;
    const char *done_reboot;
    const char *failed;
};

// Turns the device's add/delete result into the response Status: 0, or 1
// with a reboot task queued. -1 when the device failed or the reboot task
// could not be queued; the caller answers 9002.
int device_change_status(int rc, const ChangeTexts &t)
{
    if (rc == DEVLIB_OK) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "%s", t.done);
        return 0;
    }
    if (rc == DEVLIB_OK_REBOOT) {
        if (add_task_list(TASK_REBOOT) != 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "add task list error\n");
            return -1;
        }
        LOG(LVL_DEBUG, LOG_M_SESSION, "%s", t.done_reboot);
        return 1;
    }
    LOG(LVL_ERR, LOG_M_SESSION, "%s", t.failed);
    return -1;
}

// Stores the ParameterKey after a done change. 0: go on with the response;
// 1: a fault has been answered instead; -1: failure.
int store_param_key(Session &s, int status, const char *key, const char *method)
{
    LOG(LVL_DEBUG, LOG_M_SESSION, "status:%d\n", status);
    int pk = set_param_key_device(s, status, key, method);
    if (pk == 1)
        LOG(LVL_DEBUG, LOG_M_SESSION, "have fault code !\n");
    return pk;
}

// A new instance may come with entries in its own tables (a connection
// device created with its first connection): its multi-instance objects with
// rw 2 are asked for their instances, as at start-up. A failure leaves the
// instance in place; its tables then start empty.
void ask_new_instance_tables(tr_obj *obj, int number)
{
    char name[TR_OBJ_NAME_SIZE];
    snprintf(name, sizeof name, "%d", number);
    for (tr_obj *c = obj->child; c; c = c->next) {
        if (strcmp(c->name, name) != 0)
            continue;
        if (init_multi_obj(c->child) != 0)
            LOG(LVL_ERR, LOG_M_SESSION, "instance %d added, but the instances below it could not all be read\n",
                number);
        return;
    }
}

} // namespace

int get_argument_val(mxml_node_t *request, char (&object_name)[OBJECT_NAME_SIZE],
                     char (&parameter_key)[PARAMETER_KEY_SIZE])
{
    if (!xml_first_child_element(request)) {
        LOG(LVL_ERR, LOG_M_SESSION, "empty method body\n");
        return -1;
    }
    bool have_name = false, have_key = false, key_too_long = false;
    for (mxml_node_t *c = xml_first_child_element(request); c && !(have_name && have_key);
         c = xml_next_element(c)) {
        const char *n = mxmlGetElement(c);
        if (strstr(n, "ObjectName")) {
            const char *t = xml_element_text(c);
            if (!t || !*t) {
                LOG(LVL_ERR, LOG_M_SESSION, "argument ObjectName is empty\n");
                return -1;
            }
            if (!copy_text(object_name, t)) {
                LOG(LVL_ERR, LOG_M_SESSION, "argument ObjectName of %zu characters is too long\n", strlen(t));
                return -1;
            }
            have_name = true;
        } else if (strstr(n, "ParameterKey")) {
            const char *t = rpc_text_or_empty(c);
            // Checked here, before anything changes: the device would
            // otherwise create the instance and refuse the key afterwards.
            if (strlen(t) > static_cast<size_t>(PARAMETER_KEY_MAX)) {
                LOG(LVL_ERR, LOG_M_SESSION, "argument ParameterKey of %zu characters is longer than %d\n", strlen(t),
                    PARAMETER_KEY_MAX);
                key_too_long = true;
            } else {
                copy_text(parameter_key, t);
            }
            have_key = true;
        }
    }
    if (!have_name || !have_key) {
        LOG(LVL_ERR, LOG_M_SESSION, "Only have one argument or none in ACS request\n");
        return -1;
    }
    return key_too_long ? -2 : 0;
}

int set_param_key_device(Session &s, int status, const char *parameter_key, const char *method)
{
    int rc = call_dev_func(dev_funcs.param_key, DEVLIB_OP_SET, const_cast<char *>(parameter_key), nullptr);
    int code = 0;
    switch (rc) {
    case DEVLIB_OK:
        LOG(LVL_DEBUG, LOG_M_SESSION, "set param_key to device success and doesn't need reboot!\n");
        return 0;
    case DEVLIB_OK_REBOOT:
        if (status == 0 && add_task_list(TASK_REBOOT) != 0) {
            LOG(LVL_ERR, LOG_M_SESSION, "add task list error\n");
            code = CWMP_FAULT_INTERNAL_ERROR;
            break;
        }
        LOG(LVL_DEBUG, LOG_M_SESSION, "set param_key to device success and need reboot!\n");
        return 0;
    case DEVLIB_INVALID:
        LOG(LVL_DEBUG, LOG_M_SESSION, "set param_key value invalid !\n");
        code = CWMP_FAULT_INVALID_PARAMETER_VALUE;
        break;
    default:
        LOG(LVL_ERR, LOG_M_SESSION, "set param_key unknown error!\n");
        code = CWMP_FAULT_INTERNAL_ERROR;
        break;
    }
    return gen_method_fault(s.out, method, code) ? 1 : -1;
}

int process_addobj(Session &s, mxml_node_t *request)
{
    static const char *const M = "AddObject";
    char name[OBJECT_NAME_SIZE] = {};
    char key[PARAMETER_KEY_SIZE] = {};
    int args = get_argument_val(request, name, key);
    if (args != 0)
        return fault(s, M, args == -2 ? CWMP_FAULT_INVALID_ARGUMENTS : CWMP_FAULT_INVALID_PARAMETER_NAME);
    if (!rpc_is_partial(name)) {
        LOG(LVL_DEBUG, LOG_M_SESSION, "ObjectName is not a partial name\n");
        return fault(s, M, CWMP_FAULT_INVALID_PARAMETER_NAME);
    }
    tr_obj *obj = param_search_obj(name);
    if (!obj)
        return fault(s, M, CWMP_FAULT_INVALID_PARAMETER_NAME);
    if (starts_with_digit(obj->name)) {
        LOG(LVL_ERR, LOG_M_SESSION, "Object path is invalid!\n");
        return fault(s, M, CWMP_FAULT_INVALID_PARAMETER_NAME);
    }
    if (obj->rw == 0)
        return fault(s, M, CWMP_FAULT_REQUEST_DENIED);
    LOG(LVL_DEBUG, LOG_M_SESSION, "max instance num is %d\n", obj->max);
    LOG(LVL_DEBUG, LOG_M_SESSION, "object name is %s\n", obj->child ? obj->child->name : "");
    if (!tr_is_template(obj->child)) {
        LOG(LVL_ERR, LOG_M_SESSION, "in param.xml the %s the next layer obj name is not \"0\"!\n", obj->name);
        return fault(s, M, CWMP_FAULT_INTERNAL_ERROR);
    }
    int existing = 0;
    for (tr_obj *c = obj->child->next; c; c = c->next)
        existing++;
    LOG(LVL_DEBUG, LOG_M_SESSION, "device exist multi num is %d\n", existing);
    if (existing >= obj->max) {
        LOG(LVL_ERR, LOG_M_SESSION, "device exist multi object num is equal to or more than max isntance!\n");
        return fault(s, M, CWMP_FAULT_RESOURCES_EXCEEDED);
    }

    LOG(LVL_DEBUG, LOG_M_SESSION, "Start call func to add object\n");
    int number = 0;
    int status = device_change_status(call_dev_func(obj->obj_dev_func, 0, &number, obj->locate),
                                      {"add object to device success and doesn't need reboot!\n",
                                       "add object to device success and need reboot!\n",
                                       "add object to device fail!\n"});
    if (status < 0)
        return fault(s, M, CWMP_FAULT_INTERNAL_ERROR);
    // A number the tree cannot hold as an instance is refused like a
    // number that already exists.
    if (number <= 0 || add_object_tree(number, obj) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "add instance %d to the tree failed\n", number);
        return fault(s, M, CWMP_FAULT_INTERNAL_ERROR);
    }
    ask_new_instance_tables(obj, number);

    int pk = store_param_key(s, status, key, M);
    if (pk != 0)
        return pk == 1 ? 0 : -1;

    mxml_node_t *method = gen_soap_frame(s.out, "AddObjectResponse");
    if (!method)
        return -1;
    if (!rpc_add_int(method, "InstanceNumber", number) || !rpc_add_int(method, "Status", status)) {
        LOG(LVL_ERR, LOG_M_SESSION, "build new element for xml tree failed\n");
        mxmlDelete(mxmlGetParent(mxmlGetParent(method))); // the half-built envelope
        return fault(s, M, CWMP_FAULT_INTERNAL_ERROR);
    }
    LOG(LVL_DEBUG, LOG_M_SESSION, "Generate add object response success\n");
    return 0;
}

int process_delobj(Session &s, mxml_node_t *request)
{
    static const char *const M = "DeleteObject";
    char name[OBJECT_NAME_SIZE] = {};
    char key[PARAMETER_KEY_SIZE] = {};
    int args = get_argument_val(request, name, key);
    if (args != 0)
        return fault(s, M, args == -2 ? CWMP_FAULT_INVALID_ARGUMENTS : CWMP_FAULT_INVALID_PARAMETER_NAME);
    if (!rpc_is_partial(name))
        return fault(s, M, CWMP_FAULT_INVALID_PARAMETER_NAME);
    tr_obj *inst = param_search_obj(name);
    if (!inst)
        return fault(s, M, CWMP_FAULT_INVALID_PARAMETER_NAME);
    if (!starts_with_digit(inst->name)) {
        LOG(LVL_ERR, LOG_M_SESSION, "delete object path is invalid!\n");
        return fault(s, M, CWMP_FAULT_INVALID_PARAMETER_NAME);
    }
    int number = atoi(inst->name);

    // Parent path: ObjectName without its last component "<n>.".
    size_t len = strlen(name);
    size_t inst_len = strlen(inst->name);
    if (len < inst_len + 2 || name[len - inst_len - 2] != '.')
        return fault(s, M, CWMP_FAULT_INVALID_PARAMETER_NAME);
    char parent_path[OBJECT_NAME_SIZE] = {};
    copy_text_n(parent_path, name, len - inst_len - 1);
    tr_obj *parent = param_search_obj(parent_path);
    if (!parent || parent != inst->parent)
        return fault(s, M, CWMP_FAULT_INVALID_PARAMETER_NAME);
    if (parent->rw == 0)
        return fault(s, M, CWMP_FAULT_REQUEST_DENIED);

    LOG(LVL_DEBUG, LOG_M_SESSION, "Start call func to delete object\n");
    int status = device_change_status(call_dev_func(parent->obj_dev_func, 1, &number, inst->locate),
                                      {"Delete object to device success and doesn't need reboot!\n",
                                       "Delete object to device success and need reboot!\n",
                                       "Delete object to device fail\n"});
    if (status < 0)
        return fault(s, M, CWMP_FAULT_INTERNAL_ERROR);

    // The device has removed the instance: the tree and attri.conf follow
    // it before the ParameterKey is stored, so that a refused key cannot
    // leave the tree listing an instance the device no longer has.
    if (del_attri_conf(name, inst) != 0) {
        LOG(LVL_ERR, LOG_M_SESSION, "delete parameter path in attri_conf fail!\n");
        return -1;
    }
    del_object(parent, inst);

    int pk = store_param_key(s, status, key, M);
    if (pk != 0)
        return pk == 1 ? 0 : -1;

    mxml_node_t *method = gen_soap_frame(s.out, "DeleteObjectResponse");
    if (!method || !rpc_add_int(method, "Status", status)) {
        LOG(LVL_ERR, LOG_M_SESSION, "build new element for xml tree fail!\n");
        return -1;
    }
    return 0;
}
