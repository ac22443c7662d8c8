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

#include "tools/cmd_capture.h"

namespace {

// Parses a command line given as words.
int parse(std::vector<std::string> words, live_cmd::options* o) {
  // The program's name goes in first because inserting can move every string; only then are
  // pointers into the words collected. The words are this function's own copy and die when it
  // returns, so a test can read from o only what o holds itself.
  words.insert(words.begin(), "capture");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  // The list ends in a null pointer as main's argv does, but the count passed on is words.size()
  // and leaves it out.
  argv.push_back(nullptr);
  auto names = [](std::string_view n) -> int64_t { return n == "getpid" ? 39 : -1; };
  // The tests read the result as an exit status: -1 means the line was accepted and the capture
  // may go on, 2 that it was refused.
  return live_cmd::parse_options(static_cast<int>(words.size()), argv.data(), o, names);
}

TEST(LiveOptions, WhatTheOptionsGive) {
  struct row {
    std::vector<std::string> words;
    std::vector<int32_t> pids;
    std::vector<std::string> cmd;
    bool json, stats;
    std::string out;
  };
  const std::string parent = std::to_string(getppid());
  // Each row gives the words, then the pids, command, json, stats and output path expected. Pids
  // keep the order they were given in and their duplicates: with parent P, "-p 1 -pP -p 1,P" must
  // give 1, P, 1, P, which covers a value apart, a value attached and a list at once.
  const row rows[] = {
      {{}, {}, {}, false, false, ""},
      {{"-p", "42"}, {42}, {}, false, false, ""},
      {{"--pid=7", "--stats"}, {7}, {}, false, true, ""},
      // -p again, as strace's, or a list.
      {{"-p", "1", "-p" + parent, "-p", "1," + parent}, {1, getppid(), 1, getppid()}, {}, false, false, ""},
      {{"--json", "-o", "f.zk", "--", "ls", "-l"}, {}, {"ls", "-l"}, true, false, "f.zk"},
      // What follows the first -- is the command's, options and -- alike.
      {{"--", "sh", "-c", "x", "--", "--json"}, {}, {"sh", "-c", "x", "--", "--json"}, false, false, ""},
      {{"--", "-"}, {}, {"-"}, false, false, ""},
  };
  for (const row& r : rows) {
    // Fresh options for each row, so nothing one command line set can make the next row pass.
    live_cmd::options o;
    SCOPED_TRACE(testing::PrintToString(r.words));
    // An assertion ends the whole test, so rows after a refused command line are not tried; the
    // expectations below let the remaining fields and rows be checked.
    ASSERT_EQ(parse(r.words, &o), -1);
    EXPECT_EQ(o.pids, r.pids);
    EXPECT_EQ(o.cmd, r.cmd);
    EXPECT_EQ(o.print.json, r.json);
    EXPECT_EQ(o.stats, r.stats);
    EXPECT_EQ(o.capture_path, r.out);
  }
}

TEST(LiveOptions, SystemCallNamesAreTheHosts) {
  live_cmd::options o;
  ASSERT_EQ(parse({"--syscalls", "getpid,3", "--snaplen", "80"}, &o), -1);
  // One setting for each option, in command-line order: --syscalls is at 0 and --snaplen at 1.
  ASSERT_EQ(o.settings.size(), 2u);
  EXPECT_EQ(o.settings[0].kind, scenario::setting::syscalls_only);
  // The count together with the two bits tested proves the set holds nothing else: 39 came through
  // the name, 3 was given as a number.
  EXPECT_EQ(o.settings[0].syscalls.count(), 2u);
  EXPECT_TRUE(o.settings[0].syscalls.test(39));
  EXPECT_TRUE(o.settings[0].syscalls.test(3));
  EXPECT_EQ(o.settings[1].kind, scenario::setting::snaplen);
  EXPECT_EQ(o.settings[1].value, 80u);
}

// strace's options: what each gives, grouped or not, and one line for each
// the records cannot honour.
TEST(LiveOptions, StracesOptions) {
  using sf = live_cmd::options::status_filter;
  struct row {
    std::vector<std::string> words;
    sf status;
    reader::time_mode time;
    std::vector<std::string> paths;
    size_t warnings;
  };
  // In "-fZ" the grouped Z must still filter by status. In "-r -ttt" the later time option wins,
  // so the time is abs again. "-tt" and "-ttt" are both abs here; what tells them apart is the
  // stamp, tested in LineShapeAndTimeForms. Of the last row's options -y alone warns of nothing,
  // as the end of this test shows, so its two warnings come from the other three.
  const row rows[] = {
      {{"-f"}, sf::all, reader::time_mode::abs, {}, 0},
      {{"-Z"}, sf::failed, reader::time_mode::abs, {}, 0},
      {{"-z"}, sf::successful, reader::time_mode::abs, {}, 0},
      {{"-e", "status=failed"}, sf::failed, reader::time_mode::abs, {}, 0},
      {{"-e", "status=!failed"}, sf::successful, reader::time_mode::abs, {}, 0},
      {{"-fZ", "-r"}, sf::failed, reader::time_mode::delta, {}, 0},
      {{"-r", "-ttt"}, sf::all, reader::time_mode::abs, {}, 0},
      {{"-tt", "-v"}, sf::all, reader::time_mode::abs, {}, 0},
      {{"-P", "/etc/passwd", "-P/tmp"}, sf::all, reader::time_mode::abs, {"/etc/passwd", "/tmp"}, 0},
      {{"-y", "-T", "-k", "-yy"}, sf::all, reader::time_mode::abs, {}, 2},
  };
  for (const row& r : rows) {
    live_cmd::options o;
    SCOPED_TRACE(testing::PrintToString(r.words));
    ASSERT_EQ(parse(r.words, &o), -1);
    EXPECT_EQ(o.status, r.status);
    EXPECT_EQ(o.print.time, r.time);
    EXPECT_EQ(o.paths, r.paths);
    EXPECT_EQ(o.warnings.size(), r.warnings);
  }
  live_cmd::options o;
  ASSERT_EQ(parse({"-s", "64", "-v"}, &o), -1);
  ASSERT_EQ(o.settings.size(), 1u);
  EXPECT_EQ(o.settings[0].kind, scenario::setting::snaplen);
  EXPECT_EQ(o.settings[0].value, 64u);
  EXPECT_TRUE(o.verbose);
  EXPECT_TRUE(o.print.verbose);
  // Checked before -y is parsed, so that the true below can only come from -y.
  EXPECT_FALSE(o.print.fd_paths);
  ASSERT_EQ(parse({"-y"}, &o), -1);
  EXPECT_TRUE(o.print.fd_paths);
  EXPECT_TRUE(o.warnings.empty());
}

// The lines: strace's shape unless --format=records, with strace's forms of
// time (-tt's by default).
TEST(LiveOptions, LineShapeAndTimeForms) {
  using sf = reader::stamp_form;
  using lf = reader::line_form;
  struct row {
    std::vector<std::string> words;
    lf form;
    sf stamp;
  };
  // Three separate -t count like one -ttt and give the epoch. When --format is repeated the last
  // one holds: records and then strace leaves calls.
  const row rows[] = {
      {{}, lf::calls, sf::tod_us},
      {{"-t"}, lf::calls, sf::tod},
      {{"-tt"}, lf::calls, sf::tod_us},
      {{"-t", "-t", "-t"}, lf::calls, sf::epoch_us},
      {{"-r"}, lf::calls, sf::since_prev},
      {{"--format=records"}, lf::records, sf::tod_us},
      {{"--format", "records", "--format=strace"}, lf::calls, sf::tod_us},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.words));
    live_cmd::options o;
    ASSERT_EQ(parse(r.words, &o), -1);
    EXPECT_EQ(o.print.form, r.form);
    EXPECT_EQ(o.print.stamp, r.stamp);
  }
  live_cmd::options o;
  // A format that is not known is refused with 2 instead of falling back to the default shape.
  EXPECT_EQ(parse({"--format=lines"}, &o), 2);
}

