// The simulated kernel's io_uring_setup sizes (see facility_calls.h).
#include "kernel/sim/facility_calls.h"

#include <bit>

// Works out both ring sizes in locals and writes them back only after the last check has passed,
// so a refusal leaves the block untouched.
ZERKA_TARGET_BEGIN

namespace sim {

bool io_uring_setup_params(uint32_t entries, abi::io_uring_params* p) {
  const bool clamp = p->flags & abi::IORING_SETUP_CLAMP_;
  if (entries == 0) return false;
  if (entries > IORING_MAX_ENTRIES) {
    if (!clamp) return false;
    entries = IORING_MAX_ENTRIES;
  }
  const uint32_t sq = std::bit_ceil(entries);
  uint32_t cq = 2 * sq;
  if (p->flags & abi::IORING_SETUP_CQSIZE_) {
    uint32_t want = p->cq_entries;
    if (want == 0) return false;
    if (want > IORING_MAX_CQ_ENTRIES) {
      if (!clamp) return false;
      want = IORING_MAX_CQ_ENTRIES;
    }
    cq = std::bit_ceil(want);
    // With entries 100, sq is 128: a wanted 100 rounds up to 128 and passes, a wanted 64 is
    // refused.
    if (cq < sq) return false;
  }
  p->sq_entries = sq;
  p->cq_entries = cq;
  return true;
}

}  // namespace sim

ZERKA_TARGET_END
