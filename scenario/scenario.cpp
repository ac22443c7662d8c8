// The scenario parser: a line tokenizer, one parse function per directive
// (looked up in a keyword table), and the checks across lines (references,
// ids, time order) that run once the whole file is read.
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
#include "schema/event_schema.h"
#include "schema/syscall_names.h"

namespace scenario {
namespace {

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

bool unescape_quoted(std::string_view s, size_t* i, std::string* out, std::string* why) {
  // s[*i] is the opening quote.
  size_t j = *i + 1;
  while (j < s.size() && s[j] != '"') {
    char c = s[j];
    if (c != '\\') {
      *out += c;
      ++j;
      continue;
    }
    if (j + 1 >= s.size()) break;
    char e = s[j + 1];
    j += 2;
    switch (e) {
      case 'n': *out += '\n'; break;
      case 't': *out += '\t'; break;
      case 'r': *out += '\r'; break;
      case '0': *out += '\0'; break;
      case '\\': *out += '\\'; break;
      case '"': *out += '"'; break;
      case 'x': {
        auto hexval = [](char h) {
          if (h >= '0' && h <= '9') return h - '0';
          if (h >= 'a' && h <= 'f') return h - 'a' + 10;
          if (h >= 'A' && h <= 'F') return h - 'A' + 10;
          return -1;
        };
        if (j + 1 >= s.size() || hexval(s[j]) < 0 || hexval(s[j + 1]) < 0) {
          *why = "bad \\x escape (two hex digits expected)";
          return false;
        }
        *out += static_cast<char>(hexval(s[j]) * 16 + hexval(s[j + 1]));
        j += 2;
        break;
      }
      default:
        *why = std::string("unknown escape \\") + e;
        return false;
    }
  }
  if (j >= s.size()) {
    *why = "unterminated string";
    return false;
  }
  *i = j + 1;
  return true;
}

// Splits a line into tokens; a '#' outside quotes starts a comment.
bool tokenize(std::string_view line, std::vector<token>* out, std::string* why) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size() || line[i] == '#') break;
    token t;
    std::string text;
    size_t key_end = std::string::npos;  // position in text of the '=' of key=value
    bool any_quote = false;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      char c = line[i];
      if (c == '"') {
        any_quote = true;
        if (!unescape_quoted(line, &i, &text, why)) return false;
        continue;
      }
      if (c == '#' ) break;
      if (c == '=' && key_end == std::string::npos && !any_quote && !text.empty()) key_end = text.size();
      text += c;
      ++i;
    }
    t.raw = text;
    t.quoted = any_quote;
    if (key_end != std::string::npos) {
      std::string key = text.substr(0, key_end);
      t.op = '=';
      if (key.size() > 1 && (key.back() == '+' || key.back() == '-')) {
        t.op = key.back();
        key.pop_back();
      }
      t.key = key;
      t.value = text.substr(key_end + 1);
    } else {
      t.value = text;
    }
    out->push_back(std::move(t));
    if (i < line.size() && line[i] == '#') break;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Values.

bool parse_i64(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  if (neg) {
    if (v > (1ull << 63)) return false;
    *out = static_cast<int64_t>(0 - v);
  } else {
    // Full 64-bit patterns (0xffffffffffffffff) are allowed as unsigned values.
    *out = static_cast<int64_t>(v);
  }
  return true;
}

bool parse_u64(std::string_view s, uint64_t* out) {
  if (!s.empty() && s[0] == '-') return false;
  int64_t v;
  if (!parse_i64(s, &v)) return false;
  *out = static_cast<uint64_t>(v);
  return true;
}

// A size with an optional K / M suffix (powers of 1024).
bool parse_size(std::string_view s, uint64_t* out) {
  uint64_t mult = 1;
  if (!s.empty() && (s.back() == 'K' || s.back() == 'k')) mult = 1024, s.remove_suffix(1);
  else if (!s.empty() && (s.back() == 'M' || s.back() == 'm')) mult = 1024 * 1024, s.remove_suffix(1);
  uint64_t v;
  if (!parse_u64(s, &v) || v > UINT64_MAX / mult) return false;
  *out = v * mult;
  return true;
}

// "1.5s", "250ms", "10us", "7ns", "0": a duration in nanoseconds.
bool parse_duration(std::string_view s, uint64_t* out) {
  if (s == "0") {
    *out = 0;
    return true;
  }
  struct unit {
    const char* suffix;
    uint64_t ns;
  };
  static constexpr unit units[] = {{"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", 1000000000}};
  for (const unit& u : units) {
    size_t n = std::strlen(u.suffix);
    if (s.size() <= n || s.substr(s.size() - n) != u.suffix) continue;
    std::string_view num = s.substr(0, s.size() - n);
    if (n == 1 && (num.back() < '0' || num.back() > '9')) continue;  // "ms" read as "m" + "s"
    std::string_view whole = num, frac;
    if (size_t dot = num.find('.'); dot != std::string_view::npos) {
      whole = num.substr(0, dot);
      frac = num.substr(dot + 1);
      if (frac.empty()) return false;
    }
    uint64_t w = 0;
    if (whole.empty()) return false;
    auto r = std::from_chars(whole.data(), whole.data() + whole.size(), w);
    if (r.ec != std::errc() || r.ptr != whole.data() + whole.size()) return false;
    if (w > UINT64_MAX / 2 / u.ns) return false;
    uint64_t total = w * u.ns;
    uint64_t scale = u.ns;
    for (char c : frac) {
      if (c < '0' || c > '9') return false;
      scale /= 10;
      if (scale == 0) {
        if (c != '0') return false;  // finer than a nanosecond
        continue;
      }
      total += static_cast<uint64_t>(c - '0') * scale;
    }
    *out = total;
    return true;
  }
  return false;
}

// "1700000000" or "1700000000.000000250": seconds since the epoch.
bool parse_clock(std::string_view s, uint64_t* out) {
  std::string_view whole = s, frac;
  if (size_t dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    frac = s.substr(dot + 1);
    if (frac.empty() || frac.size() > 9) return false;
  }
  uint64_t w = 0;
  if (whole.empty()) return false;
  auto r = std::from_chars(whole.data(), whole.data() + whole.size(), w);
  if (r.ec != std::errc() || r.ptr != whole.data() + whole.size()) return false;
  if (w > 9000000000ull) return false;  // keeps the nanoseconds well inside 63 bits
  uint64_t ns = 0, scale = 100000000;
  for (char c : frac) {
    if (c < '0' || c > '9') return false;
    ns += static_cast<uint64_t>(c - '0') * scale;
    scale /= 10;
  }
  *out = w * 1000000000ull + ns;
  return true;
}

// Names of consumers and namespaces end up in output lines: plain words only.
bool is_plain_name(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.'))
      return false;
  return true;
}

bool parse_bool(std::string_view s, bool* out) {
  if (s == "on" || s == "yes" || s == "true" || s == "1") return *out = true, true;
  if (s == "off" || s == "no" || s == "false" || s == "0") return *out = false, true;
  return false;
}

// "0-2,5": CPU numbers below limit.
bool parse_cpu_list(std::string_view s, int limit, std::bitset<MAX_CPUS>* out, std::string* why) {
  out->reset();
  if (s.empty()) return true;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    std::string_view part = s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    std::string_view a = part, b = part;
    if (size_t dash = part.find('-'); dash != std::string_view::npos) {
      a = part.substr(0, dash);
      b = part.substr(dash + 1);
    }
    uint64_t lo, hi;
    if (!parse_u64(a, &lo) || !parse_u64(b, &hi) || lo > hi) {
      *why = "bad CPU list '" + std::string(s) + "'";
      return false;
    }
    if (hi >= static_cast<uint64_t>(limit)) {
      *why = "CPU " + std::to_string(hi) + " is not below cpus=" + std::to_string(limit);
      return false;
    }
    for (uint64_t c = lo; c <= hi; ++c) out->set(c);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return true;
}

struct errno_name {
  const char* name;
  int value;
};
constexpr errno_name g_errnos[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT},   {"ESRCH", ESRCH},     {"EINTR", EINTR},
    {"EIO", EIO},       {"ENXIO", ENXIO},     {"E2BIG", E2BIG},     {"ENOEXEC", ENOEXEC},
    {"EBADF", EBADF},   {"ECHILD", ECHILD},   {"EAGAIN", EAGAIN},   {"ENOMEM", ENOMEM},
    {"EACCES", EACCES}, {"EFAULT", EFAULT},   {"EBUSY", EBUSY},     {"EEXIST", EEXIST},
    {"EXDEV", EXDEV},   {"ENODEV", ENODEV},   {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR},
    {"EINVAL", EINVAL}, {"ENFILE", ENFILE},   {"EMFILE", EMFILE},   {"ENOTTY", ENOTTY},
    {"EFBIG", EFBIG},   {"ENOSPC", ENOSPC},   {"ESPIPE", ESPIPE},   {"EROFS", EROFS},
    {"EPIPE", EPIPE},   {"ERANGE", ERANGE},   {"ENOSYS", ENOSYS},   {"ENOTSOCK", ENOTSOCK},
    {"EADDRINUSE", EADDRINUSE}, {"ENETUNREACH", ENETUNREACH}, {"ECONNRESET", ECONNRESET},
    {"ETIMEDOUT", ETIMEDOUT},   {"ECONNREFUSED", ECONNREFUSED}, {"EINPROGRESS", EINPROGRESS},
};

// A result: a number, or -ENAME.
bool parse_result(std::string_view s, int64_t* out) {
  if (s.size() > 2 && s[0] == '-' && s[1] == 'E') {
    for (const errno_name& e : g_errnos)
      if (s.substr(1) == e.name) return *out = -e.value, true;
    return false;
  }
  return parse_i64(s, out);
}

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

constexpr const char* g_tracepoint_names[N_TRACEPOINTS] = {
    "sys_enter",       "sys_exit",        "sched_process_exit", "sched_switch",       "page_fault_user",
    "page_fault_kernel", "signal_deliver", "sched_process_fork", "sched_process_exec",
};

// ---------------------------------------------------------------------------
// The parse state and the directive table.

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

using tokens = std::vector<token>;

// Checks that the positional tokens of a directive are at least `min` and at
// most `max`, and splits off the key=value options.
bool split_args(parser& p, const tokens& t, size_t from, const char* what, size_t min, size_t max,
                std::vector<const token*>* pos, std::vector<const token*>* opts) {
  for (size_t i = from; i < t.size(); ++i) {
    if (t[i].has_key())
      opts->push_back(&t[i]);
    else
      pos->push_back(&t[i]);
  }
  if (pos->size() < min) return p.fail(std::string(what) + ": too few arguments");
  if (pos->size() > max) return p.fail(std::string(what) + ": unexpected '" + (*pos)[max]->raw + "'");
  return true;
}

bool want_int(parser& p, const std::string& what, std::string_view v, int64_t lo, int64_t hi, int64_t* out) {
  int64_t x;
  if (!parse_i64(v, &x)) return p.fail(what + ": '" + std::string(v) + "' is not a number");
  if (x < lo || x > hi)
    return p.fail(what + ": " + std::string(v) + " is out of range (" + std::to_string(lo) + " to " +
                  std::to_string(hi) + ")");
  *out = x;
  return true;
}

