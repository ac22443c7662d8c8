// zerka capture [options] [-p PID | -- CMD ARGS]: captures the system calls
// of this host (all of it, one process tree, or a command started for it)
// and prints them as `zerka sim` prints a scenario's. The programs at the
// system-call tracepoints hand their raw facts to the engine running in user
// space (live/session.cpp); this file is the command line around it: options,
// the checks made before anything is loaded, the command started stopped so
// that its first calls are seen, and a clean stop on Ctrl-C, SIGTERM or the
// command's end.
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "live/session.h"
#include "schema/event_codes.h"
#include "schema/syscall_names.h"
#include "schema/syscall_table_x86_64.h"
#include "schema/value_names.h"
#include "tools/args.h"
#include "tools/commands.h"

namespace live_cmd {

namespace {

constexpr args::option_def OWN_OPTIONS[] = {
    {"stats", 0, nullptr, "every ring's counters and the BPF side's losses per CPU at the end"},
    {"output", 'o', "FILE", "save what was captured to a new file (mode 0600) for zerka decode; nothing is printed"},
    {"overwrite", 0, nullptr, "let -o replace an existing file (never one through a symbolic link)"},
    {"print", 0, nullptr, "with -o, print the trace too"},
    {"pid", 'p', "PID", "capture this running process and its descendants (again for more; or PID,PID...)"},
    {"force", 0, nullptr, "let -p capture a process this user could not trace (another user's)"},
    {"buffer-size", 'b', "SIZE",
     "each CPU's buffers: the BPF ring buffer and the engine's ring\n"
     "(a power of two from 16K to 1G, with K, M or G; 1M by default)"},
    {"leave-running", 0, nullptr, "a command the capture stops before its end is left running, untraced (else killed)"},
};

// strace's options, with its meaning where the records can honour it.
constexpr args::option_def STRACE_OPTIONS[] = {
    {"expr", 'e', "EXPR",
     "trace=SET: capture only these calls: names, numbers, classes\n"
     "(%file %network %process %signal %memory %desc %ipc %creds),\n"
     "globs, /regex, comma-separated; !SET: all others;\n"
     "status=failed or status=successful: print only those calls"},
    {"failed-only", 'Z', nullptr, "print only calls that failed (-e status=failed)"},
    {"successful-only", 'z', nullptr, "print only calls that succeeded (-e status=successful)"},
    {"trace-path", 'P', "PATH", "print only calls that name PATH (again for more)"},
    {"string-limit", 's', "N", "bytes of I/O payload kept (--snaplen N)"},
    {"no-abbrev", 'v', nullptr, "print an exec's environment in full (else /* N vars */)"},
    {"follow-forks", 'f', nullptr, "follow the children: zerka always does"},
    {"absolute-timestamps", 't', nullptr,
     "-t the time of day, -tt with microseconds (the default), -ttt seconds since the epoch\n"
     "with microseconds (--format=records: seconds and nanoseconds since the epoch)"},
    {"relative-timestamps", 'r', nullptr,
     "the time since the previous line (--format=records: since the thread's previous record)"},
    {"decode-fds", 'y', nullptr,
     "descriptors with what they are open on, as the records told it: read(3</etc/hostname>, ...)\n"
     "(a socket with its ends, TCP:[a->b]; what -p's processes had open at the start as the host shows it)"},
    {"syscall-times", 'T', nullptr, "not honoured: most calls have an exit record only (-c times those with both)"},
    {"stack-trace", 'k', nullptr, "not honoured: the records carry no stack"},
};

// The line said for an option the records cannot honour.
const char* not_honoured(const std::string& name) {
  if (name == "syscall-times")
    return "-T: not honoured: most calls have only an exit record, so their time in the kernel is unknown "
           "(-c times the calls that have both)";
  if (name == "stack-trace") return "-k: not honoured: the records carry no stack";
  return nullptr;
}

std::string help_text() {
  std::string h =
      "usage: zerka capture [options] [-p PID | -- CMD [ARGS...]]\n"
      "Captures the system calls of this machine through BPF programs at the system-call\n"
      "tracepoints and prints them on standard error (as strace does: the trace never mixes\n"
      "with the command's own output), one line per call in strace's shape:\n"
      "  [pid 812] 15:27:49.851573 openat(AT_FDCWD, \"/etc/ld.so.cache\", O_RDONLY|O_CLOEXEC) = 3\n"
      "(--format=records: one line per record, as zerka sim prints a scenario's).\n"
      "With -o the capture is saved and nothing is printed unless asked (--print, -c, -C, --stats).\n"
      "Without -p or CMD it captures every process but zerka itself, until Ctrl-C or SIGTERM;\n"
      "with CMD it starts CMD, captures it and its descendants from its first call, and stops\n"
      "when CMD ends; with -p it captures running processes and their descendants.\n"
      "It needs CAP_BPF and CAP_PERFMON (or CAP_SYS_ADMIN: run it as root) and a kernel\n"
      "with BTF (/sys/kernel/btf/vmlinux, or the file named by ZERKA_KERNEL_BTF); before it loads\n"
      "anything it names each missing piece (BTF, ring buffer, BTF tracepoints, lockdown) and\n"
      "the kernel or setting that has it.\n"
      "Output:\n";
  h += args::describe(args::OUTPUT_OPTIONS);
  h += "Capture:\n";
  h += args::describe(OWN_OPTIONS);
  h += args::describe(args::CAPTURE_OPTIONS);
  h += "strace's options:\n";
  h += args::describe(STRACE_OPTIONS);
  h +=
      "System calls are named and numbered as on this host (zerka list syscalls); --syscalls,\n"
      "--event and -e trace= take the same names.\n"
      "Counters of --stats are those of zerka sim --stats, per ring, and per CPU the events\n"
      "the BPF ring buffers had no room for (bpf_lost). Whenever events were lost a line on\n"
      "standard error says how many, where and why.\n"
      "With CMD, the capture follows CMD and what it leaves running until they end, and CMD\n"
      "starts with what zerka was given (signals, mask, limits, environment, descriptors).\n"
      "A stop (Ctrl-C, SIGTERM, a write error) or zerka's death kills a CMD still running,\n"
      "unless --leave-running; what is left running is said on standard error.\n"
      "Exit status: 0 done (or stopped by a signal), 1 a record failed its checks or a write\n"
      "failed, 2 wrong usage, missing privileges or a missing kernel piece, or the programs\n"
      "could not be loaded; with CMD, CMD's status (128 + N when signal N killed it), 127\n"
      "when it is not found, 126 when it may not be run.\n";
  return h;
}

// Accepts 1 to INT32_MAX in plain decimal digits, so signs and spaces are refused. The
// ten-character limit keeps the sum well inside 64 bits: "9999999999" is added up without overflow
// and then fails the range test. Zero is refused because options::pid uses 0 for "no -p". *out is
// written only on success.
bool parse_pid(const std::string& v, int32_t* out) {
  if (v.empty() || v.size() > 10) return false;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n <= 0 || n > INT32_MAX) return false;
  *out = static_cast<int32_t>(n);
  return true;
}

// -p's value: a process id, or several separated by commas or spaces.
bool parse_pids(const std::string& v, std::vector<int32_t>* out, std::string* why) {
  size_t pos = 0;
  bool any = false;
  while (pos <= v.size()) {
    const size_t end = std::min(v.find_first_of(", ", pos), v.size());
    const std::string one = v.substr(pos, end - pos);
    if (!one.empty() || end == v.size()) {
      int32_t pid = 0;
      if (!parse_pid(one, &pid) && !(one.empty() && any)) {
        *why = "-p: '" + (one.empty() ? v : one) + "' is not a process id";
        return false;
      }
      if (pid) {
        out->push_back(pid);
        any = true;
      }
    }
    pos = end + 1;
  }
  return true;
}

// -b's value: bytes, or with K, M or G; a power of two in range.
bool parse_size(const std::string& v, uint32_t* out, std::string* why) {
  size_t digits = 0;
  while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
  const std::string unit = v.substr(digits);
  const int shift = unit.empty() ? 0 : unit == "K" || unit == "k" ? 10 : unit == "M" || unit == "m" ? 20
                                   : unit == "G" || unit == "g" ? 30 : -1;
  if (!digits || digits > 10 || shift < 0) {
    *why = "-b: '" + v + "' is not a size (bytes, or with K, M or G: 4M)";
    return false;
  }
  const uint64_t n = std::stoull(v.substr(0, digits)) << shift;
  if (n < MIN_BUFFER_BYTES || n > MAX_BUFFER_BYTES || (n & (n - 1))) {
    *why = "-b: " + v + " is not a power of two from " + size_text(MIN_BUFFER_BYTES) + " to " +
           size_text(MAX_BUFFER_BYTES);
    return false;
  }
  *out = static_cast<uint32_t>(n);
  return true;
}

// -e QUALIFIER=VALUE (or -e SET, strace's short form of trace=SET).
bool parse_expr(const std::string& e, options* o, const args::call_names& names, std::string* why) {
  const size_t eq = e.find('=');
  const std::string q = eq == std::string::npos ? "trace" : e.substr(0, eq);
  const std::string v = eq == std::string::npos ? e : e.substr(eq + 1);
  if (q == "trace" || q == "t") {
    scenario::setting s{};
    s.kind = scenario::setting::syscalls_only;
    if (!args::parse_call_set(v, names, &s.syscalls, why)) {
      *why = "-e " + e + ": " + *why;
      return false;
    }
    o->settings.push_back(s);
    return true;
  }
  if (q == "status") {
    const bool negate = !v.empty() && v[0] == '!';
    const std::string w = negate ? v.substr(1) : v;
    using sf = options::status_filter;
    if (w == "failed") o->status = negate ? sf::successful : sf::failed;
    else if (w == "successful") o->status = negate ? sf::failed : sf::successful;
    else if (w == "all" && !negate) o->status = sf::all;
    else {
      *why = "-e " + e + ": the records tell failed and successful calls only (status=failed, status=successful)";
      return false;
    }
    return true;
  }
  *why = "-e " + e + ": zerka takes -e trace=SET and -e status=SET (see zerka capture --help)";
  return false;
}

// -y needs every call that changes a descriptor: a set of calls without
// some of them still captures those, and prints only the set asked for.
void follow_descriptors(options* o, const args::call_names& names) {
  std::bitset<512> asked;
  asked.set();  // every call, unless told
  bool narrowed = false;
  for (const scenario::setting& s : o->settings) {
    if (s.kind == scenario::setting::syscalls_only) asked = s.syscalls;
    else if (s.kind == scenario::setting::syscalls_add) asked |= s.syscalls;
    else if (s.kind == scenario::setting::syscalls_remove) asked &= ~s.syscalls;
    else continue;
    narrowed = true;
  }
  if (!narrowed) return;
  std::bitset<512> needed;
  for (size_t nr = 0; nr < needed.size() && nr < SYSCALL_TABLE_SIZE; ++nr) {
    const syscall_route& r = names.routes[nr];
    if (!(r.flags & UF_USED)) {
      if (asked[nr]) o->printed_generic.set(nr);
      continue;
    }
    if (asked[nr]) {
      o->printed_events.set(r.exit_event);
      if (r.exit_event > 0) o->printed_events.set(r.exit_event - 1u);
    }
    if (reader::fd_table::follows(r.exit_event)) needed.set(nr);
  }
  if ((needed & ~asked).none()) return;
  scenario::setting add{};
  add.kind = scenario::setting::syscalls_add;
  add.syscalls = needed & ~asked;
  o->settings.push_back(add);
  o->calls_printed_only = true;
}

}  // namespace

