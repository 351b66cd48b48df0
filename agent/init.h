// The start-up sequence run by main before the event loop: paths, logger,
// shared locks and semaphores, data model and settings.
#pragma once

#include "datamodel/tree_lock.h"

// Runs the start-up steps in order; 0, or -1 at the first failing step.
int init_cpe();

// True once init_cpe has opened the log, so that a caller reporting a failed
// start-up knows whether its message can reach the log.
bool init_log_ready();
