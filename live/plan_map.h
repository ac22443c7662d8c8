// The plan map the BPF programs read: for each host system-call number the
// engine records as an event of its own, the capture plan of that call's
// enter and exit rows (capture/plan.h) in one zk_plan. Items of the enter row
// come first and are taken at sys_enter, then those of the exit row; a
// buffer cut at the snapshot length is capped at the largest snapshot length
// a consumer can keep. A number routed to the generic event has no entry:
// its record is the header alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "live/facts.h"
#include "schema/event_schema.h"

namespace live {

struct plan_entry {
  uint32_t nr;   // host system-call number
  zk_plan plan;
};

// The entries for routing table routes[0 .. n) (indexed by host number), in
// number order, with buffers capped at buffer_cap (plan_buffer_cap of the
// consumers' settings). The calls of enter_calls (the engine's
// k_enter_event_calls of the host's target) have their enter event written:
// their plans carry ZK_PLANF_ENTER_RECORD. The calls whose exit filler reads
// the caller's process (the clone family, execve) carry ZK_PLANF_PROC_FACTS:
// their exit records end with its process block. A row whose items do not fit one
// zk_plan is an error: *why names it and the result is empty.
std::vector<plan_entry> build_plan_map(const syscall_route* routes, size_t n, std::span<const long> enter_calls,
                                       uint32_t buffer_cap, std::string* why);

}  // namespace live
