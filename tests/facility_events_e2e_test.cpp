// The kernel-facility events through the probes: a quotactl whose block
// cannot be read is lost and counted as a page-fault drop, while an
// io_uring_setup whose parameters cannot be read is still recorded.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kernel/abi.h"
#include "kernel/sim/events.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "schema/event_codes.h"
#include "tests/support/capture_user.h"

namespace {

// Makes system calls as a simulated task on one CPU and checks what the probes leave in that CPU's
// ring. SetUp turns capture on before the task exists and fills the memory the calls point at;
// each test then makes a call, drains the ring, and checks the records together with the
// page-fault drop counter. Draining takes the records out, so a later drain in the same test shows
// only later calls.
constexpr int CPU = 1;
constexpr uint64_t DEV = 0x500000;    // "/dev/sda1"
constexpr uint64_t BLOCK = 0x501000;  // a quota block
constexpr uint64_t HOLE = 0x7000000;  // never mapped

class FacilityEvents : public zt::module_test {
 protected:
  zt::machine_options options() override {
    zt::machine_options o;
    o.params = "g_buffer_bytes_dim=65536";
    return o;
  }
  void SetUp() override {
    zt::module_test::SetUp();
    cap = std::make_unique<zt::capture_user>(500, 65536);
    cap->enable_all_syscalls();
    cap->enable_all_tps();
    objs = std::make_unique<sim::kernel_objects>();
    app = sim::create_task(100, 100, "app");
    objs->setup_process(app, sim::process_def{});
    app->mm_space->write_string(DEV, "/dev/sda1");
    app->mm_space->write_struct(BLOCK, abi::if_dqblk{10, 8, 4096, 0, 0, 0, 0, 0, abi::QIF_BLIMITS_, 0});
  }
  void TearDown() override {
    // Both objects were made after the base SetUp, so they must go before the base TearDown. Left
    // to the destructor, they would outlive it.
    cap.reset();
    objs.reset();
    zt::module_test::TearDown();
  }
  uint64_t drops_pf() { return cap->info(CPU)->n_drops_pf; }

  std::unique_ptr<zt::capture_user> cap;
  std::unique_ptr<sim::kernel_objects> objs;
  task_struct* app = nullptr;
};

TEST_F(FacilityEvents, QuotaBlockThatCannotBeReadLosesTheEvent) {
  const uint64_t getquota = abi::qcmd(abi::Q_GETQUOTA_, abi::USRQUOTA_);
  sim::do_syscall(app, CPU, abi::NR_quotactl, {getquota, DEV, 1000, BLOCK, 0, 0}, 0);
  std::vector<zt::ring_record> got = cap->drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, EVT_QUOTACTL_X);
  EXPECT_EQ(got[0].decode().params[3].as_uint(), 10u) << "dqb_bhardlimit";
  EXPECT_EQ(drops_pf(), 0u);

  // Only the block address differs from the call above, so the missing record and the counter's
  // step from 0 to 1 come from that read alone.
  sim::do_syscall(app, CPU, abi::NR_quotactl, {getquota, DEV, 1000, HOLE, 0, 0}, 0);
  EXPECT_TRUE(cap->drain().empty());
  EXPECT_EQ(drops_pf(), 1u);
}

TEST_F(FacilityEvents, IoUringParametersThatCannotBeReadAreZeros) {
  sim::do_syscall(app, CPU, abi::NR_io_uring_setup, {16, HOLE, 0, 0, 0, 0}, -14);
  const std::vector<zt::ring_record> got = cap->drain();
  ASSERT_EQ(got.size(), 1u);
  const reader::decoded_event ev = got[0].decode();
  EXPECT_EQ(ev.params[0].as_int(), -14);
  EXPECT_EQ(ev.params[1].as_uint(), 16u);
  // Parameters 2 to 7 come from the unreadable block; 0 and 1 are the result and the entries
  // argument.
  for (uint32_t i = 2; i < 8; ++i) EXPECT_EQ(ev.params[i].as_uint(), 0u) << i;
  EXPECT_EQ(drops_pf(), 0u);
}

}  // namespace
