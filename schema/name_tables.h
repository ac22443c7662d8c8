// The stream's flag and enumeration encodings: every name_value table a
// parameter's info points at, and the descriptor tables of dynamic parameters.
// Values are the stream's own encoding, independent of the kernel's numbering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "schema/event_schema.h"

// Flag tables: a value is the or of the entries that apply (an entry with
// several bits, or 0, names that whole value). Enumeration tables: a value is
// one entry. Entries sharing a value are aliases; the first one is the name a
// renderer shows, so the order below is part of the format.

// ---- Files and descriptors ----

inline constexpr name_value file_flags[] = {
    {"O_LARGEFILE", 0x800},
    {"O_DIRECTORY", 0x400},
    {"O_DIRECT", 0x200},
    {"O_TRUNC", 0x100},
    {"O_SYNC", 0x80},
    {"O_NONBLOCK", 0x40},
    {"O_EXCL", 0x20},
    {"O_DSYNC", 0x10},
    {"O_APPEND", 0x8},
    {"O_CREAT", 0x4},
    {"O_RDWR", 0x3},
    {"O_WRONLY", 0x2},
    {"O_RDONLY", 0x1},
    {"O_CLOEXEC", 0x1000},
    {"O_NONE", 0x0},
    {"O_TMPFILE", 0x2000},
    {"O_F_CREATED", 0x4000},
    {"FD_UPPER_LAYER", 0x8000},
    {"FD_LOWER_LAYER", 0x10000},
    {nullptr, 0},
};

// The closing entry with a null name is the only end mark. make_param leaves ninfo at 0 for a
// name_value table, so without that entry a walk would run past the array.
inline constexpr name_value creat_flags[] = {
    {"FD_UPPER_LAYER_CREAT", 0x1},
    {"FD_LOWER_LAYER_CREAT", 0x2},
    {nullptr, 0},
};

// F_OK is 0, the same value as the closing entry, so a walk has to stop on the null name and not
// on a zero value. 0x6 reads as R_OK and W_OK, and 0x0 as F_OK alone.
inline constexpr name_value access_flags[] = {
    {"F_OK", 0x0},
    {"R_OK", 0x4},
    {"W_OK", 0x2},
    {"X_OK", 0x1},
    {nullptr, 0},
};

// One bit for each permission, laid out like the usual octal mode: 0755 is 0x1ed, that is 0x100 +
// 0x80 + 0x40 for the owner, 0x20 + 0x8 for the group and 0x4 + 0x1 for others.
inline constexpr name_value chmod_mode[] = {
    {"S_IXOTH", 0x1},
    {"S_IWOTH", 0x2},
    {"S_IROTH", 0x4},
    {"S_IXGRP", 0x8},
    {"S_IWGRP", 0x10},
    {"S_IRGRP", 0x20},
    {"S_IXUSR", 0x40},
    {"S_IWUSR", 0x80},
    {"S_IRUSR", 0x100},
    {"S_ISVTX", 0x200},
    {"S_ISGID", 0x400},
    {"S_ISUID", 0x800},
    {nullptr, 0},
};

// The permission bits match chmod_mode, but the S_IF entries are values of one four-bit field
// (0xf000), not independent bits. S_IFBLK 0x6000 contains S_IFCHR 0x2000, and S_IFSOCK 0xc000
// contains S_IFREG 0x8000, so the field has to be compared whole. A block device with mode 0660 is
// 0x6000 + 0x1b0 = 0x61b0.
inline constexpr name_value mknod_mode[] = {
    {"S_IXOTH", 0x1},
    {"S_IWOTH", 0x2},
    {"S_IROTH", 0x4},
    {"S_IXGRP", 0x8},
    {"S_IWGRP", 0x10},
    {"S_IRGRP", 0x20},
    {"S_IXUSR", 0x40},
    {"S_IWUSR", 0x80},
    {"S_IRUSR", 0x100},
    {"S_ISVTX", 0x200},
    {"S_ISGID", 0x400},
    {"S_ISUID", 0x800},
    {"S_IFREG", 0x8000},
    {"S_IFCHR", 0x2000},
    {"S_IFBLK", 0x6000},
    {"S_IFIFO", 0x1000},
    {"S_IFSOCK", 0xc000},
    {nullptr, 0},
};

// An enumeration with gaps: 0x7, 0xb, 0xe and 0x10 to 0x14 have no name. Zero is taken by UNKNOWN,
// so F_DUPFD, which is 0 in Linux, is 0x1 here. A raw kernel number would be misnamed: Linux
// F_SETLK is 6, which reads here as F_GETLK.
inline constexpr name_value fcntl_commands[] = {
    {"F_GETPIPE_SZ", 0x1d},
    {"F_SETPIPE_SZ", 0x1c},
    {"F_NOTIFY", 0x1b},
    {"F_DUPFD_CLOEXEC", 0x1a},
    {"F_CANCELLK", 0x19},
    {"F_GETLEASE", 0x18},
    {"F_SETLEASE", 0x17},
    {"F_GETOWN_EX", 0x16},
    {"F_SETOWN_EX", 0x15},
    {"F_GETSIG", 0xf},
    {"F_SETSIG", 0xd},
    {"F_GETOWN", 0xc},
    {"F_SETOWN", 0xa},
    {"F_SETLKW", 0x9},
    {"F_SETLK", 0x8},
    {"F_GETLK", 0x6},
    {"F_SETFL", 0x5},
    {"F_GETFL", 0x4},
    {"F_SETFD", 0x3},
    {"F_GETFD", 0x2},
    {"F_DUPFD", 0x1},
    {"F_OFD_GETLK", 0x1e},
    {"F_OFD_SETLK", 0x1f},
    {"F_OFD_SETLKW", 0x20},
    {"UNKNOWN", 0x0},
    {nullptr, 0},
};

// LOCK_NB is combined with an operation, so a non-blocking exclusive lock is 0x2 + 0x4 = 0x6.
// LOCK_NONE applies only when the whole value is 0.
inline constexpr name_value flock_flags[] = {
    {"LOCK_SH", 0x1},
    {"LOCK_EX", 0x2},
    {"LOCK_NB", 0x4},
    {"LOCK_UN", 0x8},
    {"LOCK_NONE", 0x0},
    {nullptr, 0},
};

