// The scenario's timeline: `at TIME [cpu=N] [repeat=N every=DUR] VERB ...`,
// one parse function per verb, each making one step.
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

// ---------------------------------------------------------------------------
// Timeline: at TIME [cpu=N] [repeat=N every=DUR] VERB ...

struct verb_ctx {
  parser& p;
  const tokens& t;
  size_t from;  // first token after the verb
  // The step d_at is building. A verb's parser fills in the body alone; line, time and CPU come
  // from d_at.
  step* st;
};

// Looks the name up among the consumers known so far. Lines are handled in file order, so a
// consumer's line has to come before the steps that name it. The step keeps the index, not the
// name.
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
    // Starts at 1 because 0 in pipe_ino means that the number is handed out.
    if (!want_int(p, std::string(what) + " ino", o.value, 1, INT64_MAX, &v)) return false;
    s->pipe_ino = static_cast<uint64_t>(v);
    return true;
  }
  if (o.key == "pidns_of") return want_tid(p, std::string(what) + " pidns_of", o.value, &s->pidns_of);
  return p.fail(std::string(what) + ": unexpected option '" + o.key + "'");
}

// TID NR|NAME ARG... [= RET] [ino=N]
bool v_syscall_common(verb_ctx& c, syscall_step::part_t part, const char* what) {
  // Reads the thread and the call, then walks the rest once: options with a key may stand
  // anywhere, and bare words are arguments until "=", whose next word is the result. "syscall 100
  // read 3 0 10 = 10" gives the arguments 3, 0, 10 and the result 10. Checks that need the call,
  // its result and its options together wait until the walk is over.
  parser& p = c.p;
  syscall_step s;
  s.part = part;
  const tokens& t = c.t;
  size_t i = c.from;
  if (t.size() < i + 2) return p.fail(std::string(what) + ": expected a thread id and a system call");
  if (!want_tid(p, what, t[i].raw, &s.tid)) return false;
  s.nr = syscall_number(t[i + 1].raw);
  if (s.nr < 0) {
    // syscall_number gives -1 for a bad number and an unknown name alike, so the text is parsed
    // again to choose the message.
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
    // After the result another bare word is one too many, while options may still follow.
    if (have_ret) return p.fail(std::string(what) + ": expected one result after '='");
    if (t[i].raw == "=") {
      if (part == syscall_step::enter) return p.fail("sysenter: an entering system call has no result");
      // An option in this place means that the result is missing. Otherwise the next word is
      // consumed here, and the extra ++i below steps over it.
      if (i + 1 == t.size() || t[i + 1].has_key()) return p.fail(std::string(what) + ": expected one result after '='");
      if (!parse_result(t[i + 1].raw, &s.ret))
        return p.fail(std::string(what) + ": '" + t[i + 1].raw + "' is not a result (a number or -ENAME)");
      have_ret = true;
      ++i;
      continue;
    }
    // Tested before the store, so nargs never passes 6 and the index stays within args.
    if (s.nargs == 6) return p.fail(std::string(what) + ": more than 6 arguments");
    int64_t v;
    // Arguments take the same forms as results, so -ENAME works here too. A negative value is kept
    // as its 64-bit pattern: -1 becomes 0xffffffffffffffff.
    if (!parse_result(t[i].raw, &v)) return p.fail(std::string(what) + ": argument '" + t[i].raw + "' is not a number");
    s.args[s.nargs++] = static_cast<uint64_t>(v);
  }
  if (!have_ret && part != syscall_step::enter)
    return p.fail(std::string(what) + ": missing '= RESULT'");
  // Checked after the walk because ino= may be written before the result it depends on.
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
    // args[1] is the nstype argument of setns; when the line leaves it out it is 0 and passes.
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
    // The comma expression stores 0, which stands for the idle task, and then returns true.
    if (x->raw == "idle") return *out = 0, true;
    return want_tid(c.p, "switch", x->raw, out);
  };
  if (!tid_or_idle(pos[0], &s.prev) || !tid_or_idle(pos[1], &s.next)) return false;
  // Refuses idle to idle as well, since both are 0 by now.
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
  // 0 is signal_number's failure value, so a signal written as 0 is refused as unknown.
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
bool parse_clone_flags(std::string_view v, uint64_t* out) {
  // Names stand without the prefix because the loop strips it. Flags are looked up before signals,
  // so "IO" is CLONE_IO while "SIGIO" is the signal.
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
  // With <= an empty value, or a '|' at the end, still yields one empty name, which is then
  // refused.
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
      // The low byte has room for one signal number; or-ing in a second would make a different
      // number, so it is refused. "CLONE_VM|SIGCHLD" becomes 0x100 | 17 = 0x111.
      if (sig <= 0 || (flags & 0xff)) return false;
      bit = static_cast<uint64_t>(sig);
    }
    flags |= bit;
    pos = end + 1;
  }
  *out = flags;
  return true;
}