int parse_options(int argc, char** argv, options* o, int64_t (*nr_of_name)(std::string_view)) {
  args::parsed a;
  std::vector<args::option_def> table(std::begin(args::OUTPUT_OPTIONS), std::end(args::OUTPUT_OPTIONS));
  table.insert(table.end(), std::begin(OWN_OPTIONS), std::end(OWN_OPTIONS));
  table.insert(table.end(), std::begin(args::CAPTURE_OPTIONS), std::end(args::CAPTURE_OPTIONS));
  table.insert(table.end(), std::begin(STRACE_OPTIONS), std::end(STRACE_OPTIONS));
  if (!args::parse("capture", argc, argv, table, &a)) return args::EXIT_USAGE;
  if (a.help) return args::print_out("capture", help_text());
#if defined(ZERKA_TARGET_X86_64)
  const args::call_names names{nr_of_name, syscall_name_x86_64, g_syscall_table_x86_64};
#else
  const args::call_names names{nr_of_name, syscall_name, g_syscall_table};
#endif
  int stamps = 0;
  // capture prints calls as strace does; sim and decode print records.
  o->print.form = reader::line_form::calls;
  for (const args::option& opt : a.options) {
    std::string why;
    const std::string name = opt.s->name;
    if (args::output_option(opt, &o->print, &why, names)) {
      // handled; why tells a bad value
    } else if (name == "stats") {
      o->stats = true;
    } else if (name == "output") {
      if (opt.value.empty()) why = "-o needs a file name";
      o->capture_path = opt.value;
    } else if (name == "print") {
      o->print_too = true;
    } else if (name == "leave-running") {
      o->leave_running = true;
    } else if (name == "overwrite") {
      o->overwrite = true;
    } else if (name == "pid") {
      parse_pids(opt.value, &o->pids, &why);
    } else if (name == "force") {
      o->force = true;
    } else if (name == "buffer-size") {
      parse_size(opt.value, &o->buffer_bytes, &why);
    } else if (name == "expr") {
      parse_expr(opt.value, o, names, &why);
    } else if (name == "failed-only") {
      o->status = options::status_filter::failed;
    } else if (name == "successful-only") {
      o->status = options::status_filter::successful;
    } else if (name == "trace-path") {
      if (opt.value.empty()) why = "-P needs a path";
      o->paths.push_back(opt.value);
    } else if (name == "string-limit") {
      const args::option snaplen{&args::CAPTURE_OPTIONS[2], opt.value};
      if (args::capture_setting(snaplen, &o->settings, &why, nr_of_name) && !why.empty())
        why = "-s" + why.substr(why.find(':'));
    } else if (name == "no-abbrev") {
      o->verbose = true;
      o->print.verbose = true;
    } else if (name == "decode-fds") {
      o->print.fd_paths = true;
    } else if (name == "follow-forks") {
      // always so
    } else if (name == "absolute-timestamps") {
      o->print.time = reader::time_mode::abs;
      ++stamps;
      if (stamps == 4) why = "-t: at most -ttt";
      o->print.stamp = stamps == 1 ? reader::stamp_form::tod : stamps == 2 ? reader::stamp_form::tod_us
                                                                           : reader::stamp_form::epoch_us;
    } else if (name == "relative-timestamps") {
      o->print.time = reader::time_mode::delta;
      o->print.stamp = reader::stamp_form::since_prev;

    } else if (const char* line = not_honoured(name)) {
      if (std::find(o->warnings.begin(), o->warnings.end(), line) == o->warnings.end()) o->warnings.push_back(line);
    } else {
      args::capture_setting(opt, &o->settings, &why, nr_of_name);
    }
    if (!why.empty()) return args::usage_error("capture", why);
  }
  if (o->print.fd_paths) follow_descriptors(o, names);
  const size_t before = a.operands_before_end < 0 ? a.operands.size() : static_cast<size_t>(a.operands_before_end);
  if (before > 0)
    return args::usage_error("capture", "unexpected '" + a.operands[0] + "' (a command to run goes after --)");
  o->cmd.assign(a.operands.begin() + static_cast<long>(before), a.operands.end());
  if (a.operands_before_end >= 0 && o->cmd.empty()) return args::usage_error("capture", "no command after --");
  if (!o->pids.empty() && !o->cmd.empty()) return args::usage_error("capture", "-p and a command exclude each other");
  for (int32_t pid : o->pids) {
    if (pid == getpid()) return args::usage_error("capture", "-p " + std::to_string(pid) + " is zerka itself");
    if (kill(pid, 0) != 0 && errno == ESRCH)
      return args::usage_error("capture", "-p " + std::to_string(pid) + ": no such process");
    // The capabilities that load the programs reach every user's processes;
    // -p reaches only those ptrace would let this user read.
    if (!o->force)
      if (const std::string why = live::read_refusal(live::this_asker(), live::read_process_ids(pid), pid); !why.empty())
        return args::usage_error("capture", why);
  }
  return -1;
}

