// Contexts in the simulated kernel: probes run in atomic context, so a
// probe that sleeps (mutex, sleeping allocation, a user copy that may fault,
// a grace period) is reported; a mutex has an owner, and the bookkeeping
// under g_consumer_mutex checks that its caller holds it.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/platform.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/usermem.h"
#include "kernel/usermem.h"
#include "module/consumer.h"
#include "module/tracepoints.h"
#include "tests/support/fixture.h"

namespace {

constexpr uint64_t UADDR = 0x500000;

bool misuse_names(const std::string& what) {
  for (const std::string& m : sim::misuse())
    if (m.find(what) != std::string::npos) return true;
  return false;
}

struct context_case {
  const char* name;
  std::function<void()> act;
  const char* reported;  // null: allowed in a probe
};
void PrintTo(const context_case& c, std::ostream* os) { *os << c.name; }

DEFINE_MUTEX(g_test_mutex);
char g_dst[64];

const context_case kContext[] = {
    {"mutex",
     [] {
       mutex_lock(&g_test_mutex);
       mutex_unlock(&g_test_mutex);
     },
     "mutex_lock in atomic context"},
    {"kmalloc", [] { kfree(kmalloc(32, GFP_KERNEL)); }, "kmalloc in atomic context"},
    {"vmalloc", [] { vfree(vmalloc(PAGE_SIZE)); }, "vmalloc in atomic context"},
    {"free_pages", [] { free_pages(get_free_pages(GFP_USER, 0), 0); }, "get_free_pages in atomic context"},
    {"faulting_copy", [] { (void)arch_copy_from_user(g_dst, uaccess_mask_ptr(UADDR), sizeof g_dst); },
     "a user copy with page faults enabled in atomic context"},
    {"copy_from_user", [] { (void)copy_from_user(g_dst, UADDR, sizeof g_dst); },
     "copy_from_user with page faults enabled in atomic context"},
    {"nofault_copy",
     [] {
       pagefault_disable();
       (void)arch_copy_from_user(g_dst, uaccess_mask_ptr(UADDR), sizeof g_dst);
       pagefault_enable();
     },
     nullptr},
};

void run_case(void* data, int) { static_cast<const context_case*>(data)->act(); }

class ProbeContext : public ::testing::TestWithParam<context_case> {
 protected:
  sim::machine machine_{};
  void SetUp() override { sim::boot_task()->mm_space->map(UADDR, PAGE_SIZE); }
};

// The same call from a probe and from process context: only the probe's is
// a fault.
TEST_P(ProbeContext, SleepingCallsAreReportedOnlyInProbes) {
  const context_case& c = GetParam();
  c.act();
  EXPECT_TRUE(sim::misuse().empty()) << "process context may sleep: " << sim::misuse().front();

  tracepoint* tp = sim::find_tracepoint("sched_switch");
  ASSERT_EQ(tracepoint_probe_register(tp, reinterpret_cast<void*>(run_case), const_cast<context_case*>(&c)), 0);
  sim::trace(tp, 1);
  ASSERT_EQ(tracepoint_probe_unregister(tp, reinterpret_cast<void*>(run_case), const_cast<context_case*>(&c)), 0);
  if (c.reported)
    EXPECT_TRUE(misuse_names(c.reported)) << c.name << " in a probe went unnoticed";
  else
    EXPECT_TRUE(sim::misuse().empty()) << sim::misuse().front();
}

INSTANTIATE_TEST_SUITE_P(Calls, ProbeContext, ::testing::ValuesIn(kContext),
                         [](const auto& info) { return std::string(info.param.name); });

class Mutexes : public ::testing::Test {
 protected:
  sim::machine machine_{};
};

TEST_F(Mutexes, OnlyTheOwnerUnlocksAndHeldMeansHeldByTheCaller) {
  lockdep_assert_held(&g_test_mutex);
  EXPECT_TRUE(misuse_names("does not hold the mutex")) << "a free mutex counts as held";
  sim::clear_misuse();

  mutex_lock(&g_test_mutex);
  std::thread other([] {
    lockdep_assert_held(&g_test_mutex);
    mutex_unlock(&g_test_mutex);
  });
  other.join();
  EXPECT_EQ(sim::misuse(), (std::vector<std::string>{"lockdep_assert_held: the caller does not hold the mutex",
                                                      "mutex_unlock by a thread that does not hold the mutex"}));
  lockdep_assert_held(&g_test_mutex);  // the owner still holds it
  mutex_unlock(&g_test_mutex);
  EXPECT_EQ(sim::misuse().size(), 2u);
}

class Bookkeeping : public zt::module_test {};

// The tracepoint bookkeeping and consumer removal run only under
// g_consumer_mutex.
TEST_F(Bookkeeping, RunsUnderTheConsumerMutex) {
  zt::user u(500);
  ASSERT_GE(u.open(0), 0);
  capture_consumer* c = zt::consumers().at(0);
  set_consumer_tracepoints(c, 1u << TP_SYS_EXIT);
  EXPECT_EQ(sim::misuse(), std::vector<std::string>{"lockdep_assert_held: the caller does not hold the mutex"});
  sim::clear_misuse();
  mutex_lock(&g_consumer_mutex);
  set_consumer_tracepoints(c, 0);
  mutex_unlock(&g_consumer_mutex);
  u.close_all();  // removal asserts too; the fixture expects no misuse now
}

}  // namespace
