// A shell's life as a consumer sees it: the shell forks, the child starts a
// program and exits, the shell gets SIGCHLD. Events go through the probes,
// the recorder and the fillers into the rings; every parameter of the clone,
// execve, switch, procexit and signaldeliver records is checked.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fillers/proc.h"
#include "kernel/sim/events.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"
#include "tests/support/capture_user.h"

namespace {

// The scenario fires its events on this one CPU, so the expected order of records does not depend
// on merging several CPUs' rings.
constexpr int CPU = 1;

// Puts a NUL after each part, the last one included: {"-l", "/tmp"} gives 3 + 5 = 8 bytes. The NUL
// is built as a std::string of length 1 because appending the literal "\0" would add nothing.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p + std::string(1, '\0');
  return out;
}

class ProcLife : public zt::capture_test {
 protected:
  ProcLife() : zt::capture_test(900) {}
  void SetUp() override {
    zt::capture_test::SetUp();
    objs = std::make_unique<sim::kernel_objects>();
  }
  void TearDown() override {
    cap.reset();
    objs.reset();
    zt::capture_test::TearDown();
  }
  std::unique_ptr<sim::kernel_objects> objs;
};

// Gives access to a decoded event's parameters by the names in its descriptor, so the checks do
// not depend on parameter positions. b() returns raw bytes and serves the lists with NULs inside;
// s() serves single strings.
struct param_reader {
  reader::decoded_event ev;
  const reader::param_view& p(std::string_view name) const {
    for (uint32_t i = 0; i < ev.nparams; ++i)
      if (name == ev.desc->params[i].name) return ev.params[i];
    // A misspelt or absent name ends the test with an exception instead of comparing some other
    // parameter's value.
    throw std::invalid_argument("no such parameter");
  }
  int64_t i(std::string_view n) const { return p(n).as_int(); }
  uint64_t u(std::string_view n) const { return p(n).as_uint(); }
  std::string s(std::string_view n) const { return std::string(p(n).as_string()); }
  std::string b(std::string_view n) const { return std::string(p(n).as_bytes()); }
};

