#include "kernel/sim/task.h"
