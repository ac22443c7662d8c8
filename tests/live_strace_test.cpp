// zerka capture against strace: each workload runs once under
// `strace -f -yy -s 64` and once under `zerka capture --snaplen 64`, and the
// two are compared thread by thread, in order. A new workload is one line of
// g_workloads.
//
// What is compared, and the rules for what legitimately differs between two
// runs of one program (each a rule over every call, never a case):
// - Threads are matched by their place in the process tree (the root, then
//   the nth child a thread made), never by id; so a fork or clone one side
//   missed shows as threads that do not match.
// - The calls of g_calls, in order per thread: the result (an error by its
//   number) and the arguments the table names: descriptors, paths, flags as
//   a set of names, lengths, the payload's first bytes (the workload's
//   snapshot length, 64 unless it says), exec arguments. A call the table
//   names with no arguments (the ones zerka records as the generic event)
//   is compared by its name and place.
//   A result the tracer prints in hex is an address: only whether it failed
//   is compared. Calls outside the table are not compared. Flags are
//   compared on the names the record's encoding has (it has no O_NOCTTY,
//   for one).
// - Strings (paths, exec arguments) are compared to their first snapshot
//   length of bytes: strace -s shows no more.
// - Reads on one descriptor in a row are one read: the same bytes come in
//   chunks that depend on timing (a pipe), so their total and the first
//   bytes of what they read are compared.
// - Signals are compared per thread in order among themselves, not where
//   they fall among the calls: when a signal is taken depends on timing, and
//   so does whether a signal sent twice is taken twice (a standard signal
//   pending twice is taken once): one in a row is as good as several. The
//   return from a handler (rt_sigreturn) belongs with its signal: a signal
//   is compared as handled or not. Its sender is to be compared by its
//   place in the tree (not for a child's end, SIGCHLD, whose sender is
//   whichever child's end was taken first) once a handled signal's sender
//   is recorded: today a kill's handled signal reads spid=0 (SENDERS).
// - How each thread ended (exit status or the signal that killed it).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "schema/event_schema.h"
#include "schema/syscall_table_x86_64.h"
#include "schema/value_names.h"
#include "tests/support/live_harness.h"

