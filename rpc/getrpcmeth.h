// GetRPCMethods: the fixed list of methods the agent serves.
#pragma once

#include <mxml.h>

int process_getrpc(mxml_node_t *request);
int gen_getrpc_method();
