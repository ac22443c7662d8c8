// The kernel ABI every 64-bit target of this system shares: the values and
// layouts the kernel's generic headers give AArch64 and x86_64 alike (clone,
// limit, protection, mapping, ptrace, prctl, mode, descriptor, poll, socket
// and facility values, and the user structures the fillers read). Each
// target's header includes it after its own part, which some of these name;
// code includes kernel/abi.h.
#pragma once

#include <cstdint>

#include "kernel/target.h"

ZERKA_TARGET_BEGIN

// --- user memory, registers and layouts read by the capture engine ---
namespace abi {

// struct iovec and its 32-bit form.
struct iovec {
  uint64_t iov_base;
  uint64_t iov_len;
};
static_assert(sizeof(iovec) == 16);
struct compat_iovec {
  uint32_t iov_base;
  uint32_t iov_len;
};
static_assert(sizeof(compat_iovec) == 8);

// struct __kernel_timespec.
struct kernel_timespec {
  int64_t tv_sec;
  int64_t tv_nsec;
};
static_assert(sizeof(kernel_timespec) == 16);

inline constexpr uint32_t SIGNO_HUP = 1;
inline constexpr uint32_t SIGNO_INT = 2;
inline constexpr uint32_t SIGNO_QUIT = 3;
inline constexpr uint32_t SIGNO_KILL = 9;
inline constexpr uint32_t SIGNO_TERM = 15;
inline constexpr uint32_t SIGNO_CHLD = 17;
inline constexpr uint32_t SIGNO_TSTP = 20;
inline constexpr uint32_t SIGNO_RTMIN = 32;
inline constexpr uint32_t SIGNO_RTMAX = 64;

// fcntl commands the dropping mode keeps.
inline constexpr uint64_t FCNTL_DUPFD = 0;
inline constexpr uint64_t FCNTL_SETFD = 2;
inline constexpr uint64_t FCNTL_DUPFD_CLOEXEC = 1030;

}  // namespace abi