namespace {

using namespace live_harness;

// The programs, as a user types them, and the payload bytes both keep
// (strace -s, zerka --snaplen).
struct workload {
  std::vector<std::string> cmd;
  size_t snaplen = 64;
};
const std::vector<workload> g_workloads = {
    {{"/bin/sh", "-c", "cat /etc/hostname | /usr/bin/head -c 3 >/dev/null; echo done >/dev/null"}},
    {{"/bin/ls", "-la", "/etc/hostname", "/nonexistent"}},
    {{"/bin/dd", "if=/etc/passwd", "of=/dev/null", "bs=100", "count=3", "status=none"}},
    {{"/usr/bin/find", "/etc/ssl", "-maxdepth", "1", "-name", "*.cnf"}},
    {{"/bin/sh", "-c", "trap 'echo trapped >/dev/null' USR1; kill -USR1 $$; /bin/true"}},
    {{LIVE_CALLS, "migrate", "2"}},
    {{"/bin/sh", "-c", "echo hello-world >/dev/null; /bin/cat /etc/hostname >/dev/null"}, 5},
    {{"/bin/sh", "-c", "/bin/true; kill -TERM $$; echo never"}},
    {{LIVE_CALLS, "http"}},
    {{"/bin/cp", "/etc/hostname", "/dev/null"}},
    // The command starts as zerka was started (sort sets a SIGPIPE handler
    // only where it is not ignored), a bare name is found in PATH before the
    // command starts, and a descendant that outlives the command is followed:
    {{"/bin/sh", "-c", "/bin/sort /etc/passwd | /usr/bin/wc -l >/dev/null"}},
    {{"ls", "/etc/hostname"}},
    {{"/bin/sh", "-c", "(sleep 0.3; cat /etc/hostname) & echo parent-done"}},
};

void PrintTo(const workload& w, std::ostream* os) {
  for (const std::string& a : w.cmd) *os << a << ' ';
  *os << "(snaplen " << w.snaplen << ")";
}

// The workload's snapshot length: payloads and strings are compared to it.
size_t SNAPLEN = 64;

enum class arg { fd, path, flags, num, bytes, argv };
struct arg_rule {
  size_t strace_index;  // the argument's place in strace's line
  const char* param;    // zerka's parameter
  arg kind;
};
struct call_rule {
  const char* strace_name;
  const char* zerka_name;
  std::vector<arg_rule> args;
};

// The calls compared, with the arguments each side records.
const std::vector<call_rule> g_calls = {
    {"read", "read", {{0, "fd", arg::fd}, {1, "data", arg::bytes}}},
    {"write", "write", {{0, "fd", arg::fd}, {1, "data", arg::bytes}, {2, "size", arg::num}}},
    {"pread64", "pread", {{0, "fd", arg::fd}, {1, "data", arg::bytes}, {2, "size", arg::num}, {3, "pos", arg::num}}},
    {"openat", "openat", {{0, "dirfd", arg::fd}, {1, "name", arg::path}, {2, "flags", arg::flags}}},
    {"close", "close", {{0, "fd", arg::fd}}},
    {"access", "access", {{0, "name", arg::path}}},
    {"newfstatat", "newfstatat", {{0, "dirfd", arg::fd}, {1, "path", arg::path}}},
    {"execve", "execve", {{0, "filename", arg::path}, {1, "args", arg::argv}}},
    {"dup2", "dup2", {{0, "oldfd", arg::fd}, {1, "newfd", arg::fd}}},
    {"mmap", "mmap", {{1, "length", arg::num}, {4, "fd", arg::fd}}},
    {"munmap", "munmap", {{1, "length", arg::num}}},
    {"mprotect", "mprotect", {{1, "length", arg::num}}},
    {"lseek", "lseek", {{0, "fd", arg::fd}, {1, "offset", arg::num}}},
    {"getdents64", "getdents64", {{0, "fd", arg::fd}}},
    {"prlimit64", "prlimit", {}},
    {"arch_prctl", "syscall:arch_prctl", {}},
    {"set_tid_address", "syscall:set_tid_address", {}},
    {"set_robust_list", "syscall:set_robust_list", {}},
    {"rseq", "syscall:rseq", {}},
    {"getpid", "syscall:getpid", {}},
    {"getppid", "syscall:getppid", {}},
    {"rt_sigaction", "syscall:rt_sigaction", {}},
    {"getrandom", "syscall:getrandom", {}},
    {"sched_setaffinity", "syscall:sched_setaffinity", {}},
    {"kill", "kill", {}},
};

const call_rule* rule_of(const std::string& name, bool strace) {
  for (const call_rule& c : g_calls)
    if (name == (strace ? c.strace_name : c.zerka_name)) return &c;
  return nullptr;
}

bool makes_child(const std::string& name) {
  return name == "clone" || name == "clone3" || name == "fork" || name == "vfork";
}

// Places threads in the tree: a thread's key is its parent's key and the
// number of children the parent had made before it. A child may run before
// its parent's call returns, so every parent is told before any key is asked.
struct tree {
  int64_t root = 0;
  std::map<int64_t, std::pair<int64_t, int>> parent;  // child: parent, its number
  std::map<int64_t, int> made;
  void child(int64_t p, int64_t kid) { parent[kid] = {p, made[p]++}; }
  std::string of(int64_t tid) const {
    if (tid == root) return "root";
    auto it = parent.find(tid);
    if (it == parent.end()) return "unplaced " + std::to_string(tid);
    return of(it->second.first) + "." + std::to_string(it->second.second);
  }
};

// One side's view of a run: per thread (by its place in the tree) the calls
// compared, the signals taken, and how it ended.
struct thread_view {
  std::vector<std::string> calls, signals;
  std::string end;
};
using run_view = std::map<std::string, thread_view>;

// A call as both sides print it.
struct call {
  std::string name;
  std::string result;  // -errno, "ok" (an address), or "ok N"
  std::vector<std::string> args;
  int64_t fd = -1, total = 0;  // reads, folded by descriptor
  std::string data;
  bool read() const { return name == "read"; }
  bool failed() const { return result[0] == '-'; }
  std::string text() const {
    std::string s = name + "(";
    for (size_t i = 0; i < args.size(); ++i) s += (i ? ", " : "") + args[i];
    if (!failed() && (read() || !data.empty() || name == "write" || name == "pread"))
      s += ", data " + testing::PrintToString(data);
    if (read() && !failed()) return s + ") = total " + std::to_string(total);
    return s + ") = " + result;
  }
};

// Appends a call; a read that follows a read of the same descriptor is
// folded into it.
void add(std::vector<call>& calls, const call& c) {
  if (c.read() && !c.failed() && !calls.empty() && calls.back().read() && !calls.back().failed() &&
      calls.back().fd == c.fd) {
    call& p = calls.back();
    p.total += c.total;
    // What the reads kept, up to what one read keeps at most.
    p.data = (p.data + c.data).substr(0, std::max(SNAPLEN, p.data.size()));
    return;
  }
  calls.push_back(c);
}

void finish(run_view& v, std::map<std::string, std::vector<call>>& calls) {
  for (auto& [key, cs] : calls)
    for (const call& c : cs) v[key].calls.push_back(c.text());
}

std::string result_of(int64_t v) { return v < 0 ? std::to_string(v) : "ok " + std::to_string(v); }

// A string as compared: its first SNAPLEN bytes, quoted.
std::string cut_quoted(const std::string& s) { return testing::PrintToString(s.substr(0, SNAPLEN)); }

// Whether signals are compared with their senders; see the rules above.
constexpr bool SENDERS = false;

// "SIGUSR1 from root": a signal and, but for SIGCHLD, its sender's place
// (none for one the kernel sent).
std::string signal_text(const tree& t, const std::string& sig, int64_t sender) {
  if (!SENDERS || sig == "SIGCHLD") return sig;
  return sig + " from " + (sender > 0 ? t.of(sender) : std::string("the kernel"));
}

void add_signal(thread_view& t, const std::string& sig) {
  if (t.signals.empty() || t.signals.back() != sig) t.signals.push_back(sig);
}

// A return from a signal handler: the last signal was handled.
void handled(thread_view& t) {
  const std::string mark = " handled";
  if (t.signals.empty()) return t.signals.push_back("a handler's return without a signal");
  std::string& last = t.signals.back();
  if (last.size() > mark.size() && last.compare(last.size() - mark.size(), mark.size(), mark) == 0) return;
  last += mark;
  if (t.signals.size() > 1 && t.signals[t.signals.size() - 2] == last) t.signals.pop_back();
}

// The names the records' flag table of that event's parameter has.
bool zerka_names_flag(const char* event, const char* param, const std::string& flag) {
  for (const event_desc& d : g_event_info) {
    if (std::strncmp(d.name, event, PPM_NAME_LEN) != 0) continue;
    for (uint32_t i = 0; i < d.nparams; ++i) {
      if (std::strncmp(d.params[i].name, param, PPM_NAME_LEN) != 0 || !d.params[i].info) continue;
      for (const name_value* n = static_cast<const name_value*>(d.params[i].info); n->name; ++n)
        if (flag == n->name) return true;
    }
  }
  return false;
}

// A flag set in name order, of the names the records can carry.
std::string flag_set(const std::string& s, const char* event, const char* param) {
  std::vector<std::string> parts;
  std::stringstream in(s);
  for (std::string p; std::getline(in, p, '|');)
    if (zerka_names_flag(event, param, p)) parts.push_back(p);
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "|") + p;
  return out;
}

