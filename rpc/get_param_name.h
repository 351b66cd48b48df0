// GetParameterNames: browses the parameter tree (no device call) and lists
// names with their Writable flag.
#pragma once

#include <mxml.h>
#include <string>

struct Session;
struct tr_obj;

// Called by the dispatcher with tree_lock held. 0 when a response or a fault
// was built in the session's outgoing document, -1 otherwise.
int process_getparamname(Session &s, mxml_node_t *request);
