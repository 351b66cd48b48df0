// Object instances: copying a multi-instance object's template "0" into a
// new numbered instance, removing an instance, freeing subtrees, and asking
// the device at start-up which instances exist.
#include <cstdio>
#include <cstring>
#include <vector>

#include "datamodel/tree_internal.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace {

// The device may only fill max entries, but it never learns max: a buffer of
// at least this many entries keeps a device that writes a few more from
// overrunning the agent's memory. Entries past max are not read.
constexpr int kMinInstanceArray = 64;
// A larger max in param.xml is refused: it is a typing error, not a model.
constexpr int kMaxInstances = 65535;

void free_params(tr_obj *obj)
{
    for (tr_param *p = obj->params; p;) {
        tr_param *n = p->next;
        free(p);
        p = n;
    }
    obj->params = nullptr;
}

void put_instance_number(tr_obj *obj, int number)
{
    for (int i = 0; i < TR_LOCATE_SIZE; i++) {
        if (obj->locate[i] == 0) {
            obj->locate[i] = number;
            return;
        }
    }
}

} // namespace

void tr_free_obj(tr_obj *obj)
{
    // Siblings iteratively, children recursively: the depth of recursion is
    // the depth of the model, not the width of a level.
    while (obj) {
        tr_obj *next = obj->next;
        tr_free_obj(obj->child);
        free_params(obj);
        free(obj);
        obj = next;
    }
}

namespace {

// Copies one object with its parameters and, through add_sub_object, its
// children; siblings are left to the caller.
int copy_object(tr_obj *source, tr_obj *target, tr_obj *parent, int number)
{
    int result = 0;
    *target = *source;
    target->parent = parent;
    target->next = nullptr;
    target->child = nullptr;
    target->params = nullptr;
    memcpy(target->locate, parent->locate, sizeof target->locate);
    if (number != 0) {
        LOG(LVL_DEBUG, LOG_M_TREE, "Instance number is %d\n", number);
        put_instance_number(target, number);
    }
    // Head first, then each copy directly after the head: the template's
    // list P1, Pn, ..., P2 becomes P1, P2, ..., Pn (file order).
    for (tr_param *p = source->params; p; p = p->next) {
        tr_param *copy = tr_alloc_param();
        if (!copy) {
            LOG(LVL_ERR, LOG_M_TREE, "malloc memory param_tmp fail!\n");
            result = -1;
            break;
        }
        *copy = *p;
        copy->parent = target;
        copy->next = nullptr;
        if (!target->params) {
            target->params = copy;
        } else {
            copy->next = target->params->next;
            target->params->next = copy;
        }
    }
    if (source->child) {
        tr_obj *child = tr_alloc_obj();
        if (!child) {
            LOG(LVL_ERR, LOG_M_TREE, "malloc memory trobj_tmp fail!\n");
            result = -1;
        } else {
            target->child = child;
            if (add_sub_object(source->child, child, target, 0) != 0) {
                LOG(LVL_ERR, LOG_M_TREE, "add sub object fail!\n");
                result = -1;
            }
        }
    }
    return result;
}

} // namespace

int add_sub_object(tr_obj *source, tr_obj *target, tr_obj *parent, int number)
{
    int result = copy_object(source, target, parent, number);
    // The following siblings are copied too, but never those of a template
    // "0" (they are the existing instances): a new instance starts with
    // empty tables below it.
    for (tr_obj *src = source; !tr_is_template(src) && src->next; src = src->next) {
        tr_obj *next = tr_alloc_obj();
        if (!next) {
            LOG(LVL_ERR, LOG_M_TREE, "malloc memory obj_tmp fail!\n");
            return -1;
        }
        target->next = next;
        if (copy_object(src->next, next, parent, 0) != 0) {
            LOG(LVL_ERR, LOG_M_TREE, "add sub object fail!\n");
            result = -1;
        }
        target = next;
    }
    return result;
}

