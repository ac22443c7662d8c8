// Cost of the file and descriptor fillers on a process with a descriptor
// table: an openat exit (two lookups under the table's lock, the overlay
// test, a user path), a read of 1000 bytes under a snapshot length of 80, a
// writev of two buffers and a poll of 16 descriptors; each against a floor
// that copies the finished record's bytes from a prebuilt buffer into the
// same place.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "capture/fillers.h"
#include "kernel/sim/files.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "module/consumer.h"
#include "schema/event_codes.h"
#include "schema/event_schema.h"

namespace {

constexpr uint64_t NAME = 0x10000, BUF = 0x20000, IOV = 0x30000, FDS = 0x40000;

struct world {
  sim::machine machine;
  sim::kernel_objects objs;
  sim::vfs fs;
  task_struct* task = nullptr;
  capture_consumer consumer{};
  abi::pt_regs regs{};
  std::vector<uint8_t> rec = std::vector<uint8_t>(70000);
  std::vector<uint8_t> scratch = std::vector<uint8_t>(SCRATCH_SIZE);

  world() {
    task = sim::create_task(100, 100, "nginx");
    objs.setup_process(task, sim::process_def{});
    fs.mount({"/srv", MKDEV(0, 60), sim::EXT4_SUPER_MAGIC, true});
    for (unsigned fd = 0; fd < 16; ++fd)
      sim::fd_install(task->files, fd, fs.open("/srv/www/file" + std::to_string(fd) + ".html"));
    consumer.snaplen = 80;
    task->mm_space->write_string(NAME, "www/index.html");
    std::vector<uint8_t> bytes(4096, 'x');
    task->mm_space->write(BUF, bytes.data(), bytes.size());
    const abi::iovec v[2] = {{BUF, 50}, {BUF + 1000, 50}};
    task->mm_space->write(IOV, v, sizeof v);
    std::vector<abi::pollfd> p(16);
    for (int i = 0; i < 16; ++i) p[static_cast<size_t>(i)] = {i, abi::POLLIN_, static_cast<uint16_t>(i % 3 ? 0 : abi::POLLIN_)};
    task->mm_space->write(FDS, p.data(), p.size() * sizeof(abi::pollfd));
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

world& w() {
  static world* the = new world();  // lives for the process, like the machine it holds
  return *the;
}

struct call {
  uint32_t type;
  filler_fn fn;
  int64_t ret;
  std::initializer_list<uint64_t> args;
};

const call k_openat{EVT_OPENAT_X, f_sys_openat_x, 12, {static_cast<uint64_t>(-100), NAME, abi::O_RDONLY_, 0}};
const call k_read{EVT_READ_X, f_sys_read_x, 1000, {12, BUF, 4096}};
const call k_writev{EVT_WRITEV_X, f_sys_writev_x, 100, {12, IOV, 2}};
const call k_poll{EVT_POLL_X, f_sys_poll_x, 6, {FDS, 16, 1000}};

void run_filler(benchmark::State& state, const call& c) {
  world& x = w();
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

void run_floor(benchmark::State& state, const call& c) {
  world& x = w();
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

void BM_openat_exit(benchmark::State& s) { run_filler(s, k_openat); }
void BM_openat_exit_floor(benchmark::State& s) { run_floor(s, k_openat); }
void BM_read_1000(benchmark::State& s) { run_filler(s, k_read); }
void BM_read_1000_floor(benchmark::State& s) { run_floor(s, k_read); }
void BM_writev_2(benchmark::State& s) { run_filler(s, k_writev); }
void BM_writev_2_floor(benchmark::State& s) { run_floor(s, k_writev); }
void BM_poll_16(benchmark::State& s) { run_filler(s, k_poll); }
void BM_poll_16_floor(benchmark::State& s) { run_floor(s, k_poll); }

BENCHMARK(BM_openat_exit);
BENCHMARK(BM_openat_exit_floor);
BENCHMARK(BM_read_1000);
BENCHMARK(BM_read_1000_floor);
BENCHMARK(BM_writev_2);
BENCHMARK(BM_writev_2_floor);
BENCHMARK(BM_poll_16);
BENCHMARK(BM_poll_16_floor);

}  // namespace
