// The classes of system calls a strace user names in `-e trace=%file`: each
// call's classes are one row of this table, by the call's kernel name, so
// that the same name means the same calls on every target.
#pragma once

#include <cstdint>
#include <string_view>

namespace call_class {

// Each class is a single bit, so a call can belong to several at once: execveat carries FILE |
// DESC | PROCESS, which is 1 + 32 + 4 = 37. The fixed underlying type matches the uint16_t fields
// below. An OR of enumerators has type int, but the brace initializers accept it because it is a
// constant that fits. A new class needs the next free bit, up to 1 << 15, and an entry in NAMES.
enum : uint16_t {
  FILE = 1 << 0,     // takes a file name
  NETWORK = 1 << 1,  // sockets
  PROCESS = 1 << 2,  // a process's life: made, run, waited for, ended
  // Covers handlers, masks and waiting as well as sending. The sending calls, such as kill and
  // tgkill, carry PROCESS too, and signalfd carries DESC.
  SIGNAL = 1 << 3,
  MEMORY = 1 << 4,   // maps and the program break
  DESC = 1 << 5,     // takes or gives a file descriptor
  // POSIX message queues are not counted here: mq_open and its siblings carry DESC, and mq_unlink
  // carries no class.
  IPC = 1 << 6,      // System V messages, semaphores and shared memory
  CREDS = 1 << 7,    // user and group ids, capabilities
};

// Pairs the word a user writes with one class bit. The pointers refer to string literals, so an
// entry owns nothing.
struct class_name {
  const char* name;  // as written after %
  uint16_t bit;
};
// Searched by named(). The array has no end marker, since the loop takes its length from the type,
// and no name may be null because each one is turned into a string_view for the comparison.
inline constexpr class_name NAMES[] = {
    {"file", FILE},     {"network", NETWORK}, {"process", PROCESS}, {"signal", SIGNAL},
    {"memory", MEMORY}, {"desc", DESC},       {"ipc", IPC},         {"creds", CREDS},
};

// One call and the OR of its class bits. A caller selects by testing classes & bit, so mmap, with
// DESC | MEMORY = 48, answers to both desc and memory.
struct row {
  const char* call;
  uint16_t classes;
};

// Keyed by name and not by number, so the table can list calls such as open that one target has
// and another lacks. The order of the rows only matters for a repeated name, where the first row
// would win and the later one would have no effect. A call with several classes therefore needs
// them all in its one row, as pidfd_send_signal shows.
inline constexpr row ROWS[] = {
    // Files by name; the *at calls take a directory descriptor too.
    {"open", FILE | DESC}, {"openat", FILE | DESC}, {"openat2", FILE | DESC}, {"creat", FILE | DESC},
    {"stat", FILE}, {"lstat", FILE}, {"newfstatat", FILE | DESC}, {"statx", FILE | DESC},
    {"access", FILE}, {"faccessat", FILE | DESC}, {"faccessat2", FILE | DESC},
    {"chdir", FILE}, {"chroot", FILE}, {"chmod", FILE}, {"fchmodat", FILE | DESC},
    {"chown", FILE}, {"lchown", FILE}, {"fchownat", FILE | DESC},
    {"link", FILE}, {"linkat", FILE | DESC}, {"unlink", FILE}, {"unlinkat", FILE | DESC},
    {"symlink", FILE}, {"symlinkat", FILE | DESC}, {"readlink", FILE}, {"readlinkat", FILE | DESC},
    {"rename", FILE}, {"renameat", FILE | DESC}, {"renameat2", FILE | DESC},
    {"mkdir", FILE}, {"mkdirat", FILE | DESC}, {"rmdir", FILE}, {"mknod", FILE}, {"mknodat", FILE | DESC},
    {"truncate", FILE}, {"utime", FILE}, {"utimes", FILE}, {"utimensat", FILE | DESC}, {"futimesat", FILE | DESC},
    {"statfs", FILE}, {"mount", FILE}, {"umount2", FILE}, {"pivot_root", FILE}, {"swapon", FILE}, {"swapoff", FILE},
    {"acct", FILE}, {"uselib", FILE}, {"quotactl", FILE}, {"getcwd", FILE},
    {"setxattr", FILE}, {"lsetxattr", FILE}, {"getxattr", FILE}, {"lgetxattr", FILE}, {"listxattr", FILE},
    {"llistxattr", FILE}, {"removexattr", FILE}, {"lremovexattr", FILE},
    {"inotify_add_watch", FILE | DESC}, {"fanotify_mark", FILE | DESC}, {"name_to_handle_at", FILE | DESC},
    {"open_tree", FILE | DESC}, {"move_mount", FILE | DESC}, {"fspick", FILE | DESC}, {"mount_setattr", FILE | DESC},
    {"execve", FILE | PROCESS}, {"execveat", FILE | DESC | PROCESS},
    // Descriptors.
    {"read", DESC}, {"write", DESC}, {"pread64", DESC}, {"pwrite64", DESC}, {"readv", DESC}, {"writev", DESC},
    {"preadv", DESC}, {"pwritev", DESC}, {"preadv2", DESC}, {"pwritev2", DESC},
    {"close", DESC}, {"close_range", DESC}, {"dup", DESC}, {"dup2", DESC}, {"dup3", DESC},
    {"fcntl", DESC}, {"ioctl", DESC}, {"lseek", DESC}, {"fstat", DESC}, {"fstatfs", DESC},
    {"fsync", DESC}, {"fdatasync", DESC}, {"syncfs", DESC}, {"ftruncate", DESC}, {"fallocate", DESC},
    {"fchmod", DESC}, {"fchown", DESC}, {"fchdir", DESC}, {"getdents", DESC}, {"getdents64", DESC},
    {"flock", DESC}, {"fadvise64", DESC}, {"readahead", DESC}, {"sync_file_range", DESC},
    {"fgetxattr", DESC}, {"fsetxattr", DESC}, {"flistxattr", DESC}, {"fremovexattr", DESC},
    {"sendfile", DESC}, {"splice", DESC}, {"tee", DESC}, {"vmsplice", DESC}, {"copy_file_range", DESC},
    {"pipe", DESC}, {"pipe2", DESC}, {"eventfd", DESC}, {"eventfd2", DESC},
    {"timerfd_create", DESC}, {"timerfd_settime", DESC}, {"timerfd_gettime", DESC},
    {"inotify_init", DESC}, {"inotify_init1", DESC}, {"inotify_rm_watch", DESC}, {"fanotify_init", DESC},
    {"epoll_create", DESC}, {"epoll_create1", DESC}, {"epoll_ctl", DESC}, {"epoll_wait", DESC},
    {"epoll_pwait", DESC}, {"epoll_pwait2", DESC}, {"poll", DESC}, {"ppoll", DESC}, {"select", DESC},
    {"pselect6", DESC}, {"memfd_create", DESC}, {"memfd_secret", DESC | MEMORY}, {"userfaultfd", DESC},
    {"perf_event_open", DESC}, {"bpf", DESC}, {"open_by_handle_at", DESC}, {"io_uring_setup", DESC},
    {"io_uring_enter", DESC}, {"io_uring_register", DESC}, {"fsopen", DESC}, {"fsconfig", DESC},
    {"fsmount", DESC}, {"pidfd_open", DESC | PROCESS}, {"pidfd_getfd", DESC}, {"setns", DESC},
    {"mq_open", DESC}, {"mq_timedsend", DESC}, {"mq_timedreceive", DESC}, {"mq_notify", DESC},
    {"mq_getsetattr", DESC}, {"mq_unlink", 0},
    {"mmap", DESC | MEMORY},
    // Sockets.
    {"socket", NETWORK | DESC}, {"socketpair", NETWORK | DESC}, {"bind", NETWORK | DESC},
    {"listen", NETWORK | DESC}, {"accept", NETWORK | DESC}, {"accept4", NETWORK | DESC},
    {"connect", NETWORK | DESC}, {"getsockname", NETWORK | DESC}, {"getpeername", NETWORK | DESC},
    {"sendto", NETWORK | DESC}, {"recvfrom", NETWORK | DESC}, {"sendmsg", NETWORK | DESC},
    {"recvmsg", NETWORK | DESC}, {"sendmmsg", NETWORK | DESC}, {"recvmmsg", NETWORK | DESC},
    {"shutdown", NETWORK | DESC}, {"setsockopt", NETWORK | DESC}, {"getsockopt", NETWORK | DESC},
    // Processes.
    {"clone", PROCESS}, {"clone3", PROCESS}, {"fork", PROCESS}, {"vfork", PROCESS}, {"exit", PROCESS},
    {"exit_group", PROCESS}, {"wait4", PROCESS}, {"waitid", PROCESS}, {"unshare", PROCESS},
    {"kill", SIGNAL | PROCESS}, {"tkill", SIGNAL | PROCESS}, {"tgkill", SIGNAL | PROCESS},
    {"rt_sigqueueinfo", SIGNAL | PROCESS}, {"rt_tgsigqueueinfo", SIGNAL | PROCESS},
    {"pidfd_send_signal", DESC | SIGNAL | PROCESS},
    // Signals.
    {"rt_sigaction", SIGNAL}, {"rt_sigprocmask", SIGNAL}, {"rt_sigreturn", SIGNAL}, {"rt_sigpending", SIGNAL},
    {"rt_sigtimedwait", SIGNAL}, {"rt_sigsuspend", SIGNAL}, {"sigaltstack", SIGNAL}, {"pause", SIGNAL},
    {"signalfd", DESC | SIGNAL}, {"signalfd4", DESC | SIGNAL},
    // Memory.
    {"brk", MEMORY}, {"munmap", MEMORY}, {"mprotect", MEMORY}, {"mremap", MEMORY}, {"madvise", MEMORY},
    {"mlock", MEMORY}, {"mlock2", MEMORY}, {"munlock", MEMORY}, {"mlockall", MEMORY}, {"munlockall", MEMORY},
    {"mincore", MEMORY}, {"msync", MEMORY}, {"remap_file_pages", MEMORY}, {"mbind", MEMORY},
    {"set_mempolicy", MEMORY}, {"get_mempolicy", MEMORY}, {"migrate_pages", MEMORY}, {"move_pages", MEMORY},
    {"pkey_mprotect", MEMORY}, {"process_madvise", MEMORY | DESC},
    // System V IPC; attaching and detaching shared memory maps it too.
    {"shmget", IPC}, {"shmat", IPC | MEMORY}, {"shmdt", IPC | MEMORY}, {"shmctl", IPC},
    {"semget", IPC}, {"semop", IPC}, {"semtimedop", IPC}, {"semctl", IPC},
    {"msgget", IPC}, {"msgsnd", IPC}, {"msgrcv", IPC}, {"msgctl", IPC},
    // Credentials.
    {"getuid", CREDS}, {"geteuid", CREDS}, {"getgid", CREDS}, {"getegid", CREDS}, {"setuid", CREDS},
    {"setgid", CREDS}, {"setreuid", CREDS}, {"setregid", CREDS}, {"setresuid", CREDS}, {"getresuid", CREDS},
    {"setresgid", CREDS}, {"getresgid", CREDS}, {"setfsuid", CREDS}, {"setfsgid", CREDS},
    {"getgroups", CREDS}, {"setgroups", CREDS}, {"capget", CREDS}, {"capset", CREDS},
};

// The classes of a call by its kernel name (0 for a call in none).
constexpr uint16_t of(std::string_view call) {
  // Compares whole names, case included, one row after another. The kernel's spelling is needed:
  // "pread64" gives DESC, while "pread" matches no row and gives 0. Being constexpr, the lookup
  // can also run while compiling.
  for (const row& r : ROWS)
    if (call == r.call) return r.classes;
  // An unlisted call and a listed call without a class, such as mq_unlink, give the same 0, so the
  // result can't tell whether a name is known. Masking 0 with any class gives 0, so neither is
  // selected.
  return 0;
}

// The bit of a class name ("file"), or 0.
constexpr uint16_t named(std::string_view name) {
  // Expects the bare class name: "%file" with its percent sign would match nothing. The returned
  // bit can be tested directly against the result of of().
  for (const class_name& c : NAMES)
    if (name == c.name) return c.bit;
  // No entry of NAMES has bit 0, so here 0 means an unknown class name and nothing else. A caller
  // has to check for it before filtering, because a mask of 0 selects no call at all.
  return 0;
}

}  // namespace call_class
