// The plan map the BPF programs read: for each host system-call number the
// engine records as an event of its own, the capture plan of that call's
// enter and exit rows (capture/plan.h) in one zk_plan. Items of the enter row
// come first and are taken at sys_enter, then those of the exit row; a
// buffer cut at the snapshot length is capped at the largest snapshot length
// a consumer can keep. A number routed to the generic event has no entry:
// its record is the header alone.
#pragma once

#include <sys/syscall.h>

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

// What the engine's rows of a call ask of its records.
struct call_rows {
  bool enter_record = false;  // its enter event is written: an enter record at sys_enter
  bool process = false;       // its exit filler reads the caller's process: the process block
  bool figures = false;       // its exit row reports the memory figures
};

// The rows' asks as a composed plan carries them.
inline call_rows rows_of(const zk_plan& p) {
  return {(p.flags & ZK_PLANF_ENTER_RECORD) != 0, (p.flags & ZK_PLANF_PROC_FACTS) != 0,
          (p.flags & ZK_PLANF_FIGURES) != 0};
}

// Every flag of the plan the programs read for host call nr, composed here
// and nowhere else: what the rows ask; ZK_PLANF_ENTER_ARGS for the calls that
// replace the registers (the exec family, sigreturn: their exit takes the
// arguments sys_enter saw); ZK_PLANF_STASH when items taken at sys_enter go
// to the exit record, there being no enter record; and, for a wanted call,
// ZK_PLANF_WANTED, with ZK_PLANF_ENTER_WORK when its sys_enter has any of
// that to do. The items are p's.
inline zk_plan compose_plan(uint32_t nr, zk_plan p, call_rows rows, bool wanted) {
  uint32_t f = 0;
  if (rows.enter_record) f |= ZK_PLANF_ENTER_RECORD;
  if (rows.process) f |= ZK_PLANF_PROC_FACTS;
  if (rows.figures) f |= ZK_PLANF_FIGURES;
  if (nr == SYS_execve || nr == SYS_execveat || nr == SYS_rt_sigreturn) f |= ZK_PLANF_ENTER_ARGS;
  if (!rows.enter_record)
    for (uint32_t i = 0; i < p.nitems && i < ZK_PLAN_MAX_ITEMS; ++i)
      if (p.items[i].when == ZK_AT_ENTER && p.items[i].kind != ZK_ITEM_NONE) f |= ZK_PLANF_STASH;
  if (wanted) {
    f |= ZK_PLANF_WANTED;
    if (f & (ZK_PLANF_ENTER_RECORD | ZK_PLANF_ENTER_ARGS | ZK_PLANF_STASH)) f |= ZK_PLANF_ENTER_WORK;
  }
  p.flags = f;
  return p;
}

// The entries for routing table routes[0 .. n) (indexed by host number), in
// number order, with buffers capped at buffer_cap (plan_buffer_cap of the
// consumers' settings). The calls of enter_calls (the engine's
// k_enter_event_calls of the host's target) have their enter event written:
// their plans carry ZK_PLANF_ENTER_RECORD. The calls whose exit filler reads
// the caller's process (the clone family, execve) carry ZK_PLANF_PROC_FACTS:
// their exit records end with its process block. Without `payload_fds` (no
// dynamic snapshot length) no filler looks up a payload's descriptor, and
// those items are left out. The flags are compose_plan's, for a call not
// wanted yet. A row whose items do not fit one zk_plan is an error: *why
// names it and the result is empty.
std::vector<plan_entry> build_plan_map(const syscall_route* routes, size_t n, std::span<const long> enter_calls,
                                       uint32_t buffer_cap, std::string* why, bool payload_fds = true);

}  // namespace live
