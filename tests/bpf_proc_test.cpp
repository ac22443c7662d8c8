// The process events of this host, captured by the BPF programs and played
// in the mirror. A traced child, put in a control group of its own, runs
// unshare, which forks a shell as the init of a new pid namespace; the shell
// runs a program with arguments and environment, sends itself a signal whose
// handler exits with status 3. The raw fork, exec, exit, signal and switch
// records carry what happened, and the engine's clone, execve, procexit,
// signaldeliver and switch records made from them say it field by field.
// Skipped where BPF cannot load.
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fillers/proc.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/proc.h"
#include "live/facts_proc.h"
#include "live/loader.h"
#include "live/proc_player.h"
#include "tests/support/capture_user.h"

namespace {

// Runs a small command tree under BPF tracing on the real kernel and checks the records it leaves,
// first as raw bytes, then after replay. BpfProc::run() forks the child, holds it on a pipe until
// tracing is on, gathers records through the loader's callback and leaves them in records_ in time
// order. Both tests call run() first, since of_kind() and the checks depend on that list and on
// status_. One test reads headers and fact blocks in place through raw; the other feeds the same
// bytes to live::proc_player and checks the decoded ring records.
struct raw {
  int cpu = 0;
  std::vector<uint8_t> bytes;
  const zk_record_header& h() const { return *reinterpret_cast<const zk_record_header*>(bytes.data()); }
  // Fits only records whose payload begins with zk_proc_facts, here the fork and exec kinds;
  // signal, exit and switch records are read through facts().
  const zk_proc_facts& block() const {
    return *reinterpret_cast<const zk_proc_facts*>(bytes.data() + sizeof(zk_record_header));
  }
  // Copies the payload out, so the result does not depend on the buffer's alignment or lifetime. T
  // must match the record's kind, and at least sizeof(T) bytes must follow the header.
  template <class T>
  T facts() const {
    T v;
    std::memcpy(&v, bytes.data() + sizeof(zk_record_header), sizeof v);
    return v;
  }
  // The i-th area of a block (args, env, cgroups, exe path, file name).
  std::string area(int i) const {
    const zk_proc_facts& f = block();
    const uint32_t lens[] = {f.args_len, f.env_len, f.cgroups_len, f.exe_path_len, f.filename_len};
    size_t off = sizeof(zk_record_header) + sizeof(zk_proc_facts);
    // Areas are padded to 8 bytes while lens holds the unpadded lengths. The arguments
    // "/bin/true", "one", "two" take 10 + 4 + 4 = 18 bytes with their NULs, so the next area
    // starts (18 + 7) & ~7 = 24 bytes further on.
    for (int k = 0; k < i; ++k) off += (lens[k] + 7u) & ~7u;
    return std::string(reinterpret_cast<const char*>(bytes.data() + off), lens[i]);
  }
};

// Puts a NUL after each part, the last one included, as argument strings lie in a process: {"one",
// "two"} gives 8 bytes.
std::string joined(std::initializer_list<const char*> parts) {
  std::string out;
  for (const char* p : parts) out += std::string(p) + '\0';
  return out;
}

// The trap has to come first: the init of a pid namespace does not receive signals sent from
// inside it unless it has a handler for them, and $$ is 1 here.
const char* const k_shell =
    "trap 'exit 3' USR1; /bin/true one two; kill -USR1 $$; sleep 5";

class BpfProc : public ::testing::Test {
 protected:
  // Missing privilege or BTF skips the test; any other load failure fails it. In both cases the
  // body does not run but TearDown still does, hence its check for an empty group_.
  void SetUp() override {
    live::loader_config cfg;
    cfg.tracepoints = live::TP_PROCESS_FORK | live::TP_PROCESS_EXIT;
    cfg.process_records = live::PR_ALL;
    res_ = live::loader::open(cfg);
    if (!res_.l) {
      if (res_.kind == live::failure::privilege || res_.kind == live::failure::btf)
        GTEST_SKIP() << "skipped: " << res_.why;
      FAIL() << res_.why;
    }
    group_ = "/sys/fs/cgroup/pids/zerka-proc-test-" + std::to_string(getpid());
    if (mkdir(group_.c_str(), 0755) != 0) GTEST_SKIP() << "skipped: cannot make the control group " << group_;
  }
  void TearDown() override {
    // A control group can be removed only when no process is left in it, which run() ensures by
    // waiting for the child.
    if (!group_.empty()) rmdir(group_.c_str());
  }

