// The plan map the BPF programs read: every routed host number has its
// entry, holding its enter row's items (taken at sys_enter) and then its exit
// row's, buffers cut at the snapshot length capped at what the consumers can
// keep; numbers routed to the generic event have none.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <string_view>
#include <vector>

#include "capture/fillers_table.h"
#include "capture/plan.h"
#include "capture/probes.h"
#include "capture/snaplen.h"
#include "live/session.h"
#include "live/facts_proc.h"
#include "live/plan_map.h"
#include "schema/event_codes.h"
#include "schema/event_schema.h"
#include "schema/syscall_table_x86_64.h"

namespace {

// The host number of an x86_64 call.
long x86_64_nr(std::string_view name) {
  for (const name_value& v : syscall_names_x86_64)
    if (v.name && name == v.name) return static_cast<long>(v.value);
  return -1;
}

// The host's engine (x86_64) writes the enter events of openat and connect,
// and of open and creat, which only it has.
std::vector<long> x86_64_enter_calls() {
  return {x86_64_nr("openat"), x86_64_nr("connect"), x86_64_nr("open"), x86_64_nr("creat")};
}

struct routing {
  const char* name;
  const syscall_route* routes;
  size_t n;
  std::vector<long> enter_calls;  // the calls whose enter event is written
};
const routing k_tables[] = {
    {"aarch64", g_syscall_table, SYSCALL_TABLE_SIZE, {std::begin(k_enter_event_calls), std::end(k_enter_event_calls)}},
    {"x86_64", g_syscall_table_x86_64, SYSCALL_TABLE_SIZE, x86_64_enter_calls()},
};

TEST(PlanMap, TheHostsEngineWritesTheEnterEventsOfItsPathAndAddressCalls) {
  // The map the capture command hands the programs, with every payload
  // descriptor kept.
  std::string why;
  const auto host = live_cmd::capture_plans(100, true, &why);
  ASSERT_TRUE(why.empty()) << why;
  std::vector<long> want = x86_64_enter_calls(), got;
  for (const live::plan_entry& e : host)
    if (e.plan.flags & ZK_PLANF_ENTER_RECORD) got.push_back(e.nr);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // This host's calls whose exit records carry the process block.
  std::vector<long> proc_want, proc_got;
  for (const char* n : {"clone", "clone3", "fork", "vfork", "execve", "execveat"}) proc_want.push_back(x86_64_nr(n));
  for (const live::plan_entry& e : host)
    if (e.plan.flags & ZK_PLANF_PROC_FACTS) proc_got.push_back(e.nr);
  std::sort(proc_want.begin(), proc_want.end());
  EXPECT_EQ(proc_got, proc_want);
  // Every other call whose exit row reports the memory figures gets them
  // captured at its exit; no call that does not.
  for (const live::plan_entry& e : host) {
    const uint32_t code = g_syscall_table_x86_64[e.nr].exit_event;
    bool figures = false;
    for (uint32_t i = 0; i < g_event_info[code].nparams; ++i)
      figures = figures || std::string_view(g_event_info[code].params[i].name) == "vm_size";
    if (e.plan.flags & ZK_PLANF_PROC_FACTS) continue;
    EXPECT_EQ((e.plan.flags & ZK_PLANF_FIGURES) != 0, figures) << g_event_info[code].name;
  }
  // The map of this host is the x86_64 table's with those calls.
  const auto x86 = live::build_plan_map(g_syscall_table_x86_64, SYSCALL_TABLE_SIZE, x86_64_enter_calls(),
                                        plan_buffer_cap(100, true), &why);
  ASSERT_EQ(host.size(), x86.size());
  for (size_t k = 0; k < host.size(); ++k) {
    EXPECT_EQ(host[k].nr, x86[k].nr);
    EXPECT_EQ(std::memcmp(&host[k].plan, &x86[k].plan, sizeof host[k].plan), 0) << host[k].nr;
  }
}

bool same_item(const zk_plan_item& a, const zk_plan_item& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(PlanMap, EveryRoutedNumberHasItsRowsItemsAndNoOtherNumberHasAnEntry) {
  constexpr uint32_t cap = 1234;
  for (const routing& t : k_tables) {
    SCOPED_TRACE(t.name);
    for (long c : t.enter_calls) {
      ASSERT_TRUE(c >= 0 && static_cast<size_t>(c) < t.n && (t.routes[c].flags & UF_USED)) << c;
    }
    std::string why;
    const auto entries = live::build_plan_map(t.routes, t.n, t.enter_calls, cap, &why);
    ASSERT_TRUE(why.empty()) << why;
    std::map<uint32_t, const zk_plan*> by_nr;
    for (const live::plan_entry& e : entries) {
      EXPECT_TRUE(by_nr.emplace(e.nr, &e.plan).second) << "number " << e.nr << " twice";
    }
    for (uint32_t nr = 0; nr < t.n; ++nr) {
      SCOPED_TRACE("number " + std::to_string(nr));
      const syscall_route& r = t.routes[nr];
      const auto it = by_nr.find(nr);
      if (!(r.flags & UF_USED)) {
        EXPECT_EQ(it, by_nr.end()) << "a number of the generic event needs no plan";
        continue;
      }
      ASSERT_NE(it, by_nr.end());
      // Each row written for the call is planned (a process event is not
      // planned yet); a row without its filler yet is never written.
      for (uint32_t code : {r.enter_event, r.exit_event}) {
        const plan_status s = g_capture_plan[code].status;
        if (g_ppm_events[code].callback) {
          EXPECT_TRUE(s == plan_status::planned || s == plan_status::not_planned) << g_event_info[code].name;
        } else {
          EXPECT_EQ(s, plan_status::none) << g_event_info[code].name;
        }
      }
      // Enter items first, then exit items, caps resolved.
      std::vector<zk_plan_item> want;
      for (uint32_t code : {r.enter_event, r.exit_event})
        for (uint32_t k = 0; k < g_capture_plan[code].plan.nitems; ++k) {
          zk_plan_item i = g_capture_plan[code].plan.items[k];
          if (i.cap == PLAN_CAP_SNAPLEN) i.cap = cap;
          want.push_back(i);
        }
      const zk_plan& got = *it->second;
      // An enter record is written for exactly the calls whose enter event
      // the engine writes, and those take something at entry.
      const bool enter = std::find(t.enter_calls.begin(), t.enter_calls.end(), static_cast<long>(nr)) != t.enter_calls.end();
      EXPECT_EQ((got.flags & ZK_PLANF_ENTER_RECORD) != 0, enter);
      if (enter) {
        EXPECT_GT(g_capture_plan[r.enter_event].plan.nitems, 0u);
      }
      // The exit records of the calls that make a process or start a
      // program carry the caller's process block, and no others do.
      const std::string_view exit_name = g_event_info[r.exit_event].name;
      const bool proc = exit_name == "clone" || exit_name == "clone3" || exit_name == "fork" || exit_name == "vfork" ||
                        exit_name == "execve" || exit_name == "execveat";
      EXPECT_EQ((got.flags & ZK_PLANF_PROC_FACTS) != 0, proc) << exit_name;
      ASSERT_EQ(got.nitems, want.size());
      for (uint32_t k = 0; k < got.nitems; ++k) {
        EXPECT_TRUE(same_item(got.items[k], want[k])) << "item " << k;
        EXPECT_NE(got.items[k].cap, PLAN_CAP_SNAPLEN) << "item " << k;
        EXPECT_EQ(got.items[k].when, k < g_capture_plan[r.enter_event].plan.nitems ? ZK_AT_ENTER : ZK_AT_EXIT);
      }
    }
  }
  // The generic event's own row takes nothing.
  EXPECT_EQ(g_capture_plan[EVT_GENERIC_X].status, plan_status::planned);
  EXPECT_EQ(g_capture_plan[EVT_GENERIC_X].plan.nitems, 0u);
}

// A payload's cap is what the fillers may read of it: its first 16 bytes
// always, the consumer's snapshot length, raised to the full-capture length
// while the dynamic snapshot length is on.
TEST(PlanMap, BufferCapsFollowTheConsumersSnapshotLength) {
  struct cap_case {
    uint32_t snaplen;
    bool dynamic;
    uint32_t cap;
  } const cases[] = {
      {80, false, 80},
      {0, false, 16},
      {8, false, 16},
      {16, false, 16},
      {65000, false, 65000},
      {80, true, SNAPLEN_FULLCAPTURE},
      {65000, true, 65000},
  };
  for (const cap_case& c : cases) {
    EXPECT_EQ(plan_buffer_cap(c.snaplen, c.dynamic), c.cap) << c.snaplen << (c.dynamic ? " dynamic" : "");
  }
}

// Only the snapshot-length caps change: a read's own bound (a path, an
// address, the gathered iovec buffers) stays as the row has it.
TEST(PlanMap, OnlySnapshotLengthCapsAreReplaced) {
  std::string why;
  const auto small = live::build_plan_map(g_syscall_table, SYSCALL_TABLE_SIZE, {}, 20, &why);
  const auto large = live::build_plan_map(g_syscall_table, SYSCALL_TABLE_SIZE, {}, 60000, &why);
  ASSERT_EQ(small.size(), large.size());
  bool some_payload = false;
  for (size_t e = 0; e < small.size(); ++e)
    for (uint32_t k = 0; k < small[e].plan.nitems; ++k) {
      const zk_plan_item &a = small[e].plan.items[k], &b = large[e].plan.items[k];
      if (a.cap != b.cap) {
        EXPECT_EQ(a.cap, 20u);
        EXPECT_EQ(b.cap, 60000u);
        EXPECT_EQ(a.kind, ZK_ITEM_BUFFER);
        some_payload = true;
      }
    }
  EXPECT_TRUE(some_payload);
}

// Every flag of a loaded plan comes from compose_plan: what the rows ask,
// the calls that replace the registers, items kept from sys_enter for the
// exit, and the sys_enter work of a wanted call; the flags a plan came with
// count for nothing.
TEST(PlanMap, ComposedFlagsFollowTheRowsTheItemsTheCallAndTheMask) {
  const auto item = [](uint8_t kind, uint8_t when) {
    zk_plan_item i{};
    i.kind = kind;
    i.when = when;
    return i;
  };
  const zk_plan_item at_enter = item(ZK_ITEM_BUFFER, ZK_AT_ENTER), at_exit = item(ZK_ITEM_BUFFER, ZK_AT_EXIT),
                     left_out = item(ZK_ITEM_NONE, ZK_AT_ENTER);
  constexpr uint32_t OTHER = SYS_getpid;
  struct flag_case {
    const char* what;
    uint32_t nr;
    std::vector<zk_plan_item> items;
    live::call_rows rows;
    bool wanted;
    uint32_t flags;
  };
  constexpr uint32_t W = ZK_PLANF_WANTED, WORK = ZK_PLANF_ENTER_WORK;
  const std::vector<flag_case> cases = {
      {"exit items alone", OTHER, {at_exit}, {}, true, W},
      {"not wanted", OTHER, {at_enter, at_exit}, {}, false, ZK_PLANF_STASH},
      {"enter items kept for the exit", OTHER, {at_enter, at_exit}, {}, true, ZK_PLANF_STASH | W | WORK},
      {"enter items in an enter record", OTHER, {at_enter}, {true, false, false}, true,
       ZK_PLANF_ENTER_RECORD | W | WORK},
      {"an enter item left out keeps nothing", OTHER, {left_out, at_exit}, {}, true, W},
      {"an exec: its arguments and process block", SYS_execve, {}, {false, true, false}, true,
       ZK_PLANF_ENTER_ARGS | ZK_PLANF_PROC_FACTS | W | WORK},
      {"sigreturn, not wanted", SYS_rt_sigreturn, {}, {}, false, ZK_PLANF_ENTER_ARGS},
      {"the figures", OTHER, {at_exit}, {false, false, true}, true, ZK_PLANF_FIGURES | W},
  };
  for (const flag_case& c : cases) {
    SCOPED_TRACE(c.what);
    zk_plan p{};
    p.flags = 0xffffffffu;  // whatever came before
    for (const zk_plan_item& i : c.items) p.items[p.nitems++] = i;
    const zk_plan got = live::compose_plan(c.nr, p, c.rows, c.wanted);
    EXPECT_EQ(got.flags, c.flags);
    EXPECT_EQ(got.nitems, p.nitems);
    // Composed again from what it carries, with the mask changed, a plan
    // keeps the rows' flags: the loader composes each map entry so.
    const zk_plan again = live::compose_plan(c.nr, got, live::rows_of(got), !c.wanted);
    EXPECT_EQ(again.flags & ~(W | WORK), got.flags & ~(W | WORK));
  }
  // The map's plans are composed, not wanted yet; without payload
  // descriptors those items are left out and nothing else changes.
  std::string why;
  const auto with_fds = live_cmd::capture_plans(100, true, &why), without = live_cmd::capture_plans(100, false, &why);
  ASSERT_EQ(with_fds.size(), without.size());
  size_t left = 0;
  for (size_t e = 0; e < with_fds.size(); ++e) {
    const zk_plan& a = with_fds[e].plan;
    EXPECT_EQ(live::compose_plan(with_fds[e].nr, a, live::rows_of(a), false).flags, a.flags) << with_fds[e].nr;
    for (uint32_t k = 0; k < a.nitems; ++k) {
      const bool payload_fd = a.items[k].kind == ZK_ITEM_FD && a.items[k].cap == PLAN_FD_SNAPLEN;
      EXPECT_EQ(without[e].plan.items[k].kind, payload_fd ? uint8_t{ZK_ITEM_NONE} : a.items[k].kind);
      left += payload_fd;
    }
  }
  EXPECT_GT(left, 0u);
}

}  // namespace
