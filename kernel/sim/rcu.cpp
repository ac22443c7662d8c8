// RCU, the tracepoint SRCU domain and the sleeping mutex of the simulated
// kernel, built on std::atomic so that ThreadSanitizer follows them. Readers
// take no lock: a reader publishes the grace-period number it entered under;
// synchronize_rcu opens a new period and waits until no reader is still
// inside an older one.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/platform.h"
#include "kernel/sim/context.h"
#include "kernel/sim/state.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace {

struct alignas(64) rcu_reader {  // a cache line each: every thread stores into its own
  std::atomic<uint64_t> period{0};  // 0 outside a read-side section
  int nesting = 0;
};

std::atomic<uint64_t> g_period{1};
std::mutex g_readers_lock;
std::vector<rcu_reader*>& readers() {
  static auto* v = new std::vector<rcu_reader*>;  // outlives every thread
  return *v;
}

struct reader_slot {
  rcu_reader* r = nullptr;
  rcu_reader* get() {
    if (!r) {
      r = new rcu_reader;
      std::lock_guard<std::mutex> g(g_readers_lock);
      readers().push_back(r);
    }
    return r;
  }
  ~reader_slot() {
    if (!r) return;
    std::lock_guard<std::mutex> g(g_readers_lock);
    auto& v = readers();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (*it == r) {
        v.erase(it);
        break;
      }
    delete r;
  }
};
thread_local reader_slot tl_reader;

std::mutex g_srcu_lock;

void wait_a_little(unsigned& spins) {
  if (++spins < 64)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

}  // namespace

void rcu_read_lock() {
  rcu_reader* r = tl_reader.get();
  if (r->nesting++ == 0) r->period.store(g_period.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
}

void rcu_read_unlock() {
  rcu_reader* r = tl_reader.r;
  if (!r || r->nesting <= 0) {
    std::fprintf(stderr, "sim: fatal: rcu_read_unlock without rcu_read_lock\n");
    std::abort();
  }
  if (--r->nesting == 0) r->period.store(0, std::memory_order_release);
}

void synchronize_rcu() {
  sim::detail::might_sleep("synchronize_rcu");
  rcu_reader* self = tl_reader.r;
  if (self && self->nesting > 0) {
    std::fprintf(stderr, "sim: fatal: synchronize_rcu inside an RCU read-side section\n");
    std::abort();
  }
  sim::detail::note_call("synchronize_rcu");
  uint64_t now = g_period.fetch_add(1, std::memory_order_seq_cst) + 1;
  std::lock_guard<std::mutex> g(g_readers_lock);
  for (rcu_reader* r : readers()) {
    unsigned spins = 0;
    for (;;) {
      uint64_t p = r->period.load(std::memory_order_seq_cst);
      if (p == 0 || p >= now) break;
      wait_a_little(spins);
    }
  }
}

srcu_struct tracepoint_srcu;

int srcu_read_lock(srcu_struct* s) {
  int idx = s->index.load(std::memory_order_seq_cst) & 1;
  s->readers[idx].fetch_add(1, std::memory_order_seq_cst);
  return idx;
}

void srcu_read_unlock(srcu_struct* s, int idx) { s->readers[idx].fetch_sub(1, std::memory_order_seq_cst); }

// Two flips of the index: a reader that read the old index just before the
// first flip is counted by the time the second wait ends.
void synchronize_srcu(srcu_struct* s) {
  sim::detail::might_sleep("synchronize_srcu");
  if (s == &tracepoint_srcu) sim::detail::note_call("synchronize_srcu");
  std::lock_guard<std::mutex> g(g_srcu_lock);
  for (int round = 0; round < 2; ++round) {
    int old = s->index.load(std::memory_order_seq_cst) & 1;
    s->index.store(old ^ 1, std::memory_order_seq_cst);
    unsigned spins = 0;
    while (s->readers[old].load(std::memory_order_seq_cst) != 0) wait_a_little(spins);
  }
}

// A mutex's owner is the thread holding it (each simulated thread runs as
// one task at a time; several threads may run as the boot task).
namespace {
thread_local char tl_mutex_owner;
const void* self_owner() { return &tl_mutex_owner; }
}  // namespace

void mutex_lock(mutex* m) {
  sim::detail::might_sleep("mutex_lock");
  if (m->owner.load(std::memory_order_relaxed) == self_owner()) {
    std::fprintf(stderr, "sim: fatal: mutex_lock of a mutex the thread already holds\n");
    std::abort();
  }
  int c = 0;
  if (!m->state.compare_exchange_strong(c, 1, std::memory_order_acquire)) {
    if (c != 2) c = m->state.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      m->state.wait(2, std::memory_order_relaxed);
      c = m->state.exchange(2, std::memory_order_acquire);
    }
  }
  m->owner.store(self_owner(), std::memory_order_relaxed);
}

void mutex_unlock(mutex* m) {
  if (m->owner.load(std::memory_order_relaxed) != self_owner()) {
    sim::detail::note_misuse("mutex_unlock by a thread that does not hold the mutex");
    return;
  }
  m->owner.store(nullptr, std::memory_order_relaxed);
  if (m->state.exchange(0, std::memory_order_release) == 2) m->state.notify_one();
}

void lockdep_assert_held(const mutex* m) {
  if (m->owner.load(std::memory_order_relaxed) != self_owner())
    sim::detail::note_misuse("lockdep_assert_held: the caller does not hold the mutex");
}

ZERKA_TARGET_END
