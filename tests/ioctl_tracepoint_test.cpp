// Tracepoint attachment through PPM_IOCTL_ENABLE_TP / DISABLE_TP and consumer
// removal: one probe registration per tracepoint shared by its users, the
// per-index consumer bits, indexes without a probe, failed registrations,
// and the return to the load state when the last user goes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "capture/probes.h"
#include "kernel/sim/events.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/task.h"
#include "module/consumer.h"
#include "module/tracepoints.h"
#include "schema/uapi.h"
#include "tests/support/capture_user.h"

namespace {

// Equals g_buffer_bytes_dim in options(), so the users' rings and the module's parameter give the
// same size; change the two together.
constexpr size_t RING = 16384;

// Fixture with up to two users, a and b, and helpers that look at attachment from three sides: the
// set held by a consumer, the module's globals (g_tracepoints_attached with one bit per index,
// g_tracepoints_refs with one mask of consumer ids per index) and the probes registered in the
// simulated kernel. Tests change one side through an ioctl, a direct call or a close, and then
// check that the others followed.
class tp_test : public zt::module_test {
 protected:
  zt::machine_options options() override {
    zt::machine_options o;
    o.params = "g_buffer_bytes_dim=16384";
    return o;
  }
  void TearDown() override {
    // The users go before the base fixture is torn down, because destroying one closes its devices
    // and so still needs the module.
    a.reset();
    b.reset();
    zt::module_test::TearDown();
  }
  // Opens a before b, so that a gets id 0 and b id 1. The expected masks rely on this: a's bit in
  // g_tracepoints_refs is 0b01 and b's is 0b10. The log is cleared last, so later log checks don't
  // match lines from the opening.
  void two_consumers(int pid = 500) {
    a = std::make_unique<zt::capture_user>(pid, RING);
    b = std::make_unique<zt::capture_user>(pid + 1, RING);
    ASSERT_EQ(consumer_of(*a)->id, 0u);
    ASSERT_EQ(consumer_of(*b)->id, 1u);
    sim::clear_log();
  }
  // Finds the consumer by its task pointer and returns null once the user's consumer is gone.
  // set_of() dereferences the result unchecked, so call that one for an open user.
  static capture_consumer* consumer_of(zt::capture_user& u) {
    for (capture_consumer* c : zt::consumers())
      if (c->consumer_id == u.task()) return c;
    return nullptr;
  }
  static size_t probes_on(const char* name) { return sim::probes_registered(sim::find_tracepoint(name)); }
  static uint32_t set_of(zt::capture_user& u) { return consumer_of(u)->tracepoints_attached.load(); }
  // Each consumer's set, the attached set, the per-index users and the
  // registrations tell the same story.
  static bool consistent() {
    // Ordered by tracepoint index. A null entry skips the registration check, as for the page
    // fault indexes 4 and 5. If KMOD_PROG_COUNT grows, the new entries are null until named here,
    // and their probes go unchecked.
    const char* const names[KMOD_PROG_COUNT] = {"sys_enter",      "sys_exit",           "sched_process_exit",
                                                "sched_switch",   nullptr,              nullptr,
                                                "signal_deliver", "sched_process_fork", "sched_process_exec"};
    bool ok = true;
    // Rebuilds the users mask of each index from the consumers' own sets. With index 1 in the sets
    // of ids 0 and 1, users becomes 0b11, so refs must be 3, the attached bit must be set and
    // sys_exit must have exactly one registration.
    for (uint32_t i = 0; i < KMOD_PROG_COUNT; ++i) {
      uint32_t users = 0;
      for (capture_consumer* c : zt::consumers())
        if ((c->tracepoints_attached.load() >> i) & 1) users |= 1u << c->id;
      const bool attached = (g_tracepoints_attached >> i) & 1;
      if (users != g_tracepoints_refs[i] || attached != (users != 0) ||
          (names[i] && probes_on(names[i]) != (attached ? 1u : 0u))) {
        // Records the failure without leaving the loop, so one run reports all the indexes that
        // disagree.
        ADD_FAILURE() << "index " << i << ": consumers " << users << ", refs " << g_tracepoints_refs[i]
                      << ", attached " << attached;
        ok = false;
      }
    }
    return ok;
  }
  // Stricter than consistent(), which also accepts attached indexes: here no attached bit, no user
  // and no registered probe may remain.
  static bool load_state() {
    if (g_tracepoints_attached) return false;
    for (uint32_t r : g_tracepoints_refs)
      if (r) return false;
    return sim::outstanding().probes == 0;
  }