// ---------------------------------------------------------------------------
// strace's side.

// A C string as strace prints it, decoded (a "..." after it is dropped).
std::string unquote(const std::string& s) {
  if (s.empty() || s[0] != '"') return s;
  std::string out;
  for (size_t i = 1; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    const char e = s[++i];
    if (e == 'n') out += '\n';
    else if (e == 't') out += '\t';
    else if (e == 'r') out += '\r';
    else if (e == 'v') out += '\v';
    else if (e == 'f') out += '\f';
    else if (e == 'x') {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else if (e >= '0' && e <= '7') {
      size_t n = 0;
      int v = 0;
      while (n < 3 && s[i + n] >= '0' && s[i + n] <= '7') v = v * 8 + (s[i + n++] - '0');
      out += static_cast<char>(v);
      i += n - 1;
    } else {
      out += e;
    }
  }
  return out;
}

// The top-level arguments of `a, "b,c", [d, e], {f}, 3</a,b>`.
std::vector<std::string> split_args(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      cur += c;
      if (c == '\\' && i + 1 < s.size()) cur += s[++i];
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '<' && i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1]))) {
      // What -yy says a descriptor is, up to the '>' that ends it (a socket's
      // "1->2" has one inside).
      size_t j = i + 1;
      while (j < s.size() && !(s[j] == '>' && (j + 1 == s.size() || std::strchr(",]}) ", s[j + 1])))) ++j;
      cur += s.substr(i, j + 1 - i);
      i = j;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '[' || c == '{' || c == '(') ++depth;
    if (c == ']' || c == '}' || c == ')') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      while (i + 1 < s.size() && s[i + 1] == ' ') ++i;
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

