/*
 * Turns a command line into options and operands, gives the options their meaning, and holds the
 * input, output and help routines that go with them. parse checks arguments against a table of
 * option_def rows and stores each option with a pointer to its row, so the table must outlive the
 * result. An option can then be offered to capture_setting or output_option. Both return false
 * only when the option is not theirs; a bad value returns true with *why filled, so *why must
 * start empty and be checked after the call.
 */
#include "tools/args.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "schema/event_schema.h"

namespace args {

namespace {

// The name is read up to PPM_NAME_LEN at most, so one that fills its field without a terminator
// still compares correctly.
bool known_event(const std::string& name) {
  for (uint32_t code = 0; code < PPM_EVENT_MAX; ++code)
    if (name == std::string_view(g_event_info[code].name, strnlen(g_event_info[code].name, PPM_NAME_LEN)))
      return true;
  return false;
}

// Refuses an empty item wherever it stands: for "a," the second round starts at the end of the
// string, where substr gives "". Items found before the empty one stay in *out.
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

// parse and describe both read these rows. A letter of 0 means no short form, and a null value
// name means the option takes no value.
const option_def OUTPUT_OPTIONS[6] = {
    {"json", 0, nullptr, "one JSON object per line instead of text"},
    {"time", 0, "abs|rel|delta",
     "timestamps: absolute (the default), since the first record, or since the thread's previous record"},
    {"event", 0, "NAME[,NAME...]", "print only records of these events"},
    {"tid", 0, "TID[,TID...]", "print only records of these threads"},
    {"summary", 'c', nullptr, "per system call: calls, errors and time, as a table alone"},
    {"summary-after", 'C', nullptr, "the records, then the table of -c"},
};

// A new row needs its own branch in setting_value, whose last branch takes any other name for
// sampling. The limits in the help text are repeated there as numbers.
const option_def CAPTURE_OPTIONS[6] = {
    {"syscalls", 0, "LIST", "capture only these system calls (names, numbers or all; see zerka list syscalls)"},
    {"tracepoints", 0, "LIST", "capture only these tracepoints (see zerka list tracepoints)"},
    {"snaplen", 0, "N", "bytes of I/O payload kept, 0 to 65000"},
    {"sampling", 0, "RATIO|off", "keep only the first 1/RATIO of every second (RATIO 1, 2, 4, ..., 128), or off"},
    {"dropfailed", 0, nullptr, "leave out the returns of failed system calls"},
    {"dynsnaplen", 0, nullptr, "keep more payload of known protocols"},
};

namespace {

bool parse_u64(const std::string& v, uint64_t* out) {
  // strtoull would skip leading blanks and accept a sign, turning -1 into a huge number, so the
  // first character must be a digit.
  if (v.empty() || v[0] < '0' || v[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  *out = std::strtoull(v.c_str(), &end, 10);
  // Refuses text after the digits, as in 12k, and overflow, which shows in errno and is why errno
  // is cleared first.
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
    // The value keeps the 0 it got in capture_setting, which tells off apart from the ratios, as
    // those start at 1.
    if (v == "off") return true;
    if (!parse_u64(v, &n)) {
      *why = "'" + v + "' is not a number or off";
      return false;
    }
    // A power of two has a single bit set, so clearing its lowest one leaves 0: 64 & 63 is 0,
    // while 96 & 95 is 64 and is refused. Zero would pass that test and needs the n < 1 check.
    if (n < 1 || n > 128 || (n & (n - 1))) {
      *why = v + " is not a power of two from 1 to 128 (or off)";
      return false;
    }
    s->value = n;
  }
  return true;
}

}  // namespace

bool capture_setting(const option& o, std::vector<scenario::setting>* out, std::string* why,
                     int64_t (*nr_of_name)(std::string_view)) {
  if (std::none_of(std::begin(CAPTURE_OPTIONS), std::end(CAPTURE_OPTIONS),
                   [&](const option_def& d) { return !std::strcmp(d.name, o.s->name); }))
    return false;
  scenario::setting s{};
  // A bad value adds nothing to *out, and *why gains the option's name, as in "--snaplen: 70000 is
  // above 65000".
  if (setting_value(o, &s, why, nr_of_name)) out->push_back(s);
  else *why = "--" + std::string(o.s->name) + ": " + *why;
  return true;
}

int print_out(const char* cmd, const std::string& text) {
  // fwrite may only fill the buffer, so a full disk or closed pipe can first show up in the flush.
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

bool parse(const char* cmd, int argc, char** argv, std::span<const option_def> table, parsed* out) {
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A lone "-" counts as an operand, which read_input takes as standard input. Testing for it
    // here also makes a[1] below a real character.
    if (options_end || a == "-" || a.empty() || a[0] != '-') {
      out->operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      // Records how many operands came before "--", so those after it can be told apart. A second
      // "--" is an ordinary operand.
      out->operands_before_end = static_cast<int>(out->operands.size());
      continue;
    }
    if (a == "--help" || a == "-h") {
      // Parsing goes on after help, so a later bad option still makes parse return false.
      out->help = true;
      continue;
    }
    const option_def* s = nullptr;
    std::string shown, value;
    bool inline_value = false;
    if (a[1] == '-') {
      const size_t eq = a.find('=');
      // For --time=rel, eq is 6, so the name is the 4 characters from index 2 and the value starts
      // at index 7. "--time=" counts as having a value, an empty one.
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      shown = "--" + name;
      if (eq != std::string::npos) {
        inline_value = true;
        value = a.substr(eq + 1);
      }
      for (const option_def& c : table)
        if (name == c.name) s = &c;
    } else {
      if (a.size() != 2) {
        usage_error(cmd, "unknown option '" + a + "' (short options stand alone; see zerka " + cmd + " --help)");
        return false;
      }
      shown = a;
      for (const option_def& c : table)
        if (c.letter && c.letter == a[1]) s = &c;
    }
    if (!s) {
      usage_error(cmd, "unknown option '" + shown + "' (see zerka " + std::string(cmd) + " --help)");
      return false;
    }
    if (!s->value_name && inline_value) {
      usage_error(cmd, shown + " takes no value");
      return false;
    }
    if (s->value_name && !inline_value) {
      if (i + 1 >= argc) {
        usage_error(cmd, shown + " needs a value (" + s->value_name + ")");
        return false;
      }
      // The next argument is taken whatever it looks like, even if it starts with a dash, and the
      // loop then skips it.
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
    left += s.letter ? std::string("-") + s.letter + ", " : "    ";
    left += "--";
    left += s.name;
    if (s.value_name) left += std::string(" ") + s.value_name;
    // Help text starts at column 34. "  " plus four blanks plus "--tid TID[,TID...]" is 24 wide
    // and gets 10 spaces; a left part of 34 or more puts its help on the next line.
    if (left.size() < 34) left.resize(34, ' ');
    else left += "\n" + std::string(34, ' ');
    out += left + s.help + "\n";
  }
  return out;
}

bool output_option(const option& o, reader::print_options* out, std::string* why) {
  const std::string name = o.s->name;
  if (name == "json") {
    out->json = true;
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
      if (!known_event(n)) {
        *why = "--event: no event is named '" + n + "' (see zerka list events)";
        return true;
      }
      out->events.insert(n);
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
      // split_list has already refused empty items, which matters because strtoll turns "" into 0
      // with nothing left over, and that would pass as thread 0.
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

// Appends to *data until it holds max bytes, counting what it held before; longer input is cut
// there and still returns true. Standard input is left open on every path.
bool read_input(const std::string& path, std::string* data, std::string* why, size_t max) {
  const bool from_stdin = path == "-";
  std::FILE* f = from_stdin ? stdin : std::fopen(path.c_str(), "rb");
  if (!f) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat st;
  // On Linux fopen can open a directory for reading and only the read fails, so it is caught here
  // with a plain message.
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!from_stdin) std::fclose(f);
    *why = "is a directory";
    return false;
  }
  char buf[65536];
  size_t n;
  while (data->size() < max && (n = std::fread(buf, 1, sizeof buf, f)) > 0) data->append(buf, std::min(n, max - data->size()));
  // fread returns 0 both at the end and on an error, and only ferror tells them apart. errno is
  // saved next because fclose may change it.
  const bool ok = !std::ferror(f);
  const int err = errno;
  if (!from_stdin) std::fclose(f);
  if (!ok) *why = std::strerror(err);
  return ok;
}

}  // namespace args
