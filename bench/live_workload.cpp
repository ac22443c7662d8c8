// The live benchmark's workload: a fixed loop of system calls whose time is
// measured inside the program, so that starting it (and starting a capture
// around it) is not counted.
//
//   live_workload io N [RESULT]    N rounds of open, read 80 bytes, write 80
//                                  bytes, close, getpid, clock_gettime
//   live_workload fork N [RESULT]  N rounds of fork, exec /bin/true, wait
//
// It prints "ns=LOOP_NANOSECONDS cpu_ns=CPU_NANOSECONDS rounds=N" on standard
// output, or into the file RESULT: the loop's time, and the processor time
// it took (its own and its children's, user and system), which on a shared
// machine leaves out the time others held the processor. clock_gettime is called through syscall(2): the C library
// would answer it from the vDSO, and the loop is meant to make six system
// calls a round. The file it opens lives in $TMPDIR (or /tmp) and is removed
// at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (std::strcmp(argv[1], "io") && std::strcmp(argv[1], "fork"))) {
    std::fprintf(stderr, "usage: live_workload io|fork ROUNDS [RESULT]\n");
    return 2;
  }
  char* end = nullptr;
  const long n = std::strtol(argv[2], &end, 10);
  if (*end || n <= 0) {
    std::fprintf(stderr, "live_workload: '%s' is not a number of rounds\n", argv[2]);
    return 2;
  }
  uint64_t ns = 0;
  const uint64_t cpu_start = cpu_ns();
  if (int r = argv[1][0] == 'i' ? io_rounds(n, &ns) : fork_rounds(n, &ns)) return r;
  const uint64_t cpu = cpu_ns() - cpu_start;
  std::FILE* out = argc == 4 ? std::fopen(argv[3], "w") : stdout;
  if (!out) return fail(argv[3]);
  std::fprintf(out, "ns=%llu cpu_ns=%llu rounds=%ld\n", static_cast<unsigned long long>(ns),
               static_cast<unsigned long long>(cpu), n);
  return std::fclose(out) == 0 ? 0 : fail("writing the result");
}