int64_t errno_number(const std::string& name) {
  for (int e = 1; e < 200; ++e)
    if (const char* n = strerrorname_np(e); n && name == n) return e;
  return 0;
}

// A descriptor without the path -yy adds: "3</etc/passwd>" is 3.
int64_t fd_of(const std::string& s) {
  return s.rfind("AT_FDCWD", 0) == 0 ? -100 : std::strtoll(s.c_str(), nullptr, 10);
}

std::string strace_arg(const std::string& a, const call_rule& c, const arg_rule& r) {
  switch (r.kind) {
    case arg::fd: return std::to_string(fd_of(a));
    case arg::path: return cut_quoted(unquote(a));
    case arg::flags: return flag_set(a, c.zerka_name, r.param);
    case arg::num: return std::to_string(std::strtoll(a.c_str(), nullptr, 0));
    case arg::bytes: return "";
    case arg::argv: {
      std::string out;
      for (const std::string& w : split_args(a.size() >= 2 ? a.substr(1, a.size() - 2) : a))
        out += cut_quoted(unquote(w)) + " ";
      return out;
    }
  }
  return a;
}

struct strace_line {
  int64_t tid;
  std::string rest;  // after the thread id; an unfinished call joined with its resumption
};

std::vector<strace_line> strace_lines(const std::string& log) {
  std::vector<strace_line> out;
  std::map<int64_t, std::string> unfinished;
  std::istringstream in(log);
  const std::string unf = " <unfinished ...>";
  for (std::string line; std::getline(in, line);) {
    char* end = nullptr;
    const int64_t tid = std::strtoll(line.c_str(), &end, 10);
    if (end == line.c_str()) continue;
    std::string rest = end;
    rest.erase(0, rest.find_first_not_of(' '));
    if (rest.size() > unf.size() && rest.compare(rest.size() - unf.size(), unf.size(), unf) == 0) {
      unfinished[tid] = rest.substr(0, rest.size() - unf.size());
      continue;
    }
    if (rest.rfind("<... ", 0) == 0) {
      const size_t r = rest.find(" resumed>");
      if (r == std::string::npos) continue;
      rest = unfinished[tid] + rest.substr(r + 9);
      unfinished.erase(tid);
    }
    out.push_back({tid, rest});
  }
  return out;
}

