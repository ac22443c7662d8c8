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
//
// deliver_signal takes the signal's information, SEND_SIG_NOINFO or
// SEND_SIG_PRIV. clone_task takes a fork_def from sim::new_process(pid) or
// sim::new_thread(pid): the call's clone flags and, with `objs`, the caller's
// whole process as those flags share or copy it; fork_task alone is a kernel
// thread's clone. exec_task from a thread that does not lead its process ends
// the other threads and gives the thread the process id. exit_task drops the
// memory descriptor before the exit tracepoint, hands the children to the
// thread find_new_reaper names, and leaves the task a zombie child until
// reap_task. An id in a pid namespace is held by one task until it is reaped.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "kernel/abi.h"
#include "kernel/target.h"
#include "kernel/tasks.h"
#include "kernel/trace_events.h"

ZERKA_TARGET_BEGIN

namespace sim {

using syscall_args = std::array<uint64_t, abi::SYSCALL_ARGS>;

// ---- System calls. The task's saved registers take the call where the
// target keeps it (abi::regs_set_call), and the result at exit.

// Loads the task's saved registers with the call, as its entry does, without
// firing anything (a mirrored exit whose entry was not recorded).
void set_syscall_regs(task_struct* t, long nr, const syscall_args& args);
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
class kernel_objects;  // kernel/sim/proc.h

// What glibc's fork() and pthread_create() pass to clone on this target.
inline constexpr uint64_t FORK_CLONE_FLAGS = abi::CLONE_CHILD_SETTID_ | abi::CLONE_CHILD_CLEARTID_ | abi::SIGNO_CHLD;
inline constexpr uint64_t THREAD_CLONE_FLAGS = abi::CLONE_VM_ | abi::CLONE_FS_ | abi::CLONE_FILES_ |
                                               abi::CLONE_SIGHAND_ | abi::CLONE_THREAD_ | abi::CLONE_SYSVSEM_ |
                                               abi::CLONE_SETTLS_ | abi::CLONE_PARENT_SETTID_ |
                                               abi::CLONE_CHILD_CLEARTID_;

struct fork_def {
  int32_t pid = 0;  // the child's thread id in the initial namespace
  // The clone flags of the call, exit signal in the low byte. CLONE_THREAD
  // makes a thread of the parent's group; CLONE_PARENT gives the child the
  // parent's parent; CLONE_VM and CLONE_FILES share the address space and
  // the descriptor table.
  uint64_t flags = FORK_CLONE_FLAGS;
  std::string comm;  // empty: the parent's
  // The child's pid namespace: null puts it in the parent's namespace for
  // children; nr_in_ns is its id there (0: handed out).
  pid_namespace* ns = nullptr;
  kpid_t nr_in_ns = 0;
  // When given, the child gets the parent's whole process as clone does:
  // the thread's shares (sim::share_as_thread) for CLONE_THREAD, else a
  // copy (sim::copy_as_fork) owned by objs, sharing what CLONE_VM and
  // CLONE_FILES say.
  kernel_objects* objs = nullptr;
  // Runs on the new task before the fork tracepoint fires (memory,
  // credentials and the like).
  std::function<void(task_struct* child)> setup;

  bool thread() const { return (flags & abi::CLONE_THREAD_) != 0; }
};
inline fork_def new_process(int32_t pid) {
  fork_def s;
  s.pid = pid;
  return s;
}
inline fork_def new_thread(int32_t pid) {
  fork_def s;
  s.pid = pid;
  s.flags = THREAD_CLONE_FLAGS;
  return s;
}
// Makes the child (same mode flags and 32-bit state as the parent, the
// parent's process group, the parent as real parent unless CLONE_THREAD or
// CLONE_PARENT say otherwise) and fires sched_process_fork (parent, child)
// as parent. This alone is a kernel thread's clone, which makes no system
// call.
task_struct* fork_task(task_struct* parent, int cpu, const fork_def& def);
// Fires sched_process_fork (parent, child) as parent for a child made
// otherwise (a mirrored task standing for a host thread).
void fire_process_fork(task_struct* parent, int cpu, task_struct* child);
// The whole clone system call: sys_enter of nr (clone by default) in the
// parent, the fork, the parent's sys_exit with the child's id, then the
// child's own sys_exit with 0 on the same CPU. For clone, argument 0 is the
// def's flags; args gives the others (and clone3's structure address).
task_struct* clone_task(task_struct* parent, int cpu, const fork_def& def, long nr = abi::NR_clone,
                        const syscall_args& args = {});

// ---- Program start. Fires sched_process_exec (t, t's id before the exec,
// bprm) as t. An exec from a thread other than the leader first ends the
// group's other threads (each gets SIGKILL and exits with code 0, the leader
// as a zombie, then reaped) and takes the leader's id, place and start time:
// afterwards t->pid is the process id. The exec context is made from
// filename when none is given.
//
// A mirror keeps the other threads instead (exec_threads::keep): the host
// writes each killed thread's own signal and exit records, and a record of
// another CPU may have made a thread that did not yet exist at the exec.
enum class exec_threads { end, keep };
void exec_task(task_struct* t, int cpu, linux_binprm* bprm, exec_threads others = exec_threads::end);
void exec_task(task_struct* t, int cpu, const std::string& filename);

// ---- Exit. Marks t exiting, detaches its memory descriptor, fires
// sched_process_exit (t) as t, lets go of its descriptor table (the last
// holder closes every file in it) and its namespace set, then gives t's children to their new parent
// (a live thread of t's group, else the nearest child subreaper above t in
// its pid namespace, else the namespace's init; the children of a
// namespace's init stay with it, as the kernel kills them) and takes t off
// the task list. t stays a zombie child of its parent until reap_task,
// unless it is a thread other than its group's leader.
void exit_task(task_struct* t, int cpu);
// The parent's wait collects the zombie t: it is no one's child any more.
void reap_task(task_struct* t);
// The task that would adopt t's children if t exited now (null: none).
task_struct* find_new_reaper(const task_struct* t);

}  // namespace sim

ZERKA_TARGET_END
