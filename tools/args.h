// The command line of the subcommands: options as `--name value`,
// `--name=value` or a short letter, checked against a table, and the output
// options `sim` and `decode` share. Every error names what is wrong.
#pragma once

#include <bitset>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "reader/printer.h"
#include "schema/event_schema.h"
#include "scenario/scenario.h"

namespace args {

// Exit statuses, the same for every command.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_BAD_INPUT = 1;  // bad records, a refused setting, a write error
inline constexpr int EXIT_USAGE = 2;      // wrong usage, an unreadable file

struct option_def {
  const char* name;        // long name without the dashes
  char letter;             // short form, or 0
  const char* value_name;  // null for a flag
  const char* help;
};

struct option {
  const option_def* s;
  std::string value;
};

struct parsed {
  std::vector<option> options;
  std::vector<std::string> operands;
  bool help = false;  // --help or -h was given
  // Operands before the first "--", or -1 when there was none.
  int operands_before_end = -1;
};

// Parses argv[1..]; on an error prints "zerka CMD: ..." on stderr and returns
// false. "-" is an operand; "--" ends the options. Short options group as
// getopt's do: "-fZ" is -f -Z, "-tt" is -t twice, "-p42" and "-s100" carry
// their value.
bool parse(const char* cmd, int argc, char** argv, std::span<const option_def> table, parsed* out);

// "  --name VALUE  help" lines of a table.
std::string describe(std::span<const option_def> table);

// Writes text on standard output and flushes it; a failure is reported as
// "zerka CMD: write error: ..." and gives EXIT_BAD_INPUT, else EXIT_DONE.
int print_out(const char* cmd, const std::string& text);

// Prints "zerka CMD: message" on stderr and returns EXIT_USAGE.
int usage_error(const char* cmd, const std::string& message);

// The system calls of one target by name and number: the simulated
// machine's, or this host's for capture.
struct call_names {
  int64_t (*nr_of_name)(std::string_view);  // -1 for no call
  const char* (*name_of_nr)(uint64_t);      // the kernel's name, or null
  const syscall_route* routes;              // the target's routing table
};
const call_names& sim_calls();

// strace's set of system calls (-e trace=SET): names and numbers, %CLASS
// (schema/syscall_classes.h), globs (*, ?, [...]) and /REGEX over the names,
// all and none, comma-separated; a leading ! takes every other call, and an
// item after ? may match nothing. False with *why on a bad set.
bool parse_call_set(std::string_view set, const call_names& names, std::bitset<512>* out, std::string* why);

// The output options of sim and decode: --json, --format, --time, --event,
// --tid, -c, -C. Returns true when `o` is one of them; *why is set if its value is bad.
// --event takes event names and the target's system-call names alike.
bool output_option(const option& o, reader::print_options* out, std::string* why,
                   const call_names& names = sim_calls());
extern const option_def OUTPUT_OPTIONS[7];

// The capture settings of sim and capture: --syscalls, --tracepoints,
// --snaplen, --sampling, --dropfailed, --dynsnaplen. Returns true when `o` is
// one of them and appends the setting to *out; *why is set (with the option's
// name) if its value is bad. System-call names are the simulated machine's
// unless `nr_of_name` looks them up for another target.
bool capture_setting(const option& o, std::vector<scenario::setting>* out, std::string* why,
                     int64_t (*nr_of_name)(std::string_view) = nullptr);
extern const option_def CAPTURE_OPTIONS[6];

// A file given as input: "-" is standard input. Reads it whole, or its first
// `max` bytes; on failure *why says what ("is a directory", the system's
// error text).
bool read_input(const std::string& path, std::string* data, std::string* why, size_t max = SIZE_MAX);

}  // namespace args
