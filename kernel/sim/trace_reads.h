// Watching what probes read: a test sets hooks that hear, on the reading
// thread, when a tracepoint's probes start and end (as the current task),
// every raw user-memory read (address and length as asked, also when the
// read faults) and every descriptor lookup (fget, fdt_fd, sockfd_lookup).
// The hooks tell which reads belong to an event. While they are set every
// probe read takes the copy's slow path; unset, the event path pays nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

struct tracepoint;

namespace sim {

enum class fd_lookup : uint8_t { fget, fdt_fd, sockfd_lookup };

struct read_trace_hooks {
  void* ctx = nullptr;
  void (*probes_begin)(void* ctx, const tracepoint* tp) = nullptr;
  void (*probes_end)(void* ctx, const tracepoint* tp) = nullptr;
  void (*user_read)(void* ctx, uint64_t addr, size_t n) = nullptr;
  void (*descriptor)(void* ctx, int fd, fd_lookup how) = nullptr;
};

// Sets the hooks (copied), or clears them with null. Not while probes run.
void set_read_trace(const read_trace_hooks* hooks);

namespace detail {
extern std::atomic<bool> g_read_trace_on;
// Called by the sim at the points above; each does nothing while no hooks
// are set.
void trace_probes(const tracepoint* tp, bool begin);
void trace_user_read(uint64_t addr, size_t n);
void trace_descriptor(int fd, fd_lookup how);
}  // namespace detail

}  // namespace sim

ZERKA_TARGET_END
