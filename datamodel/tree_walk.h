// One walk over the parameter tree for every RPC that lists a subtree
// (GetParameterNames, GetParameterValues, Get/SetParameterAttributes), and
// the one test of what a template is.
//
// The walk is iterative: its depth in the C stack is constant, whatever the
// number of instances or siblings (the pending sibling lists sit on the
// heap), so a table of thousands of instances fits a 128 KiB thread stack.
#pragma once

#include <cstring>

#include "datamodel/TRF_param.h"

// The template instance "0" of a multi-instance object: the model of new
// instances, never listed, searched or counted as an instance.
inline bool tr_is_template(const tr_obj *obj)
{
    return obj && strcmp(obj->name, "0") == 0;
}

// An instance of a multi-instance object ("1", "27", ...), the template
// excluded.
inline bool tr_is_instance(const tr_obj *obj)
{
    return obj && obj->name[0] >= '0' && obj->name[0] <= '9' && !tr_is_template(obj);
}

// Called for each object with its partial path ("...Host.1."). 0 goes on;
// any other value stops the walk, which returns it.
typedef int (*tr_obj_visit_fn)(tr_obj *obj, const char *path, void *ctx);
// Called for each parameter with its full name. 0 goes on; any other value
// stops the walk, which returns it.
typedef int (*tr_param_visit_fn)(tr_param *param, const char *name, void *ctx);

// Visits obj itself under path (its partial path, ending with '.'), then
// every object below it. Templates, and everything below them, are left out.
//
// Order (the RPCs' wire order, which ACSs and tests rely on): a list of
// sibling objects is visited front to back, and only then are their child
// lists walked, the last sibling's first:
//   A, B, C, then C's subtree, then B's, then A's.
//
// 0 when everything was visited, fn's non-zero result when it stopped the
// walk, -1 (with a log line) when obj or path is null or memory ran out.
int tr_walk_objects(tr_obj *obj, const char *path, tr_obj_visit_fn fn, void *ctx);

// Visits the parameters of every object tr_walk_objects visits, in that
// order, each object's parameters in list order, with their full names
// (path + ... + parameter name). Same results.
int tr_walk_params(tr_obj *obj, const char *path, tr_param_visit_fn fn, void *ctx);
