// The simulated kernel's task. Only kernel/sim/ sees its fields; the engine
// reads a task through the accessors of kernel/platform.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kernel/abi.h"
#include "kernel/sim/refcount.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

struct task_struct;
struct pid;  // kernel/sim/pid.h
// kernel/sim/proc.h
struct mm_struct;
struct cred;
struct signal_struct;
struct css_set;
struct nsproxy;
struct files_struct;

namespace sim {
struct user_memory;  // the task's user address space (kernel/sim/usermem.h)

namespace detail {
struct thread_group;  // the tasks of one tgid (kernel/sim/pid.cpp)

// A task's pointer at another task (its parent, group leader, process-group
// leader) that holds a reference on it, so the one pointed at is not released
// while a task still points at it. A parent link also keeps the task on its
// parent's list of children. A task pointing at itself holds nothing, and
// so does a task the machine did not make (the kernel's first task).
class task_link {
 public:
  enum kind_t : uint8_t { counted, parent };
  task_link(task_struct* owner, kind_t kind) : owner_(owner), kind_(kind) {}
  ~task_link();
  task_link(const task_link&) = delete;
  task_link& operator=(const task_link& other) { return *this = other.get(); }
  task_link& operator=(task_struct* target);
  operator task_struct*() const { return get(); }
  task_struct* operator->() const { return get(); }
  // Read without the table's lock (probes do); changed under it.
  task_struct* get() const { return target_.load(std::memory_order_acquire); }

 private:
  friend struct task_links_access;
  task_struct* owner_;
  std::atomic<task_struct*> target_{nullptr};
  // The parent's children, linked through the children's parent links.
  task_link* prev_ = nullptr;
  task_link* next_ = nullptr;
  kind_t kind_;
  bool holds_ = false;  // counted on target_
  bool listed_ = false;  // on target_'s children list
};

// What the machine keeps of a task it made: its references, its places in
// the pid hash and its thread group, its children, its own user memory.
struct task_node {
  bool managed = false;    // made by the machine (create_task)
  bool list_ref = false;   // the task list's reference, dropped at reap
  refcount usage{{0}};     // references: its maker's, the list's, the links' at it
  task_struct* hash_next = nullptr;   // same thread id, newer first
  task_struct* group_prev = nullptr;  // the thread group, in creation order
  task_struct* group_next = nullptr;
  thread_group* group = nullptr;
  task_link* children = nullptr;      // the first child's parent link
  // Made with the task, freed with the last task sharing it (CLONE_VM).
  std::shared_ptr<user_memory> own_space;
};
}  // namespace detail
}  // namespace sim

struct task_struct {
  int32_t pid = 0;   // thread id
  int32_t tgid = 0;  // thread group id
  uint32_t flags = 0;
  std::string comm;
  sim::user_memory* mm_space = nullptr;  // user memory; null for kernel threads
  abi::pt_regs regs{};                   // saved registers of the current system call

  // --- Task facts of kernel/tasks.h (kernel/sim/pid.cpp, kernel/sim/events.cpp):
  // thread group, parent, mode, CPU time, pid-namespace ids, exit.
  // null: found by tgid (the task itself when it leads)
  sim::detail::task_link group_leader{this, sim::detail::task_link::counted};
  // null for a task made without a parent
  sim::detail::task_link real_parent{this, sim::detail::task_link::parent};
  uint64_t thread_flags = 0;            // TIF_ bits (TIF_32BIT); PF_ bits are in flags
  uint64_t utime_ns = 0;                // CPU time in user mode
  uint64_t stime_ns = 0;                // CPU time in the kernel
  ::pid* thread_pid = nullptr;          // ids in nested namespaces; null: initial namespace only
  std::atomic<bool> exited{false};      // off the task list; the record stays with the machine
  // An exited task stays a zombie child of its parent until it is reaped
  // (sim::reap_task); a thread other than its group's leader is reaped as it
  // exits. A reaped task is no one's child any more.
  std::atomic<bool> reaped{false};

  // --- Process state of kernel/proc.h (kernel/sim/proc.cpp): memory
  // descriptor, credentials, signal structure, control groups, namespaces,
  // descriptor table, fault counters, exit code, login uid. Null pointers read as
  // "none" (a kernel thread has no mm).
  mm_struct* mm = nullptr;
  const ::cred* cred = nullptr;
  signal_struct* signal = nullptr;
  css_set* cgroups = nullptr;
  ::nsproxy* nsproxy = nullptr;
  files_struct* files = nullptr;
  unsigned long maj_flt = 0;
  unsigned long min_flt = 0;
  int exit_code = 0;
  uint32_t loginuid = 0xffffffff;  // kernel uid; unset
  uint64_t start_time = 0;         // monotonic ns at creation
  // process-group leader; null: the group leader
  sim::detail::task_link pgrp_leader{this, sim::detail::task_link::counted};

  sim::detail::task_node node;  // the machine's bookkeeping (kernel/sim/pid.cpp)
};

ZERKA_TARGET_END

// After the task: the platform's inline accessors read its fields.
#include "kernel/platform.h"