// --- process creation, execution, exit and signals (process-event fillers) ---
namespace abi {

// clone flags (the low byte, CSIGNAL_, is the exit signal). Names that the C
// library also defines as macros carry a trailing underscore.
inline constexpr uint64_t CSIGNAL_ = 0x000000ff;
inline constexpr uint64_t CLONE_VM_ = 0x00000100;
inline constexpr uint64_t CLONE_FS_ = 0x00000200;
inline constexpr uint64_t CLONE_FILES_ = 0x00000400;
inline constexpr uint64_t CLONE_SIGHAND_ = 0x00000800;
inline constexpr uint64_t CLONE_PIDFD_ = 0x00001000;
inline constexpr uint64_t CLONE_PTRACE_ = 0x00002000;
inline constexpr uint64_t CLONE_VFORK_ = 0x00004000;
inline constexpr uint64_t CLONE_PARENT_ = 0x00008000;
inline constexpr uint64_t CLONE_THREAD_ = 0x00010000;
inline constexpr uint64_t CLONE_NEWNS_ = 0x00020000;
inline constexpr uint64_t CLONE_SYSVSEM_ = 0x00040000;
inline constexpr uint64_t CLONE_SETTLS_ = 0x00080000;
inline constexpr uint64_t CLONE_PARENT_SETTID_ = 0x00100000;
inline constexpr uint64_t CLONE_CHILD_CLEARTID_ = 0x00200000;
inline constexpr uint64_t CLONE_DETACHED_ = 0x00400000;
inline constexpr uint64_t CLONE_UNTRACED_ = 0x00800000;
inline constexpr uint64_t CLONE_CHILD_SETTID_ = 0x01000000;
inline constexpr uint64_t CLONE_NEWCGROUP_ = 0x02000000;
inline constexpr uint64_t CLONE_NEWUTS_ = 0x04000000;
inline constexpr uint64_t CLONE_NEWIPC_ = 0x08000000;
inline constexpr uint64_t CLONE_NEWUSER_ = 0x10000000;
inline constexpr uint64_t CLONE_NEWPID_ = 0x20000000;
inline constexpr uint64_t CLONE_NEWNET_ = 0x40000000;
inline constexpr uint64_t CLONE_IO_ = 0x80000000;

// struct clone_args of clone3: its first version is 64 bytes, flags first.
inline constexpr uint64_t CLONE_ARGS_SIZE_VER0_ = 64;
struct clone_args {
  uint64_t flags;
  uint64_t pidfd;
  uint64_t child_tid;
  uint64_t parent_tid;
  uint64_t exit_signal;
  uint64_t stack;
  uint64_t stack_size;
  uint64_t tls;
};
static_assert(sizeof(clone_args) == CLONE_ARGS_SIZE_VER0_);

inline constexpr uint32_t SIGNO_ABRT = 6;
inline constexpr uint32_t SIGNO_SEGV = 11;

// Task flag: the task is exiting.
inline constexpr uint32_t PF_EXITING = 0x00000004;

// Resource limits.
inline constexpr unsigned RLIMIT_CPU_ = 0;
inline constexpr unsigned RLIMIT_FSIZE_ = 1;
inline constexpr unsigned RLIMIT_DATA_ = 2;
inline constexpr unsigned RLIMIT_STACK_ = 3;
inline constexpr unsigned RLIMIT_CORE_ = 4;
inline constexpr unsigned RLIMIT_RSS_ = 5;
inline constexpr unsigned RLIMIT_NPROC_ = 6;
inline constexpr unsigned RLIMIT_NOFILE = 7;
inline constexpr unsigned RLIMIT_MEMLOCK_ = 8;
inline constexpr unsigned RLIMIT_AS_ = 9;
inline constexpr unsigned RLIMIT_RTTIME_ = 15;
inline constexpr unsigned RLIM_NLIMITS_ = 16;
inline constexpr uint64_t RLIM_INFINITY_ = ~0ull;
// struct rlimit of a 64-bit task: soft limit, then hard limit.
struct rlimit64 {
  uint64_t rlim_cur;
  uint64_t rlim_max;
};
static_assert(sizeof(rlimit64) == 16);

// Memory protection (mmap, mprotect).
inline constexpr uint64_t PROT_READ_ = 0x1;
inline constexpr uint64_t PROT_WRITE_ = 0x2;
inline constexpr uint64_t PROT_EXEC_ = 0x4;
inline constexpr uint64_t PROT_SEM_ = 0x8;
inline constexpr uint64_t PROT_GROWSDOWN_ = 0x01000000;
inline constexpr uint64_t PROT_GROWSUP_ = 0x02000000;

// Mapping flags (mmap).
inline constexpr uint64_t MAP_SHARED_ = 0x1;
inline constexpr uint64_t MAP_PRIVATE_ = 0x2;
inline constexpr uint64_t MAP_SHARED_VALIDATE_ = 0x3;
inline constexpr uint64_t MAP_FIXED_ = 0x10;
inline constexpr uint64_t MAP_ANONYMOUS_ = 0x20;
inline constexpr uint64_t MAP_GROWSDOWN_ = 0x100;
inline constexpr uint64_t MAP_DENYWRITE_ = 0x800;
inline constexpr uint64_t MAP_EXECUTABLE_ = 0x1000;
inline constexpr uint64_t MAP_LOCKED_ = 0x2000;
inline constexpr uint64_t MAP_NORESERVE_ = 0x4000;
inline constexpr uint64_t MAP_POPULATE_ = 0x8000;
inline constexpr uint64_t MAP_NONBLOCK_ = 0x10000;
inline constexpr uint64_t MAP_STACK_ = 0x20000;
inline constexpr uint64_t MAP_HUGETLB_ = 0x40000;
inline constexpr uint64_t MAP_SYNC_ = 0x80000;
inline constexpr uint64_t MAP_FIXED_NOREPLACE_ = 0x100000;

// Locking memory.
inline constexpr uint64_t MLOCK_ONFAULT_ = 0x1;
inline constexpr uint64_t MCL_CURRENT_ = 0x1;
inline constexpr uint64_t MCL_FUTURE_ = 0x2;
inline constexpr uint64_t MCL_ONFAULT_ = 0x4;

// ptrace requests (the generic ones; the engine names no architecture's own).
inline constexpr uint64_t PTRACE_TRACEME_ = 0;
inline constexpr uint64_t PTRACE_PEEKTEXT_ = 1;
inline constexpr uint64_t PTRACE_PEEKDATA_ = 2;
inline constexpr uint64_t PTRACE_PEEKUSR_ = 3;
inline constexpr uint64_t PTRACE_POKETEXT_ = 4;
inline constexpr uint64_t PTRACE_POKEDATA_ = 5;
inline constexpr uint64_t PTRACE_POKEUSR_ = 6;
inline constexpr uint64_t PTRACE_CONT_ = 7;
inline constexpr uint64_t PTRACE_KILL_ = 8;
inline constexpr uint64_t PTRACE_SINGLESTEP_ = 9;
inline constexpr uint64_t PTRACE_ATTACH_ = 16;
inline constexpr uint64_t PTRACE_DETACH_ = 17;
inline constexpr uint64_t PTRACE_SYSCALL_ = 24;
inline constexpr uint64_t PTRACE_SYSEMU_ = 31;
inline constexpr uint64_t PTRACE_SYSEMU_SINGLESTEP_ = 32;
inline constexpr uint64_t PTRACE_SETOPTIONS_ = 0x4200;
inline constexpr uint64_t PTRACE_GETEVENTMSG_ = 0x4201;
inline constexpr uint64_t PTRACE_GETSIGINFO_ = 0x4202;
inline constexpr uint64_t PTRACE_SETSIGINFO_ = 0x4203;
inline constexpr uint64_t PTRACE_GETREGSET_ = 0x4204;
inline constexpr uint64_t PTRACE_SETREGSET_ = 0x4205;
inline constexpr uint64_t PTRACE_SEIZE_ = 0x4206;
inline constexpr uint64_t PTRACE_INTERRUPT_ = 0x4207;
inline constexpr uint64_t PTRACE_LISTEN_ = 0x4208;
inline constexpr uint64_t PTRACE_PEEKSIGINFO_ = 0x4209;
inline constexpr uint64_t PTRACE_GETSIGMASK_ = 0x420a;
inline constexpr uint64_t PTRACE_SETSIGMASK_ = 0x420b;

// prctl options the engine reads an argument of.
inline constexpr uint64_t PR_SET_DUMPABLE_ = 4;
inline constexpr uint64_t PR_SET_NAME_ = 15;
inline constexpr uint64_t PR_GET_NAME_ = 16;
inline constexpr uint64_t PR_SET_CHILD_SUBREAPER_ = 36;
inline constexpr uint64_t PR_GET_CHILD_SUBREAPER_ = 37;

// pidfd_open: the one flag is the file flag O_NONBLOCK.
inline constexpr uint64_t PIDFD_NONBLOCK_ = 00004000;

// File modes.
inline constexpr uint32_t S_IFMT_ = 0170000;
inline constexpr uint32_t S_IFREG_ = 0100000;
inline constexpr uint32_t S_IFDIR_ = 0040000;
inline constexpr uint32_t S_IRWXU_ = 00700, S_IRUSR_ = 00400, S_IWUSR_ = 00200, S_IXUSR_ = 00100;
inline constexpr uint32_t S_IRWXG_ = 00070, S_IRGRP_ = 00040, S_IWGRP_ = 00020, S_IXGRP_ = 00010;
inline constexpr uint32_t S_IRWXO_ = 00007, S_IROTH_ = 00004, S_IWOTH_ = 00002, S_IXOTH_ = 00001;

// inode_permission masks.
inline constexpr int MAY_EXEC = 0x1;
inline constexpr int MAY_WRITE = 0x2;
inline constexpr int MAY_READ = 0x4;
inline constexpr int MAY_NOT_BLOCK = 0x80;

// Capabilities: the stream carries capabilities 0 to CAP_LAST_CAP on every
// target (a newer kernel has more; the sets are masked to these).
inline constexpr int CAP_CHOWN = 0;
inline constexpr int CAP_DAC_OVERRIDE = 1;
inline constexpr int CAP_FOWNER = 3;
inline constexpr int CAP_SYS_ADMIN = 21;
inline constexpr int CAP_LAST_CAP = 37;

// Ids: the overflow id for an id a namespace does not map, and no id at all.
inline constexpr uint32_t OVERFLOW_UID = 65534;
inline constexpr uint32_t OVERFLOW_GID = 65534;
inline constexpr uint32_t INVALID_UID = 0xffffffff;

// Super-block magic of the overlay file system.
inline constexpr unsigned long OVERLAYFS_SUPER_MAGIC = 0x794c7630;

// Terminal majors: virtual consoles, and the pseudo-terminal slaves.
inline constexpr int TTY_MAJOR = 4;
inline constexpr int UNIX98_PTY_SLAVE_MAJOR = 136;

// Control-group controller ids of the target kernel, in its order.
enum cgroup_subsys_id : int {
  cpuset_cgrp_id,
  cpu_cgrp_id,
  cpuacct_cgrp_id,
  io_cgrp_id,
  memory_cgrp_id,
  devices_cgrp_id,
  freezer_cgrp_id,
  net_cls_cgrp_id,
  perf_event_cgrp_id,
  net_prio_cgrp_id,
  hugetlb_cgrp_id,
  pids_cgrp_id,
  rdma_cgrp_id,
  CGROUP_SUBSYS_COUNT,
};

}  // namespace abi

