// zerka: the command-line front end. Each subcommand lives in its own file.
#include <cstdio>
#include <cstring>

#include "tools/commands.h"

namespace {
void usage() {
  std::fprintf(stderr,
               "usage: zerka COMMAND [ARGS]\n"
               "  demo              load the module in a simulated machine and capture\n"
               "  sim SCENARIO      run a scenario in the simulated machine, print the capture\n"
               "  schema --json     print the event schema as JSON\n"
               "  decode [FILE|-]   decode records laid back to back\n");
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  const char* cmd = argv[1];
  if (!std::strcmp(cmd, "demo")) return cmd_demo(argc - 1, argv + 1);
  if (!std::strcmp(cmd, "sim")) return cmd_sim(argc - 1, argv + 1);
  if (!std::strcmp(cmd, "schema")) return cmd_schema(argc - 1, argv + 1);
  if (!std::strcmp(cmd, "decode")) return cmd_decode(argc - 1, argv + 1);
  usage();
  return 2;
}
