// GetRPCMethods: the response listing the methods the agent serves. Which
// methods those are is the dispatcher's knowledge (session/dispatch), which
// hands the names in; this floor only builds the envelope.
#pragma once

#include <mxml.h>

struct SoapOut;

// Appends a GetRPCMethodsResponse whose MethodList holds names[0..count-1]
// in that order. 0, or -1 when the envelope or the list could not be built
// (a half-built envelope is removed). count must be 0 or more; a null name
// is refused.
int gen_getrpc_method(SoapOut &out, const char *const *names, int count);