// An enumeration: 0x0 is the real choice SEEK_SET, and the table has no entry for an unrecognised
// whence.
inline constexpr name_value lseek_whence[] = {
    {"SEEK_END", 0x2},
    {"SEEK_CUR", 0x1},
    {"SEEK_SET", 0x0},
    {nullptr, 0},
};

// Independent bits; 0x5 reads as SPLICE_F_MOVE and SPLICE_F_MORE. A value of 0 has no name here.
inline constexpr name_value splice_flags[] = {
    {"SPLICE_F_MOVE", 0x1},
    {"SPLICE_F_NONBLOCK", 0x2},
    {"SPLICE_F_MORE", 0x4},
    {"SPLICE_F_GIFT", 0x8},
    {nullptr, 0},
};

// The bits start at 0x2, so 0x1 has no name; both flags together are 0x6.
inline constexpr name_value close_range_flags[] = {
    {"CLOSE_RANGE_UNSHARE", 0x2},
    {"CLOSE_RANGE_CLOEXEC", 0x4},
    {nullptr, 0},
};

// Both flags together are 0x1400. The same AT_ name may have another value in another table, so a
// value can only be decoded with the table of its own parameter.
inline constexpr name_value linkat_flags[] = {
    {"AT_SYMLINK_FOLLOW", 0x400},
    {"AT_EMPTY_PATH", 0x1000},
    {nullptr, 0},
};

// A value of 0 has no entry; for unlinkat it is the ordinary case of removing something other than
// a directory.
inline constexpr name_value unlinkat_flags[] = {
    {"AT_REMOVEDIR", 0x200},
    {nullptr, 0},
};

// Linux refuses RENAME_EXCHANGE together with either of the other two flags, but the encoding
// gives each its own bit and does not enforce that.
inline constexpr name_value renameat2_flags[] = {
    {"RENAME_NOREPLACE", 0x1},
    {"RENAME_EXCHANGE", 0x2},
    {"RENAME_WHITEOUT", 0x4},
    {nullptr, 0},
};

// AT_SYMLINK_NOFOLLOW is 0x400 here, 0x100 in newfstatat_flags and 0x2 in execveat_flags, so these
// tables can't be merged or swapped even where their names agree.
inline constexpr name_value fchownat_flags[] = {
    {"AT_SYMLINK_NOFOLLOW", 0x400},
    {"AT_EMPTY_PATH", 0x1000},
    {nullptr, 0},
};

// AT_EMPTY_PATH has the same 0x1000 as in linkat_flags and fchownat_flags, but AT_SYMLINK_NOFOLLOW
// does not match fchownat_flags: 0x400 has no name in this table.
inline constexpr name_value newfstatat_flags[] = {
    {"AT_EMPTY_PATH", 0x1000},
    {"AT_NO_AUTOMOUNT", 0x800},
    {"AT_SYMLINK_NOFOLLOW", 0x100},
    {nullptr, 0},
};

// These are the RESOLVE_ bits of openat2's resolve field, not its open flags. The order differs
// from Linux, where RESOLVE_BENEATH is 0x08; here it is 0x1, and 0x8 means RESOLVE_NO_SYMLINKS, so
// each bit has to be translated separately.
inline constexpr name_value openat2_flags[] = {
    {"RESOLVE_BENEATH", 0x1},
    {"RESOLVE_IN_ROOT", 0x2},
    {"RESOLVE_NO_MAGICLINKS", 0x4},
    {"RESOLVE_NO_SYMLINKS", 0x8},
    {"RESOLVE_NO_XDEV", 0x10},
    {"RESOLVE_CACHED", 0x20},
    {nullptr, 0},
};

// The bits are packed from 0x1, unlike the other AT_ tables: AT_EMPTY_PATH is 0x1 here and 0x1000
// in linkat_flags.
inline constexpr name_value execveat_flags[] = {
    {"AT_EMPTY_PATH", 0x1},
    {"AT_SYMLINK_NOFOLLOW", 0x2},
    {nullptr, 0},
};

// execve takes no flags argument, so these bits describe the executed file and are not something
// the caller passed. 0x3 reads as EXE_WRITABLE and EXE_UPPER_LAYER. The two layer bits are not
// adjacent, as EXE_FROM_MEMFD sits between them at 0x4.
inline constexpr name_value execve_flags[] = {
    {"EXE_WRITABLE", 0x1},
    {"EXE_UPPER_LAYER", 0x2},
    {"EXE_FROM_MEMFD", 0x4},
    {"EXE_LOWER_LAYER", 0x8},
    {nullptr, 0},
};

// The first three bits equal the Linux ones, but the rest do not: POLLERR is 0x8 in Linux and 0x10
// here, where 0x8 means POLLRDHUP. Testing a change with POLLIN alone would not reveal an
// untranslated value.
inline constexpr name_value poll_flags[] = {
    {"POLLIN", 0x1},
    {"POLLPRI", 0x2},
    {"POLLOUT", 0x4},
    {"POLLRDHUP", 0x8},
    {"POLLERR", 0x10},
    {"POLLHUP", 0x20},
    {"POLLNVAL", 0x40},
    {"POLLRDNORM", 0x80},
    {"POLLRDBAND", 0x100},
    {"POLLWRNORM", 0x200},
    {"POLLWRBAND", 0x400},
    {nullptr, 0},
};

// Consecutive numbers, not bits: 0x3 is INOTIFY, not EVENTFD with EVENTPOLL. Zero is kept for a
// type that was not recognised.
inline constexpr name_value anon_inode_fd_types[] = {
    {"ANON_INODE_FD_TYPE_UNKNOWN", 0x0},
    {"ANON_INODE_FD_TYPE_EVENTFD", 0x1},
    {"ANON_INODE_FD_TYPE_EVENTPOLL", 0x2},
    {"ANON_INODE_FD_TYPE_INOTIFY", 0x3},
    {"ANON_INODE_FD_TYPE_SIGNALFD", 0x4},
    {"ANON_INODE_FD_TYPE_TIMERFD", 0x5},
    {"ANON_INODE_FD_TYPE_IO_URING", 0x6},
    {"ANON_INODE_FD_TYPE_USERFAULTFD", 0x7},
    {"ANON_INODE_FD_TYPE_PIDFD", 0x8},
    {"ANON_INODE_FD_TYPE_BPF_MAP", 0x9},
    {"ANON_INODE_FD_TYPE_BPF_PROG", 0xa},
    {"ANON_INODE_FD_TYPE_BPF_LINK", 0xb},
    {"ANON_INODE_FD_TYPE_BPF_ITER", 0xc},
    {"ANON_INODE_FD_TYPE_PERF_EVENT", 0xd},
    {nullptr, 0},
};

