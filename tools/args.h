// The command line of the subcommands: options as `--name value`,
// `--name=value` or a short letter, checked against a table, and the output
// options `sim` and `decode` share. Every error names what is wrong.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "reader/printer.h"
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
// false. "-" is an operand; "--" ends the options.
bool parse(const char* cmd, int argc, char** argv, std::span<const option_def> table, parsed* out);

// "  --name VALUE  help" lines of a table.
std::string describe(std::span<const option_def> table);

// Writes text on standard output and flushes it; a failure is reported as
// "zerka CMD: write error: ..." and gives EXIT_BAD_INPUT, else EXIT_DONE.
int print_out(const char* cmd, const std::string& text);

// Prints "zerka CMD: message" on stderr and returns EXIT_USAGE.
int usage_error(const char* cmd, const std::string& message);

// The output options of sim and decode: --json, --time, --event, --tid, -c,
// -C. Returns true when `o` is one of them; *why is set if its value is bad.
bool output_option(const option& o, reader::print_options* out, std::string* why);
extern const option_def OUTPUT_OPTIONS[6];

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
