// Lifetimes in the simulated kernel: counted objects are freed at their last
// put and a later use is caught (a misuse report, or AddressSanitizer in that
// build); the first task is its own parent; a task is released once it has
// exited, been reaped and lost its last reference, and a use after that is
// caught the same way.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "kernel/proc.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/pid.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/events.h"
#include "tests/support/fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define LIFETIME_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LIFETIME_ASAN 1
#endif
#endif

namespace {

bool misuse_names(const std::string& what) {
  for (const std::string& m : sim::misuse())
    if (m.find(what) != std::string::npos) return true;
  return false;
}

// One kind of counted object, held by a task the way the kernel holds it.
struct counted_case {
  const char* name;
  // Gives t an object of the kind with the one reference t holds.
  std::function<void(sim::kernel_objects&, task_struct* t)> give;
  std::function<void(task_struct* t)> get, put;
  std::function<void(task_struct* t)> use;  // an accessor the engine calls
  const char* reported;                     // the misuse names it so
};

void PrintTo(const counted_case& c, std::ostream* os) { *os << c.name; }

const counted_case kCounted[] = {
    {"cred", [](sim::kernel_objects& o, task_struct* t) { t->cred = o.make_cred({}); },
     [](task_struct* t) { get_cred(t->cred); }, [](task_struct* t) { put_cred(t->cred); },
     [](task_struct* t) { (void)cred_euid(task_cred(t)); }, "credentials"},
    {"mm", [](sim::kernel_objects& o, task_struct* t) { t->mm = o.make_mm(); },
     [](task_struct* t) { sim::mmget(t->mm); }, [](task_struct* t) { sim::mmput(t->mm); },
     [](task_struct* t) { (void)mm_total_vm(task_mm(t)); }, "memory descriptor"},
    {"user_ns",
     [](sim::kernel_objects& o, task_struct* t) {
       sim::cred_def d;
       d.user_ns = o.make_user_ns({{0, 1000, 10}}, {{0, 1000, 10}});
       t->cred = o.make_cred(d);
       sim::put_user_ns(d.user_ns);  // only the credentials hold it now
     },
     [](task_struct* t) { sim::get_user_ns(t->cred->user_ns); },
     [](task_struct* t) { sim::put_user_ns(t->cred->user_ns); },
     [](task_struct* t) { (void)from_kuid(cred_user_ns(task_cred(t)), kuid_t{1000}); }, "user namespace"},
    {"nsproxy", [](sim::kernel_objects& o, task_struct* t) { t->nsproxy = o.make_nsproxy(nullptr); },
     [](task_struct* t) { sim::get_nsproxy(t->nsproxy); }, [](task_struct* t) { sim::put_nsproxy(t->nsproxy); },
     [](task_struct* t) { (void)nsproxy_pid_ns_for_children(task_nsproxy(t)); }, "namespace set"},
    {"css_set", [](sim::kernel_objects& o, task_struct* t) { t->cgroups = o.make_css_set({{1, "/a"}}); },
     [](task_struct* t) { sim::get_css_set(t->cgroups); }, [](task_struct* t) { sim::put_css_set(t->cgroups); },
     [](task_struct* t) { (void)css_set_subsys(task_css_set(t), 1); }, "control-group set"},
    {"pid",
     [](sim::kernel_objects&, task_struct* t) { sim::set_task_pid_ns(t, sim::create_pid_namespace(nullptr)); },
     [](task_struct* t) { sim::get_pid(t->thread_pid); }, [](task_struct* t) { sim::put_pid(t->thread_pid); },
     [](task_struct* t) { (void)task_active_pid_ns(t); }, "pid"},
};

class CountedObjects : public ::testing::TestWithParam<counted_case> {
 protected:
  sim::machine machine_{};
  sim::kernel_objects objs;
};

// A second holder keeps the object; the last put frees it, and reading it
// afterwards is caught.
TEST_P(CountedObjects, FreedAtTheLastPutAndCaughtAfterwards) {
  const counted_case& c = GetParam();
  task_struct* t = sim::create_task(300, 300, "holder");
  c.give(objs, t);
  c.get(t);
  c.put(t);
  c.use(t);
  EXPECT_TRUE(sim::misuse().empty()) << "one holder is left: " << sim::misuse().front();
  c.put(t);
#ifdef LIFETIME_ASAN
  EXPECT_DEATH(c.use(t), "use-after-poison");
#else
  c.use(t);
  EXPECT_TRUE(misuse_names(c.reported)) << c.name << ": a use after the last put went unnoticed";
#endif
}

INSTANTIATE_TEST_SUITE_P(Kinds, CountedObjects, ::testing::ValuesIn(kCounted),
                         [](const auto& info) { return std::string(info.param.name); });

class Lifetimes : public ::testing::Test {
 protected:
  sim::machine machine_{};
  sim::kernel_objects objs;
};

// The last put of credentials lets go of their user namespace too; a
// namespace still held elsewhere stays.
TEST_F(Lifetimes, CredentialsReleaseTheirUserNamespace) {
  user_namespace* ns = objs.make_user_ns({{0, 1000, 10}}, {{0, 1000, 10}});
  sim::cred_def d;
  d.user_ns = ns;
  const cred* a = objs.make_cred(d);
  const cred* b = objs.make_cred(d);
  sim::put_user_ns(ns);  // the builder's reference: the two credentials hold it
  put_cred(a);
  EXPECT_EQ(from_kuid(ns, kuid_t{1003}), 3u);
  EXPECT_TRUE(sim::misuse().empty());
  put_cred(b);
#ifndef LIFETIME_ASAN
  (void)from_kuid(ns, kuid_t{1003});
  EXPECT_TRUE(misuse_names("user namespace"));
#endif
}

// Static objects (the initial credentials, namespaces) are never freed: a
// put that would drop their last reference is itself the fault.
TEST_F(Lifetimes, TheInitialCredentialsCannotBePutAway) {
  task_struct* t = sim::create_task(300, 300, "plain");
  const cred* init = task_cred(t);
  put_cred(init);
  EXPECT_TRUE(misuse_names("static object"));
  EXPECT_EQ(cred_euid(task_cred(t)).val, 0u);  // still readable
}

// The first task is its own parent and the boot task its child, so a walk
// up the parents that forgets to stop at the first task never ends; the sim
// ends it and reports it.
TEST_F(Lifetimes, AWalkPastTheFirstTaskIsReported) {
  task_struct* first = kernel_init_task();
  EXPECT_EQ(task_real_parent(first), first);
  EXPECT_EQ(task_real_parent(sim::boot_task()), first);
  int steps = 0;
  for (task_struct* a = sim::boot_task(); a && steps < 1000; a = task_real_parent(a)) ++steps;
  EXPECT_LT(steps, 1000);
  EXPECT_TRUE(misuse_names("never ends"));
}

// The consumer key is the opening task's address, and a task structure is
// reused once its thread is gone: a thread whose only open failed leaves no
// consumer behind, so a new thread at its address starts a consumer of its
// own (here: with the ring size in force when it opens).
TEST(TaskReuse, ANewThreadAtADeadThreadsAddressGetsItsOwnConsumer) {
  zt::machine_options o;
  o.offline_cpus = {3};
  o.params = "g_buffer_bytes_dim=16384";
  zt::loaded_machine m(o);
  task_struct* first = sim::create_task(600, 600, "first");
  {
    zt::user u(first);
    EXPECT_EQ(u.open(3), -ENODEV);  // the CPU had no ring when the consumer was made
  }
  sim::exit_task(first, 0);
  ASSERT_EQ(sim::write_param("g_buffer_bytes_dim", "32768"), 0);
  task_struct* second = sim::reuse_task(first, 601, 601, "second");
  ASSERT_EQ(second, first);
  zt::user u(second);
  ASSERT_GE(u.open(0), 0);
  const std::vector<capture_consumer*> cs = zt::consumers();
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0]->buffer_bytes_dim, 32768u) << "the dead thread's consumer was found again";
}

