// The Inform that opens every session, and the InformResponse.
#pragma once

#include <mxml.h>

constexpr int INFORM_FIXED_PARAMS = 7;

struct inform_param_entry {
    char name[260];
    char value[256]; // text, or a 32-bit integer at its start
    char type;       // 's', 'i', 'u', 'b', 'd'
};

int init_inform();
int process_inform_resp(mxml_node_t *element);
int get_para_val(int index, inform_param_entry *record);
