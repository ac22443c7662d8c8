// The scenario's declarations: one parse function per directive (machine,
// clock, namespaces, tasks, memory, files, sockets, consumers) and the
// table that looks them up by keyword.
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

// Checks that the positional tokens of a directive are at least `min` and at
// most `max`, and splits off the key=value options.
bool split_args(parser& p, const tokens& t, size_t from, const char* what, size_t min, size_t max,
                std::vector<const token*>* pos, std::vector<const token*>* opts) {
  // Positional words and options may be mixed in any order on the line, since each token is sorted
  // by whether it has a key. Both lists hold pointers into `t`, so they are usable only while the
  // caller's token vector lives unchanged.
  for (size_t i = from; i < t.size(); ++i) {
    if (t[i].has_key())
      opts->push_back(&t[i]);
    else
      pos->push_back(&t[i]);
  }
  // The limits count positional tokens only; options are left for the caller to check. With more
  // than `max` of them, index `max` is the first surplus token, so that is the one the message
  // quotes.
  if (pos->size() < min) return p.fail(std::string(what) + ": too few arguments");
  if (pos->size() > max) return p.fail(std::string(what) + ": unexpected '" + (*pos)[max]->raw + "'");
  return true;
}

// Both bounds are inclusive, and `*out` is written only after both tests pass, so a caller's
// default survives a failed parse. The text that was typed, not the parsed number, goes into the
// message.
bool want_int(parser& p, const std::string& what, std::string_view v, int64_t lo, int64_t hi, int64_t* out) {
  int64_t x;
  if (!parse_i64(v, &x)) return p.fail(what + ": '" + std::string(v) + "' is not a number");
  if (x < lo || x > hi)
    return p.fail(what + ": " + std::string(v) + " is out of range (" + std::to_string(lo) + " to " +
                  std::to_string(hi) + ")");
  *out = x;
  return true;
}

// Thread ids start at 1. Zero gets through only when the caller asks for it, which in these
// directives is the case for `ppid` alone.
bool want_tid(parser& p, const std::string& what, std::string_view v, int32_t* out, bool allow_zero) {
  int64_t x;
  if (!want_int(p, what, v, allow_zero ? 0 : 1, MAX_TID, &x)) return false;
  *out = static_cast<int32_t>(x);
  return true;
}

bool unknown_option(parser& p, const char* what, const token& o) {
  return p.fail(std::string(what) + ": unknown option '" + o.key + "'");
}

// Tokens carry the operator character before the equals sign, so `x+=1` has op '+' and is quoted
// back as "x+=". Options that hold a single value call this first, which leaves '+' and '-' to the
// lists that can be added to or removed from.
bool plain_op(parser& p, const char* what, const token& o) {
  if (o.op != '=') return p.fail(std::string(what) + ": '" + o.key + std::string(1, o.op) + "=' is not allowed here");
  return true;
}

