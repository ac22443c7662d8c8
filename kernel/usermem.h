// User memory of the current task and the saved registers of its system call,
// as the engine sees them. A probe reads user memory only with page faults
// disabled: a page that is not resident then reads as a fault at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kernel/abi.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

struct task_struct;

// The page-fault-disable count of the running context. The kernel keeps it in
// the task; a simulated CPU is a thread and a probe never migrates while it
// runs, so the simulated kernel keeps it per thread.
extern constinit thread_local int g_pagefault_disabled;

// Raise and lower the current task's page-fault-disable count. While it is
// above zero, a user read that would need a page brought in fails instead.
// Inline like the kernel's: a count and a compiler barrier, so no user access
// moves out of the section.
inline void pagefault_disable() {
  ++g_pagefault_disabled;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}
inline void pagefault_enable() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  --g_pagefault_disabled;
}
inline bool pagefault_disabled() { return g_pagefault_disabled > 0; }

// True when [addr, addr + n) lies inside the user address range (no wrap).
inline bool access_ok(uint64_t addr, size_t n) {
  return addr <= abi::USER_ADDR_LIMIT && n <= abi::USER_ADDR_LIMIT - addr;
}

// Hardened-copy check of a kernel destination object. The simulated kernel has
// no object bounds to check, so it always passes; a live backend checks slabs
// and stacks here.
inline bool check_object_size(const void* obj, size_t n, bool to_user);  // inline, from the backend

// The last address uaccess_mask_ptr gave on this thread. The simulated kernel
// checks that the raw copy reads from it, so a copy that skips the mask is a
// reported misuse; a live backend has no use for it.
extern constinit thread_local uint64_t g_uaccess_masked;

// Masks a user address against speculative use once its range is checked (the
// kernel's uaccess_mask_ptr): an address outside the user range becomes 0
// without a branch the CPU could speculate past, so a mispredicted access_ok
// cannot make the copy read kernel memory.
inline uint64_t uaccess_mask_ptr(uint64_t addr) {
  const uint64_t masked = addr & (0 - static_cast<uint64_t>(addr < abi::USER_ADDR_LIMIT));
  g_uaccess_masked = masked;
  return masked;
}

// The raw copy primitive: copies n bytes from the current task's user address
// src to kernel dst, stopping at the first unreadable byte. Returns the number
// of bytes not copied; those bytes of dst keep their old contents. The caller
// has checked the range with access_ok and masked src with uaccess_mask_ptr.
inline size_t arch_copy_from_user(void* dst, uint64_t src, size_t n);  // inline, from the backend

// Process-context copies (ioctl). Page faults are allowed, so a non-resident
// page is brought in; only an unmapped page or a bad range fails. Both return
// the number of bytes not copied.
size_t copy_from_user(void* dst, uint64_t src, size_t n);
size_t copy_to_user(uint64_t dst, const void* src, size_t n);

// The saved user registers of the task's current system call; where the
// number, the arguments and the result sit is the target's (kernel/abi.h).
abi::pt_regs* task_pt_regs(task_struct* task);

inline int64_t regs_return_value(const abi::pt_regs* r) { return static_cast<int64_t>(abi::regs_result(*r)); }
inline int32_t regs_syscall_nr(const abi::pt_regs* r) { return static_cast<int32_t>(abi::regs_nr(*r)); }
inline uint64_t regs_syscall_arg(const abi::pt_regs* r, int i) { return abi::regs_arg(*r, i); }

ZERKA_TARGET_END

#include "kernel/platform.h"  // the backend's inline accessors