  std::unique_ptr<zt::capture_user> a, b;
};

TEST_F(tp_test, TwoConsumersShareOneRegistration) {
  two_consumers();
  a->enable_tp(TP_SYS_ENTER);
  b->enable_tp(TP_SYS_ENTER);
  EXPECT_EQ(probes_on("sys_enter"), 1u);
  // A mask of consumer ids, not a count: 0b11 is a and b, and 0b10 below is b alone.
  EXPECT_EQ(g_tracepoints_refs[TP_SYS_ENTER], 0b11u);
  EXPECT_EQ(g_tracepoints_attached, 1u << TP_SYS_ENTER);

  EXPECT_EQ(a->ioctl(PPM_IOCTL_DISABLE_TP, TP_SYS_ENTER), 0);
  EXPECT_EQ(probes_on("sys_enter"), 1u) << "the other consumer still uses it";
  EXPECT_EQ(g_tracepoints_refs[TP_SYS_ENTER], 0b10u);
  EXPECT_EQ(set_of(*a), 0u);
  EXPECT_EQ(set_of(*b), 1u << TP_SYS_ENTER);

  EXPECT_EQ(b->ioctl(PPM_IOCTL_DISABLE_TP, TP_SYS_ENTER), 0);
  EXPECT_EQ(probes_on("sys_enter"), 0u);
  EXPECT_TRUE(load_state());
}

TEST_F(tp_test, EveryIndexRegistersItsOwnProbeExceptThePageFaultOnes) {
  two_consumers();
  const struct {
    uint32_t index;
    const char* tracepoint;  // null: no probe
  } cases[] = {
      {TP_SYS_ENTER, "sys_enter"},
      {TP_SYS_EXIT, "sys_exit"},
      {TP_SCHED_PROCESS_EXIT, "sched_process_exit"},
      {TP_SCHED_SWITCH, "sched_switch"},
      {TP_PAGE_FAULT_USER, nullptr},
      {TP_PAGE_FAULT_KERNEL, nullptr},
      {TP_SIGNAL_DELIVER, "signal_deliver"},
      {TP_SCHED_PROC_FORK, "sched_process_fork"},
      {TP_SCHED_PROC_EXEC, "sched_process_exec"},
  };
  // Running total of expected registrations. The page fault rows leave it unchanged, so nine
  // indexes end at 7 probes.
  long probes = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.index);
    a->enable_tp(k.index);
    EXPECT_EQ(g_tracepoints_attached & (1u << k.index), 1u << k.index);
    EXPECT_EQ(g_tracepoints_refs[k.index], 1u);
    if (k.tracepoint) {
      EXPECT_EQ(probes_on(k.tracepoint), 1u);
      ++probes;
    }
    EXPECT_EQ(sim::outstanding().probes, probes);
  }
  EXPECT_EQ(set_of(*a), 0x1ffu);
  // Disabling what was never enabled changes nothing.
  EXPECT_EQ(b->ioctl(PPM_IOCTL_DISABLE_TP, TP_SYS_EXIT), 0);
  // Still a's bit: b's request returned 0 but must not take away another consumer's use.
  EXPECT_EQ(g_tracepoints_refs[TP_SYS_EXIT], 1u);
  EXPECT_EQ(set_of(*b), 0u);
  EXPECT_EQ(sim::outstanding().probes, 7);
  // Enabling twice is still one registration.
  a->enable_tp(TP_SYS_EXIT);
  EXPECT_EQ(probes_on("sys_exit"), 1u);
}