int add_object_tree(int number, tr_obj *obj)
{
    if (!obj)
        return -1;
    // Instance numbers are positive: 0 is the template's name, and a
    // negative name would not be a decimal instance component.
    if (number <= 0) {
        LOG(LVL_ERR, LOG_M_TREE, "Instance number %d is not a valid instance number\n", number);
        return -1;
    }
    tr_obj *node = tr_alloc_obj();
    if (!node) {
        LOG(LVL_ERR, LOG_M_TREE, "malloc memory obj_tmp fail!\n");
        return -1;
    }
    tr_obj *tmpl = obj->child;
    if (!tr_is_template(tmpl)) {
        LOG(LVL_ERR, LOG_M_TREE, "config file fault first name is '0'!\n");
        free(node);
        return -1;
    }
    tr_obj *last = tmpl;
    for (tr_obj *o = tmpl->next; o; o = o->next) {
        if (atoi(o->name) == number) {
            LOG(LVL_ERR, LOG_M_TREE, "This instance number is eixst in tree:%d!\n", number);
            free(node);
            return -1;
        }
        last = o;
    }
    last->next = node;
    if (add_sub_object(tmpl, node, obj, number) != 0) {
        LOG(LVL_ERR, LOG_M_TREE, "call add sub object fail!\n");
        // No half-copied instance stays in the tree.
        last->next = nullptr;
        tr_free_obj(node);
        return -1;
    }
    snprintf(node->name, sizeof node->name, "%d", number);
    // A longer instance number makes longer paths than the template's: an
    // instance whose own path cannot be searched is refused, and what below
    // it cannot be is left out.
    if (tr_obj_path_len(node) >= static_cast<size_t>(TR_PATH_SIZE)) {
        LOG(LVL_ERR, LOG_M_TREE, "Instance %d of %s: its path is too long, not added\n", number, obj->name);
        last->next = nullptr;
        tr_free_obj(node);
        return -1;
    }
    prune_long_paths(node);
    return 0;
}

void del_object(tr_obj *obj, tr_obj *instance)
{
    if (!obj || !instance)
        return;
    tr_obj **link = &obj->child;
    while (*link && *link != instance)
        link = &(*link)->next;
    if (!*link) {
        LOG(LVL_ERR, LOG_M_TREE, "object %s is not a child of %s\n", instance->name, obj->name);
        return;
    }
    tr_free_obj(instance->child);
    instance->child = nullptr;
    *link = instance->next;
    LOG(LVL_DEBUG, LOG_M_TREE, "have deleted object!\n");
    free_params(instance);
    free(instance);
}

int dev_object_func(tr_obj *obj, int *instances)
{
    void *sym = nullptr;
    DlHandle lib = dev_lib_lookup(obj->obj_instance_func, &sym, LOG_M_TREE);
    if (!lib || !sym)
        return -1;
    auto fn = reinterpret_cast<devlib_instance_fn>(sym);
    int locate[TR_LOCATE_SIZE];
    for (int i = 0; i < TR_LOCATE_SIZE; i++)
        locate[i] = obj->locate[i];
    if (fn(instances, locate) != 0) {
        LOG(LVL_ERR, LOG_M_TREE, "call vendor device func fail!\n");
        return -1;
    }
    return 0;
}

namespace {

// One object of the walk: asks the device when it qualifies, then walks its children.
int init_one_multi_obj(tr_obj *obj)
{
    int result = 0;
    bool qualifies = obj->rw == 2 && obj->parent && !tr_is_template(obj->parent) && !tr_is_template(obj) &&
                     !tr_is_instance(obj);
    if (qualifies) {
        LOG(LVL_DEBUG, LOG_M_TREE, "parent %s object %s instance func %s locate %d %d %d %d\n",
            obj->parent->name, obj->name, obj->obj_instance_func, obj->locate[0], obj->locate[1],
            obj->locate[2], obj->locate[3]);
        if (obj->max < 0 || obj->max > kMaxInstances) {
            LOG(LVL_ERR, LOG_M_TREE, "Object %s has max %d outside 0..%d\n", obj->name, obj->max, kMaxInstances);
            return -1;
        }
        std::vector<int> instances(static_cast<size_t>(obj->max < kMinInstanceArray ? kMinInstanceArray : obj->max), 0);
        if (dev_object_func(obj, instances.data()) != 0) {
            LOG(LVL_ERR, LOG_M_TREE, "get instance_num fail!\n");
            result = -1;
        }
        for (int i = 0; i < obj->max; i++) {
            int n = instances[static_cast<size_t>(i)];
            LOG(LVL_DEBUG, LOG_M_TREE, "get instance_num :%d\n", n);
            if (n == 0)
                continue;
            if (add_object_tree(n, obj) == 0) {
                LOG(LVL_DEBUG, LOG_M_TREE, "add object %d success!\n", n);
            } else {
                LOG(LVL_ERR, LOG_M_TREE, "add object %d fail!\n", n);
                result = -1;
            }
        }
    }
    if (init_multi_obj(obj->child) != 0) {
        LOG(LVL_ERR, LOG_M_TREE, "add object fail!\n");
        result = -1;
    }
    return result;
}

} // namespace

int init_multi_obj(tr_obj *obj)
{
    // Depth first: each object, its children, then its next sibling. The
    // siblings are walked in a loop so that a wide level costs no stack.
    int result = 0;
    for (; obj; obj = obj->next) {
        if (init_one_multi_obj(obj) != 0) {
            LOG(LVL_ERR, LOG_M_TREE, "add object fail!\n");
            result = -1;
        }
    }
    return result;
}
