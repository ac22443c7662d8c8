// zerka capture on this host, end to end: each test runs the program as a
// user would, with -o, and reads the capture file back. They need root and a
// kernel that takes the BPF programs; elsewhere every test is skipped with
// the reason.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "live/session.h"
#include "reader/capfile.h"
#include "reader/decode.h"
#include "reader/render.h"

#include "tests/support/live_harness.h"

namespace {

using namespace live_harness;


class LiveCapture : public testing::Test {
 protected:
  void SetUp() override {
    if (!why_not().empty()) GTEST_SKIP() << "skipped: " << why_not();
  }
  scratch_dir dir;
};

// The first record of that name and direction for which pred holds, from
// `after` on (the record after it).
const event* find(const std::vector<event>& evs, const std::string& name, bool enter,
                  const std::function<bool(const event&)>& pred, const event* after = nullptr) {
  for (size_t i = after ? static_cast<size_t>(after - evs.data()) + 1 : 0; i < evs.size(); ++i)
    if (evs[i].name == name && evs[i].enter == enter && pred(evs[i])) return &evs[i];
  return nullptr;
}

// The first record that is not a context switch: a switch is written as
// the task the CPU leaves, whoever that is, so the command's own records
// may come after one.
const event* first_own(const std::vector<event>& evs) {
  for (const event& e : evs)
    if (e.name != "switch") return &e;
  return nullptr;
}

// A line of 100 bytes and its newline: longer than the default snapshot
// length of 80, so every payload of it is cut there.
std::string long_line() {
  std::string s;
  for (int i = 0; i < 100; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// A shell command that creates, writes, reads back and removes a file, with
// a pipe and child processes between, checked field by field against what
// it did.
TEST_F(LiveCapture, ShellCommandFieldByField) {
  const std::string f = dir.path + "/f";
  const std::string line = long_line();
  const std::string payload = (line + "\n").substr(0, 80);
  run_result r = capture(dir, {"--print"}, {"/bin/sh", "-c", "echo " + line + " > " + f + " && cat " + f + " | cat >/dev/null && rm " + f});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<event>& evs = r.events;
  ASSERT_NE(first_own(evs), nullptr);
  // The first record is the command's own: nothing of zerka's before it.
  const int64_t shell = first_own(evs)->tid;

  // The shell's redirection: the file created for writing, the line
  // written into it (its first 80 bytes kept), the descriptor closed.
  const event* made = find(evs, "openat", false, [&](const event& e) { return e.text.at("name") == f && e.tid == shell; });
  ASSERT_NE(made, nullptr);
  EXPECT_NE(made->text.at("flags").find("O_CREAT"), std::string::npos) << made->text.at("flags");
  EXPECT_NE(made->text.at("flags").find("O_TRUNC"), std::string::npos) << made->text.at("flags");
  EXPECT_NE(made->text.at("flags").find("O_WRONLY"), std::string::npos) << made->text.at("flags");
  EXPECT_EQ(made->text.at("mode"), "0666");
  const int64_t wfd = made->num("fd");
  EXPECT_GE(wfd, 0);
  struct stat st{};
  const event* written = find(evs, "write", false, [&](const event& e) { return e.tid == shell && e.num("res") == 101; }, made);
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->raw.at("data"), payload);
  EXPECT_EQ(written->num("size"), 101);

  // cat opened it read-only, read the line back, wrote it into the pipe;
  // the second cat read it from the pipe.
  const event* opened = find(evs, "openat", false, [&](const event& e) { return e.text.at("name") == f && e.tid != shell; });
  ASSERT_NE(opened, nullptr);
  EXPECT_NE(opened->text.at("flags").find("O_RDONLY"), std::string::npos) << opened->text.at("flags");
  EXPECT_EQ(opened->text.at("ino"), made->text.at("ino"));
  EXPECT_EQ(opened->text.at("dev"), made->text.at("dev"));
  const int64_t cat1 = opened->tid;
  const int64_t rfd = opened->num("fd");
  auto of_cat1 = [&](const event& e) { return e.tid == cat1 && e.num("fd") == rfd; };
  const event* back = find(evs, "read", false, of_cat1, opened);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->num("res"), 101);
  EXPECT_EQ(back->raw.at("data"), payload);
  const event* eof = find(evs, "read", false, of_cat1, back);
  ASSERT_NE(eof, nullptr);
  EXPECT_EQ(eof->num("res"), 0);
  EXPECT_EQ(eof->raw.at("data"), "");
  const event* into_pipe = find(evs, "write", false, [&](const event& e) { return e.tid == cat1; }, back);
  ASSERT_NE(into_pipe, nullptr);
  EXPECT_EQ(into_pipe->num("fd"), 1);
  EXPECT_EQ(into_pipe->num("res"), 101);
  EXPECT_EQ(into_pipe->raw.at("data"), payload);
  const event* piped = find(evs, "read", false, [&](const event& e) { return e.tid != cat1 && e.tid != shell && e.num("fd") == 0 && e.num("res") == 101; });
  ASSERT_NE(piped, nullptr);
  EXPECT_EQ(piped->raw.at("data"), payload);
  const event* closed = find(evs, "close", false, of_cat1, eof);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->num("res"), 0);