// Only these three bits have names; the huge page size that Linux lets callers encode in the upper
// bits next to MFD_HUGETLB has no entry.
inline constexpr name_value memfd_create_flags[] = {
    {"MFD_CLOEXEC", 0x1},
    {"MFD_ALLOW_SEALING", 0x2},
    {"MFD_HUGETLB", 0x4},
    {nullptr, 0},
};

// In Linux EPOLL_CLOEXEC equals O_CLOEXEC, but here it is 0x1 while O_CLOEXEC in file_flags is
// 0x1000.
inline constexpr name_value epoll_create1_flags[] = {
    {"EPOLL_CLOEXEC", 0x1},
    {nullptr, 0},
};

// ---- Mounts and file systems ----

inline constexpr name_value mount_flags[] = {
    {"RDONLY", 0x1},
    {"NOSUID", 0x2},
    {"NODEV", 0x4},
    {"NOEXEC", 0x8},
    {"SYNCHRONOUS", 0x10},
    {"REMOUNT", 0x20},
    {"MANDLOCK", 0x40},
    {"DIRSYNC", 0x80},
    {"NOATIME", 0x400},
    {"NODIRATIME", 0x800},
    {"BIND", 0x1000},
    {"MOVE", 0x2000},
    {"REC", 0x4000},
    {"SILENT", 0x8000},
    {"POSIXACL", 0x10000},
    {"UNBINDABLE", 0x20000},
    {"PRIVATE", 0x40000},
    {"SLAVE", 0x80000},
    {"SHARED", 0x100000},
    {"RELATIME", 0x200000},
    {"KERNMOUNT", 0x400000},
    {"I_VERSION", 0x800000},
    {"STRICTATIME", 0x1000000},
    {"LAZYTIME", 0x2000000},
    {"NOSEC", 0x10000000},
    {"BORN", 0x20000000},
    {"ACTIVE", 0x40000000},
    {"NOUSER", 0x80000000},
    {nullptr, 0},
};

// The names drop their Linux prefix, as in mount_flags. A lazy unmount that does not follow a
// symlink is 0x2 + 0x8 = 0xa.
inline constexpr name_value umount_flags[] = {
    {"FORCE", 0x1},
    {"DETACH", 0x2},
    {"EXPIRE", 0x4},
    {"NOFOLLOW", 0x8},
    {nullptr, 0},
};

// One command per value: 0x3 is FSCONFIG_SET_PATH, not a mix of 0x1 and 0x2. Zero is a real
// command, and there is no entry for an unknown one.
inline constexpr name_value fsconfig_cmds[] = {
    {"FSCONFIG_SET_FLAG", 0x0},
    {"FSCONFIG_SET_STRING", 0x1},
    {"FSCONFIG_SET_BINARY", 0x2},
    {"FSCONFIG_SET_PATH", 0x3},
    {"FSCONFIG_SET_PATH_EMPTY", 0x4},
    {"FSCONFIG_SET_FD", 0x5},
    {"FSCONFIG_CMD_CREATE", 0x6},
    {"FSCONFIG_CMD_RECONFIGURE", 0x7},
    {nullptr, 0},
};

// ---- Processes and memory ----

inline constexpr name_value clone_flags[] = {
    {"CLONE_FILES", 0x1},
    {"CLONE_FS", 0x2},
    {"CLONE_IO", 0x4},
    {"CLONE_NEWIPC", 0x8},
    {"CLONE_NEWNET", 0x10},
    {"CLONE_NEWNS", 0x20},
    {"CLONE_NEWPID", 0x40},
    {"CLONE_NEWUTS", 0x80},
    {"CLONE_PARENT", 0x100},
    {"CLONE_PARENT_SETTID", 0x200},
    {"CLONE_PTRACE", 0x400},
    {"CLONE_SIGHAND", 0x800},
    {"CLONE_SYSVSEM", 0x1000},
    {"CLONE_THREAD", 0x2000},
    {"CLONE_UNTRACED", 0x4000},
    {"CLONE_VM", 0x8000},
    {"CLONE_INVERTED", 0x10000},
    {"NAME_CHANGED", 0x20000},
    {"CLOSED", 0x40000},
    {"CLONE_NEWUSER", 0x100000},
    {"CLONE_CHILD_CLEARTID", 0x800000},
    {"CLONE_CHILD_SETTID", 0x1000000},
    {"CLONE_SETTLS", 0x2000000},
    {"CLONE_STOPPED", 0x4000000},
    {"CLONE_VFORK", 0x8000000},
    {"CLONE_NEWCGROUP", 0x10000000},
    {"CLONE_CHILD_IN_PIDNS", 0x20000000},
    {nullptr, 0},
};

// PROT_NONE names only the whole value 0. A plain mask test would match it every time, since (0x3
// & 0x0) == 0x0, although 0x3 means PROT_READ and PROT_WRITE. The two GROWS bits are high bits in
// Linux and are moved down here.
inline constexpr name_value prot_flags[] = {
    {"PROT_READ", 0x1},
    {"PROT_WRITE", 0x2},
    {"PROT_EXEC", 0x4},
    {"PROT_SEM", 0x8},
    {"PROT_GROWSDOWN", 0x10},
    {"PROT_GROWSUP", 0x20},
    {"PROT_SAO", 0x40},
    {"PROT_NONE", 0x0},
    {nullptr, 0},
};

