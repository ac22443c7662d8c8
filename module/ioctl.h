// The control interface's own helpers; the memory formats of its arguments
// and the version words are shared with user space (schema/uapi.h). The
// handler itself, ppm_ioctl, is declared with the module frame.
#pragma once

#include <cstdint>

#include "kernel/target.h"
#include "schema/uapi.h"

ZERKA_TARGET_BEGIN

// Nanoseconds to clock ticks of 1/100 second, truncated.
constexpr uint64_t nsec_to_clock_t(uint64_t ns) { return ns / 10000000; }

ZERKA_TARGET_END
