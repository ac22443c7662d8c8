// The simulated task; the machine (kernel/sim/machine.cpp) creates and owns
// every task.
#include "kernel/sim/task.h"
