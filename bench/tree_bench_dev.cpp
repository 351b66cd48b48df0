// Device library of the tree benchmark: every instance function reports
// instances 1..max, so the generated model gets all its instances at build.
#include "include/cwmpd/devlib.h"

// The benchmark's generated model uses these maxima.
extern "C" __attribute__((visibility("default"))) int bench_inst_table(int *instances, int *locate)
{
    (void)locate;
    for (int i = 0; i < 25; i++)
        instances[i] = i + 1;
    return 0;
}

extern "C" __attribute__((visibility("default"))) int bench_inst_sub(int *instances, int *locate)
{
    (void)locate;
    for (int i = 0; i < 10; i++)
        instances[i] = i + 1;
    return 0;
}