  // Runs the command (or body) in a traced child and collects every record.
  void run(const std::function<int()>& body = {}) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    child_ = fork();
    if (child_ == 0) {
      char c;
      close(go[1]);
      if (read(go[0], &c, 1) != 1) _exit(2);
      if (body) _exit(body());
      const char* argv[] = {"unshare", "--pid", "--fork", "/bin/sh", "-c", k_shell, nullptr};
      const char* envp[] = {"ZK_TEST=life", "PATH=/usr/bin:/bin", nullptr};
      execve("/usr/bin/unshare", const_cast<char**>(argv), const_cast<char**>(envp));
      _exit(4);
    }
    close(go[0]);
    std::ofstream(group_ + "/cgroup.procs") << child_ << "\n";
    ASSERT_EQ(res_.l->trace_tree(static_cast<uint32_t>(child_)), 0);
    std::mutex mu;
    ASSERT_EQ(res_.l->start([&](int cpu, std::span<const std::byte> b) {
      raw r;
      r.cpu = cpu;
      const auto* p = reinterpret_cast<const uint8_t*>(b.data());
      r.bytes.assign(p, p + b.size());
      std::lock_guard lk(mu);
      records_.push_back(std::move(r));
    }), 0) << res_.l->why();
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    ASSERT_EQ(waitpid(child_, &status_, 0), child_);
    res_.l->stop();
    for (const zk_cpu_stats& s : res_.l->stats()) EXPECT_EQ(s.lost, 0u);
    // One order for all CPUs: the monotonic clock.
    std::stable_sort(records_.begin(), records_.end(),
                     [](const raw& a, const raw& b) { return a.h().mono_ns < b.h().mono_ns; });
  }

  // The pointers lead into records_, so they hold only while that vector stays unchanged, as it
  // does after run(). Time order is kept.
  std::vector<const raw*> of_kind(uint16_t kind) const {
    std::vector<const raw*> out;
    for (const raw& r : records_)
      if (r.h().kind == kind) out.push_back(&r);
    return out;
  }

  live::open_result res_;
  std::string group_;
  pid_t child_ = 0;
  int status_ = 0;
  std::vector<raw> records_;
};

TEST_F(BpfProc, RawRecordsTellTheCommandsLife) {
  run();
  ASSERT_TRUE(WIFEXITED(status_)) << status_;
  EXPECT_EQ(WEXITSTATUS(status_), 3);
  for (const raw& r : records_) EXPECT_EQ(r.h().size, r.bytes.size());

  // unshare forks the shell as the init of a new pid namespace.
  const raw* shell_fork = nullptr;
  for (const raw* r : of_kind(ZK_REC_PROC_FORK))
    if (r->h().pid == static_cast<uint32_t>(child_)) shell_fork = r;
  ASSERT_NE(shell_fork, nullptr);
  const zk_proc_facts& sh = shell_fork->block();
  EXPECT_EQ(sh.size, shell_fork->bytes.size() - sizeof(zk_record_header));
  EXPECT_EQ(sh.parent_tid, static_cast<uint32_t>(child_));
  EXPECT_EQ(sh.pidns_level, shell_fork->h().pidns_level + 1);
  EXPECT_NE(sh.pidns_inum, shell_fork->h().pidns_inum);
  EXPECT_EQ(sh.vtid, 1u);
  EXPECT_EQ(sh.vpid, 1u);
  EXPECT_EQ(sh.reaper_tid, sh.tid);  // its own namespace's init
  EXPECT_TRUE(sh.flags & ZK_PROCF_MM);
  EXPECT_EQ(shell_fork->area(0).substr(0, 8), std::string("unshare\0", 8));
  const std::string groups = shell_fork->area(2);
  EXPECT_NE(groups.find("pids=/zerka-proc-test-" + std::to_string(getpid()) + '\0'), std::string::npos) << groups;
  EXPECT_EQ(groups.rfind("cpuset=", 0), 0u) << groups;
  const uint32_t shell_tid = sh.tid;

  // The shell starts /bin/true with its arguments and the environment.
  const raw* true_exec = nullptr;
  for (const raw* r : of_kind(ZK_REC_PROC_EXEC))
    if (r->area(4) == "/bin/true") true_exec = r;
  ASSERT_NE(true_exec, nullptr);
  const zk_proc_facts& t = true_exec->block();
  EXPECT_EQ(true_exec->area(0), joined({"/bin/true", "one", "two"}));
  EXPECT_NE(true_exec->area(1).find(std::string("ZK_TEST=life") + '\0'), std::string::npos);
  EXPECT_EQ(true_exec->area(3), "/usr/bin/true");
  struct stat st{};
  ASSERT_EQ(stat("/usr/bin/true", &st), 0);
  EXPECT_EQ(t.exe_ino, st.st_ino);
  EXPECT_EQ(t.exe_mode, st.st_mode);
  EXPECT_EQ(t.exe_mtime_ns, static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + st.st_mtim.tv_nsec);
  EXPECT_TRUE(t.flags & ZK_PROCF_EXE);
  EXPECT_TRUE(t.flags & ZK_PROCF_EXE_PATH);
  EXPECT_EQ(t.pidns_level, sh.pidns_level);
  EXPECT_EQ(t.pidns_inum, sh.pidns_inum);
  EXPECT_EQ(t.parent_tid, shell_tid);
  EXPECT_EQ(t.uid, getuid());
  EXPECT_EQ(t.ns_euid, geteuid());
  EXPECT_STREQ(true_exec->h().comm, "true");

  // The shell hears of /bin/true's end (process 2 of its namespace), then
  // its own signal (from process 1, itself); it exits with status 3.
  bool chld = false, usr1 = false;
  for (const raw* r : of_kind(ZK_REC_SIGNAL)) {
    const auto g = r->facts<zk_signal_facts>();
    if (r->h().tid != shell_tid) continue;
    EXPECT_TRUE(g.flags & ZK_SIGF_INFO);
    if (g.sig == SIGCHLD) {
      chld = true;
      EXPECT_EQ(g.code, CLD_EXITED);
      EXPECT_EQ(g.sender_pid, 2);
    } else if (g.sig == SIGUSR1) {
      usr1 = true;
      EXPECT_EQ(g.code, SI_USER);
      EXPECT_EQ(g.sender_pid, 1);
    }
  }
  EXPECT_TRUE(chld);
  EXPECT_TRUE(usr1);
  bool shell_exit = false;
  for (const raw* r : of_kind(ZK_REC_PROC_EXIT)) {
    if (r->h().tid != shell_tid) continue;
    shell_exit = true;
    const auto e = r->facts<zk_exit_facts>();
    EXPECT_EQ(e.exit_code, 3 << 8);
    EXPECT_EQ(e.group_dead, 1u);
  }
  EXPECT_TRUE(shell_exit);

  // Switches of the tree's tasks name the next task and the figures of the
  // one leaving. A switch on the way out, once the shell has let go of its
  // memory (before its exit record on some kernels), has no figures at all.
  size_t switches = 0, shell_with_memory = 0;
  for (const raw* r : of_kind(ZK_REC_SWITCH)) {
    const auto w = r->facts<zk_switch_facts>();
    ++switches;
    EXPECT_NE(w.next_tid, r->h().tid);
    if (r->h().tid != shell_tid) continue;
    if (w.total_vm > 0) {
      ++shell_with_memory;
    } else {
      EXPECT_EQ(w.rss_file + w.rss_anon + w.rss_swap + w.rss_shmem, 0);
    }
  }
  EXPECT_GT(switches, 0u);
  EXPECT_GT(shell_with_memory, 0u);
}