bool want_tid(parser& p, const std::string& what, std::string_view v, int32_t* out, bool allow_zero = false) {
  int64_t x;
  if (!want_int(p, what, v, allow_zero ? 0 : 1, MAX_TID, &x)) return false;
  *out = static_cast<int32_t>(x);
  return true;
}

bool unknown_option(parser& p, const char* what, const token& o) {
  return p.fail(std::string(what) + ": unknown option '" + o.key + "'");
}

bool plain_op(parser& p, const char* what, const token& o) {
  if (o.op != '=') return p.fail(std::string(what) + ": '" + o.key + std::string(1, o.op) + "=' is not allowed here");
  return true;
}

// ---- machine
bool d_machine(parser& p, const tokens& t) {
  if (p.machine_seen) return p.fail("machine: given twice");
  if (!p.sc->tasks.empty() || !p.sc->consumers.empty() || !p.sc->steps.empty())
    return p.fail("machine: must come before tasks, consumers and the timeline");
  p.machine_seen = true;
  machine_def& m = p.sc->machine;
  m.line = p.line;
  std::vector<const token*> pos, opts;
  if (!split_args(p, t, 1, "machine", 0, 0, &pos, &opts)) return false;
  std::string online;
  for (const token* o : opts) {
    if (!plain_op(p, "machine", *o)) return false;
    int64_t v;
    if (o->key == "cpus") {
      if (!want_int(p, "machine cpus", o->value, 1, MAX_CPUS, &v)) return false;
      m.cpus = static_cast<int>(v);
    } else if (o->key == "online") {
      online = o->value;
      m.online_given = true;
    } else if (o->key == "buffer") {
      uint64_t b;
      if (!parse_size(o->value, &b)) return p.fail("machine buffer: '" + o->value + "' is not a size");
      if (b < MIN_BUFFER || b > MAX_BUFFER || (b & (b - 1)) != 0)
        return p.fail("machine buffer: " + o->value + " must be a power of two from 16K to 64M");
      m.buffer_bytes = b;
    } else if (o->key == "max_consumers") {
      if (!want_int(p, "machine max_consumers", o->value, 1, 32, &v)) return false;
      m.max_consumers = static_cast<uint32_t>(v);
    } else if (o->key == "verbose") {
      if (!parse_bool(o->value, &m.verbose)) return p.fail("machine verbose: expected on or off");
    } else if (o->key == "log") {
      if (!parse_bool(o->value, &m.echo_log)) return p.fail("machine log: expected on or off");
    } else {
      return unknown_option(p, "machine", *o);
    }
  }
  std::string why;
  if (m.online_given) {
    if (!parse_cpu_list(online, m.cpus, &m.online, &why)) return p.fail("machine online: " + why);
    if (!m.online.test(0)) return p.fail("machine online: CPU 0 must be online");
  }
  return true;
}

// ---- clock
bool d_clock(parser& p, const tokens& t) {
  if (p.clock_seen) return p.fail("clock: given twice");
  if (!p.sc->steps.empty()) return p.fail("clock: must come before the timeline");
  p.clock_seen = true;
  if (t.size() != 2 || t[1].has_key()) return p.fail("clock: expected one time, seconds since the epoch");
  if (!parse_clock(t[1].raw, &p.sc->clock_ns))
    return p.fail("clock: '" + t[1].raw + "' is not seconds since the epoch (up to 9 decimals)");
  return true;
}

// ---- pidns
bool d_pidns(parser& p, const tokens& t) {
  std::vector<const token*> pos, opts;
  if (!split_args(p, t, 1, "pidns", 1, 1, &pos, &opts)) return false;
  pidns_def ns;
  ns.line = p.line;
  ns.name = pos[0]->raw;
  ns.parent = "init";
  if (!is_plain_name(ns.name)) return p.fail("pidns: a name of 1 to 32 letters, digits, '_', '-' or '.'");
  if (ns.name == "init") return p.fail("pidns: 'init' is the initial namespace");
  for (const pidns_def& o : p.sc->pidns)
    if (o.name == ns.name) return p.fail("pidns: '" + ns.name + "' declared twice");
  for (const token* o : opts) {
    if (!plain_op(p, "pidns", *o)) return false;
    if (o->key != "parent") return unknown_option(p, "pidns", *o);
    ns.parent = o->value;
    bool known = ns.parent == "init";
    for (const pidns_def& x : p.sc->pidns) known |= x.name == ns.parent;
    if (!known) return p.fail("pidns: parent '" + ns.parent + "' is not declared above");
  }
  // As deep as the kernel nests them, and no deeper.
  unsigned level = 1;
  for (std::string up = ns.parent; up != "init"; ++level)
    for (const pidns_def& x : p.sc->pidns)
      if (x.name == up) {
        up = x.parent;
        break;
      }
  if (level > MAX_PID_NS_LEVEL)
    return p.fail("pidns: '" + ns.name + "' would be nested " + std::to_string(level) + " deep; at most " +
                  std::to_string(MAX_PID_NS_LEVEL) + " levels below the initial namespace");
  p.sc->pidns.push_back(ns);
  return true;
}

// ---- userns NAME [parent=NAME] uid=FIRST:LOWER:COUNT[,...] gid=...
bool parse_extents(std::string_view v, std::vector<userns_def::extent>* out) {
  size_t pos = 0;
  while (pos <= v.size()) {
    size_t end = v.find(',', pos);
    if (end == std::string_view::npos) end = v.size();
    std::string_view item = v.substr(pos, end - pos);
    uint64_t n[3];
    for (int k = 0; k < 3; ++k) {
      size_t colon = k < 2 ? item.find(':') : item.size();
      if (colon == std::string_view::npos || !parse_u64(item.substr(0, colon), &n[k]) || n[k] > UINT32_MAX)
        return false;
      item = k < 2 ? item.substr(colon + 1) : item;
    }
    if (n[2] == 0 || n[0] + n[2] > (1ull << 32) || n[1] + n[2] > (1ull << 32)) return false;
    out->push_back({static_cast<uint32_t>(n[0]), static_cast<uint32_t>(n[1]), static_cast<uint32_t>(n[2])});
    pos = end + 1;
  }
  return !out->empty();
}

bool d_userns(parser& p, const tokens& t) {
  std::vector<const token*> pos, opts;
  if (!split_args(p, t, 1, "userns", 1, 1, &pos, &opts)) return false;
  userns_def ns;
  ns.line = p.line;
  ns.name = pos[0]->raw;
  if (!is_plain_name(ns.name)) return p.fail("userns: a name of 1 to 32 letters, digits, '_', '-' or '.'");
  if (ns.name == "init") return p.fail("userns: 'init' is the initial namespace");
  for (const userns_def& o : p.sc->userns)
    if (o.name == ns.name) return p.fail("userns: '" + ns.name + "' declared twice");
  for (const token* o : opts) {
    if (!plain_op(p, "userns", *o)) return false;
    if (o->key == "parent") {
      ns.parent = o->value;
      bool known = ns.parent == "init";
      for (const userns_def& x : p.sc->userns) known |= x.name == ns.parent;
      if (!known) return p.fail("userns: parent '" + ns.parent + "' is not declared above");
    } else if (o->key == "uid" || o->key == "gid") {
      if (!parse_extents(o->value, o->key == "uid" ? &ns.uid_map : &ns.gid_map))
        return p.fail("userns " + o->key + ": expected FIRST:LOWER:COUNT[,...] with ids below 2^32");
    } else {
      return unknown_option(p, "userns", *o);
    }
  }
  p.sc->userns.push_back(ns);
  return true;
}

// Options of the executable file, on `task` and `exec`.
bool exe_option(parser& p, const std::string& w, const token& o, exe_def* e, bool* handled) {
  *handled = true;
  int64_t v;
  uint64_t ns;
  if (o.key == "exe_layer") {
    if (o.value != "lower" && o.value != "upper") return p.fail(w + ": expected lower or upper");
    e->layer = o.value;
    return true;
  }
  if (o.key == "exe_ino" || o.key == "exe_upper_ino") {
    if (!want_int(p, w, o.value, 1, INT64_MAX, &v)) return false;
    (o.key == "exe_ino" ? e->ino : e->upper_ino) = static_cast<uint64_t>(v);
    return true;
  }
  if (o.key == "exe_ctime" || o.key == "exe_mtime") {
    if (!parse_clock(o.value, &ns)) return p.fail(w + ": '" + o.value + "' is not seconds since the epoch (up to 9 decimals)");
    (o.key == "exe_ctime" ? e->ctime_ns : e->mtime_ns) = ns;
    return true;
  }
  if (o.key == "exe_uid" || o.key == "exe_gid") {
    if (!want_int(p, w, o.value, 0, UINT32_MAX, &v)) return false;
    (o.key == "exe_uid" ? e->uid : e->gid) = static_cast<uint32_t>(v);
    return true;
  }
  if (o.key == "exe_mode") {
    if (!want_int(p, w, o.value, 0, 07777, &v)) return false;
    e->mode = static_cast<uint32_t>(v);
    return true;
  }
  if (o.key == "exe_acl") {
    if (o.value != "uncached") return p.fail(w + ": expected uncached");
    e->acl_uncached = true;
    return true;
  }
  *handled = false;
  return true;
}