// Forks, execs, exits and waits, round after round, with ids handed out
// again: the machine holds no more tasks or user memories after the last
// round than after the first, a released task lets go of its credentials
// and control groups, and an id finds the task that has it now, not one
// that had it before.
TEST_F(Lifetimes, TasksGoWhenExitedReapedAndPut) {
  struct churn_case {
    const char* name;
    bool thread;  // the child is a thread of a process the parent forked
    bool nested;  // in a pid namespace of its own
  } const cases[] = {{"processes", false, false}, {"threads", true, false}, {"in a pid namespace", false, true}};
  task_struct* shell = sim::create_task(700, 700, "sh");
  shell->real_parent = sim::boot_task();
  for (const churn_case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_namespace* ns = c.nested ? sim::create_pid_namespace(nullptr) : nullptr;
    sim::tasks_held_t after_first{};
    size_t stored_after_first = 0;
    task_struct* held = nullptr;  // an old holder of an id, kept by a reference
    int32_t n = 0;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 3000; ++i) {
        const int32_t id = 2000 + n++ % 50;
        sim::fork_def def = sim::new_process(id);
        def.ns = ns;
        task_struct* child = sim::clone_task(shell, 1, def);
        // Credentials and control groups of its own, as a mirrored task has.
        child->cred = objs.make_cred({});
        child->cgroups = objs.make_css_set({{1, "/a"}});
        task_struct* thread = nullptr;
        if (c.thread) thread = sim::clone_task(child, 1, sim::new_thread(id + 100));
        if (!held) sim::get_task(held = child);
        EXPECT_EQ(sim::find_task(id), child);
        pid_namespace* in = ns ? ns : &init_pid_ns;
        EXPECT_EQ(pid_task(find_pid_ns(task_pid_nr_ns(child, PIDTYPE_PID, in), in), PIDTYPE_PID), child);
        sim::exec_task(child, 1, "/bin/true");
        sim::exit_task(child, 1);
        sim::reap_task(child);
        sim::put_task(child);
        sim::put_task(thread);  // ended by the exec
      }
      if (round == 0) {
        after_first = sim::tasks_held();
        stored_after_first = objs.stored();
      }
      EXPECT_EQ(sim::tasks_held().tasks, after_first.tasks) << "round " << round;
      // The builder's store breathes with its sweeps, but less than a
      // round's objects (two a process) would add.
      EXPECT_LT(objs.stored(), stored_after_first + 3000) << "round " << round;
      EXPECT_EQ(sim::tasks_held().user_memories, after_first.user_memories) << "round " << round;
    }
    EXPECT_FALSE(task_has_children(shell));
    sim::put_task(held);
  }
  EXPECT_TRUE(sim::misuse().empty()) << sim::misuse().front();
}

