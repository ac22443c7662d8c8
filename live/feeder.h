// The feeder: what a BPF ring's reader does with each record it reads. The
// loader reads every CPU's ring on a thread of its own (live/loader.h) and
// hands each record over in ring order; the feeder plays it in the mirror on
// that same thread, at once. So each CPU's events keep their ring order, the
// CPUs play at once as the host ran them, and the BPF ring is the only queue
// between the programs and the engine: when the mirror falls behind, the
// programs find their ring full and count what they could not write.
//
//   live::mirror m;
//   live::feeder f(m, loader.ncpus());
//   loader.start([&](int cpu, std::span<const std::byte> rec) { f.play(cpu, rec.data(), rec.size()); });
//   loader.stop();  // the readers played everything committed, then ended
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "live/mirror.h"
#include "kernel/target.h"

namespace live {
ZERKA_TARGET_BEGIN

struct feeder_stats {
  uint64_t played = 0;     // records the mirror played
  uint64_t refused = 0;    // records that failed their checks (counted by the mirror by fault)
  uint64_t misplaced = 0;  // records naming another CPU than the ring they came from
};

class feeder {
 public:
  // Plays into m for rings 0 .. cpus.
  feeder(mirror& m, unsigned cpus);
  feeder(const feeder&) = delete;
  feeder& operator=(const feeder&) = delete;

  // Plays one record read from the ring of CPU `ring`; called by that ring's
  // reader alone, records in ring order. The programs write each record to
  // the ring of the CPU its header names: one that names another is refused
  // and counted (played, it would run on this thread as another CPU's event,
  // beside that CPU's own reader). False when it was not played.
  bool play(unsigned ring, const void* data, size_t len);

  feeder_stats stats() const;

 private:
  // One ring's counts, written by its reader alone, on a line of their own.
  struct alignas(64) counts {
    std::atomic<uint64_t> played{0}, refused{0}, misplaced{0};
  };
  mirror& m_;
  const unsigned cpus_;
  std::unique_ptr<counts[]> counts_;
};

// Wakes a thread waiting for work: the readers poke it once they played
// what a ring held, a printer once it made lines; a poke costs a look at a
// flag unless the thread sleeps.
//
//   const uint64_t m = w.mark();  // before looking for work
//   ...                           // the work found
//   w.wait(m, 20);                // returns at once if poked since the mark
class wakeup {
 public:
  wakeup();
  ~wakeup();
  wakeup(const wakeup&) = delete;
  wakeup& operator=(const wakeup&) = delete;

  void poke();
  uint64_t mark() const { return pokes_.load(); }
  // Sleeps until a poke after `mark`, at most ms milliseconds (a signal
  // caught ends it too).
  void wait(uint64_t mark, int ms);

 private:
  int fd_ = -1;  // an eventfd
  std::atomic<uint64_t> pokes_{0};
  std::atomic<bool> waiting_{false};
};

ZERKA_TARGET_END
}  // namespace live
