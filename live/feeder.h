// The feeder: one queue and one thread per CPU of the mirrored machine. The
// thread that drains the BPF rings pushes each record into the queue of the
// record's CPU; that CPU's feeder thread plays the records in the order they
// were pushed, so each CPU's events keep their ring order while the CPUs play
// at once, as the host ran them.
//
//   live::mirror m;
//   live::feeder f(m);
//   f.push(data, len);   // from the ring callback, for every record
//   f.drain();           // everything pushed so far has been played
//   f.stop();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "live/mirror.h"
#include "kernel/target.h"

namespace live {
ZERKA_TARGET_BEGIN

struct feeder_stats {
  uint64_t pushed = 0;     // records queued
  uint64_t full_waits = 0; // pushes that found their queue full and waited
  uint64_t oversized = 0;  // records too long for a queue, dropped
  uint64_t refused = 0;    // records that failed their checks (counted by the mirror too)
};

class feeder {
 public:
  // A queue of queue_bytes (rounded up to a power of two) and a thread for
  // each possible CPU of the current machine. A record longer than a quarter
  // of a queue is dropped and counted.
  explicit feeder(mirror& m, size_t queue_bytes = size_t{4} << 20);
  ~feeder();  // stop()
  feeder(const feeder&) = delete;
  feeder& operator=(const feeder&) = delete;

  // Checks one record and copies it into its CPU's queue, waiting while the
  // queue is full. Records of one CPU are pushed by one thread at a time.
  // False when the record was not queued: it failed its checks (counted by
  // the mirror), it is oversized, or the feeder has stopped.
  bool push(const void* data, size_t len);
  // Waits until every record pushed so far has been played.
  void drain();
  // Plays what is queued, then ends the threads. Idempotent.
  void stop();

  feeder_stats stats() const;

 private:
  struct queue;
  void run(queue& q);
  mirror& m_;
  std::vector<std::unique_ptr<queue>> queues_;
  bool stopped_ = false;
};

ZERKA_TARGET_END
}  // namespace live