// A reference keeps a released task readable; past the last one, a use of
// the task is caught. A thread holds its group's leader: a leader that exits
// first, is reaped and put stays until its last thread goes.
TEST_F(Lifetimes, AUseOfAReleasedTaskIsCaught) {
  task_struct* t = sim::create_task(800, 800, "short");
  sim::get_task(t);  // someone else's
  sim::exit_task(t, 0);
  sim::reap_task(t);
  sim::put_task(t);
  sim::do_syscall(t, 0, abi::NR_read, {}, 800);
  EXPECT_TRUE(sim::misuse().empty()) << "a reference is still held: " << sim::misuse().front();

  task_struct* leader = sim::create_task(810, 810, "leader");
  task_struct* thread = sim::clone_task(leader, 0, sim::new_thread(811));
  const sim::tasks_held_t both = sim::tasks_held();
  sim::exit_task(leader, 0);
  sim::reap_task(leader);
  sim::put_task(leader);
  EXPECT_EQ(task_group_leader(thread)->pid, 810);
  EXPECT_EQ(sim::tasks_held().tasks, both.tasks);
  sim::exit_task(thread, 0);
  sim::put_task(thread);
  EXPECT_EQ(sim::tasks_held().tasks, both.tasks - 2) << "the leader goes with its last thread";
  EXPECT_TRUE(sim::misuse().empty()) << sim::misuse().front();

  sim::put_task(t);  // the last reference
#ifdef LIFETIME_ASAN
  EXPECT_DEATH(sim::do_syscall(t, 0, abi::NR_read, {}, 800), "use-after-poison");
#else
  sim::do_syscall(t, 0, abi::NR_read, {}, 800);
  EXPECT_TRUE(misuse_names("a task used after its release"));
#endif
}

// A process that execs program after program, each with its executable,
// credentials, control groups, signal structure and exec context: what the builder stores
// stays about what is in use, however many were made.
TEST_F(Lifetimes, TheBuilderKeepsWhatIsInUse) {
  task_struct* t = sim::create_task(900, 900, "loop");
  sim::process_def def;
  def.argv = {"/bin/true"};
  def.exe = sim::file_def{"/usr/bin/true"};
  def.cgroups = {{1, "/user.slice"}};
  objs.setup_process(t, def);
  size_t mid = 0;
  for (int i = 1; i <= 40000; ++i) {
    objs.exec_image(t, def);
    (void)objs.make_bprm("/usr/bin/true");
    const cred* old = t->cred;
    t->cred = objs.make_cred({});
    put_cred(old);
    css_set* cset = t->cgroups;
    t->cgroups = objs.make_css_set(def.cgroups);
    sim::put_css_set(cset);
    t->signal = objs.make_signal();  // the old one is no task's any more
    if (i == 10000) mid = objs.stored();
  }
  EXPECT_LT(objs.stored(), 2 * mid) << "stored " << mid << " then " << objs.stored();
  EXPECT_EQ(objs.held().mms, 1);
  EXPECT_TRUE(sim::misuse().empty()) << sim::misuse().front();
}

}  // namespace
