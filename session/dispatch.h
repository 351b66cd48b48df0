// RPC dispatch: the method element of an incoming envelope goes to its
// handler by name; unknown or not yet served methods get CWMP fault 9000.
// The same table is the list that GetRPCMethods answers with.
#pragma once

#include <mxml.h>

struct Session;

// A handler builds its answer in the session's outgoing document.
using rpc_handler_fn = int (*)(Session &s, mxml_node_t *method);

// One row per method name.
struct rpc_dispatch_entry {
    const char *name;
    rpc_handler_fn handler;      // null: not served yet (fault 9000)
    bool tree_locked;            // run under tree_lock
    // An ACS request: answered with a response envelope (adding one to
    // the session's cpe_env_num on success) and, once it has a handler, listed by
    // GetRPCMethods. False for the ACS's answers to the agent's requests.
    bool counts_response;
    const char *missing_reason;  // logged when handler is null
};

int process_method(Session &s, mxml_node_t *method);
// The row for a method name, or null.
const rpc_dispatch_entry *find_rpc_entry(const char *name);
// The whole table: its first row, with the number of rows in *count.
const rpc_dispatch_entry *rpc_dispatch_rows(int *count);

// GetRPCMethods handler: lists the ACS requests that have a handler, in
// table order, so that no listed method is ever answered with fault 9000.
int process_getrpc(Session &s, mxml_node_t *request);
// The names process_getrpc lists, at most cap of them, into names; the
// number written. Exposed for the tests.
int served_rpc_methods(const char **names, int cap);
