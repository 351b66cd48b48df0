// Fuzzes loading param.xml from a hostile file: the marked stretch, the XML
// parse, the tree build, the library list and the path-length pruning, as
// start-up runs them (the device is not asked for instances: that needs a
// device library). Every name in the tree must be terminated inside its
// field, and once pruned no path reaches TR_PATH_SIZE. The tree is released
// after every input.
#include <cstring>
#include <string>

#include "datamodel/tree_internal.h"
#include "fuzz_file.h"
#include "fuzz_util.h"
#include "runtime/global_res.h"
#include "runtime/xml_find.h"

namespace {

template <size_t N>
bool terminated(const char (&f)[N])
{
    return memchr(f, '\0', N) != nullptr;
}

bool check_params(const tr_obj *obj, const std::string &path, bool pruned)
{
    for (const tr_param *p = obj->params; p; p = p->next) {
        if (!terminated(p->name) || !terminated(p->dev_func) || !terminated(p->access_list) || p->parent != obj)
            return false;
        std::string full = path + p->name;
        if (pruned) {
            if (full.size() >= static_cast<size_t>(TR_PATH_SIZE))
                return false;
            param_search(full.c_str()); // any answer; the search must cope with any tree
        }
    }
    return true;
}

// obj, its siblings and everything below; parent_path ends with '.' (or is
// empty at the top).
bool check_level(const tr_obj *obj, const std::string &parent_path, const tr_obj *parent, bool pruned)
{
    for (; obj; obj = obj->next) {
        if (!terminated(obj->name) || !terminated(obj->obj_dev_func) || !terminated(obj->obj_instance_func) ||
            obj->parent != parent)
            return false;
        std::string path = parent_path + obj->name + ".";
        if (pruned) {
            if (path.size() >= static_cast<size_t>(TR_PATH_SIZE))
                return false;
            param_search(path.c_str());
        }
        if (!check_params(obj, path, pruned) || !check_level(obj->child, path, obj, pruned))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    fuzz_set_path(g_paths.param_conf, "param.xml");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_write_file(g_paths.param_conf, data, size);
    reset_object_tree();
    XmlTree doc = load_param_file(g_paths.param_conf);
    if (!doc)
        return 0;
    mxml_node_t *first = xml_find_element(doc.get(), doc.get(), "obj", MXML_DESCEND);
    if (first) {
        bool built = create_param_tree(&root, first) == 0 && get_dev_func_name(doc.get()) == 0;
        if (built) {
            for (tr_obj *top = &root; top; top = top->next)
                prune_long_paths(top);
        }
        if (!check_level(&root, "", nullptr, built))
            __builtin_trap();
        for (const char *g : {dev_lib_path, dev_funcs.install, dev_funcs.reboot, dev_funcs.diagnostic, dev_funcs.wan})
            if (!memchr(g, '\0', DEV_FUNC_NAME_SIZE))
                __builtin_trap();
    }
    doc.reset();
    reset_object_tree();
    return 0;
}