  // The pipe: two descriptors, made by the shell.
  const event* pipe = find(evs, "pipe", false, [](const event&) { return true; });
  if (!pipe) pipe = find(evs, "pipe2", false, [](const event&) { return true; });
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(pipe->tid, shell);
  EXPECT_EQ(pipe->num("res"), 0);
  EXPECT_GE(pipe->num("fd1"), 0);
  EXPECT_GE(pipe->num("fd2"), 0);
  EXPECT_NE(pipe->num("fd1"), pipe->num("fd2"));
  EXPECT_GT(pipe->num("ino"), 0);

  // rm: the file removed by name.
  const event* gone = find(evs, "unlinkat", false, [&](const event& e) { return e.text.count("name") && e.text.at("name") == f; });
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->num("res"), 0);
  EXPECT_NE(stat(f.c_str(), &st), 0);
  EXPECT_NE(r.err.find("/bin/sh exited with status 0"), std::string::npos) << r.err;
}

// The command's life: its exec is the first record, and the children the
// shell made for the pipe's ends are seen made.
TEST_F(LiveCapture, TheCommandsLife) {
  const std::string f = dir.path + "/f";
  run_result r = capture(dir, {}, {"/bin/sh", "-c", "echo hello > " + f + " && cat " + f + " | cat >/dev/null && rm " + f});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<event>& evs = r.events;
  const event* first = first_own(evs);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name, "execve") << "first record" << r.err;
  const int64_t shell = first->tid;
  std::set<int64_t> children, readers;
  for (const event& e : evs) {
    if ((e.name == "clone" || e.name == "clone3" || e.name == "fork" || e.name == "vfork") && !e.enter && e.tid == shell &&
        e.num("res") > 0)
      children.insert(e.num("res"));
    if (e.name == "openat" && !e.enter && e.tid != shell && e.text.at("name") == f) readers.insert(e.tid);
    if (e.name == "read" && !e.enter && e.tid != shell && e.num("fd") == 0 && e.raw.at("data") == "hello\n")
      readers.insert(e.tid);
  }
  ASSERT_EQ(readers.size(), 2u) << "the two cats";
  for (int64_t tid : readers) EXPECT_TRUE(children.count(tid)) << tid << " is a child the capture saw made";
}

// A call outside the mask costs no record on the BPF side, and a call in it
// is recorded once per call.
TEST_F(LiveCapture, CallsOutsideTheMaskAreNotRecorded) {
  run_result r = capture(dir, {"--syscalls", "getpid", "--tracepoints", "sys_enter,sys_exit", "--stats"}, {LIVE_CALLS, "getpid", "25"});
  ASSERT_EQ(r.status, 0) << r.err;
  // getpid has no event of its own on this host: it is the generic event,
  // which names the call by its number.
  std::map<std::string, int> names;
  for (const event& e : r.events) ++names[e.name + (e.enter ? ">" : "<") + (e.text.count("nativeID") ? e.text.at("nativeID") : "")];
  EXPECT_EQ(names, (std::map<std::string, int>{{"syscall<" + std::to_string(SYS_getpid), 25}}));
  // What the programs wrote, summed over the CPUs, is those 25 records.
  uint64_t written = 0;
  size_t pos = 0;
  while ((pos = r.err.find(": records ", pos)) != std::string::npos) {
    written += std::strtoull(r.err.c_str() + pos + 10, nullptr, 10);
    pos += 10;
  }
  EXPECT_EQ(written, 25u) << r.err;
}