// Task attributes shared by `task` and `fork` (the child's changes).
bool task_option(parser& p, const char* what, const token& o, task_def* ts) {
  int64_t v;
  const std::string w = std::string(what) + " " + o.key;
  if (o.key == "arg" || o.key == "env") {
    if (o.op != '=' && o.op != '+') return plain_op(p, what, o);
    (o.key == "arg" ? ts->args : ts->env).push_back(o.value);
    return true;
  }
  if (!plain_op(p, what, o)) return false;
  if (o.key == "tgid") return want_tid(p, w, o.value, &ts->tgid);
  if (o.key == "ppid") return ts->ppid_given = true, want_tid(p, w, o.value, &ts->ppid, true);
  if (o.key == "comm") {
    if (o.value.empty() || o.value.size() > 15) return p.fail(w + ": 1 to 15 characters");
    ts->comm = o.value;
    return true;
  }
  if (o.key == "exe") {
    if (o.value.empty() || o.value.size() > 4095) return p.fail(w + ": 1 to 4095 characters");
    ts->exe = o.value;
    return true;
  }
  if (o.key == "cwd") {
    if (o.value.empty() || o.value.size() > 4095) return p.fail(w + ": 1 to 4095 characters");
    ts->cwd = o.value;
    return true;
  }
  if (o.key == "uid" || o.key == "gid" || o.key == "euid" || o.key == "egid") {
    if (!want_int(p, w, o.value, 0, UINT32_MAX, &v)) return false;
    if (o.key == "uid") ts->uid = static_cast<uint32_t>(v);
    if (o.key == "gid") ts->gid = static_cast<uint32_t>(v);
    if (o.key == "euid") ts->euid = static_cast<uint32_t>(v), ts->euid_given = true;
    if (o.key == "egid") ts->egid = static_cast<uint32_t>(v), ts->egid_given = true;
    return true;
  }
  if (o.key == "pidns") {
    ts->pidns = o.value;
    return true;
  }
  if (o.key == "vtid") return want_tid(p, w, o.value, &ts->vtid);
  if (o.key == "tty") {
    if (!want_int(p, w, o.value, 0, INT32_MAX, &v)) return false;
    ts->tty = static_cast<int32_t>(v);
    return true;
  }
  if (o.key == "cgroup") {
    // NAME:PATH, one controller each; repeat for more.
    const size_t colon = o.value.find(':');
    const int id = colon == std::string::npos ? -1 : cgroup_controller(std::string_view(o.value).substr(0, colon));
    if (id < 0) return p.fail(w + ": expected CONTROLLER:PATH with a controller such as cpuset, memory or pids");
    const std::string path = o.value.substr(colon + 1);
    if (path.empty() || path[0] != '/' || path.size() > 4095) return p.fail(w + ": the path must start with /");
    for (auto& g : ts->cgroups)
      if (g.first == id) return p.fail(w + ": controller '" + o.value.substr(0, colon) + "' given twice");
    ts->cgroups.emplace_back(id, path);
    return true;
  }
  if (o.key == "loginuid") {
    if (!want_int(p, w, o.value, 0, UINT32_MAX - 1, &v)) return false;
    ts->loginuid = v;
    return true;
  }
  if (o.key == "compat" || o.key == "kthread" || o.key == "subreaper") {
    bool b;
    if (!parse_bool(o.value, &b)) return p.fail(w + ": expected on or off");
    (o.key == "compat" ? ts->compat : o.key == "kthread" ? ts->kthread : ts->subreaper) = b;
    return true;
  }
  bool handled;
  if (!exe_option(p, w, o, &ts->exe_file, &handled)) return false;
  if (handled) return true;
  if (o.key == "userns") {
    ts->userns = o.value;
    return true;
  }
  if (o.key == "pidns_children") {
    ts->pidns_children = o.value;
    return true;
  }
  if (o.key == "cap_permitted" || o.key == "cap_effective" || o.key == "cap_inheritable") {
    if (!want_int(p, w, o.value, 0, (1ll << 38) - 1, &v)) return false;
    const uint64_t caps = static_cast<uint64_t>(v);
    if (o.key == "cap_permitted") ts->cap_permitted = caps;
    if (o.key == "cap_effective") ts->cap_effective = caps;
    if (o.key == "cap_inheritable") ts->cap_inheritable = caps;
    return true;
  }
  struct counter {
    const char* key;
    uint64_t task_def::*field;
  };
  static constexpr counter counters[] = {
      {"total_vm", &task_def::total_vm}, {"rss_file", &task_def::rss_file},   {"rss_anon", &task_def::rss_anon},
      {"rss_shmem", &task_def::rss_shmem}, {"swapents", &task_def::swapents}, {"maj_flt", &task_def::maj_flt},
      {"min_flt", &task_def::min_flt}};
  for (const counter& c : counters)
    if (o.key == c.key) {
      if (!want_int(p, w, o.value, 0, INT64_MAX, &v)) return false;
      ts->*c.field = static_cast<uint64_t>(v);
      return true;
    }
  if (o.key == "nofile") {
    // CUR or CUR:MAX
    const size_t colon = o.value.find(':');
    const std::string cur = o.value.substr(0, colon);
    const std::string max = colon == std::string::npos ? cur : o.value.substr(colon + 1);
    int64_t c, m;
    if (!want_int(p, w, cur, 0, INT64_MAX, &c) || !want_int(p, w, max, 0, INT64_MAX, &m)) return false;
    if (c > m) return p.fail(w + ": the soft limit is above the hard limit");
    ts->nofile_cur = static_cast<uint64_t>(c);
    ts->nofile_max = static_cast<uint64_t>(m);
    return true;
  }
  if (o.key == "tty_major" || o.key == "tty_minor") {
    if (!want_int(p, w, o.value, 0, o.key == "tty_major" ? 4095 : 1048575, &v)) return false;
    (o.key == "tty_major" ? ts->tty_major : ts->tty_minor) = static_cast<int32_t>(v);
    return true;
  }
  if (o.key == "tty_fault") {
    if (o.value != "signal" && o.value != "tty" && o.value != "driver")
      return p.fail(w + ": expected signal, tty or driver");
    ts->tty_fault = o.value;
    return true;
  }
  return unknown_option(p, what, o);
}

// Bare words that stand for "word=on".
bool task_flag(parser& p, const char* what, const token& o, task_def* ts) {
  if (o.raw == "compat") return ts->compat = true, true;
  if (o.raw == "kthread") return ts->kthread = true, true;
  if (o.raw == "subreaper") return ts->subreaper = true, true;
  return p.fail(std::string(what) + ": unexpected '" + o.raw + "'");
}

bool d_task(parser& p, const tokens& t) {
  if (t.size() < 2 || t[1].has_key()) return p.fail("task: expected a thread id");
  task_def ts;
  ts.line = p.line;
  if (!want_tid(p, "task", t[1].raw, &ts.tid)) return false;
  if (ts.tid == BOOT_TID) return p.fail("task: thread id 1 is the machine's init task");
  if (p.sc->tasks.size() >= MAX_TASKS) return p.fail("task: more than 4096 tasks");
  ts.tgid = ts.tid;
  for (size_t i = 2; i < t.size(); ++i) {
    bool ok = t[i].has_key() ? task_option(p, "task", t[i], &ts) : task_flag(p, "task", t[i], &ts);
    if (!ok) return false;
  }
  p.sc->tasks.push_back(std::move(ts));
  return true;
}

// ---- mem: TID ADDR KIND ...
struct mem_kind_entry {
  const char* name;
  bool (*parse)(parser& p, const std::vector<const token*>& args, mem_op* op);
};

bool mem_len_arg(parser& p, const char* what, const std::vector<const token*>& a, mem_op* op) {
  if (a.size() != 1) return p.fail(std::string("mem ") + what + ": expected one length");
  if (!parse_size(a[0]->raw, &op->len) || op->len == 0)
    return p.fail(std::string("mem ") + what + ": '" + a[0]->raw + "' is not a length");
  return true;
}

bool mem_string(parser& p, const std::vector<const token*>& a, mem_op* op) {
  if (a.size() != 1) return p.fail("mem string: expected one string");
  op->bytes = a[0]->raw;
  op->bytes += '\0';
  return true;
}
bool mem_bytes(parser& p, const std::vector<const token*>& a, mem_op* op) {
  if (a.size() != 1) return p.fail("mem bytes: expected one string");
  op->bytes = a[0]->raw;
  return true;
}
bool mem_hex(parser& p, const std::vector<const token*>& a, mem_op* op) {
  for (const token* x : a) {
    const std::string& h = x->raw;
    if (h.size() % 2) return p.fail("mem hex: '" + h + "' has an odd number of digits");
    for (size_t i = 0; i < h.size(); i += 2) {
      unsigned v;
      auto r = std::from_chars(h.data() + i, h.data() + i + 2, v, 16);
      if (r.ec != std::errc() || r.ptr != h.data() + i + 2) return p.fail("mem hex: '" + h + "' is not hex");
      op->bytes += static_cast<char>(v);
    }
  }
  if (op->bytes.empty()) return p.fail("mem hex: no bytes");
  return true;
}
template <unsigned W, bool Signed>
bool mem_ints(parser& p, const std::vector<const token*>& a, mem_op* op) {
  if (a.empty()) return p.fail("mem: no values");
  for (const token* x : a) {
    int64_t v;
    if (!parse_i64(x->raw, &v)) return p.fail("mem: '" + x->raw + "' is not a number");
    if (W < 8) {
      const int64_t lo = Signed ? -(int64_t{1} << (W * 8 - 1)) : 0;
      const int64_t hi = Signed ? (int64_t{1} << (W * 8 - 1)) - 1 : (int64_t{1} << (W * 8)) - 1;
      if (v < lo || v > hi) return p.fail("mem: " + x->raw + " does not fit in " + std::to_string(W * 8) + " bits");
    }
    uint64_t u = static_cast<uint64_t>(v);
    for (unsigned i = 0; i < W; ++i) op->bytes += static_cast<char>((u >> (8 * i)) & 0xff);
  }
  return true;
}
// iovec BASE LEN [BASE LEN ...]: an array of struct iovec.
bool mem_iovec(parser& p, const std::vector<const token*>& a, mem_op* op) {
  if (a.empty() || a.size() % 2) return p.fail("mem iovec: expected pairs of base and length");
  return mem_ints<8, false>(p, a, op);
}
// timespec SEC NSEC
bool mem_timespec(parser& p, const std::vector<const token*>& a, mem_op* op) {
  if (a.size() != 2) return p.fail("mem timespec: expected seconds and nanoseconds");
  return mem_ints<8, true>(p, a, op);
}
// fill LEN [BYTE]
bool mem_fill(parser& p, const std::vector<const token*>& a, mem_op* op) {
  if (a.empty() || a.size() > 2) return p.fail("mem fill: expected a length and an optional byte");
  uint64_t n, b = 0;
  if (!parse_size(a[0]->raw, &n) || n == 0) return p.fail("mem fill: '" + a[0]->raw + "' is not a length");
  if (a.size() == 2 && (!parse_u64(a[1]->raw, &b) || b > 255))
    return p.fail("mem fill: '" + a[1]->raw + "' is not a byte");
  if (n > MAX_MEM_OP) return p.fail("mem: more than 1M bytes in one directive");
  op->bytes.assign(n, static_cast<char>(b));
  return true;
}
bool mem_map(parser& p, const std::vector<const token*>& a, mem_op* op) {
  op->kind = mem_kind::map;
  return mem_len_arg(p, "map", a, op);
}
bool mem_unmap(parser& p, const std::vector<const token*>& a, mem_op* op) {
  op->kind = mem_kind::unmap;
  return mem_len_arg(p, "unmap", a, op);
}
bool mem_nonresident(parser& p, const std::vector<const token*>& a, mem_op* op) {
  op->kind = mem_kind::nonresident;
  return mem_len_arg(p, "nonresident", a, op);
}
bool mem_resident(parser& p, const std::vector<const token*>& a, mem_op* op) {
  op->kind = mem_kind::resident;
  return mem_len_arg(p, "resident", a, op);
}

constexpr mem_kind_entry g_mem_kinds[] = {
    {"string", mem_string},   {"bytes", mem_bytes},       {"hex", mem_hex},
    {"u8", mem_ints<1, false>}, {"u16", mem_ints<2, false>}, {"u32", mem_ints<4, false>},
    {"u64", mem_ints<8, false>}, {"s8", mem_ints<1, true>},  {"s16", mem_ints<2, true>},
    {"s32", mem_ints<4, true>}, {"s64", mem_ints<8, true>},  {"iovec", mem_iovec},
    {"timespec", mem_timespec}, {"fill", mem_fill},         {"map", mem_map},
    {"unmap", mem_unmap},     {"nonresident", mem_nonresident}, {"resident", mem_resident},
};

