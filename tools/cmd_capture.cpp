// zerka capture [options] [-p PID | -- CMD ARGS]: captures the system calls
// of this host (all of it, one process tree, or a command started for it)
// and prints them as `zerka sim` prints a scenario's. This file is the
// command line: strace's options and zerka's own parsed into the settings a
// session runs with (live/session.h), the help text, and the checks made
// before anything is loaded; the session itself (live/session.cpp) runs the
// BPF programs and the engine with those settings.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "live/daemon.h"
#include "live/session.h"
#include "tools/args.h"
#include "tools/cmd_capture.h"
#include "tools/commands.h"

// The session's outcomes are the command's exit statuses.
static_assert(live_cmd::EXIT_DONE == args::EXIT_DONE && live_cmd::EXIT_BAD_INPUT == args::EXIT_BAD_INPUT &&
              live_cmd::EXIT_USAGE == args::EXIT_USAGE);

namespace live_cmd {

namespace {

// parse_options picks an option by its long name, so a row added here needs a branch with the same
// name there. Without one it falls through to args::capture_setting, whose result is not looked
// at. A letter of 0 leaves the option with its long form only, and a null value name makes it a
// flag.
constexpr args::option_def OWN_OPTIONS[] = {
    {"stats", 0, nullptr, "every ring's counters and the BPF side's losses per CPU at the end"},
    {"output", 'o', "FILE", "save what was captured to a new file (mode 0600) for zerka decode; nothing is printed"},
    {"overwrite", 0, nullptr, "let -o replace an existing file (never one through a symbolic link)"},
    {"print", 0, nullptr, "with -o, print the trace too"},
    {"pid", 'p', "PID", "capture this running process and its descendants (again for more; or PID,PID...)"},
    {"force", 0, nullptr, "let -p capture a process this user could not trace (another user's)"},
    {"buffer-size", 'b', "SIZE",
     "each CPU's buffers: the BPF ring buffer and the engine's ring\n"
     "(a power of two from 16K to 1G, with K, M or G; 1M by default)"},
    {"leave-running", 0, nullptr, "a command the capture stops before its end is left running, untraced (else killed)"},
    {"daemon", 0, "PATH", "read the capture a zerka daemon serves at this socket (its programs, shared)"},
};

// strace's options, with its meaning where the records can honour it.
constexpr args::option_def STRACE_OPTIONS[] = {
    {"expr", 'e', "EXPR",
     "trace=SET: capture only these calls: names, numbers, classes\n"
     "(%file %network %process %signal %memory %desc %ipc %creds),\n"
     "globs, /regex, comma-separated; !SET: all others;\n"
     "status=failed or status=successful: print only those calls"},
    {"failed-only", 'Z', nullptr, "print only calls that failed (-e status=failed)"},
    {"successful-only", 'z', nullptr, "print only calls that succeeded (-e status=successful)"},
    {"trace-path", 'P', "PATH", "print only calls that name PATH (again for more)"},
    {"string-limit", 's', "N", "bytes of I/O payload kept (--snaplen N)"},
    {"no-abbrev", 'v', nullptr, "print an exec's environment in full (else /* N vars */)"},
    {"follow-forks", 'f', nullptr, "follow the children: zerka always does"},
    {"absolute-timestamps", 't', nullptr,
     "-t the time of day, -tt with microseconds (the default), -ttt seconds since the epoch\n"
     "with microseconds (--format=records: seconds and nanoseconds since the epoch)"},
    {"relative-timestamps", 'r', nullptr,
     "the time since the previous line (--format=records: since the thread's previous record)"},
    {"decode-fds", 'y', nullptr,
     "descriptors with what they are open on, as the records told it: read(3</etc/hostname>, ...)\n"
     "(a socket with its ends, TCP:[a->b]; what -p's processes had open at the start as the host shows it)"},
    {"syscall-times", 'T', nullptr, "not honoured: most calls have an exit record only (-c times those with both)"},
    {"stack-trace", 'k', nullptr, "not honoured: the records carry no stack"},
};

// The line said for an option the records cannot honour.
const char* not_honoured(const std::string& name) {
  // Matches on the long name from the table. The result is null for every other option, and
  // parse_options uses that to go on to its last branch.
  if (name == "syscall-times")
    return "-T: not honoured: most calls have only an exit record, so their time in the kernel is unknown "
           "(-c times the calls that have both)";
  if (name == "stack-trace") return "-k: not honoured: the records carry no stack";
  return nullptr;
}

// The option rows come from the same four tables that parse_options hands to args::parse, so a new
// row shows up here by itself. Options named in the prose around them have to be kept in step by
// hand.
std::string help_text() {
  std::string h =
      "usage: zerka capture [options] [-p PID | -- CMD [ARGS...]]\n"
      "Captures the system calls of this machine through BPF programs at the system-call\n"
      "tracepoints and prints them on standard error (as strace does: the trace never mixes\n"
      "with the command's own output), one line per call in strace's shape:\n"
      "  [pid 812] 15:27:49.851573 openat(AT_FDCWD, \"/etc/ld.so.cache\", O_RDONLY|O_CLOEXEC) = 3\n"
      "(--format=records: one line per record, as zerka sim prints a scenario's).\n"
      "With -o the capture is saved and nothing is printed unless asked (--print, -c, -C, --stats).\n"
      "Without -p or CMD it captures every process but zerka itself, until Ctrl-C or SIGTERM;\n"
      "with CMD it starts CMD, captures it and its descendants from its first call, and stops\n"
      "when CMD ends; with -p it captures running processes and their descendants.\n"
      "It needs CAP_BPF and CAP_PERFMON (or CAP_SYS_ADMIN: run it as root) and a kernel\n"
      "with BTF (/sys/kernel/btf/vmlinux, or the file named by ZERKA_KERNEL_BTF); before it loads\n"
      "anything it names each missing piece (BTF, ring buffer, BTF tracepoints, lockdown) and\n"
      "the kernel or setting that has it.\n"
      "Output:\n";
  h += args::describe(args::OUTPUT_OPTIONS);
  h += "Capture:\n";
  h += args::describe(OWN_OPTIONS);
  h += args::describe(args::CAPTURE_OPTIONS);
  h += "strace's options:\n";
  h += args::describe(STRACE_OPTIONS);
  h +=
      "System calls are named and numbered as on this host (zerka list syscalls); --syscalls,\n"
      "--event and -e trace= take the same names.\n"
      "Counters of --stats are those of zerka sim --stats, per ring, and per CPU the events\n"
      "the BPF ring buffers had no room for (bpf_lost). Whenever events were lost a line on\n"
      "standard error says how many, where and why.\n"
      "With CMD, the capture follows CMD and what it leaves running until they end, and CMD\n"
      "starts with what zerka was given (signals, mask, limits, environment, descriptors).\n"
      "A stop (Ctrl-C, SIGTERM, a write error) or zerka's death kills a CMD still running,\n"
      "unless --leave-running; what is left running is said on standard error.\n"
      "Exit status: 0 done (or stopped by a signal), 1 a record failed its checks or a write\n"
      "failed, 2 wrong usage, missing privileges or a missing kernel piece, or the programs\n"
      "could not be loaded; with CMD, CMD's status (128 + N when signal N killed it), 127\n"
      "when it is not found, 126 when it may not be run.\n";
  return h;
}

// Takes plain decimal digits only: no sign, no blanks. *out is written only on success, and then
// it is from 1 to INT32_MAX, so callers can use 0 to mean that no id was read.
bool parse_pid(const std::string& v, int32_t* out) {
  // Ten characters are enough for INT32_MAX (2147483647), and even 9999999999 fits an int64_t, so
  // the sum below cannot overflow before the range is checked.
  if (v.empty() || v.size() > 10) return false;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n <= 0 || n > INT32_MAX) return false;
  *out = static_cast<int32_t>(n);
  return true;
}

// -p's value: a process id, or several separated by commas or spaces.
bool parse_pids(const std::string& v, std::vector<int32_t>* out, std::string* why) {
  // Walks the pieces between separators. For "12,34" the first piece ends at 2, pos becomes 3, the
  // second ends at 5, the size, and pos 6 ends the loop. Ids read before a bad piece stay in *out;
  // parse_options gives up on the error.
  size_t pos = 0;
  bool any = false;
  // The test is <= so that an empty value, or what follows a final separator, still gets one pass
  // as an empty last piece.
  while (pos <= v.size()) {
    const size_t end = std::min(v.find_first_of(", ", pos), v.size());
    const std::string one = v.substr(pos, end - pos);
    // An empty piece in the middle, as in "12, 34", is skipped. An empty last piece goes on to the
    // check below, which accepts it only when an id came before: "12," passes, while "" and ","
    // are refused with the whole value in the message.
    if (!one.empty() || end == v.size()) {
      int32_t pid = 0;
      if (!parse_pid(one, &pid) && !(one.empty() && any)) {
        *why = "-p: '" + (one.empty() ? v : one) + "' is not a process id";
        return false;
      }
      // pid is still 0 only for the empty last piece let through above, since parse_pid never
      // yields 0.
      if (pid) {
        out->push_back(pid);
        any = true;
      }
    }
    pos = end + 1;
  }
  return true;
}

// -b's value: bytes, or with K, M or G; a power of two in range.
bool parse_size(const std::string& v, uint32_t* out, std::string* why) {
  // Splits the value into leading digits and a unit. The unit has to match whole, in either case,
  // so "4MB" gets a shift of -1 and is refused.
  size_t digits = 0;
  while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
  const std::string unit = v.substr(digits);
  const int shift = unit.empty() ? 0 : unit == "K" || unit == "k" ? 10 : unit == "M" || unit == "m" ? 20
                                   : unit == "G" || unit == "g" ? 30 : -1;
  // The limit of ten digits keeps std::stoull from throwing and the shift from wrapping:
  // 9999999999 is below 2^34, so even with G the result stays below 2^64.
  if (!digits || digits > 10 || shift < 0) {
    *why = "-b: '" + v + "' is not a size (bytes, or with K, M or G: 4M)";
    return false;
  }
  const uint64_t n = std::stoull(v.substr(0, digits)) << shift;
  // A power of two has a single bit set, so n & (n - 1) is 0 for 4M (4194304) but not for 3M
  // (3145728). The range check also makes the cast to uint32_t below lossless.
  if (n < MIN_BUFFER_BYTES || n > MAX_BUFFER_BYTES || (n & (n - 1))) {
    *why = "-b: " + v + " is not a power of two from " + size_text(MIN_BUFFER_BYTES) + " to " +
           size_text(MAX_BUFFER_BYTES);
    return false;
  }
  *out = static_cast<uint32_t>(n);
  return true;
}

// -e QUALIFIER=VALUE (or -e SET, strace's short form of trace=SET).
bool parse_expr(const std::string& e, options* o, const args::call_names& names, std::string* why) {
  // Splits at the first '=' only, so later ones stay in the value. Without any '=' the whole text
  // is a set: "-e !openat" is the same as "-e trace=!openat".
  const size_t eq = e.find('=');
  const std::string q = eq == std::string::npos ? "trace" : e.substr(0, eq);
  const std::string v = eq == std::string::npos ? e : e.substr(eq + 1);
  if (q == "trace" || q == "t") {
    scenario::setting s{};
    s.kind = scenario::setting::syscalls_only;
    if (!args::parse_call_set(v, names, &s.syscalls, why)) {
      *why = "-e " + e + ": " + *why;
      return false;
    }
    // Settings are kept in command-line order, in the same list that args::capture_setting appends
    // to. follow_descriptors replays them in that order, and there a later syscalls_only replaces
    // what came before it.
    o->settings.push_back(s);
    return true;
  }
  if (q == "status") {
    // As there are just two outcomes, negating one selects the other: "!failed" is successful.
    // "!all" would select nothing and has no filter value, so it ends in the error.
    const bool negate = !v.empty() && v[0] == '!';
    const std::string w = negate ? v.substr(1) : v;
    using sf = options::status_filter;
    if (w == "failed") o->status = negate ? sf::successful : sf::failed;
    else if (w == "successful") o->status = negate ? sf::failed : sf::successful;
    else if (w == "all" && !negate) o->status = sf::all;
    else {
      *why = "-e " + e + ": the records tell failed and successful calls only (status=failed, status=successful)";
      return false;
    }
    return true;
  }
  *why = "-e " + e + ": zerka takes -e trace=SET and -e status=SET (see zerka capture --help)";
  return false;
}

// -y needs every call that changes a descriptor: a set of calls without
// some of them still captures those, and prints only the set asked for.
void follow_descriptors(options* o, const args::call_names& names) {
  // Replays the settings in order to find the set the user asked for: only {read}, then add
  // {close}, gives {read, close}; a later only {write} leaves just {write}. Settings of other
  // kinds are passed over.
  std::bitset<512> asked;
  asked.set();  // every call, unless told
  bool narrowed = false;
  for (const scenario::setting& s : o->settings) {
    if (s.kind == scenario::setting::syscalls_only) asked = s.syscalls;
    else if (s.kind == scenario::setting::syscalls_add) asked |= s.syscalls;
    else if (s.kind == scenario::setting::syscalls_remove) asked &= ~s.syscalls;
    else continue;
    narrowed = true;
  }
  // With no setting about calls nothing was narrowed, so there is nothing to add and no need to
  // hold back any printing.
  if (!narrowed) return;
  std::bitset<512> needed;
  // Records what was asked for in two forms, as these calls are told apart differently when
  // printed: by call number where the route lacks UF_USED, by event type for the rest. Both bounds
  // matter, one for the bitsets and one for the routing table.
  for (size_t nr = 0; nr < needed.size() && nr < SYSCALL_TABLE_SIZE; ++nr) {
    const syscall_route& r = names.routes[nr];
    if (!(r.flags & UF_USED)) {
      if (asked[nr]) o->printed_generic.set(nr);
      continue;
    }
    if (asked[nr]) {
      o->printed_events.set(r.exit_event);
      // The event numbered just below the exit event is printed along with it. The test for 0 is
      // needed because 0 - 1u would wrap round to a huge index.
      if (r.exit_event > 0) o->printed_events.set(r.exit_event - 1u);
    }
    // Collected whether or not the call was asked for; the difference is taken after the loop.
    if (reader::fd_table::follows(r.exit_event)) needed.set(nr);
  }
  // When the asked set already covers each needed call, the capture stays as it was and
  // calls_printed_only is not set here, though the printed sets are filled by now.
  if ((needed & ~asked).none()) return;
  scenario::setting add{};
  add.kind = scenario::setting::syscalls_add;
  add.syscalls = needed & ~asked;
  // Has to come last in the list: in the order replayed above, a syscalls_only or syscalls_remove
  // after it could take the added calls out again. The flag below marks that more is captured than
  // is to be printed.
  o->settings.push_back(add);
  o->calls_printed_only = true;
}

}  // namespace

