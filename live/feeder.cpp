// Per-CPU queues of raw records and the threads that play them. Each queue is
// a ring of bytes with one producer and one consumer: an entry is its length
// (4 bytes, then 4 of padding) and the record, padded to 8; an entry that
// would run past the end of the ring leaves a skip mark and starts over at the
// beginning. Positions only grow; the producer publishes head, the consumer
// tail. A thread that finds nothing to do sleeps on a condition variable and
// says so in a flag the other side reads after publishing, so a busy queue
// makes no wake-up calls.
#include "live/feeder.h"

#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "kernel/platform.h"
#include "kernel/target.h"

namespace live {
ZERKA_TARGET_BEGIN

namespace {
constexpr uint32_t SKIP_MARK = 0xffffffffu;
constexpr size_t ENTRY_HEAD = 8;
constexpr size_t pad8(size_t n) { return (n + 7) & ~size_t{7}; }
constexpr int SPINS = 64;
}  // namespace

struct feeder::queue {
  explicit queue(size_t bytes) : cap(bytes), words(new uint64_t[bytes / 8]) {}
  const size_t cap;
  std::unique_ptr<uint64_t[]> words;
  uint8_t* buf() { return reinterpret_cast<uint8_t*>(words.get()); }

  std::atomic<uint64_t> head{0};  // written by the producer
  std::atomic<uint64_t> tail{0};  // written by the consumer

  std::mutex lock;
  std::condition_variable data_cv;  // the consumer waits for records
  std::condition_variable room_cv;  // producers and drain() wait for room or progress
  std::atomic<bool> consumer_sleeping{false};
  std::atomic<int> room_waiters{0};
  std::atomic<bool> stop{false};

  std::atomic<uint64_t> pushed{0}, full_waits{0}, oversized{0}, refused{0};
  std::thread th;

  void wake_consumer() {
    if (consumer_sleeping.load()) {
      std::lock_guard<std::mutex> g(lock);
      data_cv.notify_one();
    }
  }
  void wake_waiters() {
    if (room_waiters.load() > 0) {
      std::lock_guard<std::mutex> g(lock);
      room_cv.notify_all();
    }
  }
  // Waits until pred holds; pred reads positions the consumer publishes.
  template <class Pred>
  void wait_for_consumer(Pred pred) {
    for (int i = 0; i < SPINS; ++i) {
      if (pred()) return;
      std::this_thread::yield();
    }
    std::unique_lock<std::mutex> g(lock);
    room_waiters.fetch_add(1);
    room_cv.wait(g, pred);
    room_waiters.fetch_sub(1);
  }
};

feeder::feeder(mirror& m, size_t queue_bytes) : m_(m) {
  size_t cap = 4096;
  while (cap < queue_bytes) cap *= 2;
  const int cpus = nr_cpu_ids();
  for (int c = 0; c < cpus; ++c) queues_.push_back(std::make_unique<queue>(cap));
  for (auto& q : queues_) q->th = std::thread([this, qp = q.get()] { run(*qp); });
}

feeder::~feeder() { stop(); }

bool feeder::push(const void* data, size_t len) {
  uint32_t cpu = 0;
  const record_fault f = m_.precheck(data, len, &cpu);
  if (f != record_fault::none) {
    m_.count_fault(f);
    if (!queues_.empty()) queues_[0]->refused.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  queue& q = *queues_[cpu];
  if (q.stop.load()) return false;
  // Only the record's own bytes travel; what the ring handed over past them
  // is not part of it.
  uint32_t rec = 0;
  std::memcpy(&rec, static_cast<const uint8_t*>(data) + offsetof(zk_record_header, size), sizeof rec);  // the header's size, checked above
  const size_t need = ENTRY_HEAD + pad8(rec);
  if (need > q.cap / 4) {
    q.oversized.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  uint64_t h = q.head.load(std::memory_order_relaxed);
  const size_t off = h & (q.cap - 1);
  const size_t skip = off + need > q.cap ? q.cap - off : 0;
  // seq_cst loads: ordered after the count of waiters (see wait_for_consumer).
  const auto has_room = [&] { return q.cap - (h - q.tail.load()) >= skip + need; };
  if (!has_room()) {
    q.full_waits.fetch_add(1, std::memory_order_relaxed);
    q.wait_for_consumer(has_room);
  }
  uint8_t* b = q.buf();
  if (skip) {
    std::memcpy(b + off, &SKIP_MARK, sizeof SKIP_MARK);
    h += skip;
  }
  const size_t at = h & (q.cap - 1);
  std::memcpy(b + at, &rec, sizeof rec);
  std::memcpy(b + at + ENTRY_HEAD, data, rec);
  q.head.store(h + need);  // seq_cst: ordered before the read of consumer_sleeping
  q.pushed.fetch_add(1, std::memory_order_relaxed);
  q.wake_consumer();
  return true;
}

void feeder::run(queue& q) {
  uint8_t* b = q.buf();
  for (;;) {
    uint64_t t = q.tail.load(std::memory_order_relaxed);
    if (t == q.head.load(std::memory_order_acquire)) {
      bool more = false;
      for (int i = 0; i < SPINS && !more; ++i) {
        std::this_thread::yield();
        more = t != q.head.load(std::memory_order_acquire);
      }
      if (!more) {
        std::unique_lock<std::mutex> g(q.lock);
        q.consumer_sleeping.store(true);  // seq_cst: ordered before the read of head
        q.data_cv.wait(g, [&] { return q.head.load() != t || q.stop.load(); });
        q.consumer_sleeping.store(false);
        if (q.head.load() == t) return;  // stopped, and nothing left
      }
      continue;
    }
    const size_t off = t & (q.cap - 1);
    uint32_t n = 0;
    std::memcpy(&n, b + off, sizeof n);
    if (n == SKIP_MARK) {
      q.tail.store(t + (q.cap - off), std::memory_order_release);
      continue;
    }
    m_.play(b + off + ENTRY_HEAD, n);
    q.tail.store(t + ENTRY_HEAD + pad8(n));  // seq_cst: ordered before the read of room_waiters
    q.wake_waiters();
  }
}

void feeder::drain() {
  for (auto& qp : queues_) {
    queue& q = *qp;
    const uint64_t target = q.head.load();
    q.wait_for_consumer([&] { return q.tail.load() >= target; });
  }
}

void feeder::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& q : queues_) {
    std::lock_guard<std::mutex> g(q->lock);
    q->stop.store(true);
    q->data_cv.notify_one();
  }
  for (auto& q : queues_)
    if (q->th.joinable()) q->th.join();
}

feeder_stats feeder::stats() const {
  feeder_stats st;
  for (const auto& q : queues_) {
    st.pushed += q->pushed.load();
    st.full_waits += q->full_waits.load();
    st.oversized += q->oversized.load();
    st.refused += q->refused.load();
  }
  return st;
}

ZERKA_TARGET_END
}  // namespace live
