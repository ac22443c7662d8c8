// What `zerka capture` leaves of itself on the machine, as a user runs it:
// the capture file it creates, the command it starts (which must start as it
// would without zerka), and what happens to that command when zerka stops,
// fails or dies. They need root and a kernel that takes the BPF programs;
// elsewhere every test is skipped with the reason.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/live_harness.h"

namespace {

using namespace live_harness;

class LiveStart : public testing::Test {
 protected:
  void SetUp() override {
    if (!why_not().empty()) GTEST_SKIP() << "skipped: " << why_not();
  }
  scratch_dir dir;
  std::string path(const std::string& name) const { return dir.path + "/" + name; }
  // zerka capture WORDS, its standard output and error kept; the wait status.
  int zerka(const std::vector<std::string>& words) {
    std::vector<std::string> w = {ZERKA_PROGRAM, "capture"};
    w.insert(w.end(), words.begin(), words.end());
    return run_program(w, path("out"), path("err"));
  }
  std::string err() const { return slurp(path("err")); }
};

int status_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1; }

void write_text(const std::string& p, const std::string& text, mode_t mode) {
  std::FILE* f = std::fopen(p.c_str(), "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  chmod(p.c_str(), mode);
}

// The capture file is the user's alone, is never written through a planted
// symbolic link, and replaces an existing file only when asked to.
TEST_F(LiveStart, TheCaptureFile) {
  const mode_t old_umask = umask(022);  // what would leave a file 0644
  const std::string f = path("cap.zk"), secret = path("secret");
  const struct {
    const char* what;
    std::function<void()> plant;
    std::vector<std::string> options;
    int status;
    const char* error;  // the end of its line on standard error, or "" for none
  } cases[] = {
      {"a new file", [] {}, {}, 0, ""},
      {"an existing file", [&] { write_text(f, "old", 0644); }, {}, 2, "the file exists (--overwrite replaces it)"},
      {"an existing file, --overwrite", [&] { write_text(f, "old", 0644); link(f.c_str(), path("other-name").c_str()); },
       {"--overwrite"}, 0, ""},
      {"a symbolic link to a file", [&] { symlink(secret.c_str(), f.c_str()); }, {}, 2,
       "a symbolic link, which zerka writes no file through"},
      {"a symbolic link, --overwrite", [&] { symlink(secret.c_str(), f.c_str()); }, {"--overwrite"}, 2,
       "a symbolic link, which zerka writes no file through"},
      {"a dangling symbolic link", [&] { symlink(path("nothing").c_str(), f.c_str()); }, {}, 2,
       "a symbolic link, which zerka writes no file through"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::system(("rm -f '" + f + "' '" + path("other-name") + "' '" + path("nothing") + "'").c_str());
    write_text(secret, "secret", 0600);
    c.plant();
    std::vector<std::string> words = c.options;
    words.insert(words.end(), {"-o", f, "--", "/bin/true"});
    const int st = zerka(words);
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, c.status) << err();
    if (*c.error) {
      EXPECT_EQ(err(), "zerka capture: -o " + f + ": " + c.error + "\n");
    }
    EXPECT_EQ(slurp(secret), "secret");
    EXPECT_NE(access(path("nothing").c_str(), F_OK), 0) << "created through the link";
    struct stat st_f;
    ASSERT_EQ(lstat(f.c_str(), &st_f), 0);
    if (c.status != 0) {
      EXPECT_FALSE(S_ISREG(st_f.st_mode) && slurp(f) != "old") << "changed: " << slurp(f).size() << " bytes";
      continue;
    }
    EXPECT_TRUE(S_ISREG(st_f.st_mode));
    EXPECT_EQ(st_f.st_mode & 07777, 0600u);
    EXPECT_TRUE(reader::capfile::is_capture_file(slurp(f).data(), slurp(f).size()));
    // Replaced, not written into: another name of the old file keeps it.
    if (access(path("other-name").c_str(), F_OK) == 0) {
      EXPECT_EQ(slurp(path("other-name")), "old");
    }
  }
  umask(old_umask);
}

// A capture that fails to start removes the file it made, never a device
// it was let write to (a node like /dev/null's, made here).
TEST_F(LiveStart, AFailedStartRemovesOnlyItsOwnFile) {
  const std::string dev = path("null"), made = path("made.zk");
  ASSERT_EQ(mknod(dev.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  setenv("ZERKA_KERNEL_BTF", "/etc/hostname", 1);  // readable, but no BTF: the load fails
  const int st_dev = zerka({"--overwrite", "-o", dev, "--", "/bin/true"});
  const int st_made = zerka({"-o", made, "--", "/bin/true"});
  unsetenv("ZERKA_KERNEL_BTF");
  EXPECT_EQ(status_of(st_dev), 2);
  EXPECT_EQ(status_of(st_made), 2);
  struct stat st;
  EXPECT_EQ(lstat(dev.c_str(), &st), 0) << "the device was removed";
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_NE(lstat(made.c_str(), &st), 0) << "the file made was left";
}

// How a test hands zerka (or the command alone) what a user's shell would:
// dispositions, a mask, limits, descriptors and environment of its own.
struct given {
  const char* what;
  std::vector<int> ignored, blocked;
  std::vector<std::pair<int, rlim_t>> limits;  // soft limit, hard kept
  std::vector<int> closed;                     // standard descriptors closed
  bool extra_fd = false;                       // a file open at descriptor 7
  bool extra_env = false;
  std::string tmpfs = "";                      // a 64 KiB file system mounted there, for zerka alone
};

// Runs words with the given state; standard output and error into files
// (unless closed). Returns the wait status, or -1 if it still ran after
// `bound` seconds (then it is killed: a run that never ends fails the test,
// not the suite).
int run_given(const given& g, const std::vector<std::string>& words, const std::string& out, const std::string& err,
              const std::string& extra, int bound = 100) {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setpgid(0, 0);  // what it starts is killed with it
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) _exit(126);
    for (int fd : g.closed) close(fd);
    if (g.extra_fd) {
      const int fd = open(extra.c_str(), O_RDONLY);
      if (fd < 0 || dup2(fd, 7) != 7) _exit(126);
      close(fd);
    }
    for (int sig : g.ignored) signal(sig, SIG_IGN);
    sigset_t m;
    sigemptyset(&m);
    for (int sig : g.blocked) sigaddset(&m, sig);
    sigprocmask(SIG_SETMASK, &m, nullptr);
    for (auto [r, v] : g.limits) {
      struct rlimit l;
      getrlimit(r, &l);
      l.rlim_cur = v;
      setrlimit(r, &l);
    }
    if (g.extra_env) setenv("ZERKA_GIVEN_TEST", "a value\twith a tab", 1);
    if (!g.tmpfs.empty() && (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                             mount("tmpfs", g.tmpfs.c_str(), "tmpfs", 0, "size=64k") != 0))
      _exit(125);
    std::vector<char*> a;
    for (const std::string& s : words) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  int st = -1;
  for (int i = 0; i < bound * 100; ++i) {
    if (waitpid(pid, &st, WNOHANG) == pid) return st;
    usleep(10000);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, &st, 0);
  return -1;
}

// The command starts with what zerka was given, and nothing of zerka's: the
// same signal dispositions and mask, limits, environment and descriptors as
// when it runs alone. A closed standard descriptor is closed for it too, and
// zerka itself runs without one (its memory file once took descriptor 1).
TEST_F(LiveStart, TheCommandStartsAsWithoutZerka) {
  write_text(path("extra"), "x", 0600);
  const given cases[] = {
      {"as the test runs", {}, {}, {}, {}, false, false},
      {"signals ignored and blocked, limits, a descriptor and a variable of its own",
       {SIGPIPE, SIGHUP, SIGCHLD, SIGQUIT},
       {SIGUSR1, SIGINT, SIGTERM},
       {{RLIMIT_NOFILE, 900}, {RLIMIT_CORE, 0}, {RLIMIT_STACK, 4 << 20}, {RLIMIT_MEMLOCK, 1 << 16}},
       {},
       true,
       true},
      {"standard output closed", {}, {}, {}, {1}, false, false},
      {"every standard descriptor closed", {}, {}, {}, {0, 1, 2}, false, false},
  };
  for (const given& g : cases) {
    SCOPED_TRACE(g.what);
    std::remove(path("alone").c_str());
    std::remove(path("traced").c_str());
    std::remove(path("cap.zk").c_str());
    const int alone = run_given(g, {LIVE_CALLS, "state", path("alone")}, path("out"), path("err"), path("extra"));
    ASSERT_EQ(status_of(alone), 5) << slurp(path("err"));
    const int traced = run_given(g, {ZERKA_PROGRAM, "capture", "-o", path("cap.zk"), "--", LIVE_CALLS, "state", path("traced")},
                                 path("out"), path("err"), path("extra"));
    // The command's status is zerka's.
    EXPECT_EQ(status_of(traced), 5) << slurp(path("err"));
    EXPECT_EQ(slurp(path("traced")), slurp(path("alone")));
    EXPECT_NE(slurp(path("alone")), "");
  }
}

// A file of /proc, or what of it could be read before its process went.
std::string proc_text(const std::string& p) {
  std::string out;
  const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

char state_of(pid_t pid) {
  const std::string st = proc_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = st.rfind(')');
  return close == std::string::npos || close + 2 >= st.size() ? '?' : st[close + 2];
}

// Descriptors of a process: number -> flags (octal, as /proc shows them).
std::map<int, long> descriptors_of(pid_t pid) {
  std::map<int, long> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    const std::string info = proc_text(dir + "/" + e->d_name);
    const size_t f = info.find("flags:");
    if (f != std::string::npos) out[std::atoi(e->d_name)] = std::strtol(info.c_str() + f + 6, nullptr, 8);
  }
  if (d) closedir(d);
  return out;
}

// Every descriptor zerka opens for itself is above the standard ones and
// closed at an exec, in the start window (command stopped) as later.
TEST_F(LiveStart, ZerkasOwnDescriptors) {
  std::map<int, long> given = descriptors_of(getpid());
  for (auto it = given.begin(); it != given.end();) it = (it->second & O_CLOEXEC) ? given.erase(it) : std::next(it);
  running z(start_program({ZERKA_PROGRAM, "capture", "-o", path("cap.zk"), "--", "/bin/sleep", "30"}, path("out"),
                          path("err")));
  bool seen_stopped = false, seen_running = false;
  const std::string kids = "/proc/" + std::to_string(z.pid) + "/task/" + std::to_string(z.pid) + "/children";
  for (int i = 0; i < 100000 && !seen_running; ++i) {
    if (const pid_t c = std::atoi(proc_text(kids).c_str())) {
      const char st = state_of(c);
      const bool stopped = st == 'T';
      if (stopped ? seen_stopped : !slurp(path("cap.zk")).size()) continue;
      (stopped ? seen_stopped : seen_running) = true;
      for (const auto& [fd, flags] : descriptors_of(z.pid)) {
        if (given.count(fd)) continue;
        EXPECT_GT(fd, 2) << (stopped ? "start window" : "running");
        EXPECT_TRUE(flags & O_CLOEXEC) << "descriptor " << fd << " -> "
                                       << proc_text("/proc/" + std::to_string(z.pid) + "/fdinfo/" + std::to_string(fd));
      }
    }
    usleep(100);
  }
  EXPECT_TRUE(seen_running);
}

// The command's program is found before it is started: its first record is
// its exec, never one of zerka's PATH search. One that cannot be found or
// run is refused before anything loads, with a shell's status; once it runs,
// its status is zerka's (128 + the signal that killed it).
TEST_F(LiveStart, TheCommandsProgramAndStatus) {
  write_text(path("not-executable"), "#!/bin/sh\n", 0644);
  const struct {
    std::vector<std::string> cmd;
    int status;
    std::string error;
  } cases[] = {
      {{"true"}, 0, ""},
      {{"sh", "-c", "exit 3"}, 3, ""},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
      {{"zerka-no-such-program"}, 127, "zerka capture: zerka-no-such-program: command not found (PATH="},
      {{"/nonexistent/zerka-no-such-program"}, 127, "zerka capture: /nonexistent/zerka-no-such-program: No such file or directory\n"},
      {{path("not-executable")}, 126, "zerka capture: " + path("not-executable") + ": Permission denied\n"},
  };
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  // Places the search passes first.
  setenv("PATH", ("/nonexistent/a:" + dir.path + ":/nonexistent/b:/usr/bin:/bin").c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.cmd));
    run_result r = capture(dir, {}, c.cmd);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.error.empty()) {
      EXPECT_EQ(r.err.substr(0, c.error.size()), c.error);
      EXPECT_TRUE(r.file.empty()) << "the capture started";
      continue;
    }
    const event* first = nullptr;
    for (const event& e : r.events)
      if (e.name != "switch" && !first) first = &e;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name, "execve");
    EXPECT_EQ(first->num("res"), 0);
    for (const event& e : r.events) EXPECT_FALSE(e.name == "execve" && e.num("res") < 0) << e.at("filename");
  }
  setenv("PATH", old_path.c_str(), 1);
}