// --- files and descriptors (file-open, path, read/write and descriptor fillers) ---
namespace abi {

// f_mode of an open file: the open created it.
inline constexpr uint32_t FMODE_CREATED = 0x100000;

// Directory descriptor of the current directory, and the *at flags.
inline constexpr int32_t AT_FDCWD_ = -100;
inline constexpr uint64_t AT_SYMLINK_NOFOLLOW_ = 0x100;
inline constexpr uint64_t AT_REMOVEDIR_ = 0x200;
inline constexpr uint64_t AT_SYMLINK_FOLLOW_ = 0x400;
inline constexpr uint64_t AT_NO_AUTOMOUNT_ = 0x800;
inline constexpr uint64_t AT_EMPTY_PATH_ = 0x1000;

// Mount flags: the old magic in the high 16 bits, and the first flags.
inline constexpr uint64_t MS_MGC_MSK_ = 0xffff0000;
inline constexpr uint64_t MS_MGC_VAL_ = 0xc0ed0000;
inline constexpr uint64_t MS_RDONLY_ = 0x1;
inline constexpr uint64_t MS_NOSUID_ = 0x2;
inline constexpr uint64_t MNT_FORCE_ = 0x1;
inline constexpr uint64_t MNT_DETACH_ = 0x2;

// File types of a mode (besides S_IFREG_ and S_IFDIR_ above).
inline constexpr uint32_t S_IFSOCK_ = 0140000;
inline constexpr uint32_t S_IFLNK_ = 0120000;
inline constexpr uint32_t S_IFBLK_ = 0060000;
inline constexpr uint32_t S_IFCHR_ = 0020000;
inline constexpr uint32_t S_IFIFO_ = 0010000;

// The permission bits of a mode with set-user-id, set-group-id and sticky.
inline constexpr uint32_t S_IALLUGO_ = 07777;

// access modes.
inline constexpr uint64_t X_OK_ = 1, W_OK_ = 2, R_OK_ = 4;

// umount2 flags.
inline constexpr uint64_t MNT_EXPIRE_ = 0x4;
inline constexpr uint64_t UMOUNT_NOFOLLOW_ = 0x8;

// flock operations.
inline constexpr uint64_t LOCK_SH_ = 1, LOCK_EX_ = 2, LOCK_NB_ = 4, LOCK_UN_ = 8;

// splice flags.
inline constexpr uint64_t SPLICE_F_MOVE_ = 1, SPLICE_F_NONBLOCK_ = 2, SPLICE_F_MORE_ = 4, SPLICE_F_GIFT_ = 8;

// close_range flags.
inline constexpr uint64_t CLOSE_RANGE_UNSHARE_ = 2, CLOSE_RANGE_CLOEXEC_ = 4;

// lseek whence.
inline constexpr uint64_t SEEK_SET_ = 0;
inline constexpr uint64_t SEEK_CUR_ = 1;
inline constexpr uint64_t SEEK_END_ = 2;
inline constexpr uint64_t SEEK_DATA_ = 3;
inline constexpr uint64_t SEEK_HOLE_ = 4;

// fcntl commands (besides FCNTL_DUPFD, FCNTL_SETFD and FCNTL_DUPFD_CLOEXEC).
inline constexpr uint64_t FCNTL_GETFD = 1;
inline constexpr uint64_t FCNTL_GETFL = 3;
inline constexpr uint64_t FCNTL_SETFL = 4;
inline constexpr uint64_t FCNTL_GETLK = 5;
inline constexpr uint64_t FCNTL_SETLK = 6;
inline constexpr uint64_t FCNTL_SETLKW = 7;
inline constexpr uint64_t FCNTL_SETOWN = 8;
inline constexpr uint64_t FCNTL_GETOWN = 9;
inline constexpr uint64_t FCNTL_SETSIG = 10;
inline constexpr uint64_t FCNTL_GETSIG = 11;
inline constexpr uint64_t FCNTL_SETOWN_EX = 15;
inline constexpr uint64_t FCNTL_GETOWN_EX = 16;
inline constexpr uint64_t FCNTL_OFD_GETLK = 36;
inline constexpr uint64_t FCNTL_OFD_SETLK = 37;
inline constexpr uint64_t FCNTL_OFD_SETLKW = 38;
inline constexpr uint64_t FCNTL_SETLEASE = 1024;
inline constexpr uint64_t FCNTL_GETLEASE = 1025;
inline constexpr uint64_t FCNTL_NOTIFY = 1026;
inline constexpr uint64_t FCNTL_CANCELLK = 1029;
inline constexpr uint64_t FCNTL_SETPIPE_SZ = 1031;
inline constexpr uint64_t FCNTL_GETPIPE_SZ = 1032;

// poll events.
inline constexpr uint16_t POLLIN_ = 0x1;
inline constexpr uint16_t POLLPRI_ = 0x2;
inline constexpr uint16_t POLLOUT_ = 0x4;
inline constexpr uint16_t POLLERR_ = 0x8;
inline constexpr uint16_t POLLHUP_ = 0x10;
inline constexpr uint16_t POLLNVAL_ = 0x20;
inline constexpr uint16_t POLLRDNORM_ = 0x40;
inline constexpr uint16_t POLLRDBAND_ = 0x80;
inline constexpr uint16_t POLLWRNORM_ = 0x100;
inline constexpr uint16_t POLLWRBAND_ = 0x200;
inline constexpr uint16_t POLLRDHUP_ = 0x2000;

// struct pollfd.
struct pollfd {
  int32_t fd;
  uint16_t events;
  uint16_t revents;
};
static_assert(sizeof(pollfd) == 8);

// Super-block magic of the pipe file system.
inline constexpr unsigned long PIPEFS_MAGIC_ = 0x50495045;

}  // namespace abi

