// AddObject and DeleteObject: instances of multi-instance objects are created
// and removed by the device, then mirrored in the tree and attri.conf.
#pragma once

#include <mxml.h>

struct Session;

constexpr int OBJECT_NAME_SIZE = 256;
constexpr int PARAMETER_KEY_SIZE = 36;
// A ParameterKey is a string of at most 32 characters.
constexpr int PARAMETER_KEY_MAX = 32;

// Called by the dispatcher with tree_lock held; 0 when a response or a fault
// was built, -1 otherwise.
int process_addobj(Session &s, mxml_node_t *request);
int process_delobj(Session &s, mxml_node_t *request);

// Reads ObjectName and ParameterKey into their buffers. 0; -1 when an
// argument is missing, ObjectName is empty or does not fit; -2 when the
// ParameterKey is longer than PARAMETER_KEY_MAX (answered with 9003 before
// the device is asked to change anything).
int get_argument_val(mxml_node_t *request, char (&object_name)[OBJECT_NAME_SIZE],
                     char (&parameter_key)[PARAMETER_KEY_SIZE]);

// Stores the ParameterKey through the device: 0 stored, 1 a fault reply was
// built, -1 no reply could be built.
int set_param_key_device(Session &s, int status, const char *parameter_key, const char *method);
