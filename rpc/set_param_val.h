// SetParameterValues: checks every requested value against the tree, writes
// them through the device library, and answers with a Status or a fault 9003
// that lists each faulted parameter.
#pragma once

#include <cstdint>
#include <mxml.h>

struct Session;

// Called by the dispatcher with tree_lock held. 0 when a reply (response or
// fault) was built, -1 otherwise.
int process_set_param_val(Session &s, mxml_node_t *request);

// Pure checks, shared with the tests.
// Parameter type letter for the value of an xsi:type attribute ("xsd:int"
// gives 'i'; a value without prefix is compared whole); 0 when unsupported.
char soap_type_letter(const char *type_attr);
// Converts the text of a value of type 'i', 'u' or 'b' into its 32-bit form.
// 0, or 9007 when the text is not a valid value of that type (including
// decimal values outside the 32-bit range). For 'd' it only validates.
int parse_set_value(char type, const char *text, uint32_t *out);
// The count announced by an arrayType value ("cwmp:ParameterValueStruct[3]"):
// the count, -1 when '[' or ']' is missing, -2 when the text between them is
// not a decimal number that fits an int.
int parse_array_count(const char *array_type);
