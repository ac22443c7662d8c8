// The process-creation and program-execution events written by
// f_proc_startupdate, f_sched_prog_exec and f_sched_prog_fork: the whole
// snapshot, the command line from the memory descriptor and from a failed
// execve's arrays, clone flags, control groups, the terminal, the executable
// file's flags, identities, and the drop rules.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fillers/proc.h"
#include "support/proc_harness.h"

namespace {

using pt::nul_joined;
using pt::record;

constexpr uint64_t UDATA = 0x50000000;  // free user memory for system-call arguments
// The tests place their arrays and strings at whole-page distances from UDATA, so one page can be
// unmapped without touching the others.
constexpr uint64_t PG = sim::user_memory::page_size;

// The baseline process that most tests start from; they change one thing and rely on the rest. The
// program file keeps its default owner, root, and the process is user 1000 without capabilities,
// so the file does not count as writable. No terminal is set, which makes tty 0.
sim::process_def shell_def() {
  sim::process_def s;
  s.argv = {"/bin/sh", "-c", "ls -l"};
  s.envp = {"HOME=/home/ann", "TERM=xterm"};
  s.total_vm = 2500;
  s.rss_file = 100;
  s.rss_anon = 200;
  s.rss_shmem = 10;
  s.rss_swap = 7;
  sim::file_def exe;
  exe.path = "/usr/bin/dash";
  exe.ino = 4242;
  exe.mode = abi::S_IFREG_ | 0755;
  exe.ctime = {1700000000, 5};
  exe.mtime = {1600000000, 7};
  s.exe = exe;
  s.cred.uid = s.cred.euid = s.cred.suid = s.cred.fsuid = 1000;
  s.cred.gid = s.cred.egid = s.cred.sgid = s.cred.fsgid = 1001;
  s.cred.cap_permitted = s.cred.cap_effective = 0;
  s.maj_flt = 3;
  s.min_flt = 44;
  s.cgroups = {{abi::cpuset_cgrp_id, "/"}, {abi::cpu_cgrp_id, "/user.slice"}, {abi::cpuacct_cgrp_id, "/user.slice"}};
  s.loginuid = 1000;
  return s;
}

// Writes a NULL-terminated pointer array at at, its strings after it.
void put_strv(task_struct* t, uint64_t at, const std::vector<std::string>& v) {
  // The strings begin after size + 1 slots of 8 bytes, the extra slot being the NULL. For {"prog",
  // "x"} that is at + 24, and the 5 bytes of "prog" put "x" at at + 29.
  uint64_t str = at + 8 * (v.size() + 1);
  for (size_t k = 0; k < v.size(); ++k) {
    t->mm_space->write_struct<uint64_t>(at + 8 * k, str);
    t->mm_space->write_string(str, v[k]);
    str += v[k].size() + 1;
  }
  // Ends the walk over the array. For an empty list this is the only thing written.
  t->mm_space->write_struct<uint64_t>(at + 8 * v.size(), 0);
}

// Gives each test a shell, process 100 under the boot task, and one helper for each way into the
// fillers: system-call exit, exec tracepoint and fork tracepoint.
class ProcStart : public pt::proc_test {
 protected:
  task_struct* shell = nullptr;
  void SetUp() override {
    proc_test::SetUp();
    shell = sim::create_task(100, 100, "sh");
    shell->real_parent = sim::boot_task();
    objs.setup_process(shell, shell_def());
  }
  // Runs the exit path on the parent, so the record describes the shell, while ret only ends up in
  // res. The default argument is the value of the "thread" row in the clone table below.
  record clone_exit(uint32_t type = EVT_CLONE_X, std::vector<uint64_t> args = {0x3d0f00}, int64_t ret = 101) {
    return run_syscall_exit(f_proc_startupdate, type, shell, ret, args);
  }
  // The binprm supplies only the filename. Command line, environment and executable come from the
  // task, which is why exe can stay /bin/sh while filename says /usr/bin/ls.
  record exec_tp(task_struct* t, const std::string& filename = "/usr/bin/ls") {
    linux_binprm* b = objs.make_bprm(filename);
    return run(f_sched_prog_exec, EVT_EXECVE_X, t, [b](filler_args& a) { a.exec_ctx = b; });
  }
  // The parent is the running task and the child travels in the arguments; the record is about the
  // child.
  record fork_tp(task_struct* parent, task_struct* child) {
    return run(f_sched_prog_fork, EVT_CLONE_X, parent, [child](filler_args& a) { a.child_task = child; });
  }
};

TEST_F(ProcStart, CloneExitWritesTheParentsSnapshot) {
  const record r = clone_exit();
  ASSERT_EQ(r.result, FILL_OK);
  // A clone record has 21 parameters. Those that describe a program start, such as env, tty and
  // filename, belong to execve records.
  EXPECT_EQ(r.ev.nparams, 21u);
  EXPECT_EQ(r.i("res"), 101);
  EXPECT_EQ(r.str("exe"), "/bin/sh");
  EXPECT_EQ(r.raw("args"), nul_joined({"-c", "ls -l"}));
  EXPECT_EQ(r.i("tid"), 100);
  EXPECT_EQ(r.i("pid"), 100);
  EXPECT_EQ(r.i("ptid"), 1);
  EXPECT_TRUE(r["cwd"].empty());
  EXPECT_EQ(r.i("fdlimit"), 1024);
  EXPECT_EQ(r.u("pgft_maj"), 3u);
  EXPECT_EQ(r.u("pgft_min"), 44u);
  // Pages times 4: 2500 gives 10000. The resident size adds file, anonymous and shared pages, (100
  // + 200 + 10) * 4 = 1240, and swap is 7 * 4 = 28.
  EXPECT_EQ(r.u("vm_size"), 10000u);
  EXPECT_EQ(r.u("vm_rss"), 1240u);
  EXPECT_EQ(r.u("vm_swap"), 28u);
  EXPECT_EQ(r.str("comm"), "sh");
  EXPECT_EQ(r.raw("cgroups"), nul_joined({"cpuset=/", "cpu=/user.slice", "cpuacct=/user.slice"}));
  // These are the event's own flag bits and not the kernel's: the system call was given 0x3d0f00.
  EXPECT_EQ(r.u("flags"), 0x280ba03u);
  EXPECT_EQ(r.u("uid"), 1000u);
  EXPECT_EQ(r.u("gid"), 1001u);
  EXPECT_EQ(r.i("vtid"), 100);
  EXPECT_EQ(r.i("vpid"), 100);
  EXPECT_EQ(r.u("pidns_init_start_ts"), 0u);
}

// After a failure the old program is still in place. exe, args, env and filename therefore come
// from the call's user-space arguments, while ids, file and credentials describe the shell as it
// runs.
TEST_F(ProcStart, FailedExecveDescribesTheRunningProgramAndTheNameItTried) {
  shell->mm_space->write_string(UDATA, "/nonexistent");
  put_strv(shell, UDATA + PG, {"/nonexistent", "a", "b c"});
  put_strv(shell, UDATA + 2 * PG, {"X=1"});
  const record r = run_syscall_exit(f_proc_startupdate, EVT_EXECVE_X, shell, -2,
                                    {UDATA, UDATA + PG, UDATA + 2 * PG});
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.ev.nparams, 31u);
  EXPECT_EQ(r.i("res"), -2);
  // The tried argv[0], not the /bin/sh in the shell's own argument area.
  EXPECT_EQ(r.str("exe"), "/nonexistent");
  EXPECT_EQ(r.raw("args"), nul_joined({"a", "b c"}));
  EXPECT_EQ(r.u("fdlimit"), 1024u);
  EXPECT_EQ(r.raw("env"), nul_joined({"X=1"}));
  EXPECT_EQ(r.u("tty"), 0u);
  EXPECT_EQ(r.i("vpgid"), 100);
  EXPECT_EQ(r.u("loginuid"), 1000u);
  EXPECT_EQ(r.u("flags"), 0u);  // root's 0755 file, no capabilities
  EXPECT_EQ(r.u("cap_inheritable"), 0u);
  EXPECT_EQ(r.u("cap_permitted"), 0u);
  EXPECT_EQ(r.u("cap_effective"), 0u);
  EXPECT_EQ(r.u("exe_ino"), 4242u);
  // Seconds and nanoseconds are joined into one count: 1700000000 * 10^9 + 5.
  EXPECT_EQ(r.u("exe_ino_ctime"), 1700000000000000005ull);
  EXPECT_EQ(r.u("exe_ino_mtime"), 1600000000000000007ull);
  EXPECT_EQ(r.u("uid"), 1000u);
  EXPECT_EQ(r.str("trusted_exepath"), "/usr/bin/dash");
  EXPECT_EQ(r.i("pgid"), 100);
  EXPECT_EQ(r.u("gid"), 1001u);
  EXPECT_EQ(r.str("filename"), "/nonexistent");
}