// From MAP_FIXED on the bits are renumbered: it is 0x10 in common Linux numbering and 0x4 here,
// where 0x10 means MAP_32BIT. A private anonymous mapping is 0x2 + 0x8 = 0xa.
inline constexpr name_value mmap_flags[] = {
    {"MAP_SHARED", 0x1},
    {"MAP_PRIVATE", 0x2},
    {"MAP_FIXED", 0x4},
    {"MAP_ANONYMOUS", 0x8},
    {"MAP_32BIT", 0x10},
    {"MAP_RENAME", 0x20},
    {"MAP_NORESERVE", 0x40},
    {"MAP_POPULATE", 0x80},
    {"MAP_NONBLOCK", 0x100},
    {"MAP_GROWSDOWN", 0x200},
    {"MAP_DENYWRITE", 0x400},
    {"MAP_EXECUTABLE", 0x800},
    {"MAP_INHERIT", 0x1000},
    {"MAP_FILE", 0x2000},
    {"MAP_LOCKED", 0x4000},
    {nullptr, 0},
};

// Locking on fault is 0x1 here but 0x4 in mlockall_flags, where 0x1 means MCL_CURRENT.
inline constexpr name_value mlock2_flags[] = {
    {"MLOCK_ONFAULT", 0x1},
    {nullptr, 0},
};

// Independent bits: locking present and future pages is 0x3, and adding MCL_ONFAULT makes it 0x7.
inline constexpr name_value mlockall_flags[] = {
    {"MCL_CURRENT", 0x1},
    {"MCL_FUTURE", 0x2},
    {"MCL_ONFAULT", 0x4},
    {nullptr, 0},
};

// Zero is the real resource RLIMIT_CPU, so the unknown case is 0xff, well above the last resource,
// 0xf.
inline constexpr name_value rlimit_resources[] = {
    {"RLIMIT_UNKNOWN", 0xff},
    {"RLIMIT_RTTIME", 0xf},
    {"RLIMIT_RTPRIO", 0xe},
    {"RLIMIT_NICE", 0xd},
    {"RLIMIT_MSGQUEUE", 0xc},
    {"RLIMIT_SIGPENDING", 0xb},
    {"RLIMIT_LOCKS", 0xa},
    {"RLIMIT_AS", 0x9},
    {"RLIMIT_MEMLOCK", 0x8},
    {"RLIMIT_NOFILE", 0x7},
    {"RLIMIT_NPROC", 0x6},
    {"RLIMIT_RSS", 0x5},
    {"RLIMIT_CORE", 0x4},
    {"RLIMIT_STACK", 0x3},
    {"RLIMIT_DATA", 0x2},
    {"RLIMIT_FSIZE", 0x1},
    {"RLIMIT_CPU", 0x0},
    {nullptr, 0},
};

// Zero is kept for PTRACE_UNKNOWN, which moves PTRACE_TRACEME from its Linux value 0 to 0x1, and
// the requests then run without gaps up to 0x26. Raw numbers would be misnamed: PTRACE_ATTACH is
// 16 in Linux and 0xb here, while 0x10 is PTRACE_GETSIGINFO.
inline constexpr name_value ptrace_requests[] = {
    {"PTRACE_SINGLEBLOCK", 0x26},
    {"PTRACE_SYSEMU_SINGLESTEP", 0x25},
    {"PTRACE_SYSEMU", 0x24},
    {"PTRACE_ARCH_PRCTL", 0x23},
    {"PTRACE_SET_THREAD_AREA", 0x22},
    {"PTRACE_GET_THREAD_AREA", 0x21},
    {"PTRACE_OLDSETOPTIONS", 0x20},
    {"PTRACE_SETFPXREGS", 0x1f},
    {"PTRACE_GETFPXREGS", 0x1e},
    {"PTRACE_SETFPREGS", 0x1d},
    {"PTRACE_GETFPREGS", 0x1c},
    {"PTRACE_SETREGS", 0x1b},
    {"PTRACE_GETREGS", 0x1a},
    {"PTRACE_SETSIGMASK", 0x19},
    {"PTRACE_GETSIGMASK", 0x18},
    {"PTRACE_PEEKSIGINFO", 0x17},
    {"PTRACE_LISTEN", 0x16},
    {"PTRACE_INTERRUPT", 0x15},
    {"PTRACE_SEIZE", 0x14},
    {"PTRACE_SETREGSET", 0x13},
    {"PTRACE_GETREGSET", 0x12},
    {"PTRACE_SETSIGINFO", 0x11},
    {"PTRACE_GETSIGINFO", 0x10},
    {"PTRACE_GETEVENTMSG", 0xf},
    {"PTRACE_SETOPTIONS", 0xe},
    {"PTRACE_SYSCALL", 0xd},
    {"PTRACE_DETACH", 0xc},
    {"PTRACE_ATTACH", 0xb},
    {"PTRACE_SINGLESTEP", 0xa},
    {"PTRACE_KILL", 0x9},
    {"PTRACE_CONT", 0x8},
    {"PTRACE_POKEUSR", 0x7},
    {"PTRACE_POKEDATA", 0x6},
    {"PTRACE_POKETEXT", 0x5},
    {"PTRACE_PEEKUSR", 0x4},
    {"PTRACE_PEEKDATA", 0x3},
    {"PTRACE_PEEKTEXT", 0x2},
    {"PTRACE_TRACEME", 0x1},
    {"PTRACE_UNKNOWN", 0x0},
    {nullptr, 0},
};

// These values coincide with the Linux option numbers, for example 0x26 = 38 for
// PR_SET_NO_NEW_PRIVS. Only some options are listed and there is no unknown entry, so a lookup can
// find nothing, as for 0x1 or 0x5.
inline constexpr name_value prctl_options[] = {
    {"PR_GET_DUMPABLE", 0x3},
    {"PR_SET_DUMPABLE", 0x4},
    {"PR_GET_KEEPCAPS", 0x7},
    {"PR_SET_KEEPCAPS", 0x8},
    {"PR_SET_NAME", 0xf},
    {"PR_GET_NAME", 0x10},
    {"PR_GET_SECCOMP", 0x15},
    {"PR_SET_SECCOMP", 0x16},
    {"PR_CAPBSET_READ", 0x17},
    {"PR_CAPBSET_DROP", 0x18},
    {"PR_GET_SECUREBITS", 0x1b},
    {"PR_SET_SECUREBITS", 0x1c},
    {"PR_MCE_KILL", 0x21},
    {"PR_SET_MM", 0x23},
    {"PR_SET_CHILD_SUBREAPER", 0x24},
    {"PR_GET_CHILD_SUBREAPER", 0x25},
    {"PR_SET_NO_NEW_PRIVS", 0x26},
    {"PR_GET_NO_NEW_PRIVS", 0x27},
    {"PR_GET_TID_ADDRESS", 0x28},
    {"PR_SET_THP_DISABLE", 0x29},
    {"PR_GET_THP_DISABLE", 0x2a},
    {"PR_CAP_AMBIENT", 0x2f},
    {nullptr, 0},
};