// "name(args) = result" into its parts; false for any other line.
bool split_call(const std::string& rest, std::string* name, std::string* res, std::vector<std::string>* args) {
  if (rest.rfind("--- ", 0) == 0 || rest.rfind("+++ ", 0) == 0) return false;
  // The result is aligned to a column: ")    = 0".
  const size_t open = rest.find('(');
  const size_t eq = rest.rfind(" = ");
  if (open == std::string::npos || eq == std::string::npos) return false;
  const size_t close = rest.find_last_not_of(' ', eq);
  if (close == std::string::npos || rest[close] != ')' || close < open) return false;
  *name = rest.substr(0, open);
  *res = rest.substr(eq + 3);
  if (args) *args = split_args(rest.substr(open + 1, close - open - 1));
  return true;
}

run_view strace_view(const std::string& log, std::string* why) {
  run_view v;
  const std::vector<strace_line> lines = strace_lines(log);
  if (lines.empty()) return v;
  tree t;
  t.root = lines[0].tid;
  for (const strace_line& l : lines) {
    std::string name, res;
    if (split_call(l.rest, &name, &res, nullptr) && makes_child(name) && std::isdigit(static_cast<unsigned char>(res[0])))
      t.child(l.tid, std::strtoll(res.c_str(), nullptr, 10));
  }
  std::map<std::string, std::vector<call>> calls;
  for (const strace_line& l : lines) {
    const std::string& rest = l.rest;
    const std::string key = t.of(l.tid);
    thread_view& tv = v[key];
    if (rest.rfind("--- ", 0) == 0) {
      const size_t pid = rest.find("si_pid=");
      add_signal(tv, signal_text(t, rest.substr(4, rest.find(' ', 4) - 4),
                                 pid == std::string::npos ? 0 : std::strtoll(rest.c_str() + pid + 7, nullptr, 10)));
      continue;
    }
    if (rest.rfind("+++ ", 0) == 0) {
      const size_t by = rest.find("by ");
      tv.end = rest.find("exited with ") != std::string::npos
                   ? "exit " + std::to_string(std::strtol(rest.c_str() + rest.find("with ") + 5, nullptr, 10))
                   : "killed by " + rest.substr(by + 3, rest.find(' ', by + 3) - by - 3);
      continue;
    }
    std::string name, res;
    std::vector<std::string> args;
    if (!split_call(rest, &name, &res, &args)) continue;
    if (name == "rt_sigreturn") {
      handled(tv);
      continue;
    }
    const call_rule* rule = rule_of(name, true);
    if (!rule || res[0] == '?') continue;
    call c;
    c.name = rule->zerka_name;
    if (c.name.rfind("syscall:", 0) == 0) {
      // The generic event carries no result.
      c.result = "untold";
      add(calls[key], c);
      continue;
    }
    if (res.rfind("-1 ", 0) == 0)
      c.result = std::to_string(-errno_number(res.substr(3, res.find(' ', 3) - 3)));
    else if (res.rfind("0x", 0) == 0)
      c.result = "ok";
    else
      c.result = result_of(std::strtoll(res.c_str(), nullptr, 10));
    for (const arg_rule& a : rule->args) {
      if (a.strace_index >= args.size()) {
        *why = "a strace line with fewer arguments than the table says: " + rest;
        return {};
      }
      if (a.kind == arg::bytes) {
        if (!c.failed()) c.data = unquote(args[a.strace_index]).substr(0, SNAPLEN);
        continue;
      }
      c.args.push_back(strace_arg(args[a.strace_index], *rule, a));
    }
    if (c.read()) {
      c.fd = fd_of(args[0]);
      c.total = c.failed() ? 0 : std::strtoll(res.c_str(), nullptr, 10);
    }
    add(calls[key], c);
  }
  finish(v, calls);
  return v;
}