// execveat has a directory descriptor in front, so argv sits in slot 2 and envp in slot 3, one
// further than for execve. Reading execve's slots would take the path for argv.
TEST_F(ProcStart, FailedExecveatUsesItsOwnArgumentSlotsAndHasNoFilename) {
  put_strv(shell, UDATA + PG, {"prog", "x"});
  put_strv(shell, UDATA + 2 * PG, {"A=b"});
  const record r = run_syscall_exit(f_proc_startupdate, EVT_EXECVEAT_X, shell, -13,
                                    {3, UDATA, UDATA + PG, UDATA + 2 * PG, 0});
  ASSERT_EQ(r.result, FILL_OK);
  // One parameter fewer than execve's 31, because the trailing filename is absent.
  EXPECT_EQ(r.ev.nparams, 30u);
  EXPECT_EQ(r.str("exe"), "prog");
  EXPECT_EQ(r.raw("args"), nul_joined({"x"}));
  EXPECT_EQ(r.raw("env"), nul_joined({"A=b"}));
  EXPECT_EQ(r.u("gid"), 1001u);
}

TEST_F(ProcStart, ExecTracepointWritesTheNewProgram) {
  // Puts the shell in another process group, so that vpgid and pgid can be told apart from its own
  // id 100.
  shell->pgrp_leader = sim::boot_task();
  const record r = exec_tp(shell, "/usr/bin/ls");
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.i("res"), 0);
  EXPECT_EQ(r.str("exe"), "/bin/sh");
  EXPECT_EQ(r.raw("args"), nul_joined({"-c", "ls -l"}));
  EXPECT_EQ(r.raw("env"), nul_joined({"HOME=/home/ann", "TERM=xterm"}));
  EXPECT_EQ(r.i("vpgid"), 1);
  EXPECT_EQ(r.i("pgid"), 1);
  EXPECT_EQ(r.str("trusted_exepath"), "/usr/bin/dash");
  EXPECT_EQ(r.str("filename"), "/usr/bin/ls");
}

TEST_F(ProcStart, ExecveSuccessAtSystemCallExitIsSkipped) {
  const record r = run_syscall_exit(f_proc_startupdate, EVT_EXECVE_X, shell, 0, {UDATA, 0, 0});
  // The exec tracepoint has already written the successful start; a second record here would
  // report it twice.
  EXPECT_EQ(r.result, FILL_SKIP);
}

