// zerka daemon: one live capture of this host served to many consumers over
// a UNIX socket (live/daemon.h); the command line only.
#include <string>

#include "live/daemon.h"
#include "live/session.h"
#include "tools/args.h"
#include "tools/commands.h"

namespace {

// Fills a live_daemon::options from the arguments and hands it to live_daemon::run, whose result
// becomes the exit status. This table drives both args::parse and the help text, while cmd_daemon
// matches the parsed options again by long name, so a new row needs a branch there too. The values
// in parentheses are help text only: an option left out keeps what live_daemon::options starts
// with. Help is answered before the host is checked, so it also works where live capture cannot
// run.
constexpr args::option_def OPTIONS[] = {
    {"socket", 0, "PATH", "the socket consumers connect to (/run/zerka.sock)"},
    {"buffer-size", 'b', "SIZE",
     "each consumer's ring per CPU, and each CPU's BPF ring buffer: a power of two from 16K to 1G (1M)"},
    {"verbose", 'v', nullptr, "a line for each request a consumer makes"},
};

// Bytes, or with K, M or G; a power of two in the capture's range.
bool parse_size(const std::string& v, uint32_t* out) {
  size_t digits = 0;
  while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
  const std::string unit = v.substr(digits);
  const int shift = unit.empty() ? 0 : unit == "K" || unit == "k" ? 10 : unit == "M" || unit == "m" ? 20
                                   : unit == "G" || unit == "g" ? 30 : -1;
  // These tests must precede the conversion: std::stoull throws on an empty string, and at most
  // ten digits stay below 2^34, so even the G shift of 30 cannot overflow 64 bits. A longer suffix
  // such as "KB" leaves the shift at -1 and is refused.
  if (!digits || digits > 10 || shift < 0) return false;
  const uint64_t n = std::stoull(v.substr(0, digits)) << shift;
  // n & (n - 1) clears the lowest set bit, which leaves zero for a power of two: 48K is 0xC000,
  // and 0xC000 & 0xBFFF leaves 0x8000, so it is refused.
  if (n < live_cmd::MIN_BUFFER_BYTES || n > live_cmd::MAX_BUFFER_BYTES || (n & (n - 1))) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

int cmd_daemon(int argc, char** argv) {
  args::parsed a;
  if (!args::parse("daemon", argc, argv, OPTIONS, &a)) return args::EXIT_USAGE;
  if (a.help)
    return args::print_out("daemon",
                           "usage: zerka daemon [--socket PATH] [-b SIZE] [-v]\n"
                           "Captures this host live once and serves the capture to consumers that connect to\n"
                           "the socket (zerka capture --daemon PATH, or a program linking the consumer\n"
                           "library): each has its own rings and settings, the probes are shared. Root only;\n"
                           "runs until SIGINT or SIGTERM. See docs/daemon.md.\n" +
                               args::describe(OPTIONS));
  if (!a.operands.empty()) return args::usage_error("daemon", "unexpected argument '" + a.operands[0] + "'");
  live_daemon::options o;
  for (const args::option& opt : a.options) {
    const std::string name = opt.s->name;
    if (name == "socket") {
      o.socket_path = opt.value;
    } else if (name == "buffer-size") {
      if (!parse_size(opt.value, &o.buffer_bytes))
        return args::usage_error("daemon", "-b: '" + opt.value + "' is not a power of two from 16K to 1G");
    } else if (name == "verbose") {
      o.verbose = true;
    }
  }
  // All unmet requirements are gathered into one message, a line each, so that the user sees the
  // whole list in a single run.
  const std::vector<std::string> missing = live_cmd::missing_requirements();
  if (!missing.empty()) {
    std::string text = "live capture cannot run here:";
    for (const std::string& m : missing) text += "\n  " + m;
    return args::usage_error("daemon", text);
  }
  return live_daemon::run(o);
}