bool shown(const options& o, const reader::decoded_event& ev) {
  if (o.calls_printed_only && ev.desc && (ev.desc->category & EVC_FROM_SYSCALL)) {
    if (ev.type == EVT_SYSCALL_E_0 || ev.type == EVT_GENERIC_X) {
      if (ev.nparams < 2 || ev.params[1].as_uint() >= o.printed_generic.size() ||
          !o.printed_generic[ev.params[1].as_uint()])
        return false;
    } else if (!o.printed_events[ev.type]) {
      return false;
    }
  }
  if (o.status != options::status_filter::all) {
    // Only a call's return tells how it went: its first parameter (res, fd,
    // a pid), negative for an error. The generic event carries no result.
    if (ev.is_enter() || !ev.desc || !(ev.desc->category & EVC_FROM_SYSCALL) || ev.nparams == 0) return false;
    const uint32_t t = ev.params[0].type();
    if (t != PARAM_ERRNO && t != PARAM_FD && t != PARAM_PID && t != PARAM_INT64 && t != PARAM_INT32) return false;
    if ((ev.params[0].as_int() < 0) != (o.status == options::status_filter::failed)) return false;
  }
  if (o.paths.empty()) return true;
  for (uint32_t i = 0; i < ev.nparams; ++i) {
    const uint32_t t = ev.params[i].type();
    if (t != PARAM_PATH && t != PARAM_RELPATH) continue;
    for (const std::string& p : o.paths)
      if (ev.params[i].as_string() == p) return true;
  }
  return false;
}

