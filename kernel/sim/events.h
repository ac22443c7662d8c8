// Making things happen in the simulated machine: system calls, context
// switches, signal deliveries, forks, program starts and exits. Each call
// fires the kernel tracepoints such an event fires, in the order the kernel
// fires them, in the calling thread running as the event's task on the given
// CPU. While a tracepoint's probes run, that CPU is held by the calling
// thread (preemption is off): another thread firing on the same CPU waits,
// and a nested firing from the same thread (an interrupt) goes through.
//
//   task_struct* t = sim::create_task(100, 100, "app");
//   sim::do_syscall(t, 2, abi::NR_read, {3, buf, 64}, 64);      // sys_enter, sys_exit
//   task_struct* c = sim::clone_task(t, 2, sim::new_process(101)); // parent and child returns
//   sim::exit_task(c, 1);                                       // sched_process_exit
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "kernel/abi_aarch64.h"
#include "kernel/tasks.h"
#include "kernel/trace_events.h"

namespace sim {

using syscall_args = std::array<uint64_t, abi::SYSCALL_ARGS>;

// ---- System calls. The task's saved registers take the call: argument 0 in
// orig_x0 and regs[0], arguments 1 to 5 in regs[1] to regs[5], the number in
// syscallno; at exit regs[0] holds the result.

// Fires sys_enter (regs, nr).
void syscall_enter(task_struct* t, int cpu, long nr, const syscall_args& args);
// Fires sys_exit (regs, ret) for the call the registers hold.
void syscall_exit(task_struct* t, int cpu, int64_t ret);
// Both, back to back.
void do_syscall(task_struct* t, int cpu, long nr, const syscall_args& args, int64_t ret);

// ---- Scheduler. Fires sched_switch (preempt, prev, next) as prev on cpu.
void context_switch(int cpu, task_struct* prev, task_struct* next, bool preempt = false);

// ---- Signals. Fires signal_deliver (sig, info, no handler) as t. info is
// the signal information, or SEND_SIG_NOINFO / SEND_SIG_PRIV for a delivery
// without it.
void deliver_signal(task_struct* t, int cpu, int sig, abi::kernel_siginfo* info);

// ---- Process creation.
struct fork_def {
  int32_t pid = 0;        // the child's thread id in the initial namespace
  bool thread = false;    // a new thread of the parent's group (CLONE_THREAD)
  std::string comm;       // empty: the parent's
  // The child's pid namespace: null puts it in its parent's; nr_in_ns is its
  // id there (0: handed out).
  pid_namespace* ns = nullptr;
  kpid_t nr_in_ns = 0;
  // Runs on the new task before the fork tracepoint fires (memory,
  // credentials and the like).
  std::function<void(task_struct* child)> setup;
};
inline fork_def new_process(int32_t pid) {
  fork_def s;
  s.pid = pid;
  return s;
}
inline fork_def new_thread(int32_t pid) {
  fork_def s;
  s.pid = pid;
  s.thread = true;
  return s;
}
// Makes the child (same mode flags and 32-bit state as the parent, parent
// as real parent) and fires sched_process_fork (parent, child) as parent.
task_struct* fork_task(task_struct* parent, int cpu, const fork_def& def);
// The whole clone system call: sys_enter of nr (clone by default) in the
// parent, the fork, the parent's sys_exit with the child's id, then the
// child's own sys_exit with 0 on the same CPU.
task_struct* clone_task(task_struct* parent, int cpu, const fork_def& def, long nr = abi::NR_clone,
                        const syscall_args& args = {});

// ---- Program start. Fires sched_process_exec (t, t's id, bprm) as t. The
// exec context is made from filename when none is given.
void exec_task(task_struct* t, int cpu, linux_binprm* bprm);
void exec_task(task_struct* t, int cpu, const std::string& filename);

// ---- Exit. Fires sched_process_exit (t) as t, then takes t off the task
// list (its record stays with the machine).
void exit_task(task_struct* t, int cpu);

}  // namespace sim
