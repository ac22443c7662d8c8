// The context switch, process exit and signal delivery events: exit status
// decoding, the choice of the thread that adopts an exiting task's children,
// memory figures of the task switched away from, and missing tasks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fillers/proc.h"
#include "support/proc_harness.h"

namespace {

using pt::record;

// Calls the fillers directly, without probes or rings. The helpers build small task trees by hand,
// and a test changes flags and parent links between calls to move the tree on.
class ProcEvents : public pt::proc_test {
 protected:
  // The exiting task is passed as both the previous and the next task, and also as the task the
  // filler runs on.
  record procexit(task_struct* t) {
    return run(f_sys_procexit_e, EVT_PROCEXIT_E, t, [t](filler_args& a) { a.prev_task = a.next_task = t; });
  }
  // Something has to be running even when prev is null, so the boot task stands in as the current
  // task. a.prev_task still stays null, which is the case under test.
  record switch_from(task_struct* prev, task_struct* next) {
    return run(f_sched_switch_e, EVT_SWITCH_E, prev ? prev : sim::boot_task(), [prev, next](filler_args& a) {
      a.prev_task = prev;
      a.next_task = next;
    });
  }
  task_struct* process(int32_t pid, task_struct* parent, const char* comm = "p") {
    task_struct* t = sim::create_task(pid, pid, comm);
    t->real_parent = parent;
    return t;
  }
  // A thread shares its leader's tgid and real parent and differs only in tid, so the filler can
  // find it as another member of the group.
  task_struct* thread_of(task_struct* leader, int32_t tid) {
    task_struct* t = sim::create_task(tid, leader->tgid, leader->comm);
    t->group_leader = leader;
    t->real_parent = leader->real_parent;
    return t;
  }
  // Set this before calling procexit(): a task with the flag is passed over when an adopter is
  // looked for, the dying task itself included.
  static void exiting(task_struct* t) { t->flags |= abi::PF_EXITING; }
};

struct status_case {
  const char* name;
  int exit_code;
  int64_t ret;
  uint64_t sig;
  uint64_t core;
};

class ExitStatus : public ProcEvents, public ::testing::WithParamInterface<status_case> {};

// Takes the wait-style exit code apart: bits 8 to 15 are ret, the low seven bits sig, and bit 7
// core. status must keep the undivided value.
TEST_P(ExitStatus, Split) {
  const status_case& c = GetParam();
  task_struct* t = process(200, sim::boot_task());
  t->exit_code = c.exit_code;
  exiting(t);
  const record r = procexit(t);
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.i("status"), c.exit_code);
  EXPECT_EQ(r.i("ret"), c.ret);
  EXPECT_EQ(r.u("sig"), c.sig);
  EXPECT_EQ(r.u("core"), c.core);
  EXPECT_EQ(r.i("reaper_tid"), 0);  // no children
}

// Worked rows: 11 | 0x80 gives sig 11 and core 1. Low bits of 0x7f mark a stopped task and not a
// signal, so sig is 0. For -1 all bits are set: ret 255, core 1, and sig 0 by the same 0x7f rule.
INSTANTIATE_TEST_SUITE_P(Codes, ExitStatus,
                         ::testing::Values(status_case{"exit_3", 3 << 8, 3, 0, 0},
                                           status_case{"exit_255", 255 << 8, 255, 0, 0},
                                           status_case{"sigkill", 9, 0, 9, 0},
                                           status_case{"sigsegv_core", 11 | 0x80, 0, 11, 1},
                                           status_case{"stopped_0x7f", 0x7f, 0, 0, 0},
                                           status_case{"negative", -1, 255, 0, 1}),
                         [](const auto& i) { return std::string(i.param.name); });

// The first choice is a thread of the same group that is not exiting. The threads die one after
// another, so the answer moves from 301 to 302 and then out of the group.
TEST_F(ProcEvents, ReaperIsALiveThreadOfTheGroup) {
  task_struct* leader = process(300, sim::boot_task());
  task_struct* t2 = thread_of(leader, 301);
  task_struct* t3 = thread_of(leader, 302);
  // The adopter is looked for only when there are children. Without this one the result would be 0
  // at each step.
  task_struct* child = process(310, leader);
  exiting(leader);
  EXPECT_EQ(procexit(leader).i("reaper_tid"), 301);
  child->real_parent = t2;  // as the exit re-parents it
  exiting(t2);
  EXPECT_EQ(procexit(t2).i("reaper_tid"), 302);
  child->real_parent = t3;
  exiting(t3);
  // The whole group is exiting: the namespace's init (the boot task) adopts.
  EXPECT_EQ(procexit(t3).i("reaper_tid"), 1);
}

TEST_F(ProcEvents, ReaperIsTheNearestSubreaperElseInit) {
  // init(1) -> manager(400, subreaper) -> shell(401) -> dying(402) -> child(403)
  task_struct* manager = process(400, sim::boot_task(), "manager");
  objs.setup_process(manager, sim::process_def{});
  manager->signal->is_child_subreaper = true;
  task_struct* shell = process(401, manager, "sh");
  task_struct* dying = process(402, shell, "dying");
  objs.setup_process(dying, sim::process_def{});
  process(403, dying, "child");
  exiting(dying);

  // Without has_child_subreaper the ancestors are not searched.
  EXPECT_EQ(procexit(dying).i("reaper_tid"), 1);
  // The flag on the dying process opens the search through its ancestors. The shell is no
  // subreaper, so the walk passes 401 and ends at 400.
  dying->signal->has_child_subreaper = true;
  EXPECT_EQ(procexit(dying).i("reaper_tid"), 400);

  // A subreaper whose threads are all exiting is passed over.
  exiting(manager);
  EXPECT_EQ(procexit(dying).i("reaper_tid"), 1);
}