// The host's numbers are those of the engine's target (ZERKA_TARGET_X86_64
// comes with the x86_64 engine that an x86_64 host's live capture links).
int64_t host_syscall_nr(std::string_view name) {
#if defined(ZERKA_TARGET_X86_64)
  return syscall_nr_of_name_x86_64(name);
#else
  return syscall_nr_of_name(name);
#endif
}

std::string output_error_text(int err) {
  return err == EEXIST ? "the file exists (--overwrite replaces it)"
         : err == ELOOP ? "a symbolic link, which zerka writes no file through"
                        : std::strerror(err);
}

std::string output_problem(const options& o) {
  if (o.capture_path.empty()) return "";
  const std::string& path = o.capture_path;
  struct stat st;
  int err = 0;
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) err = ELOOP;
    else if (!o.overwrite) err = EEXIST;
    else if (S_ISDIR(st.st_mode)) err = EISDIR;
  } else if (errno != ENOENT) {
    err = errno;
  } else {
    // A new file: its folder must be there and writable.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(dir.c_str(), &st) != 0) err = errno;
    else if (!S_ISDIR(st.st_mode)) err = ENOTDIR;
    else if (access(dir.c_str(), W_OK | X_OK) != 0) err = errno;
  }
  return err ? "-o " + path + ": " + output_error_text(err) : "";
}

