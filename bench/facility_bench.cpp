// Cost of the kernel-facility fillers that read user memory after the call:
// a quotactl Q_GETQUOTA (the 72-byte quota block and the device path into
// eighteen parameters), a keyctl KEYCTL_SEARCH (two user strings between
// numbers, as dynamic parameters), a semop of two operations and an
// io_uring_setup (the 120-byte parameter block); each against a floor that
// copies the finished record's bytes from a prebuilt buffer into the same
// place.
#include "bench/filler_bench.h"

#include <cstring>
#include <initializer_list>
#include <vector>

#include "capture/fillers.h"
#include "kernel/abi.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "module/consumer.h"
#include "schema/event_codes.h"
#include "schema/event_schema.h"

namespace {

constexpr uint64_t DEV = 0x10000, TYPE = 0x10100, DESC = 0x10200, BLOCK = 0x20000, OPS = 0x21000,
                   PARAMS = 0x22000;

struct world : filler_bench::world {
  world() : filler_bench::world("svc") {
    sim::user_memory& m = *task->mm_space;
    m.write_string(DEV, "/dev/nvme0n1p2");
    m.write_string(TYPE, "user");
    m.write_string(DESC, "session:token-for-the-storage-service");
    m.write_struct(BLOCK, abi::if_dqblk{1 << 20, 1 << 19, 4096, 1000, 800, 7, 0, 0,
                                        abi::QIF_BLIMITS_ | abi::QIF_SPACE_ | abi::QIF_ILIMITS_, 0});
    const abi::sembuf ops[2] = {{0, -1, static_cast<int16_t>(abi::SEM_UNDO_)}, {1, 1, 0}};
    m.write(OPS, ops, sizeof ops);
    abi::io_uring_params p{};
    p.sq_entries = 64;
    p.cq_entries = 128;
    p.flags = abi::IORING_SETUP_SQPOLL_;
    m.write_struct(PARAMS, p);
  }
};

world& w() {
  static world* the = new world();  // lives for the process, like the machine it holds
  return *the;
}

using filler_bench::call;

const call k_quotactl{EVT_QUOTACTL_X, f_sys_quotactl_x, 0,
                      {abi::qcmd(abi::Q_GETQUOTA_, abi::USRQUOTA_), DEV, 1000, BLOCK}};
const call k_keyctl{EVT_KEYCTL_X, f_sys_keyctl_x, 912345, {abi::KEYCTL_SEARCH_, 0xfffffffd, TYPE, DESC, 0}};
const call k_semop{EVT_SEMOP_X, f_sys_semop_x, 0, {3, OPS, 2}};
const call k_io_uring_setup{EVT_IO_URING_SETUP_X, f_sys_io_uring_setup_x, 5, {32, PARAMS}};

void run_filler(benchmark::State& state, const call& c) { filler_bench::run_filler(state, w(), c); }
void run_floor(benchmark::State& state, const call& c) { filler_bench::run_floor(state, w(), c); }

void BM_quotactl_getquota(benchmark::State& s) { run_filler(s, k_quotactl); }
void BM_quotactl_getquota_floor(benchmark::State& s) { run_floor(s, k_quotactl); }
void BM_keyctl_search(benchmark::State& s) { run_filler(s, k_keyctl); }
void BM_keyctl_search_floor(benchmark::State& s) { run_floor(s, k_keyctl); }
void BM_semop_2(benchmark::State& s) { run_filler(s, k_semop); }
void BM_semop_2_floor(benchmark::State& s) { run_floor(s, k_semop); }
void BM_io_uring_setup(benchmark::State& s) { run_filler(s, k_io_uring_setup); }
void BM_io_uring_setup_floor(benchmark::State& s) { run_floor(s, k_io_uring_setup); }

BENCHMARK(BM_quotactl_getquota);
BENCHMARK(BM_quotactl_getquota_floor);
BENCHMARK(BM_keyctl_search);
BENCHMARK(BM_keyctl_search_floor);
BENCHMARK(BM_semop_2);
BENCHMARK(BM_semop_2_floor);
BENCHMARK(BM_io_uring_setup);
BENCHMARK(BM_io_uring_setup_floor);

}  // namespace