// The summary names a generic event's row by this host's number for the
// call, not by the simulated target's (39 is getpid here, umount2 there).
TEST_F(LiveCapture, TheSummaryNamesTheHostsCalls) {
  run_result r = capture(dir, {"-c", "--syscalls", "getpid", "--tracepoints", "sys_exit"}, {LIVE_CALLS, "getpid", "25"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.err);
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    if (w.size() >= 2 && w[0] != "calls" && w.back() != "total" && line[0] != '#') rows.push_back(w[0] + " " + w.back());
  }
  EXPECT_EQ(rows, std::vector<std::string>{"25 getpid"}) << r.err;
}

// Memory the programs could not read reads as an unreadable page in the
// mirror: the write's payload comes out empty, never bytes of another call.
TEST_F(LiveCapture, UnreadableMemoryGivesAnEmptyPayload) {
  run_result r = capture(dir, {"--syscalls", "write"}, {LIVE_CALLS, "edge"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<const event*> writes;
  for (const event& e : r.events)
    if (e.name == "write" && !e.enter) writes.push_back(&e);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0]->num("res"), 80);
  EXPECT_EQ(writes[0]->num("size"), 80);
  EXPECT_EQ(writes[0]->raw.at("data"), "");
  EXPECT_EQ(writes[1]->num("res"), 7);
  EXPECT_EQ(writes[1]->raw.at("data"), "edge-ok");
}

// Every message of a sendmmsg and a recvmmsg vector, field by field, as the
// program sent and received it: beyond the 16 the programs once followed,
// and up to the record's room, which 1024 messages overrun: the messages
// left out are counted in a loss line, never printed as empty messages.
TEST_F(LiveCapture, EachMessageOfAVectorOrItsLoss) {
  // What live_calls' mmsg mode sends as message i.
  const auto text = [](int64_t i) {
    return std::to_string(i) + std::string(static_cast<size_t>(i % 9), static_cast<char>('a' + i % 26));
  };
  const std::regex said(R"(sent (\d+) received (\d+) from (\d+) to (\d+))");
  const std::regex lost_line(R"(lost (\d+) events on [^:]*: the call's user memory could not be read)");
  for (const int n : {20, 1024}) {
    SCOPED_TRACE(n);
    run_result r = capture(dir, {"--syscalls", "sendmmsg,recvmmsg"}, {LIVE_CALLS, "mmsg", std::to_string(n)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, said)) << r.out;
    const int64_t sent = std::stoll(m[1]), received = std::stoll(m[2]);
    const std::string from = m[3], to = m[4];
    ASSERT_EQ(sent, n);
    int64_t lost = 0;
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), lost_line); it != std::sregex_iterator(); ++it)
      lost += std::stoll((*it)[1]);
    std::vector<const event*> sends, recvs;
    for (const event& e : r.events) {
      if (e.enter) continue;
      if (e.name == "sendmmsg") sends.push_back(&e);
      if (e.name == "recvmmsg") recvs.push_back(&e);
    }
    // The messages a record was written for are the vector's first ones.
    for (size_t i = 0; i < sends.size(); ++i) {
      SCOPED_TRACE("sendmmsg message " + std::to_string(i));
      const event& e = *sends[i];
      EXPECT_EQ(e.num("res"), static_cast<int64_t>(text(static_cast<int64_t>(i)).size()));
      EXPECT_EQ(e.num("size"), static_cast<int64_t>(text(static_cast<int64_t>(i)).size()));
      EXPECT_EQ(e.raw.at("data"), text(static_cast<int64_t>(i)));
      EXPECT_EQ(e.at("tuple"), "0.0.0.0:" + from + "->127.0.0.1:" + to);
      EXPECT_EQ(e.num("fd"), sends[0]->num("fd"));
    }
    for (size_t i = 0; i < recvs.size(); ++i) {
      SCOPED_TRACE("recvmmsg message " + std::to_string(i));
      const event& e = *recvs[i];
      EXPECT_EQ(e.num("res"), static_cast<int64_t>(text(static_cast<int64_t>(i)).size()));
      EXPECT_EQ(e.num("size"), static_cast<int64_t>(text(static_cast<int64_t>(i)).size()));
      EXPECT_EQ(e.raw.at("data"), text(static_cast<int64_t>(i)));
      EXPECT_EQ(e.at("tuple"), "127.0.0.1:" + from + "->127.0.0.1:" + to);
      EXPECT_EQ(e.num("fd"), recvs[0]->num("fd"));
    }
    // Each message a record or a loss; more than the old 16 recorded.
    EXPECT_EQ(static_cast<int64_t>(sends.size() + recvs.size()) + lost, sent + received) << r.err;
    EXPECT_GT(sends.size(), 16u);
    EXPECT_GT(recvs.size(), 16u);
    // 1024 message headers alone are more than a record holds.
    if (n == 20) {
      EXPECT_EQ(lost, 0) << r.err;
    } else {
      EXPECT_GT(lost, 0) << r.err;
    }
  }
}