// The adopter must live in the dying task's own pid namespace, however near an outside subreaper
// is.
TEST_F(ProcEvents, ReaperInAContainer) {
  pid_namespace* ns = sim::create_pid_namespace(nullptr);
  task_struct* host_sub = process(500, sim::boot_task(), "containerd");
  objs.setup_process(host_sub, sim::process_def{});
  host_sub->signal->is_child_subreaper = true;
  task_struct* cinit = process(501, host_sub, "cinit");
  sim::set_task_pid_ns(cinit, ns, 1);
  task_struct* app = process(502, cinit, "app");
  sim::set_task_pid_ns(app, ns, 2);
  objs.setup_process(app, sim::process_def{});
  // Turns the ancestor search on, so 500 is really considered and turned down. Without this flag
  // the test would pass without trying the level rule.
  app->signal->has_child_subreaper = true;
  task_struct* worker = process(503, app, "worker");
  sim::set_task_pid_ns(worker, ns, 3);
  exiting(app);
  // The subreaper above the container lives at another level: the
  // container's init adopts, named by its global id.
  EXPECT_EQ(procexit(app).i("reaper_tid"), 501);

  // The container's init itself: nobody in the namespace adopts.
  exiting(cinit);
  // cinit still has app as its child, so this 0 does not come from having no children.
  EXPECT_EQ(procexit(cinit).i("reaper_tid"), 0);
}

TEST_F(ProcEvents, ProcessExitWithoutATaskIsNoRoom) {
  const record r = run(f_sys_procexit_e, EVT_PROCEXIT_E, sim::boot_task());
  // No callback fills in the task here. The filler answers a missing task with the same code it
  // uses for a full record.
  EXPECT_EQ(r.result, FILL_NO_ROOM);
}

// The figures are worked out in pages and written in KiB: 1000 pages give 4000. A negative counter
// counts as 0 before the sum, so the resident size is 10 + 0 + 3 = 13 pages, or 52; adding -5 as
// it stands would give 32.
TEST_F(ProcEvents, SwitchWritesTheNextTaskAndThePreviousTasksFigures) {
  task_struct* prev = process(600, sim::boot_task());
  sim::process_def s;
  s.total_vm = 1000;
  s.rss_file = 10;
  s.rss_anon = -5;  // per-CPU deltas can leave a counter below 0
  s.rss_shmem = 3;
  s.rss_swap = -1;
  s.maj_flt = 8;
  s.min_flt = 9;
  objs.setup_process(prev, s);
  task_struct* next = process(601, sim::boot_task());
  record r = switch_from(prev, next);
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.i("next"), 601);
  EXPECT_EQ(r.u("pgft_maj"), 8u);
  EXPECT_EQ(r.u("pgft_min"), 9u);
  EXPECT_EQ(r.u("vm_size"), 4000u);
  EXPECT_EQ(r.u("vm_rss"), 52u);
  EXPECT_EQ(r.u("vm_swap"), 0u);

  // Away from a kernel thread: no memory descriptor, no figures.
  task_struct* kthread = process(2, nullptr, "kworker/0:1");
  kthread->flags |= PF_KTHREAD;
  // Fault counts live in the task and not in its memory descriptor, so they are reported even
  // where the memory figures are 0.
  kthread->maj_flt = 4;
  r = switch_from(kthread, next);
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.u("pgft_maj"), 4u);
  EXPECT_EQ(r.u("vm_size"), 0u);
  EXPECT_EQ(r.u("vm_rss"), 0u);
  EXPECT_EQ(r.u("vm_swap"), 0u);

  // Both tasks are required; either one missing ends the filler without a record.
  EXPECT_EQ(switch_from(nullptr, next).result, FILL_NO_ROOM);
  EXPECT_EQ(switch_from(prev, nullptr).result, FILL_NO_ROOM);
}

TEST_F(ProcEvents, MemoryFiguresKeepTheLow32Bits) {
  task_struct* prev = process(610, sim::boot_task());
  sim::process_def s;
  // In KiB this is 4 * (2^30 + 1) = 2^32 + 4. The parameter is 32 bits wide, so only the 4 is
  // left.
  s.total_vm = (1ul << 30) + 1;  // 4 TiB + 4 KiB
  objs.setup_process(prev, s);
  const record r = switch_from(prev, sim::boot_task());
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.u("vm_size"), 4u);
}

TEST_F(ProcEvents, SignalDelivery) {
  task_struct* t = process(700, sim::boot_task());
  // Both process ids come from the arguments and not from the running task: 42 belongs to no task
  // created here.
  const record r = run(f_sys_signaldeliver_e, EVT_SIGNALDELIVER_E, t, [](filler_args& a) {
    a.sig = abi::SIGNO_TERM;
    a.sig_src_pid = 42;
    a.sig_dst_pid = 700;
  });
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.i("spid"), 42);
  EXPECT_EQ(r.i("dpid"), 700);
  EXPECT_EQ(r.u("sig"), abi::SIGNO_TERM);
}

}  // namespace
