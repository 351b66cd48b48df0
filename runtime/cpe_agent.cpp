// cwmpd's main: the command line and the start-up sequence.
#include <cstdio>

#include "runtime/global_res.h"

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    if (init_conf_path() != 0) {
        printf("Invoke init_conf_path() failed\n");
        return -1;
    }
    return -1;
}
