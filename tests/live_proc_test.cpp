// zerka capture of a real process tree's life: a command moves into a
// control group of its own, starts a pid namespace, sends itself a signal,
// forks, starts a program with arguments and environment, and exits with
// status 3. The clone, execve, signaldeliver, procexit and switch records
// must carry what it did, field by field, and the values that are the
// host's must be the ones the host reports. They need root and a kernel
// that takes the BPF programs; elsewhere they are skipped with the reason.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "live/session.h"
#include "reader/capfile.h"
#include "reader/render.h"

#include "tests/support/live_harness.h"

namespace {

using namespace live_harness;


// A control group of the test's own, in the pids hierarchy (or the unified
// one): its directory and the path the kernel gives it.
struct control_group {
  std::string dir, path;
  explicit control_group(const std::string& name) {
    for (const char* root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
      const std::string d = std::string(root) + "/" + name;
      if (mkdir(d.c_str(), 0755) == 0) {
        dir = d;
        path = "/" + name;
        return;
      }
    }
  }
  ~control_group() {
    if (!dir.empty()) rmdir(dir.c_str());
  }
};

std::vector<const event*> all(const std::vector<event>& evs, const std::string& name,
                              const std::function<bool(const event&)>& pred) {
  std::vector<const event*> out;
  for (const event& e : evs)
    if (e.name == name && pred(e)) out.push_back(&e);
  return out;
}
const event* one(const std::vector<event>& evs, const std::string& name, const std::function<bool(const event&)>& pred) {
  const auto found = all(evs, name, pred);
  return found.empty() ? nullptr : found.front();
}

// The value of a "name=path\0" list for one controller, or "<none>".
std::string group_of(const std::string& list, const std::string& controller) {
  size_t at = 0;
  while (at < list.size()) {
    const size_t nul = list.find('\0', at);
    const std::string entry = list.substr(at, nul == std::string::npos ? std::string::npos : nul - at);
    if (entry.rfind(controller + "=", 0) == 0) return entry.substr(controller.size() + 1);
    if (nul == std::string::npos) break;
    at = nul + 1;
  }
  return "<none>";
}

// The path /proc/PID/cgroup gave for a controller ("8:pids:/x" -> "/x"),
// or for the unified hierarchy ("0::/x").
std::string proc_group(const std::string& proc_cgroup, const std::string& controller) {
  size_t at = 0;
  std::string unified = "<none>";
  while (at < proc_cgroup.size()) {
    const size_t nl = proc_cgroup.find('\n', at);
    const std::string line = proc_cgroup.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    const size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
    if (c1 != std::string::npos && c2 != std::string::npos) {
      const std::string names = line.substr(c1 + 1, c2 - c1 - 1);
      if (names == controller) return line.substr(c2 + 1);
      if (names.empty()) unified = line.substr(c2 + 1);
    }
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return unified;
}

uint64_t ns_of(const timespec& t) { return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec); }

class LiveProcess : public testing::Test {
 protected:
  void SetUp() override {
    if (!why_not().empty()) GTEST_SKIP() << "skipped: " << why_not();
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "skipped: no /usr/bin/unshare";
  }
  scratch_dir dir;
};

TEST_F(LiveProcess, AProcessTreesLifeFieldByField) {
  control_group cg("zerka-live-proc-" + std::to_string(getpid()));
  ASSERT_FALSE(cg.dir.empty()) << "no control group could be made";
  const std::string d = dir.path;
  // The outer shell joins the group and notes what the host says of it;
  // unshare forks the namespace's init, which traps SIGTERM, sends it to
  // itself, lowers its descriptor limit (which only its process facts tell),
  // notes the limit and its capabilities and runs the program.
  // (Inside the outer shell's double quotes: its $ are escaped.)
  const std::string inner = "trap : TERM; kill -TERM \\$\\$; ulimit -n 1000; ulimit -n > " + d + "/nofile; grep CapEff /proc/self/status > " +
                            d + "/caps; ZK_PROBE=live-proc-42 /bin/sh -c 'exit 3' zk-arg0 second-arg; exit \\$?";
  const std::string outer = "echo $$ > " + cg.dir + "/cgroup.procs || exit 90; cat /proc/self/cgroup > " + d +
                            "/cgroup; exec /usr/bin/unshare --pid --fork --cgroup /bin/sh -c \"" + inner + "\"";
  run_result r = capture(dir, {"--print"}, {"/bin/sh", "-c", outer});
  ASSERT_EQ(r.status, 3) << r.err;  // the command's
  EXPECT_NE(r.err.find("/bin/sh exited with status 3"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("lost"), std::string::npos) << r.err;
  const std::vector<event>& evs = r.events;

  // What the host says.
  const std::string host_group = proc_group(slurp(d + "/cgroup"), cg.dir.find("/pids/") != std::string::npos ? "pids" : "");
  ASSERT_EQ(host_group, cg.path) << slurp(d + "/cgroup");
  const std::string controller = cg.dir.find("/pids/") != std::string::npos ? "pids" : "memory";
  struct stat sh{};
  ASSERT_EQ(stat("/bin/sh", &sh), 0);
  char real_sh[PATH_MAX];
  ASSERT_NE(realpath("/bin/sh", real_sh), nullptr);
  const int64_t nofile = std::strtoll(slurp(d + "/nofile").c_str(), nullptr, 10);
  ASSERT_EQ(nofile, 1000);
  const std::string caps = slurp(d + "/caps");
  // Of the host's set, the capabilities the events know (0 to 37).
  const uint64_t cap_eff = std::strtoull(caps.substr(caps.find(':') + 1).c_str(), nullptr, 16) & ((1ull << 38) - 1);

  // unshare, the host's child of the outer shell.
  const event* unshare = one(evs, "execve", [](const event& e) { return e.at("comm") == "unshare" && e.num("res") == 0; });
  ASSERT_NE(unshare, nullptr);
  // The namespace's init: the clone record of the child that has id 1 there.
  const event* init = one(evs, "clone", [](const event& e) { return e.num("res") == 0 && e.num("vtid") == 1; });
  ASSERT_NE(init, nullptr) << "the init's clone record";
  const int64_t init_tid = init->tid;
  // The program started with the arguments: its thread is the init's child.
  const std::string prog_args("-c\0exit 3\0zk-arg0\0second-arg\0", 29);
  const event* exec = one(evs, "execve", [&](const event& e) {
    return e.num("res") == 0 && e.raw.count("args") && e.raw.at("args") == prog_args;
  });
  ASSERT_NE(exec, nullptr) << "the program's execve record";
  const int64_t prog = exec->tid;
  const event* prog_clone = one(evs, "clone", [&](const event& e) { return e.num("res") == 0 && e.tid == prog; });
  ASSERT_NE(prog_clone, nullptr) << "the program's clone record";
  // The init's own return from the call that made the program (clone,
  // fork or vfork): the program's id in the namespace.
  const event* made = nullptr;
  for (const char* call : {"clone", "fork", "vfork", "clone3"})
    if (!made)
      made = one(evs, call, [&](const event& e) { return e.tid == init_tid && e.num("res") == prog_clone->num("vtid"); });
  ASSERT_NE(made, nullptr) << "the init's return from the fork of the program, " << prog_clone->at("vtid");

  struct field {
    const char* what;
    std::string got, want;
  };
  const std::string pidns = "CLONE_CHILD_IN_PIDNS";
  const std::vector<field> fields = {
      // The init: a host thread of its own, made by unshare, id 1 in its
      // namespace, whose start the namespace's records name.
      {"init ptid", init->at("ptid"), std::to_string(unshare->tid)},
      {"init pid", init->at("pid"), std::to_string(init_tid)},
      {"init vpid", init->at("vpid"), "1"},
      {"init flags", init->at("flags").find(pidns) != std::string::npos ? pidns : init->at("flags"), pidns},
      {"init comm", init->at("comm"), "unshare"},
      {"init exe", init->at("exe"), "/usr/bin/unshare"},
      {"init group", group_of(init->raw.at("cgroups"), controller), cg.path},
      {"init uid", init->at("uid"), std::to_string(getuid())},
      {"init gid", init->at("gid"), std::to_string(getgid())},
      // The program's fork: its parent is the init, its ids there are what
      // the init's call returned, it names the same namespace init.
      {"child ptid", prog_clone->at("ptid"), std::to_string(init_tid)},
      {"child vtid", prog_clone->at("vtid"), prog_clone->at("vpid")},
      {"child vpid", prog_clone->at("vpid"), made->at("res")},
      {"child init start", prog_clone->at("pidns_init_start_ts"), init->at("pidns_init_start_ts")},
      {"child flags", prog_clone->at("flags").find(pidns) != std::string::npos ? pidns : prog_clone->at("flags"), pidns},
      {"child exe", prog_clone->at("exe"), "/bin/sh"},
      {"child args", prog_clone->raw.at("args").substr(0, 12), std::string("-c\0trap : TE", 12)},
      {"child group", group_of(prog_clone->raw.at("cgroups"), controller), cg.path},
      {"parent's vtid", made->at("vtid"), "1"},
      {"parent's flags", made->at("flags").find(pidns) != std::string::npos ? pidns : made->at("flags"), pidns},
      {"parent's init start", made->at("pidns_init_start_ts"), "0"},
      // ... and the rest from the caller's own process block.
      {"parent's exe", made->at("exe"), "/bin/sh"},
      {"parent's args", made->raw.at("args").substr(0, 12), std::string("-c\0trap : TE", 12)},
      {"parent's comm", made->at("comm"), "sh"},
      {"parent's group", group_of(made->raw.at("cgroups"), controller), cg.path},
      {"parent's fdlimit", made->at("fdlimit"), std::to_string(nofile)},
      // The program start, against the host's file and limits.
      {"exec exe", exec->at("exe"), "/bin/sh"},
      {"exec env", exec->raw.at("env").find(std::string("ZK_PROBE=live-proc-42\0", 22)) != std::string::npos ? "has it" : exec->at("env"), "has it"},
      {"exec filename", exec->at("filename"), "/bin/sh"},
      {"exec comm", exec->at("comm"), "sh"},
      {"exec pid", exec->at("pid"), std::to_string(prog)},
      {"exec ptid", exec->at("ptid"), std::to_string(init_tid)},
      {"exec trusted_exepath", exec->at("trusted_exepath"), real_sh},
      {"exec exe_ino", exec->at("exe_ino"), std::to_string(sh.st_ino)},
      {"exec exe_ino_mtime", exec->at("exe_ino_mtime"), std::to_string(ns_of(sh.st_mtim))},
      {"exec exe_ino_ctime", exec->at("exe_ino_ctime"), std::to_string(ns_of(sh.st_ctim))},
      {"exec fdlimit", exec->at("fdlimit"), std::to_string(nofile)},
      {"exec cap_effective", exec->at("cap_effective"), "0x" + [&] {
         char b[32];
         std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(cap_eff));
         return std::string(b);
       }()},
      {"exec uid", exec->at("uid"), std::to_string(getuid())},
      {"exec group", group_of(exec->raw.at("cgroups"), controller), cg.path},
  };
  for (const field& f : fields) EXPECT_EQ(f.got, f.want) << f.what;
  EXPECT_GT(exec->num("vm_size"), 0) << "the new program's memory";
  EXPECT_NE(init->num("pidns_init_start_ts"), 0);

  // The signal the init sent itself: SIGTERM, from id 1 of its namespace.
  const event* sig = one(evs, "signaldeliver", [&](const event& e) { return e.tid == init_tid && e.num("sig") == 15; });
  ASSERT_NE(sig, nullptr) << "the SIGTERM delivery";
  EXPECT_EQ(sig->num("spid"), 1);
  EXPECT_EQ(sig->num("dpid"), init_tid);
  // The program's end reaches the init as SIGCHLD from the program's id there.
  const event* chld = one(evs, "signaldeliver", [&](const event& e) {
    return e.tid == init_tid && e.num("sig") == 17 && e.at("spid") == made->at("res");
  });
  EXPECT_NE(chld, nullptr) << "the SIGCHLD delivery from " << made->at("res");

  // Both ended with status 3.
  for (int64_t tid : {prog, init_tid}) {
    SCOPED_TRACE("procexit of " + std::to_string(tid));
    const event* end = one(evs, "procexit", [&](const event& e) { return e.tid == tid; });
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->num("status"), 3 << 8);
    EXPECT_EQ(end->num("ret"), 3);
    EXPECT_EQ(end->num("sig"), 0);
    EXPECT_EQ(end->num("core"), 0);
    // Neither had children left to hand on.
    EXPECT_EQ(end->num("reaper_tid"), 0);
  }

