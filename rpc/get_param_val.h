// GetParameterValues: reads the requested values from the device and answers
// with a typed ParameterValueStruct per parameter, or one CWMP fault.
#pragma once

#include <mxml.h>
#include <string>

#include "rpc/rpc_xml.h"

struct Session;
struct tr_obj;
struct tr_param;

// Called by the dispatcher with tree_lock held. 0 when a response or a fault
// was built in the session's outgoing document, -1 when nothing could be
// built.
int process_get_param_val(Session &s, mxml_node_t *request);

// The answer's list as it is written: its text, its bytes against the
// message ceiling, and how many structs it holds.
struct ValueList {
    std::string text;
    AnswerBudget budget;
    int param_num = 0;
};

// Steps, each 0 or a CWMP fault code (9005, 9002, 9004): the structs of a
// name, or of one parameter, appended to the list.
int gen_param_node(ValueList &list, const char *name);
int gen_param_struct(ValueList &list, tr_param *param, const std::string &name);

// The xsi:type text of a parameter type letter, or nullptr for an unknown type.
const char *soap_type_of(char type);