// A payload is cut at the snapshot length; the dynamic one keeps more of a
// request it knows, which it tells from the bytes and the socket.
TEST_F(LiveCapture, PayloadsKeepWhatTheSnapshotLengthSays) {
  const struct {
    std::vector<std::string> options;
    size_t kept;
  } cases[] = {
      {{}, 80},
      {{"--snaplen", "20"}, 20},
      {{"--dynsnaplen"}, 300},
  };
  for (const auto& c : cases) {
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--syscalls", "write,read"});
    SCOPED_TRACE(testing::PrintToString(options));
    run_result r = capture(dir, options, {LIVE_CALLS, "http"});
    ASSERT_EQ(r.status, 0) << r.err;
    const event* w = find(r.events, "write", false, [](const event& e) { return e.num("res") == 300; });
    const event* rd = find(r.events, "read", false, [](const event& e) { return e.num("res") == 300; });
    ASSERT_NE(w, nullptr) << r.err;
    ASSERT_NE(rd, nullptr) << r.err;
    for (const event* e : {w, rd}) {
      EXPECT_EQ(e->raw.at("data").size(), c.kept) << e->name;
      EXPECT_EQ(e->raw.at("data").substr(0, 16), std::string("GET / HTTP/1.1\r\n").substr(0, c.kept)) << e->name;
    }
  }
}