std::vector<std::string> missing_requirements() {
  live::kernel_facts f = live::read_process_facts(kernel_btf_path());
  // The probes load programs of their own: only where they may.
  if (f.caps_known && f.caps_lacking.empty() && f.btf_errno == 0) probe_kernel(&f);
  return live::missing_lines(f);
}

std::string kernel_btf_path() {
  // A variable set to nothing counts as unset.
  const char* env = std::getenv("ZERKA_KERNEL_BTF");
  return env && *env ? env : "/sys/kernel/btf/vmlinux";
}

// ---------------------------------------------------------------------------
// The command, started stopped.

namespace {

// What zerka was given when it started. The command starts with exactly
// this: zerka ignores SIGPIPE, catches SIGINT and SIGTERM, may raise limits
// for its maps and opens descriptors of its own, none of which is the
// command's business.
struct given_state {
  bool taken = false;
  struct sigaction act[NSIG];
  bool has_act[NSIG] = {};
  sigset_t mask;
  struct rlimit lim[RLIM_NLIMITS];
  bool has_lim[RLIM_NLIMITS] = {};
  std::vector<int> fds;  // open, ascending; the standard ones zerka opened are not among them
};
given_state g_given;

// Marks [lo, hi] close-on-exec; `cap` bounds the one-by-one way of a
// kernel without close_range's flag.
void cloexec_range(unsigned lo, unsigned hi, unsigned cap) {
  if (lo > hi) return;
  if (syscall(SYS_close_range, lo, hi, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (unsigned fd = lo; fd <= hi && fd < cap; ++fd) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// In the child between fork and exec: system calls only (another thread
// of zerka may have held a lock of the C library at the fork).
void restore_given_state() {
  const given_state& g = g_given;
  if (!g.taken) return;
  for (int sig = 1; sig < NSIG; ++sig)
    if (g.has_act[sig]) sigaction(sig, &g.act[sig], nullptr);
  for (int r = 0; r < RLIM_NLIMITS; ++r)
    if (g.has_lim[r]) setrlimit(static_cast<__rlimit_resource>(r), &g.lim[r]);
  // Every descriptor but those given is closed at the exec.
  const unsigned cap = 1u << 20;
  unsigned lo = 0;
  for (int fd : g.fds) {
    if (static_cast<unsigned>(fd) > lo) cloexec_range(lo, static_cast<unsigned>(fd) - 1, cap);
    lo = static_cast<unsigned>(fd) + 1;
  }
  cloexec_range(lo, ~0u, cap);
  sigprocmask(SIG_SETMASK, &g.mask, nullptr);
}

}  // namespace

void take_given_state() {
  given_state& g = g_given;
  // The descriptors, before zerka opens any.
  bool closed[3] = {};
  for (int fd = 0; fd < 3; ++fd) closed[fd] = fcntl(fd, F_GETFD) < 0 && errno == EBADF;
  g.fds.clear();
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (*end || end == e->d_name || fd == dirfd(d)) continue;
      g.fds.push_back(static_cast<int>(fd));
    }
    closedir(d);
  } else {
    for (int fd = 0; fd < 1024; ++fd)
      if (fcntl(fd, F_GETFD) >= 0) g.fds.push_back(fd);
  }
  std::sort(g.fds.begin(), g.fds.end());
  // A closed standard descriptor would be the next one zerka opens (a
  // memory file at 1 got the trace written into it): each is held on
  // /dev/null. The lowest free descriptor is the one opened, in this order.
  for (int fd = 0; fd < 3; ++fd)
    if (closed[fd]) {
      const int n = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (n >= 0 && n != fd) {
        dup3(n, fd, O_CLOEXEC);
        close(n);
      }
    }
  for (int sig = 1; sig < NSIG; ++sig) g.has_act[sig] = sigaction(sig, nullptr, &g.act[sig]) == 0;
  sigprocmask(SIG_SETMASK, nullptr, &g.mask);
  for (int r = 0; r < RLIM_NLIMITS; ++r) g.has_lim[r] = getrlimit(static_cast<__rlimit_resource>(r), &g.lim[r]) == 0;
  g.taken = true;
}

int find_program(const std::string& name, std::string* path, std::string* why) {
  // As execvp searches, but here: the search's failed execs would be the
  // command's first records.
  auto runnable = [](const std::string& p, int* err) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) {
      *err = errno;
      return false;
    }
    if (!S_ISREG(st.st_mode) || access(p.c_str(), X_OK) != 0) {
      *err = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
      return false;
    }
    return true;
  };
  int err = ENOENT;
  if (name.find('/') != std::string::npos) {
    if (runnable(name, &err)) {
      *path = name;
      return 0;
    }
    *why = name + ": " + std::strerror(err);
    return err == ENOENT || err == ENOTDIR ? EXIT_NOT_FOUND : EXIT_NOT_RUNNABLE;
  }
  const char* env = std::getenv("PATH");
  const std::string search = env ? env : "/bin:/usr/bin";
  bool denied = false;
  for (size_t from = 0;;) {
    const size_t colon = search.find(':', from);
    std::string dir = search.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    const std::string p = (dir.empty() ? "." : dir) + "/" + name;
    if (!name.empty() && runnable(p, &err)) {
      *path = p;
      return 0;
    }
    denied |= err == EACCES;
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  if (denied) {
    *why = name + ": found in PATH but not executable";
    return EXIT_NOT_RUNNABLE;
  }
  *why = name + ": command not found (PATH=" + search + ")";
  return EXIT_NOT_FOUND;
}