// The first six entries are pairs of opposites, each side with its own bit, whereas the x86 error
// code uses one bit for each pair and lets 0 mean the other side. A user-mode write to an absent
// page is 0x2 + 0x4 + 0x10 = 0x16.
inline constexpr name_value pf_flags[] = {
    {"PROTECTION_VIOLATION", 0x1},
    {"PAGE_NOT_PRESENT", 0x2},
    {"WRITE_ACCESS", 0x4},
    {"READ_ACCESS", 0x8},
    {"USER_FAULT", 0x10},
    {"SUPERVISOR_FAULT", 0x20},
    {"RESERVED_PAGE", 0x40},
    {"INSTRUCTION_FETCH", 0x80},
    {nullptr, 0},
};

// In Linux PIDFD_NONBLOCK equals O_NONBLOCK; here it is 0x1, while O_NONBLOCK in file_flags is
// 0x40.
inline constexpr name_value pidfd_open_flags[] = {
    {"PIDFD_NONBLOCK", 0x1},
    {nullptr, 0},
};

// A value mixes two kinds of entry: the first two are modifier bits, and the rest are operation
// numbers held in the bits below them. 0x189 is FUTEX_CLOCK_REALTIME, FUTEX_PRIVATE_FLAG and
// operation 0x9, FUTEX_WAIT_BITSET. The operation is one number: 0x5 is FUTEX_WAKE_OP, not
// FUTEX_CMP_REQUEUE with FUTEX_WAKE.
inline constexpr name_value futex_operations[] = {
    {"FUTEX_CLOCK_REALTIME", 0x100},
    {"FUTEX_PRIVATE_FLAG", 0x80},
    {"FUTEX_CMP_REQUEUE_PI", 0xc},
    {"FUTEX_WAIT_REQUEUE_PI", 0xb},
    {"FUTEX_WAKE_BITSET", 0xa},
    {"FUTEX_WAIT_BITSET", 0x9},
    {"FUTEX_TRYLOCK_PI", 0x8},
    {"FUTEX_UNLOCK_PI", 0x7},
    {"FUTEX_LOCK_PI", 0x6},
    {"FUTEX_WAKE_OP", 0x5},
    {"FUTEX_CMP_REQUEUE", 0x4},
    {"FUTEX_REQUEUE", 0x3},
    {"FUTEX_FD", 0x2},
    {"FUTEX_WAKE", 0x1},
    {"FUTEX_WAIT", 0x0},
    {nullptr, 0},
};

// ---- Sockets ----

inline constexpr name_value socket_families[] = {
    {"AF_NFC", 0x27},
    {"AF_ALG", 0x26},
    {"AF_CAIF", 0x25},
    {"AF_IEEE802154", 0x24},
    {"AF_PHONET", 0x23},
    {"AF_ISDN", 0x22},
    {"AF_RXRPC", 0x21},
    {"AF_IUCV", 0x20},
    {"AF_BLUETOOTH", 0x1f},
    {"AF_TIPC", 0x1e},
    {"AF_CAN", 0x1d},
    {"AF_LLC", 0x1a},
    {"AF_WANPIPE", 0x19},
    {"AF_PPPOX", 0x18},
    {"AF_IRDA", 0x17},
    {"AF_SNA", 0x16},
    {"AF_RDS", 0x15},
    {"AF_ATMSVC", 0x14},
    {"AF_ECONET", 0x13},
    {"AF_ASH", 0x12},
    {"AF_PACKET", 0x11},
    {"AF_ROUTE", 0x10},
    {"AF_NETLINK", 0x10},
    {"AF_KEY", 0xf},
    {"AF_SECURITY", 0xe},
    {"AF_NETBEUI", 0xd},
    {"AF_DECnet", 0xc},
    {"AF_ROSE", 0xb},
    {"AF_INET6", 0xa},
    {"AF_X25", 0x9},
    {"AF_ATMPVC", 0x8},
    {"AF_BRIDGE", 0x7},
    {"AF_NETROM", 0x6},
    {"AF_APPLETALK", 0x5},
    {"AF_IPX", 0x4},
    {"AF_AX25", 0x3},
    {"AF_INET", 0x2},
    {"AF_LOCAL", 0x1},
    {"AF_UNIX", 0x1},
    {"AF_UNSPEC", 0x0},
    {nullptr, 0},
};

// An enumeration in which SHUT_RDWR is 0x2, not the or of the other two. Zero is SHUT_RD, so the
// unknown case takes 0xffff.
inline constexpr name_value shutdown_how[] = {
    {"SHUT_UNKNOWN", 0xffff},
    {"SHUT_RDWR", 0x2},
    {"SHUT_WR", 0x1},
    {"SHUT_RD", 0x0},
    {nullptr, 0},
};

// SOL_TCP is 6 in Linux and 0x2 here. Only two levels have names, and UNKNOWN takes 0.
inline constexpr name_value sockopt_levels[] = {
    {"SOL_SOCKET", 0x1},
    {"SOL_TCP", 0x2},
    {"UNKNOWN", 0x0},
    {nullptr, 0},
};

