// The engine under concurrency: every CPU is a real thread making system
// calls, context switches and signal deliveries into its own rings, while
// consumer threads open, map, configure, drain and close over and over. Every
// record read must decode against the schema, belong to the CPU whose ring
// holds it, carry intact payload bytes, and come in time order; a consumer
// freed while probes run must never be touched again (ASan and TSan watch;
// probes hold their read side now and then, so a missing grace period meets
// one still inside).
// Bounded by wall time, so it stays short under the sanitizers too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/fillers_table.h"
#include "kernel/sim/events.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "module/consumer.h"
#include "module/ioctl.h"
#include "module/tracepoints.h"
#include "reader/decode.h"
#include "schema/event_schema.h"
#include "schema/uapi.h"
#include "tests/support/fixture.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int CPUS = 4;
constexpr int CONSUMERS = 3;
constexpr size_t RING = 16384;
constexpr auto RUN_TIME = std::chrono::milliseconds(1500);
constexpr uint64_t READ_BUF = 0x10000;
constexpr uint32_t READ_LEN = 64;
constexpr int32_t CPU_TASK_BASE = 100;

// Failures found by any thread; the first few messages are kept.
struct findings {
  std::atomic<uint64_t> records{0}, faults{0};
  std::mutex lock;
  std::vector<std::string> messages;
  void fault(const std::string& m) {
    if (faults.fetch_add(1) < 8) {
      std::lock_guard<std::mutex> g(lock);
      messages.push_back(m);
    }
  }
};

bool has_filler(uint32_t type) { return g_ppm_events[type].callback != nullptr; }

// System-call numbers whose events all have fillers (unrouted numbers give
// the generic event), so that nothing is dropped for want of one.
std::vector<long> recordable_numbers() {
  std::vector<long> out;
  for (uint32_t n = 0; n < SYSCALL_TABLE_SIZE; ++n) {
    if (n == abi::NR_read) continue;  // its records carry the payload checks
    const syscall_route& r = g_syscall_table[n];
    if (r.flags & UF_USED) {
      if (!has_filler(r.exit_event)) continue;
      if ((n == abi::NR_openat || n == abi::NR_connect) && !has_filler(r.enter_event)) continue;
    }
    out.push_back(static_cast<long>(n));
  }
  return out;
}

// One CPU: its own task, making events as fast as it can.
void run_cpu(int cpu, task_struct* self, task_struct* peer, clock_type::time_point deadline) {
  const bool switches = has_filler(152), signals = has_filler(232);
  const std::vector<long> numbers = recordable_numbers();
  abi::kernel_siginfo info{};
  info.signo = abi::SIGNO_TERM;
  info.pid = CPU_TASK_BASE + cpu;
  uint64_t seq = 0;
  uint8_t payload[READ_LEN];
  while (clock_type::now() < deadline) {
    for (int burst = 0; burst < 64; ++burst, ++seq) {
      std::memset(payload, static_cast<int>(seq & 0xff), sizeof payload);
      self->mm_space->write(READ_BUF, payload, sizeof payload);
      sim::do_syscall(self, cpu, abi::NR_read, {seq & 0xffff, READ_BUF, READ_LEN, 0, 0, 0}, READ_LEN);
      sim::do_syscall(self, cpu, numbers[seq % numbers.size()], {}, 0);  // routed and generic alike
      sim::do_syscall(self, cpu, abi::NR_getsockname, {3, 0, 0, 0, 0, 0}, 0);
      if (switches && seq % 4 == 0) sim::context_switch(cpu, self, peer);
      if (signals && seq % 8 == 0) sim::deliver_signal(self, cpu, abi::SIGNO_TERM, seq % 16 ? &info : SEND_SIG_NOINFO);
    }
  }
}

struct mapped_ring {
  ring_info* info = nullptr;
  const char* data = nullptr;
  uint64_t last_ts = 0;
};