// What the command leaves running is followed until it ends: the late
// child's calls and ends are in the capture, and zerka ends after them.
TEST_F(LiveStart, DescendantsAreFollowedToTheirEnd) {
  const std::string late = path("late");
  write_text(late, "late-line\n", 0644);
  run_result r = capture(dir, {}, {"/bin/sh", "-c", "(sleep 0.3; cat " + late + ") & echo parent-done"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "parent-done\nlate-line\n");
  int64_t cat = 0;
  for (const event& e : r.events)
    if (e.name == "openat" && !e.enter && e.at("name") == late) cat = e.tid;
  ASSERT_NE(cat, 0) << "cat's open";
  bool read = false, cat_ended = false, sleep_ended = false;
  for (const event& e : r.events) {
    read |= (e.name == "read" || e.name == "copy_file_range") && !e.enter && e.tid == cat && e.num("res") == 10;
    cat_ended |= e.name == "procexit" && e.tid == cat;
  }
  std::set<int64_t> sleeps;
  for (const event& e : r.events)
    if (e.name == "execve" && !e.enter && e.at("exe").find("sleep") != std::string::npos) sleeps.insert(e.tid);
  for (const event& e : r.events) sleep_ended |= e.name == "procexit" && sleeps.count(e.tid);
  EXPECT_TRUE(read);
  EXPECT_TRUE(cat_ended);
  EXPECT_TRUE(sleep_ended);
}

// The command dies with zerka, however zerka ends before it: killed in the
// start window (the command still stopped) or while it runs, or stopped by a
// signal. Asked to, zerka leaves it running and says so. A capture zerka
// did not finish has no end, which decode tells.
TEST_F(LiveStart, TheCommandDiesWithZerka) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);  // what zerka leaves comes to the test
  const struct {
    const char* what;
    bool in_start_window;
    int sig;
    std::vector<std::string> options;
    bool dies;
  } cases[] = {
      {"SIGKILL in the start window", true, SIGKILL, {}, true},
      {"SIGKILL while it runs", false, SIGKILL, {}, true},
      {"SIGTERM while it runs", false, SIGTERM, {}, true},
      {"SIGTERM while it runs, --leave-running", false, SIGTERM, {"--leave-running"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> words = capture_words(dir, c.options, {"/bin/sleep", "60"});
    running z(start_program(words, path("out"), path("err")));
    // The command is zerka's child from its fork; it is released only once
    // the programs run and the file has its header.
    // (zerka forks from its main thread, whose children are listed.)
    const std::string kids = "/proc/" + std::to_string(z.pid) + "/task/" + std::to_string(z.pid) + "/children";
    pid_t cmd = 0;
    for (int i = 0; i < 200000 && !cmd; ++i) {
      cmd = std::atoi(proc_text(kids).c_str());
      if (!cmd) usleep(50);
    }
    ASSERT_NE(cmd, 0) << "no command seen";
    if (c.in_start_window) {
      EXPECT_EQ(slurp(path("capture.zk")), "") << "past the start window";
    } else {
      ASSERT_TRUE(wait_started(dir));
    }
    const int zst = z.stop(c.sig);
    // Zerka reaped the command it killed, or left it to the test.
    int st = 0;
    pid_t got = 0;
    for (int i = 0; i < 500 && got == 0; ++i) {
      got = waitpid(cmd, &st, WNOHANG);
      if (got == 0) usleep(10000);
    }
    if (c.dies) {
      EXPECT_TRUE(got == cmd || (got < 0 && kill(cmd, 0) != 0)) << "the command outlived zerka, in state " << state_of(cmd);
      // (Killed, or, when zerka went before the child asked to die with it,
      // ended by the child itself before its exec.)
      if (got == cmd) {
        EXPECT_TRUE((WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) || (c.in_start_window && WIFEXITED(st))) << st;
      }
    } else {
      EXPECT_EQ(got, 0) << "the command was not left running";
      EXPECT_NE(slurp(path("err")).find("zerka capture: left running, untraced: " + std::to_string(cmd) + " (sleep)\n"),
                std::string::npos)
          << slurp(path("err"));
    }
    if (got == 0) {
      kill(cmd, SIGKILL);
      waitpid(cmd, &st, 0);
    }
    if (c.sig == SIGTERM) {
      EXPECT_EQ(status_of(zst), 0) << slurp(path("err"));
    }
    if (c.sig == SIGKILL && !c.in_start_window) {
      // Killed, zerka wrote no end: decode prints the file, then says so.
      const int dst = run_program({ZERKA_PROGRAM, "decode", path("capture.zk")}, path("dout"), path("derr"));
      EXPECT_EQ(status_of(dst), 1);
      EXPECT_NE(slurp(path("derr")).find("the file has no end entry"), std::string::npos) << slurp(path("derr"));
    }
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A write error of the capture file stops the capture at once: the error
// and what the file holds are said, the command dies with the capture, and
// the file decodes as cut. A file that cannot take even its header never
// lets the command start.
TEST_F(LiveStart, AWriteErrorStopsTheCapture) {
  // A disk of 64 KiB, zerka's alone. The command makes records until it is
  // stopped.
  const std::string disk = path("disk"), file = disk + "/cap.zk";
  mkdir(disk.c_str(), 0700);
  given small{"a small disk", {}, {}, {}, {}, false, false, disk};
  // (The disk is gone with the run: a copy of the file is kept.)
  const int st = run_given(small,
                           {"/bin/sh", "-c", "\"$0\" \"$@\"; s=$?; cp " + file + " " + path("cap.zk") + "; exit $s",
                            ZERKA_PROGRAM, "capture", "--tracepoints", "sys_enter,sys_exit", "--syscalls", "getpid", "-o",
                            file, "--", LIVE_CALLS, "getpid", "1000000000000"},
                           path("out"), path("err"), "", 30);
  EXPECT_EQ(status_of(st), 1);
  const std::string e = err();
  const std::string said = "zerka capture: -o " + file + ": write error: No space left on device; the capture stopped: the file holds ";
  ASSERT_EQ(e.substr(0, said.size()), said) << e;
  const unsigned long kept = std::strtoul(e.c_str() + said.size(), nullptr, 10);
  EXPECT_GT(kept, 0u);
  // The file decodes as cut (inside an entry or after one), with the
  // records said.
  const int dst = run_program({ZERKA_PROGRAM, "decode", path("cap.zk")}, path("dout"), path("derr"));
  EXPECT_EQ(status_of(dst), 1);
  EXPECT_EQ(slurp(path("derr")).rfind("zerka decode: " + path("cap.zk") + ": offset ", 0), 0u) << slurp(path("derr"));
  const std::string lines = slurp(path("dout"));
  EXPECT_EQ(static_cast<unsigned long>(std::count(lines.begin(), lines.end(), '\n')), kept);

  const std::string ran = path("ran");
  const int full = run_program({ZERKA_PROGRAM, "capture", "--overwrite", "-o", "/dev/full", "--", "/usr/bin/touch", ran},
                               path("out"), path("err"));
  EXPECT_EQ(status_of(full), 1);
  EXPECT_EQ(err(), "zerka capture: -o /dev/full: write error: No space left on device; the capture stopped: the file "
                   "holds 0 records (0 bytes) and no end\n");
  EXPECT_NE(access(ran.c_str(), F_OK), 0) << "the command ran";
}

}  // namespace
