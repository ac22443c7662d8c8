// zerka capture's command line and the command it starts stopped, without
// BPF: what the options give, and that the command runs nothing before it is
// released, runs from its exec once released, and tells a failed exec.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "live/capture_command.h"

namespace {

// Parses a command line given as words.
int parse(std::vector<std::string> words, live_cmd::options* o) {
  words.insert(words.begin(), "capture");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  auto names = [](std::string_view n) -> int64_t { return n == "getpid" ? 39 : -1; };
  return live_cmd::parse_options(static_cast<int>(words.size()), argv.data(), o, names);
}

TEST(LiveOptions, WhatTheOptionsGive) {
  struct row {
    std::vector<std::string> words;
    int32_t pid;
    std::vector<std::string> cmd;
    bool json, stats;
    std::string out;
  };
  const row rows[] = {
      {{}, 0, {}, false, false, ""},
      {{"-p", "42"}, 42, {}, false, false, ""},
      {{"--pid=7", "--stats"}, 7, {}, false, true, ""},
      {{"--json", "-o", "f.zk", "--", "ls", "-l"}, 0, {"ls", "-l"}, true, false, "f.zk"},
      // What follows the first -- is the command's, options and -- alike.
      {{"--", "sh", "-c", "x", "--", "--json"}, 0, {"sh", "-c", "x", "--", "--json"}, false, false, ""},
      {{"--", "-"}, 0, {"-"}, false, false, ""},
  };
  for (const row& r : rows) {
    live_cmd::options o;
    SCOPED_TRACE(testing::PrintToString(r.words));
    ASSERT_EQ(parse(r.words, &o), -1);
    EXPECT_EQ(o.pid, r.pid);
    EXPECT_EQ(o.cmd, r.cmd);
    EXPECT_EQ(o.print.json, r.json);
    EXPECT_EQ(o.stats, r.stats);
    EXPECT_EQ(o.capture_path, r.out);
  }
}

TEST(LiveOptions, SystemCallNamesAreTheHosts) {
  live_cmd::options o;
  ASSERT_EQ(parse({"--syscalls", "getpid,3", "--snaplen", "80"}, &o), -1);
  ASSERT_EQ(o.settings.size(), 2u);
  EXPECT_EQ(o.settings[0].kind, scenario::setting::syscalls_only);
  EXPECT_EQ(o.settings[0].syscalls.count(), 2u);
  EXPECT_TRUE(o.settings[0].syscalls.test(39));
  EXPECT_TRUE(o.settings[0].syscalls.test(3));
  EXPECT_EQ(o.settings[1].kind, scenario::setting::snaplen);
  EXPECT_EQ(o.settings[1].value, 80u);
}

// --syscalls names calls as this host numbers them: by event name or by the
// kernel's name, x86_64-only calls included.
TEST(LiveOptions, HostNumbersOfNames) {
  struct row {
    const char* name;
    int64_t nr;
  };
  const row rows[] = {{"openat", 257}, {"open", 2},    {"stat", 4},    {"pread", 17}, {"pread64", 17},
                      {"getpid", 39},  {"execve", 59}, {"fork", 57},   {"pipe", 22},  {"clone3", 435},
                      {"nosuch", -1},  {"", -1}};
  for (const row& r : rows) EXPECT_EQ(live_cmd::host_syscall_nr(r.name), r.nr) << r.name;
  live_cmd::options o;
  std::vector<std::string> words = {"capture", "--syscalls", "open,read"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  ASSERT_EQ(live_cmd::parse_options(3, argv.data(), &o, live_cmd::host_syscall_nr), -1);
  ASSERT_EQ(o.settings.size(), 1u);
  EXPECT_EQ(o.settings[0].syscalls.count(), 2u);
  EXPECT_TRUE(o.settings[0].syscalls.test(2));
  EXPECT_TRUE(o.settings[0].syscalls.test(0));
}

struct scratch {
  std::string dir;
  scratch() {
    char t[] = "/tmp/zerka-live-command-XXXXXX";
    dir = mkdtemp(t);
  }
  ~scratch() {
    std::remove((dir + "/ran").c_str());
    rmdir(dir.c_str());
  }
  bool ran() const {
    struct stat st;
    return stat((dir + "/ran").c_str(), &st) == 0;
  }
};

char state_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t p = all.rfind(')');
  return p == std::string::npos || p + 2 >= all.size() ? '?' : all[p + 2];
}

TEST(LiveChild, RunsNothingUntilReleased) {
  scratch s;
  live_cmd::child c;
  std::string why;
  ASSERT_TRUE(live_cmd::start_stopped({"sh", "-c", "touch " + s.dir + "/ran; exit 3"}, &c, &why)) << why;
  EXPECT_EQ(state_of(c.pid), 'T');
  usleep(20000);
  EXPECT_FALSE(s.ran());
  ASSERT_TRUE(live_cmd::release(&c, &why)) << why;
  int status = 0;
  ASSERT_TRUE(live_cmd::reap(&c, &status, true));
  EXPECT_TRUE(s.ran());
  EXPECT_EQ(live_cmd::exit_text(status), "exited with status 3");
  EXPECT_FALSE(live_cmd::reap(&c, &status, false));  // reaped once
}

TEST(LiveChild, AFailedExecIsTold) {
  live_cmd::child c;
  std::string why;
  ASSERT_TRUE(live_cmd::start_stopped({"/nonexistent/zerka-no-such-program"}, &c, &why)) << why;
  EXPECT_FALSE(live_cmd::release(&c, &why));
  EXPECT_EQ(why, "No such file or directory");
  int status = 0;
  ASSERT_TRUE(live_cmd::reap(&c, &status, true));
  EXPECT_EQ(live_cmd::exit_text(status), "exited with status 127");
}

TEST(LiveChild, AnAbandonedCommandNeverRuns) {
  scratch s;
  live_cmd::child c;
  std::string why;
  ASSERT_TRUE(live_cmd::start_stopped({"touch", s.dir + "/ran"}, &c, &why)) << why;
  const pid_t pid = c.pid;
  live_cmd::abandon(&c);
  EXPECT_EQ(c.pid, -1);
  EXPECT_FALSE(s.ran());
  EXPECT_EQ(kill(pid, 0), -1);  // reaped: no zombie left
}

TEST(LiveChild, ExitTexts) {
  struct row {
    int status;
    const char* text;
  };
  const row rows[] = {
      {0, "exited with status 0"},
      {3 << 8, "exited with status 3"},
      {SIGKILL, "was killed by SIGKILL"},
      {SIGSEGV | 0x80, "was killed by SIGSEGV"},
  };
  for (const row& r : rows) EXPECT_EQ(live_cmd::exit_text(r.status), r.text) << r.status;
}

TEST(LiveRun, TheLossLineSumsTheCpus) {
  struct row {
    std::vector<uint64_t> lost;  // per CPU
    const char* line;
  };
  const row rows[] = {
      {{}, ""},
      {{0, 0, 0}, ""},
      {{0, 7}, "lost 7 events: BPF ring buffer full (bpf_lost) on cpu 1 7"},
      {{0, 3, 0, 0, 2, 0}, "lost 5 events: BPF ring buffer full (bpf_lost) on cpu 1 3, cpu 4 2"},
  };
  for (const row& r : rows) EXPECT_EQ(live_cmd::bpf_loss_line(r.lost), r.line);
}

}  // namespace