namespace {

// ---- machine
bool d_machine(parser& p, const tokens& t) {
  if (p.machine_seen) return p.fail("machine: given twice");
  // The order is enforced by looking at what has been collected so far: once a task, a consumer or
  // a step has been stored, the machine can no longer be described.
  if (!p.sc->tasks.empty() || !p.sc->consumers.empty() || !p.sc->steps.empty())
    return p.fail("machine: must come before tasks, consumers and the timeline");
  p.machine_seen = true;
  machine_def& m = p.sc->machine;
  m.line = p.line;
  std::vector<const token*> pos, opts;
  if (!split_args(p, t, 1, "machine", 0, 0, &pos, &opts)) return false;
  // The online list is kept as text until all options are read, because it is parsed against
  // `m.cpus`. That way `online=0-3 cpus=4` works the same as `cpus=4 online=0-3`.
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
      // Clearing the lowest set bit with b & (b - 1) leaves zero only for a power of two. For 16K,
      // 0x4000 & 0x3fff is 0 and passes; for 24K, 0x6000 & 0x5fff is 0x4000 and is refused.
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
  // Only a list that was really given is parsed, so without `online=` the field keeps its default.
  // CPU 0 has to be in any list that is given.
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
  // Exactly one bare word may follow the keyword; a key=value token is refused even though the
  // count is right.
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
  // A namespace without `parent=` hangs directly below the initial one, which is never stored in
  // the list and is known only by the name "init".
  ns.parent = "init";
  if (!is_plain_name(ns.name)) return p.fail("pidns: a name of 1 to 32 letters, digits, '_', '-' or '.'");
  if (ns.name == "init") return p.fail("pidns: 'init' is the initial namespace");
  for (const pidns_def& o : p.sc->pidns)
    if (o.name == ns.name) return p.fail("pidns: '" + ns.name + "' declared twice");
  for (const token* o : opts) {
    if (!plain_op(p, "pidns", *o)) return false;
    if (o->key != "parent") return unknown_option(p, "pidns", *o);
    ns.parent = o->value;
    // The parent must be "init" or an entry already stored. The new name is not in the list yet,
    // so a namespace cannot be its own parent, and no cycle can form among the stored ones.
    bool known = ns.parent == "init";
    for (const pidns_def& x : p.sc->pidns) known |= x.name == ns.parent;
    if (!known) return p.fail("pidns: parent '" + ns.parent + "' is not declared above");
  }
  // As deep as the kernel nests them, and no deeper.
  unsigned level = 1;
  // Climbs from the parent to "init", adding one level per step. With `a` below init, a new `b`
  // with parent=a starts at level 1, moves from `a` to "init" and ends at level 2. The inner
  // search finds every name because parents are checked on declaration; without that check this
  // loop would not end.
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
  // The test is <= so that an empty item at the end is still looked at. In "0:1000:1," the last
  // round starts at the end of the text, finds no colon and fails, as does an entirely empty
  // value.
  while (pos <= v.size()) {
    size_t end = v.find(',', pos);
    if (end == std::string_view::npos) end = v.size();
    std::string_view item = v.substr(pos, end - pos);
    uint64_t n[3];
    // The first two numbers run up to the next colon and the third takes all that is left of the
    // item. For "0:1000:5" the rounds read 0, then 1000, then 5; with fewer than two colons the
    // search fails and the list is refused.
    for (int k = 0; k < 3; ++k) {
      size_t colon = k < 2 ? item.find(':') : item.size();
      if (colon == std::string_view::npos || !parse_u64(item.substr(0, colon), &n[k]) || n[k] > UINT32_MAX)
        return false;
      item = k < 2 ? item.substr(colon + 1) : item;
    }
    // A range may end exactly at 2^32 but not pass it: first id 4294967295 with count 1 is
    // accepted, with count 2 it is not. The sums are done in 64 bits on values that each fit in
    // 32, so they cannot wrap.
    if (n[2] == 0 || n[0] + n[2] > (1ull << 32) || n[1] + n[2] > (1ull << 32)) return false;
    // Extents are appended to what the map already holds, so a second `uid=` on the same line
    // extends the first instead of replacing it.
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
      // As with pid namespaces, a parent has to be "init" or declared earlier, which keeps the
      // parent links free of cycles.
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

}  // namespace

// Options of the executable file, on `task` and `exec`.
bool exe_option(parser& p, const std::string& w, const token& o, exe_def* e, bool* handled) {
  *handled = true;
  // There are two results. The return value is false only for a bad value, which has then been
  // reported; `*handled` tells whether the key belongs to this group. A foreign key therefore
  // returns true with `*handled` false, and the caller goes on to its own options.
  int64_t v;
  uint64_t ns;
  if (o.key == "exe_layer") {
    if (o.value != "lower" && o.value != "upper") return p.fail(w + ": expected lower or upper");
    e->layer = o.value;
    return true;
  }
  if (o.key == "exe_ino" || o.key == "exe_upper_ino") {
    // Inode numbers start at 1. They are stored unsigned but read through a signed parser, so the
    // upper bound is INT64_MAX and not the full 64-bit range.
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
    // The range covers the nine permission bits plus setuid, setgid and sticky. File type bits lie
    // above it and are refused.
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

namespace {

// Task attributes shared by `task` and `fork` (the child's changes).
bool task_option(parser& p, const char* what, const token& o, task_def* ts) {
  int64_t v;
  const std::string w = std::string(what) + " " + o.key;
  // These two come before the plain_op check because they also accept '+'. Both operators append,
  // so `arg=ls arg=-l` gives two arguments in that order. For '-' the call to plain_op is there to
  // report the error and return false.
  if (o.key == "arg" || o.key == "env") {
    if (o.op != '=' && o.op != '+') return plain_op(p, what, o);
    (o.key == "arg" ? ts->args : ts->env).push_back(o.value);
    return true;
  }
  if (!plain_op(p, what, o)) return false;
  if (o.key == "tgid") return want_tid(p, w, o.value, &ts->tgid);
  // The comma operator records that a parent was stated before the value is parsed, and the result
  // of want_tid is what gets returned. Zero is a legal value here, so the flag is what tells a
  // stated 0 from no option at all.
  if (o.key == "ppid") return ts->ppid_given = true, want_tid(p, w, o.value, &ts->ppid, true);
  if (o.key == "comm") {
    // The kernel keeps a task's comm in 16 bytes including the closing NUL, which leaves 15
    // characters.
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
    // One range check serves all four ids, then exactly one of the assignments below takes effect.
    // The effective ids also set a flag, so that a stated value can be told from the default even
    // when the two are equal.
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
    // The npos test comes first because the substr calls below depend on a real position. For
    // "memory:/a" the controller is looked up from "memory" and the path is "/a"; a missing colon
    // and an unknown controller both give a negative id and share one message.
    const int id = colon == std::string::npos ? -1 : cgroup_controller(std::string_view(o.value).substr(0, colon));
    if (id < 0) return p.fail(w + ": expected CONTROLLER:PATH with a controller such as cpuset, memory or pids");
    const std::string path = o.value.substr(colon + 1);
    if (path.empty() || path[0] != '/' || path.size() > 4095) return p.fail(w + ": the path must start with /");
    // Each controller can have one path per task, so a repeat is an error and does not override
    // the earlier one.
    for (auto& g : ts->cgroups)
      if (g.first == id) return p.fail(w + ": controller '" + o.value.substr(0, colon) + "' given twice");
    ts->cgroups.emplace_back(id, path);
    return true;
  }
  if (o.key == "loginuid") {
    // The top value 4294967295 is left out because the kernel uses it, (uid_t)-1, to mean that no
    // login uid is set.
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
  // Executable options share one parser with `exec`. A false return is a bad value that was
  // already reported, while an unhandled key falls through to the checks below.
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
    // The mask may use bits 0 to 37, so the largest value accepted is 0x3fffffffff.
    if (!want_int(p, w, o.value, 0, (1ll << 38) - 1, &v)) return false;
    const uint64_t caps = static_cast<uint64_t>(v);
    if (o.key == "cap_permitted") ts->cap_permitted = caps;
    if (o.key == "cap_effective") ts->cap_effective = caps;
    if (o.key == "cap_inheritable") ts->cap_inheritable = caps;
    return true;
  }
  // Pairs an option name with the member it sets, so the plain counters share one range check and
  // one assignment. A new counter of this sort needs only a row in the table, provided its field
  // is a uint64_t of task_def.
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
    // Without a colon, substr(0, npos) takes the whole text and the hard limit copies the soft
    // one: "1024" means 1024 for both, "1024:4096" sets them apart.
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
    // Linux device numbers have 12 bits of major and 20 bits of minor, hence the limits 4095 and
    // 1048575.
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
  // The comma operator sets the flag and makes the whole expression true, so a recognised word
  // returns success. Other bare words fall through to the error.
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
  // Id 1 is already taken by the machine's own init task, so a scenario cannot declare it again.
  if (ts.tid == BOOT_TID) return p.fail("task: thread id 1 is the machine's init task");
  if (p.sc->tasks.size() >= MAX_TASKS) return p.fail("task: more than 4096 tasks");
  // A task leads its own thread group unless told otherwise. The default is set before the options
  // are read, so a later `tgid=` replaces it.
  ts.tgid = ts.tid;
  for (size_t i = 2; i < t.size(); ++i) {
    bool ok = t[i].has_key() ? task_option(p, "task", t[i], &ts) : task_flag(p, "task", t[i], &ts);
    if (!ok) return false;
  }
  // The task is stored only after every token has been accepted, so a bad line leaves no
  // half-filled entry behind.
  p.sc->tasks.push_back(std::move(ts));
  return true;
}

// ---- mem: TID ADDR KIND ...
struct mem_kind_entry {
  // Parsers for data append to `op->bytes` and leave `op->kind` alone. Those for page state set
  // `op->kind` and `op->len` instead, and parse_mem picks the size to check by that difference.
  const char* name;
  bool (*parse)(parser& p, const std::vector<const token*>& args, mem_op* op);
};

bool mem_len_arg(parser& p, const char* what, const std::vector<const token*>& a, mem_op* op) {
  if (a.size() != 1) return p.fail(std::string("mem ") + what + ": expected one length");
  // Zero is refused along with text that is not a size, so a page-state operation always covers at
  // least one byte.
  if (!parse_size(a[0]->raw, &op->len) || op->len == 0)
    return p.fail(std::string("mem ") + what + ": '" + a[0]->raw + "' is not a length");
  return true;
}

bool mem_string(parser& p, const std::vector<const token*>& a, mem_op* op) {
  if (a.size() != 1) return p.fail("mem string: expected one string");
  op->bytes = a[0]->raw;
  // The closing NUL is what sets `string` apart from `bytes`: "ab" writes three bytes here and two
  // there.
  op->bytes += '\0';
  return true;
}
bool mem_bytes(parser& p, const std::vector<const token*>& a, mem_op* op) {
  if (a.size() != 1) return p.fail("mem bytes: expected one string");
  op->bytes = a[0]->raw;
  return true;
}
bool mem_hex(parser& p, const std::vector<const token*>& a, mem_op* op) {
  // Arguments are joined without gaps, so `0a ff` and `0aff` both give two bytes. Each argument
  // must hold whole bytes by itself; a pair cannot be split between two of them.
  for (const token* x : a) {
    const std::string& h = x->raw;
    if (h.size() % 2) return p.fail("mem hex: '" + h + "' has an odd number of digits");
    for (size_t i = 0; i < h.size(); i += 2) {
      unsigned v;
      auto r = std::from_chars(h.data() + i, h.data() + i + 2, v, 16);
      // Checking the end pointer matters because from_chars stops quietly at the first bad
      // character. For "4g" it reads 4 and reports success, and only the pointer shows that one
      // digit was left over.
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
    // The bounds follow from the width: u8 takes 0 to 255 and s8 takes -128 to 127. Eight-byte
    // values skip this test, as every int64_t fits in them and the shift by 64 needed for the
    // unsigned bound would be undefined.
    if (W < 8) {
      const int64_t lo = Signed ? -(int64_t{1} << (W * 8 - 1)) : 0;
      const int64_t hi = Signed ? (int64_t{1} << (W * 8 - 1)) - 1 : (int64_t{1} << (W * 8)) - 1;
      if (v < lo || v > hi) return p.fail("mem: " + x->raw + " does not fit in " + std::to_string(W * 8) + " bits");
    }
    uint64_t u = static_cast<uint64_t>(v);
    // Bytes go out lowest first, the little-endian layout, whatever the build host uses. The u32
    // 0x01020304 becomes 04 03 02 01, and the s16 -1 becomes ff ff, since the cast to unsigned
    // keeps the two's complement bits.
    for (unsigned i = 0; i < W; ++i) op->bytes += static_cast<char>((u >> (8 * i)) & 0xff);
  }
  return true;
}
// iovec BASE LEN [BASE LEN ...]: an array of struct iovec.
bool mem_iovec(parser& p, const std::vector<const token*>& a, mem_op* op) {
  // Each pair becomes 16 bytes, a 64-bit base followed by a 64-bit length, as struct iovec lies in
  // a 64-bit process. An odd count would leave a base without its length.
  if (a.empty() || a.size() % 2) return p.fail("mem iovec: expected pairs of base and length");
  return mem_ints<8, false>(p, a, op);
}
// timespec SEC NSEC
bool mem_timespec(parser& p, const std::vector<const token*>& a, mem_op* op) {
  if (a.size() != 2) return p.fail("mem timespec: expected seconds and nanoseconds");
  // Seconds and nanoseconds are written as two signed 64-bit values, 16 bytes in all. Negative
  // numbers are let through, so a scenario can pass an invalid time on purpose.
  return mem_ints<8, true>(p, a, op);
}
// fill LEN [BYTE]
bool mem_fill(parser& p, const std::vector<const token*>& a, mem_op* op) {
  if (a.empty() || a.size() > 2) return p.fail("mem fill: expected a length and an optional byte");
  uint64_t n, b = 0;
  if (!parse_size(a[0]->raw, &n) || n == 0) return p.fail("mem fill: '" + a[0]->raw + "' is not a length");
  if (a.size() == 2 && (!parse_u64(a[1]->raw, &b) || b > 255))
    return p.fail("mem fill: '" + a[1]->raw + "' is not a byte");
  // parse_mem makes the same test, but only once the bytes exist. Testing here keeps a huge length
  // from being allocated first.
  if (n > MAX_MEM_OP) return p.fail("mem: more than 1M bytes in one directive");
  op->bytes.assign(n, static_cast<char>(b));
  return true;
}
bool mem_map(parser& p, const std::vector<const token*>& a, mem_op* op) {
  // Setting the kind makes parse_mem measure the operation by `op->len`, because there are no
  // bytes to count. The other three page-state parsers below work the same way.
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

// Maps the kind word to its parser. The integer kinds are one template, instantiated by width in
// bytes and signedness.
constexpr mem_kind_entry g_mem_kinds[] = {
    {"string", mem_string},   {"bytes", mem_bytes},       {"hex", mem_hex},
    {"u8", mem_ints<1, false>}, {"u16", mem_ints<2, false>}, {"u32", mem_ints<4, false>},
    {"u64", mem_ints<8, false>}, {"s8", mem_ints<1, true>},  {"s16", mem_ints<2, true>},
    {"s32", mem_ints<4, true>}, {"s64", mem_ints<8, true>},  {"iovec", mem_iovec},
    {"timespec", mem_timespec}, {"fill", mem_fill},         {"map", mem_map},
    {"unmap", mem_unmap},     {"nonresident", mem_nonresident}, {"resident", mem_resident},
};

}  // namespace

bool parse_mem(parser& p, const tokens& t, size_t from, mem_op* op) {
  // `from` is the index of the thread id, so the same syntax can be parsed behind a keyword or
  // further along a line. Three tokens are the least that can be valid: id, address and kind; each
  // kind's parser then counts its own arguments.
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
  // A write is as long as its data, while the page-state kinds carry their length in `op->len`.
  const uint64_t n = op->kind == mem_kind::write ? op->bytes.size() : op->len;
  if (n > MAX_MEM_OP) return p.fail("mem: more than 1M bytes in one directive");
  // Comparing with the room left avoids computing addr + n, which could wrap. At address
  // 0xfffffffff000 the room is 0x1000, so 4096 bytes fit and 4097 do not. The address test has to
  // come first, or the subtraction itself would wrap.
  if (op->addr >= USER_LIMIT || n > USER_LIMIT - op->addr)
    return p.fail("mem: the range does not lie below the user address limit 0x1000000000000");
  // The total lives in the parser and grows with every operation that passes through here,
  // page-state lengths included. Each addition is at most 1M and parsing fails beyond 64M, so the
  // sum stays far from overflow.
  p.mem_total += n;
  if (p.mem_total > MAX_MEM_TOTAL) return p.fail("mem: more than 64M bytes in all mem directives");
  return true;
}

namespace {

bool d_mem(parser& p, const tokens& t) {
  mem_op op;
  if (!parse_mem(p, t, 1, &op)) return false;
  // Only operations declared by this directive go into the scenario's memory list; another caller
  // of parse_mem decides for itself where its operation belongs.
  p.sc->memory.push_back(std::move(op));
  return true;
}

// ---- files

bool want_path(parser& p, const std::string& what, const std::string& v, std::string* out) {
  if (v.empty() || v[0] != '/') return p.fail(what + ": '" + v + "' is not an absolute path");
  if (v.size() > MAX_PATH_BYTES) return p.fail(what + ": a path of at most 4095 bytes");
  // A std::string can carry a NUL in the middle, but a C string ends there, so such a path would
  // silently name a different file.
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
  // The second positional can only be the word "overlay"; split_args has already limited the count
  // to two.
  if (pos.size() == 2) {
    if (pos[1]->raw != "overlay") return p.fail("mount: unexpected '" + pos[1]->raw + "'");
    m.overlay = true;
  }
  for (const token* o : opts) {
    if (!plain_op(p, "mount", *o)) return false;
    if (o->key != "dev") return unknown_option(p, "mount", *o);
    const size_t colon = o->value.find(':');
    int64_t ma, mi;
    // This has to stand before the two substr calls, which would misread the text if there were no
    // colon. For "8:1" the major is 8 and the minor is 1, within the 12 and 20 bits that Linux
    // gives them.
    if (colon == std::string::npos) return p.fail("mount dev: expected MAJOR:MINOR");
    if (!want_int(p, "mount dev major", o->value.substr(0, colon), 0, 4095, &ma)) return false;
    if (!want_int(p, "mount dev minor", o->value.substr(colon + 1), 0, (1 << 20) - 1, &mi)) return false;
    m.major = static_cast<uint32_t>(ma);
    m.minor = static_cast<uint32_t>(mi);
  }
  // Paths are compared as written, without normalising, so only an identical spelling counts as
  // the same mount point.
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
      // The layer is reduced to one flag. If the option is repeated, the last one wins.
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
  // split_args collects options without judging them, and this directive takes none, so the first
  // one found is reported.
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

}  // namespace

// ---- consumer settings
bool parse_setting(parser& p, const char* what, const token& o, std::vector<setting>* out) {
  setting s{};
  std::string why;
  const std::string w = std::string(what) + " " + o.key;
  int64_t v;
  // The lists are the only settings with three operators: `syscalls=` sets exactly the given list,
  // `syscalls+=` adds to it and `syscalls-=` removes from it. Each use is stored as its own entry,
  // so the order on the line is preserved for whoever applies them.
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
  // From here on a setting holds a single value, so only the plain '=' is accepted.
  if (!plain_op(p, what, o)) return false;
  if (o.key == "snaplen") {
    if (!want_int(p, w, o.value, 0, 65000, &v)) return false;
    s.kind = setting::snaplen;
    s.value = static_cast<uint64_t>(v);
  } else if (o.key == "sampling") {
    // "off" is stored as 0, which no ratio can be. Ratios must be powers of two up to 128: 8 & 7
    // is 0 and passes, 6 & 5 is 4 and is refused.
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
    // Both ports share one value, the start in bits 0 to 15 and the end in bits 16 to 31. The
    // range 80-443 becomes 0x01bb0050. The 65535 limit checked above keeps the two halves from
    // overlapping.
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
  // Produces the same entry as the "=on" form, so later code need not know which spelling was
  // used.
  if (o.raw == "dropfailed" || o.raw == "dynsnaplen") {
    setting s{};
    s.kind = o.raw == "dropfailed" ? setting::dropfailed : setting::dynsnaplen;
    s.value = 1;
    out->push_back(s);
    return true;
  }
  return p.fail(std::string(what) + ": unexpected '" + o.raw + "'");
}

namespace {

bool d_consumer(parser& p, const tokens& t) {
  if (t.size() < 2 || t[1].has_key()) return p.fail("consumer: expected a name");
  if (!p.sc->steps.empty()) return p.fail("consumer: must come before the timeline");
  consumer_def c;
  c.line = p.line;
  c.name = t[1].raw;
  if (!is_plain_name(c.name)) return p.fail("consumer: a name of 1 to 32 letters, digits, '_', '-' or '.'");
  // Names are unique because `consumer_index` maps each name to a single position in the consumer
  // list.
  if (p.consumer_index.count(c.name)) return p.fail("consumer: '" + c.name + "' declared twice");
  if (p.sc->consumers.size() >= MAX_CONSUMERS) return p.fail("consumer: more than 32 consumers");
  for (size_t i = 2; i < t.size(); ++i) {
    const token& o = t[i];
    // Bare words and key=value settings go into the same vector as they are met, so their order
    // relative to each other is kept.
    if (!o.has_key()) {
      if (!setting_flag(p, "consumer", o, &c.settings)) return false;
      continue;
    }
    // `task` and `cpu` describe the consumer itself and are not settings, so they are picked out
    // before parse_setting, which would reject them as unknown.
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
  // The index is taken before the push, when the current size is the position the new entry will
  // get: the first consumer gets 0. Swapping the two lines would make each name point one past its
  // entry.
  p.consumer_index[c.name] = static_cast<int>(p.sc->consumers.size());
  p.sc->consumers.push_back(std::move(c));
  return true;
}

// ADDR:PORT, an IPv6 address in brackets.
bool parse_endpoint(const std::string& v, bool v6, std::string* addr, uint16_t* port) {
  std::string a, pt;
  if (!v.empty() && v[0] == '[') {
    // The bracket ends the address, so colons inside it do no harm: in "[::1]:8080" the match is
    // at 4, giving "::1" and "8080".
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
  // inet_pton serves as a check only: the converted bytes are dropped and the address is kept as
  // text. The buffer has 16 bytes to suit the larger family, IPv6.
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
  // These words are read before any option, wherever they stand on the line, because the options
  // below depend on the family. In `socket 100 3 local=[::1]:80 inet6` the address is therefore
  // still parsed as IPv6.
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
  // The wildcard address has to match the family. It is set before the options are read, so a
  // `local=` still replaces it.
  if (d.family == abi::AF_INET6_) d.local_addr = "::";
  for (const token* o : opts) {
    if (!plain_op(p, "socket", *o)) return false;
    const bool inet = d.family != abi::AF_UNIX_;
    if ((o->key == "local" || o->key == "remote") && inet) {
      const bool local = o->key == "local";
      if (!parse_endpoint(o->value, d.family == abi::AF_INET6_, local ? &d.local_addr : &d.remote_addr,
                          local ? &d.local_port : &d.remote_port))
        return p.fail("socket " + o->key + ": expected ADDR:PORT of the socket's family");
      // Giving a remote address is what marks the socket as connected; there is no separate word
      // for it.
      if (!local) d.connected = true;
    } else if (o->key == "name" && !inet) {
      if (o->value.size() > abi::UNIX_PATH_MAX) return p.fail("socket name: longer than 108 bytes");
      // A leading '@' stands for the NUL byte that starts a Linux abstract socket name, so "@foo"
      // becomes a NUL followed by "foo". The length stays the same, which is why the check above
      // can be made on the text as typed.
      d.name = !o->value.empty() && o->value[0] == '@' ? std::string(1, '\0') + o->value.substr(1) : o->value;
    } else if (o->key == "peer" && !inet) {
      int64_t v;
      std::string fdtext = o->value;
      // A peer given as a bare descriptor belongs to the same task, so "5" means descriptor 5 of
      // this task and "200:5" means descriptor 5 of task 200.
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
      // Both halves are required and are stored as 32-bit values: "3/128" gives a current backlog
      // of 3 and a maximum of 128.
      if (slash == std::string::npos || !parse_i64(o->value.substr(0, slash), &a) ||
          !parse_i64(o->value.substr(slash + 1), &b) || a < 0 || b < 0 || a > UINT32_MAX || b > UINT32_MAX)
        return p.fail("socket backlog: expected LEN/MAX");
      d.backlog = static_cast<uint32_t>(a);
      d.max_backlog = static_cast<uint32_t>(b);
    } else {
      return unknown_option(p, "socket", *o);
    }
  }
  // A socket is identified by task id and descriptor together, so two tasks may each declare a
  // descriptor 3.
  for (const socket_decl& x : p.sc->sockets)
    if (x.tid == d.tid && x.fd == d.fd) return p.fail("socket: descriptor " + std::to_string(d.fd) + " is declared twice");
  p.sc->sockets.push_back(d);
  return true;
}

// Ties each keyword to its parse function. Every handler gets the whole token vector with the
// keyword at index 0, which is why their arguments start at 1.
constexpr directive g_directives[] = {
    {"machine", d_machine}, {"clock", d_clock}, {"pidns", d_pidns}, {"userns", d_userns}, {"task", d_task},
    {"mem", d_mem},         {"consumer", d_consumer}, {"at", d_at},     {"mount", d_mount},
    {"file", d_file},       {"fd", d_fd},           {"socket", d_socket},
};

}  // namespace

// Returns null when the word is no directive. A quoted word or one with a key never matches, so
// "task" in quotes is not taken for the keyword. The pointer refers to a constant table and stays
// valid for the whole run.
const directive* find_directive(const token& word) {
  const directive* d = nullptr;
  for (const directive& x : g_directives)
    if (word.raw == x.keyword && !word.has_key() && !word.quoted) d = &x;
  return d;
}

}  // namespace scenario::parsing
