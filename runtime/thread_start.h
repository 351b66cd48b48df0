// The one way the agent starts a thread: detached (it lives as long as it
// runs; nobody joins it), named for ps and the debugger, its failure logged
// with the reason.
#pragma once

// Starts fn(arg) on a detached thread called name (at most 15 characters
// are kept). 0, or -1 with "cannot start thread <name>: <reason>" logged
// under log_module.
int start_detached_thread(const char *name, void *(*fn)(void *), void *arg, int log_module);