// ---------------------------------------------------------------------------
// zerka's side.

std::string bytes_of(const event& e, const char* p) { return e.raw.count(p) ? e.raw.at(p) : std::string(); }

// A number as both print it: 64 bits, signed (an unsigned offset of -60 too).
int64_t number(const event& e, const char* p) {
  const std::string t = e.at(p);
  return t[0] == '-' ? std::strtoll(t.c_str(), nullptr, 10) : static_cast<int64_t>(std::strtoull(t.c_str(), nullptr, 0));
}

std::string zerka_arg(const event& e, const arg_rule& a) {
  const std::string raw = bytes_of(e, a.param);
  switch (a.kind) {
    case arg::fd:
    case arg::num: return std::to_string(number(e, a.param));
    case arg::path: return cut_quoted(raw.substr(0, raw.find('\0')));
    case arg::flags: return flag_set(e.at(a.param), e.name.c_str(), a.param);
    case arg::bytes: return "";
    case arg::argv: {
      // argv[0] is exe; the others are args, each ended by a NUL.
      const std::string exe = bytes_of(e, "exe");
      std::string out = cut_quoted(exe.substr(0, exe.find('\0'))) + " ";
      std::stringstream in(raw);
      for (std::string w; std::getline(in, w, '\0');) out += cut_quoted(w) + " ";
      return out;
    }
  }
  return "";
}

std::string signal_name(int64_t sig) {
  const char* n = sigabbrev_np(static_cast<int>(sig));
  return n ? std::string("SIG") + n : std::to_string(sig);
}

// The host's name of a native call number (capture runs the host's target).
const char* host_call_name(uint64_t nr) {
#if defined(__x86_64__)
  return syscall_name_x86_64(nr);
#else
  return syscall_name(nr);
#endif
}

run_view zerka_view(const std::vector<event>& events, int64_t root) {
  run_view v;
  tree t;
  t.root = root;
  for (const event& e : events)
    if (!e.enter && makes_child(e.name) && e.num("res") > 0) t.child(e.tid, e.num("res"));
  std::map<std::string, std::vector<call>> calls;
  for (const event& e : events) {
    const std::string key = t.of(e.tid);
    thread_view& tv = v[key];
    if (e.name == "signaldeliver") {
      add_signal(tv, signal_text(t, signal_name(e.num("sig")), e.num("spid")));
      continue;
    }
    if (e.name == "procexit") {
      tv.end = e.num("sig") ? "killed by " + signal_name(e.num("sig")) : "exit " + std::to_string(e.num("ret"));
      continue;
    }
    if (e.enter) continue;
    // The generic event by the host's name of its call.
    const char* native = e.name == "syscall" ? host_call_name(static_cast<uint64_t>(e.num("nativeID"))) : nullptr;
    const std::string name = native ? std::string("syscall:") + native : e.name;
    if (name == "syscall:rt_sigreturn") {
      handled(tv);
      continue;
    }
    const call_rule* rule = rule_of(name, false);
    if (!rule) continue;
    call c;
    c.name = rule->zerka_name;
    if (native) {
      c.result = "untold";
      add(calls[key], c);
      continue;
    }
    const char* res_name = e.has("res") ? "res" : "fd";
    const int64_t res = e.num(res_name);
    const bool address = e.at(res_name).rfind("0x", 0) == 0;
    c.result = res < 0 ? std::to_string(res) : address ? "ok" : result_of(res);
    for (const arg_rule& a : rule->args) {
      if (a.kind == arg::bytes) {
        if (res >= 0) c.data = bytes_of(e, a.param);  // all the record kept: no more than strace shows
        continue;
      }
      c.args.push_back(zerka_arg(e, a));
    }
    if (c.read()) {
      c.fd = e.num("fd");
      c.total = res < 0 ? 0 : res;
    }
    add(calls[key], c);
  }
  finish(v, calls);
  return v;
}