bool start_stopped(const std::string& program, const std::vector<std::string>& cmd, bool die_with_zerka, child* c,
                   std::string* why) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::vector<char*> argv;
  for (const std::string& s : cmd) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    close(err[0]);
    close(err[1]);
    return false;
  }
  if (pid == 0) {
    // Killed with zerka, whenever it dies, stopped or not: a command left
    // behind would run on untraced (or stay stopped forever). A parent
    // already gone before the request is seen by the check after it.
    if (die_with_zerka && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) _exit(EXIT_NOT_RUNNABLE);
    restore_given_state();
    // The child stops itself on the way out of kill: that call's return is
    // over before the capture is attached, and once continued the child's
    // next system call is the exec.
    kill(getpid(), SIGSTOP);
    execve(program.c_str(), argv.data(), environ);
    const int e = errno;
    ssize_t w = write(err[1], &e, sizeof e);
    (void)w;
    _exit(e == ENOENT ? EXIT_NOT_FOUND : EXIT_NOT_RUNNABLE);
  }
  close(err[1]);
  c->pid = pid;
  c->err_fd = err[0];
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid, &status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  if (r != pid || !WIFSTOPPED(status)) {
    *why = r == pid ? "it " + exit_text(status) + " before it started" : std::string("waitpid: ") + std::strerror(errno);
    close(c->err_fd);
    c->err_fd = -1;
    c->pid = -1;
    return false;
  }
  return true;
}

