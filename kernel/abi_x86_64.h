// The target's kernel ABI: x86_64 (64-bit tasks). The same names as
// kernel/abi_aarch64.h with this architecture's values and layouts: the
// register frame, the system-call numbers, the open flags, the top of the
// user range and the signal information's layout; the rest is
// kernel/abi_common.h. The C
// library's headers describe the same ABI; a test checks the values against
// them.
#pragma once

#include <cstdint>

#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace abi {

// Saved user registers at system-call entry, in the order the entry code
// pushes them.
struct pt_regs {
  uint64_t r15;
  uint64_t r14;
  uint64_t r13;
  uint64_t r12;
  uint64_t bp;
  uint64_t bx;
  uint64_t r11;
  uint64_t r10;
  uint64_t r9;
  uint64_t r8;
  uint64_t ax;
  uint64_t cx;
  uint64_t dx;
  uint64_t si;
  uint64_t di;
  uint64_t orig_ax;
  uint64_t ip;
  uint64_t cs;
  uint64_t flags;
  uint64_t sp;
  uint64_t ss;
};
static_assert(sizeof(pt_regs) == 168);

inline constexpr int SYSCALL_ARGS = 6;

// Where a system call sits in the registers: arguments in di, si, dx, r10,
// r8 and r9, the number in orig_ax, the result in ax (which holds -ENOSYS
// until the call returns).
inline uint64_t regs_arg(const pt_regs& r, int i) {
  switch (i) {
    case 0: return r.di;
    case 1: return r.si;
    case 2: return r.dx;
    case 3: return r.r10;
    case 4: return r.r8;
    default: return r.r9;
  }
}
inline uint64_t regs_result(const pt_regs& r) { return r.ax; }
inline long regs_nr(const pt_regs& r) { return static_cast<long>(r.orig_ax); }
// The registers at the entry of call nr.
inline void regs_set_call(pt_regs& r, long nr, const uint64_t* args) {
  r = pt_regs{};
  r.di = args[0];
  r.si = args[1];
  r.dx = args[2];
  r.r10 = args[3];
  r.r8 = args[4];
  r.r9 = args[5];
  r.orig_ax = static_cast<uint64_t>(nr);
  r.ax = static_cast<uint64_t>(-38);  // -ENOSYS
}
inline void regs_set_result(pt_regs& r, int64_t ret) { r.ax = static_cast<uint64_t>(ret); }

// System-call numbers (the x86_64 table).
inline constexpr long NR_openat = 257;
inline constexpr long NR_read = 0;
inline constexpr long NR_wait4 = 61;
inline constexpr long NR_connect = 42;
inline constexpr long NR_open = 2;
inline constexpr long NR_creat = 85;

// The calls with an enter event of their own: the AArch64 ones, and open and
// creat, which only x86_64 has.
inline constexpr long ENTER_EVENT_CALLS[] = {NR_openat, NR_connect, NR_open, NR_creat};

// Top of the user address range (four-level page tables: 47-bit user
// addresses, the last page left out).
inline constexpr uint64_t USER_ADDR_LIMIT = (1ull << 47) - 4096;

// The head of the kernel's signal information (kernel_siginfo): the fields
// the recorder reads to name a signal's sender. The fields after code start
// on an 8-byte boundary, as the union of the kernel's structure holds
// pointers. (The C library's si_ and SIG names are macros, hence the
// spellings below.)
struct kernel_siginfo {
  int32_t signo;
  int32_t err;
  int32_t code;          // <= 0: sent by a process
  alignas(8) int32_t pid;  // sender, for the codes that carry one
  uint32_t uid;
};
static_assert(__builtin_offsetof(kernel_siginfo, pid) == 16);

// Open flags (x86_64 values: O_DIRECT, O_LARGEFILE, O_DIRECTORY and
// O_NOFOLLOW differ from AArch64's; the access mode is the low two bits).
inline constexpr uint64_t O_ACCMODE_ = 00000003;
inline constexpr uint64_t O_RDONLY_ = 00000000;
inline constexpr uint64_t O_WRONLY_ = 00000001;
inline constexpr uint64_t O_RDWR_ = 00000002;
inline constexpr uint64_t O_CREAT_ = 00000100;
inline constexpr uint64_t O_EXCL_ = 00000200;
inline constexpr uint64_t O_NOCTTY_ = 00000400;
inline constexpr uint64_t O_TRUNC_ = 00001000;
inline constexpr uint64_t O_APPEND_ = 00002000;
inline constexpr uint64_t O_NONBLOCK_ = 00004000;
inline constexpr uint64_t O_DSYNC_ = 00010000;
inline constexpr uint64_t FASYNC_ = 00020000;
inline constexpr uint64_t O_DIRECT_ = 00040000;
inline constexpr uint64_t O_LARGEFILE_ = 00100000;
inline constexpr uint64_t O_DIRECTORY_ = 00200000;
inline constexpr uint64_t O_NOFOLLOW_ = 00400000;
inline constexpr uint64_t O_NOATIME_ = 01000000;
inline constexpr uint64_t O_CLOEXEC_ = 02000000;
inline constexpr uint64_t O_SYNC_FULL_ = 04000000;  // the bit O_SYNC adds to O_DSYNC
inline constexpr uint64_t O_SYNC_ = O_SYNC_FULL_ | O_DSYNC_;
inline constexpr uint64_t O_PATH_ = 010000000;
inline constexpr uint64_t O_TMPFILE_BIT_ = 020000000;  // the bit O_TMPFILE adds to O_DIRECTORY
inline constexpr uint64_t O_TMPFILE_ = O_TMPFILE_BIT_ | O_DIRECTORY_;

