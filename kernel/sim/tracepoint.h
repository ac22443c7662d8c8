// The simulated kernel's tracepoint object. Only kernel/sim/ and the sim
// driving API see its fields; the engine uses tracepoint_name() and the
// registration calls of kernel/platform.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "kernel/platform.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

struct probe_array {
  struct entry {
    void* fn;
    void* data;
  };
  std::vector<entry> probe;  // immutable once published
};

struct tracepoint {
  const char* name;  // first field, as in the kernel
  std::atomic<const probe_array*> funcs{nullptr};
  std::string name_storage;
};

ZERKA_TARGET_END
