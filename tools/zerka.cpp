// zerka: the command-line front end. Each subcommand lives in its own file.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "live/session.h"
#include "module/ioctl.h"
#include "module/module.h"
#include "tools/args.h"
#include "tools/commands.h"

namespace {

// Picks a subcommand by the first argument and returns its status as the program's. COMMANDS
// serves both the lookup in find and the listing in usage_text, so a new row shows up in both.
// main calls take_given_state before it looks at any argument, then tries the help words, the
// version words and the table, in that order.
struct command {
  const char* name;
  int (*run)(int, char**);
  const char* args;
  const char* what;
};

constexpr command COMMANDS[] = {
    {"sim", cmd_sim, "[options] SCENARIO|-", "run a scenario in the simulated machine, print the capture"},
    {"capture", cmd_capture, "[options] [-- CMD ARGS]",
     "capture this machine's system calls (or a command's), print them as sim does"},
    {"daemon", cmd_daemon, "[--socket PATH] [-b SIZE]", "capture this machine once, serve it to many consumers"},
    {"decode", cmd_decode, "[options] [FILE|-]", "print a capture file saved with sim -o, or bare records"},
    {"list", cmd_list, "events|syscalls|tracepoints", "the names the other commands accept (--json too)"},
    {"schema", cmd_schema, "--json", "the event schema as JSON"},
    {"demo", cmd_demo, "[--cpus N] [--params \"...\"]", "load the module and map every ring, no workload"},
};

std::string line(const std::string& left, const char* what) {
  std::string l = "  " + left;
  // Pads to 46 columns so that the descriptions line up, but keeps at least two spaces after a
  // long left part: "  zerka --version" grows from 17 characters to 46, while a text of 50 grows
  // to 52.
  l.resize(std::max<size_t>(l.size() + 2, 46), ' ');
  return l + what + "\n";
}

std::string version_text(uint64_t w) {
  // The word holds three numbers: the bits from 44 up, the 20 bits from 24 to 43, and the low 24
  // bits. For example (1 << 44) | (2 << 24) | 3 gives "1.2.3".
  return std::to_string(w >> 44) + "." + std::to_string((w >> 24) & 0xfffff) + "." + std::to_string(w & 0xffffff);
}

std::string usage_text() {
  std::string out = "usage: zerka COMMAND [ARGS]\n";
  for (const command& c : COMMANDS) out += line(std::string("zerka ") + c.name + " " + c.args, c.what);
  out += line("zerka help [COMMAND]", "this text, or a command's own (zerka COMMAND --help)");
  out += line("zerka --version", "the program's, the API's and the schema's versions");
  out +=
      "A guide with the common tasks is docs/usage.md.\n"
      "Exit status: 0 done, 1 the input was bad (bad records, a refused setting) or a write\n"
      "error, 2 wrong usage or an unreadable file.\n";
  return out;
}

int print(const std::string& text) { return args::print_out("", text); }

// The result points into COMMANDS, so it stays valid for the whole run; null means no such
// command.
const command* find(const char* name) {
  for (const command& c : COMMANDS)
    if (!std::strcmp(c.name, name)) return &c;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  live_cmd::take_given_state();
  if (argc < 2) {
    // With no command the usage goes to stderr with the wrong-usage status, whereas help that was
    // asked for goes through args::print_out.
    std::fputs(usage_text().c_str(), stderr);
    return args::EXIT_USAGE;
  }
  const char* cmd = argv[1];
  if (!std::strcmp(cmd, "--help") || !std::strcmp(cmd, "-h") || !std::strcmp(cmd, "help")) {
    // Only the word help takes a command name: `zerka --help sim` still prints the general text.
    if (argc == 2 || std::strcmp(cmd, "help")) return print(usage_text());
    const command* c = find(argv[2]);
    if (!c) return args::usage_error("help", std::string("unknown command '") + argv[2] + "'");
    // A writable array, because run takes char** and a string literal is const. The command sees
    // the same arguments as for `zerka NAME --help`, with the closing null that argv has.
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
