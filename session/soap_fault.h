// SOAP faults that the ACS returns for the agent's own requests.
#pragma once

#include <mxml.h>

struct Session;

// A Fault answering the Inform or a TransferComplete (the session's
// cwmp:ID says which): 8005 retries it, any other code gives it up. 0 the
// session goes on, -1 it ends.
int process_soap_fault(Session &s, mxml_node_t *element);