// What zerka capture printed is what zerka decode prints of its file, in
// either line shape and as JSON.
TEST_F(LiveCapture, TheFileDecodesAsPrinted) {
  for (const char* format : {"--format=records", "--format=strace", "--json"}) {
    SCOPED_TRACE(format);
    run_result r = capture(dir, {format, "--print"}, {"/bin/sh", "-c", "echo round trip | cat >/dev/null"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GT(r.events.size(), 10u);
    const std::string path = dir.path + "/capture.zk";
    const int st = run_program({ZERKA_PROGRAM, "decode", format, path}, dir.path + "/decoded", dir.path + "/derr");
    ASSERT_EQ(st, 0) << slurp(dir.path + "/derr");
    EXPECT_EQ(slurp(dir.path + "/decoded"), r.err);
  }
}

// The timestamps of lines in the order printed, and how many came before an
// earlier one.
size_t out_of_order(const std::string& text, bool json) {
  std::istringstream in(text);
  size_t back = 0;
  uint64_t last = 0;
  for (std::string line; std::getline(in, line);) {
    uint64_t ts = 0;
    if (json) {
      if (line.rfind("{\"ts\":", 0) != 0) continue;
      ts = std::strtoull(line.c_str() + 6, nullptr, 10);
    } else {
      char* end = nullptr;
      const uint64_t sec = std::strtoull(line.c_str(), &end, 10);
      if (end == line.c_str() || *end != '.') continue;
      ts = sec * 1'000'000'000 + std::strtoull(end + 1, nullptr, 10);
    }
    if (ts < last) ++back;
    last = std::max(last, ts);
  }
  return back;
}

// Threads moving from CPU to CPU between calls: each CPU's records reach the
// rings on their own, yet the trace, its JSON, and the file decoded are in
// time order.
TEST_F(LiveCapture, TheTraceIsInTimeOrder) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> options = {"--print", "--format=records", "--syscalls", "getpid,sched_setaffinity"};
    if (json) options.push_back("--json");
    run_result r = capture(dir, options, {LIVE_CALLS, "migrate", "8"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GT(r.events.size(), 4 * 4 * 1501u) << r.err;
    EXPECT_EQ(out_of_order(r.err, json), 0u);
    EXPECT_EQ(r.err.find("reorder window"), std::string::npos) << "no record came late here";
    const std::vector<std::string> decode = {ZERKA_PROGRAM, "decode", json ? "--json" : "--time=abs",
                                             dir.path + "/capture.zk"};
    ASSERT_EQ(run_program(decode, dir.path + "/decoded", dir.path + "/derr"), 0) << slurp(dir.path + "/derr");
    EXPECT_EQ(out_of_order(slurp(dir.path + "/decoded"), json), 0u);
  }
}

// A record is printed once its reorder window passed, without waiting for a
// later record: here none comes for 3 s.
TEST_F(LiveCapture, AQuietCaptureHoldsNothingBack) {
  running cap(start_program(capture_words(dir, {"--print"}, {"/bin/sh", "-c", "/bin/true; exec sleep 3"}),
                            dir.path + "/out", dir.path + "/err"));
  ASSERT_TRUE(wait_started(dir));
  usleep(1'500'000);
  const std::string early = slurp(dir.path + "/err");
  EXPECT_NE(early.find(", [\"/bin/true\"], "), std::string::npos) << early;
  EXPECT_NE(early.find(", [\"sleep\", \"3\"], "), std::string::npos) << early;
  EXPECT_EQ(WEXITSTATUS(cap.stop(SIGTERM)), 0);
}

// A command that cannot be run is refused before the programs load, with the
// system's reason and a shell's status.
TEST_F(LiveCapture, ACommandThatCannotRun) {
  run_result r = capture(dir, {}, {"/nonexistent/zerka-no-such-program"});
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.err, "zerka capture: /nonexistent/zerka-no-such-program: No such file or directory\n");
}

// SIGTERM (or Ctrl-C) stops a capture cleanly: the records so far are
// read and printed, the stop is told, and the status is 0.
TEST_F(LiveCapture, ASignalStopsCleanly) {
  const std::string fifo = dir.path + "/fifo";
  // The command zerka started is left waiting: a writer lets it end.
  struct unblock {
    std::string fifo;
    ~unblock() {
      const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) close(w);
    }
  } unblock{fifo};
  // (The system-call tracepoints alone: the process events are others.)
  running z(start_program(
      capture_words(dir, {"--print", "--tracepoints", "sys_enter,sys_exit", "--syscalls", "openat"}, {LIVE_CALLS, "fifo", fifo}),
      dir.path + "/out", dir.path + "/err"));
  ASSERT_TRUE(wait_started(dir));
  run_result r = collect(dir, z.stop(SIGTERM));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("# stopped by SIGTERM"), std::string::npos) << r.err;
  // The open entered but had not returned when the stop came: the command
  // dies with the capture, and its end is the capture's.
  const event* entered = nullptr;
  for (const event& e : r.events)
    if (e.name == "openat" && e.enter && e.text.count("name") && e.text.at("name") == fifo) entered = &e;
  ASSERT_NE(entered, nullptr) << r.err;
  EXPECT_NE(r.err.find(" was killed by SIGKILL (the capture stopped before its end)"), std::string::npos) << r.err;
}

