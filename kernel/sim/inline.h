// The simulated kernel's inline accessors: the calls a kernel has inline
// (the current task and CPU, per-CPU pointers, task ids, the hardened-copy
// check), defined here so the event path makes no call for them. The
// platform headers include this file at their end; the engine only calls the
// functions they declare.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/sim/task.h"

namespace sim::detail {
// The task and CPU the calling thread runs as (run_as, spawn); a thread that
// never set them is the boot task on CPU 0.
extern constinit thread_local task_struct* tl_task;
extern constinit thread_local int tl_cpu;
// The machine's boot task, null without a machine.
extern constinit task_struct* g_boot_task;
// alloc_percpu memory: the stride of the copies lives just before the base.
inline constexpr size_t PERCPU_HEADER = 64;
}  // namespace sim::detail

inline task_struct* get_current() {
  task_struct* t = sim::detail::tl_task;
  return t ? t : sim::detail::g_boot_task;
}

inline int smp_processor_id() { return sim::detail::tl_cpu; }

// Lock-free: the probes use it on the event path.
inline void* per_cpu_ptr_bytes(void* p, int cpu) {
  const size_t stride = *reinterpret_cast<const size_t*>(static_cast<char*>(p) - sim::detail::PERCPU_HEADER);
  return static_cast<char*>(p) + stride * static_cast<size_t>(cpu);
}

inline int32_t task_pid_nr(const task_struct* task) { return task ? task->pid : 0; }
inline int32_t task_tgid_nr(const task_struct* task) { return task ? task->tgid : 0; }

// The simulated kernel has no object bounds to check.
inline bool check_object_size(const void*, size_t, bool) { return true; }
