// zerka sim [options] SCENARIO|-: runs a scenario in the simulated machine and
// prints what its consumers capture. The scenario is parsed and checked in
// full first; a bad one is refused (exit 2) before anything runs. The run
// itself is scenario/runner.cpp.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "scenario/runner.h"
#include "scenario/scenario.h"
#include "tools/args.h"
#include "tools/commands.h"

namespace {

// Turns the command line and a scenario into a checked run. parse_options fills `options`, cmd_sim
// reads and parses the scenario text, check_tids compares the thread filter with it, and
// scenario::run does the work and supplies the exit status. The order matters: thread ids can be
// checked only against a parsed scenario, and every refusal has to come before the machine starts.
constexpr args::option_def SIM_OPTIONS[] = {
    {"stats", 0, nullptr, "the module's versions, tracepoint hits and every ring's counters at the end"},
    {"output", 'o', "FILE", "save what the consumers read to a capture file, for zerka decode"},
};

std::string help_text() {
  std::string h =
      "usage: zerka sim [options] SCENARIO|-\n"
      "Runs a scenario (see docs/scenarios.md; - reads it from standard input) in the simulated\n"
      "machine and prints what its consumers read, one line per record:\n"
      "  1700000000.100041000 1 101 read < res=36 data=Welcome to zerka fd=3 size=4096\n"
      "  time (seconds.nanoseconds), CPU, thread id, event, direction, then the parameters;\n"
      "  '>' is the entry of a system call, or an event that has no return (switch,\n"
      "  signaldeliver, procexit), '<' the return of a system call.\n"
      "Lines starting with # tell about the run; lines starting with ! about a record or ring\n"
      "that failed its checks. The settings options apply to every consumer, after the\n"
      "scenario's own. Options take their value as --opt VALUE or --opt=VALUE.\n"
      "Output:\n";
  h += args::describe(args::OUTPUT_OPTIONS);
  h += "Capture:\n";
  h += args::describe(SIM_OPTIONS);
  h += args::describe(args::CAPTURE_OPTIONS);
  h +=
      "Counters of --stats, per ring:\n"
      "  evt     events the ring took\n"
      "  dr_buf  events lost because the ring was full (and dr_buf_* by kind, when not zero)\n"
      "  dr_pf   events lost because user memory could not be read\n"
      "  pr      events lost because the CPU was already recording one\n"
      "  cs      context switches seen\n"
      "  read    records the consumer read from the ring\n"
      "Whenever events were lost a line on standard error says how many and why.\n"
      "Exit status: 0 done, 1 the module refused a setting, a record failed its checks or a\n"
      "write failed, 2 wrong usage, an unreadable scenario or a scenario with errors.\n";
  return h;
}

// Filled by parse_options: `run` is handed to scenario::run as it is, while `path` is used only by
// cmd_sim to read the scenario.
struct options {
  scenario::run_options run;
  std::string path;
};

// Returns -1 to go on, else the exit status.
int parse_options(int argc, char** argv, options* o) {
  args::parsed a;
  // The joined table and the parsed options that point into it are both local, so whatever must
  // outlast this function is copied into `*o`.
  std::vector<args::option_def> table(std::begin(args::OUTPUT_OPTIONS), std::end(args::OUTPUT_OPTIONS));
  table.insert(table.end(), std::begin(SIM_OPTIONS), std::end(SIM_OPTIONS));
  table.insert(table.end(), std::begin(args::CAPTURE_OPTIONS), std::end(args::CAPTURE_OPTIONS));
  if (!args::parse("sim", argc, argv, table, &a)) return args::EXIT_USAGE;
  if (a.help) {
    return args::print_out("sim", help_text());
  }
  for (const args::option& opt : a.options) {
    std::string why;
    const std::string name = opt.s->name;
    // output_option also returns true for an option of its own with a bad value, so a true result
    // does not mean success. The test of `why` after the chain catches errors from every branch.
    if (args::output_option(opt, &o->run.print, &why)) {
      // handled; why tells a bad value
    } else if (name == "stats") {
      o->run.stats = true;
    } else if (name == "output") {
      // `--output=` gives an empty value, which is refused here instead of reaching the run as a
      // path.
      if (opt.value.empty()) why = "-o needs a file name";
      o->run.capture_path = opt.value;
    } else {
      // The result can be ignored: the table holds three groups, the other two are handled above,
      // and what remains is a capture setting. Settings are appended in the order given.
      args::capture_setting(opt, &o->run.overrides, &why);
    }
    if (!why.empty()) return args::usage_error("sim", why);
  }
  if (a.operands.empty()) return args::usage_error("sim", "no scenario given (a file, or - for standard input)");
  if (a.operands.size() > 1) return args::usage_error("sim", "one scenario at a time, got '" + a.operands[1] + "' too");
  o->path = a.operands[0];
  // The exit statuses are 0, 1 and 2, so a negative number cannot be mistaken for one.
  return -1;
}

// --tid names threads of the scenario: declared, forked, the machine's own
// first task, or 0 (a CPU's idle task).
bool check_tids(const scenario::scenario& sc, const std::set<int64_t>& tids, std::string* why) {
  // A set drops duplicates and keeps the ids sorted, so the error message lists them in ascending
  // order.
  std::set<int64_t> known = {0, scenario::BOOT_TID};
  for (const scenario::task_def& t : sc.tasks) known.insert(t.tid);
  for (const scenario::step& st : sc.steps)
    if (auto* f = std::get_if<scenario::fork_step>(&st.body)) known.insert(f->child.tid);
  // No --tid means an empty set, which passes. Otherwise the lowest unknown id is reported and the
  // rest are not looked at. With --tid 7 and no such thread, the message names 7 and then lists
  // the known ids.
  for (int64_t tid : tids) {
    if (known.count(tid)) continue;
    *why = "--tid: the scenario has no thread " + std::to_string(tid) + " (it has";
    for (int64_t k : known) why->append(1, ' ').append(std::to_string(k));
    *why += ")";
    return false;
  }
  return true;
}

}  // namespace

int cmd_sim(int argc, char** argv) {
  options opt;
  int r = parse_options(argc, argv, &opt);
  // Zero counts as an exit status too: after --help has been printed the command ends here without
  // needing a scenario.
  if (r >= 0) return r;
  const std::string shown = opt.path == "-" ? "stdin" : opt.path;
  std::string text, why;
  // Reads one byte more than the limit, so that an oversized scenario is not cut to a text that
  // seems to fit. A file of exactly MAX_FILE_BYTES is still read whole.
  if (!args::read_input(opt.path, &text, &why, scenario::MAX_FILE_BYTES + 1)) {
    std::fprintf(stderr, "%s: %s\n", shown.c_str(), why.c_str());
    return args::EXIT_USAGE;
  }
  scenario::scenario sc;
  std::vector<scenario::error> errors;
  if (!scenario::parse(text, shown, &sc, &errors)) {
    for (const scenario::error& e : errors) std::fprintf(stderr, "%s\n", scenario::format_error(shown, e).c_str());
    // When the error list has reached MAX_ERRORS there may be more mistakes than it shows, so an
    // extra line says that it stops there.
    if (errors.size() >= scenario::MAX_ERRORS) std::fprintf(stderr, "%s: too many errors, giving up\n", shown.c_str());
    return args::EXIT_USAGE;
  }
  // An unknown thread id is treated as wrong usage, because the filter came from the command line
  // and not from the scenario.
  if (!check_tids(sc, opt.run.print.tids, &why)) return args::usage_error("sim", why);
  return scenario::run(sc, opt.run);
}
