// The scenario parser: each line is tokenized (scenario/tokenizer.cpp) and
// handed to its directive (scenario/directives.cpp, scenario/timeline.cpp);
// the checks across lines (references, ids, time order) run once the whole
// file is read (scenario/checks.cpp).
#include "scenario/scenario.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <set>

#include "kernel/abi.h"
#include "kernel/sim/pid.h"
#include "scenario/parsing.h"
#include "schema/event_schema.h"
#include "schema/syscall_names.h"

namespace scenario {

using namespace parsing;

namespace {

// One entry of signal_number's table. Names stand without the SIG prefix because the lookup strips
// it first.
struct signal_name {
  const char* name;
  int value;
};
constexpr signal_name g_signals[] = {
    {"HUP", 1},   {"INT", 2},    {"QUIT", 3},    {"ILL", 4},    {"TRAP", 5},    {"ABRT", 6},
    {"BUS", 7},   {"FPE", 8},    {"KILL", 9},    {"USR1", 10},  {"SEGV", 11},   {"USR2", 12},
    {"PIPE", 13}, {"ALRM", 14},  {"TERM", 15},   {"STKFLT", 16}, {"CHLD", 17},  {"CONT", 18},
    {"STOP", 19}, {"TSTP", 20},  {"TTIN", 21},   {"TTOU", 22},  {"URG", 23},    {"XCPU", 24},
    {"XFSZ", 25}, {"VTALRM", 26}, {"PROF", 27},  {"WINCH", 28}, {"IO", 29},     {"PWR", 30},
    {"SYS", 31},
};

// The position of a name is its tracepoint index, and also its bit in the masks
// parse_tracepoint_list builds, so reordering the names changes what each bit means.
constexpr const char* g_tracepoint_names[N_TRACEPOINTS] = {
    "sys_enter",       "sys_exit",        "sched_process_exit", "sched_switch",       "page_fault_user",
    "page_fault_kernel", "signal_deliver", "sched_process_fork", "sched_process_exec",
};

}  // namespace

// ---------------------------------------------------------------------------

int tracepoint_index(std::string_view name) {
  for (int i = 0; i < N_TRACEPOINTS; ++i)
    if (name == g_tracepoint_names[i]) return i;
  return -1;
}

const char* tracepoint_name(int index) {
  return index >= 0 && index < N_TRACEPOINTS ? g_tracepoint_names[index] : nullptr;
}

// A number is tried before a name. Out of range and unknown both come back as -1, so a caller that
// wants to word the two apart parses the text again.
int64_t syscall_number(std::string_view name) {
  int64_t v;
  if (parse_i64(name, &v)) return v >= 0 && v <= MAX_SYSCALL_NR ? v : -1;
  return syscall_nr_of_name(name);
}

bool parse_syscall_list(std::string_view list, std::bitset<512>* out, std::string* why,
                        int64_t (*nr_of_name)(std::string_view)) {
  // The set is emptied first, so an empty list gives the empty set. When a bad item is met, the
  // items before it are already in *out.
  out->reset();
  if (list.empty()) return true;
  size_t pos = 0;
  while (true) {
    size_t comma = list.find(',', pos);
    std::string_view item = list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (item == "all") {
      out->set();
    } else {
      // Numbers go to syscall_number even when nr_of_name is given; that function is asked for
      // names alone. Without it, syscall_number takes both.
      int64_t nr = nr_of_name && !parse_i64(item, &nr) ? nr_of_name(item) : syscall_number(item);
      // syscall_number lets numbers up to 4095 through, but the set has 512 bits: 600 has to be
      // turned down here, as bitset::set would throw on it.
      if (nr < 0 || nr >= 512) {
        int64_t v;
        *why = parse_i64(item, &v) ? "system call number " + std::string(item) + " is out of range (0 to 511)"
                                   : "unknown system call '" + std::string(item) + "'";
        return false;
      }
      out->set(static_cast<size_t>(nr));
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return true;
}

bool parse_tracepoint_list(std::string_view list, uint32_t* out, std::string* why) {
  *out = 0;
  if (list.empty()) return true;
  size_t pos = 0;
  while (true) {
    size_t comma = list.find(',', pos);
    std::string_view item = list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // With 9 tracepoints the mask is (1 << 9) - 1 = 0x1ff, bits 0 to 8. The items after "all" are
    // still checked, so an unknown name there fails the list.
    if (item == "all") {
      *out |= (1u << N_TRACEPOINTS) - 1;
    } else {
      int i = tracepoint_index(item);
      if (i < 0) {
        *why = "unknown tracepoint '" + std::string(item) + "'";
        return false;
      }
      *out |= 1u << i;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return true;
}

int cgroup_controller(std::string_view name) {
  static constexpr const char* names[] = {"cpuset",     "cpu",      "cpuacct", "io",      "memory",
                                          "devices",    "freezer",  "net_cls", "perf_event", "net_prio",
                                          "hugetlb",    "pids",     "rdma"};
  // The position in the list is the controller id, so a missing or extra name has to stop the
  // build.
  static_assert(std::size(names) == abi::CGROUP_SUBSYS_COUNT);
  for (size_t i = 0; i < std::size(names); ++i)
    if (name == names[i]) return static_cast<int>(i);
  return -1;
}

int signal_number(std::string_view name) {
  int64_t v;
  // Numbers reach 64, which takes in the real-time signals; those have no name in the table. 0 is
  // free to mean failure because it is no real signal's number.
  if (parse_i64(name, &v)) return v >= 1 && v <= 64 ? static_cast<int>(v) : 0;
  if (name.substr(0, 3) == "SIG") name.remove_prefix(3);
  for (const signal_name& s : g_signals)
    if (name == s.name) return s.value;
  return 0;
}

bool parse(std::string_view text, const std::string& file, scenario* out, std::vector<error>* errors) {
  *out = scenario{};
  out->file = file;
  errors->clear();
  parser p;
  p.file = file;
  p.sc = out;
  p.errors = errors;
  if (text.size() > MAX_FILE_BYTES) {
    errors->push_back({0, "file larger than 4M bytes"});
    return false;
  }
  if (text.find('\0') != std::string_view::npos) {
    size_t at = text.find('\0');
    p.line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
    p.fail("NUL byte in the file");
    return false;
  }
  size_t pos = 0;
  // A bad line is reported and skipped, and the loop goes on with the next one until too_many is
  // set.
  while (pos < text.size() && !p.too_many) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++p.line;
    if (line.size() > MAX_LINE_BYTES) {
      p.fail("line longer than 65536 bytes");
      continue;
    }
    tokens t;
    std::string why;
    if (!tokenize(line, &t, &why)) {
      p.fail(why);
      continue;
    }
    if (t.empty()) continue;
    const directive* d = find_directive(t[0]);
    if (!d) {
      p.fail("unknown directive '" + t[0].raw + "'");
      continue;
    }
    d->parse(p, t);
  }
  // The checks across lines run on what did parse, so that one file shows
  // all its faults at once.
  if (!p.too_many) {
    const bool parse_errors = !errors->empty();
    check_across_lines(p);
    // Errors found across lines were appended after those of the parse. Sorting by line brings
    // both into file order, and a stable sort keeps the errors of one line in the order they were
    // found.
    std::stable_sort(errors->begin(), errors->end(), [](const error& a, const error& b) { return a.line < b.line; });
    // Said only when nothing else is wrong: otherwise a consumer line that failed could be the
    // reason the list is empty.
    if (!parse_errors && errors->empty() && out->consumers.empty())
      errors->push_back({0, "no consumer: nothing would be captured"});
  }
  return errors->empty();
}

bool parse_file(const std::string& path, scenario* out, std::vector<error>* errors) {
  errors->clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    errors->push_back({0, std::strerror(errno)});
    return false;
  }
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
    // Stops at most one buffer past the limit, which is enough for parse to see that the text is
    // too large and refuse it.
    if (text.size() > MAX_FILE_BYTES) break;
  }
  // The error flag has to be read before fclose, after which f is no longer valid.
  const bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) {
    errors->push_back({0, "read error"});
    return false;
  }
  return parse(text, path, out, errors);
}

std::string format_error(const std::string& file, const error& e) {
  // Messages quote the file's own text: bytes that are not printable ASCII
  // are shown as \xNN so that a report is always one clean line.
  std::string msg;
  // Taking the bytes as unsigned keeps those from 0x80 up from turning negative, so they print as
  // two hex digits; a newline becomes \x0a.
  for (unsigned char ch : e.message) {
    if (ch >= 0x20 && ch < 0x7f) {
      msg += static_cast<char>(ch);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", ch);
      msg += buf;
    }
  }
  if (e.line == 0) return file + ": " + msg;
  return file + ":" + std::to_string(e.line) + ": " + msg;
}

}  // namespace scenario
