// The simulated kernel's inline accessors: the calls a kernel has inline
// (the current task and CPU, per-CPU pointers, task ids, the hardened-copy
// check, the fault-disabled user copy's fast path), defined here so the event path makes no call for them. The
// platform headers include this file at their end; the engine only calls the
// functions they declare.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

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

namespace sim::detail {
// Every copy the inline entry does not make, the hold points of probe reads
// included.
size_t arch_copy_from_user_slow(void* dst, uint64_t src, size_t n);
extern std::atomic<bool> g_holds_on;  // kernel/sim/context.h
}  // namespace sim::detail

// The raw copy: a probe read (page faults disabled) goes straight to the
// address space, a leaf copy when the page is the one the thread read last.
__attribute__((always_inline)) inline size_t arch_copy_from_user(void* dst, uint64_t src, size_t n) {
  extern constinit thread_local int g_pagefault_disabled;
  extern constinit thread_local uint64_t g_uaccess_masked;
  task_struct* t = get_current();
  // Every probe read of a masked address, unless a test holds probes at
  // their user copies or asked for short copies; the other path reports an
  // address left unmasked.
  if (t && t->mm_space && g_pagefault_disabled > 0 && src == g_uaccess_masked &&
      !sim::detail::g_holds_on.load(std::memory_order_relaxed) &&
      !sim::g_short_user_copies.load(std::memory_order_relaxed))
    return t->mm_space->copy_out_nofault(dst, src, n);
  return sim::detail::arch_copy_from_user_slow(dst, src, n);
}

ZERKA_TARGET_END
