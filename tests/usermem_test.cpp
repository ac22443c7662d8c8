// User memory as a probe reads it: copies that stop at the first unreadable
// page, pages that are mapped but not resident, bad ranges, the string copy's
// contract, and the saved registers of a system call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/serializer.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/usermem.h"
#include "kernel/usermem.h"

namespace {

constexpr uint64_t BASE = 0x400000;  // page-aligned
constexpr uint64_t PG = sim::user_memory::page_size;

class UserMem : public ::testing::Test {
 protected:
  sim::machine m;
  sim::user_memory mem;
  task_struct* task = nullptr;
  std::unique_ptr<sim::run_as> as;

  void SetUp() override {
    task = sim::create_task(100, 100, "probe");
    task->mm_space = &mem;
    as = std::make_unique<sim::run_as>(task, 0);
  }
  void TearDown() override {
    as.reset();
    task->mm_space = nullptr;
  }
};

TEST_F(UserMem, CopyStopsExactlyAtFirstUnreadablePage) {
  // Two pages mapped, the third unmapped, a fourth mapped again.
  std::vector<uint8_t> fill(2 * PG);
  for (size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<uint8_t>(i * 7);
  mem.write(BASE, fill.data(), fill.size());
  mem.map(BASE + 3 * PG, PG);

  struct tcase {
    uint64_t src;
    size_t n;
    size_t not_copied;
  } cases[] = {
      {BASE, 2 * PG, 0},                // all readable, across a page boundary
      {BASE + 2 * PG - 50, 100, 50},    // runs into the unmapped page
      {BASE + 2 * PG, 10, 10},          // starts in it
      {BASE + 2 * PG - 1, 2 * PG, 2 * PG - 1},  // readable page after the hole is not reached
      {BASE + 5, 0, 0},
  };
  for (const tcase& c : cases) {
    std::vector<uint8_t> dst(c.n + 1, 0xAA);
    EXPECT_EQ(ppm_copy_from_user(dst.data(), c.src, c.n), c.not_copied) << std::hex << c.src;
    const size_t copied = c.n - c.not_copied;
    for (size_t i = 0; i < copied; ++i) ASSERT_EQ(dst[i], fill[c.src - BASE + i]) << i;
    for (size_t i = copied; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xAA) << "byte not copied was changed";
  }
}

TEST_F(UserMem, NonResidentPageFaultsOnlyWithPageFaultsDisabled) {
  mem.write_string(BASE, "resident?");
  mem.set_resident(BASE, 1, false);
  char buf[10] = {};
  EXPECT_EQ(ppm_copy_from_user(buf, BASE, 10), 10u);
  EXPECT_EQ(ppm_strncpy_from_user(buf, BASE, 10), -1);
  EXPECT_FALSE(mem.is_resident(BASE)) << "a probe read never brings a page in";
  EXPECT_FALSE(pagefault_disabled()) << "the disable count is balanced";

  // Process context (ioctl) may fault the page in.
  EXPECT_EQ(copy_from_user(buf, BASE, 10), 0u);
  EXPECT_STREQ(buf, "resident?");
  EXPECT_TRUE(mem.is_resident(BASE));
  EXPECT_EQ(ppm_copy_from_user(buf, BASE, 10), 0u);
}

TEST_F(UserMem, RangesOutsideUserMemoryCopyNothing) {
  uint8_t buf[16];
  EXPECT_EQ(ppm_copy_from_user(buf, abi::USER_ADDR_LIMIT, 1), 1u);
  EXPECT_EQ(ppm_copy_from_user(buf, abi::USER_ADDR_LIMIT - 4, 8), 8u);
  EXPECT_EQ(ppm_copy_from_user(buf, ~0ull - 3, 16), 16u) << "wrapping range";
  EXPECT_EQ(ppm_strncpy_from_user(reinterpret_cast<char*>(buf), ~0ull - 1, 8), -1);
  EXPECT_EQ(copy_to_user(~0ull - 3, buf, 16), 16u);
}

// Every raw copy of the engine's user reads goes through the speculation mask
// (the sim reports a raw copy from an address that did not), and the mask
// clears an address outside the user range.
TEST_F(UserMem, UserReadsAreMaskedAgainstSpeculation) {
  mem.write_string(BASE, "a string of several pieces");
  char buf[64];
  EXPECT_EQ(ppm_copy_from_user(buf, BASE, 20), 0u);
  EXPECT_EQ(ppm_strncpy_from_user(buf, BASE, sizeof buf), 27);
  EXPECT_EQ(sim::misuse(), std::vector<std::string>{});

  EXPECT_EQ(uaccess_mask_ptr(BASE), BASE);
  EXPECT_EQ(uaccess_mask_ptr(abi::USER_ADDR_LIMIT - 1), abi::USER_ADDR_LIMIT - 1);
  EXPECT_EQ(uaccess_mask_ptr(abi::USER_ADDR_LIMIT), 0u);
  EXPECT_EQ(uaccess_mask_ptr(~0ull), 0u);

  pagefault_disable();
  arch_copy_from_user(buf, BASE + 4, 4);  // not the address just masked
  pagefault_enable();
  EXPECT_EQ(sim::misuse().size(), 1u);
}

TEST_F(UserMem, NoAddressSpaceReadsAsFault) {
  task->mm_space = nullptr;  // a kernel thread
  uint8_t buf[4];
  EXPECT_EQ(ppm_copy_from_user(buf, BASE, 4), 4u);
  EXPECT_EQ(ppm_strncpy_from_user(reinterpret_cast<char*>(buf), BASE, 4), -1);
}

// The string copy gives the same results whether a faulting raw copy
// reports every readable byte or only the least a copy routine may (whole
// words up to the one that reaches the hole).
class StringCopy : public UserMem, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    UserMem::SetUp();
    sim::set_short_user_copies(GetParam());
  }
  void TearDown() override {
    sim::set_short_user_copies(false);
    UserMem::TearDown();
  }
};

