// The simulated kernel's task. Only kernel/sim/ sees its fields; the engine
// reads a task through the accessors of kernel/platform.h.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/platform.h"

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
};
