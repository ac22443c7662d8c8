// Events of the simulated machine: each fires the tracepoints the kernel
// fires for it, as the event's task on the event's CPU, with that CPU held by
// the calling thread for the duration.
#include "kernel/sim/events.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/sim/files.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/pid.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/usermem.h"
#include "kernel/sim/state.h"
#include "kernel/sim/task.h"
#include "kernel/sim/task_table.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace sim {
namespace {

// One thread runs on a CPU at a time: the CPU is held while probes run on it,
// as with preemption disabled. The same thread may nest (an interrupt).
struct alignas(64) cpu_hold_slot {  // a cache line each: CPUs take theirs at once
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

using detail::event_tp;

// Fires the tracepoint as task t on cpu; a kernel without it fires nothing.
template <class... Args>
void fire(event_tp kind, task_struct* t, int cpu, Args... args) {
  tracepoint* tp = detail::event_tracepoint(kind);
  if (!tp) return;
  run_as as(t, cpu);
  cpu_hold hold(cpu);
  trace<Args...>(tp, args...);
}

}  // namespace

void set_syscall_regs(task_struct* t, long nr, const syscall_args& args) {
  abi::pt_regs& r = t->regs;
  abi::regs_set_call(r, nr, args.data());
}

void syscall_enter(task_struct* t, int cpu, long nr, const syscall_args& args) {
  set_syscall_regs(t, nr, args);
  fire<abi::pt_regs*, long>(event_tp::sys_enter, t, cpu, &t->regs, nr);
}

void syscall_exit(task_struct* t, int cpu, int64_t ret) {
  abi::pt_regs& r = t->regs;
  abi::regs_set_result(r, ret);
  fire<abi::pt_regs*, long>(event_tp::sys_exit, t, cpu, &r, static_cast<long>(ret));
}

void do_syscall(task_struct* t, int cpu, long nr, const syscall_args& args, int64_t ret) {
  syscall_enter(t, cpu, nr, args);
  syscall_exit(t, cpu, ret);
}

void context_switch(int cpu, task_struct* prev, task_struct* next, bool preempt) {
  fire<bool, task_struct*, task_struct*>(event_tp::sched_switch, prev, cpu, preempt, prev, next);
}

void deliver_signal(task_struct* t, int cpu, int sig, abi::kernel_siginfo* info) {
  fire<int, abi::kernel_siginfo*, k_sigaction*>(event_tp::signal_deliver, t, cpu, sig, info, nullptr);
}

namespace {

bool live(const task_struct* t) { return !t->exited.load(std::memory_order_acquire); }

bool leads_group(const task_struct* t) { return t->group_leader ? t->group_leader == t : t->pid == t->tgid; }

// The first thread of t's group that is not exiting (the kernel's
// find_alive_thread), in group order.
task_struct* alive_thread(const task_struct* t) {
  std::lock_guard<std::mutex> g(detail::task_lock());
  if (!t->node.group) return nullptr;
  for (task_struct* th = t->node.group->first; th; th = th->node.group_next)
    if (live(th) && !(th->flags & abi::PF_EXITING)) return th;
  return nullptr;
}

// The pid namespace a child of parent is made in.
pid_namespace* child_pid_ns(const task_struct* parent) {
  return parent->nsproxy ? parent->nsproxy->pid_ns_for_children : task_active_pid_ns(parent);
}

}  // namespace

task_struct* fork_task(task_struct* parent, int cpu, const fork_def& def) {
  const uint64_t flags = def.flags;
  // copy_process refuses these; a caller that asks for them is wrong.
  if ((flags & abi::CLONE_THREAD_) && !(flags & abi::CLONE_SIGHAND_))
    detail::fatal("fork_task: CLONE_THREAD without CLONE_SIGHAND");
  if ((flags & abi::CLONE_SIGHAND_) && !(flags & abi::CLONE_VM_))
    detail::fatal("fork_task: CLONE_SIGHAND without CLONE_VM");
  const bool thread = def.thread();
  task_struct* leader = task_group_leader(parent);
  const int32_t tgid = thread ? parent->tgid : def.pid;
  task_struct* child = create_task(def.pid, tgid, def.comm.empty() ? parent->comm : def.comm);
  child->group_leader = thread ? leader : child;
  child->real_parent = thread || (flags & abi::CLONE_PARENT_) ? parent->real_parent : parent;
  child->flags = parent->flags;
  child->thread_flags = parent->thread_flags;
  child->regs = parent->regs;
  child->loginuid = parent->loginuid;
  // The process group (and with it the session) is the parent's.
  child->pgrp_leader = parent->pgrp_leader ? parent->pgrp_leader : leader;
  // The address space: the caller's with CLONE_VM, else a copy of it; a
  // kernel thread has none.
  if (!parent->mm_space || (flags & abi::CLONE_VM_))
    detail::share_space(child, parent);
  else
    child->mm_space->copy_from(*parent->mm_space);

  pid_namespace* ns = def.ns;
  kpid_t nr = def.nr_in_ns;
  if (!ns && (flags & abi::CLONE_NEWPID_) && !thread) {
    ns = create_pid_namespace(child_pid_ns(parent));
    if (!nr) nr = 1;
  }
  if (!ns) ns = thread ? task_active_pid_ns(parent) : child_pid_ns(parent);
  if (ns != &init_pid_ns) set_task_pid_ns(child, ns, nr);

  if (def.objs) {
    if (thread) {
      share_as_thread(child, parent);
    } else {
      copy_as_fork(*def.objs, child, parent);
      if (flags & abi::CLONE_VM_) {
        mmput(child->mm);
        mmget(child->mm = parent->mm);
      }
      if (ns != child_pid_ns(parent)) {
        put_nsproxy(child->nsproxy);
        child->nsproxy = def.objs->make_nsproxy(ns);
      }
    }
    // The descriptor table: shared with CLONE_FILES, else a copy.
    const bool share_files = (flags & abi::CLONE_FILES_) != 0;
    if (share_files && child->files != parent->files) {
      put_files_struct(child->files);
      child->files = parent->files;
      if (child->files) child->files->count.fetch_add(1);
    } else if (!share_files && child->files == parent->files && parent->files) {
      put_files_struct(child->files);
      child->files = def.objs->make_files();
      dup_fd_table(child->files, parent->files);
    }
  }
  if (def.setup) def.setup(child);
  fire<task_struct*, task_struct*>(event_tp::sched_process_fork, parent, cpu, parent, child);
  return child;
}

void fire_process_fork(task_struct* parent, int cpu, task_struct* child) {
  fire<task_struct*, task_struct*>(event_tp::sched_process_fork, parent, cpu, parent, child);
}

task_struct* clone_task(task_struct* parent, int cpu, const fork_def& def, long nr, const syscall_args& args) {
  syscall_args call = args;
  if (nr == abi::NR_clone) call[0] = def.flags;
  syscall_enter(parent, cpu, nr, call);
  task_struct* child = fork_task(parent, cpu, def);
  child->regs = parent->regs;
  syscall_exit(parent, cpu, def.pid);
  syscall_exit(child, cpu, 0);
  return child;
}

namespace {

// An exec ends the other threads of the group; one that is not the leader
// then takes the leader's ids and its place (the kernel's de_thread).
void de_thread(task_struct* t, int cpu, exec_threads ending) {
  task_struct* leader = task_group_leader(t);
  std::vector<task_struct*> others;
  if (ending == exec_threads::end && t->node.group) {
    std::lock_guard<std::mutex> g(detail::task_lock());
    for (task_struct* th = t->node.group->first; th; th = th->node.group_next)
      if (th != t && live(th)) others.push_back(th);
  }
  for (task_struct* th : others) {
    deliver_signal(th, cpu, abi::SIGNO_KILL, SEND_SIG_NOINFO);
    th->exit_code = 0;  // a group exit for an exec reports no status
    exit_task(th, cpu);
  }
  if (leader == t) return;
  detail::exchange_tids(t, leader);
  t->group_leader = t;
  leader->group_leader = t;
  t->start_time = leader->start_time;
  // The process group led by the old leader is led by t (the kernel keeps
  // the group's id, which t now has). Its members are the tasks pointing at
  // the leader; the walk is of the whole table, as this exec is rare.
  std::vector<task_struct*> members;
  {
    std::lock_guard<std::mutex> g(detail::task_lock());
    for (detail::thread_group* grp = detail::first_group_locked(); grp; grp = grp->next)
      for (task_struct* other = grp->first; other; other = other->node.group_next)
        if (other->pgrp_leader == leader) members.push_back(other);
    // t takes the leader's place on the task list.
    detail::swap_in_group_locked(t, leader);
  }
  for (task_struct* other : members) other->pgrp_leader = t;
  detail::release_task(leader);  // released by the exec, never waited for
}

}  // namespace

void exec_task(task_struct* t, int cpu, linux_binprm* bprm, exec_threads others) {
  const int32_t old_pid = t->pid;
  de_thread(t, cpu, others);
  fire<task_struct*, int32_t, linux_binprm*>(event_tp::sched_process_exec, t, cpu, t, old_pid, bprm);
}

void exec_task(task_struct* t, int cpu, const std::string& filename) {
  linux_binprm bprm;
  bprm.filename = filename;
  exec_task(t, cpu, &bprm);
}

task_struct* find_new_reaper(const task_struct* father) {
  if (task_struct* th = alive_thread(father)) return th;
  pid_namespace* ns = task_active_pid_ns(father);
  task_struct* reaper = pid_ns_child_reaper(ns);
  if (!reaper || reaper == father) return nullptr;
  if (signal_has_child_subreaper(task_signal(father))) {
    const unsigned level = pid_ns_level(ns);
    const task_struct* init = kernel_init_task();
    for (task_struct* a = father->real_parent; a && a != init && pid_ns_level(task_active_pid_ns(a)) == level;
         a = a->real_parent == a ? nullptr : static_cast<task_struct*>(a->real_parent)) {
      if (!signal_is_child_subreaper(task_signal(a))) continue;
      if (task_struct* th = alive_thread(a)) return th;
    }
  }
  return reaper;
}

void exit_task(task_struct* t, int cpu) {
  // The kernel marks the task as exiting and lets go of its memory
  // descriptor before the exit tracepoint fires; the reaper search relies on
  // the mark to pass over the dying task itself.
  t->flags |= abi::PF_EXITING;
  mm_struct* mm = t->mm;
  t->mm = nullptr;
  mmput(mm);
  fire<task_struct*>(event_tp::sched_process_exit, t, cpu, t);
  // The descriptor table and then the namespace set go after the record, as
  // the kernel lets go of them: the last holder of the table closes its files.
  files_struct* files = t->files;
  t->files = nullptr;
  put_files_struct(files);
  ::nsproxy* ns = t->nsproxy;
  t->nsproxy = nullptr;
  put_nsproxy(ns);
  // exit_notify: the children go to their new parent, the task becomes a
  // zombie (a thread other than the leader is released at once).
  task_struct* reaper = find_new_reaper(t);
  const bool leader = leads_group(t);
  {
    std::lock_guard<std::mutex> g(detail::task_lock());
    if (reaper) detail::reparent_children_locked(t, reaper);
    t->exited.store(true, std::memory_order_release);
  }
  if (!leader) detail::release_task(t);
}

void reap_task(task_struct* t) {
  if (!detail::task_usable(t, "reap_task")) return;
  if (!t->exited.load(std::memory_order_acquire)) {
    detail::note_misuse("reap_task: the task has not exited");
    return;
  }
  detail::release_task(t);
}

}  // namespace sim

ZERKA_TARGET_END
