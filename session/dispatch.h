// RPC dispatch: the method element of an incoming envelope goes to its
// handler by name; unknown or not yet served methods get CWMP fault 9000.
#pragma once

#include <mxml.h>

using rpc_handler_fn = int (*)(mxml_node_t *method);

// One row per method name.
struct rpc_dispatch_entry {
    const char *name;
    rpc_handler_fn handler;      // null: not served yet (fault 9000)
    bool tree_locked;            // run under tree_lock
    bool counts_response;        // adds one to cpe_env_num on success
    const char *missing_reason;  // logged when handler is null
};

int process_method(mxml_node_t *method);
// The row for a method name, or null.
const rpc_dispatch_entry *find_rpc_entry(const char *name);