// An executable's path as the kernel gives it: through a bind mount, the
// mount's path; deeper than the walk goes, none (a tail of it would be
// another file's path), while its other facts are there.
TEST_F(BpfProc, ExecutablePathsAcrossMountsAndPastTheWalk) {
  char dir[] = "/tmp/zk-proc-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string src = std::string(dir) + "/src", bind = std::string(dir) + "/bind";
  std::string deep = dir;
  for (int i = 0; i < 60; ++i) deep += "/d";
  std::filesystem::create_directories(src);
  std::filesystem::create_directories(bind);
  std::filesystem::create_directories(deep);
  // The program started is this test's own, which runs no test with that
  // filter (a multi-call binary would not run under another name).
  for (const std::string& d : {src, deep})
    std::filesystem::copy_file("/proc/self/exe", d + "/zk-true", std::filesystem::copy_options::overwrite_existing);
  const auto start = [](const std::string& path) {
    const pid_t p = fork();
    if (p == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      const char* argv[] = {"zk-true", "--gtest_filter=-*", nullptr};
      execv(path.c_str(), const_cast<char**>(argv));
      _exit(4);
    }
    int st = 0;
    return waitpid(p, &st, 0) == p && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  };
  run([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(src.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return 5;
    return start(bind + "/zk-true") && start(deep + "/zk-true") ? 0 : 6;
  });
  ASSERT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0) << status_;
  std::map<std::string, const raw*> by_name;
  for (const raw* r : of_kind(ZK_REC_PROC_EXEC)) by_name[r->area(4)] = r;
  const raw* bound = by_name[bind + "/zk-true"];
  const raw* deeper = by_name[deep + "/zk-true"];
  ASSERT_NE(bound, nullptr);
  ASSERT_NE(deeper, nullptr);
  EXPECT_TRUE(bound->block().flags & ZK_PROCF_EXE_PATH);
  EXPECT_EQ(bound->area(3), bind + "/zk-true");
  EXPECT_TRUE(deeper->block().flags & ZK_PROCF_EXE);
  EXPECT_FALSE(deeper->block().flags & ZK_PROCF_EXE_PATH) << deeper->area(3);
  EXPECT_EQ(deeper->block().exe_path_len, 0u);
  std::filesystem::remove_all(dir);
}