TEST_F(ProcStart, ARecordWithoutRoomFailsAtTheParameterThatDoesNotFit) {
  // The last argument limits the room for the record. 60 bytes cannot hold a clone record, nor 150
  // an execve record with its 31 parameters, so the filler has to give up partway.
  EXPECT_EQ(run_syscall_exit(f_proc_startupdate, EVT_CLONE_X, shell, 101, {0}, 60).result, FILL_NO_ROOM);
  linux_binprm* b = objs.make_bprm("/x");
  EXPECT_EQ(run(f_sched_prog_exec, EVT_EXECVE_X, shell, [b](filler_args& a) { a.exec_ctx = b; }, 150).result,
            FILL_NO_ROOM);
}

// ---- Command line from the memory descriptor.

struct cmdline_case {
  const char* name;
  std::vector<std::string> argv;
  std::string exe;
  std::string args;
};

// Checks how the flat argument area is divided: exe is the text up to the first NUL, and args is
// everything behind that NUL, with its own NULs kept.
class Cmdline : public ProcStart, public ::testing::WithParamInterface<cmdline_case> {};

TEST_P(Cmdline, ExeAndArgsSplitTheArgumentArea) {
  const cmdline_case& c = GetParam();
  // Replaces the area the shell got in SetUp; the rest of the baseline stays as it was.
  sim::kernel_objects::set_cmdline(shell, 0x60000000, c.argv);
  const record r = clone_exit();
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.str("exe"), c.exe);
  EXPECT_EQ(r.raw("args"), c.args);
}

// Two strings of this size behind a 10-byte name make 10 + 3001 + 3001 = 6012 bytes, more than the
// 4096 that are kept.
const std::string k_a3000(3000, 'a');
const std::string k_b3000(3000, 'b');

INSTANTIATE_TEST_SUITE_P(
    Areas, Cmdline,
    ::testing::Values(cmdline_case{"single_string", {"/bin/true"}, "/bin/true", ""},
                      cmdline_case{"empty_strings", {"", ""}, "", std::string(1, '\0')},
                      // 10 + 3001 + 1085 = 4096: the second string is cut, and lacks its
                      // NUL to say so.
                      cmdline_case{"over_a_page",
                                   {"/bin/prog", k_a3000, k_b3000},
                                   "/bin/prog",
                                   k_a3000 + std::string(1, '\0') + std::string(1085, 'b')}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(ProcStart, AnEmptyOrUnreadableArgumentAreaGivesEmptyExeAndArgs) {
  // arg_end is still non-zero, so this does not fall under the rule that drops events without an
  // argument area.
  shell->mm->arg_end = shell->mm->arg_start;  // empty, but present
  record r = clone_exit();
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_TRUE(r["exe"].empty() || r.str("exe").empty());
  EXPECT_TRUE(r["args"].empty());

  sim::kernel_objects::set_cmdline(shell, 0x60000000, {"/bin/sh", "-i"});
  // Only the first 16 bytes are made non-resident, but they hold the whole command line. The read
  // fails, and the event is still written with both parameters empty.
  shell->mm_space->set_resident(0x60000000, 16, false);  // a probe cannot bring it in
  r = clone_exit();
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.str("exe"), "");
  EXPECT_TRUE(r["args"].empty());
}

TEST_F(ProcStart, ExecEnvironmentOverAPageIsCut) {
  sim::kernel_objects::set_environ(shell, 0x61000000, {std::string(5000, 'e')});
  const record r = exec_tp(shell);
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r["env"].len, 4096u);
  EXPECT_EQ(r.raw("env"), std::string(4096, 'e')) << "a page of it, without the NUL of a whole one";
}

// ---- Command line from a failed execve's pointer arrays.

TEST_F(ProcStart, FailedExecveArgvWalk) {
  // argv = NULL
  record r = run_syscall_exit(f_proc_startupdate, EVT_EXECVE_X, shell, -14, {UDATA, 0, 0});
  // Null arrays are no reason to drop the event; the parameters are simply empty.
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.str("exe"), "");
  EXPECT_TRUE(r["args"].empty());
  EXPECT_TRUE(r["env"].empty());

  // The third slot lies on an unmapped page: the first two strings only.
  const uint64_t arr = UDATA + 4 * PG - 16;
  // The array starts 16 bytes before a page boundary, so two 8-byte slots fit and the third would
  // be the first bytes of the page unmapped below. The strings lie four pages further on and stay
  // readable.
  shell->mm_space->write_struct<uint64_t>(arr, UDATA + 8 * PG);
  shell->mm_space->write_struct<uint64_t>(arr + 8, UDATA + 8 * PG + 16);
  shell->mm_space->write_string(UDATA + 8 * PG, "first");
  shell->mm_space->write_string(UDATA + 8 * PG + 16, "second");
  shell->mm_space->unmap(UDATA + 4 * PG, PG);
  r = run_syscall_exit(f_proc_startupdate, EVT_EXECVE_X, shell, -14, {UDATA, arr, 0});
  // A slot that cannot be read ends the walk like a NULL would, and the strings gathered so far
  // are kept.
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.str("exe"), "first");
  EXPECT_EQ(r.raw("args"), nul_joined({"second"}));

  // A slot whose string cannot be read is skipped; the walk goes on.
  const uint64_t arr2 = UDATA + 10 * PG;
  // Four slots: a good string, a pointer into unmapped memory, another good string, and the NULL.
  shell->mm_space->write_struct<uint64_t>(arr2, UDATA + 8 * PG);
  shell->mm_space->write_struct<uint64_t>(arr2 + 8, 0x7000000000ull);  // unmapped
  shell->mm_space->write_struct<uint64_t>(arr2 + 16, UDATA + 8 * PG + 16);
  shell->mm_space->write_struct<uint64_t>(arr2 + 24, 0);
  r = run_syscall_exit(f_proc_startupdate, EVT_EXECVE_X, shell, -14, {UDATA, arr2, arr2});
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.str("exe"), "first");
  EXPECT_EQ(r.raw("args"), nul_joined({"second"}));
  // The same array was passed as envp. Nothing is split off an environment, so "first" shows up
  // here while the command line moved it into exe.
  EXPECT_EQ(r.raw("env"), nul_joined({"first", "second"}));
}

