// GetParameterValues: reads the requested values from the device and answers
// with a typed ParameterValueStruct per parameter, or one CWMP fault.
#pragma once

#include <mxml.h>
#include <string>

struct tr_obj;
struct tr_param;

// Structs emitted for the current request.
extern int param_num;

// Called by the dispatcher with tree_lock held. 0 when a response or a fault
// was built, -1 when nothing could be built.
int process_get_param_val(mxml_node_t *request);

// Steps, each 0 or a CWMP fault code (9005, 9002, 9004): the structs of a
// name, or of one parameter, appended to the list's text.
int gen_param_node(std::string &list, const char *name);
int gen_param_struct(std::string &list, tr_param *param, const std::string &name);

// The xsi:type text of a parameter type letter, or nullptr for an unknown type.
const char *soap_type_of(char type);