bool parse_mem(parser& p, const tokens& t, size_t from, mem_op* op) {
  if (t.size() < from + 3) return p.fail("mem: expected a thread id, an address and a kind");
  for (size_t i = from; i < t.size(); ++i)
    if (t[i].has_key()) return p.fail("mem: unexpected option '" + t[i].key + "'");
  op->line = p.line;
  if (!want_tid(p, "mem", t[from].raw, &op->tid)) return false;
  if (!parse_u64(t[from + 1].raw, &op->addr)) return p.fail("mem: '" + t[from + 1].raw + "' is not an address");
  const std::string& kind = t[from + 2].raw;
  std::vector<const token*> args;
  for (size_t i = from + 3; i < t.size(); ++i) args.push_back(&t[i]);
  const mem_kind_entry* e = nullptr;
  for (const mem_kind_entry& k : g_mem_kinds)
    if (kind == k.name) e = &k;
  if (!e) return p.fail("mem: unknown kind '" + kind + "'");
  if (!e->parse(p, args, op)) return false;
  const uint64_t n = op->kind == mem_kind::write ? op->bytes.size() : op->len;
  if (n > MAX_MEM_OP) return p.fail("mem: more than 1M bytes in one directive");
  if (op->addr >= USER_LIMIT || n > USER_LIMIT - op->addr)
    return p.fail("mem: the range does not lie below the user address limit 0x1000000000000");
  p.mem_total += n;
  if (p.mem_total > MAX_MEM_TOTAL) return p.fail("mem: more than 64M bytes in all mem directives");
  return true;
}

bool d_mem(parser& p, const tokens& t) {
  mem_op op;
  if (!parse_mem(p, t, 1, &op)) return false;
  p.sc->memory.push_back(std::move(op));
  return true;
}

// ---- files

bool want_path(parser& p, const std::string& what, const std::string& v, std::string* out) {
  if (v.empty() || v[0] != '/') return p.fail(what + ": '" + v + "' is not an absolute path");
  if (v.size() > MAX_PATH_BYTES) return p.fail(what + ": a path of at most 4095 bytes");
  if (v.find('\0') != std::string::npos) return p.fail(what + ": a path has no NUL");
  *out = v;
  return true;
}

// mount PATH dev=MAJOR:MINOR [overlay]
bool d_mount(parser& p, const tokens& t) {
  std::vector<const token*> pos, opts;
  if (!split_args(p, t, 1, "mount", 1, 2, &pos, &opts)) return false;
  mount_def m;
  m.line = p.line;
  if (!want_path(p, "mount", pos[0]->raw, &m.path)) return false;
  if (pos.size() == 2) {
    if (pos[1]->raw != "overlay") return p.fail("mount: unexpected '" + pos[1]->raw + "'");
    m.overlay = true;
  }
  for (const token* o : opts) {
    if (!plain_op(p, "mount", *o)) return false;
    if (o->key != "dev") return unknown_option(p, "mount", *o);
    const size_t colon = o->value.find(':');
    int64_t ma, mi;
    if (colon == std::string::npos) return p.fail("mount dev: expected MAJOR:MINOR");
    if (!want_int(p, "mount dev major", o->value.substr(0, colon), 0, 4095, &ma)) return false;
    if (!want_int(p, "mount dev minor", o->value.substr(colon + 1), 0, (1 << 20) - 1, &mi)) return false;
    m.major = static_cast<uint32_t>(ma);
    m.minor = static_cast<uint32_t>(mi);
  }
  for (const mount_def& x : p.sc->mounts)
    if (x.path == m.path) return p.fail("mount: " + m.path + " is mounted twice");
  p.sc->mounts.push_back(m);
  return true;
}

// file PATH [ino=N] [dir] [layer=upper|lower]
bool d_file(parser& p, const tokens& t) {
  std::vector<const token*> pos, opts;
  if (!split_args(p, t, 1, "file", 1, 2, &pos, &opts)) return false;
  file_def f;
  f.line = p.line;
  if (!want_path(p, "file", pos[0]->raw, &f.path)) return false;
  if (pos.size() == 2) {
    if (pos[1]->raw != "dir") return p.fail("file: unexpected '" + pos[1]->raw + "'");
    f.dir = true;
  }
  for (const token* o : opts) {
    if (!plain_op(p, "file", *o)) return false;
    if (o->key == "ino") {
      int64_t v;
      if (!want_int(p, "file ino", o->value, 1, INT64_MAX, &v)) return false;
      f.ino = static_cast<uint64_t>(v);
    } else if (o->key == "layer") {
      if (o->value != "upper" && o->value != "lower") return p.fail("file layer: expected upper or lower");
      f.lower = o->value == "lower";
    } else {
      return unknown_option(p, "file", *o);
    }
  }
  for (const file_def& x : p.sc->files)
    if (x.path == f.path) return p.fail("file: " + f.path + " is declared twice");
  p.sc->files.push_back(f);
  return true;
}

// fd TID FD PATH
bool d_fd(parser& p, const tokens& t) {
  std::vector<const token*> pos, opts;
  if (!split_args(p, t, 1, "fd", 3, 3, &pos, &opts)) return false;
  if (!opts.empty()) return unknown_option(p, "fd", *opts[0]);
  fd_def d;
  d.line = p.line;
  int64_t fd;
  if (!want_tid(p, "fd", pos[0]->raw, &d.tid)) return false;
  if (!want_int(p, "fd descriptor", pos[1]->raw, 0, MAX_FD, &fd)) return false;
  d.fd = static_cast<int32_t>(fd);
  if (!want_path(p, "fd", pos[2]->raw, &d.path)) return false;
  p.sc->fds.push_back(d);
  return true;
}

// ---- consumer settings
bool parse_setting(parser& p, const char* what, const token& o, std::vector<setting>* out) {
  setting s{};
  std::string why;
  const std::string w = std::string(what) + " " + o.key;
  int64_t v;
  if (o.key == "syscalls" || o.key == "tracepoints") {
    const bool sc = o.key == "syscalls";
    s.kind = sc ? (o.op == '+' ? setting::syscalls_add : o.op == '-' ? setting::syscalls_remove : setting::syscalls_only)
                : (o.op == '+' ? setting::tracepoints_add
                               : o.op == '-' ? setting::tracepoints_remove : setting::tracepoints_only);
    bool ok = sc ? parse_syscall_list(o.value, &s.syscalls, &why) : parse_tracepoint_list(o.value, &s.tracepoints, &why);
    if (!ok) return p.fail(w + ": " + why);
    out->push_back(s);
    return true;
  }
  if (!plain_op(p, what, o)) return false;
  if (o.key == "snaplen") {
    if (!want_int(p, w, o.value, 0, 65000, &v)) return false;
    s.kind = setting::snaplen;
    s.value = static_cast<uint64_t>(v);
  } else if (o.key == "sampling") {
    s.kind = setting::sampling;
    if (o.value == "off") {
      s.value = 0;
    } else {
      if (!parse_i64(o.value, &v) || v < 1 || v > 128 || (v & (v - 1)) != 0)
        return p.fail(w + ": '" + o.value + "' is not off or a ratio 1, 2, 4, ..., 128");
      s.value = static_cast<uint64_t>(v);
    }
  } else if (o.key == "dropfailed" || o.key == "dynsnaplen") {
    bool b;
    if (!parse_bool(o.value, &b)) return p.fail(w + ": expected on or off");
    s.kind = o.key == "dropfailed" ? setting::dropfailed : setting::dynsnaplen;
    s.value = b;
  } else if (o.key == "fullcapture") {
    size_t dash = o.value.find('-');
    int64_t a, b;
    if (dash == std::string::npos || !parse_i64(o.value.substr(0, dash), &a) ||
        !parse_i64(o.value.substr(dash + 1), &b) || a < 0 || b < 0 || a > 65535 || b > 65535)
      return p.fail(w + ": expected START-END, ports 0 to 65535");
    s.kind = setting::fullcapture;
    s.value = static_cast<uint64_t>(a) | static_cast<uint64_t>(b) << 16;
  } else if (o.key == "statsd") {
    if (!want_int(p, w, o.value, 0, 65535, &v)) return false;
    s.kind = setting::statsd;
    s.value = static_cast<uint64_t>(v);
  } else {
    return unknown_option(p, what, o);
  }
  out->push_back(s);
  return true;
}

// Bare words among settings: "dropfailed" and "dynsnaplen" mean "=on".
bool setting_flag(parser& p, const char* what, const token& o, std::vector<setting>* out) {
  if (o.raw == "dropfailed" || o.raw == "dynsnaplen") {
    setting s{};
    s.kind = o.raw == "dropfailed" ? setting::dropfailed : setting::dynsnaplen;
    s.value = 1;
    out->push_back(s);
    return true;
  }
  return p.fail(std::string(what) + ": unexpected '" + o.raw + "'");
}

bool d_consumer(parser& p, const tokens& t) {
  if (t.size() < 2 || t[1].has_key()) return p.fail("consumer: expected a name");
  if (!p.sc->steps.empty()) return p.fail("consumer: must come before the timeline");
  consumer_def c;
  c.line = p.line;
  c.name = t[1].raw;
  if (!is_plain_name(c.name)) return p.fail("consumer: a name of 1 to 32 letters, digits, '_', '-' or '.'");
  if (p.consumer_index.count(c.name)) return p.fail("consumer: '" + c.name + "' declared twice");
  if (p.sc->consumers.size() >= MAX_CONSUMERS) return p.fail("consumer: more than 32 consumers");
  for (size_t i = 2; i < t.size(); ++i) {
    const token& o = t[i];
    if (!o.has_key()) {
      if (!setting_flag(p, "consumer", o, &c.settings)) return false;
      continue;
    }
    if (o.key == "task") {
      if (!plain_op(p, "consumer", o) || !want_tid(p, "consumer task", o.value, &c.tid)) return false;
      c.tid_given = true;
    } else if (o.key == "cpu") {
      int64_t v;
      if (!plain_op(p, "consumer", o) || !want_int(p, "consumer cpu", o.value, 0, MAX_CPUS - 1, &v)) return false;
      c.cpu = static_cast<int>(v);
    } else if (!parse_setting(p, "consumer", o, &c.settings)) {
      return false;
    }
  }
  p.consumer_index[c.name] = static_cast<int>(p.sc->consumers.size());
  p.sc->consumers.push_back(std::move(c));
  return true;
}

// ---------------------------------------------------------------------------
// Timeline: at TIME [cpu=N] [repeat=N every=DUR] VERB ...

struct verb_ctx {
  parser& p;
  const tokens& t;
  size_t from;  // first token after the verb
  step* st;
};

bool want_consumer(parser& p, const char* what, const token& tok, int* out) {
  auto it = p.consumer_index.find(tok.raw);
  if (it == p.consumer_index.end())
    return p.fail(std::string(what) + ": unknown consumer '" + tok.raw + "'");
  *out = it->second;
  return true;
}

// An option of a system-call step: ino=N, the inode number of the pipe a
// pipe2 makes; pidns_of=TID, the task whose pid namespace a setns enters.
bool syscall_option(parser& p, const char* what, const token& o, syscall_step* s) {
  if (!plain_op(p, what, o)) return false;
  if (o.key == "ino") {
    int64_t v;
    if (!want_int(p, std::string(what) + " ino", o.value, 1, INT64_MAX, &v)) return false;
    s->pipe_ino = static_cast<uint64_t>(v);
    return true;
  }
  if (o.key == "pidns_of") return want_tid(p, std::string(what) + " pidns_of", o.value, &s->pidns_of);
  return p.fail(std::string(what) + ": unexpected option '" + o.key + "'");
}

