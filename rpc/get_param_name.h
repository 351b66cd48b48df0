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

// Emits obj, its siblings and everything below (templates left out), siblings
// before children. 0 or 9002.
int get_param_obj_path(tr_obj *obj, const std::string &prefix, mxml_node_t *list);
