// The device function binding: every call opens the device library, looks the
// function up, calls it and closes the library again.
#include "datamodel/dev_func.h"

#include <dlfcn.h>

#include "runtime/log.h"

#define LOG_FILE_TAG "TRF_param.c"

char dev_lib_path[DEV_LIB_PATH_SIZE];

namespace {

const char *loader_error()
{
    const char *e = dlerror();
    return e ? e : "unknown loader error";
}

// Closes the library, reporting whether the loader accepted it.
bool close_lib(DlHandle &lib)
{
    void *h = lib.release();
    return h == nullptr || dlclose(h) == 0;
}

} // namespace

int call_dev_func(const char *name, int a, void *b, void *c)
{
    DlHandle lib(dlopen(dev_lib_path, RTLD_LAZY));
    if (!lib) {
        LOG(LOG_ERR, LOG_M_TREE, "dlopen dll failed\n");
        LOG(LOG_ERR, LOG_M_TREE, "%s\n", loader_error());
        return -1;
    }
    dlerror();
    void *sym = dlsym(lib.get(), name ? name : "");
    if (!sym) {
        LOG(LOG_ERR, LOG_M_TREE, "ERROR : %s\n", loader_error());
        return -1;
    }
    auto fn = reinterpret_cast<devlib_call_fn>(sym);
    int result = fn(a, b, c);
    if (!close_lib(lib)) {
        LOG(LOG_ERR, LOG_M_TREE, "Close handle failed\n");
        return -1;
    }
    return result;
}

int dev_func(const char *name)
{
    void *sym = nullptr;
    DlHandle lib = dev_lib_lookup(name, &sym);
    if (!lib)
        return -1;
    auto fn = reinterpret_cast<devlib_void_fn>(sym);
    return fn();
}

DlHandle dev_lib_lookup(const char *name, void **sym, int log_module_no)
{
    *sym = nullptr;
    DlHandle lib(dlopen(dev_lib_path, RTLD_LAZY));
    if (!lib) {
        LOG(LOG_ERR, log_module_no, "%s\n", loader_error());
        return DlHandle();
    }
    dlerror();
    void *s = dlsym(lib.get(), name ? name : "");
    if (!s) {
        LOG(LOG_ERR, log_module_no, "%s\n", loader_error());
        return DlHandle();
    }
    *sym = s;
    return lib;
}
