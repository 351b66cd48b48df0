// The iterative tree walk: a stack of sibling lists still to visit, each
// with the partial path of the object holding it.
#include "datamodel/tree_walk.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "runtime/log.h"

namespace {

struct PendingList {
    tr_obj *first;      // first object of a sibling list (child list of some object)
    std::string prefix; // partial path of the object holding the list
};

int walk(tr_obj *obj, const char *path, tr_obj_visit_fn fn, void *ctx)
{
    int rc = fn(obj, path, ctx);
    if (rc != 0)
        return rc;
    // A list pushed later is walked earlier: pushing each sibling's child
    // list as the siblings are visited front to back walks the last
    // sibling's subtree first, as the RPCs always have.
    std::vector<PendingList> stack;
    if (obj->child)
        stack.push_back({obj->child, path});
    std::string child_path;
    while (!stack.empty()) {
        PendingList list = std::move(stack.back());
        stack.pop_back();
        for (tr_obj *o = list.first; o; o = o->next) {
            if (tr_is_template(o))
                continue;
            child_path = list.prefix;
            child_path += o->name;
            child_path += '.';
            rc = fn(o, child_path.c_str(), ctx);
            if (rc != 0)
                return rc;
            if (o->child)
                stack.push_back({o->child, child_path});
        }
    }
    return 0;
}

struct ParamWalk {
    tr_param_visit_fn fn;
    void *ctx;
    std::string name;
};

int visit_params(tr_obj *obj, const char *path, void *ctx)
{
    auto *w = static_cast<ParamWalk *>(ctx);
    for (tr_param *p = obj->params; p; p = p->next) {
        w->name = path;
        w->name += p->name;
        int rc = w->fn(p, w->name.c_str(), w->ctx);
        if (rc != 0)
            return rc;
    }
    return 0;
}

} // namespace

int tr_walk_objects(tr_obj *obj, const char *path, tr_obj_visit_fn fn, void *ctx)
{
    if (!obj || !path || !fn) {
        LOG(LVL_ERR, LOG_M_TREE, "tree walk called without an object, a path or a visitor\n");
        return -1;
    }
    try {
        return walk(obj, path, fn, ctx);
    } catch (const std::bad_alloc &) {
        LOG(LVL_ERR, LOG_M_TREE, "out of memory walking the tree below %s\n", path);
        return -1;
    }
}

int tr_walk_params(tr_obj *obj, const char *path, tr_param_visit_fn fn, void *ctx)
{
    if (!fn) {
        LOG(LVL_ERR, LOG_M_TREE, "parameter walk called without a visitor\n");
        return -1;
    }
    ParamWalk w{fn, ctx, {}};
    return tr_walk_objects(obj, path, visit_params, &w);
}