// Reads the two thread ids, then the options, and settles the flags last. Either the word "thread"
// or flags= may say what kind of child is made; without flags= a default set is chosen, and the
// combinations are checked on the final flags.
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
  // From here on the flags decide: flags=VM|SIGHAND|THREAD makes a thread without the word
  // "thread".
  s.thread = (s.flags & abi::CLONE_THREAD_) != 0;
  // What the kernel's clone refuses (-EINVAL).
  if ((s.flags & abi::CLONE_THREAD_) && !(s.flags & abi::CLONE_SIGHAND_))
    return c.p.fail("fork flags: CLONE_THREAD needs CLONE_SIGHAND");
  // Together with the test above, this means that a thread has to have both CLONE_SIGHAND and
  // CLONE_VM.
  if ((s.flags & abi::CLONE_SIGHAND_) && !(s.flags & abi::CLONE_VM_))
    return c.p.fail("fork flags: CLONE_SIGHAND needs CLONE_VM");
  if ((s.flags & abi::CLONE_NEWPID_) && (s.flags & (abi::CLONE_THREAD_ | abi::CLONE_PARENT_)))
    return c.p.fail("fork flags: CLONE_NEWPID goes with neither CLONE_THREAD nor CLONE_PARENT");
  c.st->body = std::move(s);
  return true;
}

// arg= and env= may be repeated and are collected in the order written, with a flag that records
// that the line gave its own list. The remaining keys are offered to exe_option, which fills in
// the description of the program file.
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
      // The kernel's comm field has 16 bytes, the last of them for the NUL.
      if (o.value.empty() || o.value.size() > 15) return c.p.fail("exec comm: 1 to 15 characters");
      s.comm = o.value;
    } else {
      // exe_option answers in two ways: a false result ends the line, while handled left false
      // means the key is not one of its own and goes to the unknown-option error.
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
      // An exit status is one byte, hence 0 to 255.
      if (!want_int(c.p, "exit code", o->value, 0, 255, &v)) return false;
      s.code = static_cast<int32_t>(v);
    } else if (o->key == "signal") {
      s.sig = signal_number(o->value);
      if (s.sig == 0) return c.p.fail("exit signal: unknown signal '" + o->value + "'");
    } else {
      return unknown_option(c.p, "exit", *o);
    }
  }
  // Tested after the options because signal= is read later than the bare word core.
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
  // The bound is the CPU count held when this line is read: with the default of 4, CPUs 0 to 3.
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
  // The tokens append to one list, so the settings keep the order they are written in. A token
  // with a key goes to parse_setting, a bare word to setting_flag.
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
  // max starts at UINT64_MAX, so without max= the read is in effect unbounded.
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
  // cpu starts at -1, which stands for all devices; device= narrows it to one.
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
  // Needed because the default 0 of cpu is also a valid device, so the value cannot show that
  // device= is missing.
  bool dev_given = false;
  for (const token* o : opts) {
    if (!plain_op(c.p, "poke", *o)) return false;
    int64_t v;
    if (o->key == "device") {
      if (!want_int(c.p, "poke device", o->value, 0, c.p.sc->machine.cpus - 1, &v)) return false;
      s.cpu = static_cast<int>(v);
      dev_given = true;
    } else if (o->key == "head" || o->key == "tail") {
      // Read into 64 bits so that the whole unsigned 32-bit range fits before the cast. Whether
      // head or tail was given is kept in flags of its own, because 0 is a valid value for both.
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
  // parse_mem gets the index of the word after the verb and reads the rest of the line from there.
  mem_step s;
  if (!parse_mem(c.p, c.t, c.from, &s.op)) return false;
  c.st->body = std::move(s);
  return true;
}

// One row of the verb table: d_at finds it by name and holds the line's cpu= and repeat= against
// the two flags before it calls parse. A verb with a new kind of step also needs its type in
// step_body.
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

}  // namespace