// TID NR|NAME ARG... [= RET] [ino=N]
bool v_syscall_common(verb_ctx& c, syscall_step::part_t part, const char* what) {
  parser& p = c.p;
  syscall_step s;
  s.part = part;
  const tokens& t = c.t;
  size_t i = c.from;
  if (t.size() < i + 2) return p.fail(std::string(what) + ": expected a thread id and a system call");
  if (!want_tid(p, what, t[i].raw, &s.tid)) return false;
  s.nr = syscall_number(t[i + 1].raw);
  if (s.nr < 0) {
    int64_t v;
    if (parse_i64(t[i + 1].raw, &v) && (v < 0 || v > MAX_SYSCALL_NR))
      return p.fail(std::string(what) + ": system call number " + t[i + 1].raw + " is out of range (0 to 4095)");
    return p.fail(std::string(what) + ": unknown system call '" + t[i + 1].raw + "'");
  }
  i += 2;
  bool have_ret = false;
  for (; i < t.size(); ++i) {
    if (t[i].has_key()) {
      if (!syscall_option(p, what, t[i], &s)) return false;
      continue;
    }
    if (have_ret) return p.fail(std::string(what) + ": expected one result after '='");
    if (t[i].raw == "=") {
      if (part == syscall_step::enter) return p.fail("sysenter: an entering system call has no result");
      if (i + 1 == t.size() || t[i + 1].has_key()) return p.fail(std::string(what) + ": expected one result after '='");
      if (!parse_result(t[i + 1].raw, &s.ret))
        return p.fail(std::string(what) + ": '" + t[i + 1].raw + "' is not a result (a number or -ENAME)");
      have_ret = true;
      ++i;
      continue;
    }
    if (s.nargs == 6) return p.fail(std::string(what) + ": more than 6 arguments");
    int64_t v;
    if (!parse_result(t[i].raw, &v)) return p.fail(std::string(what) + ": argument '" + t[i].raw + "' is not a number");
    s.args[s.nargs++] = static_cast<uint64_t>(v);
  }
  if (!have_ret && part != syscall_step::enter)
    return p.fail(std::string(what) + ": missing '= RESULT'");
  if (s.pipe_ino) {
    // The pipe is made as the call returns, by a pipe2 that succeeds.
    if (s.nr != abi::NR_pipe2) return p.fail(std::string(what) + ": ino= names the inode of the pipe a pipe2 makes");
    if (part == syscall_step::enter) return p.fail("sysenter: ino= goes with the return, where the pipe is made");
    if (s.ret != 0) return p.fail(std::string(what) + ": ino= on a pipe2 that fails, which makes no pipe");
  }
  if (s.pidns_of) {
    // The namespace is entered as the call returns, by a setns that
    // succeeds with a pid namespace (nstype 0 takes the descriptor's kind).
    if (s.nr != syscall_number("setns"))
      return p.fail(std::string(what) + ": pidns_of= names the pid namespace a setns enters");
    if (part == syscall_step::enter) return p.fail("sysenter: pidns_of= goes with the return, where the namespace is entered");
    if (s.ret != 0) return p.fail(std::string(what) + ": pidns_of= on a setns that fails, which enters nothing");
    if (s.args[1] != 0 && !(s.args[1] & abi::CLONE_NEWPID_))
      return p.fail(std::string(what) + ": pidns_of= needs nstype 0 or one with CLONE_NEWPID (0x20000000)");
  }
  c.st->body = s;
  return true;
}
bool v_syscall(verb_ctx& c) { return v_syscall_common(c, syscall_step::both, "syscall"); }
bool v_sysenter(verb_ctx& c) { return v_syscall_common(c, syscall_step::enter, "sysenter"); }
bool v_sysexit(verb_ctx& c) { return v_syscall_common(c, syscall_step::exit, "sysexit"); }

bool v_switch(verb_ctx& c) {
  std::vector<const token*> pos, opts;
  if (!split_args(c.p, c.t, c.from, "switch", 2, 2, &pos, &opts)) return false;
  switch_step s;
  auto tid_or_idle = [&](const token* x, int32_t* out) {
    if (x->raw == "idle") return *out = 0, true;
    return want_tid(c.p, "switch", x->raw, out);
  };
  if (!tid_or_idle(pos[0], &s.prev) || !tid_or_idle(pos[1], &s.next)) return false;
  if (s.prev == s.next) return c.p.fail("switch: the previous and the next task are the same");
  for (const token* o : opts) {
    if (!plain_op(c.p, "switch", *o)) return false;
    if (o->key != "state") return unknown_option(c.p, "switch", *o);
    if (!want_int(c.p, "switch state", o->value, 0, 0xffff, &s.prev_state)) return false;
  }
  c.st->body = s;
  return true;
}

bool v_signal(verb_ctx& c) {
  std::vector<const token*> pos, opts;
  if (!split_args(c.p, c.t, c.from, "signal", 2, 2, &pos, &opts)) return false;
  signal_step s;
  if (!want_tid(c.p, "signal", pos[0]->raw, &s.tid)) return false;
  s.sig = signal_number(pos[1]->raw);
  if (s.sig == 0) return c.p.fail("signal: unknown signal '" + pos[1]->raw + "'");
  for (const token* o : opts) {
    if (!plain_op(c.p, "signal", *o)) return false;
    int64_t v;
    if (o->key == "from") {
      if (!want_tid(c.p, "signal from", o->value, &s.from, true)) return false;
    } else if (o->key == "code") {
      if (!want_int(c.p, "signal code", o->value, INT32_MIN, INT32_MAX, &v)) return false;
      s.code = static_cast<int32_t>(v);
    } else {
      return unknown_option(c.p, "signal", *o);
    }
  }
  c.st->body = s;
  return true;
}

// Clone flags by name, joined with '|': CLONE_VM ... CLONE_IO (or without
// the CLONE_ prefix), and a signal for the low byte (SIGCHLD).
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

bool parse_clone_flags(std::string_view v, uint64_t* out) {
  static constexpr std::pair<const char*, uint64_t> names[] = {
      {"VM", abi::CLONE_VM_},           {"FS", abi::CLONE_FS_},
      {"FILES", abi::CLONE_FILES_},     {"SIGHAND", abi::CLONE_SIGHAND_},
      {"PIDFD", abi::CLONE_PIDFD_},     {"PTRACE", abi::CLONE_PTRACE_},
      {"VFORK", abi::CLONE_VFORK_},     {"PARENT", abi::CLONE_PARENT_},
      {"THREAD", abi::CLONE_THREAD_},   {"NEWNS", abi::CLONE_NEWNS_},
      {"SYSVSEM", abi::CLONE_SYSVSEM_}, {"SETTLS", abi::CLONE_SETTLS_},
      {"PARENT_SETTID", abi::CLONE_PARENT_SETTID_}, {"CHILD_CLEARTID", abi::CLONE_CHILD_CLEARTID_},
      {"UNTRACED", abi::CLONE_UNTRACED_}, {"CHILD_SETTID", abi::CLONE_CHILD_SETTID_},
      {"NEWCGROUP", abi::CLONE_NEWCGROUP_}, {"NEWUTS", abi::CLONE_NEWUTS_},
      {"NEWIPC", abi::CLONE_NEWIPC_},   {"NEWUSER", abi::CLONE_NEWUSER_},
      {"NEWPID", abi::CLONE_NEWPID_},   {"NEWNET", abi::CLONE_NEWNET_},
      {"IO", abi::CLONE_IO_}};
  uint64_t flags = 0;
  size_t pos = 0;
  while (pos <= v.size()) {
    size_t end = v.find('|', pos);
    if (end == std::string_view::npos) end = v.size();
    std::string_view name = v.substr(pos, end - pos);
    if (name.substr(0, 6) == "CLONE_") name.remove_prefix(6);
    uint64_t bit = 0;
    for (const auto& [n, b] : names)
      if (name == n) bit = b;
    if (!bit) {
      const int sig = name.empty() ? 0 : signal_number(name);
      if (sig <= 0 || (flags & 0xff)) return false;
      bit = static_cast<uint64_t>(sig);
    }
    flags |= bit;
    pos = end + 1;
  }
  *out = flags;
  return true;
}

bool v_fork(verb_ctx& c) {
  const tokens& t = c.t;
  size_t i = c.from;
  if (t.size() < i + 2 || t[i].has_key() || t[i + 1].has_key())
    return c.p.fail("fork: expected the parent's and the child's thread ids");
  fork_step s;
  if (!want_tid(c.p, "fork", t[i].raw, &s.parent)) return false;
  if (!want_tid(c.p, "fork", t[i + 1].raw, &s.child.tid)) return false;
  if (s.child.tid == BOOT_TID) return c.p.fail("fork: thread id 1 is the machine's init task");
  s.child.line = c.p.line;
  // The child is the parent's copy (filled in when the timeline is
  // checked); the line gives only what the clone call itself decides.
  bool flags_given = false;
  for (i += 2; i < t.size(); ++i) {
    if (!t[i].has_key()) {
      if (t[i].raw == "thread") {
        s.thread = true;
        continue;
      }
      return c.p.fail("fork: unexpected '" + t[i].raw + "'");
    }
    const token& o = t[i];
    if (!plain_op(c.p, "fork", o)) return false;
    if (o.key == "flags") {
      if (!parse_clone_flags(o.value, &s.flags))
        return c.p.fail("fork flags: '" + o.value + "' is not a list of CLONE_ names and at most one signal, joined by |");
      flags_given = true;
    } else if (o.key == "vtid") {
      if (!want_tid(c.p, "fork vtid", o.value, &s.child.vtid)) return false;
    } else if (o.key == "arg" || o.key == "env" || o.key == "exe") {
      return c.p.fail("fork: a child runs its parent's program; '" + o.key + "' changes with exec");
    } else if (o.key == "tgid" || o.key == "ppid" || o.key == "pidns") {
      return c.p.fail("fork: the child's " + o.key + " follows from the parent and the flags");
    } else {
      return c.p.fail("fork: the child is a copy of its parent; '" + o.key + "' cannot be given");
    }
  }
  if (s.thread && flags_given) return c.p.fail("fork: 'thread' and flags= together; flags= says CLONE_THREAD");
  s.flags_given = flags_given;
  if (!flags_given) s.flags = s.thread ? pthread_flags() : fork_flags();
  s.thread = (s.flags & abi::CLONE_THREAD_) != 0;
  // What the kernel's clone refuses (-EINVAL).
  if ((s.flags & abi::CLONE_THREAD_) && !(s.flags & abi::CLONE_SIGHAND_))
    return c.p.fail("fork flags: CLONE_THREAD needs CLONE_SIGHAND");
  if ((s.flags & abi::CLONE_SIGHAND_) && !(s.flags & abi::CLONE_VM_))
    return c.p.fail("fork flags: CLONE_SIGHAND needs CLONE_VM");
  if ((s.flags & abi::CLONE_NEWPID_) && (s.flags & (abi::CLONE_THREAD_ | abi::CLONE_PARENT_)))
    return c.p.fail("fork flags: CLONE_NEWPID goes with neither CLONE_THREAD nor CLONE_PARENT");
  c.st->body = std::move(s);
  return true;
}

