// The process model of the simulated kernel as a consumer sees it: who
// adopts the children of an exiting task (and whether the exit record names
// the same thread), zombies until they are reaped, an exec from a thread
// that does not lead its group, clone flags and what a child inherits, ids
// in pid namespaces, and the capability sets that follow the uids.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fillers/proc.h"
#include "kernel/sim/events.h"
#include "kernel/sim/files.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/pid.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"
#include "tests/support/capture_user.h"

namespace {

constexpr int CPU = 1;

struct rec {
  zt::ring_record r;
  reader::decoded_event ev;
  const reader::param_view& p(std::string_view name) const {
    for (uint32_t i = 0; i < ev.nparams; ++i)
      if (name == ev.desc->params[i].name) return ev.params[i];
    throw std::invalid_argument("no such parameter");
  }
  int64_t i(std::string_view n) const { return p(n).as_int(); }
  uint64_t u(std::string_view n) const { return p(n).as_uint(); }
};

class SimProcess : public zt::capture_test {
 protected:
  SimProcess() : zt::capture_test(900) {}
  void SetUp() override {
    zt::capture_test::SetUp();
    objs = std::make_unique<sim::kernel_objects>();
  }
  void TearDown() override {
    cap.reset();
    objs.reset();
    zt::capture_test::TearDown();
  }

  // A process with a command line, memory and credentials of its own.
  task_struct* process(int32_t pid, task_struct* parent, sim::process_def def = {}) {
    task_struct* t = sim::create_task(pid, pid, "p" + std::to_string(pid));
    t->real_parent = parent;
    if (def.argv.empty()) def.argv = {t->comm};
    objs->setup_process(t, def);
    return t;
  }
  task_struct* fork(task_struct* parent, int32_t pid, uint64_t flags = sim::FORK_CLONE_FLAGS) {
    sim::fork_def d = sim::new_process(pid);
    d.flags = flags;
    d.objs = objs.get();
    return sim::clone_task(parent, CPU, d);
  }
  // A thread or a process, as the flags say.
  task_struct* clone(task_struct* parent, int32_t tid, uint64_t flags) {
    sim::fork_def d = (flags & abi::CLONE_THREAD_) ? sim::new_thread(tid) : sim::new_process(tid);
    d.flags = flags;
    d.objs = objs.get();
    return sim::clone_task(parent, CPU, d);
  }
  task_struct* thread(task_struct* parent, int32_t tid) {
    sim::fork_def d = sim::new_thread(tid);
    d.objs = objs.get();
    return sim::clone_task(parent, CPU, d);
  }
  void exit(task_struct* t, int code = 0) {
    t->exit_code = code << 8;
    sim::exit_task(t, CPU);
  }
  // The records now in the rings of these types.
  std::vector<rec> records(std::vector<uint16_t> types) {
    std::vector<rec> out;
    for (zt::ring_record& r : cap->drain())
      for (uint16_t t : types)
        if (r.type == t) {
          rec x{r, {}};
          x.ev = x.r.decode();
          out.push_back(std::move(x));
        }
    return out;
  }
  int64_t last_reaper_tid() {
    std::vector<rec> x = records({EVT_PROCEXIT_E});
    EXPECT_FALSE(x.empty());
    return x.empty() ? -1 : x.back().i("reaper_tid");
  }

