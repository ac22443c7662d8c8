// zerka daemon on this host: the daemon runs as `zerka daemon` would, the
// test's consumers connect through the consumer library, and a forked
// workload makes known system calls. They need root and a kernel that takes
// the BPF programs; elsewhere every test is skipped with the reason.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reader/consumer.h"
#include "reader/daemon_port.h"
#include "reader/daemon_wire.h"
#include "schema/event_codes.h"
#include "schema/syscall_names.h"
#include "schema/uapi.h"
#include "tests/support/live_harness.h"

namespace {

using namespace live_harness;
using clock_type = std::chrono::steady_clock;

int64_t host_nr(const char* name) {
#if defined(__x86_64__)
  return syscall_nr_of_name_x86_64(name);
#else
  return syscall_nr_of_name(name);
#endif
}

constexpr uint32_t SYS_TPS = (1u << TP_SYS_ENTER) | (1u << TP_SYS_EXIT);

// The daemon, started for the test on a socket of its own; it must end
// with status 0 at SIGTERM, whatever its consumers did.
class daemon_process {
 public:
  daemon_process(const std::string& dir, const std::string& size) : sock(dir + "/sock"), log(dir + "/daemon.log") {
    pid = start_program({ZERKA_PROGRAM, "daemon", "--socket", sock, "-b", size}, dir + "/daemon.out", log);
    const auto deadline = clock_type::now() + std::chrono::seconds(30);
    while (clock_type::now() < deadline) {
      reader::daemon_connection probe;
      if (probe.connect(sock) == 0) return;
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~daemon_process() { stop(); }
  bool alive() const { return pid > 0 && kill(pid, 0) == 0; }
  // SIGTERM; the exit status.
  int stop() {
    if (pid <= 0) return status;
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  std::string sock, log;
  pid_t pid = -1;
  int status = -1;
};

// A workload started stopped: it opens /dev/null and /dev/zero, waits for
// go(), then makes `n` writes and `n` reads of `len` bytes, pausing every
// `pace` calls, and exits.
struct workload {
  pid_t pid = -1;
  int go_fd = -1;
  workload(int n, size_t len, int pace, int pause_us, bool one_cpu = false) {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(p[1]);
      if (one_cpu) {
        // Every event into one CPU's ring, whatever the host's load.
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(sched_getcpu(), &set);
        sched_setaffinity(0, sizeof set, &set);
      }
      const int null_fd = open("/dev/null", O_WRONLY);
      const int zero_fd = open("/dev/zero", O_RDONLY);
      char buf[4096];
      std::memset(buf, 'w', sizeof buf);
      // Waits with poll, not read: the go is no read of the workload's.
      pollfd pf{p[0], POLLIN, 0};
      if (poll(&pf, 1, -1) != 1) _exit(3);
      for (int k = 0; k < n; ++k) {
        if (write(null_fd, buf, len) != static_cast<ssize_t>(len)) _exit(4);
        if (read(zero_fd, buf, len) != static_cast<ssize_t>(len)) _exit(5);
        if (pace && k % pace == pace - 1) usleep(static_cast<useconds_t>(pause_us));
      }
      _exit(0);
    }
    close(p[0]);
    go_fd = p[1];
  }
  void go() {
    if (write(go_fd, "g", 1) != 1) ADD_FAILURE() << "the workload did not start";
    close(go_fd);
    go_fd = -1;
  }
  int wait() {
    int st = -1;
    waitpid(pid, &st, 0);
    return st;
  }
};

// One event of the workload as a consumer read it.
struct seen {
  uint64_t ts;
  uint16_t type;
  uint32_t data_len;  // the data parameter's bytes, or UINT32_MAX without one
  bool operator<(const seen& o) const { return ts != o.ts ? ts < o.ts : type < o.type; }
  bool operator==(const seen& o) const { return ts == o.ts && type == o.type; }
};

// A consumer of the daemon and what it read of one thread.
struct client {
  reader::daemon_connection conn;
  std::unique_ptr<reader::consumer> cons;
  std::vector<seen> events;
  uint64_t corrupt = 0;
  int connect(const std::string& sock) {
    if (int err = conn.connect(sock)) return err;
    cons = std::make_unique<reader::consumer>(conn.port());
    return cons->open();
  }
  void read_of(pid_t tid) {
    reader::read_item it;
    while (cons->next(&it)) {
      if (it.kind == reader::read_kind::ring_corrupt) ++corrupt;
      if (it.kind != reader::read_kind::event || it.ev.tid != tid) continue;
      seen s{it.ev.ts, it.ev.type, UINT32_MAX};
      for (uint32_t k = 0; k < it.ev.nparams; ++k)
        if (!std::strcmp(it.ev.params[k].desc->name, "data")) s.data_len = it.ev.params[k].len;
      events.push_back(s);
    }
  }
  uint64_t drops() const {
    uint64_t n = 0;
    for (int cpu : cons->cpus()) n += cons->counters(cpu).n_drops_buffer;
    return n;
  }
  size_t count(uint16_t type) const {
    size_t n = 0;
    for (const seen& s : events) n += s.type == type;
    return n;
  }
};

// Reads every client while the workload runs, then until the capture has
// been quiet for a while after it ended.
// Reads while the workload runs, then 1.5 s more; and, given a reader that
// must get `writes` write records, on until it has them (at most 20 s: a
// daemon on a loaded machine plays its records late, not never).
void read_through(workload& w, const std::vector<client*>& readers, const client* until = nullptr,
                  size_t writes = 0) {
  w.go();
  int st = -1;
  while (waitpid(w.pid, &st, WNOHANG) != w.pid) {
    for (client* c : readers) c->read_of(w.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "workload status " << st;
  const auto start = clock_type::now();
  const auto short_end = start + std::chrono::milliseconds(1500), long_end = start + std::chrono::seconds(20);
  while (clock_type::now() < short_end ||
         (until && until->count(EVT_WRITE_X) < writes && clock_type::now() < long_end)) {
    for (client* c : readers) c->read_of(w.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class DaemonLive : public testing::Test {
 protected:
  void SetUp() override {
    if (!why_not().empty()) GTEST_SKIP() << "skipped: " << why_not();
  }
  void start(const std::string& size) {
    d = std::make_unique<daemon_process>(dir.path, size);
    ASSERT_TRUE(d->alive()) << slurp(d->log);
  }
  void TearDown() override {
    if (!d) return;
    const int st = d->stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "daemon status " << st << "\n" << slurp(d->log);
  }
  scratch_dir dir;
  std::unique_ptr<daemon_process> d;
};

// Three consumers read one capture at once, each with its own system
// calls, snapshot length and sampling: each gets exactly the events its
// settings give, and the third's sampling keeps exactly the events whose
// time falls in the kept part of each second.
TEST_F(DaemonLive, ConsumersGetExactlyTheirOwnEvents) {
  start("1M");
  const int64_t wr = host_nr("write"), rd = host_nr("read");
  ASSERT_GE(wr, 0);
  ASSERT_GE(rd, 0);
  client a, b, s;
  for (client* c : {&a, &b, &s}) ASSERT_EQ(c->connect(d->sock), 0) << c->conn.why();
  ASSERT_EQ(a.cons->enable_syscall(static_cast<int>(wr)), 0);
  ASSERT_EQ(a.cons->set_snaplen(16), 0);
  ASSERT_EQ(b.cons->enable_syscall(static_cast<int>(wr)), 0);
  ASSERT_EQ(b.cons->enable_syscall(static_cast<int>(rd)), 0);
  ASSERT_EQ(b.cons->set_snaplen(100), 0);
  ASSERT_EQ(s.cons->enable_syscall(static_cast<int>(wr)), 0);
  ASSERT_EQ(s.cons->set_snaplen(100), 0);
  ASSERT_EQ(s.cons->set_dropping(2), 0);  // half of each second kept
  for (client* c : {&a, &b, &s}) ASSERT_EQ(c->cons->set_tracepoints(SYS_TPS), 0);

  constexpr int N = 300;
  workload w(N, 200, 1, 5000);  // over a second and a half: both halves of a second
  read_through(w, {&a, &b, &s}, &b, N);

  // write and read record their exit only.
  EXPECT_EQ(a.count(EVT_WRITE_X), size_t{N});
  EXPECT_EQ(a.events.size(), size_t{N}) << "a consumer of write alone got other events";
  EXPECT_EQ(b.count(EVT_WRITE_X), size_t{N});
  EXPECT_EQ(b.count(EVT_READ_X), size_t{N});
  EXPECT_EQ(b.events.size(), size_t{2 * N});
  for (const seen& e : a.events) {
    if (e.type == EVT_WRITE_X) {
      ASSERT_EQ(e.data_len, 16u);
    }
  }
  for (const seen& e : b.events) {
    if (e.type == EVT_WRITE_X || e.type == EVT_READ_X) {
      ASSERT_EQ(e.data_len, 100u);
    }
  }
  // The sampled consumer: b's writes whose time is in the first half of its
  // second, and no other.
  std::set<seen> expect, got;
  for (const seen& e : b.events)
    if (e.type == EVT_WRITE_X && e.ts % 1'000'000'000 < 500'000'000) expect.insert(e);
  size_t notices = 0;
  for (const seen& e : s.events) {
    if (e.type == EVT_DROP_E || e.type == EVT_DROP_X)
      ++notices;  // the edges of the dropped part
    else
      got.insert({e.ts, e.type, 0});
  }
  EXPECT_GT(notices, 0u);
  std::set<seen> expect_keys;
  for (const seen& e : expect) expect_keys.insert({e.ts, e.type, 0});
  EXPECT_GT(expect_keys.size(), 0u);
  EXPECT_LT(expect_keys.size(), size_t{N});
  EXPECT_EQ(got, expect_keys);
}

}  // namespace

namespace {

// A consumer in a child process: connects, opens, asks for writes, says
// it is ready on `ready`, then reads (or not) until it is killed.
pid_t child_consumer(const std::string& sock, bool reads, int* ready_fd) {
  int p[2];
  if (pipe(p) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    client c;
    char ok = c.connect(sock) == 0 && c.cons->enable_syscall(static_cast<int>(host_nr("write"))) == 0 &&
                      c.cons->set_tracepoints(SYS_TPS) == 0
                  ? 'y'
                  : 'n';
    if (write(p[1], &ok, 1) != 1) _exit(2);
    reader::read_item it;
    while (true) {
      if (reads)
        while (c.cons->next(&it)) {
        }
      usleep(1000);
    }
  }
  close(p[1]);
  *ready_fd = p[0];
  return pid;
}

bool wait_ready(int fd) {
  char c = 0;
  const bool ok = read(fd, &c, 1) == 1 && c == 'y';
  close(fd);
  return ok;
}

// The module's limit holds across the daemon (the 33rd consumer gets the
// module's -EBUSY at its open), and a consumer killed in the middle of its
// reading is let go of: its place serves the next one, and the daemon
// goes on serving the others.
TEST_F(DaemonLive, KilledConsumerIsReleasedAndTheLimitHolds) {
  start("16K");
  int ready = -1;
  const pid_t killed = child_consumer(d->sock, true, &ready);
  ASSERT_GT(killed, 0);
  ASSERT_TRUE(wait_ready(ready));
  std::vector<std::unique_ptr<client>> held;
  for (int k = 0; k < 31; ++k) {
    held.push_back(std::make_unique<client>());
    ASSERT_EQ(held.back()->connect(d->sock), 0) << "consumer " << k << ": " << held.back()->conn.why();
  }
  client over;
  EXPECT_EQ(over.connect(d->sock), -EBUSY) << "a 33rd consumer";
  kill(killed, SIGKILL);
  int st;
  waitpid(killed, &st, 0);
  // The daemon sees the connection end and closes what the consumer held.
  client next;
  int r = -1;
  for (int tries = 0; tries < 100 && r != 0; ++tries) {
    next.conn.~daemon_connection();
    new (&next.conn) reader::daemon_connection();
    r = next.connect(d->sock);
    if (r) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(r, 0) << "the killed consumer's place was not given back";
  client again;
  EXPECT_EQ(again.connect(d->sock), -EBUSY);
  EXPECT_TRUE(d->alive());
  // Its line follows the release.
  const std::string left = "(pid " + std::to_string(killed) + ") left";
  for (int tries = 0; tries < 100 && slurp(d->log).find(left) == std::string::npos; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(slurp(d->log).find(left), std::string::npos) << slurp(d->log);
}

// A consumer that stops reading fills its own rings: its losses are
// counted in its ring_info page, and the consumer that reads gets every
// event of the workload. (Other processes' writes may fill a reader's ring
// on a busy host: only the workload's events are counted.)
TEST_F(DaemonLive, StalledConsumerLosesOnlyItsOwnEvents) {
  start("256K");
  client reading, stalled;
  for (client* c : {&reading, &stalled}) {
    ASSERT_EQ(c->connect(d->sock), 0) << c->conn.why();
    ASSERT_EQ(c->cons->enable_syscall(static_cast<int>(host_nr("write"))), 0);
    ASSERT_EQ(c->cons->set_snaplen(16), 0);
    ASSERT_EQ(c->cons->set_tracepoints(SYS_TPS), 0);
  }
  constexpr int N = 8000;
  workload w(N, 64, 20, 1000, true);  // more than the stalled ring of its CPU holds
  read_through(w, {&reading}, &reading, N);
  EXPECT_EQ(reading.count(EVT_WRITE_X), size_t{N});
  EXPECT_GT(stalled.drops(), 0u) << "the stalled consumer's ring never filled";
  stalled.read_of(w.pid);
  EXPECT_LT(stalled.count(EVT_WRITE_X), size_t{N});
  EXPECT_GT(stalled.count(EVT_WRITE_X), 0u);
}

// Only root may connect: the socket is root's alone (0600), and with its
// mode opened up the daemon itself refuses another user by its
// credentials, in words.
TEST_F(DaemonLive, UnprivilegedConnectIsRefused) {
  start("16K");
  struct stat st{};
  ASSERT_EQ(lstat(d->sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  // The child's outcome: the connect's result and the text, on a pipe.
  auto try_as_nobody = [&](std::string* why) {
    int p[2];
    if (pipe(p) != 0) return 1;
    const pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(9);
      reader::daemon_connection c;
      const int r = c.connect(d->sock);
      const std::string text = std::to_string(r) + " " + c.why();
      if (write(p[1], text.data(), text.size()) < 0) _exit(8);
      _exit(0);
    }
    close(p[1]);
    char buf[512];
    const ssize_t n = read(p[0], buf, sizeof buf);
    close(p[0]);
    int status;
    waitpid(pid, &status, 0);
    *why = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  };
  std::string why;
  ASSERT_EQ(try_as_nobody(&why), 0);
  EXPECT_EQ(why.substr(0, why.find(' ')), std::to_string(-EACCES)) << why;
  // The daemon's own check, past the file's mode.
  ASSERT_EQ(chmod(d->sock.c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  ASSERT_EQ(try_as_nobody(&why), 0);
  EXPECT_EQ(why.substr(0, why.find(' ')), std::to_string(-EACCES)) << why;
  EXPECT_NE(why.find("uid 65534 may not read a live capture"), std::string::npos) << why;
  EXPECT_NE(slurp(d->log).find("refused pid"), std::string::npos);
  client root;
  EXPECT_EQ(root.connect(d->sock), 0) << root.conn.why();
  // With a consumer served, every descriptor of the daemon's own (its
  // socket, the connection, the memory files, the programs' maps and
  // links) is close-on-exec.
  const std::string fdinfo = "/proc/" + std::to_string(d->pid) + "/fdinfo";
  DIR* dd = opendir(fdinfo.c_str());
  ASSERT_NE(dd, nullptr);
  int seen_fds = 0;
  while (dirent* e = readdir(dd)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd <= 2) continue;
    const std::string info = slurp(fdinfo + "/" + e->d_name);
    const size_t f = info.find("flags:");
    ASSERT_NE(f, std::string::npos);
    EXPECT_TRUE(std::strtoul(info.c_str() + f + 6, nullptr, 8) & O_CLOEXEC) << "descriptor " << fd << ": " << info;
    ++seen_fds;
  }
  closedir(dd);
  EXPECT_GT(seen_fds, 0);
}

// A hostile consumer: garbage in its ring_info page, its memory files
// used against the rules, a message that breaks the protocol. None of it
// reaches another consumer or the daemon.
TEST_F(DaemonLive, HostileConsumerHarmsNoOne) {
  start("256K");
  client good, bad;
  for (client* c : {&good, &bad}) {
    ASSERT_EQ(c->connect(d->sock), 0) << c->conn.why();
    ASSERT_EQ(c->cons->enable_syscall(static_cast<int>(host_nr("write"))), 0);
    ASSERT_EQ(c->cons->set_tracepoints(SYS_TPS), 0);
  }
  for (int cpu : bad.cons->cpus()) {
    ring_info* i = bad.cons->info_page(cpu);
    ASSERT_NE(i, nullptr);
    std::memset(static_cast<void*>(i), 0xa5, 4096);  // head and tail far outside the ring
    const int info = bad.conn.info_fd(cpu), data = bad.conn.data_fd(cpu);
    // The files' sizes are sealed, and the ring's file is read-only.
    EXPECT_NE(ftruncate(info, 0), 0);
    EXPECT_NE(ftruncate(data, 0), 0);
    EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, data, 0), MAP_FAILED);
  }
  // Protocol garbage on a connection of its own: the daemon hangs up.
  {
    reader::daemon_connection raw;
    ASSERT_EQ(raw.connect(d->sock), 0);
    const char junk[64] = "not a header, not a header, not a header......";
    ASSERT_EQ(send(raw.socket_fd(), junk, sizeof junk, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof junk));
    // The end of the connection: closed, or reset for the bytes it left unread.
    auto hung_up = [](int fd) {
      char c;
      const ssize_t r = recv(fd, &c, 1, 0);
      return r == 0 || (r < 0 && errno == ECONNRESET);
    };
    EXPECT_TRUE(hung_up(raw.socket_fd())) << "the daemon kept a connection that broke the protocol";
    // A header whose length is past any message.
    reader::daemon_connection big;
    ASSERT_EQ(big.connect(d->sock), 0);
    reader::wire::header h{reader::wire::MAGIC, reader::wire::IOCTL, 0, 0xffffffffu, 0};
    ASSERT_EQ(send(big.socket_fd(), &h, sizeof h, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof h));
    EXPECT_TRUE(hung_up(big.socket_fd()));
  }
  constexpr int N = 200;
  workload w(N, 32, 10, 1000);
  read_through(w, {&good, &bad}, &good, N);
  EXPECT_EQ(good.count(EVT_WRITE_X), size_t{N});
  EXPECT_EQ(bad.count(EVT_WRITE_X), 0u);
  EXPECT_GT(bad.corrupt, 0u) << "the garbage page was read as a ring";
  EXPECT_TRUE(d->alive());
}

}  // namespace

namespace {

// zerka capture --daemon, twice at once, each with its own command: the
// daemon captures both trees, and each capture keeps its own command's
// records, with the command's status as its own.
TEST_F(DaemonLive, CapturesThroughTheDaemonKeepTheirOwnCommands) {
  start("1M");
  scratch_dir d1, d2;
  const std::vector<std::string> opts = {"--daemon", d->sock, "-e", "trace=openat"};
  const pid_t p1 = start_program(
      capture_words(d1, opts, {"/bin/sh", "-c", "sleep 0.3; cat /etc/hostname >/dev/null; sleep 0.3; exit 3"}),
      d1.path + "/out", d1.path + "/err");
  const pid_t p2 = start_program(capture_words(d2, opts, {"/bin/sh", "-c", "sleep 0.3; cat /etc/passwd >/dev/null; sleep 0.3"}),
                                 d2.path + "/out", d2.path + "/err");
  int s1 = -1, s2 = -1;
  waitpid(p1, &s1, 0);
  waitpid(p2, &s2, 0);
  const run_result r1 = collect(d1, s1), r2 = collect(d2, s2);
  EXPECT_EQ(r1.status, 3) << r1.err;
  EXPECT_EQ(r2.status, 0) << r2.err;
  auto opened = [](const run_result& r, const std::string& path) {
    for (const event& e : r.events)
      if (e.name == "openat" && !e.enter && e.at("name") == path) return true;
    return false;
  };
  EXPECT_TRUE(opened(r1, "/etc/hostname")) << r1.err;
  EXPECT_FALSE(opened(r1, "/etc/passwd")) << "the other capture's command";
  EXPECT_TRUE(opened(r2, "/etc/passwd")) << r2.err;
  EXPECT_FALSE(opened(r2, "/etc/hostname")) << "the other capture's command";
  // Without the daemon there, a clear line and the usage status.
  const run_result none = capture(d1, {"--daemon", dir.path + "/nosuch"}, {"/bin/true"});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("is zerka daemon running?"), std::string::npos) << none.err;
}

}  // namespace

namespace {

// The control commands through the daemon keep the module's argument
// rules, results and errors, and the queries' replies come back whole.
TEST_F(DaemonLive, ControlCommandsAnswerAsTheModuleDoes) {
  start("16K");
  client c;
  ASSERT_EQ(c.connect(d->sock), 0) << c.conn.why();
  struct command_case {
    const char* what;
    unsigned cmd;
    unsigned long arg;
    long result;
  } const cases[] = {
      {"snaplen at the limit", PPM_IOCTL_SET_SNAPLEN, 65000, 0},
      {"snaplen past it", PPM_IOCTL_SET_SNAPLEN, 65001, -EINVAL},
      {"a sampling ratio", PPM_IOCTL_ENABLE_DROPPING_MODE, 8, 0},
      {"a ratio not a power of two", PPM_IOCTL_ENABLE_DROPPING_MODE, 3, -EINVAL},
      {"system call 511", PPM_IOCTL_ENABLE_SYSCALL, 511, 0},
      {"system call 512", PPM_IOCTL_ENABLE_SYSCALL, 512, -EINVAL},
      {"tracepoint past the last", PPM_IOCTL_ENABLE_TP, KMOD_PROG_COUNT, -EINVAL},
      {"an unknown command", ppm_ioctl_code(99), 0, -ENOTTY},
  };
  const reader::device_port p = c.conn.port();
  const int dev = c.cons->cpus().front();
  for (const command_case& k : cases) EXPECT_EQ(p.ioctl(p.ctx, dev, k.cmd, k.arg), k.result) << k.what;
  // A closed device is the daemon's no more.
  EXPECT_EQ(p.ioctl(p.ctx, 999, PPM_IOCTL_SET_SNAPLEN, 10), -EBADF);
  // An argument outside the program's reach is refused as the module
  // refuses an unreadable one.
  EXPECT_EQ(p.ioctl(p.ctx, dev, PPM_IOCTL_GET_API_VERSION, 16), -EINVAL);
  std::string version;
  ASSERT_EQ(c.cons->driver_version(&version), 0);
  EXPECT_EQ(version, "10.1.0+driver");
  uint64_t api = 0, schema = 0;
  ASSERT_EQ(c.cons->api_version(&api), 0);
  ASSERT_EQ(c.cons->schema_version(&schema), 0);
  EXPECT_EQ(api, PPM_API_VERSION_WORD);
  EXPECT_EQ(schema, PPM_SCHEMA_VERSION_WORD);
  std::vector<uint64_t> hits;
  ASSERT_EQ(c.cons->tracepoint_hits(&hits), 0);
  EXPECT_EQ(hits.size(), c.conn.devices());
  // The process list: the mirror's threads, this consumer's own task among
  // them; too small a room gives the module's -ENOSPC, too large a request
  // its -EINVAL.
  std::vector<proclist_entry> list;
  ASSERT_EQ(c.cons->process_list(&list, 4096), 0);
  const long me = c.cons->current_tid();
  EXPECT_GT(me, 1 << 22) << "the consumer's task is no host thread";
  bool found = false;
  for (const proclist_entry& e : list) found |= e.pid == me;
  EXPECT_TRUE(found);
  if (list.size() > 1) {
    EXPECT_EQ(c.cons->process_list(&list, 1), -ENOSPC);
  }
  proclist_info huge{0, PROCLIST_MAX_ENTRIES + 1};
  ASSERT_TRUE(p.write_user(p.ctx, p.scratch, &huge, sizeof huge));
  EXPECT_EQ(p.ioctl(p.ctx, dev, PPM_IOCTL_GET_PROCLIST, static_cast<unsigned long>(p.scratch)), -EINVAL);
}

}  // namespace

namespace {

// The daemon's BPF links: descriptors of its process whose fdinfo names a
// link type.
int attached_links(pid_t pid) {
  int n = 0;
  const std::string base = "/proc/" + std::to_string(pid) + "/fdinfo";
  if (DIR* d = opendir(base.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' && slurp(base + "/" + e->d_name).find("link_type:") != std::string::npos) ++n;
    closedir(d);
  }
  return n;
}

// The programs are attached only while a consumer asks for something, and
// detached again when the last one goes.
TEST_F(DaemonLive, NothingIsAttachedWhileNoConsumerAsks) {
  start("16K");
  EXPECT_EQ(attached_links(d->pid), 0);
  {
    client c;
    ASSERT_EQ(c.connect(d->sock), 0) << c.conn.why();
    EXPECT_EQ(attached_links(d->pid), 0) << "a consumer that asked for nothing yet";
    ASSERT_EQ(c.cons->enable_syscall(static_cast<int>(host_nr("write"))), 0);
    ASSERT_EQ(c.cons->set_tracepoints(SYS_TPS), 0);
    EXPECT_GT(attached_links(d->pid), 0);
    ASSERT_EQ(c.cons->set_tracepoints(0), 0);
    EXPECT_EQ(attached_links(d->pid), 0) << "the consumer asks for nothing any more";
    ASSERT_EQ(c.cons->set_tracepoints(SYS_TPS), 0);
    EXPECT_GT(attached_links(d->pid), 0);
  }
  // Its connection closed: the daemon sees it end.
  for (int tries = 0; tries < 100 && attached_links(d->pid) != 0; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(attached_links(d->pid), 0);
}

}  // namespace

namespace {

// A consumer reads a steady workload's tree while another asks for the
// context switches of that tree, then a third for the whole host's
// writes: the programs change under the first in place, and it gets every
// event of the workload, while the others get what they asked for.
TEST_F(DaemonLive, OtherConsumersChangesLeaveNoGap) {
  start("1M");
  constexpr int N = 6000;
  workload w(N, 64, 10, 1000);  // about 20 calls a millisecond for over half a second
  ASSERT_GT(w.pid, 0);
  client a, b, host;
  for (client* c : {&a, &b, &host}) ASSERT_EQ(c->connect(d->sock), 0) << c->conn.why();
  for (client* c : {&a, &b}) ASSERT_EQ(c->conn.trace(static_cast<uint32_t>(w.pid)), 0);
  for (const char* call : {"write", "read"}) ASSERT_EQ(a.cons->enable_syscall(static_cast<int>(host_nr(call))), 0);
  ASSERT_EQ(a.cons->set_snaplen(16), 0);
  ASSERT_EQ(a.cons->set_tracepoints(SYS_TPS), 0);
  ASSERT_EQ(host.cons->enable_syscall(static_cast<int>(host_nr("write"))), 0);
  // The others' asks, each once a's reading is that far into the workload.
  struct step {
    size_t after;  // a's events of the workload
    client* who;
    uint32_t tracepoints;
    bool done;
  } steps[] = {
      {N / 2, &b, 1u << TP_SCHED_SWITCH, false},
      {N, &host, SYS_TPS, false},
  };
  // The whole host's: this thread's own writes, made all along.
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  const pid_t me = static_cast<pid_t>(gettid());
  w.go();
  // The steps are taken only while the workload runs.
  auto read_and_step = [&](bool running) {
    ASSERT_EQ(write(null_fd, "m", 1), 1);
    a.read_of(w.pid);
    b.read_of(w.pid);
    host.read_of(me);
    for (step& s : steps)
      if (running && !s.done && a.events.size() >= s.after) {
        s.done = true;
        EXPECT_EQ(s.who->cons->set_tracepoints(s.tracepoints), 0);
      }
  };
  int st = -1;
  while (waitpid(w.pid, &st, WNOHANG) != w.pid) {
    read_and_step(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "workload status " << st;
  const auto end = clock_type::now() + std::chrono::milliseconds(1500);
  while (clock_type::now() < end) {
    read_and_step(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(null_fd);
  for (const step& s : steps) EXPECT_TRUE(s.done) << "the workload ended before the step after " << s.after;
  EXPECT_EQ(a.count(EVT_WRITE_X), size_t{N}) << "events of the workload lost while the others changed";
  EXPECT_EQ(a.count(EVT_READ_X), size_t{N});
  EXPECT_EQ(a.events.size(), size_t{2 * N});
  EXPECT_GT(b.count(EVT_SWITCH_E), 0u) << "no context switch of the workload";
  EXPECT_EQ(b.events.size(), b.count(EVT_SWITCH_E));
  EXPECT_GT(host.count(EVT_WRITE_X), 0u) << "the whole host's writes did not come";
}

}  // namespace

namespace {

// The whole host, once asked for, is traced until no consumer asks for
// anything, even after its consumer left; then the trees are taken up
// again: a consumer of a tree gets its workload's writes and no more of
// another process's.
TEST_F(DaemonLive, TheWholeHostStaysUntilNoOneAsks) {
  start("256K");
  workload w(200, 16, 10, 2000);
  ASSERT_GT(w.pid, 0);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  const pid_t me = static_cast<pid_t>(gettid());
  client t;
  ASSERT_EQ(t.connect(d->sock), 0) << t.conn.why();
  ASSERT_EQ(t.conn.trace(static_cast<uint32_t>(w.pid)), 0);
  ASSERT_EQ(t.cons->enable_syscall(static_cast<int>(host_nr("write"))), 0);
  ASSERT_EQ(t.cons->set_tracepoints(SYS_TPS), 0);
  // Writes of this thread for a while, read back as t's: how many it got.
  auto mine = [&] {
    t.events.clear();
    for (int k = 0; k < 20; ++k) {
      EXPECT_EQ(write(null_fd, "m", 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      t.read_of(me);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    t.read_of(me);
    return t.count(EVT_WRITE_X);
  };
  EXPECT_EQ(mine(), 0u) << "a tree's consumer read another process";
  {
    client h;
    ASSERT_EQ(h.connect(d->sock), 0) << h.conn.why();
    ASSERT_EQ(h.cons->enable_syscall(static_cast<int>(host_nr("write"))), 0);
    ASSERT_EQ(h.cons->set_tracepoints(SYS_TPS), 0);
    EXPECT_GT(mine(), 0u) << "the whole host asked for";
  }
  // Its consumer gone (the daemon sees its connection end), the host stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_GT(mine(), 0u) << "the whole host left while a consumer read";
  ASSERT_EQ(t.cons->set_tracepoints(0), 0);
  ASSERT_EQ(t.cons->set_tracepoints(SYS_TPS), 0);
  EXPECT_EQ(mine(), 0u) << "no one asked, then a tree: the whole host still traced";
  t.events.clear();
  read_through(w, {&t}, &t, 200);
  EXPECT_EQ(t.count(EVT_WRITE_X), 200u) << "the tree was not taken up again";
  close(null_fd);
}

}  // namespace

namespace {

// The lowest descriptor number free in process pid.
int first_free_fd(pid_t pid) {
  std::set<int> open_fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dd = opendir(dir.c_str())) {
    while (dirent* e = readdir(dd))
      if (e->d_name[0] != '.') open_fds.insert(std::atoi(e->d_name));
    closedir(dd);
  }
  int fd = 0;
  while (open_fds.count(fd)) ++fd;
  return fd;
}

// A program that will not attach while the programs run (here: the
// daemon is out of descriptors for the tracepoint's link) is the asking
// consumer's error, not a line in the log alone; the setting is taken
// back, so no records of that kind are ever promised, and asked again
// once the daemon can, it is set.
// The sanitizers check memory through a pipe of their own (a vptr check
// among others): in a daemon with no descriptor left they report memory
// they could not look at as a fault, so this case runs in plain builds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool k_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif
#else
constexpr bool k_sanitized = false;
#endif

TEST_F(DaemonLive, AProgramThatWillNotAttachIsTheAskersError) {
  if (k_sanitized)
    GTEST_SKIP() << "skipped under the sanitizers: their own checks need descriptors this case takes from the daemon";
  start("256K");
  client a;
  ASSERT_EQ(a.connect(d->sock), 0) << a.conn.why();
  ASSERT_EQ(a.cons->enable_syscall(static_cast<int>(host_nr("write"))), 0);
  ASSERT_EQ(a.cons->set_tracepoints(SYS_TPS), 0);
  rlimit was{};
  ASSERT_EQ(prlimit(d->pid, RLIMIT_NOFILE, nullptr, &was), 0);
  // No descriptor can be made in the daemon until the limit is back.
  rlimit none = was;
  none.rlim_cur = static_cast<rlim_t>(first_free_fd(d->pid));
  ASSERT_EQ(prlimit(d->pid, RLIMIT_NOFILE, &none, nullptr), 0);
  const int r = a.cons->set_tracepoints(SYS_TPS | 1u << TP_SCHED_SWITCH);
  ASSERT_EQ(prlimit(d->pid, RLIMIT_NOFILE, &was, nullptr), 0);
  EXPECT_EQ(r, -EMFILE) << slurp(d->log);
  EXPECT_EQ(a.cons->tracepoints(), SYS_TPS);
  EXPECT_NE(slurp(d->log).find("could not be set up"), std::string::npos) << slurp(d->log);
  // Another change, which the daemon can make: the refused setting stays
  // taken back (no switches come), then asked again it is set.
  ASSERT_EQ(a.cons->enable_syscall(static_cast<int>(host_nr("read"))), 0);
  for (bool asked : {false, true}) {
    if (asked) {
      ASSERT_EQ(a.cons->set_tracepoints(SYS_TPS | 1u << TP_SCHED_SWITCH), 0);
    }
    a.events.clear();
    workload w(50, 16, 5, 2000);
    ASSERT_GT(w.pid, 0);
    read_through(w, {&a}, &a, 50);
    EXPECT_EQ(a.count(EVT_WRITE_X), 50u);
    if (asked) {
      EXPECT_GT(a.count(EVT_SWITCH_E), 0u) << "the switches' program was left detached";
    } else {
      EXPECT_EQ(a.count(EVT_SWITCH_E), 0u) << "the refused setting was left on in the module";
    }
  }
}

}  // namespace

namespace {

// The daemon ends under consumers that only read their rings: each learns
// it at once, not at its next request. `zerka capture --daemon` stops its
// command's capture there with a line that says so and a failing status,
// instead of reading quiet rings until the command ends; the example
// consumer says so too.
TEST_F(DaemonLive, ADaemonThatEndsIsToldToItsReaders) {
  start("256K");
  scratch_dir cd;
  const pid_t cap = start_program(capture_words(cd, {"--daemon", d->sock, "-e", "trace=openat"}, {"/bin/sleep", "60"}),
                                  cd.path + "/out", cd.path + "/err");
  client c;
  ASSERT_EQ(c.connect(d->sock), 0) << c.conn.why();
  ASSERT_EQ(c.cons->set_tracepoints(SYS_TPS), 0);
  // Both connected, and a while for the capture's settings and its command.
  for (int tries = 0; tries < 300 && slurp(d->log).find("consumer 2 (pid") == std::string::npos; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(c.conn.alive());
  const int st = d->stop();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "daemon status " << st << "\n" << slurp(d->log);
  d.reset();
  EXPECT_FALSE(c.conn.alive());
  EXPECT_NE(c.conn.why().find("closed the connection"), std::string::npos) << c.conn.why();
  // The capture ends long before its command would (it is killed with the
  // capture); a capture still running after 20 s is the fault.
  int cs = -1;
  for (int tries = 0; tries < 200 && waitpid(cap, &cs, WNOHANG) != cap; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!WIFEXITED(cs)) {
    kill(cap, SIGKILL);
    waitpid(cap, &cs, 0);
    FAIL() << "the capture read on after its daemon ended\n" << slurp(cd.path + "/err");
  }
  EXPECT_EQ(WEXITSTATUS(cs), 1) << slurp(cd.path + "/err");
  EXPECT_NE(slurp(cd.path + "/err").find("the daemon closed the connection; the capture stopped there"),
            std::string::npos)
      << slurp(cd.path + "/err");
}

}  // namespace

namespace {

// The drain mark: once it answers, every record of a workload that has
// ended is in the consumer's rings, read to their end at once, with no
// wait for a quiet capture. Each round's last calls come just before its
// exit, while its records may still wait in the programs' rings.
TEST_F(DaemonLive, TheDrainMarkEndsACaptureExactly) {
  start("1M");
  client a;
  ASSERT_EQ(a.connect(d->sock), 0) << a.conn.why();
  ASSERT_EQ(a.cons->enable_syscall(static_cast<int>(host_nr("write"))), 0);
  ASSERT_EQ(a.cons->set_tracepoints(SYS_TPS), 0);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    a.events.clear();
    workload w(40, 16, 0, 0);
    ASSERT_GT(w.pid, 0);
    ASSERT_EQ(a.conn.trace(static_cast<uint32_t>(w.pid)), 0);
    w.go();
    EXPECT_EQ(w.wait(), 0);
    ASSERT_EQ(a.conn.drain(), 0);
    a.read_of(w.pid);
    EXPECT_EQ(a.count(EVT_WRITE_X), 40u);
  }
}

}  // namespace