// Up to 0x32 the values coincide with the common Linux numbering, but the last three do not:
// SO_PEERGROUPS, SO_MEMINFO and SO_COOKIE are 59, 55 and 57 in Linux and 0x33, 0x34 and 0x35 here.
// An untranslated option number would therefore look right until one of these turns up.
inline constexpr name_value sockopt_options[] = {
    {"SO_COOKIE", 0x35},
    {"SO_MEMINFO", 0x34},
    {"SO_PEERGROUPS", 0x33},
    {"SO_ATTACH_BPF", 0x32},
    {"SO_INCOMING_CPU", 0x31},
    {"SO_BPF_EXTENSIONS", 0x30},
    {"SO_MAX_PACING_RATE", 0x2f},
    {"SO_BUSY_POLL", 0x2e},
    {"SO_SELECT_ERR_QUEUE", 0x2d},
    {"SO_LOCK_FILTER", 0x2c},
    {"SO_NOFCS", 0x2b},
    {"SO_PEEK_OFF", 0x2a},
    {"SO_WIFI_STATUS", 0x29},
    {"SO_RXQ_OVFL", 0x28},
    {"SO_DOMAIN", 0x27},
    {"SO_PROTOCOL", 0x26},
    {"SO_TIMESTAMPING", 0x25},
    {"SO_MARK", 0x24},
    {"SO_TIMESTAMPNS", 0x23},
    {"SO_PASSSEC", 0x22},
    {"SO_PEERSEC", 0x1f},
    {"SO_ACCEPTCONN", 0x1e},
    {"SO_TIMESTAMP", 0x1d},
    {"SO_PEERNAME", 0x1c},
    {"SO_DETACH_FILTER", 0x1b},
    {"SO_ATTACH_FILTER", 0x1a},
    {"SO_BINDTODEVICE", 0x19},
    {"SO_SECURITY_ENCRYPTION_NETWORK", 0x18},
    {"SO_SECURITY_ENCRYPTION_TRANSPORT", 0x17},
    {"SO_SECURITY_AUTHENTICATION", 0x16},
    {"SO_SNDTIMEO", 0x15},
    {"SO_RCVTIMEO", 0x14},
    {"SO_SNDLOWAT", 0x13},
    {"SO_RCVLOWAT", 0x12},
    {"SO_PEERCRED", 0x11},
    {"SO_PASSCRED", 0x10},
    {"SO_REUSEPORT", 0xf},
    {"SO_BSDCOMPAT", 0xe},
    {"SO_LINGER", 0xd},
    {"SO_PRIORITY", 0xc},
    {"SO_NO_CHECK", 0xb},
    {"SO_OOBINLINE", 0xa},
    {"SO_KEEPALIVE", 0x9},
    {"SO_RCVBUFFORCE", 0x21},
    {"SO_SNDBUFFORCE", 0x20},
    {"SO_RCVBUF", 0x8},
    {"SO_SNDBUF", 0x7},
    {"SO_BROADCAST", 0x6},
    {"SO_DONTROUTE", 0x5},
    {"SO_ERROR", 0x4},
    {"SO_TYPE", 0x3},
    {"SO_REUSEADDR", 0x2},
    {"SO_DEBUG", 0x1},
    {"UNKNOWN", 0x0},
    {nullptr, 0},
};

// ---- System V semaphores, quotas, BPF, keys, io_uring and modules ----

inline constexpr name_value semop_flags[] = {
    {"IPC_NOWAIT", 0x1},
    {"SEM_UNDO", 0x2},
    {nullptr, 0},
};

// Both bits lie above the nine permission bits that semget takes in the same argument, and those
// have no entries here: in 0x21b0 only 0x2000, IPC_CREAT, has a name. In Linux IPC_CREAT is 0x200.
inline constexpr name_value semget_flags[] = {
    {"IPC_EXCL", 0x4000},
    {"IPC_CREAT", 0x2000},
    {nullptr, 0},
};

// Each command has a bit of its own although semctl takes one at a time, so these are not the
// Linux numbers: SETVAL is 16 (0x10) in Linux and 0x1000 here, where 0x10 means SEM_INFO.
inline constexpr name_value semctl_commands[] = {
    {"IPC_STAT", 0x1},
    {"IPC_SET", 0x2},
    {"IPC_RMID", 0x4},
    {"IPC_INFO", 0x8},
    {"SEM_INFO", 0x10},
    {"SEM_STAT", 0x20},
    {"GETALL", 0x40},
    {"GETNCNT", 0x80},
    {"GETPID", 0x100},
    {"GETVAL", 0x200},
    {"GETZCNT", 0x400},
    {"SETALL", 0x800},
    {"SETVAL", 0x1000},
    {nullptr, 0},
};

// Again one bit for each command. The Q_X commands start at 0x100, above the generic ones, which
// end at 0x80. Linux packs the quota type into the same argument; here it has a separate table,
// quotactl_types.
inline constexpr name_value quotactl_cmds[] = {
    {"Q_QUOTAON", 0x1},
    {"Q_QUOTAOFF", 0x2},
    {"Q_GETFMT", 0x4},
    {"Q_GETINFO", 0x8},
    {"Q_SETINFO", 0x10},
    {"Q_GETQUOTA", 0x20},
    {"Q_SETQUOTA", 0x40},
    {"Q_SYNC", 0x80},
    {"Q_XQUOTAON", 0x100},
    {"Q_XQUOTAOFF", 0x200},
    {"Q_XGETQUOTA", 0x400},
    {"Q_XSETQLIM", 0x800},
    {"Q_XGETQSTAT", 0x1000},
    {"Q_XQUOTARM", 0x2000},
    {"Q_XQUOTASYNC", 0x4000},
    {nullptr, 0},
};

// Linux numbers these 0 and 1. Here they start at 0x1, which leaves 0 without a name, and a raw 1
// for GRPQUOTA would read as USRQUOTA.
inline constexpr name_value quotactl_types[] = {
    {"USRQUOTA", 0x1},
    {"GRPQUOTA", 0x2},
    {nullptr, 0},
};

// QFMT_NOT_USED has the value 0x1 rather than 0, so the real formats start at 0x2. Linux has
// QFMT_VFS_V1 as 4, which here would read as QFMT_VFS_V0.
inline constexpr name_value quotactl_quota_fmts[] = {
    {"QFMT_NOT_USED", 0x1},
    {"QFMT_VFS_OLD", 0x2},
    {"QFMT_VFS_V0", 0x4},
    {"QFMT_VFS_V1", 0x8},
    {nullptr, 0},
};

// DQF_NONE is a set bit, 0x1, unlike PROT_NONE or LOCK_NONE, which are 0; code that looks for no
// flags can't simply test for zero.
inline constexpr name_value quotactl_dqi_flags[] = {
    {"DQF_NONE", 0x1},
    {"V1_DQF_RSQUASH", 0x2},
    {nullptr, 0},
};

