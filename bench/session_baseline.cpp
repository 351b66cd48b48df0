// Baseline for the idle-memory figure: a process linked with the same
// libraries as cwmpd (XML, threads, dynamic loading, the store) that touches
// each of them once and then waits, so that its resident set is the floor
// that cwmpd's own memory is measured against.
//
//   session_baseline [THREADS]
//
// THREADS (default 1) counts the main thread: the others are started and
// wait too, so the floor holds the same number of threads (stacks and all)
// as the agent it is compared with.
#include <cstdlib>
#include <dlfcn.h>
#include <mxml.h>
#include <pthread.h>
#include <unistd.h>

#include "torvo.h"

namespace {

void *wait_forever(void *)
{
    for (;;)
        pause();
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    mxml_node_t *doc = mxmlNewXML("1.0");
    mxmlDelete(doc);
    volatile auto keep_torvo = &open_torvo;
    volatile auto keep_dl = &dlopen;
    (void)keep_torvo;
    (void)keep_dl;
    int threads = argc > 1 ? atoi(argv[1]) : 1;
    for (int i = 1; i < threads && i < 64; i++) {
        pthread_t t;
        if (pthread_create(&t, nullptr, wait_forever, nullptr) != 0)
            return 1;
    }
    for (;;)
        pause();
}
