// The classes of system calls that -e trace=%CLASS names: a few calls every
// strace user knows in each class (and some they know are not), and every
// row of the table a call this host's table has, so a misspelt row is
// caught rather than matching nothing.
#include <gtest/gtest.h>

#include <string>

#include "schema/syscall_classes.h"
#include "schema/syscall_names.h"

namespace {

TEST(SyscallClasses, KnownCallsOfEachClass) {
  struct row {
    const char* cls;
    std::vector<const char*> in, out;
  };
  const row rows[] = {
      {"file", {"open", "openat", "stat", "unlinkat", "execve", "readlink", "chdir"}, {"read", "close", "fstat", "mmap"}},
      {"network", {"socket", "connect", "accept4", "sendto", "recvmsg", "setsockopt"}, {"read", "pipe", "open"}},
      {"process", {"execve", "clone", "clone3", "fork", "exit_group", "wait4", "kill"}, {"getpid", "read", "mmap"}},
      {"signal", {"kill", "rt_sigaction", "rt_sigprocmask", "sigaltstack", "tgkill"}, {"wait4", "execve"}},
      {"memory", {"mmap", "munmap", "brk", "mprotect", "mremap", "madvise"}, {"read", "shmget"}},
      {"desc", {"read", "write", "close", "dup2", "fcntl", "openat", "pipe2", "socket", "mmap"}, {"stat", "open_tree_x", "brk"}},
      {"ipc", {"shmget", "shmat", "semop", "msgsnd", "msgctl"}, {"pipe", "mq_open", "kill"}},
      {"creds", {"getuid", "setuid", "setresgid", "capget", "setgroups"}, {"getpid", "prctl"}},
  };
  for (const row& r : rows) {
    const uint16_t bit = call_class::named(r.cls);
    ASSERT_NE(bit, 0) << r.cls;
    for (const char* c : r.in) EXPECT_TRUE(call_class::of(c) & bit) << c << " in %" << r.cls;
    for (const char* c : r.out) EXPECT_FALSE(call_class::of(c) & bit) << c << " not in %" << r.cls;
  }
  EXPECT_EQ(call_class::named("nosuch"), 0);
}

TEST(SyscallClasses, EveryRowIsACallOfThisHostsTable) {
  for (const call_class::row& r : call_class::ROWS) EXPECT_GE(syscall_nr_of_name_x86_64(r.call), 0) << r.call;
}

// One fact in one place: a call has one row.
TEST(SyscallClasses, NoCallHasTwoRows) {
  for (size_t i = 0; i < std::size(call_class::ROWS); ++i)
    for (size_t j = i + 1; j < std::size(call_class::ROWS); ++j)
      EXPECT_NE(std::string(call_class::ROWS[i].call), call_class::ROWS[j].call);
}

}  // namespace