// 0xa appears twice because BPF_PROG_TEST_RUN and BPF_PROG_RUN are two names for one command. A
// renderer shows the first, so swapping the two lines would change the output. Zero is a real
// command, BPF_MAP_CREATE.
inline constexpr name_value bpf_commands[] = {
    {"BPF_MAP_CREATE", 0x0},
    {"BPF_MAP_LOOKUP_ELEM", 0x1},
    {"BPF_MAP_UPDATE_ELEM", 0x2},
    {"BPF_MAP_DELETE_ELEM", 0x3},
    {"BPF_MAP_GET_NEXT_KEY", 0x4},
    {"BPF_PROG_LOAD", 0x5},
    {"BPF_OBJ_PIN", 0x6},
    {"BPF_OBJ_GET", 0x7},
    {"BPF_PROG_ATTACH", 0x8},
    {"BPF_PROG_DETACH", 0x9},
    {"BPF_PROG_TEST_RUN", 0xa},
    {"BPF_PROG_RUN", 0xa},
    {"BPF_PROG_GET_NEXT_ID", 0xb},
    {"BPF_MAP_GET_NEXT_ID", 0xc},
    {"BPF_PROG_GET_FD_BY_ID", 0xd},
    {"BPF_MAP_GET_FD_BY_ID", 0xe},
    {"BPF_OBJ_GET_INFO_BY_FD", 0xf},
    {"BPF_PROG_QUERY", 0x10},
    {"BPF_RAW_TRACEPOINT_OPEN", 0x11},
    {"BPF_BTF_LOAD", 0x12},
    {"BPF_BTF_GET_FD_BY_ID", 0x13},
    {"BPF_TASK_FD_QUERY", 0x14},
    {"BPF_MAP_LOOKUP_AND_DELETE_ELEM", 0x15},
    {"BPF_MAP_FREEZE", 0x16},
    {"BPF_BTF_GET_NEXT_ID", 0x17},
    {"BPF_MAP_LOOKUP_BATCH", 0x18},
    {"BPF_MAP_LOOKUP_AND_DELETE_BATCH", 0x19},
    {"BPF_MAP_UPDATE_BATCH", 0x1a},
    {"BPF_MAP_DELETE_BATCH", 0x1b},
    {"BPF_LINK_CREATE", 0x1c},
    {"BPF_LINK_UPDATE", 0x1d},
    {"BPF_LINK_GET_FD_BY_ID", 0x1e},
    {"BPF_LINK_GET_NEXT_ID", 0x1f},
    {"BPF_ENABLE_STATS", 0x20},
    {"BPF_ITER_CREATE", 0x21},
    {"BPF_LINK_DETACH", 0x22},
    {"BPF_PROG_BIND_MAP", 0x23},
    {nullptr, 0},
};

// Consecutive numbers from 0x0 to 0x20 that match the Linux ones. Zero is a real operation, so an
// absent value can't be told from KEYCTL_GET_KEYRING_ID by the number alone.
inline constexpr name_value keyctl_operations[] = {
    {"KEYCTL_GET_KEYRING_ID", 0x0},
    {"KEYCTL_JOIN_SESSION_KEYRING", 0x1},
    {"KEYCTL_UPDATE", 0x2},
    {"KEYCTL_REVOKE", 0x3},
    {"KEYCTL_CHOWN", 0x4},
    {"KEYCTL_SETPERM", 0x5},
    {"KEYCTL_DESCRIBE", 0x6},
    {"KEYCTL_CLEAR", 0x7},
    {"KEYCTL_LINK", 0x8},
    {"KEYCTL_UNLINK", 0x9},
    {"KEYCTL_SEARCH", 0xa},
    {"KEYCTL_READ", 0xb},
    {"KEYCTL_INSTANTIATE", 0xc},
    {"KEYCTL_NEGATE", 0xd},
    {"KEYCTL_SET_REQKEY_KEYRING", 0xe},
    {"KEYCTL_SET_TIMEOUT", 0xf},
    {"KEYCTL_ASSUME_AUTHORITY", 0x10},
    {"KEYCTL_GET_SECURITY", 0x11},
    {"KEYCTL_SESSION_TO_PARENT", 0x12},
    {"KEYCTL_REJECT", 0x13},
    {"KEYCTL_INSTANTIATE_IOV", 0x14},
    {"KEYCTL_INVALIDATE", 0x15},
    {"KEYCTL_GET_PERSISTENT", 0x16},
    {"KEYCTL_DH_COMPUTE", 0x17},
    {"KEYCTL_PKEY_QUERY", 0x18},
    {"KEYCTL_PKEY_ENCRYPT", 0x19},
    {"KEYCTL_PKEY_DECRYPT", 0x1a},
    {"KEYCTL_PKEY_SIGN", 0x1b},
    {"KEYCTL_PKEY_VERIFY", 0x1c},
    {"KEYCTL_RESTRICT_KEYRING", 0x1d},
    {"KEYCTL_MOVE", 0x1e},
    {"KEYCTL_CAPABILITIES", 0x1f},
    {"KEYCTL_WATCH_KEY", 0x20},
    {nullptr, 0},
};

// IORING_SQ_NEED_WAKEUP takes 0x4, so the later bits sit one place higher than in Linux:
// IORING_SETUP_SQ_AFF is 0x4 there and 0x8 here, and IORING_SETUP_CQSIZE is 0x8 there and 0x10
// here. The bits can't be copied straight from the call.
inline constexpr name_value io_uring_setup_flags[] = {
    {"IORING_SETUP_IOPOLL", 0x1},
    {"IORING_SETUP_SQPOLL", 0x2},
    {"IORING_SQ_NEED_WAKEUP", 0x4},
    {"IORING_SETUP_SQ_AFF", 0x8},
    {"IORING_SETUP_CQSIZE", 0x10},
    {"IORING_SETUP_CLAMP", 0x20},
    {"IORING_SETUP_ATTACH_RW", 0x40},
    {"IORING_SETUP_R_DISABLED", 0x80},
    {nullptr, 0},
};

