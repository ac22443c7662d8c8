// The simulated kernel's tracepoint object. Only kernel/sim/ and the sim
// driving API see its fields; the engine uses tracepoint_name() and the
// registration calls of kernel/platform.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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

namespace sim::detail {

// The tracepoints the machine's own events fire (kernel/sim/events.cpp),
// resolved once per machine rather than looked up by name at every event.
enum class event_tp : uint8_t {
  sys_enter,
  sys_exit,
  sched_switch,
  signal_deliver,
  sched_process_fork,
  sched_process_exec,
  sched_process_exit,
  count_,
};
inline constexpr size_t EVENT_TPS = static_cast<size_t>(event_tp::count_);

// The current machine's tracepoint of that kind, or null when the machine
// was made without it. Takes no lock once the first event has resolved them.
tracepoint* event_tracepoint(event_tp k);

}  // namespace sim::detail

ZERKA_TARGET_END
