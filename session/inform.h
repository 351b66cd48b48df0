// The Inform that opens every session, and the InformResponse.
#pragma once

#include <mxml.h>

constexpr int INFORM_FIXED_PARAMS = 7;

struct inform_param_entry {
    char name[260];
    char value[256]; // text, or a 32-bit integer at its start
    char type;       // 's', 'i', 'u', 'b', 'd'
};

struct Session;

// Builds the Inform in the session's outgoing document: 0 or -1 (a fault
// envelope is built instead when the device cannot be read).
int init_inform(Session &s);
// InformResponse: takes MaxEnvelopes and marks the Inform answered.
int process_inform_resp(Session &s, mxml_node_t *element);
int get_para_val(int index, inform_param_entry *record);
