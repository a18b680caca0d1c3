// Prints the install root that the analysis library computes for the running
// program; tests copy it under a temporary bin/linux/ and start it there.
#include <cstdio>

#include "libkzm.h"

int main()
{
    printf("ROOT=%s\n", get_kzm_s_dir());
    return 0;
}
