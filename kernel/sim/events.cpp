// Events of the simulated machine: each fires the tracepoints the kernel
// fires for it, as the event's task on the event's CPU, with that CPU held by
// the calling thread for the duration.
#include "kernel/sim/events.h"

#include <atomic>
#include <thread>

#include "kernel/sim/machine.h"
#include "kernel/sim/pid.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/state.h"
#include "kernel/sim/task.h"

namespace sim {
namespace {

// One thread runs on a CPU at a time: the CPU is held while probes run on it,
// as with preemption disabled. The same thread may nest (an interrupt).
struct cpu_hold_slot {
  std::atomic<const void*> owner{nullptr};
};
cpu_hold_slot g_cpu_hold[NR_CPUS];
thread_local int tl_hold_depth[NR_CPUS];
thread_local char tl_self;  // its address names the thread

class cpu_hold {
 public:
  explicit cpu_hold(int cpu) : cpu_(cpu) {
    if (cpu < 0 || cpu >= NR_CPUS) detail::fatal("event on a CPU that is not possible");
    if (tl_hold_depth[cpu]++ > 0) return;
    const void* none = nullptr;
    unsigned spins = 0;
    while (!g_cpu_hold[cpu].owner.compare_exchange_weak(none, &tl_self, std::memory_order_acquire,
                                                         std::memory_order_relaxed)) {
      none = nullptr;
      if (++spins > 64) std::this_thread::yield();
    }
  }
  ~cpu_hold() {
    if (--tl_hold_depth[cpu_] == 0) g_cpu_hold[cpu_].owner.store(nullptr, std::memory_order_release);
  }
  cpu_hold(const cpu_hold&) = delete;
  cpu_hold& operator=(const cpu_hold&) = delete;

 private:
  int cpu_;
};

tracepoint* tp_named(const char* name) {
  tracepoint* tp = find_tracepoint(name);
  return tp;  // a kernel without it fires nothing
}

// Fires the tracepoint as task t on cpu.
template <class... Args>
void fire(const char* name, task_struct* t, int cpu, Args... args) {
  tracepoint* tp = tp_named(name);
  if (!tp) return;
  run_as as(t, cpu);
  cpu_hold hold(cpu);
  trace<Args...>(tp, args...);
}

}  // namespace

void syscall_enter(task_struct* t, int cpu, long nr, const syscall_args& args) {
  abi::pt_regs& r = t->regs;
  r = abi::pt_regs{};
  for (int i = 0; i < abi::SYSCALL_ARGS; ++i) r.regs[i] = args[i];
  r.orig_x0 = args[0];
  r.syscallno = static_cast<int32_t>(nr);
  fire<abi::pt_regs*, long>("sys_enter", t, cpu, &r, nr);
}

void syscall_exit(task_struct* t, int cpu, int64_t ret) {
  abi::pt_regs& r = t->regs;
  r.regs[0] = static_cast<uint64_t>(ret);
  fire<abi::pt_regs*, long>("sys_exit", t, cpu, &r, static_cast<long>(ret));
}

void do_syscall(task_struct* t, int cpu, long nr, const syscall_args& args, int64_t ret) {
  syscall_enter(t, cpu, nr, args);
  syscall_exit(t, cpu, ret);
}

void context_switch(int cpu, task_struct* prev, task_struct* next, bool preempt) {
  fire<bool, task_struct*, task_struct*>("sched_switch", prev, cpu, preempt, prev, next);
}

void deliver_signal(task_struct* t, int cpu, int sig, abi::kernel_siginfo* info) {
  fire<int, abi::kernel_siginfo*, k_sigaction*>("signal_deliver", t, cpu, sig, info, nullptr);
}

task_struct* fork_task(task_struct* parent, int cpu, const fork_def& def) {
  const int32_t tgid = def.thread ? parent->tgid : def.pid;
  task_struct* child = create_task(def.pid, tgid, def.comm.empty() ? parent->comm : def.comm);
  child->group_leader = def.thread ? task_group_leader(parent) : child;
  child->real_parent = def.thread ? parent->real_parent : parent;
  child->flags = parent->flags;
  child->thread_flags = parent->thread_flags;
  child->regs = parent->regs;
  pid_namespace* ns = def.ns ? def.ns : task_active_pid_ns(parent);
  if (ns != &init_pid_ns) set_task_pid_ns(child, ns, def.nr_in_ns);
  if (def.setup) def.setup(child);
  fire<task_struct*, task_struct*>("sched_process_fork", parent, cpu, parent, child);
  return child;
}

task_struct* clone_task(task_struct* parent, int cpu, const fork_def& def, long nr, const syscall_args& args) {
  syscall_enter(parent, cpu, nr, args);
  task_struct* child = fork_task(parent, cpu, def);
  child->regs = parent->regs;
  syscall_exit(parent, cpu, def.pid);
  syscall_exit(child, cpu, 0);
  return child;
}

void exec_task(task_struct* t, int cpu, linux_binprm* bprm) {
  fire<task_struct*, int32_t, linux_binprm*>("sched_process_exec", t, cpu, t, t->pid, bprm);
}

void exec_task(task_struct* t, int cpu, const std::string& filename) {
  linux_binprm bprm;
  bprm.filename = filename;
  exec_task(t, cpu, &bprm);
}

void exit_task(task_struct* t, int cpu) {
  // The kernel marks the task as exiting before the exit tracepoint fires;
  // the reaper search relies on it to pass over the dying task itself.
  t->flags |= abi::PF_EXITING;
  fire<task_struct*>("sched_process_exit", t, cpu, t);
  t->exited.store(true, std::memory_order_release);
}

}  // namespace sim