  // The init waited for the program: it left its CPU, with the figures of
  // its memory, for another thread. Its last switches, on the way out, may
  // come after it let go of its memory and have none.
  const auto switches = all(evs, "switch", [&](const event& e) { return e.tid == init_tid; });
  ASSERT_FALSE(switches.empty()) << "the init's switch records";
  size_t with_memory = 0;
  for (const event* s : switches) {
    EXPECT_NE(s->num("next"), init_tid);
    if (s->num("vm_size") > 0) ++with_memory;
  }
  EXPECT_GT(with_memory, 0u);
}

// With the system-call exits alone, no process record tells the shell's
// process: what its return from the fork says of it (program, arguments,
// limit, groups, figures) comes from the block its record carries.
TEST_F(LiveProcess, AForksReturnTellsTheCallersProcessFromItsOwnBlock) {
  const std::string d = dir.path;
#if defined(__x86_64__)
  const char* const forks = "clone,clone3,fork,vfork";
#else
  const char* const forks = "clone,clone3";  // the generic numbering has no fork or vfork
#endif
  run_result r = capture(dir, {"--tracepoints", "sys_exit", "--syscalls", forks},
                         {"/bin/sh", "-c", "ulimit -n 1000; cat /proc/self/cgroup > " + d + "/cgroup; true"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("lost"), std::string::npos) << r.err;
  const event* ret = nullptr;
  for (const event& e : r.events) {
    EXPECT_TRUE(e.name == "clone" || e.name == "clone3" || e.name == "fork" || e.name == "vfork") << e.name;
    if (e.num("res") > 0) ret = &e;
  }
  ASSERT_NE(ret, nullptr) << r.out;
  EXPECT_EQ(ret->at("exe"), "/bin/sh");
  EXPECT_EQ(ret->raw.at("args"), "-c" + std::string(1, '\0') + "ulimit -n 1000; cat /proc/self/cgroup > " + d +
                                     "/cgroup; true" + std::string(1, '\0'));
  EXPECT_EQ(ret->at("comm"), "sh");
  EXPECT_EQ(ret->num("fdlimit"), 1000);
  EXPECT_GT(ret->num("vm_size"), 0);
  EXPECT_EQ(ret->at("uid"), std::to_string(getuid()));
  // The memory controller's group, as the host names it for the child.
  EXPECT_EQ(group_of(ret->raw.at("cgroups"), "memory"), proc_group(slurp(d + "/cgroup"), "memory"));
}

// Arguments and an environment longer than the page the engine keeps of
// each: what was kept is the start of each, and the list is marked cut (its
// last string lacks its NUL, printed with "..."), never shown as whole.
TEST_F(LiveProcess, ArgumentsAndEnvironmentCutAtAPageAreMarkedCut) {
  // The shell's own arguments are short; it makes the long ones.
  run_result r = capture(dir, {"--print", "--format", "records", "--tracepoints", "sched_process_exec", "--syscalls", "execve"},
                         {"/bin/sh", "-c",
                          "a=$(printf %06000d 0 | tr 0 a); ZK_LONG=$(printf %06000d 0 | tr 0 e) exec /bin/true \"$a\""});
  const std::string arg(6000, 'a');
  EXPECT_EQ(r.status, 0) << r.err;
  const event* ret = one(r.events, "execve", [](const event& e) {
    return e.num("res") == 0 && e.at("exe") == "/bin/true";
  });
  ASSERT_NE(ret, nullptr) << r.err;
  const std::string& args = ret->raw.at("args");
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.find('\0'), std::string::npos) << "one string, cut: " << args.size() << " bytes";
  EXPECT_EQ(args, arg.substr(0, args.size()));
  // Printed as cut.
  EXPECT_TRUE(std::regex_search(r.err, std::regex(" exe=/bin/true args=\"a+\"\\.\\.\\. "))) << r.err.substr(0, 300);
  const std::string& env = ret->raw.at("env");
  ASSERT_FALSE(env.empty());
  EXPECT_NE(env.back(), '\0');
  EXPECT_TRUE(std::regex_search(r.err, std::regex("ZK_LONG=e+\"\\.\\.\\. ")));
  // A whole list ends with its NUL and is printed so.
  const event* env_run = one(r.events, "execve", [](const event& e) {
    return e.num("res") == 0 && e.at("exe") == "/bin/sh";
  });
  ASSERT_NE(env_run, nullptr);
  EXPECT_EQ(env_run->raw.at("args").back(), '\0');
  EXPECT_NE(r.err.find(" exec /bin/true \\\"$a\\\"\\0\" "), std::string::npos) << "the shell's, whole";
}