TEST_F(tp_test, PageFaultIndexesAttachWithoutAProbe) {
  two_consumers();
  a->enable_tp(TP_PAGE_FAULT_USER);
  b->enable_tp(TP_PAGE_FAULT_KERNEL);
  // Bits 4 and 5 are set although nothing is registered, so an attached bit does not by itself
  // mean that a probe exists.
  EXPECT_EQ(g_tracepoints_attached, (1u << 4) | (1u << 5));
  EXPECT_EQ(g_tracepoints_refs[4], 1u);
  // b's id bit, 1u << 1, and not two users.
  EXPECT_EQ(g_tracepoints_refs[5], 2u);
  EXPECT_EQ(sim::outstanding().probes, 0);
  task_struct* t = sim::create_task(100, 100, "app");
  sim::do_syscall(t, 1, abi::NR_read, {}, 0);
  EXPECT_TRUE(a->drain().empty());
  EXPECT_EQ(a->ioctl(PPM_IOCTL_DISABLE_TP, TP_PAGE_FAULT_USER), 0);
  EXPECT_EQ(b->ioctl(PPM_IOCTL_DISABLE_TP, TP_PAGE_FAULT_KERNEL), 0);
  EXPECT_TRUE(load_state());
}

TEST_F(tp_test, LastCloseRestoresTheLoadStateAndZeroesTheHitCounters) {
  two_consumers();
  // Without this, closing a would leave b as a user of the module, and the last-close path would
  // not run.
  b.reset();  // a is the only consumer
  for (uint32_t i : {TP_SYS_ENTER, TP_SYS_EXIT, TP_SCHED_SWITCH}) a->enable_tp(i);
  a->enable_syscall(abi::NR_openat);
  task_struct* t = sim::create_task(100, 100, "app");
  for (int cpu = 0; cpu < 4; ++cpu) {
    sim::do_syscall(t, cpu, abi::NR_openat, {}, -2);
    sim::context_switch(cpu, t, t);
  }
  int cpu;
  // Three hits per CPU: the system call passes sys_enter and sys_exit, and the context switch
  // passes sched_switch. The loop above drives CPUs 0 to 3, so a simulated machine with more
  // possible CPUs would need a longer loop.
  for_each_possible_cpu(cpu) EXPECT_EQ(per_cpu(g_n_tracepoint_hit, cpu).load(), 3u) << cpu;
  EXPECT_EQ(sim::outstanding().probes, 3);

  sim::clear_log();
  a.reset();  // closes every device
  EXPECT_TRUE(zt::consumers().empty());
  EXPECT_TRUE(load_state());
  for_each_possible_cpu(cpu) EXPECT_EQ(per_cpu(g_n_tracepoint_hit, cpu).load(), 0u) << cpu;
  // Nothing fires any more.
  sim::do_syscall(t, 0, abi::NR_openat, {}, 3);
  EXPECT_EQ(per_cpu(g_n_tracepoint_hit, 0).load(), 0u);
}

TEST_F(tp_test, ClosingOneConsumerKeepsTheProbesOthersUse) {
  two_consumers();
  a->enable_tp(TP_SYS_EXIT);
  a->enable_tp(TP_SCHED_SWITCH);
  b->enable_tp(TP_SYS_EXIT);
  b->enable_syscall(abi::NR_read);
  a.reset();
  EXPECT_EQ(g_tracepoints_attached, 1u << TP_SYS_EXIT);
  // Was 0b11 while both used sys_exit; closing a clears bit 0 and leaves b's 0b10. sched_switch
  // had a as its sole user, so its probe goes too.
  EXPECT_EQ(g_tracepoints_refs[TP_SYS_EXIT], 2u);
  EXPECT_EQ(g_tracepoints_refs[TP_SCHED_SWITCH], 0u);
  EXPECT_EQ(probes_on("sched_switch"), 0u);
  task_struct* t = sim::create_task(100, 100, "app");
  sim::do_syscall(t, 3, abi::NR_read, {}, 0);
  // A single record for the read, since b attached sys_exit but not sys_enter.
  EXPECT_EQ(b->drain_types(), std::vector<uint16_t>{7});
}