TEST_F(BpfProc, MirroredRecordsCarryTheLife) {
  run();
  ASSERT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 3) << status_;

  zt::machine_options o;
  o.cpus = static_cast<int>(std::thread::hardware_concurrency());
  o.params = "g_buffer_bytes_dim=4194304";
  zt::loaded_machine lm(o);
  std::vector<zt::ring_record> got;
  {
    zt::capture_user cap(4190000, 4194304);
    cap.enable_all_tps();
    sim::kernel_objects objs;
    live::proc_player p(objs);
    for (const raw& r : records_) {
      const live::proc_fault f = p.play(r.bytes.data(), r.bytes.size());
      EXPECT_TRUE(f == live::proc_fault::none || f == live::proc_fault::unknown_task) << live::fault_name(f);
    }
    got = cap.drain();
  }
  uint32_t shell_tid = 0;
  for (const raw* r : of_kind(ZK_REC_PROC_FORK))
    if (r->h().pid == static_cast<uint32_t>(child_)) shell_tid = r->block().tid;
  ASSERT_NE(shell_tid, 0u);

  struct param_reader {
    reader::decoded_event ev;
    const reader::param_view& p(std::string_view name) const {
      for (uint32_t i = 0; i < ev.nparams; ++i)
        if (name == ev.desc->params[i].name) return ev.params[i];
      throw std::invalid_argument("no such parameter");
    }
    std::string b(std::string_view n) const {
      const auto& v = p(n);
      return std::string(reinterpret_cast<const char*>(v.data), v.len);
    }
  };
  bool clone = false, exec = false, chld = false, usr1 = false, exit = false, sw = false;
  for (const zt::ring_record& r : got) {
    const param_reader pr{r.decode()};
    if (r.type == EVT_CLONE_X && r.tid == shell_tid) {
      clone = true;
      EXPECT_EQ(pr.p("res").as_int(), 0);
      EXPECT_EQ(pr.p("exe").as_string(), "unshare");
      EXPECT_EQ(pr.p("ptid").as_int(), child_);
      EXPECT_EQ(pr.p("vtid").as_int(), 1);
      EXPECT_EQ(pr.p("vpid").as_int(), 1);
      EXPECT_TRUE(pr.p("flags").as_uint() & PPM_CL_CHILD_IN_PIDNS);
      EXPECT_NE(pr.b("cgroups").find("pids=/zerka-proc-test-"), std::string::npos);
    }
    if (r.type == EVT_EXECVE_X && pr.p("exe").as_string() == "/bin/true") {
      exec = true;
      EXPECT_EQ(pr.b("args"), joined({"one", "two"}));
      EXPECT_NE(pr.b("env").find("ZK_TEST=life"), std::string::npos);
      EXPECT_EQ(pr.p("trusted_exepath").as_string(), "/usr/bin/true");
      EXPECT_EQ(pr.p("filename").as_string(), "/bin/true");
      EXPECT_EQ(pr.p("comm").as_string(), "true");
      EXPECT_EQ(pr.p("ptid").as_int(), shell_tid);
    }
    // A child's end names the child; a plain user signal names no sender.
    if (r.type == EVT_SIGNALDELIVER_E && r.tid == shell_tid) {
      const uint64_t signo = pr.p("sig").as_uint();
      EXPECT_EQ(pr.p("dpid").as_int(), shell_tid);
      if (signo == SIGCHLD) {
        chld = true;
        EXPECT_EQ(pr.p("spid").as_int(), 2);
      } else if (signo == SIGUSR1) {
        usr1 = true;
        EXPECT_EQ(pr.p("spid").as_int(), 0);
      }
    }
    if (r.type == EVT_PROCEXIT_E && r.tid == shell_tid) {
      exit = true;
      EXPECT_EQ(pr.p("status").as_int(), 3 << 8);
      EXPECT_EQ(pr.p("ret").as_int(), 3);
      EXPECT_EQ(pr.p("sig").as_uint(), 0u);
    }
    // Its last switches, on the way out, may come after it let go of its
    // memory: one with figures is enough.
    if (r.type == EVT_SWITCH_E && r.tid == shell_tid && pr.p("vm_size").as_uint() > 0) sw = true;
  }
  EXPECT_TRUE(clone);
  EXPECT_TRUE(exec);
  EXPECT_TRUE(chld);
  EXPECT_TRUE(usr1);
  EXPECT_TRUE(exit);
  EXPECT_TRUE(sw);
}

}  // namespace