// The kernel reports these bits back from setup; the caller does not request them. A kernel may
// report features above 0x400, which have no name here.
inline constexpr name_value io_uring_setup_feats[] = {
    {"IORING_FEAT_SINGLE_MMAP", 0x1},
    {"IORING_FEAT_NODROP", 0x2},
    {"IORING_FEAT_SUBMIT_STABLE", 0x4},
    {"IORING_FEAT_RW_CUR_POS", 0x8},
    {"IORING_FEAT_CUR_PERSONALITY", 0x10},
    {"IORING_FEAT_FAST_POLL", 0x20},
    {"IORING_FEAT_POLL_32BITS", 0x40},
    {"IORING_FEAT_SQPOLL_NONFIXED", 0x80},
    {"IORING_FEAT_ENTER_EXT_ARG", 0x100},
    {"IORING_FEAT_NATIVE_WORKERS", 0x200},
    {"IORING_FEAT_RSRC_TAGS", 0x400},
    {nullptr, 0},
};

// Independent bits; a call that wakes the submission thread and waits for completions is 0x1 + 0x2
// = 0x3.
inline constexpr name_value io_uring_enter_flags[] = {
    {"IORING_ENTER_GETEVENTS", 0x1},
    {"IORING_ENTER_SQ_WAKEUP", 0x2},
    {"IORING_ENTER_SQ_WAIT", 0x4},
    {"IORING_ENTER_EXT_ARG", 0x8},
    {nullptr, 0},
};

// Opcodes are consecutive numbers, and an unregister code can't be worked out from its register
// code: 0x2 is undone by 0x3, but 0x7 comes after 0x6 and is another register operation.
inline constexpr name_value io_uring_register_opcodes[] = {
    {"IORING_REGISTER_BUFFERS", 0x0},
    {"IORING_UNREGISTER_BUFFERS", 0x1},
    {"IORING_REGISTER_FILES", 0x2},
    {"IORING_UNREGISTER_FILES", 0x3},
    {"IORING_REGISTER_EVENTFD", 0x4},
    {"IORING_UNREGISTER_EVENTFD", 0x5},
    {"IORING_REGISTER_FILES_UPDATE", 0x6},
    {"IORING_REGISTER_EVENTFD_ASYNC", 0x7},
    {"IORING_REGISTER_PROBE", 0x8},
    {"IORING_REGISTER_PERSONALITY", 0x9},
    {"IORING_UNREGISTER_PERSONALITY", 0xa},
    {"IORING_REGISTER_RESTRICTIONS", 0xb},
    {"IORING_REGISTER_ENABLE_RINGS", 0xc},
    {"IORING_REGISTER_FILES2", 0xd},
    {"IORING_REGISTER_FILES_UPDATE2", 0xe},
    {"IORING_REGISTER_BUFFERS2", 0xf},
    {"IORING_REGISTER_BUFFERS_UPDATE", 0x10},
    {"IORING_REGISTER_IOWQ_AFF", 0x11},
    {"IORING_UNREGISTER_IOWQ_AFF", 0x12},
    {"IORING_REGISTER_IOWQ_MAX_WORKERS", 0x13},
    {"IORING_REGISTER_RING_FDS", 0x14},
    {"IORING_UNREGISTER_RING_FDS", 0x15},
    {nullptr, 0},
};

// Independent bits; 0x3 skips both the symbol version and the version magic checks.
inline constexpr name_value finit_module_flags[] = {
    {"MODULE_INIT_IGNORE_MODVERSIONS", 0x1},
    {"MODULE_INIT_IGNORE_VERMAGIC", 0x2},
    {"MODULE_INIT_COMPRESSED_FILE", 0x4},
    {nullptr, 0},
};

// The names are shared with file_flags but the values are not: O_NONBLOCK is 0x2 here and 0x40
// there, O_TRUNC is 0x1 here and 0x100 there.
inline constexpr name_value delete_module_flags[] = {
    {"O_NONBLOCK", 0x2},
    {"O_TRUNC", 0x1},
    {nullptr, 0},
};

// ---- Dynamic parameters ----
// The first byte of a PARAM_DYNAMIC parameter indexes one of these entries,
// which types the value that follows; the parameter's ninfo is the count.
inline constexpr param_desc sockopt_dynamic_param[] = {
    {"", PARAM_BYTES, PRINT_HEX, nullptr, 0},
    {"", PARAM_ERRNO, PRINT_DEC, nullptr, 0},
    {"", PARAM_UINT32, PRINT_DEC, nullptr, 0},
    {"", PARAM_UINT64, PRINT_DEC, nullptr, 0},
    {"", PARAM_RELTIME, PRINT_DEC, nullptr, 0},
};
// One byte wide, like ninfo. Valid index bytes are 0 to 4. Adding an entry also means updating the
// static_assert in schema/event_table.cpp that fixes the sizes of the four dynamic tables.
inline constexpr uint8_t sockopt_dynamic_param_count = std::size(sockopt_dynamic_param);

// Index 0 types the value as a 64-bit number shown in hex, index 1 as a signal. The position is
// what the stream stores, so reordering the entries would change the meaning of existing records.
inline constexpr param_desc ptrace_dynamic_param[] = {
    {"", PARAM_UINT64, PRINT_HEX, nullptr, 0},
    {"", PARAM_SIGNAL, PRINT_DEC, nullptr, 0},
};
// Valid index bytes are 0 and 1. make_param takes ninfo from the array's own length, so the two
// agree without being linked.
inline constexpr uint8_t ptrace_dynamic_param_count = std::size(ptrace_dynamic_param);

// Index 0 is a descriptor and index 1 an error number. The entries have empty names because the
// name comes from the parameter that points at the table.
inline constexpr param_desc bpf_dynamic_param[] = {
    {"", PARAM_FD, PRINT_DEC, nullptr, 0},
    {"", PARAM_ERRNO, PRINT_DEC, nullptr, 0},
};
// The row checks recognise a dynamic table by its address, so a new table must also be listed in
// dynamic_tables and dynamic_entries_are_plain in schema/event_table.cpp.
inline constexpr uint8_t bpf_dynamic_param_count = std::size(bpf_dynamic_param);

// Index 0 is a signed 64-bit number and index 1 a string, so the size of what follows the index
// byte depends on that byte. Neither entry may itself be dynamic, which limits the lookup to one
// step.
inline constexpr param_desc keyctl_dynamic_param[] = {
    {"", PARAM_INT64, PRINT_DEC, nullptr, 0},
    {"", PARAM_STRING, PRINT_NA, nullptr, 0},
};
// An index byte of 2 or more is out of range and selects nothing.
inline constexpr uint8_t keyctl_dynamic_param_count = std::size(keyctl_dynamic_param);
