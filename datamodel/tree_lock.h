// The lock of the parameter tree and the attribute file.
#pragma once

#include <pthread.h>

// Guards the parameter tree and the attribute file; taken before the
// event-list or changed-list lock wherever two are held. Held by the
// dispatcher around every parameter RPC, by the Inform while it reads the
// tree, and by the control channel around every message.
extern pthread_mutex_t tree_lock;
