// Path search: resolves "<root>.A.1.B." to an object and "<root>.A.1.B.P"
// to a parameter, <root> being the tree's root ("InternetGatewayDevice" or
// "Device"). The template "0" is never matched, so RPCs cannot reach it.
#include <cstring>

#include "datamodel/TRF_param.h"
#include "datamodel/tree_walk.h"
#include "runtime/log.h"

namespace {

tr_param *find_param(tr_obj *obj, const char *name)
{
    for (tr_param *p = obj->params; p; p = p->next)
        if (strcmp(p->name, name) == 0)
            return p;
    return nullptr;
}

// The search's own log lines, left out for a caller that expects a miss.
#define SEARCH_LOG(level, ...)                    \
    do {                                          \
        if (!quiet)                               \
            LOG(level, LOG_M_TREE, __VA_ARGS__);  \
    } while (0)

void *search_path(const char *path, bool quiet)
{
    if (!path)
        return &root;
    size_t len = strnlen(path, TR_PATH_SIZE);
    if (len >= static_cast<size_t>(TR_PATH_SIZE)) {
        SEARCH_LOG(LVL_ERR, "parameter path is %d characters or longer\n", TR_PATH_SIZE);
        return nullptr;
    }
    char buf[TR_PATH_SIZE];
    memcpy(buf, path, len + 1);

    // Components, empty ones skipped (they are refused below anyway). A path
    // shorter than TR_PATH_SIZE has at most TR_PATH_SIZE / 2 non-empty ones.
    const char *comps[TR_PATH_SIZE / 2 + 1];
    size_t ncomps = 0;
    for (char *s = buf; *s;) {
        char *dot = strchr(s, '.');
        if (dot)
            *dot = '\0';
        if (*s)
            comps[ncomps++] = s;
        if (!dot)
            break;
        s = dot + 1;
    }
    if (ncomps == 0) {
        SEARCH_LOG(LVL_ERR, "Find params failed!\n");
        return nullptr;
    }
    if (strcmp(comps[0], tree_root_name()) != 0) {
        SEARCH_LOG(LVL_ERR, "Device is not match\n");
        return nullptr;
    }
    if (path[0] == '.' || strstr(path, "..")) {
        SEARCH_LOG(LVL_ERR, "wrong parameter path\n");
        return nullptr;
    }
    size_t dots = 0;
    for (size_t i = 0; i < len; i++)
        dots += path[i] == '.';
    bool partial = path[len - 1] == '.';

    if (dots == 0)
        return nullptr;
    if (dots == 1) {
        if (partial)
            return &root;
        tr_param *p = ncomps > 1 ? find_param(&root, comps[1]) : nullptr;
        if (!p)
            SEARCH_LOG(LVL_ERR, "parameter in full is not found\n");
        return p;
    }

    tr_obj *list = root.child;
    tr_obj *obj = nullptr;
    size_t idx = 1;
    for (size_t k = 0; k + 1 < dots; k++) {
        if (idx >= ncomps) {
            SEARCH_LOG(LVL_ERR, "Find params failed!\n");
            return nullptr;
        }
        const char *comp = comps[idx++];
        if (!list) {
            SEARCH_LOG(LVL_ERR, "layer search parameter path error\n");
            return nullptr;
        }
        obj = nullptr;
        for (tr_obj *o = list; o; o = o->next) {
            if (strcmp(o->name, comp) == 0) {
                obj = tr_is_template(o) ? nullptr : o;
                break;
            }
        }
        if (!obj) {
            SEARCH_LOG(LVL_ERR, "layer search parameter path error\n");
            return nullptr;
        }
        SEARCH_LOG(LVL_DEBUG, "string:%s\n", comp);
        list = obj->child;
    }
    if (partial) {
        SEARCH_LOG(LVL_DEBUG, "object search success\n");
        return obj;
    }
    tr_param *p = idx < ncomps ? find_param(obj, comps[idx]) : nullptr;
    if (!p) {
        SEARCH_LOG(LVL_ERR, "parameter in full path is not found\n");
        return nullptr;
    }
    SEARCH_LOG(LVL_DEBUG, "parameter in full path has find\n");
    return p;
}

#undef SEARCH_LOG

} // namespace

void *param_search(const char *path)
{
    return search_path(path, false);
}

void *param_lookup(const char *path)
{
    return search_path(path, true);
}
