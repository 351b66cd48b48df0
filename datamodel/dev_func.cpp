// The device function binding. A unit of work keeps one load of the library
// per thread and a cache of the names looked up in it; outside a unit every
// call is its own unit (open, look up, call, close).
#include "datamodel/dev_func.h"

#include <climits>
#include <deque>
#include <dlfcn.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "datamodel/TRF_param.h"
#include "runtime/log.h"

char dev_lib_path[DEV_LIB_PATH_SIZE];

namespace {

const char *loader_error()
{
    const char *e = dlerror();
    return e ? e : "unknown loader error";
}

// The calling thread's unit of work. The cache maps a name to its address
// (nullptr: looked up and missing), so a name costs one dlsym per unit.
struct Unit {
    int depth = 0;
    bool tried = false; // the library was loaded (or failed to) in this unit
    void *lib = nullptr;
    std::deque<std::string> names; // owns the text the cache keys view
    std::unordered_map<std::string_view, void *> syms;

    // A thread that ends inside a unit still gives its load back.
    ~Unit()
    {
        if (lib)
            locked_dlclose(lib);
    }

    void close()
    {
        syms.clear();
        names.clear();
        if (lib && locked_dlclose(lib) != 0)
            LOG(LVL_ERR, LOG_M_TREE, "closing device library %s failed: %s\n", dev_lib_path, loader_error());
        lib = nullptr;
        tried = false;
    }
};

thread_local Unit unit;

void *open_lib(int log_module_no)
{
    void *h = locked_dlopen(dev_lib_path, RTLD_LAZY);
    if (!h)
        LOG(LVL_ERR, log_module_no, "cannot load device library: %s\n", loader_error());
    return h;
}

void log_missing(const char *name, int log_module_no)
{
    dlerror(); // the loader's own text ("undefined symbol: ...") is not kept
    LOG(LVL_ERR, log_module_no, "device function %s missing from %s\n", name, dev_lib_path);
}

// The unit's load of the library, made on its first device call so that a
// unit which calls nothing loads nothing; null when it cannot be loaded.
void *unit_lib(int log_module_no)
{
    if (!unit.tried) {
        unit.tried = true;
        unit.lib = open_lib(log_module_no);
    }
    return unit.lib;
}

// Looks name up in the thread's open unit, which has the library loaded.
void *unit_symbol(const char *name)
{
    std::string_view key(name);
    auto it = unit.syms.find(key);
    if (it != unit.syms.end())
        return it->second;
    void *sym = dlsym(unit.lib, name);
    unit.names.emplace_back(key);
    unit.syms.emplace(std::string_view(unit.names.back()), sym);
    return sym;
}

// Resolves name for one call: in the thread's unit when it has the library
// loaded, else by loading it into *own (closed by the caller).
void *resolve(const char *name, DlHandle &own, int log_module_no)
{
    if (!name)
        name = "";
    if (unit.depth > 0 && unit_lib(log_module_no)) {
        void *sym = unit_symbol(name);
        if (!sym)
            log_missing(name, log_module_no);
        return sym;
    }
    own.reset(open_lib(log_module_no));
    if (!own)
        return nullptr;
    void *sym = dlsym(own.get(), name);
    if (!sym)
        log_missing(name, log_module_no);
    return sym;
}

} // namespace

int dev_lib_begin(void)
{
    if (unit.depth == INT_MAX) {
        LOG(LVL_ERR, LOG_M_TREE, "device library units nested too deep\n");
        return -1;
    }
    ++unit.depth;
    return 0;
}

void dev_lib_end(void)
{
    if (unit.depth <= 0) {
        LOG(LVL_ERR, LOG_M_TREE, "device library unit ended without a beginning\n");
        return;
    }
    if (--unit.depth == 0)
        unit.close();
}

int dev_lib_depth(void)
{
    return unit.depth;
}

int call_dev_func(const char *name, int a, void *b, void *c)
{
    DlHandle own;
    void *sym = resolve(name, own, LOG_M_TREE);
    if (!sym)
        return -1;
    int result = reinterpret_cast<devlib_call_fn>(sym)(a, b, c);
    void *h = own.release();
    if (h && locked_dlclose(h) != 0) {
        LOG(LVL_ERR, LOG_M_TREE, "closing device library %s failed: %s\n", dev_lib_path, loader_error());
        return -1;
    }
    return result;
}

