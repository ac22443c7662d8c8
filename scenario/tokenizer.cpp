// The scenario tokenizer: a line into bare words, quoted strings and
// key=value options, and the values the words spell (numbers, sizes,
// durations, clocks, CPU lists, results).
#include "scenario/parsing.h"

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

namespace scenario::parsing {

namespace {

// Decodes a quoted string into *out and, for a closed string, leaves *i one past the closing quote
// so the caller can go on in the same word. It appends and does not clear, because one word may
// mix bare and quoted parts. On failure *i is unchanged, *why is set, and *out may hold a partial
// result.
bool unescape_quoted(std::string_view s, size_t* i, std::string* out, std::string* why) {
  // s[*i] is the opening quote.
  size_t j = *i + 1;
  // An escape is consumed as a pair below, so an escaped quote never reaches this test and does
  // not end the string.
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
        // Exactly two digits are taken, and both must lie inside the line before they are read:
        // \x41 gives 4 * 16 + 1 = 65, 'A', and in \x414 the last 4 is plain text.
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

}  // namespace

// Splits a line into tokens; a '#' outside quotes starts a comment.
bool tokenize(std::string_view line, std::vector<token>* out, std::string* why) {
  // Tokens are appended to *out, so those found before a bad string stay there when this returns
  // false.
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size() || line[i] == '#') break;
    token t;
    std::string text;
    size_t key_end = std::string::npos;  // position in text of the '=' of key=value
    // Set once a quote is seen anywhere in the word. It stops a later '=' from splitting the word,
    // and it lets an empty "" count as a token of its own.
    bool any_quote = false;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      char c = line[i];
      if (c == '"') {
        any_quote = true;
        if (!unescape_quoted(line, &i, &text, why)) return false;
        continue;
      }
      // A '#' ends the word even without a space before it, so foo#bar yields foo and the check
      // after push_back drops the rest of the line.
      if (c == '#' ) break;
      // Only the first '=' splits, and only after a non-empty unquoted start: a=b=c has key a and
      // value b=c, while =x stays a bare word. An '=' inside quotes never gets here, since
      // unescape_quoted consumes it.
      if (c == '=' && key_end == std::string::npos && !any_quote && !text.empty()) key_end = text.size();
      text += c;
      ++i;
    }
    // This is the text after unescaping, without its quotes, not the bytes of the line.
    t.raw = text;
    t.quoted = any_quote;
    if (key_end != std::string::npos) {
      std::string key = text.substr(0, key_end);
      t.op = '=';
      // For flags+=x the text before '=' is "flags+", which becomes key flags with op '+'. The
      // size test keeps a lone + or - as the key itself, so a key is never empty.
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
  // The sign is taken off first because from_chars is used on an unsigned type and accepts no
  // sign, which also makes "+-5" fail.
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A prefix counts only with something after it, so "0x" is read as decimal and fails at the x. A
  // plain leading zero does not mean octal: 010 is ten, 0o10 is eight.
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
  // The whole text must be used up, so 12ab fails, as does a value beyond 64 bits.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  if (neg) {
    // The magnitude may reach 2^63, one more than the largest positive int64_t, so that INT64_MIN
    // can be written.
    if (v > (1ull << 63)) return false;
    *out = static_cast<int64_t>(0 - v);
  } else {
    // Full 64-bit patterns (0xffffffffffffffff) are allowed as unsigned values.
    *out = static_cast<int64_t>(v);
  }
  return true;
}

bool parse_u64(std::string_view s, uint64_t* out) {
  // The minus must be refused here: parse_i64 would turn -1 into the same bits as
  // 0xffffffffffffffff. Values above INT64_MAX pass through it as negative numbers and are
  // restored by the cast.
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
  // Dividing the limit tests for overflow before the multiplication can wrap. 4K gives 4 * 1024 =
  // 4096.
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
  // The two-letter suffixes come before "s", so 250ms matches "ms" first. The size test also
  // guarantees that num is not empty, which num.back() relies on.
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
    // Whole units may fill at most half the 64-bit range, which leaves room for the fraction,
    // always less than one unit.
    if (w > UINT64_MAX / 2 / u.ns) return false;
    uint64_t total = w * u.ns;
    uint64_t scale = u.ns;
    // Each digit is worth a tenth of the one before. For 1.5s, total starts at 1000000000, scale
    // drops to 100000000, and the 5 adds 500000000. Once scale reaches 0 only zeros pass, so 1.0ns
    // is valid and 1.5ns is not.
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
    // Nine digits reach single nanoseconds; unlike parse_duration, extra trailing zeros are
    // refused too.
    if (frac.empty() || frac.size() > 9) return false;
  }
  uint64_t w = 0;
  if (whole.empty()) return false;
  auto r = std::from_chars(whole.data(), whole.data() + whole.size(), w);
  if (r.ec != std::errc() || r.ptr != whole.data() + whole.size()) return false;
  if (w > 9000000000ull) return false;  // keeps the nanoseconds well inside 63 bits
  // The first fraction digit is worth 100000000 ns, so in .000000250 the 2 adds 200 and the 5 adds
  // 50.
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

// Spellings are matched exactly, in lower case; for other text *out is left untouched.
bool parse_bool(std::string_view s, bool* out) {
  if (s == "on" || s == "yes" || s == "true" || s == "1") return *out = true, true;
  if (s == "off" || s == "no" || s == "false" || s == "0") return *out = false, true;
  return false;
}

// "0-2,5": CPU numbers below limit.
bool parse_cpu_list(std::string_view s, int limit, std::bitset<MAX_CPUS>* out, std::string* why) {
  // An empty list is valid and means no CPUs. On failure *out may already hold the CPUs of earlier
  // parts.
  out->reset();
  if (s.empty()) return true;
  size_t pos = 0;
  // The <= lets a trailing comma produce one more, empty part, which parse_u64 rejects, so "1," is
  // an error.
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    std::string_view part = s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // A part without a dash is a range of one: 5 becomes 5 to 5.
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
    // This must come before the loop, as it bounds the number of steps. The limit itself must not
    // exceed MAX_CPUS, because bitset::set throws beyond its size.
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

namespace {

struct errno_name {
  const char* name;
  int value;
};
// Names are stored without the minus sign; parse_result strips it before comparing and negates the
// value.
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

}  // namespace

// A result: a number, or -ENAME.
bool parse_result(std::string_view s, int64_t* out) {
  // Text starting with -E is settled by the table alone: -ENOENT gives -ENOENT's numeric value,
  // and an unlisted name fails instead of being tried as a number. ENOENT without the minus goes
  // to parse_i64 and fails.
  if (s.size() > 2 && s[0] == '-' && s[1] == 'E') {
    for (const errno_name& e : g_errnos)
      if (s.substr(1) == e.name) return *out = -e.value, true;
    return false;
  }
  return parse_i64(s, out);
}

}  // namespace scenario::parsing