// -e trace=SET with this host's numbers: names, classes, globs, regular
// expressions and the negation of the whole set.
TEST(LiveOptions, TraceSets) {
  // Samples, not the whole set: numbers that must be in it and numbers that must not. A class may
  // hold more calls than its row lists.
  struct row {
    std::string set;
    std::vector<int> in, out;
  };
#if defined(__x86_64__)
  // With open 2, openat 257, execve 59 and read 0, "!%file" must keep 0 and drop 2, 257 and 59,
  // the reverse of the "%file" row. The ? before nosuch lets an unknown name pass, so that row is
  // accepted and gives read alone.
  const row rows[] = {
      {"openat,close", {257, 3}, {0, 2}},
      {"%file", {2, 257, 4, 59, 87}, {0, 1, 3, 9}},
      {"%network,%ipc", {41, 42, 29}, {0, 257}},
      {"!%file", {0, 1, 3, 9}, {2, 257, 59}},
      {"*stat*", {4, 5, 6, 262, 332, 137}, {0, 257}},
      {"/^open", {2, 257, 437}, {3, 4}},
      {"?nosuch,read", {0}, {1}},
      {"all", {0, 257, 435}, {}},
      {"none", {}, {0, 257}},
      {"file", {257}, {0}},  // strace's older spelling of %file
      {"39", {39}, {0}},
  };
#else
  // AArch64's numbers: openat 56, close 57, read 63, write 64, execve 221,
  // unlinkat 35, mmap 222, socket 198, connect 203, shmget 194.
  const row rows[] = {
      {"openat,close", {56, 57}, {63, 64}},
      {"%file", {56, 79, 221, 35}, {63, 64, 57, 222}},
      {"%network,%ipc", {198, 203, 194}, {63, 56}},
      {"!%file", {63, 64, 57, 222}, {56, 221, 35}},
      {"*stat*", {80, 79, 291, 43}, {63, 56}},
      {"/^open", {56, 265}, {57, 80}},
      {"?nosuch,read", {63}, {64}},
      {"all", {63, 56, 435}, {}},
      {"none", {}, {63, 56}},
      {"file", {56}, {63}},  // strace's older spelling of %file
      {"39", {39}, {63}},
  };
#endif
  for (const row& r : rows) {
    live_cmd::options o;
    SCOPED_TRACE(r.set);
    std::vector<std::string> words = {"capture", "-e", "trace=" + r.set};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    // Calls the parser directly instead of through parse(), whose resolver knows getpid alone;
    // names here need the host's own numbers. The 3 counts capture, -e and the set.
    ASSERT_EQ(live_cmd::parse_options(3, argv.data(), &o, live_cmd::host_syscall_nr), -1);
    // Every set makes exactly one setting, "all" and "none" included: "none" is a filter that lets
    // no call through, not the absence of a filter.
    ASSERT_EQ(o.settings.size(), 1u);
    ASSERT_EQ(o.settings[0].kind, scenario::setting::syscalls_only);
    for (int nr : r.in) EXPECT_TRUE(o.settings[0].syscalls.test(nr)) << nr;
    for (int nr : r.out) EXPECT_FALSE(o.settings[0].syscalls.test(nr)) << nr;
  }
}

