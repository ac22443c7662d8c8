// The plan watch of tests/support/plan_watch.h.
#include "tests/support/plan_watch.h"

#include <algorithm>
#include <cstdio>

#include "capture/fillers_table.h"
#include "capture/serializer.h"
#include "kernel/sim/proc.h"
#include "live/facts_proc.h"
#include "kernel/sim/task.h"
#include "kernel/sim/trace_reads.h"
#include "kernel/usermem.h"
#include "module/consumer.h"
#include "schema/event_codes.h"
#include "schema/event_schema.h"

namespace zt {

namespace {

plan_watch* g_active = nullptr;

struct seen_read {
  uint64_t addr;
  size_t n;
};

const char* lookup_name(sim::fd_lookup how) {
  switch (how) {
    case sim::fd_lookup::fget: return "fget";
    case sim::fd_lookup::fdt_fd: return "fdt_fd";
    default: return "sockfd_lookup";
  }
}

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// The largest snapshot length a consumer keeps now, as the plan's buffers
// are capped live. Called in probe context, inside the RCU read side.
uint32_t consumers_cap() {
  uint32_t snaplen = 0;
  bool dynamic = false;
  capture_consumer* c;
  list_for_each_entry_rcu(c, &g_consumer_list, node) {
    snaplen = std::max(snaplen, c->snaplen.load(std::memory_order_relaxed));
    dynamic = dynamic || c->do_dynamic_snaplen.load(std::memory_order_relaxed);
  }
  return plan_buffer_cap(snaplen, dynamic);
}

}  // namespace

// One event being watched on its thread.
struct plan_watch::event {
  std::string what;      // where, tracepoint or event, task: for messages
  bool checked = false;  // a planned call: its reads are checked
  bool skipped = false;  // a process event, not planned yet
  uint32_t code = 0;
  const zk_plan* plan = nullptr;
  uint8_t when = 0;
  const sim::user_memory* mem = nullptr;
  plan_capture taken;
  std::vector<seen_read> reads;
  std::vector<std::pair<int, sim::fd_lookup>> fds;
};

namespace {
thread_local std::vector<plan_watch::event> t_stack;

// The first byte of the read the plan leaves out, or UINT64_MAX. A read
// ends at the task's first unreadable byte (live, that byte is unreadable
// too). A string is copied in pieces that may reach past its NUL: a read
// that starts inside a string the plan took may run past its end.
uint64_t first_outside(const sim::user_memory& mem, const plan_capture& taken, const seen_read& rd) {
  for (uint64_t a = rd.addr; a < rd.addr + rd.n; ++a) {
    if (!readable_now(mem, a)) return UINT64_MAX;
    bool in = false;
    for (const plan_region& g : taken.regions) {
      in = (a >= g.addr && a < g.addr + g.len) ||
           (g.string && rd.addr >= g.addr && rd.addr < g.addr + g.len && a >= g.addr + g.len);
      if (in) break;
    }
    if (!in) return a;
  }
  return UINT64_MAX;
}
// The areas a process block holds of task: up to ZK_AREA_MAX bytes from the
// start of each.
void add_process_block(plan_capture& taken, const task_struct* task) {
  const mm_struct* mm = task->mm;
  if (!mm) return;
  const uint64_t areas[2][2] = {{mm->arg_start, mm->arg_end}, {mm->env_start, mm->env_end}};
  for (const auto& a : areas)
    if (a[1] > a[0]) taken.regions.push_back({a[0], std::min<uint64_t>(a[1] - a[0], ZK_AREA_MAX), 0, false, false});
}

}  // namespace

plan_watch::plan_watch(const plan_table& plan) : plan_(plan) {
  sim::read_trace_hooks h;
  h.ctx = this;
  h.probes_begin = [](void* self, const tracepoint* tp) { static_cast<plan_watch*>(self)->begin(tp); };
  h.probes_end = [](void* self, const tracepoint*) { static_cast<plan_watch*>(self)->end(); };
  h.user_read = [](void*, uint64_t addr, size_t n) {
    if (!t_stack.empty()) t_stack.back().reads.push_back({addr, n});
  };
  h.descriptor = [](void*, int fd, sim::fd_lookup how) {
    if (!t_stack.empty()) t_stack.back().fds.emplace_back(fd, how);
  };
  sim::set_read_trace(&h);
  g_active = this;
}

plan_watch::~plan_watch() {
  sim::set_read_trace(nullptr);
  g_active = nullptr;
}

plan_watch* plan_watch::active() { return g_active; }

void plan_watch::set_source(std::string name) { source_ = std::move(name); }

void plan_watch::begin(const tracepoint* tp) {
  event ev;
  const std::string name = tracepoint_name(tp);
  task_struct* task = get_current();
  ev.what = source_ + ": " + name + " of task " + std::to_string(task_pid_nr(task));
  const bool enter = name == "sys_enter";
  if (!enter && name != "sys_exit") {
    // Not a system call: a process event is skipped, anything else is
    // written from kernel state and reads no user memory.
    ev.skipped = name == "sched_process_exec" || name == "sched_process_fork";
    t_stack.push_back(std::move(ev));
    return;
  }
  const abi::pt_regs& r = task->regs;
  plan_call call{};
  ppm_syscall_get_arguments(task, &r, call.args);
  call.ret = regs_return_value(&r);
  const int32_t nr = regs_syscall_nr(&r);
  uint32_t code = 0;
  if (nr >= 0 && static_cast<uint32_t>(nr) < SYSCALL_TABLE_SIZE) {
    const syscall_route& route = g_syscall_table[nr];
    code = route.flags & UF_USED ? (enter ? route.enter_event : route.exit_event) : (enter ? 0 : EVT_GENERIC_X);
  }
  ev.what += " call " + std::to_string(nr);
  open(std::move(ev), code, enter ? ZK_AT_ENTER : ZK_AT_EXIT, call, task, consumers_cap());
}

void plan_watch::open_event(uint32_t code, const plan_call& call, task_struct* task, uint32_t snaplen_cap) {
  event ev;
  ev.what = source_ + ": filler of task " + std::to_string(task_pid_nr(task));
  open(std::move(ev), code, code % 2 ? ZK_AT_EXIT : ZK_AT_ENTER, call, task, snaplen_cap);
}

void plan_watch::open(event ev, uint32_t code, uint8_t when, const plan_call& call, task_struct* task,
                      uint32_t cap) {
  ev.code = code;
  if (code) ev.what += " as " + std::string(g_event_info[code].name) + " (" + std::to_string(code) + ")";
  const event_plan& p = plan_[code];
  ev.skipped = p.status == plan_status::not_planned;
  if (p.status == plan_status::planned && task->mm_space) {
    ev.checked = true;
    ev.plan = &p.plan;
    ev.when = when;
    ev.mem = task->mm_space;
    ev.taken = take_plan(p.plan, when, call, *task->mm_space, cap);
    // An exit filler that reads the caller's process has its process block:
    // the first bytes of its argument and environment areas.
    if (when == ZK_AT_EXIT && g_ppm_events[code].callback == &f_proc_startupdate) add_process_block(ev.taken, task);
  }
  t_stack.push_back(std::move(ev));
}

void plan_watch::open_filler(const filler_args& a, task_struct* task) {
  plan_call call{};
  for (int k = 0; k < abi::SYSCALL_ARGS; ++k) call.args[k] = a.sc_args[k];
  call.ret = a.sc_regs ? regs_return_value(a.sc_regs) : 0;
  const capture_consumer* c = a.rec_consumer;
  const uint32_t cap = c ? plan_buffer_cap(c->snaplen.load(std::memory_order_relaxed),
                                           c->do_dynamic_snaplen.load(std::memory_order_relaxed))
                         : plan_buffer_cap(0, false);
  open_event(a.evt_type, call, task, cap);
}

void plan_watch::close_event() { end(); }

void plan_watch::end() {
  if (t_stack.empty()) return;
  const event done = std::move(t_stack.back());
  t_stack.pop_back();
  const event* ev = &done;
  std::string items = " (the event has no plan)";
  if (ev->plan) {
    items = " (plan:";
    bool any = false;
    for (uint32_t k = 0; k < ev->plan->nitems; ++k) {
      if (ev->plan->items[k].when != ev->when) continue;
      items += (any ? "; " : " ") + describe_item(ev->plan->items[k]);
      any = true;
    }
    items += any ? ")" : " nothing)";
  }
  std::vector<std::string> bad;
  if (!ev->skipped) {
    for (const seen_read& rd : ev->reads) {
      const uint64_t outside = ev->checked ? first_outside(*ev->mem, ev->taken, rd) : rd.addr;
      if (outside != UINT64_MAX)
        bad.push_back(ev->what + ": the read of " + std::to_string(rd.n) + " bytes at " + hex(rd.addr) +
                      " takes byte " + hex(outside) + ", which the plan does not take" + items);
    }
    for (const auto& [fd, how] : ev->fds)
      if (std::find(ev->taken.fds.begin(), ev->taken.fds.end(), fd) == ev->taken.fds.end())
        bad.push_back(ev->what + ": " + lookup_name(how) + " of descriptor " + std::to_string(fd) +
                      ", which the plan does not name" + items);
  }
  std::lock_guard<std::mutex> g(lock_);
  if (ev->skipped && ev->code) skipped_.insert(ev->code);
  if (ev->checked) {
    ++checked_[ev->code];
    reads_ += ev->reads.size();
  }
  failures_.insert(failures_.end(), bad.begin(), bad.end());
}

std::vector<std::string> plan_watch::failures() const {
  std::lock_guard<std::mutex> g(lock_);
  return failures_;
}
std::map<uint32_t, uint64_t> plan_watch::checked() const {
  std::lock_guard<std::mutex> g(lock_);
  return checked_;
}
uint64_t plan_watch::reads_checked() const {
  std::lock_guard<std::mutex> g(lock_);
  return reads_;
}
std::set<uint32_t> plan_watch::skipped() const {
  std::lock_guard<std::mutex> g(lock_);
  return skipped_;
}

}  // namespace zt
