// The feeder of live/feeder.h: the ring's CPU checked against the record's,
// the record played, the outcome counted per ring.
#include "live/feeder.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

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

wakeup::wakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

wakeup::~wakeup() {
  if (fd_ >= 0) close(fd_);
}

void wakeup::poke() {
  // seq_cst: the count is ordered before the look at waiting_, as wait()
  // orders waiting_ before its look at the count: one of them sees the other.
  pokes_.fetch_add(1);
  if (waiting_.load() && waiting_.exchange(false)) {
    const uint64_t one = 1;
    ssize_t n = write(fd_, &one, sizeof one);
    (void)n;
  }
}

void wakeup::wait(uint64_t mark, int ms) {
  waiting_.store(true);
  if (pokes_.load() == mark) {
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, ms);
  }
  waiting_.store(false);
  // A poke that came as the wait ended leaves a count: taken now, it would
  // only end the next wait early.
  uint64_t v = 0;
  ssize_t n = read(fd_, &v, sizeof v);
  (void)n;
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
