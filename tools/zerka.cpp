// zerka: the command-line front end. Each subcommand lives in its own file.
#include <cstdio>
#include <cstring>
#include <string>

#include "module/ioctl.h"
#include "module/module.h"
#include "tools/args.h"
#include "tools/commands.h"

namespace {

struct command {
  const char* name;
  int (*run)(int, char**);
  const char* synopsis;
};

constexpr command COMMANDS[] = {
    {"sim", cmd_sim, "sim [options] SCENARIO|-   run a scenario in the simulated machine, print the capture"},
    {"decode", cmd_decode, "decode [options] [FILE|-]  print a capture file saved with sim -o, or bare records"},
    {"list", cmd_list, "list events|syscalls|tracepoints [--json]  the names the other commands accept"},
    {"schema", cmd_schema, "schema --json              the event schema as JSON"},
    {"demo", cmd_demo, "demo [--cpus N] [--params \"name=value ...\"]  load the module and map every ring"},
};

std::string version_text(uint64_t w) {
  return std::to_string(w >> 44) + "." + std::to_string((w >> 24) & 0xfffff) + "." + std::to_string(w & 0xffffff);
}

std::string usage_text() {
  std::string out = "usage: zerka COMMAND [ARGS]\n";
  for (const command& c : COMMANDS) out += std::string("  zerka ") + c.synopsis + "\n";
  out +=
      "  zerka help [COMMAND]        this text, or a command's own (as zerka COMMAND --help)\n"
      "  zerka --version             the program's and the schema's versions\n"
      "Exit status: 0 done, 1 the input was bad (bad records, a refused setting) or a write\n"
      "error, 2 wrong usage or an unreadable file.\n";
  return out;
}

int print(const std::string& text) { return args::print_out("", text); }

const command* find(const char* name) {
  for (const command& c : COMMANDS)
    if (!std::strcmp(c.name, name)) return &c;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(usage_text().c_str(), stderr);
    return args::EXIT_USAGE;
  }
  const char* cmd = argv[1];
  if (!std::strcmp(cmd, "--help") || !std::strcmp(cmd, "-h") || !std::strcmp(cmd, "help")) {
    if (argc == 2 || std::strcmp(cmd, "help")) return print(usage_text());
    const command* c = find(argv[2]);
    if (!c) return args::usage_error("help", std::string("unknown command '") + argv[2] + "'");
    char help[] = "--help";
    char* sub[] = {argv[2], help, nullptr};
    return c->run(2, sub);
  }
  if (!std::strcmp(cmd, "--version") || !std::strcmp(cmd, "version")) {
    return print(std::string("zerka ") + ZERKA_DRIVER_VERSION + " (api " + version_text(PPM_API_VERSION_WORD) +
                 ", schema " + version_text(PPM_SCHEMA_VERSION_WORD) + ")\n");
  }
  if (const command* c = find(cmd)) return c->run(argc - 1, argv + 1);
  std::fprintf(stderr, "zerka: unknown command '%s' (see zerka --help)\n", cmd);
  return args::EXIT_USAGE;
}