  std::unique_ptr<sim::kernel_objects> objs;
};

// ---------------------------------------------------------------------------
// Exit: the children go where the exit record says they go.

struct reparent_case {
  const char* name;
  // Builds the tree under init; returns {the task that exits, its child,
  // the task expected to adopt the child (null: it stays)}.
  std::vector<task_struct*> (*build)(SimProcess& f);
};

class Reparent : public SimProcess, public ::testing::WithParamInterface<reparent_case> {
 public:
  using SimProcess::fork;
  using SimProcess::process;
  using SimProcess::thread;
  sim::kernel_objects& o() { return *objs; }
};

TEST_P(Reparent, TheExitRecordNamesTheNewParent) {
  const std::vector<task_struct*> v = GetParam().build(*this);
  task_struct* dying = v[0];
  task_struct* child = v[1];
  task_struct* want = v[2];
  records({});  // what the building wrote
  exit(dying);
  EXPECT_EQ(last_reaper_tid(), want ? task_pid_nr(want) : 0);
  EXPECT_EQ(task_real_parent(child), want ? want : dying);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, Reparent,
    ::testing::Values(
        reparent_case{"live_thread_of_the_group",
                      [](SimProcess& f) -> std::vector<task_struct*> {
                        auto& r = static_cast<Reparent&>(f);
                        task_struct* app = r.process(100, sim::boot_task());
                        task_struct* t2 = r.thread(app, 101);
                        task_struct* child = r.fork(app, 110);
                        return {app, child, t2};
                      }},
        reparent_case{"init_of_the_machine",
                      [](SimProcess& f) -> std::vector<task_struct*> {
                        auto& r = static_cast<Reparent&>(f);
                        task_struct* sh = r.process(200, sim::boot_task());
                        task_struct* app = r.fork(sh, 201);
                        task_struct* child = r.fork(app, 202);
                        return {app, child, sim::boot_task()};
                      }},
        reparent_case{"nearest_child_subreaper",
                      [](SimProcess& f) -> std::vector<task_struct*> {
                        auto& r = static_cast<Reparent&>(f);
                        task_struct* mgr = r.process(300, sim::boot_task());
                        mgr->signal->is_child_subreaper = true;
                        task_struct* sh = r.fork(mgr, 301);  // has a subreaper above it from here on
                        task_struct* app = r.fork(sh, 302);
                        task_struct* child = r.fork(app, 303);
                        return {app, child, mgr};
                      }},
        reparent_case{"init_of_the_container",
                      [](SimProcess& f) -> std::vector<task_struct*> {
                        auto& r = static_cast<Reparent&>(f);
                        task_struct* shim = r.process(400, sim::boot_task());
                        shim->signal->is_child_subreaper = true;
                        task_struct* cinit = r.fork(shim, 401, sim::FORK_CLONE_FLAGS | abi::CLONE_NEWPID_);
                        task_struct* app = r.fork(cinit, 402);
                        task_struct* child = r.fork(app, 403);
                        return {app, child, cinit};
                      }},
        reparent_case{"the_containers_init_keeps_them",
                      [](SimProcess& f) -> std::vector<task_struct*> {
                        auto& r = static_cast<Reparent&>(f);
                        task_struct* shim = r.process(500, sim::boot_task());
                        task_struct* cinit = r.fork(shim, 501, sim::FORK_CLONE_FLAGS | abi::CLONE_NEWPID_);
                        task_struct* child = r.fork(cinit, 502);
                        return {cinit, child, nullptr};
                      }}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(SimProcess, AnExitedChildIsAChildUntilItIsReaped) {
  struct step {
    const char* name;
    bool reap_child;
    int64_t reaper_tid;
  };
  for (const step& c : {step{"zombie", false, 1}, step{"reaped", true, 0}}) {
    SCOPED_TRACE(c.name);
    const int32_t base = c.reap_child ? 700 : 600;
    task_struct* app = process(base, sim::boot_task());
    task_struct* child = fork(app, base + 1);
    // A thread of the child that exits is released at once; it never
    // keeps its process's parent waiting.
    exit(thread(child, base + 2));
    exit(child);
    EXPECT_EQ(task_real_parent(child), app);
    if (c.reap_child) sim::reap_task(child);
    records({});
    exit(app);
    EXPECT_EQ(last_reaper_tid(), c.reaper_tid);
  }
}

// ---------------------------------------------------------------------------
// Exec from a thread that does not lead its group.

TEST_F(SimProcess, ExecFromAThreadEndsTheOthersAndTakesTheLeadersId) {
  pid_namespace* ns = sim::create_pid_namespace(nullptr);
  task_struct* leader = process(800, sim::boot_task());
  sim::set_task_pid_ns(leader, ns, 1);
  const uint64_t started = leader->start_time = 12345;
  task_struct* t2 = thread(leader, 801);
  task_struct* t3 = thread(leader, 802);
  task_struct* child = fork(leader, 810);  // a child of the old leader
  const kpid_t t3_vtid = task_pid_nr_ns(t3, PIDTYPE_PID, ns);
  records({});

  sim::syscall_enter(t3, CPU, abi::NR_execve, {0, 0, 0, 0, 0, 0});
  sim::exec_task(t3, CPU, "/bin/new");
  sim::syscall_exit(t3, CPU, 0);

  const std::vector<rec> got = records({EVT_SIGNALDELIVER_E, EVT_PROCEXIT_E, EVT_EXECVE_X});
  std::vector<std::pair<uint16_t, int64_t>> seen;
  for (const rec& r : got) seen.push_back({r.r.type, r.r.tid});
  const std::vector<std::pair<uint16_t, int64_t>> want = {
      {EVT_SIGNALDELIVER_E, 800}, {EVT_PROCEXIT_E, 800}, {EVT_SIGNALDELIVER_E, 801},
      {EVT_PROCEXIT_E, 801},      {EVT_EXECVE_X, 800}};
  ASSERT_EQ(seen, want);
  EXPECT_EQ(got[0].u("sig"), abi::SIGNO_KILL);
  EXPECT_EQ(got[1].i("status"), 0);
  EXPECT_EQ(got[4].i("tid"), 800);
  EXPECT_EQ(got[4].i("pid"), 800);

  EXPECT_EQ(task_pid_nr(t3), 800);
  EXPECT_EQ(task_group_leader(t3), t3);
  EXPECT_EQ(task_pid_nr_ns(t3, PIDTYPE_PID, ns), 1) << "the leader's id in the namespace too";
  EXPECT_EQ(task_pid_nr_ns(leader, PIDTYPE_PID, ns), t3_vtid);
  EXPECT_EQ(t3->start_time, started);
  EXPECT_EQ(pid_task(find_pid_ns(1, ns), PIDTYPE_PID), t3);
  EXPECT_EQ(pid_task(find_pid_ns(800, &init_pid_ns), PIDTYPE_PID), t3);
  EXPECT_EQ(task_real_parent(child), t3) << "the old leader's children";
  EXPECT_TRUE(t2->exited.load());
  // The process is listed by its new leader, once, with one thread.
  std::vector<task_struct*> procs, threads;
  for (task_struct* p = first_process(); p; p = next_process(p))
    if (p->tgid == 800) procs.push_back(p);
  EXPECT_EQ(procs, std::vector<task_struct*>{t3});
  for (task_struct* th = first_thread(t3); th; th = next_thread(th)) threads.push_back(th);
  EXPECT_EQ(threads, std::vector<task_struct*>{t3});
}

// ---------------------------------------------------------------------------
// Clone: flags as the call passed them, what the child shares and inherits.

struct clone_case {
  const char* name;
  uint64_t flags;
  uint64_t parent_flags;  // encoded, in the parent's clone exit record
  uint64_t child_flags;   // encoded, in the fork-tracepoint record
  bool same_tgid;
  bool parents_parent;  // the child's parent is the caller's parent
};

class CloneFlags : public SimProcess, public ::testing::WithParamInterface<clone_case> {};

TEST_P(CloneFlags, RecordsAndChild) {
  const clone_case& c = GetParam();
  task_struct* sh = process(1300, sim::boot_task());
  task_struct* app = fork(sh, 1301);
  sim::file_def conf;
  conf.path = "/etc/app.conf";
  file* open_file = objs->make_file(conf);
  sim::fd_install(app->files, 3, open_file);
  records({});
  task_struct* child = fork(app, 1302, c.flags);
  const bool shares_table = (c.child_flags & 0x1) != 0;
  EXPECT_EQ(task_files(child) == task_files(app), shares_table);
  EXPECT_EQ(file_count(open_file), shares_table ? 1 : 2) << "a copied table holds the file too";
  const std::vector<rec> got = records({EVT_CLONE_X});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].r.tid, 1302);
  EXPECT_EQ(got[0].u("flags"), c.child_flags);
  EXPECT_EQ(got[1].r.tid, 1301);
  EXPECT_EQ(got[1].u("flags"), c.parent_flags);
  EXPECT_EQ(task_tgid_nr(child), c.same_tgid ? 1301 : 1302);
  EXPECT_EQ(task_real_parent(child), c.parents_parent ? sh : app);
  EXPECT_EQ(got[0].i("ptid"), c.parents_parent ? 1300 : 1301);
  // Whatever the flags, the child has the caller's credentials and
  // process group.
  EXPECT_EQ(task_cred(child), task_cred(app));
  EXPECT_EQ(task_pgrp_nr_ns(child, &init_pid_ns), 1300);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CloneFlags,
    ::testing::Values(
        clone_case{"fork", sim::FORK_CLONE_FLAGS, 0x1800000, 0, false, false},
        clone_case{"thread", sim::THREAD_CLONE_FLAGS, 0x280ba03, 0xa801, true, true},
        clone_case{"thread_without_files", sim::THREAD_CLONE_FLAGS & ~abi::CLONE_FILES_, 0x280ba02, 0xa800, true,
                   true},
        clone_case{"files_without_thread", abi::CLONE_FILES_ | abi::SIGNO_CHLD, 0x1, 0x1, false, false},
        clone_case{"vm_without_files", abi::CLONE_VM_ | abi::CLONE_VFORK_ | abi::SIGNO_CHLD, 0x8008000, 0, false,
                   false},
        clone_case{"parent", abi::CLONE_PARENT_ | abi::SIGNO_CHLD, 0x100, 0, false, true},
        clone_case{"new_pid_namespace", abi::CLONE_NEWPID_ | abi::SIGNO_CHLD, 0x40, 0x20000000, false, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(SimProcess, AChildIsMadeInThePidNamespaceForChildren) {
  // After unshare(CLONE_NEWPID) the caller stays where it is; its children
  // go into the new namespace, and its own clone says so.
  pid_namespace* ns = sim::create_pid_namespace(nullptr);
  task_struct* app = process(1000, sim::boot_task());
  app->nsproxy = objs->make_nsproxy(ns);
  records({});
  task_struct* child = fork(app, 1001, abi::SIGNO_CHLD);
  EXPECT_EQ(task_active_pid_ns(app), &init_pid_ns);
  EXPECT_EQ(task_active_pid_ns(child), ns);
  EXPECT_EQ(task_pid_nr_ns(child, PIDTYPE_PID, ns), 1);
  const std::vector<rec> got = records({EVT_CLONE_X});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].i("vtid"), 1);
  EXPECT_EQ(got[1].u("flags"), 0x20000000u);
}

// A fork holds what it shares and owns what it copies: the memory
// descriptor and the namespace set live while a task holds them, and none is
// left once every task has exited.
TEST_F(SimProcess, AForkHoldsTheMemoryAndNamespacesItSharesUntilItExits) {
  struct hold_case {
    const char* name;
    uint64_t flags;
    sim::kernel_objects::held_objects with_both, with_child;  // before and after the parent's exit
  } const cases[] = {
      {"fork", sim::FORK_CLONE_FLAGS, {2, 1}, {1, 1}},
      {"thread", sim::THREAD_CLONE_FLAGS, {1, 1}, {1, 1}},
      {"vm", abi::CLONE_VM_ | abi::CLONE_VFORK_ | abi::SIGNO_CHLD, {1, 1}, {1, 1}},
      {"new_pid_namespace", abi::CLONE_NEWPID_ | abi::SIGNO_CHLD, {2, 2}, {1, 1}},
  };
  int32_t pid = 1400;
  for (const hold_case& c : cases) {
    SCOPED_TRACE(c.name);
    task_struct* app = process(pid, sim::boot_task());
    app->nsproxy = objs->make_nsproxy(sim::create_pid_namespace(nullptr));
    task_struct* child = clone(app, pid + 1, c.flags);
    EXPECT_EQ(objs->held(), c.with_both);
    exit(app);
    EXPECT_EQ(objs->held(), c.with_child);
    EXPECT_EQ(task_nsproxy(app), nullptr) << "an exited task has no namespace set";
    ASSERT_NE(task_nsproxy(child), nullptr);
    EXPECT_NE(nsproxy_pid_ns_for_children(task_nsproxy(child)), nullptr);
    exit(child);
    EXPECT_EQ(objs->held(), (sim::kernel_objects::held_objects{0, 0}));
    EXPECT_EQ(sim::misuse(), std::vector<std::string>{});
    pid += 10;
  }
}

// An exit lets go of the descriptor table: the last task holding it closes
// every file in it, whether the table was copied at the fork or shared.
TEST_F(SimProcess, AnOpenFileGoesWithTheLastTaskHoldingItsDescriptor) {
  struct exit_case {
    const char* name;
    uint64_t flags;
    long refs_with_both;  // before the parent's exit
  } const cases[] = {
      {"fork", sim::FORK_CLONE_FLAGS, 2},
      {"thread", sim::THREAD_CLONE_FLAGS, 1},
      {"thread_without_files", sim::THREAD_CLONE_FLAGS & ~abi::CLONE_FILES_, 2},
      {"files_without_thread", abi::CLONE_FILES_ | abi::SIGNO_CHLD, 1},
  };
  int32_t pid = 1600;
  for (const exit_case& c : cases) {
    SCOPED_TRACE(c.name);
    task_struct* app = process(pid, sim::boot_task());
    sim::file_def conf;
    conf.path = "/etc/app.conf";
    file* f = objs->make_file(conf);
    sim::fd_install(app->files, 3, f);
    task_struct* child = clone(app, pid + 1, c.flags);
    EXPECT_EQ(file_count(f), c.refs_with_both);
    exit(app);
    EXPECT_EQ(task_files(app), nullptr);
    ASSERT_FALSE(sim::file_released(f)) << "the child still holds it";
    EXPECT_EQ(file_count(f), 1);
    ASSERT_NE(task_files(child), nullptr);
    EXPECT_EQ(sim::fd_file(task_files(child), 3), f);
    exit(child);
    EXPECT_TRUE(sim::file_released(f));
    EXPECT_EQ(sim::misuse(), std::vector<std::string>{});
    pid += 10;
  }
}

TEST_F(SimProcess, ATablePutMoreOftenThanItIsHeldIsReported) {
  task_struct* app = process(1700, sim::boot_task());
  files_struct* table = task_files(app);
  exit(app);
  ASSERT_EQ(sim::misuse(), std::vector<std::string>{});
  sim::put_files_struct(table);
  const std::vector<std::string> got = sim::misuse();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("held by no one"), std::string::npos) << got[0];
  sim::clear_misuse();
}

TEST_F(SimProcess, AZombieIsFoundAndListedUntilItIsReaped) {
  pid_namespace* ns = sim::create_pid_namespace(nullptr);
  task_struct* app = process(1500, sim::boot_task());
  task_struct* child = fork(app, 1501);
  sim::set_task_pid_ns(child, ns, 4);
  auto listed = [&] {
    for (task_struct* p = first_process(); p; p = next_process(p))
      if (p == child) return true;
    return false;
  };
  exit(child);
  EXPECT_TRUE(listed());
  EXPECT_EQ(first_thread(child), child);
  EXPECT_EQ(pid_task(find_pid_ns(1501, &init_pid_ns), PIDTYPE_PID), child);
  EXPECT_EQ(pid_task(find_pid_ns(4, ns), PIDTYPE_PID), child);
  sim::reap_task(child);
  EXPECT_FALSE(listed());
  EXPECT_EQ(first_thread(child), nullptr);
  EXPECT_EQ(find_pid_ns(1501, &init_pid_ns), nullptr);
  EXPECT_EQ(find_pid_ns(4, ns), nullptr);
}

TEST_F(SimProcess, AForkWithoutProcessObjectsStillInheritsTheProcessGroup) {
  // The scenario runner builds a child's objects itself: the group comes
  // from the fork all the same.
  task_struct* sh = process(1100, sim::boot_task());
  task_struct* job = fork(sh, 1101);
  job->pgrp_leader = job;  // setpgid(0, 0): a job of its own
  sim::fork_def d = sim::new_process(1102);
  task_struct* child = sim::fork_task(job, CPU, d);
  EXPECT_EQ(task_pgrp_nr_ns(child, &init_pid_ns), 1101);
}

// ---------------------------------------------------------------------------
// Ids in pid namespaces.

TEST_F(SimProcess, AnIdIsHeldOnceInANamespace) {
  pid_namespace* ns = sim::create_pid_namespace(nullptr);
  task_struct* a = process(1200, sim::boot_task());
  sim::set_task_pid_ns(a, ns, 5);
  task_struct* b = process(1201, sim::boot_task());
  EXPECT_DEATH(sim::set_task_pid_ns(b, ns, 5), "taken");
  // A reaped task's id is free again.
  exit(a);
  sim::reap_task(a);
  sim::set_task_pid_ns(b, ns, 5);
  EXPECT_EQ(task_pid_nr_ns(b, PIDTYPE_PID, ns), 5);
}

// ---------------------------------------------------------------------------
// Credentials.

struct cred_case {
  const char* name;
  uint32_t uid, euid;
  bool in_user_ns;  // ids of a namespace whose root is kernel uid 100000
  uint64_t permitted, effective;
};

class CapsFollowUids : public SimProcess, public ::testing::WithParamInterface<cred_case> {};

TEST_P(CapsFollowUids, AsAnExecSetsThem) {
  const cred_case& c = GetParam();
  sim::cred_def d;
  d.uid = d.suid = d.fsuid = c.uid;
  d.euid = c.euid;
  if (c.in_user_ns) d.user_ns = objs->make_user_ns({{0, 100000, 65536}}, {{0, 100000, 65536}});
  const cred* cr = objs->make_cred(d);
  const uint64_t full = sim::CAP_FULL_SET;
  auto bits = [](kernel_cap_t k) { return k.cap[0] | (uint64_t{k.cap[1]} << 32); };
  EXPECT_EQ(bits(cred_cap_permitted(cr)), c.permitted ? full : 0);
  EXPECT_EQ(bits(cred_cap_effective(cr)), c.effective ? full : 0);
}

INSTANTIATE_TEST_SUITE_P(Ids, CapsFollowUids,
                         ::testing::Values(cred_case{"root", 0, 0, false, 1, 1},
                                           cred_case{"user", 1000, 1000, false, 0, 0},
                                           cred_case{"real_root_only", 0, 1000, false, 1, 0},
                                           cred_case{"setuid_root", 1000, 0, false, 1, 1},
                                           cred_case{"namespace_root", 100000, 100000, true, 1, 1},
                                           cred_case{"kernel_root_in_a_namespace", 0, 0, true, 0, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