// --event takes what --syscalls takes: an event's name, a call's kernel name
// (pread64, recorded as pread), a call without an event of its own (statfs,
// matched by the generic event's number) and a call's number.
TEST(LiveOptions, EventsTakeCallNames) {
  live_cmd::options o;
#if defined(__x86_64__)
  // The number at the end is getpid's on this architecture, 39 here and 172 on AArch64, so one
  // expected set serves both.
  std::vector<std::string> words = {"capture", "--event", "statfs,pread64,openat,syscall,39"};
#else
  std::vector<std::string> words = {"capture", "--event", "statfs,pread64,openat,syscall,172"};
#endif
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  ASSERT_EQ(live_cmd::parse_options(3, argv.data(), &o, live_cmd::host_syscall_nr), -1);
  // Five words give five names: the number has become getpid and pread64 has become pread, while
  // statfs keeps its own name although it has no event of its own.
  EXPECT_EQ(o.print.events, (std::set<std::string>{"statfs", "pread", "openat", "syscall", "getpid"}));
}

// --syscalls names calls as this host numbers them: by event name or by the
// kernel's name, x86_64-only calls included on x86_64 and unknown on AArch64.
TEST(LiveOptions, HostNumbersOfNames) {
  struct row {
    const char* name;
    int64_t nr;
  };
#if defined(__x86_64__)
  // pread and pread64 must give the same number. An unknown name and an empty one both give -1,
  // never 0, since 0 is a real call here.
  const row rows[] = {{"openat", 257}, {"open", 2},    {"stat", 4},    {"pread", 17}, {"pread64", 17},
                      {"getpid", 39},  {"execve", 59}, {"fork", 57},   {"pipe", 22},  {"clone3", 435},
                      {"nosuch", -1},  {"", -1}};
  // Both names must exist on the host for the count below to be 2; AArch64 has no open, so its
  // branch asks for openat.
  const char* const calls = "open,read";
  const size_t open_nr = 2, read_nr = 0;
#else
  const row rows[] = {{"openat", 56},   {"open", -1},    {"stat", -1},  {"pread", 67}, {"pread64", 67},
                      {"getpid", 172},  {"execve", 221}, {"fork", -1},  {"pipe", -1},  {"clone3", 435},
                      {"nosuch", -1},   {"", -1}};
  const char* const calls = "openat,read";
  const size_t open_nr = 56, read_nr = 63;
#endif
  // The lookup by itself first; below, the same lookup is used through the parser.
  for (const row& r : rows) EXPECT_EQ(live_cmd::host_syscall_nr(r.name), r.nr) << r.name;
  live_cmd::options o;
  std::vector<std::string> words = {"capture", "--syscalls", calls};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  ASSERT_EQ(live_cmd::parse_options(3, argv.data(), &o, live_cmd::host_syscall_nr), -1);
  ASSERT_EQ(o.settings.size(), 1u);
  EXPECT_EQ(o.settings[0].syscalls.count(), 2u);
  EXPECT_TRUE(o.settings[0].syscalls.test(open_nr));
  // On x86_64 read is number 0, so this also shows that a zero from the lookup counts as found.
  EXPECT_TRUE(o.settings[0].syscalls.test(read_nr));
}