TEST_P(StringCopy, Contract) {
  mem.write_string(BASE, "hello");
  // "abcde" and its NUL end 2 bytes before an unmapped page (page 2), so the
  // last 4-byte piece runs into it; "xy" at the end of page 3 has no NUL
  // before the hole of page 4.
  mem.write_string(BASE + 2 * PG - 7, "abcde");
  const char xy[] = {'x', 'y'};
  mem.write(BASE + 4 * PG - 2, xy, 2);

  struct tcase {
    uint64_t src;
    size_t n;
    int64_t want;
    const char* text;  // expected bytes when want > 0
  } cases[] = {
      {BASE, 10, 6, "hello"},           // count includes the NUL
      {BASE, 6, 6, "hello"},            // NUL is the n-th byte
      {BASE, 5, 5, "hello"},            // no NUL within n: n
      {BASE, 3, 3, "hel"},
      {BASE, 0, 0, ""},
      {BASE + 2 * PG - 7, 64, 6, "abcde"},  // last piece runs into the hole after the NUL
      {BASE + 4 * PG - 2, 64, -1, ""},      // the hole comes before any NUL
      {BASE + 2 * PG, 8, -1, ""},
  };
  for (const tcase& c : cases) {
    char dst[80];
    std::memset(dst, 0x55, sizeof dst);
    EXPECT_EQ(ppm_strncpy_from_user(dst, c.src, c.n), c.want) << std::hex << c.src << " n=" << c.n;
    if (c.want > 0) {
      EXPECT_EQ(std::memcmp(dst, c.text, std::strlen(c.text)), 0);
    }
    EXPECT_EQ(static_cast<uint8_t>(dst[c.n]), 0x55) << "wrote past n";
  }
}

INSTANTIATE_TEST_SUITE_P(RawCopies, StringCopy, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Short" : "Exact"); });

// In short-copy mode a raw copy that meets a hole reports whole words only,
// and leaves the bytes past what it reports as they were.
TEST_F(UserMem, ShortCopiesStopAtTheWordThatReachesTheHole) {
  std::vector<uint8_t> fill(PG, 0x11);
  mem.write(BASE, fill.data(), fill.size());
  sim::set_short_user_copies(true);
  uint8_t dst[32];
  std::memset(dst, 0xAA, sizeof dst);
  pagefault_disable();
  const size_t left = arch_copy_from_user(dst, uaccess_mask_ptr(BASE + PG - 13), 20);  // 13 readable
  pagefault_enable();
  sim::set_short_user_copies(false);
  EXPECT_EQ(left, 12u) << "one whole word copied";
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(dst[i], 0x11) << i;
  for (size_t i = 8; i < sizeof dst; ++i) EXPECT_EQ(dst[i], 0xAA) << i;
}

TEST_F(UserMem, CopyToUserStopsAtUnmappedPage) {
  mem.map(BASE, PG);
  const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(copy_to_user(BASE + PG - 3, src, 8), 5u);
  uint8_t back[3];
  ASSERT_TRUE(mem.read(back, BASE + PG - 3, 3));
  EXPECT_EQ(back[0], 1);
  EXPECT_EQ(back[2], 3);
}

TEST_F(UserMem, SyscallArgumentsComeFromOrigX0AndRegs) {
  abi::pt_regs* r = task_pt_regs(task);
  ASSERT_EQ(r, &task->regs);
  for (int i = 0; i < 31; ++i) r->regs[i] = 1000 + i;
  r->regs[0] = static_cast<uint64_t>(-14);  // the result overwrote x0
  r->orig_x0 = 7;
  r->syscallno = abi::NR_read;
  uint64_t args[abi::SYSCALL_ARGS];
  ppm_syscall_get_arguments(task, r, args);
  EXPECT_EQ(args[0], 7u);
  for (int i = 1; i < abi::SYSCALL_ARGS; ++i) EXPECT_EQ(args[i], 1000u + i);
  EXPECT_EQ(regs_return_value(r), -14);
  EXPECT_EQ(regs_syscall_nr(r), abi::NR_read);
}

}  // namespace