bool v_exec(verb_ctx& c) {
  const tokens& t = c.t;
  size_t i = c.from;
  if (t.size() < i + 2 || t[i].has_key() || t[i + 1].has_key())
    return c.p.fail("exec: expected a thread id and a program path");
  exec_step s;
  if (!want_tid(c.p, "exec", t[i].raw, &s.tid)) return false;
  s.exe = t[i + 1].raw;
  if (s.exe.empty() || s.exe.size() > 4095) return c.p.fail("exec: a path of 1 to 4095 characters");
  for (i += 2; i < t.size(); ++i) {
    const token& o = t[i];
    if (!o.has_key()) return c.p.fail("exec: unexpected '" + o.raw + "'");
    if (o.key == "arg") {
      s.args.push_back(o.value);
      s.args_given = true;
    } else if (o.key == "env") {
      s.env.push_back(o.value);
      s.env_given = true;
    } else if (o.key == "comm") {
      if (o.value.empty() || o.value.size() > 15) return c.p.fail("exec comm: 1 to 15 characters");
      s.comm = o.value;
    } else {
      bool handled;
      if (!exe_option(c.p, "exec " + o.key, o, &s.exe_file, &handled)) return false;
      if (!handled) return unknown_option(c.p, "exec", o);
    }
  }
  c.st->body = std::move(s);
  return true;
}

bool v_exit(verb_ctx& c) {
  std::vector<const token*> pos, opts;
  if (!split_args(c.p, c.t, c.from, "exit", 1, 2, &pos, &opts)) return false;
  exit_step s;
  if (!want_tid(c.p, "exit", pos[0]->raw, &s.tid)) return false;
  if (pos.size() == 2) {
    if (pos[1]->raw != "core") return c.p.fail("exit: unexpected '" + pos[1]->raw + "'");
    s.core = true;
  }
  for (const token* o : opts) {
    if (!plain_op(c.p, "exit", *o)) return false;
    int64_t v;
    if (o->key == "code") {
      if (!want_int(c.p, "exit code", o->value, 0, 255, &v)) return false;
      s.code = static_cast<int32_t>(v);
    } else if (o->key == "signal") {
      s.sig = signal_number(o->value);
      if (s.sig == 0) return c.p.fail("exit signal: unknown signal '" + o->value + "'");
    } else {
      return unknown_option(c.p, "exit", *o);
    }
  }
  if (s.core && !s.sig) return c.p.fail("exit: core needs signal=");
  c.st->body = s;
  return true;
}

bool v_cpu_state(verb_ctx& c, bool online) {
  const char* what = online ? "online" : "offline";
  std::vector<const token*> pos, opts;
  if (!split_args(c.p, c.t, c.from, what, 1, 1, &pos, &opts)) return false;
  if (!opts.empty()) return unknown_option(c.p, what, *opts[0]);
  int64_t v;
  if (!want_int(c.p, what, pos[0]->raw, 0, c.p.sc->machine.cpus - 1, &v)) return false;
  if (!online && v == 0) return c.p.fail("offline: CPU 0 stays online");
  c.st->body = cpu_step{static_cast<int>(v), online};
  return true;
}
bool v_online(verb_ctx& c) { return v_cpu_state(c, true); }
bool v_offline(verb_ctx& c) { return v_cpu_state(c, false); }

bool v_set(verb_ctx& c) {
  if (c.t.size() < c.from + 2) return c.p.fail("set: expected a consumer and settings");
  set_step s;
  if (!want_consumer(c.p, "set", c.t[c.from], &s.consumer)) return false;
  for (size_t i = c.from + 1; i < c.t.size(); ++i) {
    bool ok = c.t[i].has_key() ? parse_setting(c.p, "set", c.t[i], &s.settings)
                               : setting_flag(c.p, "set", c.t[i], &s.settings);
    if (!ok) return false;
  }
  c.st->body = std::move(s);
  return true;
}

bool v_read(verb_ctx& c) {
  std::vector<const token*> pos, opts;
  if (!split_args(c.p, c.t, c.from, "read", 1, 1, &pos, &opts)) return false;
  read_step s;
  if (!want_consumer(c.p, "read", *pos[0], &s.consumer)) return false;
  for (const token* o : opts) {
    if (!plain_op(c.p, "read", *o)) return false;
    if (o->key != "max") return unknown_option(c.p, "read", *o);
    if (!parse_u64(o->value, &s.max)) return c.p.fail("read max: '" + o->value + "' is not a number");
  }
  c.st->body = s;
  return true;
}

bool v_close(verb_ctx& c) {
  std::vector<const token*> pos, opts;
  if (!split_args(c.p, c.t, c.from, "close", 1, 1, &pos, &opts)) return false;
  close_step s;
  if (!want_consumer(c.p, "close", *pos[0], &s.consumer)) return false;
  for (const token* o : opts) {
    if (!plain_op(c.p, "close", *o)) return false;
    if (o->key != "device") return unknown_option(c.p, "close", *o);
    int64_t v;
    if (!want_int(c.p, "close device", o->value, 0, c.p.sc->machine.cpus - 1, &v)) return false;
    s.cpu = static_cast<int>(v);
  }
  c.st->body = s;
  return true;
}

bool v_poke(verb_ctx& c) {
  std::vector<const token*> pos, opts;
  if (!split_args(c.p, c.t, c.from, "poke", 1, 1, &pos, &opts)) return false;
  poke_step s;
  if (!want_consumer(c.p, "poke", *pos[0], &s.consumer)) return false;
  bool dev_given = false;
  for (const token* o : opts) {
    if (!plain_op(c.p, "poke", *o)) return false;
    int64_t v;
    if (o->key == "device") {
      if (!want_int(c.p, "poke device", o->value, 0, c.p.sc->machine.cpus - 1, &v)) return false;
      s.cpu = static_cast<int>(v);
      dev_given = true;
    } else if (o->key == "head" || o->key == "tail") {
      if (!want_int(c.p, "poke " + o->key, o->value, 0, UINT32_MAX, &v)) return false;
      (o->key == "head" ? s.head : s.tail) = static_cast<uint32_t>(v);
      (o->key == "head" ? s.set_head : s.set_tail) = true;
    } else {
      return unknown_option(c.p, "poke", *o);
    }
  }
  if (!dev_given) return c.p.fail("poke: expected device=N");
  if (!s.set_head && !s.set_tail) return c.p.fail("poke: expected head=N or tail=N");
  c.st->body = s;
  return true;
}

bool v_mem(verb_ctx& c) {
  mem_step s;
  if (!parse_mem(c.p, c.t, c.from, &s.op)) return false;
  c.st->body = std::move(s);
  return true;
}

struct verb_entry {
  const char* name;
  bool (*parse)(verb_ctx& c);
  bool on_cpu;      // happens on a CPU (cpu= given or defaults to 0)
  bool repeatable;  // a step of fixed size, which repeat= may copy many times
};
constexpr verb_entry g_verbs[] = {
    {"syscall", v_syscall, true, true},   {"sysenter", v_sysenter, true, true},
    {"sysexit", v_sysexit, true, true},   {"switch", v_switch, true, true},
    {"signal", v_signal, true, true},     {"fork", v_fork, true, false},
    {"exec", v_exec, true, false},        {"exit", v_exit, true, false},
    {"online", v_online, false, false},   {"offline", v_offline, false, false},
    {"set", v_set, false, false},         {"read", v_read, false, true},
    {"close", v_close, false, false},     {"poke", v_poke, false, true},
    {"mem", v_mem, false, false},
};

bool d_at(parser& p, const tokens& t) {
  if (t.size() < 3) return p.fail("at: expected a time and an action");
  uint64_t when;
  const std::string& ts = t[1].raw;
  const bool rel = !ts.empty() && ts[0] == '+';
  if (t[1].has_key() || !parse_duration(rel ? std::string_view(ts).substr(1) : std::string_view(ts), &when))
    return p.fail("at: '" + ts + "' is not a time (like 1.5s, 250ms, 10us, 7ns, or +10us after the previous step)");
  if (rel) {
    if (when > (1ull << 62) - p.last_t) return p.fail("at: time out of range");
    when += p.last_t;
  }
  if (when > (1ull << 62)) return p.fail("at: time out of range");
  if (when < p.last_t) return p.fail("at: time goes backwards (the previous step is later)");
  int cpu = 0;
  bool cpu_given = false;
  uint64_t repeat = 1, every = 0;
  bool every_given = false;
  size_t i = 2;
  for (; i < t.size() && t[i].has_key(); ++i) {
    const token& o = t[i];
    if (!plain_op(p, "at", o)) return false;
    int64_t v;
    if (o.key == "cpu") {
      if (!want_int(p, "at cpu", o.value, 0, p.sc->machine.cpus - 1, &v)) return false;
      cpu = static_cast<int>(v);
      cpu_given = true;
    } else if (o.key == "repeat") {
      if (!want_int(p, "at repeat", o.value, 1, static_cast<int64_t>(MAX_STEPS), &v)) return false;
      repeat = static_cast<uint64_t>(v);
    } else if (o.key == "every") {
      if (!parse_duration(o.value, &every)) return p.fail("at every: '" + o.value + "' is not a duration");
      every_given = true;
    } else {
      return unknown_option(p, "at", o);
    }
  }
  if (i >= t.size()) return p.fail("at: expected an action after the time");
  if (every_given && repeat == 1) return p.fail("at: every= needs repeat=");
  const verb_entry* v = nullptr;
  for (const verb_entry& e : g_verbs)
    if (t[i].raw == e.name) v = &e;
  if (!v) return p.fail("at: unknown action '" + t[i].raw + "'");
  if (cpu_given && !v->on_cpu) return p.fail(std::string(v->name) + ": takes no cpu=");
  if (p.sc->steps.size() + repeat > MAX_STEPS) return p.fail("at: more than 250000 timeline steps");
  if (repeat > 1 && !v->repeatable)
    return p.fail(std::string(v->name) + ": cannot be repeated");
  if (repeat > 1 && every > 0 && (repeat - 1) > ((1ull << 62) - when) / every) return p.fail("at: time out of range");
  step st;
  st.line = p.line;
  st.t_ns = when;
  st.cpu = cpu;
  verb_ctx c{p, t, i + 1, &st};
  if (!v->parse(c)) return false;
  for (uint64_t k = 0; k < repeat; ++k) {
    st.t_ns = when + k * every;
    p.sc->steps.push_back(st);
  }
  p.last_t = p.sc->steps.back().t_ns;
  return true;
}

// ADDR:PORT, an IPv6 address in brackets.
bool parse_endpoint(const std::string& v, bool v6, std::string* addr, uint16_t* port) {
  std::string a, pt;
  if (!v.empty() && v[0] == '[') {
    const size_t close = v.find("]:");
    if (close == std::string::npos) return false;
    a = v.substr(1, close - 1);
    pt = v.substr(close + 2);
  } else {
    if (v6) return false;  // an IPv6 address is written in brackets
    const size_t colon = v.rfind(':');
    if (colon == std::string::npos) return false;
    a = v.substr(0, colon);
    pt = v.substr(colon + 1);
  }
  unsigned char buf[16];
  if (inet_pton(v6 ? AF_INET6 : AF_INET, a.c_str(), buf) != 1) return false;
  int64_t n;
  if (!parse_i64(pt, &n) || n < 0 || n > 65535) return false;
  *addr = a;
  *port = static_cast<uint16_t>(n);
  return true;
}