TEST_F(tp_test, FailedRegistrationStopsTheWalkAndClaimsNothing) {
  two_consumers();
  capture_consumer* c = consumer_of(*a);
  sim::fail_nth(sim::fault::tracepoint_probe_register, 1);
  // set_consumer_tracepoints() is called directly because one ioctl names one index, while this
  // case needs several in one walk. The caller holds g_consumer_mutex around it.
  mutex_lock(&g_consumer_mutex);
  const int err = set_consumer_tracepoints(c, (1u << TP_SYS_ENTER) | (1u << TP_SCHED_SWITCH) |
                                                  (1u << TP_SIGNAL_DELIVER));
  mutex_unlock(&g_consumer_mutex);
  EXPECT_EQ(err, -ENOMEM) << "the registration's error";
  EXPECT_TRUE(sim::log_has("zerka: can't attach the sys_enter tracepoint"));
  EXPECT_EQ(c->tracepoints_attached.load(), 0u) << "bit 0 not attached, bits 3 and 6 not examined";
  EXPECT_TRUE(consistent());
  EXPECT_TRUE(load_state());

  // Through the ioctl the error is returned; a later request retries.
  sim::fail_nth(sim::fault::tracepoint_probe_register, 1);
  // The armed fault is used up by this request, which is why the identical one below succeeds.
  EXPECT_EQ(b->ioctl(PPM_IOCTL_ENABLE_TP, TP_SYS_EXIT), -ENOMEM);
  EXPECT_EQ(set_of(*b), 0u);
  EXPECT_EQ(probes_on("sys_exit"), 0u);
  EXPECT_TRUE(consistent());
  EXPECT_EQ(b->ioctl(PPM_IOCTL_ENABLE_TP, TP_SYS_EXIT), 0);
  EXPECT_EQ(probes_on("sys_exit"), 1u);
  EXPECT_TRUE(consistent());
}

// A consumer whose registration failed must not ride on the one another
// consumer makes later: it would get events without being counted among the
// users, and lose them silently when that consumer leaves.
TEST_F(tp_test, FailedConsumerNeverSharesAnotherConsumersRegistration) {
  two_consumers();
  // Both want the same system call, so a difference in what they receive can come only from their
  // tracepoint sets.
  a->enable_syscall(abi::NR_read);
  b->enable_syscall(abi::NR_read);
  sim::fail_nth(sim::fault::tracepoint_probe_register, 1);
  EXPECT_EQ(a->ioctl(PPM_IOCTL_ENABLE_TP, TP_SYS_EXIT), -ENOMEM);
  b->enable_tp(TP_SYS_EXIT);
  EXPECT_TRUE(consistent());
  task_struct* app = sim::create_task(700, 700, "app");
  sim::do_syscall(app, 1, abi::NR_read, {3, 0, 0, 0, 0, 0}, 0);
  EXPECT_EQ(a->drain_types(), std::vector<uint16_t>{}) << "a never attached sys_exit";
  EXPECT_EQ(b->drain_types(), std::vector<uint16_t>{7});

  a->enable_tp(TP_SYS_EXIT);  // now a real user
  // 0b01 for a joined to b's 0b10, with no second registration. When b leaves, a's bit alone must
  // keep the probe.
  EXPECT_EQ(g_tracepoints_refs[TP_SYS_EXIT], 3u);
  EXPECT_EQ(b->ioctl(PPM_IOCTL_DISABLE_TP, TP_SYS_EXIT), 0);
  EXPECT_EQ(probes_on("sys_exit"), 1u) << "a still uses it";
  sim::do_syscall(app, 1, abi::NR_read, {3, 0, 0, 0, 0, 0}, 0);
  EXPECT_EQ(a->drain_types(), std::vector<uint16_t>{7});
  EXPECT_TRUE(consistent());
}

