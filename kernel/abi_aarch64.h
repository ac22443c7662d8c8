// The target's kernel ABI: AArch64 with the generic system-call numbering.
// Every number the engine shares with the kernel (system-call numbers, flag
// values, request codes, layouts read from user memory) lives here or, where
// every 64-bit target has the same, in kernel/abi_common.h, by name. This part
// is AArch64's own: the register frame, the system-call numbers, the open
// flags, the top of the user range and the signal information's layout. A
// backend for another architecture adds a header like this one.
#pragma once

#include <cstdint>

#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace abi {

// Saved user registers at system-call entry.
struct pt_regs {
  uint64_t regs[31];
  uint64_t sp;
  uint64_t pc;
  uint64_t pstate;
  uint64_t orig_x0;
  int32_t syscallno;
  uint32_t unused2;
};

inline constexpr int SYSCALL_ARGS = 6;

// Where a system call sits in the registers: argument 0 in orig_x0 (x0 takes
// the result at exit), arguments 1 to 5 in x1 to x5, the number in
// syscallno.
inline uint64_t regs_arg(const pt_regs& r, int i) { return i == 0 ? r.orig_x0 : r.regs[i]; }
inline uint64_t regs_result(const pt_regs& r) { return r.regs[0]; }
inline long regs_nr(const pt_regs& r) { return r.syscallno; }
// The registers at the entry of call nr.
inline void regs_set_call(pt_regs& r, long nr, const uint64_t* args) {
  r = pt_regs{};
  for (int i = 0; i < SYSCALL_ARGS; ++i) r.regs[i] = args[i];
  r.orig_x0 = args[0];
  r.syscallno = static_cast<int32_t>(nr);
}
inline void regs_set_result(pt_regs& r, int64_t ret) { r.regs[0] = static_cast<uint64_t>(ret); }

// System-call numbers (generic numbering).
inline constexpr long NR_openat = 56;
inline constexpr long NR_read = 63;
inline constexpr long NR_wait4 = 260;
inline constexpr long NR_connect = 203;

// The calls with an enter event of their own.
inline constexpr long ENTER_EVENT_CALLS[] = {NR_openat, NR_connect};

// Top of the user address range (48-bit virtual addresses).
inline constexpr uint64_t USER_ADDR_LIMIT = 1ull << 48;

// The head of the kernel's signal information (kernel_siginfo): the fields
// the recorder reads to name a signal's sender. The fields after code start
// on an 8-byte boundary, as the union of the kernel's structure holds
// pointers. (The C library's si_ and SIG names are macros, hence the
// spellings below.)
struct kernel_siginfo {
  int32_t signo;
  int32_t err;
  int32_t code;            // <= 0: sent by a process
  alignas(8) int32_t pid;  // sender, for the codes that carry one
  uint32_t uid;
};
static_assert(__builtin_offsetof(kernel_siginfo, pid) == 16);

// Open flags (AArch64 values; the access mode is the low two bits).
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
inline constexpr uint64_t O_DIRECTORY_ = 00040000;
inline constexpr uint64_t O_NOFOLLOW_ = 00100000;
inline constexpr uint64_t O_DIRECT_ = 00200000;
inline constexpr uint64_t O_LARGEFILE_ = 00400000;
inline constexpr uint64_t O_NOATIME_ = 01000000;
inline constexpr uint64_t O_CLOEXEC_ = 02000000;
inline constexpr uint64_t O_SYNC_FULL_ = 04000000;  // the bit O_SYNC adds to O_DSYNC
inline constexpr uint64_t O_SYNC_ = O_SYNC_FULL_ | O_DSYNC_;
inline constexpr uint64_t O_PATH_ = 010000000;
inline constexpr uint64_t O_TMPFILE_BIT_ = 020000000;  // the bit O_TMPFILE adds to O_DIRECTORY
inline constexpr uint64_t O_TMPFILE_ = O_TMPFILE_BIT_ | O_DIRECTORY_;