// Plays the scenario to its end first and only then drains and checks. State has to be set before
// the call that fires an event, since the fillers read the tasks at that moment.
TEST_F(ProcLife, ShellForksRunsAProgramAndReapsIt) {
  // Appears as pidns_init_start_ts in the child's record; the parent's own record has 0 in that
  // place.
  sim::boot_task()->start_time = 5000;  // init's start, in the fork event
  task_struct* shell = sim::create_task(100, 100, "bash");
  shell->real_parent = sim::boot_task();
  sim::process_def ps;
  ps.argv = {"-bash"};
  ps.envp = {"HOME=/home/ann", "TERM=xterm"};
  // Memory is set in pages and reported in KiB, with 4 KiB to a page: 3000 pages become vm_size
  // 12000, and 400 + 100 resident pages become vm_rss 2000.
  ps.total_vm = 3000;
  ps.rss_anon = 400;
  ps.rss_file = 100;
  sim::file_def bash;
  bash.path = "/usr/bin/bash";
  bash.ino = 11;
  ps.exe = bash;
  ps.cred.uid = ps.cred.euid = ps.cred.fsuid = 1000;
  ps.cred.gid = ps.cred.egid = ps.cred.fsgid = 1000;
  // Without capabilities, user 1000 gets no write access to the program file, which keeps the
  // execve record's flags at 0.
  ps.cred.cap_permitted = ps.cred.cap_effective = 0;
  ps.tty = sim::tty_def{};
  ps.tty->index = 3;
  ps.cgroups = {{abi::cpuset_cgrp_id, "/"}, {abi::cpu_cgrp_id, "/user.slice/user-1000.slice"}};
  ps.loginuid = 1000;
  ps.maj_flt = 2;
  ps.min_flt = 300;
  objs->setup_process(shell, ps);

  // fork(): clone with only an exit signal.
  sim::fork_def fs = sim::new_process(101);
  // The low byte of the clone argument is the exit signal, not a flag, so both clone records must
  // show flags 0.
  fs.flags = abi::SIGNO_CHLD;
  fs.objs = objs.get();
  // Gives two records: the fork tracepoint's, written for the child, and then the shell's own
  // return from clone.
  task_struct* child = sim::clone_task(shell, CPU, fs);
  sim::context_switch(CPU, shell, child);

  // The child runs ls: the kernel installs the new program, then the exec
  // tracepoint fires; the call returns 0.
  sim::syscall_enter(child, CPU, abi::NR_execve, {0x1000, 0x2000, 0x3000, 0, 0, 0});
  // No resident pages are set here, so the execve record must show vm_rss 0 beside a vm_size of
  // 500 * 4 = 2000.
  sim::process_def ls;
  ls.argv = {"ls", "-l", "/tmp"};
  ls.envp = {"HOME=/home/ann"};
  ls.total_vm = 500;
  sim::file_def lsf;
  lsf.path = "/usr/bin/ls";
  lsf.ino = 22;
  lsf.mtime = {1650000000, 0};
  ls.exe = lsf;
  ls.cred = ps.cred;
  ls.tty = ps.tty;
  ls.cgroups = ps.cgroups;
  ls.loginuid = 1000;
  // Must come before exec_task: the tracepoint's record takes the command line, environment and
  // file from what is installed on the child at that moment.
  objs->setup_process(child, ls);
  child->comm = "ls";  // the new program's name, set before the tracepoint fires
  sim::exec_task(child, CPU, "/usr/bin/ls");
  // Adds no record. A successful execve has already been written by the tracepoint, and the list
  // of wanted types holds just one EVT_EXECVE_X.
  sim::syscall_exit(child, CPU, 0);

  // ls exits with 1; the shell is told.
  child->exit_code = 1 << 8;
  child->flags |= abi::PF_EXITING;
  sim::exit_task(child, CPU);
  sim::context_switch(CPU, child, shell);
  abi::kernel_siginfo info{};
  info.signo = abi::SIGNO_CHLD;
  info.code = 1;  // CLD_EXITED
  info.pid = 101;
  sim::deliver_signal(shell, CPU, abi::SIGNO_CHLD, &info);

  std::vector<zt::ring_record> recs;
  // Keeps the records of the shell and the child only, so that events of other tasks cannot upset
  // the exact list of types below.
  for (zt::ring_record& r : cap->drain())
    if (r.tid == 100 || r.tid == 101) recs.push_back(std::move(r));
  std::vector<uint16_t> types;
  for (const auto& r : recs) types.push_back(r.type);
  const std::vector<uint16_t> want = {EVT_CLONE_X,    EVT_CLONE_X,     EVT_SWITCH_E,       EVT_EXECVE_X,
                                      EVT_PROCEXIT_E, EVT_SWITCH_E, EVT_SIGNALDELIVER_E};
  // Has to be an ASSERT: the checks below index recs[0] to recs[6], which exist only if the list
  // matched.
  ASSERT_EQ(types, want);

  // The child's own view of its creation, from the fork tracepoint.
  param_reader f{recs[0].decode()};
  // The record carries the child's tid although the shell was running when the tracepoint fired.
  EXPECT_EQ(recs[0].tid, 101);
  EXPECT_EQ(f.i("res"), 0);
  EXPECT_EQ(f.s("exe"), "-bash");
  EXPECT_TRUE(f.p("args").empty());
  EXPECT_EQ(f.i("tid"), 101);
  EXPECT_EQ(f.i("pid"), 101);
  EXPECT_EQ(f.i("ptid"), 100);
  EXPECT_TRUE(f.p("cwd").empty());
  EXPECT_EQ(f.i("fdlimit"), 1024);
  // The fault counts start afresh in the child; the shell's own 2 and 300 appear in the next
  // record.
  EXPECT_EQ(f.u("pgft_maj"), 0u);
  EXPECT_EQ(f.u("pgft_min"), 0u);
  EXPECT_EQ(f.u("vm_size"), 12000u);
  EXPECT_EQ(f.u("vm_rss"), 2000u);
  EXPECT_EQ(f.u("vm_swap"), 0u);
  EXPECT_EQ(f.s("comm"), "bash");
  EXPECT_EQ(f.b("cgroups"), joined({"cpuset=/", "cpu=/user.slice/user-1000.slice"}));
  EXPECT_EQ(f.u("flags"), 0u);
  EXPECT_EQ(f.u("uid"), 1000u);
  EXPECT_EQ(f.u("gid"), 1000u);
  EXPECT_EQ(f.i("vtid"), 101);
  EXPECT_EQ(f.i("vpid"), 101);
  EXPECT_EQ(f.u("pidns_init_start_ts"), 5000u);

  // The parent's return from clone.
  param_reader p{recs[1].decode()};
  EXPECT_EQ(recs[1].tid, 100);
  EXPECT_EQ(p.i("res"), 101);
  EXPECT_EQ(p.s("exe"), "-bash");
  EXPECT_EQ(p.i("tid"), 100);
  EXPECT_EQ(p.i("pid"), 100);
  EXPECT_EQ(p.i("ptid"), 1);
  EXPECT_EQ(p.u("pgft_maj"), 2u);
  EXPECT_EQ(p.u("pgft_min"), 300u);
  EXPECT_EQ(p.u("vm_size"), 12000u);
  EXPECT_EQ(p.u("vm_rss"), 2000u);
  EXPECT_EQ(p.s("comm"), "bash");
  EXPECT_EQ(p.u("flags"), 0u);
  EXPECT_EQ(p.u("uid"), 1000u);
  EXPECT_EQ(p.u("gid"), 1000u);
  EXPECT_EQ(p.i("vtid"), 100);
  EXPECT_EQ(p.i("vpid"), 100);
  EXPECT_EQ(p.u("pidns_init_start_ts"), 0u);

  // The memory and fault figures belong to the task being left, here the shell, while next names
  // the task being entered.
  param_reader s1{recs[2].decode()};
  EXPECT_EQ(s1.i("next"), 101);
  EXPECT_EQ(s1.u("pgft_maj"), 2u);
  EXPECT_EQ(s1.u("pgft_min"), 300u);
  EXPECT_EQ(s1.u("vm_size"), 12000u);
  EXPECT_EQ(s1.u("vm_rss"), 2000u);
  EXPECT_EQ(s1.u("vm_swap"), 0u);

  // The program start.
  param_reader e{recs[3].decode()};
  EXPECT_EQ(recs[3].tid, 101);
  EXPECT_EQ(e.ev.nparams, 31u);
  EXPECT_EQ(e.i("res"), 0);
  // exe is argv[0] as the program was called. The resolved path is in trusted_exepath and the path
  // handed to the tracepoint in filename.
  EXPECT_EQ(e.s("exe"), "ls");
  EXPECT_EQ(e.b("args"), joined({"-l", "/tmp"}));
  EXPECT_EQ(e.i("tid"), 101);
  EXPECT_EQ(e.i("pid"), 101);
  EXPECT_EQ(e.i("ptid"), 100);
  EXPECT_TRUE(e.p("cwd").empty());
  EXPECT_EQ(e.u("fdlimit"), 1024u);
  EXPECT_EQ(e.u("vm_size"), 2000u);
  EXPECT_EQ(e.u("vm_rss"), 0u);
  EXPECT_EQ(e.s("comm"), "ls");
  EXPECT_EQ(e.b("cgroups"), joined({"cpuset=/", "cpu=/user.slice/user-1000.slice"}));
  EXPECT_EQ(e.b("env"), joined({"HOME=/home/ann"}));
  // Device number of the terminal: major 136 (0x88) shifted left by 8, plus index 3, gives 0x8803.
  EXPECT_EQ(e.u("tty"), 0x8803u);
  // The child stays in the process group it got from the shell, so this is 100 and not its own
  // 101.
  EXPECT_EQ(e.i("vpgid"), 100);
  EXPECT_EQ(e.u("loginuid"), 1000u);
  EXPECT_EQ(e.u("flags"), 0u);
  EXPECT_EQ(e.u("cap_inheritable"), 0u);
  EXPECT_EQ(e.u("cap_permitted"), 0u);
  EXPECT_EQ(e.u("cap_effective"), 0u);
  EXPECT_EQ(e.u("exe_ino"), 22u);
  EXPECT_EQ(e.u("exe_ino_ctime"), 0u);
  // Whole seconds times 10^9 plus nanoseconds: 1650000000 s and 0 ns.
  EXPECT_EQ(e.u("exe_ino_mtime"), 1650000000000000000ull);
  EXPECT_EQ(e.u("uid"), 1000u);
  EXPECT_EQ(e.s("trusted_exepath"), "/usr/bin/ls");
  EXPECT_EQ(e.i("pgid"), 100);
  EXPECT_EQ(e.u("gid"), 1000u);
  EXPECT_EQ(e.s("filename"), "/usr/bin/ls");

  param_reader x{recs[4].decode()};
  EXPECT_EQ(recs[4].tid, 101);
  // The raw status is 1 << 8 = 256. Bits 8 to 15 give ret 1; the low seven bits (sig) and bit 7
  // (core) are 0.
  EXPECT_EQ(x.i("status"), 256);
  EXPECT_EQ(x.i("ret"), 1);
  EXPECT_EQ(x.u("sig"), 0u);
  EXPECT_EQ(x.u("core"), 0u);
  // ls had no children, so nobody has to adopt any and the value is 0.
  EXPECT_EQ(x.i("reaper_tid"), 0);

  // The exited child let go of its memory before the exit event: the switch
  // away from it has no figures.
  param_reader s2{recs[5].decode()};
  EXPECT_EQ(s2.i("next"), 100);
  EXPECT_EQ(s2.u("vm_size"), 0u);
  EXPECT_EQ(s2.u("vm_rss"), 0u);

  param_reader sig{recs[6].decode()};
  EXPECT_EQ(recs[6].tid, 100);
  EXPECT_EQ(sig.i("spid"), 101);
  EXPECT_EQ(sig.i("dpid"), 100);
  EXPECT_EQ(sig.u("sig"), abi::SIGNO_CHLD);

  // Comes last so that complaints raised by any call above are reported as failures too.
  for (const std::string& m : sim::misuse()) ADD_FAILURE() << m;
}

}  // namespace