// Reads the time, the options up to the first bare word and the verb, checks the limits, and lets
// the verb's parser build one step, which is stored repeat times. A time before last_t is refused,
// so appending keeps the steps in time order without a sort.
bool d_at(parser& p, const tokens& t) {
  if (t.size() < 3) return p.fail("at: expected a time and an action");
  uint64_t when;
  const std::string& ts = t[1].raw;
  // A leading + counts from the previous step: after a step at 1s, +250ms is 1.25s.
  const bool rel = !ts.empty() && ts[0] == '+';
  if (t[1].has_key() || !parse_duration(rel ? std::string_view(ts).substr(1) : std::string_view(ts), &when))
    return p.fail("at: '" + ts + "' is not a time (like 1.5s, 250ms, 10us, 7ns, or +10us after the previous step)");
  if (rel) {
    // Written as a subtraction so that the sum below cannot wrap. The times stored in last_t at
    // the end of this function stay within 2^62, so the difference does not fall below zero.
    if (when > (1ull << 62) - p.last_t) return p.fail("at: time out of range");
    when += p.last_t;
  }
  if (when > (1ull << 62)) return p.fail("at: time out of range");
  // Equal times pass: several steps may share one instant and then keep their order in the file.
  if (when < p.last_t) return p.fail("at: time goes backwards (the previous step is later)");
  int cpu = 0;
  bool cpu_given = false;
  uint64_t repeat = 1, every = 0;
  bool every_given = false;
  size_t i = 2;
  // Ends at the first token without a key, which is the verb. Options after the verb belong to the
  // verb's own parser.
  for (; i < t.size() && t[i].has_key(); ++i) {
    const token& o = t[i];
    if (!plain_op(p, "at", o)) return false;
    int64_t v;
    if (o.key == "cpu") {
      if (!want_int(p, "at cpu", o.value, 0, p.sc->machine.cpus - 1, &v)) return false;
      cpu = static_cast<int>(v);
      cpu_given = true;
    } else if (o.key == "repeat") {
      // Bounding repeat here also keeps the sum with steps.size() below from wrapping.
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
  // An explicit repeat=1 is refused together with every= as well.
  if (every_given && repeat == 1) return p.fail("at: every= needs repeat=");
  const verb_entry* v = nullptr;
  for (const verb_entry& e : g_verbs)
    if (t[i].raw == e.name) v = &e;
  if (!v) return p.fail("at: unknown action '" + t[i].raw + "'");
  if (cpu_given && !v->on_cpu) return p.fail(std::string(v->name) + ": takes no cpu=");
  if (p.sc->steps.size() + repeat > MAX_STEPS) return p.fail("at: more than 250000 timeline steps");
  if (repeat > 1 && !v->repeatable)
    return p.fail(std::string(v->name) + ": cannot be repeated");
  // Asks by division whether (repeat - 1) * every fits between the first time and 2^62, since the
  // product itself could wrap; every > 0 keeps the divisor from being zero. With repeat=3
  // every=10us at 1s the copies fall at 1s, 1.00001s and 1.00002s.
  if (repeat > 1 && every > 0 && (repeat - 1) > ((1ull << 62) - when) / every) return p.fail("at: time out of range");
  step st;
  st.line = p.line;
  st.t_ns = when;
  st.cpu = cpu;
  verb_ctx c{p, t, i + 1, &st};
  // The verb is parsed once and before anything is stored, so a bad line leaves the steps and
  // last_t as they were.
  if (!v->parse(c)) return false;
  for (uint64_t k = 0; k < repeat; ++k) {
    // Without every= the copies all get the same time.
    st.t_ns = when + k * every;
    p.sc->steps.push_back(st);
  }
  // This is the time of the last copy, not the first: the next step has to come at or after it,
  // and a + time counts from it.
  p.last_t = p.sc->steps.back().t_ns;
  return true;
}

}  // namespace scenario::parsing
