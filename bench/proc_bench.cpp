// Cost of the process snapshot fillers (a clone exit, a program start, a
// context switch) on a typical process, against a floor that copies the
// finished record's bytes from a prebuilt buffer into the same place. Report
// each as a ratio: BM_switch / BM_switch_floor, BM_clone_exit /
// BM_clone_exit_floor, BM_exec / BM_exec_floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "capture/fillers.h"
#include "fillers/proc.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/usermem.h"
#include "schema/event_schema.h"

namespace {

struct world {
  sim::machine machine;
  sim::kernel_objects objs;
  task_struct* task = nullptr;
  linux_binprm* bprm = nullptr;
  abi::pt_regs regs{};
  std::vector<uint8_t> rec = std::vector<uint8_t>(70000);
  std::vector<uint8_t> scratch = std::vector<uint8_t>(SCRATCH_SIZE);

  world() {
    task = sim::create_task(100, 100, "python3");
    task->real_parent = sim::boot_task();
    sim::process_def ps;
    ps.argv = {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "8080"};
    ps.envp = {"HOME=/home/ann", "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8", "TERM=xterm-256color",
               "SHELL=/bin/bash", "USER=ann"};
    ps.total_vm = 8000;
    ps.rss_anon = 1200;
    ps.rss_file = 900;
    sim::file_def exe;
    exe.path = "/usr/bin/python3.11";
    ps.exe = exe;
    ps.cred.euid = ps.cred.uid = ps.cred.fsuid = 1000;
    ps.tty = sim::tty_def{};
    for (int id = 0; id < abi::CGROUP_SUBSYS_COUNT; ++id) ps.cgroups.push_back({id, "/user.slice/user-1000.slice"});
    objs.setup_process(task, ps);
    bprm = objs.make_bprm("/usr/bin/python3");
    regs.regs[0] = 101;
  }

  filler_args args(uint32_t type) {
    filler_args a{};
    const event_desc& row = g_event_info[type];
    a.rec_lens = rec.data() + EVENT_HEADER_SIZE;
    a.rec_room = static_cast<uint32_t>(rec.size() - EVENT_HEADER_SIZE);
    a.nargs = row.nparams;
    a.data_off = 2 * row.nparams;
    a.data_left = a.rec_room - a.data_off;
    a.evt_type = type;
    a.evt = &row;
    a.scratch = scratch.data();
    a.sc_nr = -1;
    return a;
  }
};

world& w() {
  static world* the = new world();  // lives for the process, like the machine it holds
  return *the;
}

// The filler alone: the context is prepared once, as the recorder prepares
// it, and each event starts from a copy of it.
void run_filler(benchmark::State& state, uint32_t type, void (*prep)(filler_args&, world&), filler_fn fn) {
  world& x = w();
  sim::run_as as(x.task, 0);
  filler_args ready = x.args(type);
  prep(ready, x);
  uint32_t len = 0;
  for (auto _ : state) {
    filler_args a = ready;
    if (fn(&a) != FILL_OK) state.SkipWithError("filler failed");
    len = a.data_off;
    benchmark::DoNotOptimize(x.rec.data());
  }
  state.counters["record_bytes"] = len;
}

void run_floor(benchmark::State& state, uint32_t type, void (*prep)(filler_args&, world&), filler_fn fn) {
  world& x = w();
  sim::run_as as(x.task, 0);
  filler_args a = x.args(type);
  prep(a, x);
  fn(&a);
  const std::vector<uint8_t> done(x.rec.begin(), x.rec.begin() + EVENT_HEADER_SIZE + a.data_off);
  for (auto _ : state) {
    std::memcpy(x.rec.data(), done.data(), done.size());
    benchmark::DoNotOptimize(x.rec.data());
  }
  state.counters["record_bytes"] = static_cast<double>(done.size() - EVENT_HEADER_SIZE);
}

void prep_clone(filler_args& a, world& x) {
  a.sc_regs = &x.regs;
  a.sc_args[0] = abi::SIGNO_CHLD;
}
void prep_exec(filler_args& a, world& x) { a.exec_ctx = x.bprm; }
void prep_switch(filler_args& a, world& x) {
  a.prev_task = x.task;
  a.next_task = sim::boot_task();
}

void BM_clone_exit(benchmark::State& s) { run_filler(s, EVT_CLONE_X, prep_clone, f_proc_startupdate); }
void BM_clone_exit_floor(benchmark::State& s) { run_floor(s, EVT_CLONE_X, prep_clone, f_proc_startupdate); }
void BM_exec(benchmark::State& s) { run_filler(s, EVT_EXECVE_X, prep_exec, f_sched_prog_exec); }
void BM_exec_floor(benchmark::State& s) { run_floor(s, EVT_EXECVE_X, prep_exec, f_sched_prog_exec); }
void BM_switch(benchmark::State& s) { run_filler(s, EVT_SWITCH_E, prep_switch, f_sched_switch_e); }
void BM_switch_floor(benchmark::State& s) { run_floor(s, EVT_SWITCH_E, prep_switch, f_sched_switch_e); }

BENCHMARK(BM_clone_exit);
BENCHMARK(BM_clone_exit_floor);
BENCHMARK(BM_exec);
BENCHMARK(BM_exec_floor);
BENCHMARK(BM_switch);
BENCHMARK(BM_switch_floor);

}  // namespace
