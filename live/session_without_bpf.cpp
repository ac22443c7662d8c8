// The run of `zerka capture` in a build without the BPF programs: it says so.
#include <cstdio>

#include "live/session.h"

namespace live_cmd {

// Nothing to probe with: the run says why.
void probe_kernel(live::kernel_facts*) {}

int run(const options&) {
  std::fprintf(stderr,
               "zerka capture: this zerka was built without its BPF programs (clang, bpftool and libbpf-dev "
               "were not found when it was configured)\n");
  return EXIT_USAGE;
}

}  // namespace live_cmd