// A stop signal under a backlog: the trace goes to a pipe nobody reads until
// the stop, so records wait in the rings and in the reorder window. The stop
// prints none of them (a slow output held it for many seconds) and says how
// many it left.
TEST_F(LiveCapture, AStopUnderABacklogSaysWhatItLeft) {
  const std::string fifo = dir.path + "/trace";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  running z(start_program(
      capture_words(dir, {"--print", "--tracepoints", "sys_enter,sys_exit", "--syscalls", "getpid"}, {}),
      dir.path + "/out", fifo));
  ASSERT_TRUE(wait_started(dir));
  // Far more lines than the pipe holds.
  ASSERT_EQ(run_program({LIVE_CALLS, "getpid", "100000"}, "/dev/null", "/dev/null"), 0);
  usleep(200000);
  kill(z.pid, SIGINT);
  fcntl(rd, F_SETFL, 0);
  std::string err;
  char buf[65536];
  for (ssize_t n; (n = read(rd, buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  close(rd);
  int st = -1;
  waitpid(z.pid, &st, 0);
  z.reaped = true;
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0) << err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
  const std::string tail = err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
  EXPECT_NE(tail.find("# stopped by SIGINT"), std::string::npos) << tail;
  unsigned long long unread = 0, in_bpf = 0, in_engine = 0, unprinted = 0;
  const size_t at = tail.find("the stop left ");
  ASSERT_NE(at, std::string::npos) << tail;
  ASSERT_EQ(std::sscanf(tail.c_str() + at,
                        "the stop left %llu records unread (%llu in the BPF ring buffers, %llu in the engine's rings) "
                        "and %llu read but not printed",
                        &unread, &in_bpf, &in_engine, &unprinted),
            4)
      << tail.substr(at);
  EXPECT_EQ(unread, in_bpf + in_engine);
  EXPECT_GT(unread + unprinted, 0u) << tail;
}

// -p: a running process and its descendants, those it had and those it
// makes while captured; nothing of another process.
TEST_F(LiveCapture, AProcessAndItsDescendants) {
  const std::string go = dir.path + "/go";
  running traced(start_program({LIVE_CALLS, "later", go, "5"}, "/dev/null", "/dev/null"));
  usleep(50000);  // its first child forked
  running z(start_program(capture_words(dir, {"-p", std::to_string(traced.pid), "--syscalls", "getpid", "--tracepoints",
                                              "sys_enter,sys_exit"}, {}),
                          dir.path + "/out", dir.path + "/err"));
  const bool started = wait_started(dir);
  std::fclose(std::fopen(go.c_str(), "w"));
  ASSERT_EQ(run_program({LIVE_CALLS, "getpid", "9"}, "/dev/null", "/dev/null"), 0);
  int tst = -1;
  waitpid(traced.pid, &tst, 0);
  traced.reaped = true;
  ASSERT_EQ(tst, 0);
  ASSERT_TRUE(started);
  usleep(100000);
  run_result r = collect(dir, z.stop(SIGINT));
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<int64_t, int> getpids;  // by thread
  for (const event& e : r.events) ++getpids[e.tid];
  std::multiset<int> counts;
  for (const auto& [tid, n] : getpids) counts.insert(n);
  EXPECT_EQ(counts, (std::multiset<int>{5, 6, 7})) << r.err;
  EXPECT_EQ(getpids[traced.pid], 5) << r.err;
}

// Without a command the whole host is captured, zerka's own calls left out.
TEST_F(LiveCapture, TheWholeHostButZerka) {
  running z(start_program(capture_words(dir, {"--print", "--syscalls", "getpid,write,read,ioctl,futex"}, {}), dir.path + "/out",
                          dir.path + "/err"));
  ASSERT_TRUE(wait_started(dir));
  std::set<int64_t> own;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(run_program({LIVE_CALLS, "getpid", "7"}, "/dev/null", "/dev/null"), 0);
  }
  // zerka's threads as they are now (its BPF rings' readers among them).
  const std::string tasks = "/proc/" + std::to_string(z.pid) + "/task";
  if (DIR* d = opendir(tasks.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') own.insert(std::strtoll(e->d_name, nullptr, 10));
    closedir(d);
  }
  ASSERT_FALSE(own.empty());
  run_result r = collect(dir, z.stop(SIGINT));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("# stopped by SIGINT"), std::string::npos);
  std::map<int64_t, int> getpids;  // by thread
  for (const event& e : r.events) {
    EXPECT_EQ(own.count(e.tid), 0u) << "zerka's own thread " << e.tid << " in " << e.name;
    if (e.name == "syscall" && !e.enter && e.num("nativeID") == SYS_getpid) ++getpids[e.tid];
  }
  int sevens = 0;
  for (const auto& [tid, n] : getpids) sevens += n == 7;
  EXPECT_GE(sevens, 2) << "both runs of the 7 getpid calls";
}

}  // namespace