// System-call numbers of the file and descriptor calls.
inline constexpr long NR_getcwd = 17;
inline constexpr long NR_dup = 23;
inline constexpr long NR_dup3 = 24;
inline constexpr long NR_fcntl = 25;
inline constexpr long NR_ioctl = 29;
inline constexpr long NR_flock = 32;
inline constexpr long NR_mknodat = 33;
inline constexpr long NR_mkdirat = 34;
inline constexpr long NR_unlinkat = 35;
inline constexpr long NR_symlinkat = 36;
inline constexpr long NR_linkat = 37;
inline constexpr long NR_renameat = 38;
inline constexpr long NR_umount2 = 39;
inline constexpr long NR_mount = 40;
inline constexpr long NR_fchdir = 50;
inline constexpr long NR_fchmod = 52;
inline constexpr long NR_fchmodat = 53;
inline constexpr long NR_fchownat = 54;
inline constexpr long NR_fchown = 55;
inline constexpr long NR_pipe2 = 59;
inline constexpr long NR_getdents64 = 61;
inline constexpr long NR_readv = 65;
inline constexpr long NR_writev = 66;
inline constexpr long NR_pread64 = 67;
inline constexpr long NR_pwrite64 = 68;
inline constexpr long NR_preadv = 69;
inline constexpr long NR_pwritev = 70;
inline constexpr long NR_sendfile = 71;
inline constexpr long NR_ppoll = 73;
inline constexpr long NR_splice = 76;
inline constexpr long NR_newfstatat = 79;
inline constexpr long NR_fstat = 80;
inline constexpr long NR_renameat2 = 276;
inline constexpr long NR_copy_file_range = 285;
inline constexpr long NR_open_by_handle_at = 265;
inline constexpr long NR_close_range = 436;

// System-call numbers the probes, the control interface and their tests name.
inline constexpr long NR_io_setup = 0;
inline constexpr long NR_close = 57;
inline constexpr long NR_lseek = 62;
inline constexpr long NR_write = 64;
inline constexpr long NR_getsockname = 204;
inline constexpr long NR_clone = 220;
inline constexpr long NR_execve = 221;
inline constexpr long NR_recvmmsg = 243;
inline constexpr long NR_sendmmsg = 269;
inline constexpr long NR_execveat = 281;
inline constexpr long NR_clone3 = 435;

// System-call numbers of the socket calls.
inline constexpr long NR_socket = 198;
inline constexpr long NR_socketpair = 199;
inline constexpr long NR_bind = 200;
inline constexpr long NR_listen = 201;
inline constexpr long NR_accept = 202;
inline constexpr long NR_sendto = 206;
inline constexpr long NR_recvfrom = 207;
inline constexpr long NR_setsockopt = 208;
inline constexpr long NR_getsockopt = 209;
inline constexpr long NR_shutdown = 210;
inline constexpr long NR_sendmsg = 211;
inline constexpr long NR_recvmsg = 212;
inline constexpr long NR_accept4 = 242;

// System-call numbers of the memory, limit, identity and tracing calls.
inline constexpr long NR_ptrace = 117;
inline constexpr long NR_setgid = 144;
inline constexpr long NR_setuid = 146;
inline constexpr long NR_setresuid = 147;
inline constexpr long NR_getresuid = 148;
inline constexpr long NR_setresgid = 149;
inline constexpr long NR_getresgid = 150;
inline constexpr long NR_getrlimit = 163;
inline constexpr long NR_setrlimit = 164;
inline constexpr long NR_prctl = 167;
inline constexpr long NR_munmap = 215;
inline constexpr long NR_mmap = 222;
inline constexpr long NR_prlimit64 = 261;

// System-call numbers of the kernel-facility calls.
inline constexpr long NR_eventfd2 = 19;
inline constexpr long NR_epoll_create1 = 20;
inline constexpr long NR_inotify_init1 = 26;
inline constexpr long NR_quotactl = 60;
inline constexpr long NR_signalfd4 = 74;
inline constexpr long NR_timerfd_create = 85;
inline constexpr long NR_futex = 98;
inline constexpr long NR_nanosleep = 101;
inline constexpr long NR_init_module = 105;
inline constexpr long NR_delete_module = 106;
inline constexpr long NR_semget = 190;
inline constexpr long NR_semctl = 191;
inline constexpr long NR_semop = 193;
inline constexpr long NR_keyctl = 219;
inline constexpr long NR_finit_module = 273;
inline constexpr long NR_memfd_create = 279;
inline constexpr long NR_bpf = 280;
inline constexpr long NR_io_uring_setup = 425;
inline constexpr long NR_io_uring_enter = 426;
inline constexpr long NR_io_uring_register = 427;
inline constexpr long NR_fsconfig = 431;

}  // namespace abi

ZERKA_TARGET_END

// The part every 64-bit target shares, after this one, which it names.
#include "kernel/abi_common.h"