// Four whole strings take 4000 bytes. The fifth is cut to the 96 left, 95 letters and a NUL, and
// the other five are never reached.
TEST_F(ProcStart, AccumulatedArraysStopAtOnePage) {
  std::vector<std::string> many(10, std::string(999, 'z'));  // 10 x 1000 bytes
  put_strv(shell, UDATA + PG, many);
  char page[SCRATCH_SIZE];
  uint32_t n = 0;
  {
    // The walk reads the user memory of the current task, so the shell has to be current for the
    // call. The block ends that before the checks.
    sim::run_as as(shell, 0);
    n = accumulate_argv_or_env(UDATA + PG, page);
  }
  EXPECT_EQ(n, 4096u);
  EXPECT_EQ(page[4095], '\0');
  EXPECT_EQ(std::string(page, 1000), std::string(999, 'z') + std::string(1, '\0'));
  // The first byte of the fifth string: a string that does not fit is cut, not left out.
  EXPECT_EQ(page[4000], 'z');
}

// ---- Clone flags at system-call exit.

struct clone_case {
  const char* name;
  uint32_t type;
  uint64_t arg0;
  bool in_container;
  bool children_ns;  // pid_ns_for_children is a new namespace
  uint32_t flags;
};

class CloneFlags : public ProcStart, public ::testing::WithParamInterface<clone_case> {};

TEST_P(CloneFlags, Encoded) {
  const clone_case& c = GetParam();
  if (c.in_container) {
    pid_namespace* ns = sim::create_pid_namespace(nullptr);
    sim::set_task_pid_ns(shell, ns, 5);
  }
  // Changes only the namespace for future children. The shell itself stays where it is, so its
  // vtid and vpid remain 100 although the container flag is set.
  if (c.children_ns) shell->nsproxy = objs.make_nsproxy(sim::create_pid_namespace(nullptr));
  // arg0 is passed for fork and vfork as well, where it must have no influence on the flags.
  const record r = clone_exit(c.type, {c.arg0});
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.u("flags"), c.flags);
  EXPECT_EQ(r.i("vtid"), c.in_container ? 5 : 100);
  EXPECT_EQ(r.i("vpid"), c.in_container ? 5 : 100);
  EXPECT_EQ(r.i("tid"), 100);
}

// 0x20000000 is added when the caller, or the namespace for its children, is not the initial one.
// "clone_in_container" is that bit plus 0x8000 for CLONE_VM. "thread_with_exit_signal" equals
// "thread" because the low byte is ignored, and "fork_in_container" shows that fork takes nothing
// from its argument slot.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloneFlags,
    ::testing::Values(clone_case{"thread", EVT_CLONE_X, 0x3d0f00, false, false, 0x280ba03},
                      clone_case{"thread_with_exit_signal", EVT_CLONE_X, 0x3d0f00 | abi::SIGNO_CHLD, false, false,
                                 0x280ba03},
                      clone_case{"every_flag", EVT_CLONE_X, 0xffffff00, false, false, 0x1b90ffff},
                      clone_case{"only_dropped_bits", EVT_CLONE_X,
                                 (1ull << 32) | abi::CLONE_PIDFD_ | abi::CLONE_DETACHED_ | 0xff, false, false, 0},
                      clone_case{"fork_in_container", EVT_FORK_X, 0x3d0f00, true, false, 0x20000000},
                      clone_case{"fork_in_init", EVT_FORK_X, 0x3d0f00, false, false, 0},
                      clone_case{"vfork_children_in_new_ns", EVT_VFORK_X, 0, false, true, 0x20000000},
                      clone_case{"clone_in_container", EVT_CLONE_X, abi::CLONE_VM_, true, false, 0x20008000}),
    [](const auto& i) { return std::string(i.param.name); });

// clone3 passes a pointer, so the flags must be read from user memory. The exit signal has its own
// field there and leaves no trace in the result.
TEST_F(ProcStart, Clone3ReadsTheFlagsOfItsStructure) {
  abi::clone_args ca{};
  ca.flags = abi::CLONE_VM_ | abi::CLONE_VFORK_;
  ca.exit_signal = abi::SIGNO_CHLD;
  shell->mm_space->write_struct(UDATA, ca);
  record r = clone_exit(EVT_CLONE3_X, {UDATA, sizeof ca});
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.u("flags"), 0x8008000u);

  // A structure that cannot be read: no kernel flags.
  r = clone_exit(EVT_CLONE3_X, {0x7000000000ull, sizeof ca});
  // The failed read costs only the flags; the record itself is still written.
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.u("flags"), 0u);
}

// A call that returned an error takes its own branch: a missing memory descriptor, which drops the
// event after a successful clone, only leaves the command line empty and the sizes 0.
TEST_F(ProcStart, FailedCloneHasEmptyCommandLineAndNoDescriptorCheck) {
  shell->mm = nullptr;  // not looked at for a failed call
  const record r = clone_exit(EVT_CLONE_X, {0}, -11);
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.i("res"), -11);
  EXPECT_TRUE(r["exe"].empty() || r.str("exe").empty());
  EXPECT_TRUE(r["args"].empty());
  EXPECT_EQ(r.u("vm_size"), 0u);
  EXPECT_EQ(r.u("pidns_init_start_ts"), 0u);
}

