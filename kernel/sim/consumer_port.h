// The consumer library's device port on the simulated machine: open, ioctl,
// mmap, munmap and close run as the calling thread's current task, and the
// scratch area for ioctl arguments lies in that task's user memory.
#pragma once

#include "kernel/target.h"
#include "reader/consumer.h"

ZERKA_TARGET_BEGIN

namespace sim {

reader::device_port consumer_port();

}  // namespace sim

ZERKA_TARGET_END
