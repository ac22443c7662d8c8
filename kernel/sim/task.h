// The simulated kernel's task. Only kernel/sim/ sees its fields; the engine
// reads a task through the accessors of kernel/platform.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "kernel/abi.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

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
}

struct task_struct {
  int32_t pid = 0;   // thread id
  int32_t tgid = 0;  // thread group id
  uint32_t flags = 0;
  std::string comm;
  sim::user_memory* mm_space = nullptr;  // user memory; null for kernel threads
  abi::pt_regs regs{};                   // saved registers of the current system call

  // --- Task facts of kernel/tasks.h (kernel/sim/pid.cpp, kernel/sim/events.cpp):
  // thread group, parent, mode, CPU time, pid-namespace ids, exit.
  task_struct* group_leader = nullptr;  // null: found by tgid (the task itself when it leads)
  task_struct* real_parent = nullptr;   // null for a task made without a parent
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
  task_struct* pgrp_leader = nullptr;  // process-group leader; null: the group leader
};

ZERKA_TARGET_END

// After the task: the platform's inline accessors read its fields.
#include "kernel/platform.h"
