// Cost of the file and descriptor fillers on a process with a descriptor
// table: an openat exit (two lookups under the table's lock, the overlay
// test, a user path), a read of 1000 bytes under a snapshot length of 80, a
// writev of two buffers and a poll of 16 descriptors; each against a floor
// that copies the finished record's bytes from a prebuilt buffer into the
// same place.
#include "bench/filler_bench.h"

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

struct world : filler_bench::world {
  sim::vfs fs;

  world() : filler_bench::world("nginx") {
    fs.mount({"/srv", MKDEV(0, 60), sim::EXT4_SUPER_MAGIC, true});
    for (unsigned fd = 0; fd < 16; ++fd)
      sim::fd_install(task->files, fd, fs.open("/srv/www/file" + std::to_string(fd) + ".html"));
    task->mm_space->write_string(NAME, "www/index.html");
    std::vector<uint8_t> bytes(4096, 'x');
    task->mm_space->write(BUF, bytes.data(), bytes.size());
    const abi::iovec v[2] = {{BUF, 50}, {BUF + 1000, 50}};
    task->mm_space->write(IOV, v, sizeof v);
    std::vector<abi::pollfd> p(16);
    for (int i = 0; i < 16; ++i) p[static_cast<size_t>(i)] = {i, abi::POLLIN_, static_cast<uint16_t>(i % 3 ? 0 : abi::POLLIN_)};
    task->mm_space->write(FDS, p.data(), p.size() * sizeof(abi::pollfd));
  }
};

world& w() {
  static world* the = new world();  // lives for the process, like the machine it holds
  return *the;
}

using filler_bench::call;

const call k_openat{EVT_OPENAT_X, f_sys_openat_x, 12, {static_cast<uint64_t>(-100), NAME, abi::O_RDONLY_, 0}};
const call k_read{EVT_READ_X, f_sys_read_x, 1000, {12, BUF, 4096}};
const call k_writev{EVT_WRITEV_X, f_sys_writev_x, 100, {12, IOV, 2}};
const call k_poll{EVT_POLL_X, f_sys_poll_x, 6, {FDS, 16, 1000}};

void run_filler(benchmark::State& state, const call& c) { filler_bench::run_filler(state, w(), c); }
void run_floor(benchmark::State& state, const call& c) { filler_bench::run_floor(state, w(), c); }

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