bool d_socket(parser& p, const tokens& t) {
  std::vector<const token*> pos, opts;
  if (!split_args(p, t, 1, "socket", 2, 5, &pos, &opts)) return false;
  socket_decl d;
  d.line = p.line;
  int64_t fd;
  if (!want_tid(p, "socket", pos[0]->raw, &d.tid)) return false;
  if (!want_int(p, "socket descriptor", pos[1]->raw, 0, MAX_FD, &fd)) return false;
  d.fd = static_cast<int32_t>(fd);
  for (size_t k = 2; k < pos.size(); ++k) {
    const std::string& w = pos[k]->raw;
    if (w == "inet") d.family = abi::AF_INET_;
    else if (w == "inet6") d.family = abi::AF_INET6_;
    else if (w == "unix") d.family = abi::AF_UNIX_;
    else if (w == "stream") d.type = abi::SOCK_STREAM_;
    else if (w == "dgram") d.type = abi::SOCK_DGRAM_;
    else if (w == "nosk") d.has_sk = false;
    else return p.fail("socket: unexpected '" + w + "'");
  }
  if (d.family == abi::AF_INET6_) d.local_addr = "::";
  for (const token* o : opts) {
    if (!plain_op(p, "socket", *o)) return false;
    const bool inet = d.family != abi::AF_UNIX_;
    if ((o->key == "local" || o->key == "remote") && inet) {
      const bool local = o->key == "local";
      if (!parse_endpoint(o->value, d.family == abi::AF_INET6_, local ? &d.local_addr : &d.remote_addr,
                          local ? &d.local_port : &d.remote_port))
        return p.fail("socket " + o->key + ": expected ADDR:PORT of the socket's family");
      if (!local) d.connected = true;
    } else if (o->key == "name" && !inet) {
      if (o->value.size() > abi::UNIX_PATH_MAX) return p.fail("socket name: longer than 108 bytes");
      d.name = !o->value.empty() && o->value[0] == '@' ? std::string(1, '\0') + o->value.substr(1) : o->value;
    } else if (o->key == "peer" && !inet) {
      int64_t v;
      std::string fdtext = o->value;
      d.peer_tid = d.tid;
      if (const size_t colon = fdtext.find(':'); colon != std::string::npos) {
        if (!want_tid(p, "socket peer", fdtext.substr(0, colon), &d.peer_tid)) return false;
        fdtext = fdtext.substr(colon + 1);
      }
      if (!want_int(p, "socket peer", fdtext, 0, MAX_FD, &v)) return false;
      d.peer_fd = static_cast<int32_t>(v);
    } else if (o->key == "backlog") {
      const size_t slash = o->value.find('/');
      int64_t a, b;
      if (slash == std::string::npos || !parse_i64(o->value.substr(0, slash), &a) ||
          !parse_i64(o->value.substr(slash + 1), &b) || a < 0 || b < 0 || a > UINT32_MAX || b > UINT32_MAX)
        return p.fail("socket backlog: expected LEN/MAX");
      d.backlog = static_cast<uint32_t>(a);
      d.max_backlog = static_cast<uint32_t>(b);
    } else {
      return unknown_option(p, "socket", *o);
    }
  }
  for (const socket_decl& x : p.sc->sockets)
    if (x.tid == d.tid && x.fd == d.fd) return p.fail("socket: descriptor " + std::to_string(d.fd) + " is declared twice");
  p.sc->sockets.push_back(d);
  return true;
}

struct directive {
  const char* keyword;
  bool (*parse)(parser& p, const tokens& t);
};
constexpr directive g_directives[] = {
    {"machine", d_machine}, {"clock", d_clock}, {"pidns", d_pidns}, {"userns", d_userns}, {"task", d_task},
    {"mem", d_mem},         {"consumer", d_consumer}, {"at", d_at},     {"mount", d_mount},
    {"file", d_file},       {"fd", d_fd},           {"socket", d_socket},
};

// ---------------------------------------------------------------------------
// Checks across lines, once everything is read.

struct checker {
  explicit checker(parser& parse) : p(parse) {}
  parser& p;
  std::map<int32_t, task_def> live;   // tasks that exist at the current step
  std::map<int32_t, task_def> zombies;  // exited processes not yet reaped
  std::set<int32_t> ever;              // every tid that ever existed
  std::set<std::string> ns_names;
  std::set<std::string> userns_names;
  std::map<int32_t, int32_t> tgid_of;  // of every tid that ever existed

  // Ids in pid namespaces other than init, handed out as the machine does:
  // the next after the last one given, passing over ids still held.
  std::map<std::string, std::string> ns_parent;
  std::map<std::string, int32_t> ns_last;
  std::map<std::string, std::set<int32_t>> ns_held;
  std::map<int32_t, std::vector<std::pair<std::string, int32_t>>> ids_of;
  int anon_ns = 0;

  bool place(int line, int32_t tid, const std::string& ns, int32_t vtid) {
    // A task already refused for an unknown namespace can still be forked
    // from: the walk stops at a name with no parent instead of making one up.
    for (std::string n = ns; n != "init";) {
      auto up = ns_parent.find(n);
      if (up == ns_parent.end())
        return fail_at(line, "task " + std::to_string(tid) + ": unknown pidns '" + n + "'");
      int32_t nr;
      if (n == ns && vtid > 0) {
        nr = vtid;
        if (ns_held[n].count(nr))
          return fail_at(line, "task " + std::to_string(tid) + ": vtid " + std::to_string(nr) + " is held by another task in pidns '" + n + "'");
      } else {
        nr = ns_last[n] + 1;
        while (ns_held[n].count(nr)) ++nr;
      }
      ns_last[n] = std::max(ns_last[n], nr);
      ns_held[n].insert(nr);
      ids_of[tid].emplace_back(n, nr);
      n = up->second;
    }
    return true;
  }
  void release(int32_t tid) {
    for (const auto& [n, nr] : ids_of[tid]) ns_held[n].erase(nr);
    ids_of.erase(tid);
  }
  bool is_consumer(int line, const char* what, int32_t tid) {
    for (const consumer_def& c : p.sc->consumers)
      if (c.tid == tid) return fail_at(line, std::string(what) + ": task " + std::to_string(tid) + " is consumer " + c.name + "'s thread"), true;
    return false;
  }

  bool fail_at(int line, const std::string& msg) {
    p.line = line;
    return p.fail(msg);
  }

  // Where a task's later children go after an unshare(CLONE_NEWPID) or a
  // setns into a pid namespace that succeeded.
  void pid_namespace_change(int line, const syscall_step& s) {
    static const int64_t unshare = syscall_number("unshare");
    const bool new_ns = s.nr == unshare && (s.args[0] & abi::CLONE_NEWPID_);
    if (!new_ns && !s.pidns_of) return;
    const char* what = new_ns ? "unshare" : "setns";
    if (s.tid == BOOT_TID) {
      fail_at(line, std::string(what) + ": the init task keeps its pid namespace");
      return;
    }
    auto it = live.find(s.tid);
    if (it == live.end()) return;  // refused above
    task_def& d = it->second;
    if (new_ns) {
      // The kernel makes the new namespace below the one for children, and
      // only while that is the task's own.
      if (!d.pidns_children.empty() && d.pidns_children != d.pidns) {
        fail_at(line, "unshare: task " + std::to_string(s.tid) +
                          "'s children already go to another pid namespace (the kernel fails it with -EINVAL)");
        return;
      }
      d.pidns_children = "#" + std::to_string(++anon_ns);
      ns_parent[d.pidns_children] = d.pidns;
      ns_names.insert(d.pidns_children);
      return;
    }
    if (!need_live(line, "setns pidns_of", s.pidns_of)) return;
    const std::string target = s.pidns_of == BOOT_TID ? "init" : live[s.pidns_of].pidns;
    // Only the task's own namespace or one below it can be entered.
    std::string n = target;
    for (auto up = ns_parent.find(n); n != d.pidns && up != ns_parent.end(); up = ns_parent.find(n)) n = up->second;
    if (n != d.pidns) {
      fail_at(line, "setns: task " + std::to_string(s.pidns_of) + "'s pid namespace is not task " +
                        std::to_string(s.tid) + "'s or one below it (the kernel fails it with -EINVAL)");
      return;
    }
    d.pidns_children = target;
  }

  bool check_task(const task_def& ts) {
    if (!ns_names.count(ts.pidns)) return fail_at(ts.line, "task " + std::to_string(ts.tid) + ": unknown pidns '" + ts.pidns + "'");
    if (ts.pidns == "init" && ts.vtid)
      return fail_at(ts.line, "task " + std::to_string(ts.tid) + ": vtid needs a pidns other than init");
    if (ts.kthread && ts.compat) return fail_at(ts.line, "task " + std::to_string(ts.tid) + ": a kernel thread cannot be 32-bit");
    if (!userns_names.count(ts.userns))
      return fail_at(ts.line, "task " + std::to_string(ts.tid) + ": unknown userns '" + ts.userns + "'");
    if (!ts.pidns_children.empty() && !ns_names.count(ts.pidns_children))
      return fail_at(ts.line, "task " + std::to_string(ts.tid) + ": unknown pidns '" + ts.pidns_children + "'");
    return true;
  }

  bool need_live(int line, const char* what, int32_t tid) {
    if (tid == BOOT_TID || live.count(tid)) return true;
    if (ever.count(tid)) return fail_at(line, std::string(what) + ": task " + std::to_string(tid) + " has exited");
    return fail_at(line, std::string(what) + ": unknown task " + std::to_string(tid));
  }
  bool need_user(int line, const char* what, int32_t tid) {
    if (!need_live(line, what, tid)) return false;
    if (tid != BOOT_TID && live[tid].kthread)
      return fail_at(line, std::string(what) + ": task " + std::to_string(tid) + " is a kernel thread (no user memory)");
    return true;
  }

