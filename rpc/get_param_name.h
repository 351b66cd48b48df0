// GetParameterNames: browses the parameter tree (no device call) and lists
// names with their Writable flag.
#pragma once

#include <mxml.h>
#include <string>

struct tr_obj;

// ParameterInfoStructs emitted for the current request.
extern int size;

// Called by the dispatcher with tree_lock held. 0 when a response or a fault
// was built, -1 otherwise.
int process_getparamname(mxml_node_t *request);
