// The changed-parameter list: parameters whose value changed since the last
// acknowledged Inform, reported in the next Inform's ParameterList.
#pragma once

#include <pthread.h>

constexpr int CHANGED_PARAM_NAME_SIZE = 256;

struct param_list_node {
    char name[CHANGED_PARAM_NAME_SIZE];
    int sent; // 0 not yet reported; 1 in an Inform waiting for its response
    param_list_node *next;
    param_list_node *prev;
};

// Circular list with this sentinel; nodes appended at the end.
extern param_list_node changed_param_name_list; // GUARDED_BY(changed_param_name_list_lock)
extern pthread_mutex_t changed_param_name_list_lock;

int init_changed_param_name_list();
// Names longer than 255 characters are refused (-1), never cut: a cut path
// would name another parameter.
int add_changed_param(const char *name);
// Removes every node whose `sent` is 1.
int flush_changed_param_list();
void display_changed_param_name_list();
int count_changed_param_list();
// Drops every node whose name starts with prefix (the partial path of a
// deleted instance): a later Inform could not read their values.
void drop_changed_params_under(const char *prefix);

// A value change of each named parameter, by its notification attribute: 0
// nothing, 1 and 2 the parameter joins the changed list and "4 VALUE CHANGE"
// is queued. Result: -1 when a name is not a parameter of the tree (names
// before it stay done, no event is queued) or the list or event fails; else
// the highest notification met (0, 1 or 2). The caller posts SEM_INFORM on 2.
// REQUIRES: tree_lock held (it reads the tree's attributes).
int val_changed(const char *const *names, int count);