TEST_F(ProcStart, IdsAreMappedIntoTheCredentialsNamespace) {
  // Ids 0 to 65535 inside correspond to 100000 to 165535 outside, so the kernel's 100033 is
  // reported as 33. 200 lies below that range and has no counterpart.
  user_namespace* ns = objs.make_user_ns({{0, 100000, 65536}}, {{0, 100000, 65536}});
  sim::cred_def c;
  c.euid = 100000 + 33;
  c.egid = 200;  // not mapped: the overflow id
  c.user_ns = ns;
  shell->cred = objs.make_cred(c);
  shell->loginuid = 7;  // not mapped either
  record r = clone_exit();
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.u("uid"), 33u);
  EXPECT_EQ(r.u("gid"), 65534u);
  r = exec_tp(shell);
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.u("uid"), 33u);
  EXPECT_EQ(r.u("gid"), 65534u);
  // An unmapped login id becomes -1, that is 2^32 - 1, and not the overflow id 65534 that gid
  // gets.
  EXPECT_EQ(r.u("loginuid"), 4294967295u);
}

// ---- Drops.

TEST_F(ProcStart, MissingDescriptorOrArgumentAreaDropsTheEvent) {
  // line is the exact log text expected, no_mm picks between a missing descriptor and one without
  // an argument area, and fire runs the filler in question.
  struct drop_case {
    const char* line;
    bool no_mm;
    std::function<record()> fire;
  };
  task_struct* child = sim::create_task(101, 101, "sh");
  child->real_parent = shell;
  const std::vector<drop_case> cases = {
      {"zerka: f_proc_startupdate drop, mm=NULL", true, [&] { return clone_exit(); }},
      {"zerka: f_proc_startupdate drop, mm->arg_end=NULL", false, [&] { return clone_exit(); }},
      {"zerka: 'f_sched_prog_exec' drop, mm=NULL", true, [&] { return exec_tp(shell); }},
      {"zerka: 'f_sched_prog_exec' drop, mm->arg_end=NULL", false, [&] { return exec_tp(shell); }},
      {"zerka: 'f_sched_prog_fork' drop, mm=NULL", true, [&] { return fork_tp(shell, child); }},
      {"zerka: 'f_sched_prog_fork' drop, mm->arg_end=NULL", false, [&] { return fork_tp(shell, child); }},
  };
  mm_struct* mm = shell->mm;
  mm_struct* no_args = objs.make_mm();
  for (const drop_case& c : cases) {
    SCOPED_TRACE(c.line);
    // Empties the log for each case, so that the size check below counts this drop's line only.
    sim::clear_log();
    // Shell and child get the same value, so the fork cases hold whichever of the two tasks the
    // filler looks at.
    shell->mm = child->mm = c.no_mm ? nullptr : no_args;
    // A marker: the filler must have overwritten the first byte with 0 by the time it reports the
    // drop.
    scratch[0] = 'x';
    const record r = c.fire();
    EXPECT_EQ(r.result, FILL_CORRUPT);
    EXPECT_EQ(scratch[0], 0);
    const auto log = sim::log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, c.line);
    EXPECT_EQ(log[0].level, 6);
  }
  shell->mm = mm;
}

// ---- Control groups.

TEST_F(ProcStart, ControlGroupList) {
  // "io" missing: the list stops after cpuacct.
  shell->cgroups = objs.make_css_set({{abi::cpuset_cgrp_id, "/"},
                                      {abi::cpu_cgrp_id, "/a"},
                                      {abi::cpuacct_cgrp_id, "/a"},
                                      {abi::memory_cgrp_id, "/a"}});
  // memory has a group too but comes after io in the fixed order, so it is lost with it.
  EXPECT_EQ(clone_exit().raw("cgroups"), nul_joined({"cpuset=/", "cpu=/a", "cpuacct=/a"}));

  // A path that cannot be resolved is "NA".
  shell->cgroups = objs.make_css_set({{abi::cpuset_cgrp_id, "!"}, {abi::cpu_cgrp_id, "/b"}});
  // "!" makes the simulated path lookup fail. Unlike missing state, this does not end the list:
  // cpu still follows.
  EXPECT_EQ(clone_exit().raw("cgroups"), nul_joined({"cpuset=NA", "cpu=/b"}));

  // No state for the first controller: an empty list.
  shell->cgroups = objs.make_css_set({{abi::cpu_cgrp_id, "/b"}});
  EXPECT_TRUE(clone_exit()["cgroups"].empty());
  shell->cgroups = nullptr;
  // A task without any set of groups is treated like one whose first controller has no state; the
  // event is not dropped.
  EXPECT_TRUE(clone_exit()["cgroups"].empty());
}

TEST_F(ProcStart, ControlGroupListStopsBeforeTheFirstEntryThatDoesNotFit) {
  // The order matters: it is the order in which the filler walks the controllers, and the expected
  // list is cut at the same place.
  static const char* names[] = {"cpuset",     "cpu",      "cpuacct", "io",   "memory", "devices", "freezer",
                                "net_cls", "perf_event", "net_prio", "hugetlb", "pids", "rdma"};
  std::vector<std::pair<int, std::string>> groups;
  const std::string long_path = "/" + std::string(600, 'p');
  for (int id = 0; id < abi::CGROUP_SUBSYS_COUNT; ++id) groups.push_back({id, long_path});
  shell->cgroups = objs.make_css_set(groups);
  std::vector<std::string> expect;
  size_t used = 0;
  for (const char* n : names) {
    const std::string e = std::string(n) + "=" + long_path;
    // An entry costs its text plus a NUL: "cpuset=" and a 601-byte path take 609. The first six
    // come to 3649, and freezer's 610 would make 4259, so the list ends after devices.
    if (used + e.size() + 1 > 4096) break;
    used += e.size() + 1;
    expect.push_back(e);
  }
  // Makes sure the list really is cut; if all 13 entries fitted, the test would prove nothing.
  ASSERT_LT(expect.size(), 13u);
  const record r = clone_exit();
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.raw("cgroups"), nul_joined(expect));
}

