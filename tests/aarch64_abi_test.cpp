// The AArch64 ABI header against the C library of an AArch64 machine, which
// describes the same ABI: every value the library names must be the header's,
// and the layouts the fillers read from user memory (and the user part of the
// register frame) must match the library's structures field by field. Built
// with the AArch64 target on AArch64 only: scripts/cross-build.sh aarch64
// builds it and scripts/vm-test.sh aarch64 runs it. The cases both targets
// share are in tests/support/abi_cases.h.
#include <sys/user.h>

#include <type_traits>

#include "tests/support/abi_cases.h"

namespace {

using abi_cases::expect_same;

static_assert(std::is_same_v<abi::pt_regs, zk_aarch64::abi::pt_regs>, "kernel/abi.h picks the build's target");

TEST(AArch64Abi, SystemCallNumbersAreTheHosts) {
  expect_same(abi_cases::call_numbers());
  // The generic numbering has no open or creat: the table must not know them.
#if defined(SYS_open) || defined(SYS_creat)
  ADD_FAILURE() << "the C library numbers open or creat";
#endif
}

TEST(AArch64Abi, FileFlagsAndCommandsAreTheHosts) {
  expect_same(abi_cases::file_values());
  // O_LARGEFILE is 0 in the 64-bit C library (its files are large anyway);
  // the kernel's bit is the one above O_DIRECT.
  expect_same({SAME(O_LARGEFILE_, O_DIRECT << 1)});
}

TEST(AArch64Abi, ProcessMemoryAndSignalValuesAreTheHosts) { expect_same(abi_cases::process_values()); }

TEST(AArch64Abi, QuotaAndEpollValuesAreTheHosts) { expect_same(abi_cases::quota_and_epoll_values()); }

TEST(AArch64Abi, SocketValuesAreTheHosts) { expect_same(abi_cases::socket_values()); }

// The structures the fillers read from user memory, and the register frame:
// its user part is the C library's user_regs_struct, and orig_x0 follows it.
TEST(AArch64Abi, LayoutsAreTheHosts) {
  expect_same(abi_cases::layouts());
  expect_same({
      {"pt_regs.regs", offsetof(abi::pt_regs, regs), offsetof(::user_regs_struct, regs)},
      {"pt_regs.regs[8]", offsetof(abi::pt_regs, regs) + 8 * sizeof(uint64_t), offsetof(::user_regs_struct, regs[8])},
      {"pt_regs.sp", offsetof(abi::pt_regs, sp), offsetof(::user_regs_struct, sp)},
      {"pt_regs.pc", offsetof(abi::pt_regs, pc), offsetof(::user_regs_struct, pc)},
      {"pt_regs.pstate", offsetof(abi::pt_regs, pstate), offsetof(::user_regs_struct, pstate)},
      {"pt_regs.orig_x0", offsetof(abi::pt_regs, orig_x0), sizeof(::user_regs_struct)},
  });
}

TEST(AArch64Abi, FacilityValuesAreTheHosts) { expect_same(abi_cases::facility_values()); }

// A call goes into the registers the AArch64 entry code uses: x0 to x5 and
// the number apart; the result replaces x0, while argument 0 stays readable
// from orig_x0 (unlike x86_64, whose result has a register of its own).
TEST(AArch64Abi, CallsSitInTheirRegisters) {
  const uint64_t args[abi::SYSCALL_ARGS] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
  abi::pt_regs r;
  abi::regs_set_call(r, SYS_openat, args);
  EXPECT_EQ(r.syscallno, SYS_openat);
  EXPECT_EQ(r.orig_x0, args[0]);
  for (int i = 0; i < abi::SYSCALL_ARGS; ++i) {
    EXPECT_EQ(r.regs[i], args[i]) << i;
    EXPECT_EQ(abi::regs_arg(r, i), args[i]) << i;
  }
  EXPECT_EQ(abi::regs_nr(r), SYS_openat);
  abi::regs_set_result(r, -EBADF);
  EXPECT_EQ(static_cast<int64_t>(abi::regs_result(r)), -EBADF);
  EXPECT_EQ(r.regs[0], static_cast<uint64_t>(-EBADF));
  EXPECT_EQ(abi::regs_arg(r, 0), args[0]);
}

}  // namespace