// ---------------------------------------------------------------------------

// The first difference of two sequences, with the items around it.
std::string first_difference(const std::vector<std::string>& s, const std::vector<std::string>& z) {
  size_t i = 0;
  while (i < s.size() && i < z.size() && s[i] == z[i]) ++i;
  if (i == s.size() && i == z.size()) return "";
  std::string out = "at item " + std::to_string(i) + " (strace " + std::to_string(s.size()) + ", zerka " +
                    std::to_string(z.size()) + ")\n";
  for (size_t k = i >= 2 ? i - 2 : 0; k < i + 3; ++k) {
    out += "  strace: " + (k < s.size() ? s[k] : std::string("-")) + "\n";
    out += "  zerka:  " + (k < z.size() ? z[k] : std::string("-")) + "\n";
  }
  return out;
}

std::string why_no_strace() {
  if (!why_not().empty()) return why_not();
  if (access("/usr/bin/strace", X_OK) != 0) return "strace is not installed (scripts/deps.sh installs it)";
  return "";
}

class LiveStrace : public testing::TestWithParam<workload> {
 protected:
  void SetUp() override {
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
  }
  scratch_dir dir;
};

TEST_P(LiveStrace, AgreesWithStrace) {
  const std::vector<std::string>& cmd = GetParam().cmd;
  SNAPLEN = GetParam().snaplen;
  std::vector<std::string> st = {"/usr/bin/strace", "-f", "-yy", "-s", std::to_string(SNAPLEN),
                                 "-o", dir.path + "/strace", "--"};
  st.insert(st.end(), cmd.begin(), cmd.end());
  // strace ends as the command did: by its signal too.
  const int sst = run_program(st, dir.path + "/sout", dir.path + "/serr");
  ASSERT_TRUE(WIFEXITED(sst) || WIFSIGNALED(sst)) << slurp(dir.path + "/serr");
  // How the command ended is compared through its records too.
  run_result r = capture(dir, {"--snaplen", std::to_string(SNAPLEN)}, cmd);
  ASSERT_EQ(r.err.find("zerka capture:"), std::string::npos) << r.err;
  // Both give the command's status (strace dies of the command's signal).
  EXPECT_EQ(r.status, WIFEXITED(sst) ? WEXITSTATUS(sst) : 128 + WTERMSIG(sst)) << r.err;
  ASSERT_FALSE(r.events.empty()) << r.err;
  std::string why;
  const run_view s = strace_view(slurp(dir.path + "/strace"), &why);
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_FALSE(s.empty()) << slurp(dir.path + "/serr");
  // The command's first record is its own: its thread is the root.
  const run_view z = zerka_view(r.events, r.events[0].tid);
  std::vector<std::string> ks, kz;
  for (const auto& [k, t] : s) ks.push_back(k);
  for (const auto& [k, t] : z) kz.push_back(k);
  ASSERT_EQ(ks, kz) << "the threads differ";
  size_t compared = 0;
  for (const auto& [k, ts] : s) {
    SCOPED_TRACE("thread " + k);
    const thread_view& tz = z.at(k);
    EXPECT_EQ(first_difference(ts.calls, tz.calls), "");
    EXPECT_EQ(ts.signals, tz.signals);
    EXPECT_EQ(ts.end, tz.end);
    compared += ts.calls.size();
  }
  EXPECT_GT(compared, 5u) << "nothing much was compared";
}

std::string workload_name(const testing::TestParamInfo<workload>& info) {
  std::string n = std::to_string(info.index) + "_";
  const std::string& prog = info.param.cmd[0];
  for (char c : prog.substr(prog.rfind('/') + 1)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Workloads, LiveStrace, testing::ValuesIn(g_workloads), workload_name);

}  // namespace