// "cpu=/abc" is 8 characters and a NUL, so 9 bytes are enough and 8 are not. "cpu=NA" needs 7 in
// the same way.
TEST_F(ProcStart, AppendCgroupChangesNothingWhenTheEntryDoesNotFit) {
  // The entry and its NUL at exactly the space, and one byte short, for a
  // path and for one that cannot be resolved ("NA").
  struct fit_case {
    const char* path;
    int available;
    int result;
    const char* entry;  // with its NUL, when appended
  } cases[] = {
      {"/abc", 9, 0, "cpu=/abc"}, {"/abc", 8, 1, nullptr}, {"/abc", 4, 1, nullptr}, {"/abc", 0, 1, nullptr},
      {"!", 7, 0, "cpu=NA"},      {"!", 6, 1, nullptr},    {"!", 4, 1, nullptr},
  };
  for (const fit_case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + std::to_string(c.available));
    shell->cgroups = objs.make_css_set({{abi::cpu_cgrp_id, c.path}});
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    // append_cgroup takes no task and works on the current one, so the shell has to be current,
    // with its new groups already in place.
    sim::run_as as(shell, 0);
    int available = c.available;
    // The result is 0 when the entry was added and 1 when it was not. The space left is passed by
    // pointer, lowered on success and untouched otherwise, so a caller can go on from it.
    EXPECT_EQ(append_cgroup("cpu", abi::cpu_cgrp_id, buf, &available), c.result);
    if (c.entry) {
      const size_t n = std::strlen(c.entry) + 1;
      EXPECT_EQ(available, c.available - static_cast<int>(n));
      EXPECT_EQ(std::string(buf, n), std::string(c.entry, n));
    } else {
      EXPECT_EQ(available, c.available);
    }
  }
}

// ---- The controlling terminal.

TEST_F(ProcStart, ControllingTerminal) {
  // A terminal number holds the major in bits 8 to 19, the low 8 bits of the minor below it and
  // the rest of the minor from bit 20 up. tty1 is 4 << 8 | 1 = 0x401. For pts300, 300 = 0x12c
  // splits into 0x2c and 0x100000, which with major 0x88 gives 0x10882c.
  struct tty_case {
    const char* name;
    std::optional<sim::tty_def> tty;
    uint32_t want;
  };
  sim::tty_def pts3;
  pts3.index = 3;
  sim::tty_def tty1;
  tty1.major = abi::TTY_MAJOR;
  tty1.minor_start = 1;
  sim::tty_def pts300;
  pts300.index = 300;
  // This and the next two break one step each on the way from the task to the terminal's driver.
  // Any failed read has to give 0 and not a number made from half the data.
  sim::tty_def no_signal_tty = pts3;
  no_signal_tty.signal_tty_unreadable = true;
  sim::tty_def no_tty = pts3;
  no_tty.tty_unreadable = true;
  sim::tty_def no_driver = pts3;
  no_driver.driver_unreadable = true;
  const std::vector<tty_case> cases = {
      {"none", std::nullopt, 0},
      {"pts3", pts3, 0x8803},
      {"tty1", tty1, 0x401},
      {"pts300", pts300, 0x10882c},
      {"signal_tty_unreadable", no_signal_tty, 0},
      {"tty_unreadable", no_tty, 0},
      {"driver_unreadable", no_driver, 0},
  };
  for (const tty_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each round, so one case's terminal does not carry over into the next.
    sim::process_def s = shell_def();
    s.tty = c.tty;
    objs.setup_process(shell, s);
    const record r = exec_tp(shell);
    ASSERT_EQ(r.result, FILL_OK);
    EXPECT_EQ(r.u("tty"), c.want);
  }
}

// ---- The executable file.

struct exe_case {
  const char* name;
  sim::file_def file;
  bool root = false;  // the task runs as root with every capability
  uint32_t flags;
  std::string path;
};

// By default a file of root that others may read and run but not write. The shell, user 1000, gets
// flag 0 for it, so each table row needs to name only its difference.
sim::file_def exe_file(const std::string& path, uint32_t mode = abi::S_IFREG_ | 0755, uint32_t uid = 0) {
  sim::file_def f;
  f.path = path;
  f.ino = 77;
  f.mode = mode;
  f.uid = uid;
  f.gid = uid;
  return f;
}

sim::file_def with_overlay(sim::file_def f, sim::overlay_layer l) {
  f.overlay = l;
  return f;
}
sim::file_def with_path_failing(sim::file_def f) {
  f.d_path_fails = true;
  return f;
}
// The permission test cannot read the file's ACL without blocking: it
// answers -ECHILD for anyone but the owner, and the ownership test decides.
sim::file_def with_uncached_acl(sim::file_def f) {
  f.acl_uncached = true;
  return f;
}

class ExeFile : public ProcStart, public ::testing::WithParamInterface<exe_case> {};

// Besides the values, checks that the filler gives back what it takes: the file's reference count
// and the credentials' usage must be the same after the event as before.
TEST_P(ExeFile, FlagsAndPath) {
  const exe_case& c = GetParam();
  sim::process_def s = shell_def();
  s.exe = c.file;
  if (c.root) {
    s.cred = sim::cred_def{};
    // All 64 bits are set on purpose. The event keeps only the low 38, 0x3fffffffff, so bits
    // without a capability behind them are masked off.
    s.cred.cap_effective = ~0ull;
  }
  objs.setup_process(shell, s);
  // Fetched before the event, so that the count checked afterwards is that of the very file the
  // filler looked at.
  file* exe = shell->mm->exe_file.load();
  const long usage_before = sim::cred_usage(shell->cred);
  const record r = exec_tp(shell);
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.u("flags"), c.flags);
  EXPECT_EQ(r.str("trusted_exepath"), c.path);
  EXPECT_EQ(r.u("exe_ino"), c.file.no_inode ? 0u : 77u);
  EXPECT_EQ(file_count(exe), 1);  // the filler's reference was dropped
  EXPECT_EQ(sim::cred_usage(shell->cred), usage_before);
  EXPECT_EQ(r.u("cap_effective"), c.root ? 0x3fffffffffull : 0u);
}