// A directory of the test's own in which a command leaves the file "ran" as proof that it was run.
struct scratch {
  std::string dir;
  scratch() {
    // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the
    // X's.
    char t[] = "/tmp/zerka-live-command-XXXXXX";
    dir = mkdtemp(t);
  }
  ~scratch() {
    // The file goes first, since rmdir removes only an empty directory. Where the command never
    // ran there is no file and the failed removal does no harm.
    std::remove((dir + "/ran").c_str());
    rmdir(dir.c_str());
  }
  bool ran() const {
    struct stat st;
    return stat((dir + "/ran").c_str(), &st) == 0;
  }
};

// The state letter from /proc/PID/stat, such as 'T' for stopped, or '?' when the file cannot be
// read or is too short.
char state_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The name stands in parentheses and may itself hold spaces or a ')', so the last ')' is what
  // ends it: in "12 (a) b) T 1" the state is two characters after the second one.
  const size_t p = all.rfind(')');
  return p == std::string::npos || p + 2 >= all.size() ? '?' : all[p + 2];
}

TEST(LiveChild, RunsNothingUntilReleased) {
  scratch s;
  live_cmd::child c;
  std::string why;
  ASSERT_TRUE(live_cmd::start_stopped("/bin/sh", {"sh", "-c", "touch " + s.dir + "/ran; exit 3"}, true, &c, &why)) << why;
  // Read at once, without waiting: the child must already be stopped when start_stopped returns.
  EXPECT_EQ(state_of(c.pid), 'T');
  // Gives a child that was wrongly let go time to make its file, so that the check below could
  // catch it.
  usleep(20000);
  EXPECT_FALSE(s.ran());
  ASSERT_TRUE(live_cmd::release(&c, &why)) << why;
  int status = 0;
  ASSERT_TRUE(live_cmd::reap(&c, &status, true));
  // Looked at only after the shell has been reaped: touch has ended by then, so the file cannot
  // merely be late.
  EXPECT_TRUE(s.ran());
  EXPECT_EQ(live_cmd::exit_text(status), "exited with status 3");
  EXPECT_FALSE(live_cmd::reap(&c, &status, false));  // reaped once
}

