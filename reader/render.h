// Rendering of decoded records as one text line or one JSON object, and of
// single values: numbers by their print format, flag sets and enumerations by
// their name tables, error numbers, signals and system calls by name,
// addresses, tuples, descriptor lists, and strings and buffers quoted (text)
// or kept byte for byte (JSON).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "reader/decode.h"
#include "reader/threads.h"
#include "schema/event_schema.h"

namespace reader {

// How a line shows its timestamp: nanoseconds since the epoch (abs), since
// the first record the clock saw (rel), or since the previous record of the
// same thread the clock saw (delta; a thread's first record shows 0).
enum class time_mode : uint8_t { abs, rel, delta };

class fd_table;

// What rel and delta count from; one per output, fed every rendered record.
class render_clock {
 public:
  // Nanoseconds to show for a record, and notes the record.
  int64_t offset(time_mode mode, uint64_t ts, int64_t tid);
  void reset();

 private:
  bool started_ = false;
  uint64_t first_ = 0;
  std::unordered_map<int64_t, uint64_t> last_;
};

struct render_options {
  int32_t cpu = -1;  // when >= 0, the CPU the record was read from is shown
  time_mode time = time_mode::abs;
  render_clock* clock = nullptr;          // needed by rel and delta; without one, times are abs
  const thread_table* threads = nullptr;  // when set, a named thread shows its command
  // Names the native number of a generic event whose call has no portable
  // code (ID=0): the names of the target that wrote the stream (null: the
  // simulated target's), "nativeID=158(arch_prctl)".
  const char* (*native_name)(uint64_t native_nr) = nullptr;
  // -y: descriptors followed by what the table knows of them, "fd=3</etc/hostname>"
  // (JSON: "fd":3,"fd_path":"/etc/hostname")
  const fd_table* fds = nullptr;
};

// "<time> [<cpu>] <tid>[(<command>)] <name> <dir> name=value ..." with dir '>'
// for enter and '<' for exit events; time is "<sec>.<nsec>" (negative with a
// '-' in rel and delta); no trailing newline.
std::string render_text(const decoded_event& ev, const render_options& opt = {});
void append_text(std::string& out, const decoded_event& ev, const render_options& opt = {});

// {"ts":..,["cpu":..,]"tid":..,["comm":"..",]"type":..,"name":"..","dir":"<",
//  "params":{"name":value,["name_name":"..",]...}}. "ts" is always the
// absolute timestamp; the rel and delta modes add "rel_ns" or "delta_ns"
// after it with the nanoseconds they show.
std::string render_json(const decoded_event& ev, const render_options& opt = {});
void append_json(std::string& out, const decoded_event& ev, const render_options& opt = {});

// Parameter i of a record (nothing past nparams) as text (empty for an empty parameter) or as JSON
// (null for an empty parameter that is not a string or buffer). The record
// gives the context: a negative system-call result is named by its error
// number, and a payload shorter than the result it belongs to is cut.
//   text: res=-11(EAGAIN) sig=17(SIGCHLD) ID=16(getpid) data="GET /status HTTP"...
//   JSON: "res":-11,"res_name":"EAGAIN" (the name member follows the value)
void append_param_text(std::string& out, const decoded_event& ev, uint32_t i);
void append_param_json(std::string& out, const decoded_event& ev, uint32_t i);
std::string render_param_text(const decoded_event& ev, uint32_t i);
// The value alone, outside any record: no result names, no cut marker.
void append_param_text(std::string& out, const param_view& p);
void append_param_json(std::string& out, const param_view& p);
std::string render_param_text(const param_view& p);

// A flag set: entries taken greedily (a nonzero entry whose bits are all
// still present), those of several bits first, each group in table order;
// shown in ascending value order, then any bits left as hex. A zero value is
// shown by the table's zero-valued entry.
std::string render_flags(const name_value* table, uint32_t value);
// An enumeration value: the first entry of that value, else hex.
std::string render_enum(const name_value* table, uint32_t value);
// Tables whose values are single members even where the parameter is
// flag-typed (commands and kinds).
bool is_enum_table(const name_value* table);

// ---- strace's line shape: one line per call

// strace's timestamp forms: none, -t (time of day), -tt (with microseconds),
// -ttt (seconds since the epoch with microseconds), -r (since the previous
// line printed, whatever its thread).
enum class stamp_form : uint8_t { none, tod, tod_us, epoch_us, since_prev };

struct call_options {
  stamp_form stamp = stamp_form::tod_us;
  bool verbose = false;       // -v: an exec's environment in full
  bool show_thread = true;    // "[pid N] " in front
  uint64_t* prev_ts = nullptr;  // for since_prev: the previous line's time, updated
  // -y: descriptors annotated with what the table knows of them
  const fd_table* fds = nullptr;
  const char* (*native_name)(uint64_t native_nr) = nullptr;
};

// A system call as strace prints it: "[pid N] TIME name(args) = result",
// from its exit record and, when one came, its enter record (an argument is
// taken from the exit, else the enter). With only an enter (the exit never
// came) the result is "?". Arguments strace shows but the records lack read
// "?"; a call without a layout of its own shows its record's parameters as
// name=value. Records that are not system calls read as strace's notes:
// "+++ exited with 0 +++", "--- SIGCHLD {si_pid=12} ---", "--- switch next=0 ... ---".
// No trailing newline.
void append_call(std::string& out, const decoded_event& ev, const decoded_event* enter, const call_options& opt);
std::string render_call(const decoded_event& ev, const decoded_event* enter, const call_options& opt = {});
// Bytes as strace quotes them: printable ASCII bare (\ and \" escaped),
// \t \n \v \f \r, and every other byte in octal, three digits when a
// digit follows; "..." after the closing quote when cut.
void append_strace_quoted(std::string& out, std::string_view bytes, bool cut = false);

// Text form of a string or buffer. Bytes 0x21..0x7e other than '"' and '\'
// are shown bare; anything else puts the value in double quotes with C
// escapes: \\ \" \n \t \r \0, and \xNN (always two hex digits) for every other
// byte outside 0x20..0x7e. A cut value is always quoted and followed by "...".
void append_quoted_text(std::string& out, std::string_view bytes, bool cut = false);

}  // namespace reader
