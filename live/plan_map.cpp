// The plan map of live/plan_map.h, built from a routing table and the plan.
#include "live/plan_map.h"

#include "capture/fillers_table.h"
#include "capture/plan.h"
#include "live/facts_proc.h"

namespace live {

namespace {

// Appends the items of row code to p, with the snapshot-length cap resolved.
bool append(zk_plan* p, uint32_t code, uint32_t buffer_cap) {
  if (code == 0 || code >= PPM_EVENT_MAX) return true;
  const zk_plan& row = g_capture_plan[code].plan;
  for (uint32_t k = 0; k < row.nitems; ++k) {
    if (p->nitems == ZK_PLAN_MAX_ITEMS) return false;
    zk_plan_item i = row.items[k];
    if (i.cap == PLAN_CAP_SNAPLEN) i.cap = buffer_cap;
    p->items[p->nitems++] = i;
  }
  return true;
}

bool reads_process(uint32_t code) {
  return code != 0 && code < PPM_EVENT_MAX && g_ppm_events[code].callback == &f_proc_startupdate;
}

// The rows whose exit filler reports the caller's memory figures.
bool reads_figures(uint32_t code) {
  if (code == 0 || code >= PPM_EVENT_MAX) return false;
  const auto cb = g_ppm_events[code].callback;
  return cb == &f_sys_brk_x || cb == &f_sys_mmap_x || cb == &f_sys_mmap2_x || cb == &f_sys_munmap_x;
}

}  // namespace

std::vector<plan_entry> build_plan_map(const syscall_route* routes, size_t n, std::span<const long> enter_calls,
                                       uint32_t buffer_cap, std::string* why, bool payload_fds) {
  std::vector<plan_entry> out;
  for (size_t nr = 0; nr < n; ++nr) {
    const syscall_route& r = routes[nr];
    if (!(r.flags & UF_USED)) continue;
    plan_entry e{static_cast<uint32_t>(nr), {}};
    if (!append(&e.plan, r.enter_event, buffer_cap) || !append(&e.plan, r.exit_event, buffer_cap)) {
      if (why) *why = "system call " + std::to_string(nr) + ": its rows' plans have more than " +
                      std::to_string(ZK_PLAN_MAX_ITEMS) + " items";
      return {};
    }
    if (!payload_fds)
      for (uint32_t k = 0; k < e.plan.nitems; ++k)
        if (e.plan.items[k].kind == ZK_ITEM_FD && e.plan.items[k].cap == PLAN_FD_SNAPLEN)
          e.plan.items[k].kind = ZK_ITEM_NONE;
    call_rows rows;
    for (long c : enter_calls)
      if (c >= 0 && static_cast<size_t>(c) == nr) rows.enter_record = true;
    // The clone family's and execve's exit filler reads the caller's
    // process (its areas, figures, credentials, groups, executable).
    rows.process = reads_process(r.exit_event);
    // Those of brk, mmap and munmap report the figures as the call left them.
    rows.figures = reads_figures(r.exit_event);
    e.plan = compose_plan(static_cast<uint32_t>(nr), e.plan, rows, false);
    out.push_back(e);
  }
  return out;
}

}  // namespace live