TEST(LiveChild, AFailedExecIsTold) {
  live_cmd::child c;
  std::string why;
  // Starting succeeds even though the program does not exist, because the exec is tried only on
  // release; that is where the failure must show.
  ASSERT_TRUE(live_cmd::start_stopped("/nonexistent/zerka-no-such-program", {"zerka-no-such-program"}, true, &c, &why))
      << why;
  EXPECT_FALSE(live_cmd::release(&c, &why));
  // The system's text for ENOENT, carried from the child's exec back to the caller.
  EXPECT_EQ(why, "No such file or directory");
  int status = 0;
  // A failed release still leaves a child to reap. It ends with 127, the status shells use for a
  // command not found.
  ASSERT_TRUE(live_cmd::reap(&c, &status, true));
  EXPECT_EQ(live_cmd::exit_text(status), "exited with status 127");
}

TEST(LiveChild, AnAbandonedCommandNeverRuns) {
  scratch s;
  live_cmd::child c;
  std::string why;
  ASSERT_TRUE(live_cmd::start_stopped("/usr/bin/touch", {"touch", s.dir + "/ran"}, true, &c, &why)) << why;
  // Copied first, because abandon sets c.pid to -1.
  const pid_t pid = c.pid;
  live_cmd::abandon(&c);
  EXPECT_EQ(c.pid, -1);
  EXPECT_FALSE(s.ran());
  // Signal 0 sends nothing and only asks whether the process exists. A zombie still exists and
  // would give 0, so -1 shows that abandon also waited for the child.
  EXPECT_EQ(kill(pid, 0), -1);  // reaped: no zombie left
}

TEST(LiveChild, ExitTexts) {
  struct row {
    int status;
    const char* text;
  };
  // Raw wait statuses: the exit code is in the second byte, so 3 << 8 is status 3, and a signal is
  // in the low seven bits. The 0x80 bit marks a core dump and must not change the signal's name.
  const row rows[] = {
      {0, "exited with status 0"},
      {3 << 8, "exited with status 3"},
      {SIGKILL, "was killed by SIGKILL"},
      {SIGSEGV | 0x80, "was killed by SIGSEGV"},
  };
  for (const row& r : rows) EXPECT_EQ(live_cmd::exit_text(r.status), r.text) << r.status;
}

