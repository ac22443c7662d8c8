// The option table's parser, the sets of system calls the options name
// (names, numbers, classes as %name), and the output options `sim` and
// `decode` share.
#include "tools/args.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <regex>

#include "schema/event_schema.h"
#include "schema/syscall_classes.h"
#include "schema/syscall_names.h"
#include "schema/value_names.h"

namespace args {

namespace {

// The table's names are read with a bound of PPM_NAME_LEN, so a name that fills its field without
// a closing NUL still compares correctly.
bool known_event(const std::string& name) {
  for (uint32_t code = 0; code < PPM_EVENT_MAX; ++code)
    if (name == std::string_view(g_event_info[code].name, strnlen(g_event_info[code].name, PPM_NAME_LEN)))
      return true;
  return false;
}

// An empty item fails the whole list, so "", "a,,b" and "a," are all refused. Items before the
// empty one are already in *out by then.
bool split_list(const std::string& s, std::vector<std::string>* out) {
  size_t pos = 0;
  while (true) {
    size_t c = s.find(',', pos);
    std::string item = s.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
    if (item.empty()) return false;
    out->push_back(item);
    if (c == std::string::npos) return true;
    pos = c + 1;
  }
}

}  // namespace

// The order is name, short letter (0 for none), value name and help. A null value name marks a
// flag, and parse() then refuses a value for it. Each name here needs its branch in
// output_option().
const option_def OUTPUT_OPTIONS[7] = {
    {"json", 0, nullptr, "one JSON object per line instead of text"},
    {"format", 0, "records|strace",
     "text lines: one per record (sim's and decode's default), or one per call in strace's shape\n"
     "(capture's default)"},
    {"time", 0, "abs|rel|delta",
     "timestamps: absolute (the default), since the first record, or since the thread's previous record"},
    {"event", 0, "NAME[,NAME...]", "print only records of these events, or of these system calls (names or numbers)"},
    {"tid", 0, "TID[,TID...]", "print only records of these threads"},
    {"summary", 'c', nullptr, "per system call: calls, errors and time, as a table alone"},
    {"summary-after", 'C', nullptr, "the records, then the table of -c"},
};

// setting_value() takes any name it has no branch for as sampling, so a new row here needs a
// branch there too.
const option_def CAPTURE_OPTIONS[6] = {
    {"syscalls", 0, "LIST", "capture only these system calls (names, numbers or all; see zerka list syscalls)"},
    {"tracepoints", 0, "LIST", "capture only these tracepoints (see zerka list tracepoints)"},
    {"snaplen", 0, "N", "bytes of I/O payload kept, 0 to 65000"},
    {"sampling", 0, "RATIO|off", "keep only the first 1/RATIO of every second (RATIO 1, 2, 4, ..., 128), or off"},
    {"dropfailed", 0, nullptr, "leave out the returns of failed system calls"},
    {"dynsnaplen", 0, nullptr, "keep more payload of known protocols"},
};

namespace {

// The first character must be a digit because strtoull itself skips blanks and accepts a sign,
// which would turn "-1" into a huge number. Trailing text ("12x") and overflow fail as well.
bool parse_u64(const std::string& v, uint64_t* out) {
  if (v.empty() || v[0] < '0' || v[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  *out = std::strtoull(v.c_str(), &end, 10);
  return !*end && !errno;
}

// The value of one capture setting; false with *why on a bad one.
bool setting_value(const option& o, scenario::setting* s, std::string* why, int64_t (*nr_of_name)(std::string_view)) {
  const std::string name = o.s->name;
  const std::string& v = o.value;
  uint64_t n = 0;
  if (name == "dropfailed" || name == "dynsnaplen") {
    s->kind = name == "dropfailed" ? scenario::setting::dropfailed : scenario::setting::dynsnaplen;
    s->value = 1;
  } else if (name == "syscalls") {
    s->kind = scenario::setting::syscalls_only;
    return scenario::parse_syscall_list(v, &s->syscalls, why, nr_of_name);
  } else if (name == "tracepoints") {
    s->kind = scenario::setting::tracepoints_only;
    return scenario::parse_tracepoint_list(v, &s->tracepoints, why);
  } else if (name == "snaplen") {
    if (!parse_u64(v, &n)) {
      *why = "'" + v + "' is not a number";
      return false;
    }
    if (n > 65000) {
      *why = v + " is above 65000";
      return false;
    }
    s->kind = scenario::setting::snaplen;
    s->value = n;
  } else {  // sampling
    s->kind = scenario::setting::sampling;
    // Off is the value 0, which *s still holds because capture_setting() starts from a zeroed
    // setting.
    if (v == "off") return true;
    if (!parse_u64(v, &n)) {
      *why = "'" + v + "' is not a number or off";
      return false;
    }
    // n & (n - 1) clears the lowest set bit, so it is 0 just for powers of two: 64 & 63 is 0,
    // while 96 & 95 leaves 64 and is refused. Zero would pass that test, hence n < 1.
    if (n < 1 || n > 128 || (n & (n - 1))) {
      *why = v + " is not a power of two from 1 to 128 (or off)";
      return false;
    }
    s->value = n;
  }
  return true;
}

}  // namespace

// The result says whether the option belongs to CAPTURE_OPTIONS, not whether its value was good. A
// bad value also returns true, with the message in *why and nothing added to *out, so callers must
// look at both.
bool capture_setting(const option& o, std::vector<scenario::setting>* out, std::string* why,
                     int64_t (*nr_of_name)(std::string_view)) {
  if (std::none_of(std::begin(CAPTURE_OPTIONS), std::end(CAPTURE_OPTIONS),
                   [&](const option_def& d) { return !std::strcmp(d.name, o.s->name); }))
    return false;
  scenario::setting s{};
  if (setting_value(o, &s, why, nr_of_name)) out->push_back(s);
  else *why = "--" + std::string(o.s->name) + ": " + *why;
  return true;
}

// The flush is part of the check: stdout is buffered, so a full disk or a closed pipe may show up
// only when the buffer is written out.
int print_out(const char* cmd, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "zerka%s%s: write error: %s\n", *cmd ? " " : "", cmd, std::strerror(errno));
    return EXIT_BAD_INPUT;
  }
  return EXIT_DONE;
}

int usage_error(const char* cmd, const std::string& message) {
  std::fprintf(stderr, "zerka %s: %s\n", cmd, message.c_str());
  return EXIT_USAGE;
}

// The options put in *out point into the table, so the table must outlive them. On false the
// message has already been printed, and *out may hold what was parsed before the error.
bool parse(const char* cmd, int argc, char** argv, std::span<const option_def> table, parsed* out) {
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A lone "-" and an empty argument are operands, as is everything after the first "--", a
    // second "--" included.
    if (options_end || a == "-" || a.empty() || a[0] != '-') {
      out->operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      // Lets the caller tell operands given before "--" from those after it.
      out->operands_before_end = static_cast<int>(out->operands.size());
      continue;
    }
    // Checked ahead of the table, so a row cannot take over -h. Parsing goes on, and a later
    // mistake still makes the call fail.
    if (a == "--help" || a == "-h") {
      out->help = true;
      continue;
    }
    const option_def* s = nullptr;
    std::string shown, value;
    bool inline_value = false;
    if (a[1] == '-') {
      // Only the first '=' splits: "--tid=1,2" has it at index 5, so the name is the 3 characters
      // from index 2, "tid", and the value is "1,2".
      const size_t eq = a.find('=');
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      shown = "--" + name;
      if (eq != std::string::npos) {
        inline_value = true;
        value = a.substr(eq + 1);
      }
      for (const option_def& c : table)
        if (name == c.name) s = &c;
    } else {
      shown = a.substr(0, 2);
      for (const option_def& c : table)
        if (c.letter && c.letter == a[1]) s = &c;
      if (s && a.size() > 2) {
        if (s->value_name) {  // -p42
          inline_value = true;
          value = a.substr(2);
        } else {  // -fZ: flags, each its own option
          // The whole cluster is checked before any of it is added, so a bad letter leaves none of
          // its flags behind. The first letter was already looked up as s.
          for (size_t k = 2; k < a.size(); ++k) {
            const option_def* f = nullptr;
            for (const option_def& c : table)
              if (c.letter && c.letter == a[k]) f = &c;
            if (!f) {
              usage_error(cmd, "unknown option '-" + std::string(1, a[k]) + "' in '" + a + "' (see zerka " + cmd + " --help)");
              return false;
            }
            if (f->value_name) {
              usage_error(cmd, "'" + a + "': -" + std::string(1, a[k]) + " takes a value, so it goes last or alone");
              return false;
            }
          }
          // This starts at 1 to include the first letter, and keeps the flags in the order they
          // were typed.
          for (size_t k = 1; k < a.size(); ++k)
            for (const option_def& c : table)
              if (c.letter && c.letter == a[k]) out->options.push_back(option{&c, ""});
          continue;
        }
      }
    }
    if (!s) {
      usage_error(cmd, "unknown option '" + shown + "' (see zerka " + std::string(cmd) + " --help)");
      return false;
    }
    // The test is on inline_value and not on the text, so "--json=" is refused although its value
    // is empty.
    if (!s->value_name && inline_value) {
      usage_error(cmd, shown + " takes no value");
      return false;
    }
    // The next argument is taken as the value whatever it looks like, even when it starts with
    // '-'. An empty inline value ("--tid=") passes here and is left to the option's own parser.
    if (s->value_name && !inline_value) {
      if (i + 1 >= argc) {
        usage_error(cmd, shown + " needs a value (" + s->value_name + ")");
        return false;
      }
      value = argv[++i];
    }
    out->options.push_back(option{s, value});
  }
  return true;
}

