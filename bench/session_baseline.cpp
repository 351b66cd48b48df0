// Baseline for the idle-memory figure: a process linked with the same
// libraries as cwmpd (XML, threads, dynamic loading, the store) that touches
// each of them once and then waits, so that its resident set is the floor
// that cwmpd's own memory is measured against.
#include <dlfcn.h>
#include <mxml.h>
#include <pthread.h>
#include <unistd.h>

#include "torvo.h"

int main()
{
    mxml_node_t *doc = mxmlNewXML("1.0");
    mxmlDelete(doc);
    volatile auto keep_torvo = &open_torvo;
    volatile auto keep_dl = &dlopen;
    volatile auto keep_thread = &pthread_create;
    (void)keep_torvo;
    (void)keep_dl;
    (void)keep_thread;
    for (;;)
        pause();
}
