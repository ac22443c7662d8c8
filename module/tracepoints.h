// Attachment of the capture probes to the kernel tracepoints: which tracepoint
// indexes are attached, which consumers use each, and the one call that makes
// a consumer's wished set its own, registering and unregistering probes.
//
// A probe is registered when the first consumer asks for its index and
// unregistered when the last one gives it up; g_tracepoints_refs[i] holds one
// bit per consumer id. Indexes 4 and 5 have no probe. A registration that
// fails ends the walk and is returned (by PPM_IOCTL_ENABLE_TP too); the index
// stays detached and out of the consumer's set, so the sets and the refs
// always agree. When nothing stays attached the module waits for the
// tracepoint SRCU domain and an RCU grace period, then zeroes
// g_n_tracepoint_hit.
#pragma once

#include <cstdint>

#include "kernel/target.h"
#include "schema/uapi.h"

ZERKA_TARGET_BEGIN

struct capture_consumer;
struct tracepoint;

// Tracepoint indexes (tp_index, KMOD_PROG_COUNT) are shared with user space.
// TP_INTERNAL (9), the recorder's own events, is declared with the recorder.

// The tracepoint names by index.
extern const char* const kmod_prog_names[KMOD_PROG_COUNT];

// The kernel's tracepoint objects, found by name at load (module/module.cpp).
extern tracepoint* tp_sys_enter;
extern tracepoint* tp_sys_exit;
extern tracepoint* tp_sched_process_exit;
extern tracepoint* tp_sched_switch;
extern tracepoint* tp_signal_deliver;
extern tracepoint* tp_sched_proc_fork;
extern tracepoint* tp_sched_proc_exec;

// Both changed only with g_consumer_mutex held. Bit i of g_tracepoints_attached:
// index i is attached. Bit k of g_tracepoints_refs[i]: the consumer with id k
// uses index i.
extern uint32_t g_tracepoints_attached;
extern uint32_t g_tracepoints_refs[KMOD_PROG_COUNT];

// Makes requested (bits 0 to 8) the consumer's tracepoint set, registering a
// probe on the first user's request and unregistering it when its last user
// gives it up. A registration that fails is logged, ends the walk and is
// returned: that index and the ones after it keep their state, so the
// consumer's set, g_tracepoints_attached and g_tracepoints_refs still agree.
// When nothing stays attached, waits for running probes and zeroes the hit
// counters. 0 or the registration's error. Caller holds g_consumer_mutex.
int set_consumer_tracepoints(capture_consumer* consumer, uint32_t requested);

ZERKA_TARGET_END
