// What the kernel-facility calls of the simulated kernel leave in the
// caller's memory before their return is recorded: the parameter block an
// io_uring_setup fills in.
#pragma once

#include <cstdint>

#include "kernel/abi.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace sim {

// Largest ring an io_uring_setup accepts without IORING_SETUP_CLAMP.
inline constexpr uint32_t IORING_MAX_ENTRIES = 32768;
inline constexpr uint32_t IORING_MAX_CQ_ENTRIES = 2 * IORING_MAX_ENTRIES;

// The parameter block after a successful io_uring_setup(entries, given): the
// submission ring has entries rounded up to a power of two, the completion
// ring twice that, or with IORING_SETUP_CQSIZE the caller's cq_entries
// rounded up (IORING_SETUP_CLAMP brings both within their largest sizes).
// Everything else is as the caller gave it. False when the kernel would
// refuse the sizes (-EINVAL): nothing is filled in then.
bool io_uring_setup_params(uint32_t entries, abi::io_uring_params* p);

}  // namespace sim

ZERKA_TARGET_END