// Returns -1 when the command should go on, else the exit status to leave with, which covers
// --help as well as errors. On an error *o may be partly filled and is not meant to be used.
int parse_options(int argc, char** argv, options* o, int64_t (*nr_of_name)(std::string_view)) {
  args::parsed a;
  // args::parse takes one span, so the four tables are joined first. A parsed option holds a
  // pointer to its option_def, so keep this vector alive and unchanged until the options have been
  // read.
  std::vector<args::option_def> table(std::begin(args::OUTPUT_OPTIONS), std::end(args::OUTPUT_OPTIONS));
  table.insert(table.end(), std::begin(OWN_OPTIONS), std::end(OWN_OPTIONS));
  table.insert(table.end(), std::begin(args::CAPTURE_OPTIONS), std::end(args::CAPTURE_OPTIONS));
  table.insert(table.end(), std::begin(STRACE_OPTIONS), std::end(STRACE_OPTIONS));
  if (!args::parse("capture", argc, argv, table, &a)) return args::EXIT_USAGE;
  if (a.help) return args::print_out("capture", help_text());
  // Host lookups go to every parser below. Leaving names out of the args::output_option call would
  // make it fall back on sim_calls(), the simulated machine's names.
  const args::call_names names{nr_of_name, host_syscall_name, host_routes()};
  int stamps = 0;
  // capture prints calls as strace does; sim and decode print records.
  o->print.form = reader::line_form::calls;
  // Options apply in the order given: single values such as status are overwritten by the last
  // one, while pids, paths and settings add up. Each branch reports a bad value through why alone,
  // which is why the results of the parse functions are ignored.
  for (const args::option& opt : a.options) {
    std::string why;
    const std::string name = opt.s->name;
    if (args::output_option(opt, &o->print, &why, names)) {
      // handled; why tells a bad value
    } else if (name == "stats") {
      o->stats = true;
    } else if (name == "output") {
      if (opt.value.empty()) why = "-o needs a file name";
      o->capture_path = opt.value;
    } else if (name == "print") {
      o->print_too = true;
    } else if (name == "leave-running") {
      o->leave_running = true;
    } else if (name == "overwrite") {
      o->overwrite = true;
    } else if (name == "pid") {
      parse_pids(opt.value, &o->pids, &why);
    } else if (name == "force") {
      o->force = true;
    } else if (name == "buffer-size") {
      parse_size(opt.value, &o->buffer_bytes, &why);
    } else if (name == "daemon") {
      // cmd_capture takes an empty daemon path to mean that no daemon was asked for, so an empty
      // value must be refused here or a local session would start instead.
      if (opt.value.empty()) why = "--daemon needs the daemon's socket";
      o->daemon = opt.value;
    } else if (name == "expr") {
      parse_expr(opt.value, o, names, &why);
    } else if (name == "failed-only") {
      // Shares one field with -z and -e status=, so whichever comes last wins.
      o->status = options::status_filter::failed;
    } else if (name == "successful-only") {
      o->status = options::status_filter::successful;
    } else if (name == "trace-path") {
      if (opt.value.empty()) why = "-P needs a path";
      o->paths.push_back(opt.value);
    } else if (name == "string-limit") {
      // Passes -s off as --snaplen, found by its position: entry 2 of CAPTURE_OPTIONS must remain
      // that option if the table is reordered.
      const args::option snaplen{&args::CAPTURE_OPTIONS[2], opt.value};
      // The message names the long option, so everything before its first colon is replaced with
      // "-s". This relies on the message having a colon, as substr throws when find returns npos.
      if (args::capture_setting(snaplen, &o->settings, &why, nr_of_name) && !why.empty())
        why = "-s" + why.substr(why.find(':'));
    } else if (name == "no-abbrev") {
      o->verbose = true;
      o->print.verbose = true;
    } else if (name == "decode-fds") {
      o->print.fd_paths = true;
    } else if (name == "follow-forks") {
      // always so
    } else if (name == "absolute-timestamps") {
      o->print.time = reader::time_mode::abs;
      // Each t counts, grouped or not: one gives tod, two tod_us, three epoch_us. Testing for
      // exactly 4 is enough, because the error ends the loop in that same pass.
      ++stamps;
      if (stamps == 4) why = "-t: at most -ttt";
      o->print.stamp = stamps == 1 ? reader::stamp_form::tod : stamps == 2 ? reader::stamp_form::tod_us
                                                                           : reader::stamp_form::epoch_us;
    } else if (name == "relative-timestamps") {
      o->print.time = reader::time_mode::delta;
      o->print.stamp = reader::stamp_form::since_prev;

    } else if (const char* line = not_honoured(name)) {
      // Repeating such an option, as in "-T -T", still gives one warning. Warnings do not stop the
      // command; cmd_capture prints them.
      if (std::find(o->warnings.begin(), o->warnings.end(), line) == o->warnings.end()) o->warnings.push_back(line);
    } else {
      // By now only the rows of CAPTURE_OPTIONS are left, since every other table's names have a
      // branch above.
      args::capture_setting(opt, &o->settings, &why, nr_of_name);
    }
    if (!why.empty()) return args::usage_error("capture", why);
  }
  // Waits until all options are read, because -y may stand before the -e or --syscalls that
  // narrows the set.
  if (o->print.fd_paths) follow_descriptors(o, names);
  // Without "--" the count is -1 and every operand is a stray one: "capture ls" is refused, naming
  // ls. With "capture -- ls -l" the count is 0, so both words become the command.
  const size_t before = a.operands_before_end < 0 ? a.operands.size() : static_cast<size_t>(a.operands_before_end);
  if (before > 0)
    return args::usage_error("capture", "unexpected '" + a.operands[0] + "' (a command to run goes after --)");
  o->cmd.assign(a.operands.begin() + static_cast<long>(before), a.operands.end());
  // cmd is also empty when no "--" was given, which is the normal capture of everything, so the
  // count has to be tested too.
  if (a.operands_before_end >= 0 && o->cmd.empty()) return args::usage_error("capture", "no command after --");
  if (!o->pids.empty() && !o->cmd.empty()) return args::usage_error("capture", "-p and a command exclude each other");
  // These checks come after the loop because --force may follow -p. It lifts only the last of
  // them: zerka's own id and an id that does not exist are refused regardless.
  for (int32_t pid : o->pids) {
    if (pid == getpid()) return args::usage_error("capture", "-p " + std::to_string(pid) + " is zerka itself");
    // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH counts as
    // absent; EPERM means it is there but belongs to someone else, which is left to the next
    // check.
    if (kill(pid, 0) != 0 && errno == ESRCH)
      return args::usage_error("capture", "-p " + std::to_string(pid) + ": no such process");
    // The capabilities that load the programs reach every user's processes;
    // -p reaches only those ptrace would let this user read.
    if (!o->force)
      if (const std::string why = live::read_refusal(live::this_asker(), live::read_process_ids(pid), pid); !why.empty())
        return args::usage_error("capture", why);
  }
  return -1;
}

}  // namespace live_cmd