// --- sockets: families, types, levels, options and the user structures the
// socket fillers read (64-bit layouts) ---
namespace abi {

inline constexpr uint16_t AF_UNSPEC_ = 0;
inline constexpr uint16_t AF_UNIX_ = 1;
inline constexpr uint16_t AF_INET_ = 2;
inline constexpr uint16_t AF_INET6_ = 10;
inline constexpr uint16_t AF_NETLINK_ = 16;
inline constexpr uint16_t AF_MAX_ = 40;  // the families the stream names are below this number

inline constexpr uint32_t SOCK_STREAM_ = 1;
inline constexpr uint32_t SOCK_DGRAM_ = 2;
inline constexpr uint32_t SOCK_NONBLOCK_ = 0x800;
inline constexpr uint32_t SOCK_CLOEXEC_ = 0x80000;

inline constexpr uint32_t SHUT_RD_ = 0;
inline constexpr uint32_t SHUT_WR_ = 1;
inline constexpr uint32_t SHUT_RDWR_ = 2;

inline constexpr int32_t SOL_SOCKET_ = 1;
inline constexpr int32_t SOL_TCP_ = 6;

inline constexpr int32_t SO_ERROR_ = 4;
inline constexpr int32_t SO_RCVTIMEO_OLD_ = 20;
inline constexpr int32_t SO_SNDTIMEO_OLD_ = 21;
inline constexpr int32_t SO_PEERNAME_ = 28;
inline constexpr int32_t SO_ACCEPTCONN_ = 30;
inline constexpr int32_t SO_PASSSEC_ = 34;
inline constexpr int32_t SO_MARK_ = 36;
inline constexpr int32_t SO_PROTOCOL_ = 38;
inline constexpr int32_t SO_INCOMING_CPU_ = 49;
inline constexpr int32_t SO_ATTACH_BPF_ = 50;
inline constexpr int32_t SO_MEMINFO_ = 55;
inline constexpr int32_t SO_COOKIE_ = 57;
inline constexpr int32_t SO_PEERGROUPS_ = 59;
inline constexpr int32_t SO_RCVTIMEO_NEW_ = 66;
inline constexpr int32_t SO_SNDTIMEO_NEW_ = 67;

inline constexpr int EINPROGRESS_ = 115;

inline constexpr uint32_t SOCKADDR_STORAGE_SIZE = 128;
inline constexpr uint32_t UNIX_PATH_MAX = 108;

struct sockaddr_in {
  uint16_t sin_family;
  uint16_t sin_port;  // network order
  uint8_t sin_addr[4];
  uint8_t sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

struct sockaddr_in6 {
  uint16_t sin6_family;
  uint16_t sin6_port;  // network order
  uint32_t sin6_flowinfo;
  uint8_t sin6_addr[16];
  uint32_t sin6_scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28);

struct sockaddr_un {
  uint16_t sun_family;
  char sun_path[UNIX_PATH_MAX];
};
static_assert(sizeof(sockaddr_un) == 110);

// struct user_msghdr.
struct user_msghdr {
  uint64_t msg_name;
  int32_t msg_namelen;
  uint32_t pad0;
  uint64_t msg_iov;
  uint64_t msg_iovlen;
  uint64_t msg_control;
  uint64_t msg_controllen;
  uint32_t msg_flags;
  uint32_t pad1;
};
static_assert(sizeof(user_msghdr) == 56);
static_assert(__builtin_offsetof(user_msghdr, msg_iov) == 16 && __builtin_offsetof(user_msghdr, msg_control) == 32);

// struct mmsghdr: one element of the vector of sendmmsg and recvmmsg.
struct mmsghdr {
  user_msghdr msg_hdr;
  uint32_t msg_len;
  uint32_t pad;
};
static_assert(sizeof(mmsghdr) == 64 && __builtin_offsetof(mmsghdr, msg_len) == 56);

// The timeout value of the socket options (both the old and the 64-bit-time
// forms are two 64-bit words on this target).
struct timeval {
  int64_t tv_sec;
  int64_t tv_usec;
};
static_assert(sizeof(timeval) == 16);

}  // namespace abi

// --- kernel facilities: event, timer, signal and inotify descriptors, epoll,
// futexes, io_uring, file-system configuration, quotas, System V semaphores,
// memory files, modules and keys ---
namespace abi {

// Descriptor flags of eventfd2, inotify_init1, signalfd4 and timerfd_create
// are the open flags O_NONBLOCK_ and O_CLOEXEC_; epoll_create1 has the one.
inline constexpr uint64_t EPOLL_CLOEXEC_ = O_CLOEXEC_;

// memfd_create flags (the huge-page size sits above them, from bit 26).
inline constexpr uint64_t MFD_CLOEXEC_ = 0x1;
inline constexpr uint64_t MFD_ALLOW_SEALING_ = 0x2;
inline constexpr uint64_t MFD_HUGETLB_ = 0x4;

// futex: the command in the low seven bits, then the two option bits.
inline constexpr uint64_t FUTEX_CMD_BITS_ = 0x7f;
inline constexpr uint64_t FUTEX_WAIT_ = 0;
inline constexpr uint64_t FUTEX_WAKE_ = 1;
inline constexpr uint64_t FUTEX_WAKE_OP_ = 5;
inline constexpr uint64_t FUTEX_CMP_REQUEUE_PI_ = 12;  // the last command
inline constexpr uint64_t FUTEX_PRIVATE_FLAG_ = 0x80;
inline constexpr uint64_t FUTEX_CLOCK_REALTIME_ = 0x100;

// io_uring_setup flags and the parameter block the call fills in (120 bytes;
// the submission and completion ring offsets follow the head).
inline constexpr uint32_t IORING_SETUP_IOPOLL_ = 0x1;
inline constexpr uint32_t IORING_SETUP_SQPOLL_ = 0x2;
inline constexpr uint32_t IORING_SETUP_SQ_AFF_ = 0x4;
inline constexpr uint32_t IORING_SETUP_CQSIZE_ = 0x8;
inline constexpr uint32_t IORING_SETUP_CLAMP_ = 0x10;
struct io_uring_params {
  uint32_t sq_entries;
  uint32_t cq_entries;
  uint32_t flags;
  uint32_t sq_thread_cpu;
  uint32_t sq_thread_idle;
  uint32_t features;
  uint32_t wq_fd;
  uint32_t resv[3];
  uint8_t ring_offsets[80];
};
static_assert(sizeof(io_uring_params) == 120);
// io_uring_enter flags.
inline constexpr uint64_t IORING_ENTER_GETEVENTS_ = 0x1;
inline constexpr uint64_t IORING_ENTER_SQ_WAKEUP_ = 0x2;
inline constexpr uint64_t IORING_ENTER_SQ_WAIT_ = 0x4;
inline constexpr uint64_t IORING_ENTER_EXT_ARG_ = 0x8;

// fsconfig commands.
inline constexpr uint64_t FSCONFIG_SET_FLAG_ = 0;
inline constexpr uint64_t FSCONFIG_SET_STRING_ = 1;
inline constexpr uint64_t FSCONFIG_SET_BINARY_ = 2;
inline constexpr uint64_t FSCONFIG_SET_PATH_ = 3;
inline constexpr uint64_t FSCONFIG_SET_PATH_EMPTY_ = 4;
inline constexpr uint64_t FSCONFIG_SET_FD_ = 5;
inline constexpr uint64_t FSCONFIG_CMD_CREATE_ = 6;

// quotactl: the command word is (sub-command << QCMD_SHIFT) | type.
inline constexpr uint32_t QCMD_SHIFT_ = 8;
inline constexpr uint32_t QCMD_TYPE_MASK_ = 0xff;
inline constexpr uint32_t Q_SYNC_ = 0x800001;
inline constexpr uint32_t Q_QUOTAON_ = 0x800002;
inline constexpr uint32_t Q_QUOTAOFF_ = 0x800003;
inline constexpr uint32_t Q_GETFMT_ = 0x800004;
inline constexpr uint32_t Q_GETINFO_ = 0x800005;
inline constexpr uint32_t Q_SETINFO_ = 0x800006;
inline constexpr uint32_t Q_GETQUOTA_ = 0x800007;
inline constexpr uint32_t Q_SETQUOTA_ = 0x800008;
inline constexpr uint32_t Q_XQUOTAON_ = 0x5801;
inline constexpr uint32_t Q_XQUOTAOFF_ = 0x5802;
inline constexpr uint32_t Q_XGETQUOTA_ = 0x5803;
inline constexpr uint32_t Q_XSETQLIM_ = 0x5804;
inline constexpr uint32_t Q_XGETQSTAT_ = 0x5805;
inline constexpr uint32_t Q_XQUOTARM_ = 0x5806;
inline constexpr uint32_t Q_XQUOTASYNC_ = 0x5807;
constexpr uint64_t qcmd(uint32_t sub, uint32_t type) { return (uint64_t{sub} << QCMD_SHIFT_) | type; }
// Quota types.
inline constexpr uint32_t USRQUOTA_ = 0;
inline constexpr uint32_t GRPQUOTA_ = 1;
inline constexpr uint32_t PRJQUOTA_ = 2;
// Quota formats.
inline constexpr uint32_t QFMT_VFS_OLD_ = 1;
inline constexpr uint32_t QFMT_VFS_V0_ = 2;
inline constexpr uint32_t QFMT_OCFS2_ = 3;
inline constexpr uint32_t QFMT_VFS_V1_ = 4;
// The quota block of Q_GETQUOTA and Q_SETQUOTA, and its valid bits.
struct if_dqblk {
  uint64_t dqb_bhardlimit;
  uint64_t dqb_bsoftlimit;
  uint64_t dqb_curspace;
  uint64_t dqb_ihardlimit;
  uint64_t dqb_isoftlimit;
  uint64_t dqb_curinodes;
  uint64_t dqb_btime;
  uint64_t dqb_itime;
  uint32_t dqb_valid;
  uint32_t pad;
};
static_assert(sizeof(if_dqblk) == 72);
inline constexpr uint32_t QIF_BLIMITS_ = 0x1;
inline constexpr uint32_t QIF_SPACE_ = 0x2;
inline constexpr uint32_t QIF_ILIMITS_ = 0x4;
inline constexpr uint32_t QIF_INODES_ = 0x8;
inline constexpr uint32_t QIF_BTIME_ = 0x10;
inline constexpr uint32_t QIF_ITIME_ = 0x20;
// The quota-information block of Q_GETINFO and Q_SETINFO, and its valid bits.
struct if_dqinfo {
  uint64_t dqi_bgrace;
  uint64_t dqi_igrace;
  uint32_t dqi_flags;
  uint32_t dqi_valid;
};
static_assert(sizeof(if_dqinfo) == 24);
inline constexpr uint32_t IIF_BGRACE_ = 0x1;
inline constexpr uint32_t IIF_IGRACE_ = 0x2;
inline constexpr uint32_t IIF_FLAGS_ = 0x4;

// System V IPC flags and semaphore commands.
inline constexpr uint64_t IPC_CREAT_ = 0x200;
inline constexpr uint64_t IPC_EXCL_ = 0x400;
inline constexpr uint64_t IPC_NOWAIT_ = 0x800;
inline constexpr uint64_t SEM_UNDO_ = 0x1000;
inline constexpr uint32_t IPC_RMID_ = 0;
inline constexpr uint32_t IPC_SET_ = 1;
inline constexpr uint32_t IPC_STAT_ = 2;
inline constexpr uint32_t IPC_INFO_ = 3;
inline constexpr uint32_t SEM_GETPID_ = 11;
inline constexpr uint32_t SEM_GETVAL_ = 12;
inline constexpr uint32_t SEM_GETALL_ = 13;
inline constexpr uint32_t SEM_GETNCNT_ = 14;
inline constexpr uint32_t SEM_GETZCNT_ = 15;
inline constexpr uint32_t SEM_SETVAL_ = 16;
inline constexpr uint32_t SEM_SETALL_ = 17;
inline constexpr uint32_t SEM_STAT_ = 18;
inline constexpr uint32_t SEM_INFO_ = 19;
// One semaphore operation of semop (6 bytes, no padding).
struct sembuf {
  uint16_t sem_num;
  int16_t sem_op;
  int16_t sem_flg;
};
static_assert(sizeof(sembuf) == 6);

// finit_module flags; delete_module takes O_NONBLOCK_ and O_TRUNC_.
inline constexpr uint64_t MODULE_INIT_IGNORE_MODVERSIONS_ = 0x1;
inline constexpr uint64_t MODULE_INIT_IGNORE_VERMAGIC_ = 0x2;
inline constexpr uint64_t MODULE_INIT_COMPRESSED_FILE_ = 0x4;

// keyctl operations.
inline constexpr uint32_t KEYCTL_GET_KEYRING_ID_ = 0;
inline constexpr uint32_t KEYCTL_JOIN_SESSION_KEYRING_ = 1;
inline constexpr uint32_t KEYCTL_UPDATE_ = 2;
inline constexpr uint32_t KEYCTL_REVOKE_ = 3;
inline constexpr uint32_t KEYCTL_CHOWN_ = 4;
inline constexpr uint32_t KEYCTL_SETPERM_ = 5;
inline constexpr uint32_t KEYCTL_DESCRIBE_ = 6;
inline constexpr uint32_t KEYCTL_CLEAR_ = 7;
inline constexpr uint32_t KEYCTL_LINK_ = 8;
inline constexpr uint32_t KEYCTL_UNLINK_ = 9;
inline constexpr uint32_t KEYCTL_SEARCH_ = 10;
inline constexpr uint32_t KEYCTL_READ_ = 11;
inline constexpr uint32_t KEYCTL_INSTANTIATE_ = 12;
inline constexpr uint32_t KEYCTL_NEGATE_ = 13;
inline constexpr uint32_t KEYCTL_SET_REQKEY_KEYRING_ = 14;
inline constexpr uint32_t KEYCTL_SET_TIMEOUT_ = 15;
inline constexpr uint32_t KEYCTL_ASSUME_AUTHORITY_ = 16;
inline constexpr uint32_t KEYCTL_GET_SECURITY_ = 17;
inline constexpr uint32_t KEYCTL_SESSION_TO_PARENT_ = 18;
inline constexpr uint32_t KEYCTL_REJECT_ = 19;
inline constexpr uint32_t KEYCTL_INSTANTIATE_IOV_ = 20;
inline constexpr uint32_t KEYCTL_INVALIDATE_ = 21;
inline constexpr uint32_t KEYCTL_GET_PERSISTENT_ = 22;
inline constexpr uint32_t KEYCTL_DH_COMPUTE_ = 23;
inline constexpr uint32_t KEYCTL_PKEY_QUERY_ = 24;
inline constexpr uint32_t KEYCTL_PKEY_ENCRYPT_ = 25;
inline constexpr uint32_t KEYCTL_PKEY_DECRYPT_ = 26;
inline constexpr uint32_t KEYCTL_PKEY_SIGN_ = 27;
inline constexpr uint32_t KEYCTL_PKEY_VERIFY_ = 28;
inline constexpr uint32_t KEYCTL_RESTRICT_KEYRING_ = 29;
inline constexpr uint32_t KEYCTL_MOVE_ = 30;
inline constexpr uint32_t KEYCTL_CAPABILITIES_ = 31;
inline constexpr uint32_t KEYCTL_WATCH_KEY_ = 32;

}  // namespace abi

ZERKA_TARGET_END
