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
//   live_calls migrate N  4 threads, each moving to another CPU N times:
//                         after each move one getpid call, or 1500 (more
//                         than the programs write before they wake their
//                         ring's reader), by turns
//   live_calls state PATH what it started with, written into PATH: its
//                         signal mask and dispositions, limits, environment
//                         and descriptors (number, file, open flags); exits 5
//   live_calls mmsg N     one sendmmsg of N datagrams (message i is
//                         mmsg_text(i), to the address in its msg_name) from
//                         one UDP socket of the loopback to another, then
//                         one recvmmsg of N on the other (each into 32
//                         bytes, with the sender's name); prints
//                         "sent S received R from PORT to PORT"
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void getpids(long n) {
  for (long i = 0; i < n; ++i) syscall(SYS_getpid);
}

struct hops {
  long n, first, cpus;
};

void* hop(void* arg) {
  const hops h = *static_cast<hops*>(arg);
  for (long i = 0; i < h.n; ++i) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<int>((h.first + i) % h.cpus), &set);
    sched_setaffinity(0, sizeof set, &set);
    getpids(i % 2 ? 1500 : 1);
  }
  return nullptr;
}

// Message i of the mmsg mode: its number, then i % 9 letters.
std::string mmsg_text(long i) { return std::to_string(i) + std::string(static_cast<size_t>(i % 9), static_cast<char>('a' + i % 26)); }

int mmsg(long n) {
  const int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  if (rx < 0 || tx < 0) return 1;
  // Room for every datagram: the default would drop some of a long vector.
  const int room = 16 << 20;
  if (setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) return 1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t tolen = sizeof to;
  if (bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      getsockname(rx, reinterpret_cast<sockaddr*>(&to), &tolen) != 0)
    return 1;
  std::vector<std::string> texts(static_cast<size_t>(n));
  std::vector<iovec> io(static_cast<size_t>(n));
  std::vector<mmsghdr> m(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) {
    texts[i] = mmsg_text(i);
    io[i] = {texts[i].data(), texts[i].size()};
    m[i].msg_hdr.msg_name = &to;
    m[i].msg_hdr.msg_namelen = sizeof to;
    m[i].msg_hdr.msg_iov = &io[i];
    m[i].msg_hdr.msg_iovlen = 1;
  }
  const int sent = sendmmsg(tx, m.data(), static_cast<unsigned>(n), 0);
  std::vector<char> bufs(static_cast<size_t>(n) * 32);
  std::vector<sockaddr_in> from(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) {
    io[i] = {&bufs[static_cast<size_t>(i) * 32], 32};
    m[i] = mmsghdr{};
    m[i].msg_hdr.msg_name = &from[i];
    m[i].msg_hdr.msg_namelen = sizeof from[i];
    m[i].msg_hdr.msg_iov = &io[i];
    m[i].msg_hdr.msg_iovlen = 1;
  }
  // Every datagram is waited for (the loopback may hand some over later), a
  // lost one no longer than the receive timeout.
  const timeval wait{5, 0};
  if (setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return 1;
  const int received = recvmmsg(rx, m.data(), static_cast<unsigned>(n), 0, nullptr);
  sockaddr_in self{};
  socklen_t selflen = sizeof self;
  if (getsockname(tx, reinterpret_cast<sockaddr*>(&self), &selflen) != 0) return 1;
  std::printf("sent %d received %d from %d to %d\n", sent, received, ntohs(self.sin_port), ntohs(to.sin_port));
  return sent == n && received > 0 ? 0 : 1;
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
  if (argc == 3 && !std::strcmp(argv[1], "migrate")) {
    // The CPUs are counted once, before the threads: they open no file.
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    hops h[4];
    pthread_t t[4];
    for (int k = 0; k < 4; ++k) {
      h[k] = hops{std::strtol(argv[2], nullptr, 10), 3 * k, cpus};
      if (pthread_create(&t[k], nullptr, hop, &h[k]) != 0) return 1;
    }
    for (pthread_t& th : t) pthread_join(th, nullptr);
    return 0;
  }
  if (argc == 3 && !std::strcmp(argv[1], "state")) {
    std::string out;
    auto file = [&](const std::string& p, const char* only) {
      std::FILE* f = std::fopen(p.c_str(), "re");
      if (!f) return;
      char line[4096];
      while (std::fgets(line, sizeof line, f))
        if (!only || !std::strncmp(line, only, std::strlen(only))) out += line;
      std::fclose(f);
    };
    for (const char* k : {"SigBlk", "SigIgn", "SigCgt"}) file("/proc/self/status", k);
    file("/proc/self/limits", nullptr);
    for (char** e = environ; *e; ++e) out += std::string(*e) + "\n";
    // Listed before anything is opened here (the listing's own descriptor
    // aside); close-on-exec descriptors would not have outlived the exec.
    DIR* d = opendir("/proc/self/fd");
    std::vector<int> fds;
    while (dirent* e = d ? readdir(d) : nullptr)
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(d)) fds.push_back(std::atoi(e->d_name));
    if (d) closedir(d);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) {
      char target[4096] = {};
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      if (readlink(link.c_str(), target, sizeof target - 1) < 0) std::strcpy(target, "?");
      out += "fd " + std::to_string(fd) + " " + target + " ";
      file("/proc/self/fdinfo/" + std::to_string(fd), "flags");
    }
    std::FILE* f = std::fopen(argv[2], "we");
    if (!f || std::fputs(out.c_str(), f) < 0 || std::fclose(f) != 0) return 1;
    return 5;
  }
  if (argc == 3 && !std::strcmp(argv[1], "mmsg")) return mmsg(std::strtol(argv[2], nullptr, 10));
  std::fprintf(stderr, "usage: live_calls getpid N | edge | fifo PATH | http | later PATH N | migrate N | state PATH | mmsg N\n");
  return 2;
}
