// A device library for the data model tests: instance functions with fixed
// answers, so that start-up instance discovery can be checked exactly.
#include "include/cwmpd/devlib.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

// Reports 1, 0, 3, 0: instances 1 and 3 with gaps.
FAKE_EXPORT int inst_gaps(int *instances, int *locate)
{
    (void)locate;
    instances[0] = 1;
    instances[1] = 0;
    instances[2] = 3;
    instances[3] = 0;
    return 0;
}

// Nested lists depend on the enclosing instance: below 1 there is 2, below
// 3 there are 1 and 2.
FAKE_EXPORT int inst_nested(int *instances, int *locate)
{
    if (locate[0] == 1) {
        instances[0] = 2;
    } else if (locate[0] == 3) {
        instances[0] = 1;
        instances[1] = 2;
    }
    return 0;
}

FAKE_EXPORT int inst_fail(int *instances, int *locate)
{
    (void)locate;
    instances[0] = 5;
    return -1;
}

FAKE_EXPORT int get_any(int op, void *value, void *locate)
{
    (void)op;
    (void)value;
    (void)locate;
    return 0;
}
