// Calls into the device function library (the interface is the public header
// cwmpd/devlib.h). The library at dev_lib_path is opened once per unit of
// work: a caller brackets one RPC, one Inform, one task or one control-channel
// command with dev_lib_begin()/dev_lib_end() (or a DevLibScope), and every
// call in between uses that one load, each name looked up at most once. With
// no scope open on the calling thread a call opens, looks up and closes the
// library by itself, as a one-call unit.
#pragma once

#include <cstdlib> // handles.h uses free() without including it

#include "include/cwmpd/devlib.h"
#include "runtime/handles.h"
#include "runtime/log.h"

// Capacity of dev_lib_path (49 characters and the NUL), the same as every
// device function name global of the tree loader.
constexpr int DEV_LIB_PATH_SIZE = 50;

// Path of the device function library; filled from param.xml by the tree
// loader (the `lib` entry) at start-up before the threads start, read-only
// after. Defined in dev_func.cpp.
extern char dev_lib_path[DEV_LIB_PATH_SIZE];

// Opens a unit of work on the calling thread. Scopes nest by count: only the
// outermost one counts, so a handler may open one without knowing whether
// its caller did. The library is loaded on the unit's first device call (a
// unit that calls nothing loads nothing) and each name is looked up once per
// unit; when it cannot be loaded, every call in the unit tries to load it by
// itself and fails as such, with a log line. 0; -1 only when scopes are
// nested beyond INT_MAX, in which case no dev_lib_end() is due.
int dev_lib_begin(void);
// Closes the unit opened by the matching dev_lib_begin() on the same thread;
// the outermost end closes the library, so a library replaced meanwhile is
// used from the next unit on.
void dev_lib_end(void);
// Depth of the calling thread's scopes (0: none open).
int dev_lib_depth(void);

// One unit of work for the lifetime of the object.
struct DevLibScope {
    DevLibScope() : ok_(dev_lib_begin() == 0) {}
    ~DevLibScope()
    {
        if (ok_)
            dev_lib_end();
    }
    DevLibScope(const DevLibScope &) = delete;
    DevLibScope &operator=(const DevLibScope &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// Calls name(a, b, c) (shape devlib_call_fn) and returns its result; -1 when
// the library cannot be loaded, the name is not found or unloading fails.
int call_dev_func(const char *name, int a, void *b, void *c);

// Calls name() (shape devlib_void_fn) and returns its result; -1 when the
// library cannot be loaded or the name is not found.
int dev_func(const char *name);

// For users that call a function of another shape (cwmpd/devlib.h): looks
// name up in the library at dev_lib_path (in the thread's open unit when
// there is one). On failure logs "device function <name> missing from
// <path>" or the loader's error text under the caller's log module and
// returns an empty handle; sym is then null. The library stays loaded while
// the returned handle lives.
DlHandle dev_lib_lookup(const char *name, void **sym, int log_module_no = LOG_M_EVENT);

// Looks each of names[0..count) up once in the library (empty names are
// skipped) and logs every missing one by name. Returns the number missing,
// or -1 when the library cannot be loaded at all.
int dev_lib_check(const char *const *names, int count, int log_module_no = LOG_M_TREE);

// The start-up check, once the tree is built: looks up every function that
// param.xml names (the fixed list and every parameter and object of the
// tree) in one load and logs each missing one by name, once. Required are
// install, manu, oui, class, serial and the parameter functions; the rest is
// optional (cwmpd/devlib.h says what the agent does without each). Returns
// the number of required functions missing, or -1 when the library cannot be
// loaded. Start-up goes on either way: the ACS still reaches the agent and
// gets a fault for what the library lacks.
int dev_lib_check_model(void);
