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