int dev_func(const char *name)
{
    DlHandle own;
    void *sym = resolve(name, own, LOG_M_EVENT);
    if (!sym)
        return -1;
    return reinterpret_cast<devlib_void_fn>(sym)();
}

DlHandle dev_lib_lookup(const char *name, void **sym, int log_module_no)
{
    *sym = nullptr;
    DlHandle own;
    void *s = resolve(name, own, log_module_no);
    if (!s)
        return DlHandle();
    if (!own) {
        // In a unit: the handle adds a reference to the unit's load, so the
        // function stays valid even if the holder outlives the unit.
        own.reset(locked_dlopen(dev_lib_path, RTLD_LAZY | RTLD_NOLOAD));
        if (!own) {
            LOG(LVL_ERR, log_module_no, "cannot load device library: %s\n", loader_error());
            return DlHandle();
        }
    }
    *sym = s;
    return own;
}

int dev_lib_check(const char *const *names, int count, int log_module_no)
{
    DevLibScope scope;
    if (!unit_lib(log_module_no))
        return -1;
    int missing = 0;
    for (int i = 0; i < count; ++i) {
        if (!names[i] || !names[i][0])
            continue;
        bool seen = unit.syms.count(std::string_view(names[i])) != 0;
        if (!unit_symbol(names[i])) {
            ++missing;
            if (!seen)
                log_missing(names[i], log_module_no);
        }
    }
    return missing;
}

namespace {

// The fixed functions of param.xml's function list (the paths ca_cert,
// cl_cert and cl_key are not functions), with whether the agent needs them.
struct FixedFunc {
    const char *name;
    bool required;
};

} // namespace

int dev_lib_check_model(void)
{
    DevLibScope scope;
    if (!unit_lib(LOG_M_TREE)) {
        LOG(LVL_ERR, LOG_M_TREE, "device library %s cannot be loaded: every device call will fail\n", dev_lib_path);
        return -1;
    }
    const FixedFunc fixed[] = {
        {dev_funcs.install, true},
        {dev_funcs.manufacturer, true},
        {dev_funcs.oui, true},
        {dev_funcs.product_class, true},
        {dev_funcs.serial, true},
        {dev_funcs.param_key, false},
        {dev_funcs.upload_config, false},
        {dev_funcs.upload_log, false},
        {dev_funcs.flash_size, false},
        {dev_funcs.kill_apps, false},
        {dev_funcs.parse_image, false},
        {dev_funcs.write_config, false},
        {dev_funcs.write_web, false},
        {dev_funcs.write_firmware, false},
        {dev_funcs.reboot, false},
        {dev_funcs.wan, false},
        {dev_funcs.sys_cmd, false},
        {dev_funcs.factory_reset, false},
        {dev_funcs.diagnostic, false},
    };
    int required = 0, optional = 0;
    // Each missing name is logged once however many places name it.
    auto check = [&](const char *name, bool needed) {
        if (!name[0])
            return;
        bool seen = unit.syms.count(std::string_view(name)) != 0;
        if (unit_symbol(name))
            return;
        if (seen)
            return;
        log_missing(name, LOG_M_TREE);
        ++(needed ? required : optional);
    };
    for (const FixedFunc &f : fixed)
        check(f.name, f.required);
    // The tree, walked without recursion (its depth is param.xml's): the
    // stack holds at most one pending sibling and one child per level.
    std::vector<tr_obj *> stack{&root};
    while (!stack.empty()) {
        tr_obj *cur = stack.back();
        stack.pop_back();
        check(cur->obj_dev_func, false);
        check(cur->obj_instance_func, false);
        for (tr_param *p = cur->params; p; p = p->next)
            check(p->dev_func, true);
        if (cur->next)
            stack.push_back(cur->next);
        if (cur->child)
            stack.push_back(cur->child);
    }
    if (required || optional)
        LOG(LVL_ERR, LOG_M_TREE, "device library %s lacks %d required and %d optional functions\n", dev_lib_path,
            required, optional);
    return required;
}
