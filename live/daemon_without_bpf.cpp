// `zerka daemon` in a build without the BPF programs: it says so.
#include <cstdio>

#include "live/daemon.h"

namespace live_daemon {

int run(const options&) {
  std::fprintf(stderr,
               "zerka daemon: this zerka was built without its BPF programs (clang, bpftool and libbpf-dev were not "
               "found when it was configured)\n");
  return 2;
}

}  // namespace live_daemon
