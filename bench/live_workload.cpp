// The live benchmark's workload: a fixed loop of system calls whose time is
// measured inside the program, so that starting it (and starting a capture
// around it) is not counted.
//
//   live_workload io N [RESULT]    N rounds of open, read 80 bytes, write 80
//                                  bytes, close, getpid, clock_gettime
//   live_workload fork N [RESULT]  N rounds of fork, exec /bin/true, wait
//   live_workload storm T:S [RESULT]
//                                  T threads, each calling getpid for S
//                                  seconds, started together
//
// It prints "ns=LOOP_NANOSECONDS cpu_ns=CPU_NANOSECONDS rounds=N
// self_ns=ALL_CPU_NANOSECONDS" on standard output, or into the file RESULT:
// the loop's time, and the processor time it took (its own and its
// children's, user and system), which on a shared machine leaves out the
// time others held the processor; a storm's rounds are the calls its threads
// made. self_ns is all the processor time this program and its children took
// since the exec: whoever waits for a zerka that ran it takes it from the
// total to find zerka's own. clock_gettime is called through syscall(2): the
// C library would answer it from the vDSO, and the loop is meant to make six
// system calls a round (the storm reads the clock from the vDSO, between
// its calls, to make none). The file it opens lives in $TMPDIR (or /tmp) and
// is removed at the end. With LIVE_WORKLOAD_GO set it waits before its loop
// (wait_for_go).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t PAYLOAD = 80;

uint64_t cpu_ns() {
  uint64_t ns = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    for (const timeval& t : {u.ru_utime, u.ru_stime})
      ns += static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_usec) * 1000ull;
  }
  return ns;
}

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int fail(const char* what) {
  std::fprintf(stderr, "live_workload: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// One round: every call is checked, so a workload that stops doing its work
// (an unreadable file, a full disk) says so instead of timing nothing.
int io_rounds(long n, uint64_t* ns) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/zerka-live-workload-XXXXXX";
  const int made = mkstemp(path.data());
  if (made < 0) return fail("mkstemp");
  char buf[PAYLOAD];
  std::memset(buf, 'z', sizeof buf);
  if (write(made, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) return fail("write");
  close(made);
  const uint64_t start = now_ns();
  for (long i = 0; i < n; ++i) {
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return fail("open");
    if (read(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) return fail("read");
    if (write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) return fail("write");
    if (close(fd) != 0) return fail("close");
    if (getpid() <= 0) return fail("getpid");
    timespec ts;
    if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts) != 0) return fail("clock_gettime");
  }
  *ns = now_ns() - start;
  unlink(path.c_str());
  return 0;
}

int fork_rounds(long n, uint64_t* ns) {
  const uint64_t start = now_ns();
  for (long i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid < 0) return fail("fork");
    if (pid == 0) {
      execl("/bin/true", "true", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return fail("waitpid");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "live_workload: /bin/true did not exit 0 (status %#x)\n", status);
      return 1;
    }
  }
  *ns = now_ns() - start;
  return 0;
}

// T threads of getpid for S seconds: they wait for one start, each checks
// the clock every 1024 calls, and the loop's time runs from the start to the
// last thread's end.
int storm_rounds(long threads, double seconds, uint64_t* ns, uint64_t* calls) {
  std::atomic<long> ready{0};
  std::atomic<bool> go{false};
  std::atomic<uint64_t> deadline{0}, total{0};
  std::vector<std::thread> pool;
  for (long t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      const uint64_t until = deadline.load(std::memory_order_relaxed);
      uint64_t n = 0;
      do {
        for (int i = 0; i < 1024; ++i) syscall(SYS_getpid);
        n += 1024;
      } while (now_ns() < until);
      total.fetch_add(n);
    });
  while (ready.load() < threads) {
  }
  const uint64_t start = now_ns();
  deadline.store(start + static_cast<uint64_t>(seconds * 1e9), std::memory_order_relaxed);
  go.store(true, std::memory_order_release);
  for (std::thread& t : pool) t.join();
  *ns = now_ns() - start;
  *calls = total.load();
  return 0;
}

// With LIVE_WORKLOAD_GO=PATH: writes this process's id to PATH.pid and waits
// (up to a minute) for PATH to be made before the loop, so that a capture
// of this process by its id can start first.
int wait_for_go() {
  const char* go = std::getenv("LIVE_WORKLOAD_GO");
  if (!go || !*go) return 0;
  std::FILE* f = std::fopen((std::string(go) + ".pid").c_str(), "w");
  if (!f) return fail("writing the pid");
  std::fprintf(f, "%d\n", static_cast<int>(getpid()));
  if (std::fclose(f) != 0) return fail("writing the pid");
  for (int i = 0; i < 60000; ++i) {
    if (access(go, F_OK) == 0) return 0;
    usleep(1000);
  }
  std::fprintf(stderr, "live_workload: %s was not made within a minute\n", go);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool storm = argc >= 3 && !std::strcmp(argv[1], "storm");
  if (argc < 3 || argc > 4 || (std::strcmp(argv[1], "io") && std::strcmp(argv[1], "fork") && !storm)) {
    std::fprintf(stderr, "usage: live_workload io|fork ROUNDS [RESULT], live_workload storm THREADS:SECONDS [RESULT]\n");
    return 2;
  }
  char* end = nullptr;
  const long n = std::strtol(argv[2], &end, 10);
  double seconds = 0;
  if (storm && *end == ':') seconds = std::strtod(end + 1, &end);
  if (*end || n <= 0 || (storm && !(seconds > 0 && seconds < 3600))) {
    std::fprintf(stderr, "live_workload: '%s' is not a %s\n", argv[2],
                 storm ? "number of threads and seconds (8:2.5)" : "number of rounds");
    return 2;
  }
  if (int r = wait_for_go()) return r;
  uint64_t ns = 0, rounds = static_cast<uint64_t>(n);
  const uint64_t cpu_start = cpu_ns();
  if (int r = storm ? storm_rounds(n, seconds, &ns, &rounds) : argv[1][0] == 'i' ? io_rounds(n, &ns) : fork_rounds(n, &ns))
    return r;
  const uint64_t all = cpu_ns();
  const uint64_t cpu = all - cpu_start;
  std::FILE* out = argc == 4 ? std::fopen(argv[3], "w") : stdout;
  if (!out) return fail(argv[3]);
  std::fprintf(out, "ns=%llu cpu_ns=%llu rounds=%llu self_ns=%llu\n", static_cast<unsigned long long>(ns),
               static_cast<unsigned long long>(cpu), static_cast<unsigned long long>(rounds),
               static_cast<unsigned long long>(all));
  return std::fclose(out) == 0 ? 0 : fail("writing the result");
}
