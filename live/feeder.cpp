// The feeder of live/feeder.h: the ring's CPU checked against the record's,
// the record played, the outcome counted per ring.
#include "live/feeder.h"

#include <cstring>

namespace live {
ZERKA_TARGET_BEGIN

feeder::feeder(mirror& m, unsigned cpus) : m_(m), cpus_(cpus), counts_(new counts[cpus ? cpus : 1]) {}

bool feeder::play(unsigned ring, const void* data, size_t len) {
  counts& c = counts_[ring < cpus_ ? ring : 0];
  // The header's CPU, where a header is: anything shorter the mirror refuses
  // and names itself.
  if (len >= sizeof(zk_record_header)) {
    uint32_t cpu = 0;
    std::memcpy(&cpu, static_cast<const uint8_t*>(data) + offsetof(zk_record_header, cpu), sizeof cpu);
    if (cpu != ring || ring >= cpus_) {
      c.misplaced.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  if (m_.play(data, len) != record_fault::none) {
    c.refused.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  c.played.fetch_add(1, std::memory_order_relaxed);
  return true;
}

feeder_stats feeder::stats() const {
  feeder_stats st;
  for (unsigned k = 0; k < (cpus_ ? cpus_ : 1); ++k) {
    st.played += counts_[k].played.load(std::memory_order_relaxed);
    st.refused += counts_[k].refused.load(std::memory_order_relaxed);
    st.misplaced += counts_[k].misplaced.load(std::memory_order_relaxed);
  }
  return st;
}

ZERKA_TARGET_END
}  // namespace live