namespace {

// The lines of `text` that name `word`, each without what comes before the
// call (zerka's thread and time) and with one space before its " = ".
std::vector<std::string> call_lines(const std::string& text, const std::string& word, bool zerka) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(word) == std::string::npos || line.rfind("+++", 0) == 0 || line[0] == '#') continue;
    // strace -y tells the working directory after AT_FDCWD; the records do not.
    if (const size_t at = line.find("AT_FDCWD<"); at != std::string::npos)
      line.erase(at + 8, line.find('>', at) - (at + 8) + 1);
    if (zerka) {
      // "[pid N] HH:MM:SS.uuuuuu call..."
      const size_t close = line.find("] ");
      const size_t space = close == std::string::npos ? close : line.find(' ', close + 2);
      if (space == std::string::npos) continue;
      line = line.substr(space + 1);
    }
    const size_t eq = line.rfind(" = ");
    // The calls strace was asked for (zerka shows the exec as well).
    if (eq == std::string::npos || line.rfind("execve(", 0) == 0) continue;
    size_t start = eq;
    while (start > 0 && line[start - 1] == ' ') --start;
    out.push_back(line.substr(0, start) + line.substr(eq));
  }
  return out;
}

}  // namespace

// -y: a descriptor reads with its path from the open that made it to the
// close that ends it, as strace -y prints it, line for line.
TEST_F(LiveCapture, DescriptorsReadWithTheirPathsAsStracesDo) {
  // cat's output to /dev/null under both: to a file it copies without read.
  run_result r = collect(dir, run_program(capture_words(dir, {"-y", "--print", "-e", "trace=openat,read,close"},
                                                        {"/bin/cat", "/etc/hostname"}),
                                          "/dev/null", dir.path + "/err"));
  ASSERT_EQ(r.status, 0) << r.err;
  // read(3</etc/hostname>, ...): 3 unless the test was given more descriptors.
  EXPECT_TRUE(std::regex_search(r.err, std::regex(" read\\([0-9]+</etc/hostname>, "))) << r.err;
  const std::string traced = dir.path + "/strace";
  const int st = run_program({"/usr/bin/strace", "-y", "-e", "trace=openat,read,close", "-o", traced, "/bin/cat", "/etc/hostname"},
                             "/dev/null", dir.path + "/strace-err");
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) GTEST_SKIP() << "strace did not run: " << slurp(dir.path + "/strace-err");
  const std::vector<std::string> theirs = call_lines(slurp(traced), "/etc/hostname", false);
  ASSERT_GE(theirs.size(), 3u) << slurp(traced);
  EXPECT_EQ(call_lines(r.err, "/etc/hostname", true), theirs) << r.err;
  // A set without the calls that open and close descriptors still knows
  // them: they are captured for the table, and only reads are printed.
  r = collect(dir, run_program(capture_words(dir, {"-y", "--print", "-e", "trace=read"}, {"/bin/cat", "/etc/hostname"}),
                               "/dev/null", dir.path + "/err"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(" read\\([0-9]+</etc/hostname>, \"[^\"]*\", [0-9]+\\) = "))) << r.err;
  EXPECT_FALSE(std::regex_search(r.err, std::regex(" read\\([0-9]+</etc/hostname>, \"\\\\177ELF"))) << r.err;
  EXPECT_EQ(r.err.find(" openat("), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(" close("), std::string::npos) << r.err;
}
