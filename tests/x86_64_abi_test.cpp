// The x86_64 ABI header against this host's C library, which describes the
// same ABI: every value the library names must be the header's, and the
// layouts the fillers read from user memory (and the register frame) must
// match the library's structures field by field. Built with the x86_64
// target, on x86_64 hosts only. The cases both targets share are in
// tests/support/abi_cases.h.
#include <sys/user.h>

#include <type_traits>

#include "tests/support/abi_cases.h"

namespace {

using abi_cases::expect_same;

// Compares numbers taken from the header with the same numbers taken from the host's library, and
// fails where a pair differs. The table tests build rows of value_case, with SAME for constants,
// NR for call numbers and by hand for sizes and offsets, and hand them to expect_same. The last
// test takes another path: it stores a call in a register frame through the abi functions and
// reads it back. The tests share no state and need no order. The assertion here stops the build if
// abi::pt_regs is another target's type, since a struct of another namespace is a different type
// even with an equal layout.
static_assert(std::is_same_v<abi::pt_regs, zk_x86_64::abi::pt_regs>, "kernel/abi.h picks the build's target");

TEST(X86_64Abi, SystemCallNumbersAreTheHosts) {
  expect_same(abi_cases::call_numbers());
  expect_same({NR(open), NR(creat)});
}

TEST(X86_64Abi, FileFlagsAndCommandsAreTheHosts) {
  expect_same(abi_cases::file_values());
  // O_LARGEFILE is 0 in the 64-bit C library (its files are large anyway);
  // the kernel's bit is the one below O_DIRECTORY.
  expect_same({SAME(O_LARGEFILE_, O_DIRECTORY >> 1)});
}

TEST(X86_64Abi, ProcessMemoryAndSignalValuesAreTheHosts) { expect_same(abi_cases::process_values()); }

TEST(X86_64Abi, QuotaAndEpollValuesAreTheHosts) { expect_same(abi_cases::quota_and_epoll_values()); }

TEST(X86_64Abi, SocketValuesAreTheHosts) { expect_same(abi_cases::socket_values()); }

// The structures the fillers read from user memory, and the register frame
// the probes take (the C library's user_regs_struct starts with the same
// fields in the same order), field by field.
TEST(X86_64Abi, LayoutsAreTheHosts) {
  expect_same(abi_cases::layouts());
  expect_same({
      {"pt_regs.r15", offsetof(abi::pt_regs, r15), offsetof(::user_regs_struct, r15)},
      {"pt_regs.bp", offsetof(abi::pt_regs, bp), offsetof(::user_regs_struct, rbp)},
      {"pt_regs.r10", offsetof(abi::pt_regs, r10), offsetof(::user_regs_struct, r10)},
      {"pt_regs.r9", offsetof(abi::pt_regs, r9), offsetof(::user_regs_struct, r9)},
      {"pt_regs.r8", offsetof(abi::pt_regs, r8), offsetof(::user_regs_struct, r8)},
      {"pt_regs.ax", offsetof(abi::pt_regs, ax), offsetof(::user_regs_struct, rax)},
      {"pt_regs.dx", offsetof(abi::pt_regs, dx), offsetof(::user_regs_struct, rdx)},
      {"pt_regs.si", offsetof(abi::pt_regs, si), offsetof(::user_regs_struct, rsi)},
      {"pt_regs.di", offsetof(abi::pt_regs, di), offsetof(::user_regs_struct, rdi)},
      {"pt_regs.orig_ax", offsetof(abi::pt_regs, orig_ax), offsetof(::user_regs_struct, orig_rax)},
      {"pt_regs.ip", offsetof(abi::pt_regs, ip), offsetof(::user_regs_struct, rip)},
      {"pt_regs.sp", offsetof(abi::pt_regs, sp), offsetof(::user_regs_struct, rsp)},
      {"pt_regs.ss", offsetof(abi::pt_regs, ss), offsetof(::user_regs_struct, ss)},
  });
}

TEST(X86_64Abi, FacilityValuesAreTheHosts) { expect_same(abi_cases::facility_values()); }

// A call goes into the registers the x86_64 entry code uses and comes back
// out of them, the result apart from argument 0 (unlike AArch64's x0).
TEST(X86_64Abi, CallsSitInTheirRegisters) {
  // Six different values, none of them zero, so that two swapped registers or one left cleared
  // cannot pass for the right result.
  const uint64_t args[abi::SYSCALL_ARGS] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
  abi::pt_regs r;
  // The frame is given no values before this call, so everything read from it below has to be
  // stored by regs_set_call or, later, by regs_set_result.
  abi::regs_set_call(r, SYS_openat, args);
  EXPECT_EQ(r.orig_ax, static_cast<uint64_t>(SYS_openat));
  // Until a result is set the frame reads as a call that does not exist, which is how the kernel's
  // entry code prepares ax as well. The register is unsigned, so -38 is stored as
  // 0xffffffffffffffda and needs the cast to compare as a negative number.
  EXPECT_EQ(static_cast<int64_t>(r.ax), -ENOSYS);
  // The fourth argument is expected in r10, not in rcx as for an ordinary function call, because
  // the syscall instruction overwrites rcx with the return address. So in_order[3] is r10 and must
  // hold 0x13.
  const uint64_t in_order[] = {r.di, r.si, r.dx, r.r10, r.r8, r.r9};
  for (int i = 0; i < abi::SYSCALL_ARGS; ++i) {
    EXPECT_EQ(in_order[i], args[i]) << i;
    // The loop checks the raw registers and the accessor separately: if only a round trip were
    // tested, a wrong order used alike by regs_set_call and regs_arg would cancel out.
    EXPECT_EQ(abi::regs_arg(r, i), args[i]) << i;
  }
  // ax already holds -ENOSYS at this point, so the number has to come from a place the result does
  // not share.
  EXPECT_EQ(abi::regs_nr(r), SYS_openat);
  abi::regs_set_result(r, -EBADF);
  EXPECT_EQ(static_cast<int64_t>(abi::regs_result(r)), -EBADF);
  // Has to come after regs_set_result: only then does it show that storing -EBADF left argument 0
  // at 0x10, so arguments can be read from the frame at the exit of a call without a saved copy.
  EXPECT_EQ(abi::regs_arg(r, 0), args[0]);
}

}  // namespace
