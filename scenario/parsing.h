// What the parts of the scenario parser share: a line's tokens, the values
// they spell, and the parse state the directives fill in. Internal to
// scenario/; scenario/scenario.h is the interface.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/abi.h"
#include "scenario/scenario.h"

namespace scenario::parsing {

// ---------------------------------------------------------------------------
// Tokens. A token is a bare word, a quoted string, or key=value (key+=value,
// key-=value) whose value may be quoted.

struct token {
  std::string raw;    // as written, quotes resolved
  std::string key;    // for key=value
  std::string value;  // for key=value; else same as raw
  char op = 0;        // '=', '+' (+=), '-' (-=) for key=value, else 0
  bool quoted = false;
  bool has_key() const { return op != 0; }
};

using tokens = std::vector<token>;

// Splits a line into tokens; a '#' outside quotes starts a comment.
bool tokenize(std::string_view line, std::vector<token>* out, std::string* why);

// Values (scenario/tokenizer.cpp).
bool parse_i64(std::string_view s, int64_t* out);
bool parse_u64(std::string_view s, uint64_t* out);
bool parse_size(std::string_view s, uint64_t* out);
bool parse_duration(std::string_view s, uint64_t* out);
bool parse_clock(std::string_view s, uint64_t* out);
bool is_plain_name(std::string_view s);
bool parse_bool(std::string_view s, bool* out);
bool parse_cpu_list(std::string_view s, int limit, std::bitset<MAX_CPUS>* out, std::string* why);
// A result: a number, or -ENAME.
bool parse_result(std::string_view s, int64_t* out);

// ---------------------------------------------------------------------------
// The parse state.

struct parser {
  std::string file;
  scenario* sc = nullptr;
  std::vector<error>* errors = nullptr;
  int line = 0;
  bool machine_seen = false, clock_seen = false;
  uint64_t last_t = 0;
  uint64_t mem_total = 0;
  bool too_many = false;
  // Consumer references are resolved by name as they are met.
  std::map<std::string, int> consumer_index;

  bool fail(const std::string& msg) {
    if (errors->size() < MAX_ERRORS) errors->push_back({line, msg});
    else too_many = true;
    return false;
  }
};

// The declarations (scenario/directives.cpp).
bool split_args(parser& p, const tokens& t, size_t from, const char* what, size_t min, size_t max,
                std::vector<const token*>* pos, std::vector<const token*>* opts);
bool want_int(parser& p, const std::string& what, std::string_view v, int64_t lo, int64_t hi, int64_t* out);
bool want_tid(parser& p, const std::string& what, std::string_view v, int32_t* out, bool allow_zero = false);
bool unknown_option(parser& p, const char* what, const token& o);
bool plain_op(parser& p, const char* what, const token& o);
bool exe_option(parser& p, const std::string& w, const token& o, exe_def* e, bool* handled);
bool parse_mem(parser& p, const tokens& t, size_t from, mem_op* op);
bool parse_setting(parser& p, const char* what, const token& o, std::vector<setting>* out);
bool setting_flag(parser& p, const char* what, const token& o, std::vector<setting>* out);

struct directive {
  const char* keyword;
  bool (*parse)(parser& p, const tokens& t);
};

// The directive of a line's first word; null when there is none.
const directive* find_directive(const token& word);

// The timeline (scenario/timeline.cpp).
bool d_at(parser& p, const tokens& t);

// What glibc's fork() and pthread_create() pass to clone, and what the
// kernel's own thread creation does.
constexpr uint64_t fork_flags() { return abi::CLONE_CHILD_SETTID_ | abi::CLONE_CHILD_CLEARTID_ | abi::SIGNO_CHLD; }
constexpr uint64_t pthread_flags() {
  return abi::CLONE_VM_ | abi::CLONE_FS_ | abi::CLONE_FILES_ | abi::CLONE_SIGHAND_ | abi::CLONE_THREAD_ |
         abi::CLONE_SYSVSEM_ | abi::CLONE_SETTLS_ | abi::CLONE_PARENT_SETTID_ | abi::CLONE_CHILD_CLEARTID_;
}
constexpr uint64_t kernel_thread_flags() {
  return abi::CLONE_VM_ | abi::CLONE_FS_ | abi::CLONE_FILES_ | abi::CLONE_UNTRACED_ | abi::SIGNO_CHLD;
}

// The checks across lines, once the whole file is read (scenario/checks.cpp).
void check_across_lines(parser& p);

}  // namespace scenario::parsing
