// The probe read watch of kernel/sim/trace_reads.h.
#include "kernel/sim/trace_reads.h"

#include "kernel/sim/context.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace sim {
namespace detail {

std::atomic<bool> g_read_trace_on{false};

namespace {
read_trace_hooks g_hooks;  // written only while no probe runs
}  // namespace

void trace_probes(const tracepoint* tp, bool begin) {
  if (!g_read_trace_on.load(std::memory_order_acquire)) return;
  auto fn = begin ? g_hooks.probes_begin : g_hooks.probes_end;
  if (fn) fn(g_hooks.ctx, tp);
}

void trace_user_read(uint64_t addr, size_t n) {
  if (!g_read_trace_on.load(std::memory_order_acquire)) return;
  if (g_hooks.user_read) g_hooks.user_read(g_hooks.ctx, addr, n);
}

void trace_descriptor(int fd, fd_lookup how) {
  if (!g_read_trace_on.load(std::memory_order_acquire)) return;
  if (g_hooks.descriptor) g_hooks.descriptor(g_hooks.ctx, fd, how);
}

}  // namespace detail

void set_read_trace(const read_trace_hooks* hooks) {
  detail::g_read_trace_on.store(false, std::memory_order_release);
  detail::g_hooks = hooks ? *hooks : read_trace_hooks{};
  if (hooks) detail::g_read_trace_on.store(true, std::memory_order_release);
  // Probe reads take the slow path, where they are heard, while hooks are set.
  detail::update_holds_on();
}

}  // namespace sim

ZERKA_TARGET_END