  void run() {
    ns_names.insert("init");
    for (const pidns_def& n : p.sc->pidns) ns_names.insert(n.name), ns_parent[n.name] = n.parent;
    userns_names.insert("init");
    for (const userns_def& n : p.sc->userns) userns_names.insert(n.name);
    machine_def& m = p.sc->machine;
    if (!m.online_given)
      for (int c = 0; c < m.cpus; ++c) m.online.set(c);

    for (task_def& ts : p.sc->tasks) {
      if (ever.count(ts.tid)) {
        fail_at(ts.line, "task " + std::to_string(ts.tid) + ": declared twice");
        continue;
      }
      ever.insert(ts.tid);
      if (!ts.euid_given) ts.euid = ts.uid;
      if (!ts.egid_given) ts.egid = ts.gid;
      if (ts.comm.empty()) {
        std::string base = ts.exe.substr(ts.exe.rfind('/') + 1);
        ts.comm = base.empty() ? "task" + std::to_string(ts.tid) : base.substr(0, 15);
      }
      if (ts.args.empty() && !ts.exe.empty()) ts.args.push_back(ts.exe);
      live[ts.tid] = ts;
    }
    for (task_def& ts : p.sc->tasks) {
      if (!check_task(ts)) continue;
      if (ts.tgid != ts.tid) {
        auto it = live.find(ts.tgid);
        if (it == live.end()) fail_at(ts.line, "task " + std::to_string(ts.tid) + ": tgid " + std::to_string(ts.tgid) + " is not a declared task");
        else if (it->second.tgid != it->second.tid) fail_at(ts.line, "task " + std::to_string(ts.tid) + ": tgid " + std::to_string(ts.tgid) + " is not a group leader");
        else if (!ts.ppid_given) ts.ppid = live[ts.tid].ppid = it->second.ppid;  // a thread's parent is its process's
      }
      if (ts.ppid != 0 && ts.ppid != BOOT_TID && !live.count(ts.ppid))
        fail_at(ts.line, "task " + std::to_string(ts.tid) + ": ppid " + std::to_string(ts.ppid) + " is not a declared task");
      tgid_of[ts.tid] = ts.tgid;
      if (ns_names.count(ts.pidns)) place(ts.line, ts.tid, ts.pidns, ts.vtid);
    }
    for (const mem_op& op : p.sc->memory) need_user(op.line, "mem", op.tid);
    for (const fd_def& d : p.sc->fds) need_user(d.line, "fd", d.tid);
    for (const socket_decl& d : p.sc->sockets) need_user(d.line, "socket", d.tid);

    // Consumer threads: declared tasks, or a task of their own.
    int32_t next_auto = 60000;
    for (consumer_def& c : p.sc->consumers) {
      if (c.cpu >= m.cpus) {
        fail_at(c.line, "consumer " + c.name + ": cpu " + std::to_string(c.cpu) + " is not below cpus=" + std::to_string(m.cpus));
        continue;
      }
      if (!m.online.test(c.cpu)) fail_at(c.line, "consumer " + c.name + ": CPU " + std::to_string(c.cpu) + " is offline");
      if (c.tid_given) {
        if (c.tid != BOOT_TID && !live.count(c.tid)) fail_at(c.line, "consumer " + c.name + ": unknown task " + std::to_string(c.tid));
        else if (c.tid != BOOT_TID && live[c.tid].kthread) fail_at(c.line, "consumer " + c.name + ": task " + std::to_string(c.tid) + " is a kernel thread");
        for (const consumer_def& o : p.sc->consumers)
          if (&o != &c && o.tid_given && o.tid == c.tid && o.line < c.line)
            fail_at(c.line, "consumer " + c.name + ": task " + std::to_string(c.tid) + " is already consumer " + o.name);
        continue;
      }
      while (ever.count(next_auto)) ++next_auto;
      c.tid = next_auto;
      ever.insert(next_auto);
      task_def ts;
      ts.line = c.line;
      ts.tid = ts.tgid = next_auto;
      ts.comm = "zerka";
      ts.exe = "/usr/bin/zerka";
      ts.args = {"zerka", "sim"};
      live[next_auto] = ts;
      p.sc->tasks.push_back(ts);
    }

    std::bitset<MAX_CPUS> online = m.online;
    for (step& st : p.sc->steps) {
      const int line = st.line;
      if (std::holds_alternative<syscall_step>(st.body) || std::holds_alternative<switch_step>(st.body) ||
          std::holds_alternative<signal_step>(st.body) || std::holds_alternative<fork_step>(st.body) ||
          std::holds_alternative<exec_step>(st.body) || std::holds_alternative<exit_step>(st.body)) {
        if (!online.test(st.cpu)) {
          fail_at(line, "CPU " + std::to_string(st.cpu) + " is offline at this time");
          continue;
        }
      }
      if (auto* s = std::get_if<syscall_step>(&st.body)) {
        if (need_live(line, "syscall", s->tid) && s->tid != BOOT_TID && live[s->tid].kthread)
          fail_at(line, "syscall: task " + std::to_string(s->tid) + " is a kernel thread");
        if (s->part != syscall_step::enter && s->ret == 0) pid_namespace_change(line, *s);
        // A wait that returns a child's id reaps that zombie.
        if (s->nr == abi::NR_wait4 && s->part != syscall_step::enter && s->ret > 0) {
          const int32_t z = static_cast<int32_t>(s->ret);
          auto it = zombies.find(z);
          const int32_t caller = s->tid == BOOT_TID ? BOOT_TID : tgid_of[s->tid];
          const int32_t parent = it == zombies.end() ? 0 : it->second.ppid;
          const bool parent_lives = parent == BOOT_TID || live.count(parent) ||
                                    std::any_of(live.begin(), live.end(), [&](const auto& x) {
                                      return x.second.tgid == tgid_of[parent];
                                    });
          if (it == zombies.end()) {
            fail_at(line, "wait4: task " + std::to_string(z) + " is not a zombie (a process that exited and was not reaped)");
          } else if ((parent == BOOT_TID ? BOOT_TID : tgid_of[parent]) != caller || !parent_lives) {
            fail_at(line, "wait4: task " + std::to_string(z) + " is not a child of task " + std::to_string(s->tid) + "'s process");
          } else {
            release(z);
            zombies.erase(it);
          }
        }
      } else if (auto* s = std::get_if<switch_step>(&st.body)) {
        // An exiting task still switches away once, after its exit.
        if (s->prev && !(ever.count(s->prev) && !live.count(s->prev))) need_live(line, "switch", s->prev);
        if (s->next) need_live(line, "switch", s->next);
      } else if (auto* s = std::get_if<signal_step>(&st.body)) {
        need_live(line, "signal", s->tid);
        if (s->from && !ever.count(s->from) && s->from != BOOT_TID)
          fail_at(line, "signal from: unknown task " + std::to_string(s->from));
      } else if (auto* s = std::get_if<fork_step>(&st.body)) {
        if (!need_live(line, "fork", s->parent)) continue;
        if (ever.count(s->child.tid) || s->child.tid == BOOT_TID) {
          fail_at(line, "fork: thread id " + std::to_string(s->child.tid) + " is already in use");
          continue;
        }
        task_def parent;
        if (s->parent == BOOT_TID) {
          parent.tid = parent.tgid = BOOT_TID;
          parent.ppid = 0;
          parent.comm = "init", parent.exe = "/sbin/init", parent.args = {"/sbin/init"};
        } else {
          parent = live[s->parent];
        }
        if (parent.kthread) {
          // A kernel thread's clone makes another kernel thread, with no
          // system call.
          if (s->thread) {
            fail_at(line, "fork: a kernel thread makes kernel threads, not threads of its own");
            continue;
          }
          s->kernel = true;
          if (!s->flags_given) s->flags = kernel_thread_flags();
        }
        // The child is the parent's copy; the clone flags decide the rest.
        const int32_t vtid = s->child.vtid;
        task_def child = parent;
        child.line = line;
        child.tid = s->child.tid;
        child.tgid = s->thread ? parent.tgid : child.tid;
        const bool keep_parent = s->thread || (s->flags & abi::CLONE_PARENT_);
        child.ppid = keep_parent ? parent.ppid : parent.tid;
        const std::string for_children = parent.pidns_children.empty() ? parent.pidns : parent.pidns_children;
        if (s->thread) {
          child.pidns = parent.pidns;
        } else if (s->flags & abi::CLONE_NEWPID_) {
          child.pidns = "#" + std::to_string(++anon_ns);
          ns_parent[child.pidns] = for_children;
          ns_names.insert(child.pidns);
          if (vtid > 1) {
            fail_at(line, "fork: the first task of a new pid namespace is its 1");
            continue;
          }
          child.pidns_children.clear();
        } else {
          child.pidns = for_children;
          child.pidns_children.clear();
        }
        if (vtid && child.pidns == "init") {
          fail_at(line, "fork: vtid needs the child in a pid namespace other than init");
          continue;
        }
        child.vtid = vtid;
        child.subreaper = false;
        child.maj_flt = child.min_flt = 0;
        if (!place(line, child.tid, child.pidns, vtid)) continue;
        s->child = child;
        ever.insert(child.tid);
        tgid_of[child.tid] = child.tgid;
        live[child.tid] = child;
      } else if (auto* s = std::get_if<exec_step>(&st.body)) {
        if (s->tid == BOOT_TID) {
          fail_at(line, "exec: the init task keeps its program");
          continue;
        }
        if (need_user(line, "exec", s->tid)) {
          // The other threads of the process end; a thread that does not
          // lead it takes the leader's id.
          const int32_t tgid = live[s->tid].tgid;
          std::vector<int32_t> others;
          for (const auto& [tid, d] : live)
            if (d.tgid == tgid && tid != s->tid) others.push_back(tid);
          bool refused = false;
          for (int32_t o : others) refused |= is_consumer(line, "exec", o);
          if (refused) continue;
          for (int32_t o : others) {
            live.erase(o);
            if (o != tgid) release(o);
          }
          zombies.erase(tgid);
          if (s->tid != tgid) {
            release(s->tid);  // the leader's ids are the thread's now
            live[tgid] = live[s->tid];
            live[tgid].tid = tgid;
            live.erase(s->tid);
            tgid_of[tgid] = tgid;
          }
          s->tid_after = tgid;
          task_def& ts = live[tgid];
          ts.exe_file = s->exe_file;
          ts.exe = s->exe;
          if (s->args_given) ts.args = s->args;
          else ts.args = {s->exe};
          if (s->env_given) ts.env = s->env;
          std::string base = s->exe.substr(s->exe.rfind('/') + 1);
          ts.comm = !s->comm.empty() ? s->comm : (base.empty() ? ts.comm : base.substr(0, 15));
          if (s->comm.empty()) s->comm = ts.comm;
          if (!s->args_given) s->args = ts.args;
          if (!s->env_given) s->env = ts.env;
        }
      } else if (auto* s = std::get_if<exit_step>(&st.body)) {
        if (s->tid == BOOT_TID) {
          fail_at(line, "exit: the init task does not exit");
          continue;
        }
        if (need_live(line, "exit", s->tid)) {
          is_consumer(line, "exit", s->tid);
          // A process stays a zombie until its parent's wait4 reaps it; a
          // thread other than the leader is gone at once.
          const task_def& d = live[s->tid];
          if (d.tgid == d.tid) zombies[s->tid] = d;
          else release(s->tid);
          live.erase(s->tid);
        }
      } else if (auto* s = std::get_if<cpu_step>(&st.body)) {
        if (s->online == online.test(s->cpu))
          fail_at(line, std::string(s->online ? "online" : "offline") + ": CPU " + std::to_string(s->cpu) + " is already " +
                            (s->online ? "online" : "offline"));
        online.set(s->cpu, s->online);
      } else if (auto* s = std::get_if<mem_step>(&st.body)) {
        need_user(line, "mem", s->op.tid);
      }
    }
  }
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

int64_t syscall_number(std::string_view name) {
  int64_t v;
  if (parse_i64(name, &v)) return v >= 0 && v <= MAX_SYSCALL_NR ? v : -1;
  return syscall_nr_of_name(name);
}

bool parse_syscall_list(std::string_view list, std::bitset<512>* out, std::string* why,
                        int64_t (*nr_of_name)(std::string_view)) {
  out->reset();
  if (list.empty()) return true;
  size_t pos = 0;
  while (true) {
    size_t comma = list.find(',', pos);
    std::string_view item = list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (item == "all") {
      out->set();
    } else {
      int64_t nr = nr_of_name && !parse_i64(item, &nr) ? nr_of_name(item) : syscall_number(item);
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
  static_assert(std::size(names) == abi::CGROUP_SUBSYS_COUNT);
  for (size_t i = 0; i < std::size(names); ++i)
    if (name == names[i]) return static_cast<int>(i);
  return -1;
}

int signal_number(std::string_view name) {
  int64_t v;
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
    const directive* d = nullptr;
    for (const directive& x : g_directives)
      if (t[0].raw == x.keyword && !t[0].has_key() && !t[0].quoted) d = &x;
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
    checker c{p};
    c.run();
    std::stable_sort(errors->begin(), errors->end(), [](const error& a, const error& b) { return a.line < b.line; });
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
    if (text.size() > MAX_FILE_BYTES) break;
  }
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