std::string describe(std::span<const option_def> table) {
  std::string out;
  for (const option_def& s : table) {
    std::string left = "  ";
    // "-c, " is four characters wide, so options without a letter get four blanks and the long
    // names line up.
    left += s.letter ? std::string("-") + s.letter + ", " : "    ";
    left += "--";
    left += s.name;
    if (s.value_name) left += std::string(" ") + s.value_name;
    // Help starts at column 34. A left part of 33 characters or fewer is padded and keeps at least
    // one blank before the help; a longer one gets a line to itself.
    if (left.size() < 34) left.resize(34, ' ');
    else left += "\n" + std::string(34, ' ');
    std::string help = s.help;
    // Indents the continuation lines of a help text. The step of 35 passes the newline and the 34
    // blanks just inserted.
    for (size_t k = 0; (k = help.find('\n', k)) != std::string::npos; k += 35) help.insert(k + 1, 34, ' ');
    out += left + help + "\n";
  }
  return out;
}

const call_names& sim_calls() {
  static const call_names names{syscall_nr_of_name, syscall_name, g_syscall_table};
  return names;
}

namespace {

// The calls one item of a set names; false with *why when it names none
// (and may not).
bool add_items(std::string_view item, const call_names& names, std::bitset<512>* out, std::string* why) {
  // A leading '?' excuses only an item that matches nothing. An unknown %class, a bad regular
  // expression or a number out of range is still an error.
  const bool optional = !item.empty() && item[0] == '?';
  if (optional) item.remove_prefix(1);
  if (item.empty()) {
    *why = "an empty name";
    return false;
  }
  const std::string it(item);
  size_t matched = 0;
  auto each_call = [&](auto&& wanted) {
    // Only numbers that have a name are offered to the test, so classes and patterns cannot set a
    // bit for a number that is no call.
    for (uint64_t nr = 0; nr < out->size(); ++nr)
      if (const char* n = names.name_of_nr(nr); n && wanted(std::string_view(n))) {
        out->set(nr);
        ++matched;
      }
  };
  if (item == "all") {
    // Sets all 512 bits, numbers without a name included.
    out->set();
    return true;
  }
  if (item == "none") return true;
  // A class may be written without its '%', and then wins over a call of the same name. An item
  // that has the '%' but names no class ends in the error below.
  if (item[0] == '%' || call_class::named(item)) {
    const uint16_t bit = call_class::named(item[0] == '%' ? item.substr(1) : item);
    if (!bit) {
      std::string known;
      for (const auto& c : call_class::NAMES) known += std::string(known.empty() ? "" : ", ") + "%" + c.name;
      *why = "no class of system calls is named '" + it + "' (" + known + ")";
      return false;
    }
    each_call([&](std::string_view n) { return (call_class::of(n) & bit) != 0; });
    return true;
  }
  if (item[0] == '/') {
    std::regex re;
    try {
      re = std::regex(it.substr(1), std::regex::extended);
    } catch (const std::regex_error& e) {
      *why = "'" + it.substr(1) + "' is not a regular expression (" + e.what() + ")";
      return false;
    }
    // A search matches anywhere in the name, so "/open" also takes openat, and "/^open$" is needed
    // for open alone. The glob below must match the whole name.
    each_call([&](std::string_view n) { return std::regex_search(n.begin(), n.end(), re); });
  } else if (it.find_first_of("*?[") != std::string::npos) {
    each_call([&](std::string_view n) { return fnmatch(it.c_str(), std::string(n).c_str(), 0) == 0; });
  } else {
    uint64_t nr = 0;
    char* end = nullptr;
    errno = 0;
    // Text that is not wholly a number, or one too big for 64 bits, is not an error yet: it is
    // looked up as a name instead.
    const bool number = it[0] >= '0' && it[0] <= '9' && (nr = std::strtoull(it.c_str(), &end, 10), !*end && !errno);
    if (number && nr >= out->size()) {
      *why = "system call number " + it + " is out of range (0 to " + std::to_string(out->size() - 1) + ")";
      return false;
    }
    const int64_t n = number ? static_cast<int64_t>(nr) : names.nr_of_name(item);
    // A number in range is accepted even if no call has it, unlike in output_option().
    if (n >= 0 && static_cast<size_t>(n) < out->size()) {
      out->set(static_cast<size_t>(n));
      ++matched;
    }
  }
  if (!matched && !optional) {
    *why = "no system call matches '" + it + "' (see zerka list syscalls)";
    return false;
  }
  return true;
}

}  // namespace

