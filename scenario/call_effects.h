// What the memory, limit, identity, tracing and prctl calls of a scenario
// change or store before their return is recorded, so that their exit events
// read what a kernel would leave: mappings and memory figures, limits stored
// for the caller or taken from it, new ids, the ids, limits, names and peeked
// words the kernel writes to the caller's memory, the sizes io_uring_setup
// fills in.
#pragma once

#include <cstdint>
#include <functional>

#include "kernel/sim/events.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN
struct task_struct;
namespace sim {
class kernel_objects;
}
ZERKA_TARGET_END

namespace scenario {

// The effects of a call of t that returned ret; find gives a live task by
// its thread id (null for none).
void call_effects(sim::kernel_objects& objs, task_struct* t, long nr, const sim::syscall_args& args, int64_t ret,
                  const std::function<task_struct*(int32_t)>& find);

}  // namespace scenario
