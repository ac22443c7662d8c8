// The sizes the simulated kernel's io_uring_setup fills in, by entries and
// flags, and the ones it refuses; and a scenario's io_uring_setup storing
// them where its exit event reads them back.
#include <gtest/gtest.h>

#include "kernel/abi.h"
#include "kernel/sim/facility_calls.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "scenario/call_effects.h"

namespace {

TEST(SimIoUringSetup, SizesByEntriesAndFlags) {
  using namespace abi;
  // Inputs come first, then the expected outcome; sq and cq are compared only when ok is true.
  // Without IORING_SETUP_CQSIZE_ the completion ring is twice the rounded submission ring, so 33
  // entries give 64 and 128.
  struct tcase {
    const char* what;
    uint32_t entries, flags, cq_asked;
    bool ok;
    uint32_t sq, cq;
  } cases[] = {
      {"one entry", 1, 0, 0, true, 1, 2},
      {"a power of two", 32, 0, 0, true, 32, 64},
      {"rounded up", 33, 0, 0, true, 64, 128},
      {"the largest", 32768, 0, 0, true, 32768, 65536},
      {"too many", 32769, 0, 0, false, 0, 0},
      {"too many, clamped", 100000, IORING_SETUP_CLAMP_, 0, true, 32768, 65536},
      {"no entries", 0, 0, 0, false, 0, 0},
      {"a completion size of its own", 8, IORING_SETUP_CQSIZE_, 100, true, 8, 128},
      {"a completion ring smaller than the submission ring", 64, IORING_SETUP_CQSIZE_, 16, false, 0, 0},
      {"no completion entries", 8, IORING_SETUP_CQSIZE_, 0, false, 0, 0},
      {"too many completion entries", 8, IORING_SETUP_CQSIZE_, 70000, false, 0, 0},
      {"too many completion entries, clamped", 8, IORING_SETUP_CQSIZE_ | IORING_SETUP_CLAMP_, 70000, true, 8, 65536},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    io_uring_params p{};
    p.flags = c.flags;
    // cq_entries carries the request in and the result out: 100 asked for with 8 entries comes
    // back as 128.
    p.cq_entries = c.cq_asked;
    // A nonzero marker, so that a call which cleared or rebuilt the whole struct would show.
    p.sq_thread_idle = 10;
    ASSERT_EQ(sim::io_uring_setup_params(c.entries, &p), c.ok);
    if (!c.ok) {
      // p began zeroed, so a zero here means the refused call wrote no size.
      EXPECT_EQ(p.sq_entries, 0u) << "nothing filled in";
      EXPECT_EQ(p.cq_entries, c.cq_asked);
      continue;
    }
    EXPECT_EQ(p.sq_entries, c.sq);
    EXPECT_EQ(p.cq_entries, c.cq);
    EXPECT_EQ(p.flags, c.flags) << "the rest as given";
    EXPECT_EQ(p.sq_thread_idle, 10u);
  }
}

TEST(SimIoUringSetup, ScenarioCallStoresTheSizes) {
  sim::machine m;
  sim::kernel_objects objs;
  task_struct* t = sim::create_task(100, 100, "svc");
  objs.setup_process(t, sim::process_def{});
  constexpr uint64_t P = 0x10000;
  abi::io_uring_params given{};
  given.flags = abi::IORING_SETUP_SQPOLL_;
  t->mm_space->write_struct(P, given);
  // A task lookup that finds nothing, whatever id it is given.
  const auto none = [](int32_t) -> task_struct* { return nullptr; };

  // The fifth argument is the call's result. 20 entries would be accepted, so it is the -22 alone
  // that must keep the sizes from being stored.
  scenario::call_effects(objs, t, abi::NR_io_uring_setup, {20, P, 0, 0, 0, 0}, -22, none);
  abi::io_uring_params p{};
  ASSERT_TRUE(t->mm_space->read(&p, P, sizeof p));
  EXPECT_EQ(p.sq_entries, 0u) << "a failed call fills nothing in";

  // Same arguments with a successful result: 20 rounds up to 32, and the completion ring doubles
  // that to 64.
  scenario::call_effects(objs, t, abi::NR_io_uring_setup, {20, P, 0, 0, 0, 0}, 5, none);
  ASSERT_TRUE(t->mm_space->read(&p, P, sizeof p));
  EXPECT_EQ(p.sq_entries, 32u);
  EXPECT_EQ(p.cq_entries, 64u);
  // The flags written before the call must survive the store.
  EXPECT_EQ(p.flags, abi::IORING_SETUP_SQPOLL_);
}

}  // namespace