// Reads what is between tail and head, checking every record.
void drain(int cpu, mapped_ring& r, findings& f) {
  uint32_t tail = read_once(r.info->tail);
  const uint32_t head = smp_load_acquire(r.info->head);
  if (head >= RING || tail >= RING) {
    f.fault("CPU " + std::to_string(cpu) + ": head " + std::to_string(head) + " tail " + std::to_string(tail));
    return;
  }
  while (tail != head) {
    const size_t avail = head > tail ? head - tail : RING - tail + head;
    reader::decoded_event ev;
    reader::decode_error err = reader::decode_event(r.data + tail, avail, &ev);
    if (!err.ok()) {
      f.fault("CPU " + std::to_string(cpu) + " at " + std::to_string(tail) + ": " + reader::describe(err));
      return;
    }
    f.records.fetch_add(1, std::memory_order_relaxed);
    if (ev.tid != CPU_TASK_BASE + cpu)
      f.fault("event " + std::to_string(ev.type) + " of task " + std::to_string(ev.tid) + " in the ring of CPU " +
              std::to_string(cpu));
    if (ev.ts < r.last_ts) f.fault("time went back in the ring of CPU " + std::to_string(cpu));
    r.last_ts = ev.ts;
    if (ev.type == 7) {  // read: res, data, fd, size; the data bytes all equal fd's low byte
      const auto& data = ev.params[1];
      const uint64_t fd = ev.params[2].as_uint();
      bool intact = ev.params[0].as_int() == READ_LEN && ev.params[3].as_uint() == READ_LEN;
      for (uint32_t i = 0; i < data.len; ++i) intact &= data.data[i] == static_cast<uint8_t>(fd & 0xff);
      if (!intact) {
        std::string d;
        for (uint32_t i = 0; i < data.len; ++i) d += std::to_string(data.data[i]) + ",";
        f.fault("torn read record on CPU " + std::to_string(cpu) + " res " + std::to_string(ev.params[0].as_int()) +
                " fd " + std::to_string(fd) + " size " + std::to_string(ev.params[3].as_uint()) + " data " + d);
      }
    } else if (ev.type == 1) {  // generic: the portable code of its number
      const uint64_t nr = ev.params[1].as_uint();
      if (nr >= SYSCALL_TABLE_SIZE || ev.params[0].as_uint() != g_syscall_table[nr].sc_code)
        f.fault("generic record with a wrong code on CPU " + std::to_string(cpu));
    }
    tail = static_cast<uint32_t>((tail + ev.len) % RING);
  }
  smp_store_release(r.info->tail, tail);
}

// One consumer thread: consumers that come and go, configured at random.
void run_consumer(int k, clock_type::time_point deadline, findings& f) {
  task_struct* task = sim::create_task(500 + k, 500 + k, "consumer");
  task->mm_space->map(0x800000, 64 * PAGE_SIZE);
  std::mt19937 rng(static_cast<unsigned>(k) * 7919u + 1);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  while (clock_type::now() < deadline) {
    zt::user u(task);
    std::vector<mapped_ring> rings(CPUS);
    bool ok = true;
    for (int c = 0; c < CPUS && ok; ++c) {
      // Another consumer thread may hold the last free slot for a moment.
      if (u.open(c) < 0) {
        ok = false;
        break;
      }
      ok = u.map_info(c, &rings[c].info) == 0 && u.map_data(c, RING, &rings[c].data) == 0;
    }
    if (!ok) {
      std::this_thread::yield();
      continue;
    }
    const int rounds = 1 + static_cast<int>(pick(6));
    for (int round = 0; round < rounds && clock_type::now() < deadline; ++round) {
      // Settings: system calls, tracepoints, snapshot length, dropping mode.
      for (int i = 0; i < 24; ++i) {
        const unsigned cmd = pick(3) ? PPM_IOCTL_ENABLE_SYSCALL : PPM_IOCTL_DISABLE_SYSCALL;
        u.ioctl(0, cmd, pick(2) ? abi::NR_read : pick(512));
      }
      u.ioctl(0, pick(4) ? PPM_IOCTL_ENABLE_TP : PPM_IOCTL_DISABLE_TP, pick(KMOD_PROG_COUNT));
      u.ioctl(0, PPM_IOCTL_ENABLE_TP, TP_SYS_EXIT);
      u.ioctl(0, PPM_IOCTL_SET_SNAPLEN, pick(3) ? pick(100) : 65000);
      if (pick(3) == 0)
        u.ioctl(0, PPM_IOCTL_ENABLE_DROPPING_MODE, 1u << pick(8));
      else
        u.ioctl(0, PPM_IOCTL_DISABLE_DROPPING_MODE, 0);
      if (pick(8) == 0) u.ioctl(0, PPM_IOCTL_GET_PROCLIST, 0x800000);  // max_entries 0: only the count
      for (int d = 0; d < 20; ++d) {
        for (int c = 0; c < CPUS; ++c) drain(c, rings[c], f);
        std::this_thread::yield();
      }
    }
    // Closing: the rings go one by one; the last close frees the consumer
    // while the CPUs keep firing.
  }
}

