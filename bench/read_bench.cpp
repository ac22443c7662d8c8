// Reading full rings through the consumer library: BM_read_events reads,
// decodes and renders as text every record of four full rings of mixed
// events; BM_floor_walk only walks the same records by their lengths and
// moves tail, the least any reader does. Each iteration refills the rings
// outside the timed part, so the iteration counts are fixed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "kernel/sim/events.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "kernel/trace_events.h"
#include "module/module.h"
#include "reader/consumer.h"
#include "reader/render.h"
#include "scenario/consumer_port.h"

namespace {

constexpr int CPUS = 4;
constexpr uint64_t RING = 1u << 20;
constexpr uint64_t T0 = 1700000000ull * 1000000000ull;

struct rig {
  std::unique_ptr<sim::machine> m;
  std::unique_ptr<sim::kernel_objects> objs;
  task_struct* me = nullptr;
  task_struct* app = nullptr;
  task_struct* idle = nullptr;
  std::unique_ptr<reader::consumer> c;
  uint64_t now = T0;

  rig() {
    sim::machine_config cfg;
    cfg.possible_cpus = CPUS;
    m = std::make_unique<sim::machine>(cfg);
    sim::insmod(g_zerka_module, "g_buffer_bytes_dim=" + std::to_string(RING));
    objs = std::make_unique<sim::kernel_objects>();
    me = sim::create_task(500, 500, "zerka");
    app = sim::create_task(100, 100, "app");
    sim::process_def ps;
    ps.argv = {"app", "--serve"};
    ps.envp = {"HOME=/root"};
    objs->setup_process(app, ps);
    app->mm_space->write_string(0x10000, "GET /index.html HTTP/1.1\r\nHost: example\r\n\r\n");
    idle = sim::create_task(0, 0, "swapper");
    sim::run_as as(me, 0);
    c = std::make_unique<reader::consumer>(sim::consumer_port());
    c->open();
    std::bitset<512> all;
    all.set();
    c->set_syscalls(all);
    c->set_tracepoints(0x1ff);
  }

  // A mix of reads with payload, routed and generic calls, context switches
  // and signals, round robin over the CPUs, until every ring refuses one.
  void fill() {
    sim::set_time(static_cast<ktime_t>(now));
    for (int round = 0;; ++round) {
      for (int cpu = 0; cpu < CPUS; ++cpu) {
        now += 100;
        sim::set_time(static_cast<ktime_t>(now));
        switch (round % 5) {
          case 0: sim::do_syscall(app, cpu, abi::NR_read, {3, 0x10000, 4096}, 43); break;
          case 1: sim::do_syscall(app, cpu, 174, {}, 0); break;   // getuid
          case 2: sim::do_syscall(app, cpu, 172, {}, 100); break;  // getpid: the generic event
          case 3: sim::context_switch(cpu, app, idle); break;
          case 4: sim::deliver_signal(app, cpu, 17, SEND_SIG_PRIV); break;
        }
      }
      bool all_full = true;
      for (int cpu = 0; cpu < CPUS; ++cpu)
        if (c->counters(cpu).n_drops_buffer == dropped[cpu]) all_full = false;
      if (all_full) break;
    }
    for (int cpu = 0; cpu < CPUS; ++cpu) dropped[cpu] = c->counters(cpu).n_drops_buffer;
  }
  uint64_t dropped[CPUS] = {};
};

rig& the_rig() {
  static rig* r = new rig;  // lives for the whole run: the machine is torn down at exit
  return *r;
}

void BM_read_events(benchmark::State& state) {
  rig& r = the_rig();
  sim::run_as as(r.me, 0);
  std::string line;
  uint64_t events = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    r.fill();
    state.ResumeTiming();
    reader::read_item it;
    while (r.c->next(&it)) {
      line.clear();
      reader::render_options ro;
      ro.cpu = it.cpu;
      ro.threads = &r.c->threads();
      reader::append_text(line, it.ev, ro);
      bytes += line.size();
      ++events;
    }
    r.c->release();
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(events));
  state.counters["text_bytes_per_event"] = events ? static_cast<double>(bytes) / static_cast<double>(events) : 0;
}
BENCHMARK(BM_read_events)->Unit(benchmark::kMillisecond)->Iterations(30);

// The same read without rendering: what the library itself costs.
void BM_read_decode_only(benchmark::State& state) {
  rig& r = the_rig();
  sim::run_as as(r.me, 0);
  uint64_t events = 0, sum = 0;
  for (auto _ : state) {
    state.PauseTiming();
    r.fill();
    state.ResumeTiming();
    reader::read_item it;
    while (r.c->next(&it)) {
      sum += it.ev.nparams;
      ++events;
    }
    r.c->release();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(events));
}
BENCHMARK(BM_read_decode_only)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_floor_walk(benchmark::State& state) {
  rig& r = the_rig();
  sim::run_as as(r.me, 0);
  uint64_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    r.fill();
    state.ResumeTiming();
    for (int cpu = 0; cpu < CPUS; ++cpu) {
      ring_info* info = r.c->info_page(cpu);
      const uint8_t* data = r.c->ring_data(cpu);
      uint32_t t = read_once(info->tail);
      const uint32_t h = smp_load_acquire(info->head);
      while (t != h) {
        uint32_t len;
        std::memcpy(&len, data + t + 16, sizeof len);
        t = static_cast<uint32_t>((t + len) % RING);
        ++events;
      }
      smp_store_release(info->tail, t);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(events));
}
BENCHMARK(BM_floor_walk)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
