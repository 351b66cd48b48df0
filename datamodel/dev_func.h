// Calls into the device function library: the library at dev_lib_path is
// opened with lazy binding, the function looked up, called, and the library
// closed again on every call, so the library keeps nothing in memory.
#pragma once

#include <cstdlib> // handles.h uses free() without including it

#include "datamodel/devlib_abi.h"
#include "runtime/handles.h"
#include "runtime/log.h"

// Capacity of dev_lib_path (49 characters and the NUL), the same as every
// device function name global of the tree loader.
constexpr int DEV_LIB_PATH_SIZE = 50;

// Path of the device function library; filled from param.xml by the tree
// loader (the `lib` entry). Defined in dev_func.cpp.
extern char dev_lib_path[DEV_LIB_PATH_SIZE];

// Calls name(a, b, c) (shape devlib_call_fn) and returns its result; -1 when
// the library cannot be loaded, the name is not found or unloading fails.
int call_dev_func(const char *name, int a, void *b, void *c);

// Calls name() (shape devlib_void_fn) and returns its result; -1 when the
// library cannot be loaded or the name is not found.
int dev_func(const char *name);

// For users that call a function of another shape (devlib_abi.h): opens the
// library at dev_lib_path and looks name up. On failure logs the loader's
// error text ("%s\n", under the caller's log module) and returns an empty
// handle; sym is then null. The library stays loaded while the returned
// handle lives.
DlHandle dev_lib_lookup(const char *name, void **sym, int log_module_no = LOG_M_EVENT);
