// The kernel ABI values and layouts every target's header names (kernel/abi.h),
// as lists of cases against the C library of the machine the test runs on,
// which describes the same ABI. Included by each target's ABI test, built for
// that target and run on a machine of it (tests/x86_64_abi_test.cpp here,
// tests/aarch64_abi_test.cpp in an AArch64 virtual machine): abi:: is the
// including test's target. What differs between the targets stays in the
// tests.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/quota.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/user.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/abi.h"

namespace abi_cases {

// Pairs each ABI number under test with the host C library's value for it and reports the pairs
// that differ. The macros below turn a constant or a call name into one such pair, and the
// structure entries are written out by hand from sizeof and offsetof. Each list function builds a
// fresh vector on every call and keeps no state, so the lists can be checked in any order, and
// expect_same walks one and compares. A name that either side lacks stops the build, while a wrong
// value fails only when the test runs. The semaphore operation is compared at compile time
// instead.
struct value_case {
  // Label printed when the pair differs. The pointer is not owned; the entries here point at
  // string literals, which outlive any copy of the vector.
  const char* name;
  // Value from the abi:: side, widened to signed 64 bits so that flags, negative constants, sizes
  // and offsets share one type.
  int64_t ours;
  // Value from the system headers, widened the same way. Equality is judged after widening, so a
  // 32-bit value with its top bit set matches only if both sides have the same signedness: an int
  // of -1 stays -1, but an unsigned 0xffffffff becomes 4294967295.
  int64_t host;
};

// SAME(O_RDWR_, O_RDWR) becomes {"O_RDWR_", abi::O_RDWR_, O_RDWR}. The label keeps the spelling
// given, because an operand of # is not expanded, but the name after abi:: is expanded, so one
// spelled like a libc macro would be replaced by that macro's text; the trailing underscore
// prevents this. The casts are needed inside the braces, where an unsigned 64-bit constant too
// large for int64_t would be rejected as narrowing. The host argument sits in the cast's own
// parentheses, so an expression joined with | works too.
#define SAME(ours, host) abi_cases::value_case{#ours, static_cast<int64_t>(abi::ours), static_cast<int64_t>(host)}
// NR(read) becomes {"NR_read", abi::NR_read, SYS_read}. The argument is only stringized and
// pasted, so it stays as written even if the C library defines a macro of that name. No cast is
// needed, since call numbers are small constants that fit int64_t without narrowing.
#define NR(name) abi_cases::value_case{"NR_" #name, abi::NR_##name, SYS_##name}

// Uses the non-fatal EXPECT form, so one run reports every differing pair and not just the first.
// An empty list passes without checking anything.
inline void expect_same(const std::vector<value_case>& cases) {
  // Without the label a failure would show just c.ours, c.host and two numbers, the same
  // expression text for each entry, with nothing to tell which constant is wrong.
  for (const value_case& c : cases) EXPECT_EQ(c.ours, c.host) << c.name;
}

// The system-call numbers both targets have.
inline std::vector<value_case> call_numbers() {
  // The numbers themselves differ by target: read is 0 on x86_64 and 63 on AArch64, and each build
  // compares against its own SYS_ macros. A call that exists on one target only, such as open on
  // x86_64, cannot be listed here, because the missing SYS_ name would break the other target's
  // build.
  return {
      NR(openat), NR(read), NR(wait4), NR(connect), NR(getcwd), NR(dup), NR(dup3), NR(fcntl), NR(ioctl),
      NR(flock), NR(mknodat), NR(mkdirat), NR(unlinkat), NR(symlinkat), NR(linkat), NR(renameat),
      NR(umount2), NR(mount), NR(fchdir), NR(fchmod), NR(fchmodat), NR(fchownat), NR(fchown), NR(pipe2),
      NR(getdents64), NR(readv), NR(writev), NR(pread64), NR(pwrite64), NR(preadv), NR(pwritev),
      NR(sendfile), NR(ppoll), NR(splice), NR(newfstatat), NR(fstat), NR(renameat2), NR(copy_file_range),
      NR(open_by_handle_at), NR(close_range), NR(io_setup), NR(close), NR(lseek), NR(write),
      NR(getsockname), NR(clone), NR(execve), NR(recvmmsg), NR(sendmmsg), NR(execveat), NR(clone3),
      NR(socket), NR(socketpair), NR(bind), NR(listen), NR(accept), NR(sendto), NR(recvfrom),
      NR(setsockopt), NR(getsockopt), NR(shutdown), NR(sendmsg), NR(recvmsg), NR(accept4), NR(ptrace),
      NR(setgid), NR(setuid), NR(setresuid), NR(getresuid), NR(setresgid), NR(getresgid), NR(getrlimit),
      NR(setrlimit), NR(prctl), NR(munmap), NR(mmap), NR(prlimit64),
  };
}

// File flags, commands, modes and the mount, poll and close_range values.
inline std::vector<value_case> file_values() {
  // S_IALLUGO_ has no counterpart in the C library's headers, so its host side is put together
  // from the set-id and sticky bits and the permission bits: 04000 | 02000 | 01000 | 0777 is
  // 07777. AT_FDCWD is negative, -100, and keeps its sign through the cast. The close_range flags
  // are compared only where the system headers define them; one #ifdef on the first covers both,
  // and with older headers the list is simply shorter.
  return {
      SAME(O_ACCMODE_, O_ACCMODE), SAME(O_RDONLY_, O_RDONLY), SAME(O_WRONLY_, O_WRONLY),
      SAME(O_RDWR_, O_RDWR), SAME(O_CREAT_, O_CREAT), SAME(O_EXCL_, O_EXCL), SAME(O_NOCTTY_, O_NOCTTY),
      SAME(O_TRUNC_, O_TRUNC), SAME(O_APPEND_, O_APPEND), SAME(O_NONBLOCK_, O_NONBLOCK),
      SAME(O_DSYNC_, O_DSYNC), SAME(FASYNC_, FASYNC), SAME(O_DIRECT_, O_DIRECT),
      SAME(O_DIRECTORY_, O_DIRECTORY), SAME(O_NOFOLLOW_, O_NOFOLLOW), SAME(O_NOATIME_, O_NOATIME),
      SAME(O_CLOEXEC_, O_CLOEXEC), SAME(O_SYNC_, O_SYNC), SAME(O_PATH_, O_PATH), SAME(O_TMPFILE_, O_TMPFILE),
      SAME(AT_FDCWD_, AT_FDCWD), SAME(AT_SYMLINK_NOFOLLOW_, AT_SYMLINK_NOFOLLOW),
      SAME(AT_REMOVEDIR_, AT_REMOVEDIR), SAME(AT_SYMLINK_FOLLOW_, AT_SYMLINK_FOLLOW),
      SAME(AT_NO_AUTOMOUNT_, AT_NO_AUTOMOUNT), SAME(AT_EMPTY_PATH_, AT_EMPTY_PATH),
      SAME(FCNTL_DUPFD, F_DUPFD), SAME(FCNTL_GETFD, F_GETFD), SAME(FCNTL_SETFD, F_SETFD),
      SAME(FCNTL_GETFL, F_GETFL), SAME(FCNTL_SETFL, F_SETFL), SAME(FCNTL_GETLK, F_GETLK),
      SAME(FCNTL_SETLK, F_SETLK), SAME(FCNTL_SETLKW, F_SETLKW), SAME(FCNTL_SETOWN, F_SETOWN),
      SAME(FCNTL_GETOWN, F_GETOWN), SAME(FCNTL_SETSIG, F_SETSIG), SAME(FCNTL_GETSIG, F_GETSIG),
      SAME(FCNTL_SETOWN_EX, F_SETOWN_EX), SAME(FCNTL_GETOWN_EX, F_GETOWN_EX),
      SAME(FCNTL_OFD_GETLK, F_OFD_GETLK), SAME(FCNTL_OFD_SETLK, F_OFD_SETLK),
      SAME(FCNTL_OFD_SETLKW, F_OFD_SETLKW), SAME(FCNTL_SETLEASE, F_SETLEASE),
      SAME(FCNTL_GETLEASE, F_GETLEASE), SAME(FCNTL_NOTIFY, F_NOTIFY), SAME(FCNTL_DUPFD_CLOEXEC, F_DUPFD_CLOEXEC),
      SAME(FCNTL_SETPIPE_SZ, F_SETPIPE_SZ), SAME(FCNTL_GETPIPE_SZ, F_GETPIPE_SZ),
      SAME(S_IFMT_, S_IFMT), SAME(S_IFREG_, S_IFREG), SAME(S_IFDIR_, S_IFDIR), SAME(S_IFSOCK_, S_IFSOCK),
      SAME(S_IFLNK_, S_IFLNK), SAME(S_IFBLK_, S_IFBLK), SAME(S_IFCHR_, S_IFCHR), SAME(S_IFIFO_, S_IFIFO),
      SAME(S_IRWXU_, S_IRWXU), SAME(S_IRWXG_, S_IRWXG), SAME(S_IRWXO_, S_IRWXO), SAME(S_IRUSR_, S_IRUSR),
      SAME(S_IWGRP_, S_IWGRP), SAME(S_IXOTH_, S_IXOTH), SAME(S_IALLUGO_, S_ISUID | S_ISGID | S_ISVTX | 0777),
      SAME(X_OK_, X_OK), SAME(W_OK_, W_OK), SAME(R_OK_, R_OK),
      SAME(SEEK_SET_, SEEK_SET), SAME(SEEK_CUR_, SEEK_CUR), SAME(SEEK_END_, SEEK_END),
      SAME(SEEK_DATA_, SEEK_DATA), SAME(SEEK_HOLE_, SEEK_HOLE),
      SAME(LOCK_SH_, LOCK_SH), SAME(LOCK_EX_, LOCK_EX), SAME(LOCK_NB_, LOCK_NB), SAME(LOCK_UN_, LOCK_UN),
      SAME(SPLICE_F_MOVE_, SPLICE_F_MOVE), SAME(SPLICE_F_NONBLOCK_, SPLICE_F_NONBLOCK),
      SAME(SPLICE_F_MORE_, SPLICE_F_MORE), SAME(SPLICE_F_GIFT_, SPLICE_F_GIFT),
      SAME(MS_MGC_MSK_, MS_MGC_MSK), SAME(MS_MGC_VAL_, MS_MGC_VAL), SAME(MS_RDONLY_, MS_RDONLY),
      SAME(MS_NOSUID_, MS_NOSUID), SAME(MNT_FORCE_, MNT_FORCE), SAME(MNT_DETACH_, MNT_DETACH),
      SAME(MNT_EXPIRE_, MNT_EXPIRE), SAME(UMOUNT_NOFOLLOW_, UMOUNT_NOFOLLOW),
      SAME(POLLIN_, POLLIN), SAME(POLLPRI_, POLLPRI), SAME(POLLOUT_, POLLOUT), SAME(POLLERR_, POLLERR),
      SAME(POLLHUP_, POLLHUP), SAME(POLLNVAL_, POLLNVAL), SAME(POLLRDNORM_, POLLRDNORM),
      SAME(POLLRDBAND_, POLLRDBAND), SAME(POLLWRNORM_, POLLWRNORM), SAME(POLLWRBAND_, POLLWRBAND),
      SAME(POLLRDHUP_, POLLRDHUP),
#ifdef CLOSE_RANGE_UNSHARE
      SAME(CLOSE_RANGE_UNSHARE_, CLOSE_RANGE_UNSHARE), SAME(CLOSE_RANGE_CLOEXEC_, CLOSE_RANGE_CLOEXEC),
#endif
  };
}

// Clone, signal, limit, protection, mapping, ptrace and prctl values.
inline std::vector<value_case> process_values() {
  // The real-time signals are compared with __SIGRTMIN and __SIGRTMAX because glibc's SIGRTMIN is
  // a run-time call that leaves out the signals the library keeps for its threads: it gives 34
  // where the kernel's range starts at 32. RLIM_INFINITY has all 64 bits set and becomes -1
  // through the cast, so both sides must be 64 bits wide to match. The PEEKUSR and POKEUSR names
  // are the kernel's spelling of the library's PEEKUSER and POKEUSER, and PIDFD_NONBLOCK is by
  // definition O_NONBLOCK.
  return {
      SAME(CSIGNAL_, CSIGNAL), SAME(CLONE_VM_, CLONE_VM), SAME(CLONE_FS_, CLONE_FS),
      SAME(CLONE_FILES_, CLONE_FILES), SAME(CLONE_SIGHAND_, CLONE_SIGHAND), SAME(CLONE_PIDFD_, CLONE_PIDFD),
      SAME(CLONE_PTRACE_, CLONE_PTRACE), SAME(CLONE_VFORK_, CLONE_VFORK), SAME(CLONE_PARENT_, CLONE_PARENT),
      SAME(CLONE_THREAD_, CLONE_THREAD), SAME(CLONE_NEWNS_, CLONE_NEWNS), SAME(CLONE_SYSVSEM_, CLONE_SYSVSEM),
      SAME(CLONE_SETTLS_, CLONE_SETTLS), SAME(CLONE_PARENT_SETTID_, CLONE_PARENT_SETTID),
      SAME(CLONE_CHILD_CLEARTID_, CLONE_CHILD_CLEARTID), SAME(CLONE_DETACHED_, CLONE_DETACHED),
      SAME(CLONE_UNTRACED_, CLONE_UNTRACED), SAME(CLONE_CHILD_SETTID_, CLONE_CHILD_SETTID),
      SAME(CLONE_NEWCGROUP_, CLONE_NEWCGROUP), SAME(CLONE_NEWUTS_, CLONE_NEWUTS),
      SAME(CLONE_NEWIPC_, CLONE_NEWIPC), SAME(CLONE_NEWUSER_, CLONE_NEWUSER), SAME(CLONE_NEWPID_, CLONE_NEWPID),
      SAME(CLONE_NEWNET_, CLONE_NEWNET), SAME(CLONE_IO_, CLONE_IO),
      SAME(SIGNO_HUP, SIGHUP), SAME(SIGNO_INT, SIGINT), SAME(SIGNO_QUIT, SIGQUIT), SAME(SIGNO_KILL, SIGKILL),
      SAME(SIGNO_TERM, SIGTERM), SAME(SIGNO_CHLD, SIGCHLD), SAME(SIGNO_TSTP, SIGTSTP),
      SAME(SIGNO_ABRT, SIGABRT), SAME(SIGNO_SEGV, SIGSEGV), SAME(SIGNO_RTMIN, __SIGRTMIN),
      SAME(SIGNO_RTMAX, __SIGRTMAX),
      SAME(RLIMIT_CPU_, RLIMIT_CPU), SAME(RLIMIT_FSIZE_, RLIMIT_FSIZE), SAME(RLIMIT_DATA_, RLIMIT_DATA),
      SAME(RLIMIT_STACK_, RLIMIT_STACK), SAME(RLIMIT_CORE_, RLIMIT_CORE), SAME(RLIMIT_RSS_, RLIMIT_RSS),
      SAME(RLIMIT_NPROC_, RLIMIT_NPROC), SAME(RLIMIT_NOFILE, RLIMIT_NOFILE),
      SAME(RLIMIT_MEMLOCK_, RLIMIT_MEMLOCK), SAME(RLIMIT_AS_, RLIMIT_AS), SAME(RLIMIT_RTTIME_, RLIMIT_RTTIME),
      SAME(RLIM_NLIMITS_, RLIM_NLIMITS), SAME(RLIM_INFINITY_, RLIM_INFINITY),
      SAME(PROT_READ_, PROT_READ), SAME(PROT_WRITE_, PROT_WRITE), SAME(PROT_EXEC_, PROT_EXEC),
      SAME(PROT_GROWSDOWN_, PROT_GROWSDOWN), SAME(PROT_GROWSUP_, PROT_GROWSUP),
      SAME(MAP_SHARED_, MAP_SHARED), SAME(MAP_PRIVATE_, MAP_PRIVATE),
      SAME(MAP_SHARED_VALIDATE_, MAP_SHARED_VALIDATE), SAME(MAP_FIXED_, MAP_FIXED),
      SAME(MAP_ANONYMOUS_, MAP_ANONYMOUS), SAME(MAP_GROWSDOWN_, MAP_GROWSDOWN),
      SAME(MAP_DENYWRITE_, MAP_DENYWRITE), SAME(MAP_EXECUTABLE_, MAP_EXECUTABLE), SAME(MAP_LOCKED_, MAP_LOCKED),
      SAME(MAP_NORESERVE_, MAP_NORESERVE), SAME(MAP_POPULATE_, MAP_POPULATE), SAME(MAP_NONBLOCK_, MAP_NONBLOCK),
      SAME(MAP_STACK_, MAP_STACK), SAME(MAP_HUGETLB_, MAP_HUGETLB), SAME(MAP_SYNC_, MAP_SYNC),
      SAME(MAP_FIXED_NOREPLACE_, MAP_FIXED_NOREPLACE),
      SAME(MLOCK_ONFAULT_, MLOCK_ONFAULT), SAME(MCL_CURRENT_, MCL_CURRENT), SAME(MCL_FUTURE_, MCL_FUTURE),
      SAME(MCL_ONFAULT_, MCL_ONFAULT),
      SAME(PTRACE_TRACEME_, PTRACE_TRACEME), SAME(PTRACE_PEEKTEXT_, PTRACE_PEEKTEXT),
      SAME(PTRACE_PEEKDATA_, PTRACE_PEEKDATA), SAME(PTRACE_PEEKUSR_, PTRACE_PEEKUSER),
      SAME(PTRACE_POKETEXT_, PTRACE_POKETEXT), SAME(PTRACE_POKEDATA_, PTRACE_POKEDATA),
      SAME(PTRACE_POKEUSR_, PTRACE_POKEUSER), SAME(PTRACE_CONT_, PTRACE_CONT), SAME(PTRACE_KILL_, PTRACE_KILL),
      SAME(PTRACE_SINGLESTEP_, PTRACE_SINGLESTEP), SAME(PTRACE_ATTACH_, PTRACE_ATTACH),
      SAME(PTRACE_DETACH_, PTRACE_DETACH), SAME(PTRACE_SYSCALL_, PTRACE_SYSCALL),
      SAME(PTRACE_SYSEMU_, PTRACE_SYSEMU), SAME(PTRACE_SYSEMU_SINGLESTEP_, PTRACE_SYSEMU_SINGLESTEP),
      SAME(PTRACE_SETOPTIONS_, PTRACE_SETOPTIONS), SAME(PTRACE_GETEVENTMSG_, PTRACE_GETEVENTMSG),
      SAME(PTRACE_GETSIGINFO_, PTRACE_GETSIGINFO), SAME(PTRACE_SETSIGINFO_, PTRACE_SETSIGINFO),
      SAME(PTRACE_GETREGSET_, PTRACE_GETREGSET), SAME(PTRACE_SETREGSET_, PTRACE_SETREGSET),
      SAME(PTRACE_SEIZE_, PTRACE_SEIZE), SAME(PTRACE_INTERRUPT_, PTRACE_INTERRUPT),
      SAME(PTRACE_LISTEN_, PTRACE_LISTEN), SAME(PTRACE_PEEKSIGINFO_, PTRACE_PEEKSIGINFO),
      SAME(PTRACE_GETSIGMASK_, PTRACE_GETSIGMASK), SAME(PTRACE_SETSIGMASK_, PTRACE_SETSIGMASK),
      SAME(PR_SET_DUMPABLE_, PR_SET_DUMPABLE), SAME(PR_SET_NAME_, PR_SET_NAME), SAME(PR_GET_NAME_, PR_GET_NAME),
      SAME(PR_SET_CHILD_SUBREAPER_, PR_SET_CHILD_SUBREAPER), SAME(PR_GET_CHILD_SUBREAPER_, PR_GET_CHILD_SUBREAPER),
      SAME(PIDFD_NONBLOCK_, O_NONBLOCK),
  };
}

// The quota and epoll values and the quota blocks.
inline std::vector<value_case> quota_and_epoll_values() {
  // The C library calls the kernel's if_dqblk and if_dqinfo dqblk and dqinfo, hence the differing
  // names on the two sides. Size alone is not enough: dqi_flags and dqi_valid are both 32 bits
  // wide, so swapping them would leave the size unchanged and only the offsets would show it.
  // Fields without an offset entry are covered by the total size alone, so code that starts to use
  // another field needs an entry for it.
  return {
      SAME(EPOLL_CLOEXEC_, EPOLL_CLOEXEC), SAME(QCMD_SHIFT_, SUBCMDSHIFT), SAME(QCMD_TYPE_MASK_, SUBCMDMASK),
      SAME(Q_SYNC_, Q_SYNC), SAME(Q_QUOTAON_, Q_QUOTAON), SAME(Q_QUOTAOFF_, Q_QUOTAOFF), SAME(Q_GETFMT_, Q_GETFMT),
      SAME(Q_GETINFO_, Q_GETINFO), SAME(Q_SETINFO_, Q_SETINFO), SAME(Q_GETQUOTA_, Q_GETQUOTA),
      SAME(Q_SETQUOTA_, Q_SETQUOTA), SAME(USRQUOTA_, USRQUOTA), SAME(GRPQUOTA_, GRPQUOTA),
      SAME(QIF_BLIMITS_, QIF_BLIMITS), SAME(QIF_SPACE_, QIF_SPACE), SAME(QIF_ILIMITS_, QIF_ILIMITS),
      SAME(QIF_INODES_, QIF_INODES), SAME(QIF_BTIME_, QIF_BTIME), SAME(QIF_ITIME_, QIF_ITIME),
      SAME(IIF_BGRACE_, IIF_BGRACE), SAME(IIF_IGRACE_, IIF_IGRACE), SAME(IIF_FLAGS_, IIF_FLAGS),
      {"if_dqblk", sizeof(abi::if_dqblk), sizeof(::dqblk)},
      {"if_dqblk.dqb_curinodes", offsetof(abi::if_dqblk, dqb_curinodes), offsetof(::dqblk, dqb_curinodes)},
      {"if_dqblk.dqb_valid", offsetof(abi::if_dqblk, dqb_valid), offsetof(::dqblk, dqb_valid)},
      {"if_dqinfo", sizeof(abi::if_dqinfo), sizeof(::dqinfo)},
      {"if_dqinfo.dqi_flags", offsetof(abi::if_dqinfo, dqi_flags), offsetof(::dqinfo, dqi_flags)},
      {"if_dqinfo.dqi_valid", offsetof(abi::if_dqinfo, dqi_valid), offsetof(::dqinfo, dqi_valid)},
  };
}

// Socket values.
inline std::vector<value_case> socket_values() {
  // SOL_TCP_ is compared with IPPROTO_TCP, as the socket level for TCP options is the protocol
  // number, 6. The four old and new timeout options hang on one #ifdef, so headers without
  // SO_RCVTIMEO_OLD drop all of them. UNIX_PATH_MAX is taken from the size of the sun_path array,
  // 108 bytes; sizeof does not evaluate its operand, so the member can be named without an object.
  return {
      SAME(AF_UNSPEC_, AF_UNSPEC), SAME(AF_UNIX_, AF_UNIX), SAME(AF_INET_, AF_INET), SAME(AF_INET6_, AF_INET6),
      SAME(AF_NETLINK_, AF_NETLINK), SAME(SOCK_STREAM_, SOCK_STREAM), SAME(SOCK_DGRAM_, SOCK_DGRAM),
      SAME(SOCK_NONBLOCK_, SOCK_NONBLOCK), SAME(SOCK_CLOEXEC_, SOCK_CLOEXEC), SAME(SHUT_RD_, SHUT_RD),
      SAME(SHUT_WR_, SHUT_WR), SAME(SHUT_RDWR_, SHUT_RDWR), SAME(SOL_SOCKET_, SOL_SOCKET),
      SAME(SOL_TCP_, IPPROTO_TCP), SAME(SO_ERROR_, SO_ERROR), SAME(SO_PEERNAME_, SO_PEERNAME),
      SAME(SO_ACCEPTCONN_, SO_ACCEPTCONN), SAME(SO_PASSSEC_, SO_PASSSEC), SAME(SO_MARK_, SO_MARK),
      SAME(SO_PROTOCOL_, SO_PROTOCOL), SAME(SO_INCOMING_CPU_, SO_INCOMING_CPU),
      SAME(SO_ATTACH_BPF_, SO_ATTACH_BPF), SAME(SO_MEMINFO_, SO_MEMINFO), SAME(SO_COOKIE_, SO_COOKIE),
      SAME(SO_PEERGROUPS_, SO_PEERGROUPS),
#ifdef SO_RCVTIMEO_OLD
      SAME(SO_RCVTIMEO_OLD_, SO_RCVTIMEO_OLD), SAME(SO_SNDTIMEO_OLD_, SO_SNDTIMEO_OLD),
      SAME(SO_RCVTIMEO_NEW_, SO_RCVTIMEO_NEW), SAME(SO_SNDTIMEO_NEW_, SO_SNDTIMEO_NEW),
#endif
      SAME(EINPROGRESS_, EINPROGRESS), SAME(SOCKADDR_STORAGE_SIZE, sizeof(sockaddr_storage)),
      SAME(UNIX_PATH_MAX, sizeof(sockaddr_un::sun_path)),
  };
}

// The structures the fillers read from user memory, field by field.
inline std::vector<value_case> layouts() {
  // The argument count is a plain 6, having no library constant to compare with. Offsets matter
  // because padding is part of the layout: msg_namelen takes 4 bytes at offset 8, so msg_iov
  // starts at 16 and not 12, and msg_len in mmsghdr follows a 56-byte msghdr. kernel_timespec and
  // rlimit64 can be held against timespec and rlimit because both targets are 64-bit, where those
  // fields are 8 bytes wide. kernel_siginfo has offsets only; its total size is not compared.
  return {
      SAME(SYSCALL_ARGS, 6),
      {"iovec", sizeof(abi::iovec), sizeof(::iovec)},
      {"iovec.iov_len", offsetof(abi::iovec, iov_len), offsetof(::iovec, iov_len)},
      {"kernel_timespec", sizeof(abi::kernel_timespec), sizeof(::timespec)},
      {"kernel_timespec.tv_nsec", offsetof(abi::kernel_timespec, tv_nsec), offsetof(::timespec, tv_nsec)},
      {"timeval", sizeof(abi::timeval), sizeof(::timeval)},
      {"timeval.tv_usec", offsetof(abi::timeval, tv_usec), offsetof(::timeval, tv_usec)},
      {"rlimit64", sizeof(abi::rlimit64), sizeof(::rlimit)},
      {"rlimit64.rlim_max", offsetof(abi::rlimit64, rlim_max), offsetof(::rlimit, rlim_max)},
      {"pollfd", sizeof(abi::pollfd), sizeof(::pollfd)},
      {"pollfd.events", offsetof(abi::pollfd, events), offsetof(::pollfd, events)},
      {"pollfd.revents", offsetof(abi::pollfd, revents), offsetof(::pollfd, revents)},
      {"sockaddr_in", sizeof(abi::sockaddr_in), sizeof(::sockaddr_in)},
      {"sockaddr_in.sin_port", offsetof(abi::sockaddr_in, sin_port), offsetof(::sockaddr_in, sin_port)},
      {"sockaddr_in.sin_addr", offsetof(abi::sockaddr_in, sin_addr), offsetof(::sockaddr_in, sin_addr)},
      {"sockaddr_in6", sizeof(abi::sockaddr_in6), sizeof(::sockaddr_in6)},
      {"sockaddr_in6.sin6_port", offsetof(abi::sockaddr_in6, sin6_port), offsetof(::sockaddr_in6, sin6_port)},
      {"sockaddr_in6.sin6_addr", offsetof(abi::sockaddr_in6, sin6_addr), offsetof(::sockaddr_in6, sin6_addr)},
      {"sockaddr_in6.sin6_scope_id", offsetof(abi::sockaddr_in6, sin6_scope_id),
       offsetof(::sockaddr_in6, sin6_scope_id)},
      {"sockaddr_un", sizeof(abi::sockaddr_un), sizeof(::sockaddr_un)},
      {"sockaddr_un.sun_path", offsetof(abi::sockaddr_un, sun_path), offsetof(::sockaddr_un, sun_path)},
      {"user_msghdr", sizeof(abi::user_msghdr), sizeof(::msghdr)},
      {"user_msghdr.msg_namelen", offsetof(abi::user_msghdr, msg_namelen), offsetof(::msghdr, msg_namelen)},
      {"user_msghdr.msg_iov", offsetof(abi::user_msghdr, msg_iov), offsetof(::msghdr, msg_iov)},
      {"user_msghdr.msg_iovlen", offsetof(abi::user_msghdr, msg_iovlen), offsetof(::msghdr, msg_iovlen)},
      {"user_msghdr.msg_control", offsetof(abi::user_msghdr, msg_control), offsetof(::msghdr, msg_control)},
      {"user_msghdr.msg_controllen", offsetof(abi::user_msghdr, msg_controllen),
       offsetof(::msghdr, msg_controllen)},
      {"user_msghdr.msg_flags", offsetof(abi::user_msghdr, msg_flags), offsetof(::msghdr, msg_flags)},
      {"mmsghdr", sizeof(abi::mmsghdr), sizeof(::mmsghdr)},
      {"mmsghdr.msg_len", offsetof(abi::mmsghdr, msg_len), offsetof(::mmsghdr, msg_len)},
      {"kernel_siginfo.code", offsetof(abi::kernel_siginfo, code), offsetof(::siginfo_t, si_code)},
      {"kernel_siginfo.pid", offsetof(abi::kernel_siginfo, pid), offsetof(::siginfo_t, si_pid)},
      {"kernel_siginfo.uid", offsetof(abi::kernel_siginfo, uid), offsetof(::siginfo_t, si_uid)},
  };
}

// The kernel facilities' numbers, the System V semaphore values and the
// memory-file flags.
inline std::vector<value_case> facility_values() {
  // Both macros yield a value_case, so call numbers and constants can share a list. The C library
  // names the semctl commands without a prefix, so SEM_GETVAL_ stands against GETVAL, while
  // SEM_STAT and SEM_INFO carry the prefix on both sides. The newer calls, such as fsconfig and
  // the io_uring ones, have no #ifdef, so building needs system headers recent enough to define
  // their SYS_ names.
  return {
      NR(eventfd2), NR(epoll_create1), NR(inotify_init1), NR(quotactl), NR(signalfd4), NR(timerfd_create),
      NR(futex), NR(nanosleep), NR(init_module), NR(delete_module), NR(semget), NR(semctl), NR(semop),
      NR(keyctl), NR(finit_module), NR(memfd_create), NR(bpf), NR(io_uring_setup), NR(io_uring_enter),
      NR(io_uring_register), NR(fsconfig),
      SAME(IPC_CREAT_, IPC_CREAT), SAME(IPC_EXCL_, IPC_EXCL), SAME(IPC_NOWAIT_, IPC_NOWAIT),
      SAME(SEM_UNDO_, SEM_UNDO), SAME(IPC_RMID_, IPC_RMID), SAME(IPC_SET_, IPC_SET), SAME(IPC_STAT_, IPC_STAT),
      SAME(IPC_INFO_, IPC_INFO), SAME(SEM_GETPID_, GETPID), SAME(SEM_GETVAL_, GETVAL),
      SAME(SEM_GETALL_, GETALL), SAME(SEM_GETNCNT_, GETNCNT), SAME(SEM_GETZCNT_, GETZCNT),
      SAME(SEM_SETVAL_, SETVAL), SAME(SEM_SETALL_, SETALL), SAME(SEM_STAT_, SEM_STAT), SAME(SEM_INFO_, SEM_INFO),
      SAME(MFD_CLOEXEC_, MFD_CLOEXEC), SAME(MFD_ALLOW_SEALING_, MFD_ALLOW_SEALING),
      SAME(MFD_HUGETLB_, MFD_HUGETLB),
  };
}

// The semaphore operation the fillers read.
static_assert(sizeof(abi::sembuf) == sizeof(::sembuf));
// sem_op and sem_flg are both 16-bit, so exchanging them would keep the size at 6 bytes and pass
// the assertion above; the offsets, 2 and 4, tell them apart.
static_assert(offsetof(abi::sembuf, sem_op) == offsetof(::sembuf, sem_op));
// Being a static_assert, a mismatch here stops the build of every test that includes this header,
// with no test run needed.
static_assert(offsetof(abi::sembuf, sem_flg) == offsetof(::sembuf, sem_flg));

}  // namespace abi_cases
