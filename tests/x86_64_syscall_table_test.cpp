// The x86_64 routing table and its names against this host's C library and
// the AArch64 table: every name is the host's number for it, a call both
// targets have routes alike on both, and a call only x86_64 has reaches the
// row of its own name whenever the event table has one.
#include <sys/syscall.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "schema/event_schema.h"
#include "schema/syscall_table_x86_64.h"
#include "schema/value_names.h"

namespace {

// X makes both members from one token, the name by stringizing it and the number by pasting it
// onto SYS_, so the two cannot drift apart.
struct host_call {
  const char* name;
  long nr;
};

// Every system call the host's C library names below 512; the newest may be
// missing from an older library.
#define X(name) host_call{#name, SYS_##name},
// The plain entries need their SYS_ macro to compile, and some, such as SYS_open, do not exist on
// AArch64, so the list needs x86_64 headers. Entries from close_range on drop out when the header
// lacks them. X supplies each trailing comma, so a skipped #ifdef leaves the list well formed.
constexpr host_call k_host_calls[] = {
    X(read) X(write) X(open) X(close) X(stat) X(fstat) X(lstat) X(poll) X(lseek) X(mmap) X(mprotect) X(munmap)
    X(brk) X(rt_sigaction) X(rt_sigprocmask) X(rt_sigreturn) X(ioctl) X(pread64) X(pwrite64) X(readv) X(writev)
    X(access) X(pipe) X(select) X(sched_yield) X(mremap) X(msync) X(mincore) X(madvise) X(shmget) X(shmat)
    X(shmctl) X(dup) X(dup2) X(pause) X(nanosleep) X(getitimer) X(alarm) X(setitimer) X(getpid) X(sendfile)
    X(socket) X(connect) X(accept) X(sendto) X(recvfrom) X(sendmsg) X(recvmsg) X(shutdown) X(bind) X(listen)
    X(getsockname) X(getpeername) X(socketpair) X(setsockopt) X(getsockopt) X(clone) X(fork) X(vfork) X(execve)
    X(exit) X(wait4) X(kill) X(uname) X(semget) X(semop) X(semctl) X(shmdt) X(msgget) X(msgsnd) X(msgrcv)
    X(msgctl) X(fcntl) X(flock) X(fsync) X(fdatasync) X(truncate) X(ftruncate) X(getdents) X(getcwd) X(chdir)
    X(fchdir) X(rename) X(mkdir) X(rmdir) X(creat) X(link) X(unlink) X(symlink) X(readlink) X(chmod) X(fchmod)
    X(chown) X(fchown) X(lchown) X(umask) X(gettimeofday) X(getrlimit) X(getrusage) X(sysinfo) X(times)
    X(ptrace) X(getuid) X(syslog) X(getgid) X(setuid) X(setgid) X(geteuid) X(getegid) X(setpgid) X(getppid)
    X(getpgrp) X(setsid) X(setreuid) X(setregid) X(getgroups) X(setgroups) X(setresuid) X(getresuid)
    X(setresgid) X(getresgid) X(getpgid) X(setfsuid) X(setfsgid) X(getsid) X(capget) X(capset) X(rt_sigpending)
    X(rt_sigtimedwait) X(rt_sigqueueinfo) X(rt_sigsuspend) X(sigaltstack) X(utime) X(mknod) X(uselib)
    X(personality) X(ustat) X(statfs) X(fstatfs) X(sysfs) X(getpriority) X(setpriority) X(sched_setparam)
    X(sched_getparam) X(sched_setscheduler) X(sched_getscheduler) X(sched_get_priority_max)
    X(sched_get_priority_min) X(sched_rr_get_interval) X(mlock) X(munlock) X(mlockall) X(munlockall) X(vhangup)
    X(modify_ldt) X(pivot_root) X(_sysctl) X(prctl) X(arch_prctl) X(adjtimex) X(setrlimit) X(chroot) X(sync)
    X(acct) X(settimeofday) X(mount) X(umount2) X(swapon) X(swapoff) X(reboot) X(sethostname) X(setdomainname)
    X(iopl) X(ioperm) X(create_module) X(init_module) X(delete_module) X(get_kernel_syms) X(query_module)
    X(quotactl) X(nfsservctl) X(getpmsg) X(putpmsg) X(afs_syscall) X(tuxcall) X(security) X(gettid) X(readahead)
    X(setxattr) X(lsetxattr) X(fsetxattr) X(getxattr) X(lgetxattr) X(fgetxattr) X(listxattr) X(llistxattr)
    X(flistxattr) X(removexattr) X(lremovexattr) X(fremovexattr) X(tkill) X(time) X(futex) X(sched_setaffinity)
    X(sched_getaffinity) X(set_thread_area) X(io_setup) X(io_destroy) X(io_getevents) X(io_submit) X(io_cancel)
    X(get_thread_area) X(lookup_dcookie) X(epoll_create) X(epoll_ctl_old) X(epoll_wait_old) X(remap_file_pages)
    X(getdents64) X(set_tid_address) X(restart_syscall) X(semtimedop) X(fadvise64) X(timer_create)
    X(timer_settime) X(timer_gettime) X(timer_getoverrun) X(timer_delete) X(clock_settime) X(clock_gettime)
    X(clock_getres) X(clock_nanosleep) X(exit_group) X(epoll_wait) X(epoll_ctl) X(tgkill) X(utimes) X(vserver)
    X(mbind) X(set_mempolicy) X(get_mempolicy) X(mq_open) X(mq_unlink) X(mq_timedsend) X(mq_timedreceive)
    X(mq_notify) X(mq_getsetattr) X(kexec_load) X(waitid) X(add_key) X(request_key) X(keyctl) X(ioprio_set)
    X(ioprio_get) X(inotify_init) X(inotify_add_watch) X(inotify_rm_watch) X(migrate_pages) X(openat) X(mkdirat)
    X(mknodat) X(fchownat) X(futimesat) X(newfstatat) X(unlinkat) X(renameat) X(linkat) X(symlinkat)
    X(readlinkat) X(fchmodat) X(faccessat) X(pselect6) X(ppoll) X(unshare) X(set_robust_list) X(get_robust_list)
    X(splice) X(tee) X(sync_file_range) X(vmsplice) X(move_pages) X(utimensat) X(epoll_pwait) X(signalfd)
    X(timerfd_create) X(eventfd) X(fallocate) X(timerfd_settime) X(timerfd_gettime) X(accept4) X(signalfd4)
    X(eventfd2) X(epoll_create1) X(dup3) X(pipe2) X(inotify_init1) X(preadv) X(pwritev) X(rt_tgsigqueueinfo)
    X(perf_event_open) X(recvmmsg) X(fanotify_init) X(fanotify_mark) X(prlimit64) X(name_to_handle_at)
    X(open_by_handle_at) X(clock_adjtime) X(syncfs) X(sendmmsg) X(setns) X(getcpu) X(process_vm_readv)
    X(process_vm_writev) X(kcmp) X(finit_module) X(sched_setattr) X(sched_getattr) X(renameat2) X(seccomp)
    X(getrandom) X(memfd_create) X(kexec_file_load) X(bpf) X(execveat) X(userfaultfd) X(membarrier) X(mlock2)
    X(copy_file_range) X(preadv2) X(pwritev2) X(pkey_mprotect) X(pkey_alloc) X(pkey_free) X(statx)
    X(io_pgetevents) X(rseq) X(pidfd_send_signal) X(io_uring_setup) X(io_uring_enter) X(io_uring_register)
    X(open_tree) X(move_mount) X(fsopen) X(fsconfig) X(fsmount) X(fspick) X(pidfd_open) X(clone3)
#ifdef SYS_close_range
    X(close_range)
#endif
#ifdef SYS_openat2
    X(openat2)
#endif
#ifdef SYS_pidfd_getfd
    X(pidfd_getfd)
#endif
#ifdef SYS_faccessat2
    X(faccessat2)
#endif
#ifdef SYS_process_madvise
    X(process_madvise)
#endif
#ifdef SYS_epoll_pwait2
    X(epoll_pwait2)
#endif
#ifdef SYS_mount_setattr
    X(mount_setattr)
#endif
#ifdef SYS_quotactl_fd
    X(quotactl_fd)
#endif
#ifdef SYS_landlock_create_ruleset
    X(landlock_create_ruleset)
#endif
#ifdef SYS_landlock_add_rule
    X(landlock_add_rule)
#endif
#ifdef SYS_landlock_restrict_self
    X(landlock_restrict_self)
#endif
#ifdef SYS_memfd_secret
    X(memfd_secret)
#endif
#ifdef SYS_process_mrelease
    X(process_mrelease)
#endif
#ifdef SYS_futex_waitv
    X(futex_waitv)
#endif
#ifdef SYS_set_mempolicy_home_node
    X(set_mempolicy_home_node)
#endif
};
#undef X

bool host_names(std::string_view name) {
  for (const host_call& c : k_host_calls)
    if (name == c.name) return true;
  return false;
}

// Checks the mapping both ways. Each host number must give back the host's name, which finds
// missing and misnumbered entries; then each of our names must be known to the host, which finds
// invented ones. The second pass forgives numbers from 436, where close_range begins the calls
// k_host_calls may lack.
TEST(X86_64SyscallTable, NamesAreTheHostsNumbers) {
  for (const host_call& c : k_host_calls) {
    // A number at or past the table size has no slot, so the test stops here and names the call
    // that does not fit.
    ASSERT_LT(c.nr, static_cast<long>(SYSCALL_TABLE_SIZE)) << c.name;
    const char* ours = syscall_name_x86_64(static_cast<uint64_t>(c.nr));
    // A number without a name gives null, and building a std::string from null is undefined, so
    // readable text takes its place in the failure message.
    EXPECT_EQ(std::string(ours ? ours : "(none)"), c.name) << c.nr;
  }
  // No name the host does not have (the newest calls apart).
  for (const name_value* n = syscall_names_x86_64; n->name; ++n)
    EXPECT_TRUE(host_names(n->name) || n->value >= 436) << n->name << " " << n->value;
  // The size itself is the first number past the end, so this tests the bound of the lookup.
  EXPECT_EQ(syscall_name_x86_64(SYSCALL_TABLE_SIZE), nullptr);
  // 335 is below the table size but lies between rseq at 334 and pidfd_send_signal at 424. An
  // unused number inside the range must give null too.
  EXPECT_EQ(syscall_name_x86_64(335), nullptr);  // a gap of the x86_64 numbering
}

// Returns the entry, not its number, so that null can mean not found: 0 is a real number, that of
// read.
const name_value* x86_64_call(std::string_view name) {
  for (const name_value* n = syscall_names_x86_64; n->name; ++n)
    if (name == n->name) return n;
  return nullptr;
}

// The call's number takes no part in the comparison, since the two targets number the same call
// differently.
bool same_route(const syscall_route& a, const syscall_route& b) {
  return a.flags == b.flags && a.enter_event == b.enter_event && a.exit_event == b.exit_event &&
         a.sc_code == b.sc_code;
}

// The tables are joined by name because the numbers differ: read is 0 on x86_64 and 63 on AArch64.
// Each table must be indexed with its own target's number, or routes of unrelated calls would be
// compared.
TEST(X86_64SyscallTable, SharedCallsRouteAsOnAArch64) {
  for (const name_value* a = syscall_names; a->name; ++a) {
    const name_value* x = x86_64_call(a->name);
    // This requires x86_64 to have every AArch64 name. It has to be the fatal form, as the next
    // line dereferences x.
    ASSERT_NE(x, nullptr) << a->name;
    EXPECT_TRUE(same_route(g_syscall_table_x86_64[x->value], g_syscall_table[a->value])) << a->name;
  }
}

bool aarch64_has(std::string_view name) {
  for (const name_value* a = syscall_names; a->name; ++a)
    if (name == a->name) return true;
  return false;
}

// The current exit row of a name (rows kept for old streams are left out).
uint32_t exit_row_of(std::string_view name) {
  // Exit events have odd codes (3 for open, 67 for stat), so the search starts at 1 and steps over
  // the even ones. The first row not flagged EVF_OLD wins.
  for (uint32_t code = 1; code < PPM_EVENT_MAX; code += 2)
    if (name == g_event_info[code].name && !(g_event_info[code].flags & EVF_OLD))
      return code;
  // The search starts at 1, so 0 can only mean no row. A route without a row also holds 0 as its
  // exit event, which lets the test below compare the two directly.
  return 0;
}

// The event table decides what each route must be. stat has exit row 67, so its route must name 67
// and carry UF_USED; a name without a row must have a route whose exit event, portable code and
// flags are all 0.
TEST(X86_64SyscallTable, CallsOnlyX86_64HasReachTheRowOfTheirName) {
  uint32_t routed = 0;
  for (const name_value* x = syscall_names_x86_64; x->name; ++x) {
    // Numbers from 424 on are shared by both numberings.
    if (aarch64_has(x->name) || x->value >= 424) continue;
    const syscall_route& r = g_syscall_table_x86_64[x->value];
    const uint32_t row = exit_row_of(x->name);
    EXPECT_EQ(r.exit_event, row) << x->name;
    // A nonzero code belongs to calls that go to the generic event, as getpid does with 16. None
    // of the calls checked here may do so.
    EXPECT_EQ(r.sc_code, 0u) << x->name;
    if (row != 0) {
      EXPECT_TRUE(r.flags & UF_USED) << x->name;
      ++routed;
    } else {
      EXPECT_EQ(r.flags, 0u) << x->name;
    }
  }
  // If a row and its route both vanished, the checks above would expect 0 and find 0. The fixed
  // count catches that, and has to change when a row for an x86_64-only call is added or removed.
  EXPECT_EQ(routed, 27u);
}

// The calls the live capture meets all the time, with the rows and flags they
// must have.
TEST(X86_64SyscallTable, EverydayCallsAndTheirRows) {
  struct call_case {
    long nr;
    uint32_t exit_event;
    uint32_t flags;
  };
  // Rows are written as plain codes and calls as the host's SYS_ numbers, so no expected value is
  // read from the table under test. getpid and clock_gettime have no row, hence their zeros.
  const call_case cases[] = {
      {SYS_open, 3, UF_USED | UF_SAMPLING_EXEMPT},    {SYS_creat, 59, UF_USED | UF_SAMPLING_EXEMPT},
      {SYS_openat, 307, UF_USED | UF_SAMPLING_EXEMPT}, {SYS_stat, 67, UF_USED | UF_DROPPING_DISCARD},
      {SYS_lstat, 69, UF_USED | UF_DROPPING_DISCARD}, {SYS_pipe, 61, UF_USED | UF_SAMPLING_EXEMPT},
      {SYS_poll, 81, UF_USED | UF_DROPPING_DISCARD},  {SYS_fork, 225, UF_USED | UF_SAMPLING_EXEMPT},
      {SYS_vfork, 227, UF_USED | UF_SAMPLING_EXEMPT}, {SYS_clone, 223, UF_USED | UF_SAMPLING_EXEMPT},
      {SYS_read, 7, UF_USED},                         {SYS_write, 9, UF_USED},
      {SYS_close, 5, UF_USED | UF_SAMPLING_EXEMPT},   {SYS_connect, 23, UF_USED},
      {SYS_execve, 293, UF_USED | UF_SAMPLING_EXEMPT}, {SYS_getpid, 0, 0},
      {SYS_clock_gettime, 0, 0},
  };
  for (const call_case& c : cases) {
    const syscall_route& r = g_syscall_table_x86_64[c.nr];
    EXPECT_EQ(r.exit_event, c.exit_event) << syscall_name_x86_64(static_cast<uint64_t>(c.nr));
    EXPECT_EQ(r.flags, c.flags) << syscall_name_x86_64(static_cast<uint64_t>(c.nr));
  }
  // A call with no row of its own carries its portable code to the generic
  // event, as on AArch64.
  EXPECT_EQ(g_syscall_table_x86_64[SYS_getpid].sc_code, 16u);
}

}  // namespace