// Call after start_stopped, once the capture is attached. It blocks until the exec has succeeded
// or failed. On failure c->pid stays set, so the caller still has to reap or abandon the child.
bool release(child* c, std::string* why) {
  if (kill(c->pid, SIGCONT) != 0) {
    *why = std::string("kill: ") + std::strerror(errno);
    return false;
  }
  int e = 0;
  ssize_t n;
  while ((n = read(c->err_fd, &e, sizeof e)) < 0 && errno == EINTR) {
  }
  close(c->err_fd);
  c->err_fd = -1;
  // A full int is the errno of the failed exec, such as ENOENT for an unknown command; a read of 0
  // bytes means the exec closed the pipe.
  if (n == static_cast<ssize_t>(sizeof e)) {
    *why = std::strerror(e);
    return false;
  }
  return true;
}

// Works on a child that is still stopped, since SIGKILL needs no SIGCONT, and waits for it so that
// no zombie stays behind. Does nothing once the child has been reaped.
void abandon(child* c) {
  if (c->pid <= 0) return;
  if (c->err_fd >= 0) close(c->err_fd);
  c->err_fd = -1;
  kill(c->pid, SIGKILL);
  int status;
  while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
  }
  c->pid = -1;
}

bool reap(child* c, int* status, bool wait) {
  if (c->pid <= 0) return false;
  pid_t r;
  while ((r = waitpid(c->pid, status, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r != c->pid) return false;
  c->pid = -1;
  c->ended = true;
  c->status = *status;
  return true;
}

bool reap_tree(child* c) {
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(-1, &st, WNOHANG);
    if (r > 0) {
      if (r == c->pid) {
        c->pid = -1;
        c->ended = true;
        c->status = st;
      }
      continue;
    }
    if (r == 0) return false;
    if (errno != EINTR) return true;  // ECHILD: nothing of the tree is left
  }
}

void kill_command(child* c) {
  if (c->pid <= 0) return;
  kill(c->pid, SIGKILL);
  int st = 0;
  reap(c, &st, true);
  c->killed = true;
}

int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return args::EXIT_BAD_INPUT;
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // sigabbrev_np gives the name without its prefix, "KILL" for 9, hence the added "SIG". It
    // returns null for signals it has no name for, which are told by number.
    const char* name = sigabbrev_np(WTERMSIG(status));
    return std::string("was killed by ") + (name ? std::string("SIG") + name : "signal " + std::to_string(WTERMSIG(status)));
  }
  return "ended with status " + std::to_string(status);
}

