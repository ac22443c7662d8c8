// System calls with known arguments for the live capture tests, each mode
// one program run:
//   live_calls getpid N   N getpid calls, nothing else of its own
//   live_calls edge       a write to /dev/null from a buffer whose last 70
//                         of 80 bytes lie on an unmapped page (the call
//                         succeeds: /dev/null reads nothing), then a write
//                         of a readable buffer "edge-ok"
//   live_calls fifo PATH  makes a FIFO at PATH and opens it for reading,
//                         which waits for a writer
//   live_calls http       writes a 300-byte HTTP request into one end of a
//                         UNIX socket pair and reads it from the other
//   live_calls later PATH N  forks a child; both wait until PATH exists, then
//                         the parent makes N getpid calls, the child N + 1;
//                         then the parent forks a second child that makes
//                         N + 2, and waits for both
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void getpids(long n) {
  for (long i = 0; i < n; ++i) syscall(SYS_getpid);
}

void wait_for(const char* path) {
  while (access(path, F_OK) != 0) usleep(10000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && !std::strcmp(argv[1], "getpid")) {
    getpids(std::strtol(argv[2], nullptr, 10));
    return 0;
  }
  if (argc == 2 && !std::strcmp(argv[1], "edge")) {
    const long page = sysconf(_SC_PAGESIZE);
    char* p = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (p == MAP_FAILED || munmap(p + page, page) != 0) return 1;
    std::memset(p, 'e', page);
    const int fd = open("/dev/null", O_WRONLY);
    if (fd < 0) return 1;
    if (write(fd, p + page - 10, 80) != 80) return 1;
    if (write(fd, "edge-ok", 7) != 7) return 1;
    return 0;
  }
  if (argc == 3 && !std::strcmp(argv[1], "fifo")) {
    if (mkfifo(argv[2], 0600) != 0) return 1;
    return open(argv[2], O_RDONLY) >= 0 ? 0 : 1;
  }
  if (argc == 2 && !std::strcmp(argv[1], "http")) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
    char req[300], got[300];
    std::memset(req, 'h', sizeof req);
    std::memcpy(req, "GET / HTTP/1.1\r\n", 16);
    if (write(sv[0], req, sizeof req) != static_cast<ssize_t>(sizeof req)) return 1;
    return read(sv[1], got, sizeof got) == static_cast<ssize_t>(sizeof got) ? 0 : 1;
  }
  if (argc == 4 && !std::strcmp(argv[1], "later")) {
    const long n = std::strtol(argv[3], nullptr, 10);
    const pid_t older = fork();
    if (older == 0) {
      wait_for(argv[2]);
      getpids(n + 1);
      _exit(0);
    }
    wait_for(argv[2]);
    getpids(n);
    const pid_t younger = fork();
    if (younger == 0) {
      getpids(n + 2);
      _exit(0);
    }
    int st = 0, st2 = 0;
    waitpid(older, &st, 0);
    waitpid(younger, &st2, 0);
    return st == 0 && st2 == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "usage: live_calls getpid N | edge | fifo PATH | http | later PATH N\n");
  return 2;
}