TEST(engine_stress, CpusAndConsumersRunTogether) {
  zt::machine_options opts;
  opts.cpus = CPUS;
  opts.params = "g_buffer_bytes_dim=16384";
  opts.read_side_hold_us = 200;
  zt::loaded_machine m(opts);
  ASSERT_EQ(m.load_result(), 0);

  std::vector<task_struct*> cpu_tasks, peers;
  for (int c = 0; c < CPUS; ++c) {
    cpu_tasks.push_back(sim::create_task(CPU_TASK_BASE + c, CPU_TASK_BASE + c, "cpu" + std::to_string(c)));
    peers.push_back(sim::create_task(CPU_TASK_BASE + 50 + c, CPU_TASK_BASE + 50 + c, "peer"));
    cpu_tasks.back()->mm_space->map(READ_BUF, PAGE_SIZE);
  }

  findings f;
  const auto deadline = clock_type::now() + RUN_TIME;
  std::vector<std::thread> threads;
  for (int c = 0; c < CPUS; ++c)
    threads.emplace_back(run_cpu, c, cpu_tasks[static_cast<size_t>(c)], peers[static_cast<size_t>(c)], deadline);
  for (int k = 0; k < CONSUMERS; ++k) threads.emplace_back(run_consumer, k, deadline, std::ref(f));
  for (auto& t : threads) t.join();

  for (const auto& msg : f.messages) ADD_FAILURE() << msg;
  EXPECT_EQ(f.faults.load(), 0u);
  EXPECT_GT(f.records.load(), 0u) << "no record was read at all";
  // Every consumer is gone: the load state is back.
  EXPECT_TRUE(zt::consumers().empty());
  EXPECT_EQ(g_tracepoints_attached, 0u);
  for (uint32_t r : g_tracepoints_refs) EXPECT_EQ(r, 0u);
  EXPECT_EQ(sim::outstanding().probes, 0);
  std::printf("records read: %llu, log lines: %zu\n", static_cast<unsigned long long>(f.records.load()),
              sim::log().size());
}

}  // namespace

namespace {

// Two threads making events on the same CPU take turns: the CPU is held while
// probes run, so the recorder never meets itself on that ring (no event lost
// to its re-entry guard), and the ring sees every event once.
TEST(engine_stress, ThreadsSharingACpuTakeTurns) {
  zt::machine_options opts;
  opts.cpus = 2;
  opts.params = "g_buffer_bytes_dim=1048576";
  zt::loaded_machine m(opts);
  ASSERT_EQ(m.load_result(), 0);
  zt::user u(sim::create_task(500, 500, "consumer"));
  ASSERT_EQ(u.open_all(), 0);
  ring_info* info = nullptr;
  ASSERT_EQ(u.map_info(1, &info), 0);
  ASSERT_EQ(u.ioctl(0, PPM_IOCTL_ENABLE_SYSCALL, abi::NR_io_setup), 0);
  ASSERT_EQ(u.ioctl(0, PPM_IOCTL_ENABLE_TP, TP_SYS_EXIT), 0);

  constexpr int PER_THREAD = 3000;
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k) {
    task_struct* t = sim::create_task(100 + k, 100 + k, "worker");
    threads.emplace_back([t] {
      for (int i = 0; i < PER_THREAD; ++i) sim::do_syscall(t, 1, abi::NR_io_setup, {}, 0);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_once(info->n_preemptions), 0u);
  EXPECT_EQ(read_once(info->n_evts), 2u * PER_THREAD);
  EXPECT_EQ(read_once(info->n_drops_buffer), 0u);
}

}  // namespace
