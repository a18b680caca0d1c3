// Tests and benchmarks link the utility library like a program, which supplies
// this hook; here it does nothing, as in every program but mapmath.
#include "Q_status.h"

void Q_print_usage_and_exit() {}