// Runs the checks from cheapest to most involved: the command line, the output, the system's
// requirements, then the program to start. Each one returns before a session begins, so a refused
// command has started nothing.
int cmd_capture(int argc, char** argv) {
  live_cmd::options o;
  int r = live_cmd::parse_options(argc, argv, &o, live_cmd::host_syscall_nr);
  if (r >= 0) return r;
  for (const std::string& w : o.warnings) std::fprintf(stderr, "zerka capture: %s\n", w.c_str());
  // What the command line alone tells is told before anything is probed or
  // loaded.
  if (const std::string why = live_cmd::output_problem(o); !why.empty()) return args::usage_error("capture", why);
  // A daemon's consumer loads nothing: the daemon has what live capture needs.
  const std::vector<std::string> missing =
      o.daemon.empty() ? live_cmd::missing_requirements() : std::vector<std::string>{};
  // Prints every missing piece before giving up, so the user sees them all in one run. With
  // --daemon the list is empty and both lines pass.
  for (const std::string& m : missing) std::fprintf(stderr, "zerka capture: %s\n", m.c_str());
  if (!missing.empty()) return args::EXIT_USAGE;
  if (!o.cmd.empty()) {
    std::string why;
    // A nonzero result is itself the exit status, such as the 127 or 126 the help text gives for a
    // command that is not found or may not be run.
    if (int st = live_cmd::find_program(o.cmd[0], &o.program, &why)) {
      std::fprintf(stderr, "zerka capture: %s\n", why.c_str());
      return st;
    }
  }
  if (!o.daemon.empty()) return live_daemon::capture(o, o.daemon);
  return live_cmd::run(o);
}