// A loss line per kind of loss, summed over the CPUs, saying why in words
// and, where a larger buffer keeps more, naming the option with a size it
// takes (checked by giving it to the parser).
TEST(LiveRun, LossLinesSayWhyAndWhatToDo) {
  const std::string bpf = "the BPF ring buffer was full (bpf_lost): zerka read records more slowly than the programs wrote them";
  const std::string ring = "the engine's ring was full (dr_buf): zerka read records more slowly than they were played";
  struct row {
    live_cmd::losses l;
    // The buffer size in use when the records were lost, from which the suggested size is worked
    // out.
    uint32_t buffer;
    std::vector<std::string> lines;
  };
  // Each list is indexed by CPU, so {0, 3, 0, 0, 2, 0} is 3 on CPU 1 and 2 on CPU 4, 5 in all;
  // zeros give no line. The size suggested is four times the present one, at most 1G: 64K gives
  // 256K, while 512M gives 1G and not 2G. At 1G there is none larger, so the line suggests
  // capturing less.
  const row rows[] = {
      {{}, 1u << 20, {}},
      {{{0, 0, 0}, {0}, {}, {}}, 1u << 20, {}},
      {{{0, 7}, {}, {}, {}}, 1u << 20, {"lost 7 events on cpu 1 7: " + bpf + "; larger buffers hold more: -b 4M (now 1M)"}},
      {{{0, 3, 0, 0, 2, 0}, {}, {}, {}}, 64u << 10,
       {"lost 5 events on cpu 1 3, cpu 4 2: " + bpf + "; larger buffers hold more: -b 256K (now 64K)"}},
      {{{}, {4}, {0, 1}, {0, 0, 2}}, 512u << 20,
       {"lost 4 events on cpu 0 4: " + ring + "; larger buffers hold more: -b 1G (now 512M)",
        "lost 1 events on cpu 1 1: the call's user memory could not be read, or did not fit the record the programs wrote (dr_pf)",
        "lost 2 events on cpu 2 2: the CPU was already recording another record (pr)"}},
      {{{9}, {}, {}, {}}, 1u << 30,
       {"lost 9 events on cpu 0 9: " + bpf +
        "; the buffers are at their largest (-b 1G): capture fewer calls (-e trace=SET) or less payload (-s N)"}},
  };
  for (const row& r : rows) {
    const std::vector<std::string> lines = live_cmd::loss_lines(r.l, r.buffer);
    EXPECT_EQ(lines, r.lines);
    for (const std::string& line : lines) {
      const size_t at = line.find("-b ");
      // Passes over lines without a size, and the one for buffers at their largest, which names -b
      // 1G but has no "now" because it suggests no change.
      if (at == std::string::npos || line.find("now") == std::string::npos) continue;
      // From after "-b " up to the next space: "-b 4M (now 1M)" gives "4M".
      const std::string size = line.substr(at + 3, line.find(' ', at + 3) - at - 3);
      live_cmd::options o;
      ASSERT_EQ(parse({"-b", size}, &o), -1) << size;
      // Multiplied in 64 bits, since four times 1G is 2^32 and would wrap to 0 in 32.
      EXPECT_EQ(o.buffer_bytes, std::min<uint64_t>(uint64_t{r.buffer} * 4, 1u << 30)) << size;
    }
  }
}

// -b's sizes: with a unit or in bytes, powers of two in range.
TEST(LiveOptions, BufferSizes) {
  struct row {
    const char* value;
    uint32_t bytes;  // 0: refused
  };
  // 16k and 1G are the ends of the range: 8K and 2G are powers of two too, but fall outside it. 3M
  // is in range but no power of two, "M" has no digits and "4MB" has something after its unit.
  const row rows[] = {{"4M", 4u << 20}, {"16k", 16u << 10}, {"1G", 1u << 30}, {"65536", 65536},
                      {"8K", 0},        {"2G", 0},           {"3M", 0},       {"M", 0},        {"4MB", 0}};
  for (const row& r : rows) {
    live_cmd::options o;
    EXPECT_EQ(parse({"-b", r.value}, &o), r.bytes ? -1 : 2) << r.value;
    // The size is compared only when the value was accepted; after a refusal the test expects
    // nothing of it.
    if (r.bytes) {
      EXPECT_EQ(o.buffer_bytes, r.bytes) << r.value;
    }
  }
  live_cmd::options o;
  ASSERT_EQ(parse({}, &o), -1);
  EXPECT_EQ(o.buffer_bytes, live_cmd::DEFAULT_BUFFER_BYTES);
}

}  // namespace
