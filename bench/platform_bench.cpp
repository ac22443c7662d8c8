// Cost of the platform calls on the event path, against a floor measured in
// the same run: an RCU read-side section (rcu_read_lock + rcu_read_unlock)
// and a per-CPU ring lookup, against two relaxed stores to a thread's own
// atomic word.
#include <benchmark/benchmark.h>

#include <atomic>

#include "kernel/platform.h"
#include "kernel/sim/machine.h"
#include "module/consumer.h"

namespace {

void BM_floor_two_relaxed_stores(benchmark::State& state) {
  static thread_local std::atomic<uint64_t> word{0};
  uint64_t v = 0;
  for (auto _ : state) {
    word.store(++v, std::memory_order_relaxed);
    word.store(0, std::memory_order_relaxed);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_floor_two_relaxed_stores);

void BM_rcu_read_section(benchmark::State& state) {
  for (auto _ : state) {
    rcu_read_lock();
    benchmark::ClobberMemory();
    rcu_read_unlock();
  }
}
BENCHMARK(BM_rcu_read_section);

void BM_per_cpu_ring_lookup(benchmark::State& state) {
  sim::machine m;
  cpu_ring* rings = alloc_percpu<cpu_ring>();
  int cpu = 0;
  for (auto _ : state) {
    cpu_ring* r = per_cpu_ptr(rings, cpu);
    benchmark::DoNotOptimize(r);
    cpu = (cpu + 1) & 3;
  }
  free_percpu(rings);
}
BENCHMARK(BM_per_cpu_ring_lookup);

}  // namespace