// System-call numbers of the file and descriptor calls.
inline constexpr long NR_getcwd = 79;
inline constexpr long NR_dup = 32;
inline constexpr long NR_dup3 = 292;
inline constexpr long NR_fcntl = 72;
inline constexpr long NR_ioctl = 16;
inline constexpr long NR_flock = 73;
inline constexpr long NR_mknodat = 259;
inline constexpr long NR_mkdirat = 258;
inline constexpr long NR_unlinkat = 263;
inline constexpr long NR_symlinkat = 266;
inline constexpr long NR_linkat = 265;
inline constexpr long NR_renameat = 264;
inline constexpr long NR_umount2 = 166;
inline constexpr long NR_mount = 165;
inline constexpr long NR_fchdir = 81;
inline constexpr long NR_fchmod = 91;
inline constexpr long NR_fchmodat = 268;
inline constexpr long NR_fchownat = 260;
inline constexpr long NR_fchown = 93;
inline constexpr long NR_pipe2 = 293;
inline constexpr long NR_getdents64 = 217;
inline constexpr long NR_readv = 19;
inline constexpr long NR_writev = 20;
inline constexpr long NR_pread64 = 17;
inline constexpr long NR_pwrite64 = 18;
inline constexpr long NR_preadv = 295;
inline constexpr long NR_pwritev = 296;
inline constexpr long NR_sendfile = 40;
inline constexpr long NR_ppoll = 271;
inline constexpr long NR_splice = 275;
inline constexpr long NR_newfstatat = 262;
inline constexpr long NR_fstat = 5;
inline constexpr long NR_renameat2 = 316;
inline constexpr long NR_copy_file_range = 326;
inline constexpr long NR_open_by_handle_at = 304;
inline constexpr long NR_close_range = 436;

// System-call numbers the probes, the control interface and their tests name.
inline constexpr long NR_io_setup = 206;
inline constexpr long NR_close = 3;
inline constexpr long NR_lseek = 8;
inline constexpr long NR_write = 1;
inline constexpr long NR_getsockname = 51;
inline constexpr long NR_clone = 56;
inline constexpr long NR_execve = 59;
inline constexpr long NR_recvmmsg = 299;
inline constexpr long NR_sendmmsg = 307;
inline constexpr long NR_execveat = 322;
inline constexpr long NR_clone3 = 435;

// System-call numbers of the socket calls.
inline constexpr long NR_socket = 41;
inline constexpr long NR_socketpair = 53;
inline constexpr long NR_bind = 49;
inline constexpr long NR_listen = 50;
inline constexpr long NR_accept = 43;
inline constexpr long NR_sendto = 44;
inline constexpr long NR_recvfrom = 45;
inline constexpr long NR_setsockopt = 54;
inline constexpr long NR_getsockopt = 55;
inline constexpr long NR_shutdown = 48;
inline constexpr long NR_sendmsg = 46;
inline constexpr long NR_recvmsg = 47;
inline constexpr long NR_accept4 = 288;

// System-call numbers of the memory, limit, identity and tracing calls.
inline constexpr long NR_ptrace = 101;
inline constexpr long NR_setgid = 106;
inline constexpr long NR_setuid = 105;
inline constexpr long NR_setresuid = 117;
inline constexpr long NR_getresuid = 118;
inline constexpr long NR_setresgid = 119;
inline constexpr long NR_getresgid = 120;
inline constexpr long NR_getrlimit = 97;
inline constexpr long NR_setrlimit = 160;
inline constexpr long NR_prctl = 157;
inline constexpr long NR_munmap = 11;
inline constexpr long NR_mmap = 9;
inline constexpr long NR_prlimit64 = 302;

// System-call numbers of the kernel-facility calls.
inline constexpr long NR_eventfd2 = 290;
inline constexpr long NR_epoll_create1 = 291;
inline constexpr long NR_inotify_init1 = 294;
inline constexpr long NR_quotactl = 179;
inline constexpr long NR_signalfd4 = 289;
inline constexpr long NR_timerfd_create = 283;
inline constexpr long NR_futex = 202;
inline constexpr long NR_nanosleep = 35;
inline constexpr long NR_init_module = 175;
inline constexpr long NR_delete_module = 176;
inline constexpr long NR_semget = 64;
inline constexpr long NR_semctl = 66;
inline constexpr long NR_semop = 65;
inline constexpr long NR_keyctl = 250;
inline constexpr long NR_finit_module = 313;
inline constexpr long NR_memfd_create = 319;
inline constexpr long NR_bpf = 321;
inline constexpr long NR_io_uring_setup = 425;
inline constexpr long NR_io_uring_enter = 426;
inline constexpr long NR_io_uring_register = 427;
inline constexpr long NR_fsconfig = 431;

}  // namespace abi

ZERKA_TARGET_END

// The part every 64-bit target shares, after this one, which it names.
#include "kernel/abi_common.h"