// A file a hundred directories down: d_path names it whole.
std::string deep_path() {
  std::string p;
  for (int k = 0; k < 100; ++k) p += "/d";
  return p + "/prog";
}

// A file whose dentry has no inode: the inode number and flags fall back to 0, but the path can
// still be named.
sim::file_def no_inode_file() {
  sim::file_def f = exe_file("/opt/x");
  f.no_inode = true;
  return f;
}

// The flag means "can be made writable": "own_file" has mode 0555 and still gets it through
// ownership alone. With an uncached ACL even mode 0777 does not count for a stranger, while root
// passes as owner by capability. In "path_over_a_page" the path is 4096 characters, so with its
// NUL it no longer fits a page and comes out empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExeFile,
    ::testing::Values(
        exe_case{"others_file", exe_file("/usr/bin/dash"), false, 0, "/usr/bin/dash"},
        exe_case{"own_file", exe_file("/home/ann/a.out", abi::S_IFREG_ | 0555, 1000), false,
                 PPM_EXE_WRITABLE, "/home/ann/a.out"},
        exe_case{"world_writable", exe_file("/tmp/x", abi::S_IFREG_ | 0777), false, PPM_EXE_WRITABLE, "/tmp/x"},
        exe_case{"root_overrides", exe_file("/usr/bin/dash"), true, PPM_EXE_WRITABLE, "/usr/bin/dash"},
        exe_case{"memfd", exe_file("memfd:payload", abi::S_IFREG_ | 0777), false,
                 PPM_EXE_WRITABLE | PPM_EXE_FROM_MEMFD, "/memfd:payload (deleted)"},
        exe_case{"overlay_lower", with_overlay(exe_file("/bin/app"), sim::overlay_layer::lower), false,
                 PPM_EXE_LOWER_LAYER, "/bin/app"},
        exe_case{"overlay_upper", with_overlay(exe_file("/bin/app"), sim::overlay_layer::upper), false,
                 PPM_EXE_UPPER_LAYER, "/bin/app"},
        exe_case{"path_fails", with_path_failing(exe_file("/bin/app")), false, 0, ""},
        exe_case{"acl_blocks_for_others", with_uncached_acl(exe_file("/tmp/x", abi::S_IFREG_ | 0777)), false, 0,
                 "/tmp/x"},
        exe_case{"acl_blocks_root_owns_by_capability",
                 with_uncached_acl(exe_file("/srv/x", abi::S_IFREG_ | 0755, 2000)), true, PPM_EXE_WRITABLE, "/srv/x"},
        exe_case{"no_inode", no_inode_file(), false, 0, "/opt/x"},
        exe_case{"deep_path", exe_file(deep_path()), false, 0, deep_path()},
        exe_case{"path_over_a_page", exe_file("/" + std::string(4095, 'n')), false, 0, ""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(ProcStart, NoExecutableFileOrOneBeingReleasedGivesDefaults) {
  for (bool releasing : {false, true}) {
    SCOPED_TRACE(releasing ? "being released" : "none");
    if (releasing) {
      objs.setup_process(shell, shell_def());
      // A count of 0 means the file is on its way out. The filler may take a reference only while
      // the count is not 0, so it must treat this file as absent.
      shell->mm->exe_file.load()->refs = 0;
    } else {
      shell->mm->exe_file.store(nullptr);
    }
    const record r = exec_tp(shell);
    ASSERT_EQ(r.result, FILL_OK);
    EXPECT_EQ(r.u("flags"), 0u);
    EXPECT_EQ(r.u("exe_ino"), 0u);
    EXPECT_EQ(r.u("exe_ino_ctime"), 0u);
    EXPECT_EQ(r.u("exe_ino_mtime"), 0u);
    EXPECT_TRUE(r["trusted_exepath"].empty());
    if (releasing) {
      // Still 0: the filler neither raised the count nor dropped a reference it never got.
      EXPECT_EQ(shell->mm->exe_file.load()->refs, 0);
    }
  }
}

// Calls the layer lookup directly. A null file and a file on an ordinary file system both answer
// "none"; on an overlay the answer is "upper" only with a usable upper inode, and otherwise
// "lower".
TEST_F(ProcStart, OverlayLayerOfFiles) {
  EXPECT_EQ(ppm_get_overlay_layer(nullptr), OVERLAY_NONE);
  EXPECT_EQ(ppm_get_overlay_layer(objs.make_file(exe_file("/a"))), OVERLAY_NONE);
  EXPECT_EQ(ppm_get_overlay_layer(objs.make_file(with_overlay(exe_file("/a"), sim::overlay_layer::lower))),
            OVERLAY_LOWER);
  EXPECT_EQ(ppm_get_overlay_layer(objs.make_file(with_overlay(exe_file("/a"), sim::overlay_layer::upper))),
            OVERLAY_UPPER);
  // An upper dentry whose inode number is 0 does not count.
  sim::file_def zero = with_overlay(exe_file("/a"), sim::overlay_layer::upper);
  zero.upper_ino = 0;
  EXPECT_EQ(ppm_get_overlay_layer(objs.make_file(zero)), OVERLAY_LOWER);
  // A negative dentry on an overlay: lower.
  sim::file_def neg = with_overlay(exe_file("/a"), sim::overlay_layer::upper);
  neg.no_inode = true;
  EXPECT_EQ(ppm_get_overlay_layer(objs.make_file(neg)), OVERLAY_LOWER);
}

// ---- The fork tracepoint.

TEST_F(ProcStart, ForkOfAThreadSharingFiles) {
  task_struct* thread = sim::create_task(102, 100, "sh");
  thread->group_leader = shell;
  thread->real_parent = shell->real_parent;
  // The shared state is what the filler judges by: this tracepoint is given no clone flags.
  sim::share_as_thread(thread, shell);
  const record r = fork_tp(shell, thread);
  ASSERT_EQ(r.result, FILL_OK);
  // The header names the new thread, although the shell was running.
  EXPECT_EQ(r.ev.tid, 102);
  EXPECT_EQ(r.i("res"), 0);
  EXPECT_EQ(r.i("tid"), 102);
  EXPECT_EQ(r.i("pid"), 100);
  // The parent of the whole process, as a thread has the same real parent as its leader. A forked
  // process would show 100 here.
  EXPECT_EQ(r.i("ptid"), 1);
  // Worked out from what thread and shell have in common, so it differs from the 0x280ba03 that
  // the clone call's own flags give at system-call exit.
  EXPECT_EQ(r.u("flags"), 0xa801u);
  EXPECT_EQ(r.str("exe"), "/bin/sh");
  EXPECT_EQ(r.i("vtid"), 102);
  EXPECT_EQ(r.i("vpid"), 100);
}

TEST_F(ProcStart, ForkOfAProcessInAContainer) {
  pid_namespace* ns = sim::create_pid_namespace(nullptr);
  task_struct* init = sim::create_task(500, 500, "cinit");
  sim::set_task_pid_ns(init, ns, 1);
  init->start_time = 123456789;

  // The parent keeps its own fdlimit and control groups; the child has others.
  task_struct* child = sim::create_task(501, 501, "worker");
  child->real_parent = shell;
  // Copies the shell's state first; the lines after it then change single fields in the child, so
  // that each can be traced to parent or child in the record.
  sim::copy_as_fork(objs, child, shell);
  sim::set_task_pid_ns(child, ns, 7);
  child->signal->rlim[abi::RLIMIT_NOFILE].rlim_cur = 50;
  child->cgroups = objs.make_css_set({{abi::cpuset_cgrp_id, "/docker/c1"}});
  child->maj_flt = 1;
  child->min_flt = 2;
  // Kernel ids, not mapped into any namespace.
  sim::cred_def cs;
  // The fork event reports the kernel's own ids: 100033 stays as it is, though the child's
  // namespace would map it to 33 as the other two events do.
  cs.euid = 100033;
  cs.egid = 100034;
  cs.user_ns = objs.make_user_ns({{0, 100000, 65536}}, {{0, 100000, 65536}});
  child->cred = objs.make_cred(cs);
  file* exe = shell->mm->exe_file.load();
  ASSERT_EQ(file_count(exe), 2);  // parent's and child's descriptor

  const record r = fork_tp(shell, child);
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.i("tid"), 501);
  EXPECT_EQ(r.i("pid"), 501);
  EXPECT_EQ(r.i("ptid"), 100);
  // Only the container bit: the child lives in another pid namespace and shares nothing with the
  // shell that would set a further flag.
  EXPECT_EQ(r.u("flags"), 0x20000000u);
  EXPECT_EQ(r.u("uid"), 100033u);
  EXPECT_EQ(r.u("gid"), 100034u);
  EXPECT_EQ(r.i("vtid"), 7);
  EXPECT_EQ(r.i("vpid"), 7);
  // The start time of the container's init, process 1 in the child's namespace, and not that of
  // the boot task.
  EXPECT_EQ(r.u("pidns_init_start_ts"), 123456789u);
  // Taken from the parent: the child's own limit was set to 50 above. The control groups below
  // come from the parent too, while comm and the fault counts are the child's.
  EXPECT_EQ(r.i("fdlimit"), 1024);
  EXPECT_EQ(r.u("pgft_maj"), 1u);
  EXPECT_EQ(r.u("pgft_min"), 2u);
  EXPECT_EQ(r.str("comm"), "worker");
  EXPECT_EQ(r.raw("cgroups"), nul_joined({"cpuset=/", "cpu=/user.slice", "cpuacct=/user.slice"}));
  EXPECT_EQ(r.raw("args"), nul_joined({"-c", "ls -l"}));
  // The filler looked at the file through one of the two descriptors and must have left both
  // references in place.
  EXPECT_EQ(file_count(exe), 2);
}

TEST_F(ProcStart, ForkOfAProcessInTheInitialNamespace) {
  sim::boot_task()->start_time = 987654321;
  task_struct* child = sim::create_task(103, 103, "sh");
  child->real_parent = shell;
  sim::copy_as_fork(objs, child, shell);
  const record r = fork_tp(shell, child);
  ASSERT_EQ(r.result, FILL_OK);
  // The counterpart of the thread case: a copied process shares nothing, so no flag is set.
  EXPECT_EQ(r.u("flags"), 0u);
  EXPECT_EQ(r.u("uid"), 1000u);
  EXPECT_EQ(r.i("vtid"), 103);
  EXPECT_EQ(r.u("pidns_init_start_ts"), 987654321u);
}

// The recorder looks event 223 up in the filler table for the fork
// tracepoint too: the table's filler hands such an event on.
TEST_F(ProcStart, TableFillerHandsTracepointEventsOn) {
  task_struct* child = sim::create_task(104, 104, "sh");
  child->real_parent = shell;
  sim::copy_as_fork(objs, child, shell);
  // The child in the arguments is what marks this as a fork event. Treated as a system-call exit,
  // the record would carry the shell's tid 100 and not 104.
  record r = run(f_proc_startupdate, EVT_CLONE_X, shell, [child](filler_args& a) { a.child_task = child; });
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.i("tid"), 104);
  linux_binprm* b = objs.make_bprm("/bin/x");
  r = run(f_proc_startupdate, EVT_EXECVE_X, shell, [b](filler_args& a) { a.exec_ctx = b; });
  ASSERT_EQ(r.result, FILL_OK);
  // The name can only have come from the binprm, since no system-call arguments were given; this
  // shows that the exec filler did the work.
  EXPECT_EQ(r.str("filename"), "/bin/x");
}

}  // namespace
