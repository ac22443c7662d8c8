// The probe context of the simulated kernel. A tracepoint runs its probes as
// the kernel does: preemption disabled and inside the RCU read side (not the
// tracepoint SRCU domain, which only serves tracepoints that fire where RCU
// is not watching). While a thread is in that context, sleeping calls
// (mutex_lock, sleeping allocations, user copies that may fault, grace
// periods) are misuses the sim reports. Probes may be held at a few points
// (sim::set_probe_hold, machine_config::read_side_hold_us) so that a missing
// grace period shows.
#pragma once

#include <atomic>

#include "kernel/sim/machine.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace sim::detail {

extern constinit thread_local int tl_preempt_count;
inline bool in_atomic() { return tl_preempt_count > 0; }

// Reports what (a call that may sleep) when the caller is in atomic context.
void might_sleep(const char* what);

// sim::trace: enter and leave the probe context, and the hold point just
// before the probes run.
void probes_enter();
void probes_start(const tracepoint* tp);
void probes_exit(const tracepoint* tp);

// A hold point inside the probe context (no-op outside it, and cheap while
// nothing holds probes).
extern std::atomic<bool> g_holds_on;
void hold(hold_point where);
inline void maybe_hold(hold_point where) {
  if (in_atomic() && g_holds_on.load(std::memory_order_relaxed)) hold(where);
}

// Recomputes whether any hold is on (the machine's configuration changed).
void update_holds_on();

// modules.cpp: a module was unloaded (its code and data are gone).
void note_unload();

}  // namespace sim::detail

ZERKA_TARGET_END
