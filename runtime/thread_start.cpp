#include "runtime/thread_start.h"

#include <cstring>
#include <pthread.h>

#include "runtime/log.h"

int start_detached_thread(const char *name, void *(*fn)(void *), void *arg, int log_module)
{
    pthread_t t;
    int rc = pthread_create(&t, nullptr, fn, arg);
    if (rc != 0) {
        LOG(LVL_ERR, log_module, "cannot start thread %s: %s\n", name, strerror(rc));
        return -1;
    }
    // Named and then detached: until the detach the handle stays valid even
    // if the thread has already ended.
    char short_name[16];
    strncpy(short_name, name, sizeof short_name - 1);
    short_name[sizeof short_name - 1] = '\0';
    pthread_setname_np(t, short_name); // a name is a convenience: its failure is not one
    pthread_detach(t);
    return 0;
}