// ---------------------------------------------------------------------------
// What the run reports.

std::string size_text(uint64_t bytes) {
  for (const auto& [unit, shift] : {std::pair{"G", 30}, std::pair{"M", 20}, std::pair{"K", 10}})
    if (bytes >= (uint64_t{1} << shift) && !(bytes & ((uint64_t{1} << shift) - 1)))
      return std::to_string(bytes >> shift) + unit;
  return std::to_string(bytes);
}

std::vector<std::string> loss_lines(const losses& l, uint32_t buffer_bytes) {
  // What a larger buffer gives, in words, with the option and a size to try.
  std::string larger;
  if (buffer_bytes < MAX_BUFFER_BYTES)
    larger = "; larger buffers hold more: -b " +
             size_text(std::min<uint64_t>(uint64_t{buffer_bytes} * 4, MAX_BUFFER_BYTES)) + " (now " +
             size_text(buffer_bytes) + ")";
  else
    larger = "; the buffers are at their largest (-b " + size_text(buffer_bytes) +
             "): capture fewer calls (-e trace=SET) or less payload (-s N)";
  const struct {
    const std::vector<uint64_t>* per_cpu;
    std::string why;
  } kinds[] = {
      {&l.bpf, "the BPF ring buffer was full (bpf_lost): zerka read records more slowly than the programs wrote them" + larger},
      {&l.ring_full, "the engine's ring was full (dr_buf): zerka read records more slowly than they were played" + larger},
      {&l.unreadable, "the call's user memory could not be read (dr_pf)"},
      {&l.busy, "the CPU was already recording another record (pr)"},
  };
  std::vector<std::string> lines;
  for (const auto& k : kinds) {
    uint64_t lost = 0;
    std::string where;
    for (size_t cpu = 0; cpu < k.per_cpu->size(); ++cpu) {
      const uint64_t n = (*k.per_cpu)[cpu];
      if (!n) continue;
      lost += n;
      where += (where.empty() ? "" : ", ") + std::string("cpu ") + std::to_string(cpu) + " " + std::to_string(n);
    }
    if (lost) lines.push_back("lost " + std::to_string(lost) + " events on " + where + ": " + k.why);
  }
  return lines;
}

// ---------------------------------------------------------------------------
// Stopping.

namespace {
// A handler may safely write an object of this type; 0 means no stop was asked for, and a later
// signal overwrites an earlier one.
volatile sig_atomic_t g_stop_signal = 0;
void on_stop(int sig) { g_stop_signal = sig; }
}  // namespace

void catch_stop_signals() {
  struct sigaction sa{};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocking wait returns at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a closed output is a write error, told as one
  signal(SIGCHLD, SIG_DFL);  // given ignored, the command's status would be lost
  // Given blocked, they could not stop zerka (the command gets its mask back).
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

int stop_signal() { return g_stop_signal; }

}  // namespace live_cmd

int cmd_capture(int argc, char** argv) {
  live_cmd::options o;
  int r = live_cmd::parse_options(argc, argv, &o, live_cmd::host_syscall_nr);
  if (r >= 0) return r;
  for (const std::string& w : o.warnings) std::fprintf(stderr, "zerka capture: %s\n", w.c_str());
  // What the command line alone tells is told before anything is probed or
  // loaded.
  if (const std::string why = live_cmd::output_problem(o); !why.empty()) return args::usage_error("capture", why);
  const std::vector<std::string> missing = live_cmd::missing_requirements();
  for (const std::string& m : missing) std::fprintf(stderr, "zerka capture: %s\n", m.c_str());
  if (!missing.empty()) return args::EXIT_USAGE;
  if (!o.cmd.empty()) {
    std::string why;
    if (int st = live_cmd::find_program(o.cmd[0], &o.program, &why)) {
      std::fprintf(stderr, "zerka capture: %s\n", why.c_str());
      return st;
    }
  }
  return live_cmd::run(o);
}
