// The lock of the parameter tree (start-up makes it anew before use).
#include "datamodel/tree_lock.h"

pthread_mutex_t tree_lock = PTHREAD_MUTEX_INITIALIZER;