// A program start that failed tells what it was asked, from the caller's
// arrays: the file name, the arguments and the environment.
TEST_F(LiveProcess, AFailedProgramStartTellsWhatItWasAsked) {
  run_result r = capture(dir, {"--tracepoints", "sys_exit", "--syscalls", "execve"},
                         {"/bin/sh", "-c", "ZK_PROBE=failed-start exec /nonexistent/zk-prog a1 b2"});
  EXPECT_EQ(r.status, 127) << r.err;  // the shell's, for a program not found
  const event* failed = one(r.events, "execve", [](const event& e) { return e.num("res") == -2; });
  ASSERT_NE(failed, nullptr) << r.out;
  EXPECT_EQ(failed->at("exe"), "/nonexistent/zk-prog");
  EXPECT_EQ(failed->raw.at("args"), std::string("a1\0b2\0", 6));
  EXPECT_NE(failed->raw.at("env").find(std::string("ZK_PROBE=failed-start\0", 22)), std::string::npos)
      << failed->at("env");
  EXPECT_EQ(failed->at("filename"), "/nonexistent/zk-prog");
  EXPECT_EQ(failed->at("comm"), "sh");
}

}  // namespace

namespace {

// A program nine pid namespaces deep (each made by an unprivileged user
// namespace, as anyone may) is captured as any other: its start, its calls
// and its end, with nothing refused.
TEST_F(LiveProcess, AProgramNinePidNamespacesDeepIsCaptured) {
  std::vector<std::string> cmd;
  for (int i = 0; i < 9; ++i) cmd.insert(cmd.end(), {"/usr/bin/unshare", "-Urpf"});
  cmd.insert(cmd.end(), {"/bin/sh", "-c", "echo zk-deep > /dev/null"});
  // Whether this host lets nested user namespaces be made at all.
  {
    std::string line;
    for (const std::string& w : cmd) line += "'" + w + "' ";
    if (std::system((line + ">/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << "skipped: this host does not let unshare -Urpf nest 9 deep";
  }
  run_result r = capture(dir, {}, cmd);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("lost"), std::string::npos) << r.err;
  const event* start = one(r.events, "execve", [](const event& e) {
    return e.num("res") == 0 && e.at("exe") == "/bin/sh";
  });
  ASSERT_NE(start, nullptr) << "no start of the deepest program";
  const int64_t tid = start->tid;
  // The deepest program is the init of its namespace.
  const event* born = one(r.events, "clone", [&](const event& e) { return e.tid == tid && e.num("res") == 0; });
  ASSERT_NE(born, nullptr);
  EXPECT_EQ(born->num("vtid"), 1);
  EXPECT_NE(one(r.events, "procexit", [&](const event& e) { return e.tid == tid; }), nullptr);
}

// Signals as the shell met them: a handled SIGUSR1 and its return from the
// handler (rt_sigreturn, which leaves no call number in the registers at its
// exit), then a SIGTERM nothing handles, which the kernel turns into a group
// exit at once: its delivery names SIGTERM and its sender, as the exit does.
TEST_F(LiveProcess, SignalsAsTheyWereDeliveredAndReturnedFrom) {
  run_result r = capture(dir, {}, {"/bin/sh", "-c", "trap ': handled' USR1; kill -USR1 $$; kill -TERM $$; sleep 5"});
  EXPECT_EQ(r.err.find("lost"), std::string::npos) << r.err;
  const event* usr1 = one(r.events, "signaldeliver", [](const event& e) { return e.num("sig") == 10; });
  ASSERT_NE(usr1, nullptr) << r.out;
  const int64_t sh = usr1->tid;
  const event* back = one(r.events, "syscall", [&](const event& e) {
    return e.tid == sh && e.num("nativeID") == SYS_rt_sigreturn && e.ts > usr1->ts;
  });
  EXPECT_NE(back, nullptr) << "no return from the handler";
  const event* term = one(r.events, "signaldeliver", [&](const event& e) { return e.tid == sh && e.ts > usr1->ts; });
  ASSERT_NE(term, nullptr);
  EXPECT_EQ(term->num("sig"), 15);
  EXPECT_EQ(term->num("spid"), sh);
  const event* end = one(r.events, "procexit", [&](const event& e) { return e.tid == sh; });
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->num("sig"), 15);
}

// The figures of a program's mmap are the ones its mapping left: a dynamic
// program's maps grow past what its start had.
TEST_F(LiveProcess, AnMmapTellsTheFiguresItLeft) {
  run_result r = capture(dir, {}, {"/bin/true"});
  EXPECT_EQ(r.status, 0) << r.err;
  const event* start = one(r.events, "execve", [](const event& e) { return e.num("res") == 0; });
  ASSERT_NE(start, nullptr);
  const auto maps = all(r.events, "mmap", [&](const event& e) { return e.tid == start->tid && e.at("res").rfind("0x", 0) == 0; });
  ASSERT_FALSE(maps.empty());
  EXPECT_GT(maps.back()->num("vm_size"), start->num("vm_size"));
  EXPECT_GT(maps.back()->num("vm_size"), maps.front()->num("vm_size"));
}

// A program a shell starts by vfork and execve is named by its own records
// from its start on, however late the shell's return from vfork is read.
TEST_F(LiveProcess, AVforkedProgramKeepsItsOwnName) {
  run_result r = capture(dir, {"--print", "--format=records"}, {"/bin/sh", "-c", "ls / > /dev/null; (sleep 0.1; cat /etc/hostname) > /dev/null & wait"});
  ASSERT_EQ(r.status, 0) << r.err;
  // "TS CPU TID(COMM) NAME ..." lines of the trace.
  std::map<std::string, std::vector<std::string>> names;  // tid -> the names of its lines after its start
  std::map<std::string, std::string> started;             // tid -> the program it started
  size_t at = 0;
  while (at < r.err.size()) {
    const size_t nl = r.err.find('\n', at);
    const std::string line = r.err.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? r.err.size() : nl + 1;
    char tid[32], comm[64], name[64], res[32];
    if (std::sscanf(line.c_str(), "%*s %*s %31[0-9](%63[^)]) %63s %*s %31s", tid, comm, name, res) != 4) continue;
    if (std::string(name) == "execve" && std::string(res) == "res=0") started[tid] = comm;
    else if (started.count(tid)) names[tid].push_back(comm);
  }
  for (const char* program : {"ls", "cat"}) {
    SCOPED_TRACE(program);
    std::string tid;
    for (const auto& [t, p] : started)
      if (p == program) tid = t;
    ASSERT_FALSE(tid.empty()) << "no start of " << program;
    ASSERT_FALSE(names[tid].empty());
    for (const std::string& n : names[tid]) EXPECT_EQ(n, program);
  }
}

}  // namespace