// A leading '!' applies to the whole list: "!read,write" is everything except both. An empty set,
// or "!" alone, is an error. On false *out may hold the items added so far.
bool parse_call_set(std::string_view set, const call_names& names, std::bitset<512>* out, std::string* why) {
  out->reset();
  const bool negate = !set.empty() && set[0] == '!';
  if (negate) set.remove_prefix(1);
  size_t pos = 0;
  while (true) {
    // Commas split the set before an item is looked at, so a regular expression in it cannot
    // contain one.
    const size_t c = set.find(',', pos);
    if (!add_items(set.substr(pos, c == std::string_view::npos ? std::string_view::npos : c - pos), names, out, why))
      return false;
    if (c == std::string_view::npos) break;
    pos = c + 1;
  }
  if (negate) out->flip();
  return true;
}

// As with capture_setting(), true means the option is one of these, and a bad value shows only as
// text in *why. Repeated --event and --tid options add to their sets; for the others the last one
// given wins.
bool output_option(const option& o, reader::print_options* out, std::string* why, const call_names& calls) {
  const std::string name = o.s->name;
  if (name == "json") {
    out->json = true;
  } else if (name == "format") {
    if (o.value == "records") out->form = reader::line_form::records;
    else if (o.value == "strace") out->form = reader::line_form::calls;
    else *why = "--format: '" + o.value + "' is not records or strace";
  } else if (name == "time") {
    if (o.value == "abs") out->time = reader::time_mode::abs;
    else if (o.value == "rel") out->time = reader::time_mode::rel;
    else if (o.value == "delta") out->time = reader::time_mode::delta;
    else *why = "--time: '" + o.value + "' is not abs, rel or delta";
  } else if (name == "event") {
    std::vector<std::string> names;
    if (!split_list(o.value, &names)) {
      *why = "--event: '" + o.value + "' has an empty name";
      return true;
    }
    for (const std::string& n : names) {
      // Event names are tried first, so a word that is both an event and a call is taken as the
      // event.
      if (known_event(n)) {
        out->events.insert(n);
        continue;
      }
      // A system call by its kernel name: its event's name when it has one
      // (pread64 is recorded as pread), else its own, which the generic
      // event's records are matched by.
      uint64_t number = 0;
      // The clamp keeps a number above INT64_MAX from turning negative in the cast; the range
      // check below then refuses it.
      const int64_t nr = parse_u64(n, &number) ? static_cast<int64_t>(std::min<uint64_t>(number, INT64_MAX))
                                               : calls.nr_of_name(n);
      // This check also guards the index into calls.routes below.
      if (nr < 0 || nr >= SYSCALL_TABLE_SIZE || !calls.name_of_nr(static_cast<uint64_t>(nr))) {
        *why = "--event: no event or system call is named '" + n + "' (see zerka list events, zerka list syscalls)";
        return true;
      }
      const syscall_route& r = calls.routes[nr];
      if ((r.flags & UF_USED) && r.exit_event < PPM_EVENT_MAX)
        out->events.insert(std::string(g_event_info[r.exit_event].name,
                                       strnlen(g_event_info[r.exit_event].name, PPM_NAME_LEN)));
      else if (const char* own = calls.name_of_nr(static_cast<uint64_t>(nr)))
        out->events.insert(own);
    }
  } else if (name == "tid") {
    std::vector<std::string> ids;
    if (!split_list(o.value, &ids)) {
      *why = "--tid: '" + o.value + "' has an empty thread id";
      return true;
    }
    for (const std::string& id : ids) {
      char* end = nullptr;
      errno = 0;
      const long long n = std::strtoll(id.c_str(), &end, 10);
      // split_list() has ruled out empty ids, so text without digits leaves *end on its first
      // character and is caught here.
      if (*end || errno || n < 0 || n > INT32_MAX) {
        *why = "--tid: '" + id + "' is not a thread id";
        return true;
      }
      out->tids.insert(n);
    }
  } else if (name == "summary") {
    out->summary = reader::summary_mode::only;
  } else if (name == "summary-after") {
    out->summary = reader::summary_mode::after;
  } else {
    return false;
  }
  return true;
}

// Appends to *data and stops once it holds max bytes in all. Longer input is cut without an error,
// so a caller that cares must compare the size with max.
bool read_input(const std::string& path, std::string* data, std::string* why, size_t max) {
  const bool from_stdin = path == "-";
  std::FILE* f = from_stdin ? stdin : std::fopen(path.c_str(), "rb");
  if (!f) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat st;
  // On Linux fopen can open a directory for reading and only the read fails, so it is caught here
  // with a plainer message.
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!from_stdin) std::fclose(f);
    *why = "is a directory";
    return false;
  }
  char buf[65536];
  size_t n;
  while (data->size() < max && (n = std::fread(buf, 1, sizeof buf, f)) > 0) data->append(buf, std::min(n, max - data->size()));
  const bool ok = !std::ferror(f);
  // Saved before fclose, which may change errno.
  const int err = errno;
  if (!from_stdin) std::fclose(f);
  if (!ok) *why = std::strerror(err);
  return ok;
}

}  // namespace args
