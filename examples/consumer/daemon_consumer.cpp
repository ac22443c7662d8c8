// A program of its own reading a live capture that `zerka daemon` shares:
// it connects to the daemon's socket, opens every CPU's ring through the
// consumer library, asks for a few system calls, and prints what it reads
// for a while, as text, with the ring counters at the end.
//
//   zerka daemon &                        # as root
//   zerka-daemon-consumer /run/zerka.sock 5 openat,execve
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reader/consumer.h"
#include "reader/daemon_port.h"
#include "reader/render.h"
#include "schema/syscall_names.h"
#include "schema/uapi.h"

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "/run/zerka.sock";
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string calls = argc > 3 ? argv[3] : "openat,execve";

  reader::daemon_connection d;
  if (int err = d.connect(path)) {
    std::fprintf(stderr, "%s (%s)\n", d.why().c_str(), std::strerror(-err));
    return 1;
  }
  reader::consumer c(d.port());
  if (int err = c.open()) {
    std::fprintf(stderr, "the rings did not open: %s\n", std::strerror(-err));
    return 1;
  }
  // Settings are this consumer's own: other consumers of the daemon keep theirs.
  size_t at = 0;
  while (at <= calls.size()) {
    const size_t comma = std::min(calls.find(',', at), calls.size());
    const std::string name = calls.substr(at, comma - at);
    // The daemon captures this host: its calls go by the host's numbers.
#if defined(__x86_64__)
    const int64_t nr = syscall_nr_of_name_x86_64(name);
#else
    const int64_t nr = syscall_nr_of_name(name);
#endif
    if (!name.empty() && (nr < 0 || c.enable_syscall(static_cast<int>(nr)) != 0))
      std::fprintf(stderr, "unknown system call '%s'\n", name.c_str());
    at = comma + 1;
  }
  c.set_snaplen(64);
  // The daemon answers an error when it cannot capture what is asked.
  if (int err = c.set_tracepoints((1u << TP_SYS_ENTER) | (1u << TP_SYS_EXIT))) {
    std::fprintf(stderr, "the capture did not start: %s\n", std::strerror(-err));
    return 1;
  }

  uint64_t read = 0;
  reader::read_item it;
  for (int ms = 0; ms < seconds * 1000 && d.alive(); ms += 10) {
    while (c.next(&it)) {
      if (it.kind == reader::read_kind::event) {
        ++read;
        std::printf("%s\n", reader::render_text(it.ev).c_str());
      } else {
        std::fprintf(stderr, "cpu %d: %s\n", it.cpu, it.why.c_str());
      }
    }
    c.wait(10'000'000);
  }
  // The rings stay quiet once the daemon has gone: it is said, not taken
  // for a quiet host.
  if (!d.connected()) std::fprintf(stderr, "%s: the capture ended there\n", d.why().c_str());
  uint64_t drops = 0;
  for (int cpu : c.cpus()) drops += c.counters(cpu).n_drops_buffer;
  std::fprintf(stderr, "%llu records read, %llu lost to full rings\n", static_cast<unsigned long long>(read),
               static_cast<unsigned long long>(drops));
  return d.connected() ? 0 : 1;
}
