// The mirror's per-record path: raw records as the BPF programs write them
// (live/facts.h), played into the simulated machine as live capture plays
// them, by one thread per CPU, each CPU's records in order. The workload is
// a storm of getpid calls by the threads of one process, one thread per CPU
// (an enter and an exit record per call), with a context switch record now
// and then; one consumer takes every call and tracepoint, and each player
// empties its own CPU's ring as it goes. The floor is the least any player
// does with a record: copying its bytes once. Run with 1 and 12 threads:
// records played per second, and the ratio to the floor, show how the
// per-record work scales across CPUs. The second workload (the _fds pair) is
// a storm of openat, read and close calls, whose records carry descriptor
// facts: the file's path, and a connected socket's facts and names.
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
constexpr long NR_OPENAT = 56, NR_CLOSE = 57, NR_READ = 63;  // and of these
constexpr int FILE_FD = 3, SOCKET_FD = 4;
constexpr uint64_t PATH_AT = 0x7f0000001000, BUF_AT = 0x7f0000002000;

// The records of one round of the openat/read storm on a CPU: open a file,
// read it and a connected socket, close the file.
std::vector<std::vector<uint8_t>> fd_round(uint32_t tid, uint32_t cpu, uint64_t ts) {
  const std::string path = "/srv/data/cpu" + std::to_string(cpu) + "/table.db";
  const zt::raw_fact file = zt::file_fact(FILE_FD, path, 1000 + cpu, 0x800001, 0100644, 0xef53);
  std::vector<uint8_t> local(16), peer(16);  // sockaddr_in
  local[0] = peer[0] = 2;
  local[2] = 0x1f, local[3] = 0x90, local[4] = 10, local[7] = 1;
  peer[2] = 0xc3, peer[3] = 0x50, peer[4] = 10, peer[7] = 2;
  zt::raw_fact so = zt::socket_fact(SOCKET_FD, 2, local, peer);
  so.f.ino = 5000 + cpu;
  so.f.i_mode = 0140777;
  so.f.s_magic = 0x534f434b;
  so.sock.sport = 0x901f;
  so.sock.dport = 0x50c3;
  so.sock.daddr = 0x0200000a;
  const std::vector<uint8_t> data(64, 'x');
  auto rec = [&](uint16_t kind, long nr, std::initializer_list<uint64_t> args, int64_t ret, uint64_t at) {
    return zt::syscall_record(kind, tid, PID, nr, args, ret, cpu, at, "storm");
  };
  const uint64_t AT_FDCWD = static_cast<uint64_t>(-100);
  std::vector<std::vector<uint8_t>> out;
  out.push_back(rec(ZK_REC_SYS_ENTER, NR_OPENAT, {AT_FDCWD, PATH_AT, 0, 0}, 0, ts).string(PATH_AT, path).bytes());
  out.push_back(
      rec(ZK_REC_SYS_EXIT, NR_OPENAT, {AT_FDCWD, PATH_AT, 0, 0}, FILE_FD, ts + 100).string(PATH_AT, path).fd(file).bytes());
  const zt::raw_fact& sock = so;
  for (const zt::raw_fact* f : {&file, &sock}) {
    const uint64_t fd = static_cast<uint64_t>(f->f.fd);
    out.push_back(rec(ZK_REC_SYS_ENTER, NR_READ, {fd, BUF_AT, 4096}, 0, ts + 200).fd(*f).bytes());
    out.push_back(rec(ZK_REC_SYS_EXIT, NR_READ, {fd, BUF_AT, 4096}, 64, ts + 300).region(BUF_AT, data).fd(*f).bytes());
  }
  out.push_back(rec(ZK_REC_SYS_ENTER, NR_CLOSE, {FILE_FD}, 0, ts + 400).fd(file).bytes());
  out.push_back(rec(ZK_REC_SYS_EXIT, NR_CLOSE, {FILE_FD}, 0, ts + 500).bytes());
  return out;
}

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
  // Each CPU's records: one round of calls and a switch; and the same with
  // the openat/read storm's calls.
  std::vector<std::vector<std::vector<uint8_t>>> records, fd_records;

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
    fd_records.resize(CPUS);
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
      for (int i = 0; i < SWITCH_EVERY; ++i)
        for (auto& r : fd_round(tid, cpu, zt::RAW_TS + i * 1000)) fd_records[cpu].push_back(std::move(r));
      fd_records[cpu].push_back(sw.bytes());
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

void play(benchmark::State& state, const std::vector<std::vector<std::vector<uint8_t>>>& all) {
  world& w = the_world();
  const int cpu = state.thread_index();
  const auto& recs = all[static_cast<size_t>(cpu)];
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
void copy(benchmark::State& state, const std::vector<std::vector<std::vector<uint8_t>>>& all) {
  const auto& recs = all[static_cast<size_t>(state.thread_index())];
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

void BM_play(benchmark::State& state) { play(state, the_world().records); }
void BM_copy(benchmark::State& state) { copy(state, the_world().records); }
void BM_play_fds(benchmark::State& state) { play(state, the_world().fd_records); }
void BM_copy_fds(benchmark::State& state) { copy(state, the_world().fd_records); }

BENCHMARK(BM_copy)->Threads(1)->Threads(CPUS)->UseRealTime();
BENCHMARK(BM_play)->Threads(1)->Threads(CPUS)->UseRealTime();
BENCHMARK(BM_copy_fds)->Threads(1)->Threads(CPUS)->UseRealTime();
BENCHMARK(BM_play_fds)->Threads(1)->Threads(CPUS)->UseRealTime();

}  // namespace
