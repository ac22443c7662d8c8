// What the exit-filler benchmarks share: a process in the simulated machine
// with a consumer keeping 80 bytes of payload, the filler context the
// recorder would prepare for one call, and the two runs each call is timed
// by: the filler alone, and the floor that copies the finished record's
// bytes from a prebuilt buffer into the same place.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "capture/fillers.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"
#include "module/consumer.h"
#include "schema/event_schema.h"

namespace filler_bench {

struct world {
  sim::machine machine;
  sim::kernel_objects objs;
  task_struct* task = nullptr;
  capture_consumer consumer{};
  abi::pt_regs regs{};
  std::vector<uint8_t> rec = std::vector<uint8_t>(70000);
  std::vector<uint8_t> scratch = std::vector<uint8_t>(SCRATCH_SIZE);

  explicit world(const char* comm) {
    task = sim::create_task(100, 100, comm);
    objs.setup_process(task, sim::process_def{});
    consumer.snaplen = 80;
  }

  filler_args args(uint32_t type, int64_t ret, std::initializer_list<uint64_t> sc) {
    filler_args a{};
    const event_desc& row = g_event_info[type];
    a.rec_consumer = &consumer;
    a.rec_lens = rec.data() + EVENT_HEADER_SIZE;
    a.rec_room = static_cast<uint32_t>(rec.size() - EVENT_HEADER_SIZE);
    a.nargs = row.nparams;
    a.data_off = 2 * row.nparams;
    a.data_left = a.rec_room - a.data_off;
    a.evt_type = type;
    a.evt = &row;
    a.scratch = scratch.data();
    a.sc_nr = -1;
    regs.regs[0] = static_cast<uint64_t>(ret);
    a.sc_regs = &regs;
    size_t k = 0;
    for (uint64_t v : sc) a.sc_args[k++] = v;
    return a;
  }
};

// One call: its exit event, filler, result and arguments.
struct call {
  uint32_t type;
  filler_fn fn;
  int64_t ret;
  std::initializer_list<uint64_t> args;
};

inline void run_filler(benchmark::State& state, world& x, const call& c) {
  sim::run_as as(x.task, 0);
  uint32_t len = 0;
  for (auto _ : state) {
    filler_args a = x.args(c.type, c.ret, c.args);
    if (c.fn(&a) != FILL_OK) state.SkipWithError("filler failed");
    len = a.data_off;
    benchmark::DoNotOptimize(x.rec.data());
  }
  state.counters["record_bytes"] = len;
}

inline void run_floor(benchmark::State& state, world& x, const call& c) {
  sim::run_as as(x.task, 0);
  filler_args a = x.args(c.type, c.ret, c.args);
  c.fn(&a);
  const std::vector<uint8_t> done(x.rec.begin(), x.rec.begin() + EVENT_HEADER_SIZE + a.data_off);
  for (auto _ : state) {
    std::memcpy(x.rec.data(), done.data(), done.size());
    benchmark::DoNotOptimize(x.rec.data());
  }
  state.counters["record_bytes"] = static_cast<double>(done.size() - EVENT_HEADER_SIZE);
}

}  // namespace filler_bench
