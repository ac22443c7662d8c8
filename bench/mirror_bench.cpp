// The mirror's per-record path: raw records as the BPF programs write them
// (live/facts.h), played into the simulated machine as live capture plays
// them, by one thread per CPU, each CPU's records in order. The workload is
// a storm of getpid calls by the threads of one process, one thread per CPU
// (an enter and an exit record per call), with a context switch record now
// and then; one consumer takes every call and tracepoint, and each player
// empties its own CPU's ring as it goes. The floor is the least any player
// does with a record: copying its bytes once. Run with 1 and 12 threads:
// records played per second, and the ratio to the floor, show how the
// per-record work scales across CPUs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/abi.h"
#include "kernel/platform.h"
#include "kernel/sim/machine.h"
#include "live/facts_proc.h"
#include "live/mirror.h"
#include "live/process_feed.h"
#include "module/consumer.h"
#include "module/module.h"
#include "schema/uapi.h"
#include "tests/support/mirror_records.h"

namespace {

constexpr int CPUS = 12;
constexpr uint32_t PID = 4000;
constexpr int SWITCH_EVERY = 16;  // calls between two switch records of a CPU
constexpr long NR_GETPID = 172;    // the target's (AArch64) number of getpid

struct world {
  sim::machine machine{[] {
    sim::machine_config c;
    c.possible_cpus = CPUS;
    return c;
  }()};
  task_struct* reader = nullptr;
  capture_consumer* consumer = nullptr;
  std::unique_ptr<live::mirror> mirror;
  std::unique_ptr<live::process_feed> feed;
  // Each CPU's records: one round of calls and a switch.
  std::vector<std::vector<std::vector<uint8_t>>> records;

  world() {
    if (sim::insmod(g_zerka_module, "g_buffer_bytes_dim=8388608") != 0) std::abort();
    reader = sim::create_task(900, 900, "reader");
    {
      sim::run_as as(reader, 0);
      for (int c = 0; c < CPUS; ++c)
        if (sim::user_open("/dev/zerka" + std::to_string(c)) < 0) std::abort();
    }
    consumer = container_of(g_consumer_list.next.load(), capture_consumer, node);
    consumer->tracepoints_attached.store((1u << TP_SYS_ENTER) | (1u << TP_SYS_EXIT) | (1u << TP_SCHED_SWITCH));
    for (auto& w : consumer->syscalls_mask) w.store(~uint64_t{0});
    mirror = std::make_unique<live::mirror>();
    feed = std::make_unique<live::process_feed>(*mirror);
    records.resize(CPUS);
    for (uint32_t cpu = 0; cpu < CPUS; ++cpu) {
      const uint32_t tid = PID + cpu;
      for (int i = 0; i < SWITCH_EVERY; ++i) {
        const uint64_t ts = zt::RAW_TS + i * 1000;
        records[cpu].push_back(
            zt::syscall_record(ZK_REC_SYS_ENTER, tid, PID, NR_GETPID, {}, 0, cpu, ts, "storm").bytes());
        records[cpu].push_back(
            zt::syscall_record(ZK_REC_SYS_EXIT, tid, PID, NR_GETPID, {}, PID, cpu, ts + 500, "storm").bytes());
      }
      zt::raw_record sw = zt::syscall_record(ZK_REC_SWITCH, tid, PID, -1, {}, 0, cpu, zt::RAW_TS + 999'000, "storm");
      zk_switch_facts f{};
      f.next_tid = tid;
      f.next_pid = PID;
      f.total_vm = 2048;
      f.rss_anon = 300;
      sw.tail.resize(sizeof f);
      std::memcpy(sw.tail.data(), &f, sizeof f);
      records[cpu].push_back(sw.bytes());
    }
  }
  // The reader has read everything CPU cpu's ring holds.
  void drain(int cpu) {
    cpu_ring* r = per_cpu_ptr(consumer->ring_buffers, cpu);
    smp_store_release(r->info->tail, smp_load_acquire(r->info->head));
  }
};

world& the_world() {
  static world w;
  return w;
}

void BM_play(benchmark::State& state) {
  world& w = the_world();
  const int cpu = state.thread_index();
  const auto& recs = w.records[static_cast<size_t>(cpu)];
  uint64_t n = 0;
  for (auto _ : state) {
    for (const auto& r : recs)
      if (w.mirror->play(r.data(), r.size()) != live::record_fault::none) state.SkipWithError("record not played");
    w.drain(cpu);
    n += recs.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

// The floor: each record's bytes copied once.
void BM_copy(benchmark::State& state) {
  world& w = the_world();
  const auto& recs = w.records[static_cast<size_t>(state.thread_index())];
  std::vector<uint8_t> to(4096);
  uint64_t n = 0;
  for (auto _ : state) {
    for (const auto& r : recs) {
      std::memcpy(to.data(), r.data(), r.size());
      benchmark::ClobberMemory();
    }
    n += recs.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

BENCHMARK(BM_copy)->Threads(1)->Threads(CPUS)->UseRealTime();
BENCHMARK(BM_play)->Threads(1)->Threads(CPUS)->UseRealTime();

}  // namespace