TEST_F(tp_test, FailureLeavesLaterIndexesAsTheyWere) {
  two_consumers();
  capture_consumer* c = consumer_of(*a);
  a->enable_tp(TP_SIGNAL_DELIVER);
  sim::fail_nth(sim::fault::tracepoint_probe_register, 1);
  mutex_lock(&g_consumer_mutex);
  // The mask is the whole wanted set, not an addition, so leaving out index 6 asks for its
  // removal. The walk goes upwards and stops at the failure on index 3, so index 6 is never
  // reached and a keeps it.
  set_consumer_tracepoints(c, 1u << TP_SCHED_SWITCH);  // also asks to drop index 6
  mutex_unlock(&g_consumer_mutex);
  EXPECT_EQ(c->tracepoints_attached.load(), 1u << TP_SIGNAL_DELIVER);
  EXPECT_EQ(probes_on("signal_deliver"), 1u);
  EXPECT_EQ(g_tracepoints_refs[TP_SIGNAL_DELIVER], 1u);
  EXPECT_TRUE(consistent());
}

// Registrations failing at every point of a run of requests by two
// consumers, then their release: the sets and the bookkeeping agree after
// each step, and nothing stays registered.
TEST_F(tp_test, BookkeepingAgreesWhateverRegistrationFails) {
  // Each row holds the full sets wanted by a and then b. 0x00b is indexes 0, 1 and 3; 0x0c8 is 3,
  // 6 and 7; 0x030 is the two page fault indexes, which register nothing.
  const uint32_t requests[][2] = {
      {0x1ff, 0x00b}, {0x0c8, 0x1ff}, {0x000, 0x148}, {0x1ff, 0x000}, {0x003, 0x030},
  };
  // Eight is enough to pass the first row, where a registers 7 probes and b shares three of them.
  // In the second row a drops index 2, its last user, so b must register it again: that is the
  // eighth registration, and it fails when nth is 8.
  for (unsigned nth = 1; nth <= 8; ++nth) {
    SCOPED_TRACE(nth);
    // A fresh pair of pids per round: 502 and 503 first, 516 and 517 last.
    two_consumers(static_cast<int>(500 + 2 * nth));
    capture_consumer* ca = consumer_of(*a);
    capture_consumer* cb = consumer_of(*b);
    sim::fail_nth(sim::fault::tracepoint_probe_register, nth);
    for (const auto& r : requests) {
      mutex_lock(&g_consumer_mutex);
      set_consumer_tracepoints(ca, r[0]);
      set_consumer_tracepoints(cb, r[1]);
      mutex_unlock(&g_consumer_mutex);
      EXPECT_TRUE(consistent());
    }
    // Disarms the fault so that it can't reach into the release or the next round.
    sim::clear_faults();
    a.reset();
    EXPECT_TRUE(consistent());
    b.reset();
    EXPECT_TRUE(load_state());
  }
}

TEST_F(tp_test, VerboseLinesNameTheSets) {
  two_consumers();
  // Switched on for one request, so the lines looked for below come from that request.
  verbose = true;
  a->enable_tp(TP_SYS_EXIT);
  verbose = false;
  char line[128];
  // The set is printed as a mask: TP_SYS_EXIT is index 1, and 1 << 1 is 2. The requested and the
  // resulting set match because the registration succeeded.
  std::snprintf(line, sizeof line, "zerka: consumer %p | requested tp set: 2", static_cast<const void*>(a->task()));
  EXPECT_TRUE(sim::log_has(line)) << line;
  std::snprintf(line, sizeof line, "zerka: consumer %p | set tp set: 2", static_cast<const void*>(a->task()));
  EXPECT_TRUE(sim::log_has(line)) << line;
}

}  // namespace
