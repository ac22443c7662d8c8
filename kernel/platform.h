// The kernel facilities the engine calls, and nothing more. The engine reaches
// kernel state only through these declarations; kernel/sim/ implements them as
// a simulated machine, and a later backend implements them on a live kernel.
// Kernel objects are opaque here: a backend defines them, the engine only
// passes pointers to the accessors below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/abi_aarch64.h"

struct task_struct;  // defined by the backend

// The task and CPU the calling thread runs as.
task_struct* get_current();
int smp_processor_id();
