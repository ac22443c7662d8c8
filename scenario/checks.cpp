// The scenario's checks across lines, once everything is read: which tasks
// live at each step, the ids they hold in their pid namespaces, what each
// step needs of them.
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

    declare_tasks();
    link_tasks();
    for (const mem_op& op : p.sc->memory) need_user(op.line, "mem", op.tid);
    for (const fd_def& d : p.sc->fds) need_user(d.line, "fd", d.tid);
    for (const socket_decl& d : p.sc->sockets) need_user(d.line, "socket", d.tid);
    place_consumers();

    std::bitset<MAX_CPUS> online = m.online;
    for (step& st : p.sc->steps) check_step(st, &online);
  }

  // The declared tasks, with what they leave out filled in.
  void declare_tasks() {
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
  }

  // Their groups, parents and pid namespace ids.
  void link_tasks() {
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
  }

  // Consumer threads: declared tasks, or a task of their own.
  void place_consumers() {
    const machine_def& m = p.sc->machine;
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
  }

  // One step of the timeline, against the tasks and CPUs of its time.
  void check_step(step& st, std::bitset<MAX_CPUS>* online) {
    const int line = st.line;
    if (std::holds_alternative<syscall_step>(st.body) || std::holds_alternative<switch_step>(st.body) ||
        std::holds_alternative<signal_step>(st.body) || std::holds_alternative<fork_step>(st.body) ||
        std::holds_alternative<exec_step>(st.body) || std::holds_alternative<exit_step>(st.body)) {
      if (!online->test(st.cpu)) {
        fail_at(line, "CPU " + std::to_string(st.cpu) + " is offline at this time");
        return;
      }
    }
    if (auto* s = std::get_if<syscall_step>(&st.body)) {
      check_syscall(line, *s);
    } else if (auto* s = std::get_if<switch_step>(&st.body)) {
      // An exiting task still switches away once, after its exit.
      if (s->prev && !(ever.count(s->prev) && !live.count(s->prev))) need_live(line, "switch", s->prev);
      if (s->next) need_live(line, "switch", s->next);
    } else if (auto* s = std::get_if<signal_step>(&st.body)) {
      need_live(line, "signal", s->tid);
      if (s->from && !ever.count(s->from) && s->from != BOOT_TID)
        fail_at(line, "signal from: unknown task " + std::to_string(s->from));
    } else if (auto* s = std::get_if<fork_step>(&st.body)) {
      check_fork(line, *s);
    } else if (auto* s = std::get_if<exec_step>(&st.body)) {
      check_exec(line, *s);
    } else if (auto* s = std::get_if<exit_step>(&st.body)) {
      check_exit(line, *s);
    } else if (auto* s = std::get_if<cpu_step>(&st.body)) {
      if (s->online == online->test(s->cpu))
        fail_at(line, std::string(s->online ? "online" : "offline") + ": CPU " + std::to_string(s->cpu) + " is already " +
                          (s->online ? "online" : "offline"));
      online->set(s->cpu, s->online);
    } else if (auto* s = std::get_if<mem_step>(&st.body)) {
      need_user(line, "mem", s->op.tid);
    }
  }

  void check_syscall(int line, const syscall_step& s) {
    if (need_live(line, "syscall", s.tid) && s.tid != BOOT_TID && live[s.tid].kthread)
      fail_at(line, "syscall: task " + std::to_string(s.tid) + " is a kernel thread");
    if (s.part != syscall_step::enter && s.ret == 0) pid_namespace_change(line, s);
    if (s.nr == abi::NR_wait4 && s.part != syscall_step::enter && s.ret > 0) reap(line, s);
  }

  // A wait that returns a child's id reaps that zombie.
  void reap(int line, const syscall_step& s) {
    const int32_t z = static_cast<int32_t>(s.ret);
    auto it = zombies.find(z);
    const int32_t caller = s.tid == BOOT_TID ? BOOT_TID : tgid_of[s.tid];
    const int32_t parent = it == zombies.end() ? 0 : it->second.ppid;
    const bool parent_lives = parent == BOOT_TID || live.count(parent) ||
                              std::any_of(live.begin(), live.end(), [&](const auto& x) {
                                return x.second.tgid == tgid_of[parent];
                              });
    if (it == zombies.end()) {
      fail_at(line, "wait4: task " + std::to_string(z) + " is not a zombie (a process that exited and was not reaped)");
    } else if ((parent == BOOT_TID ? BOOT_TID : tgid_of[parent]) != caller || !parent_lives) {
      fail_at(line, "wait4: task " + std::to_string(z) + " is not a child of task " + std::to_string(s.tid) + "'s process");
    } else {
      release(z);
      zombies.erase(it);
    }
  }

  // The task a fork copies: a declared one, or the init task.
  task_def fork_parent(int32_t tid) {
    task_def parent;
    if (tid == BOOT_TID) {
      parent.tid = parent.tgid = BOOT_TID;
      parent.ppid = 0;
      parent.comm = "init", parent.exe = "/sbin/init", parent.args = {"/sbin/init"};
    } else {
      parent = live[tid];
    }
    return parent;
  }

  void check_fork(int line, fork_step& s) {
    if (!need_live(line, "fork", s.parent)) return;
    if (ever.count(s.child.tid) || s.child.tid == BOOT_TID) {
      fail_at(line, "fork: thread id " + std::to_string(s.child.tid) + " is already in use");
      return;
    }
    const task_def parent = fork_parent(s.parent);
    if (parent.kthread) {
      // A kernel thread's clone makes another kernel thread, with no
      // system call.
      if (s.thread) {
        fail_at(line, "fork: a kernel thread makes kernel threads, not threads of its own");
        return;
      }
      s.kernel = true;
      if (!s.flags_given) s.flags = kernel_thread_flags();
    }
    // The child is the parent's copy; the clone flags decide the rest.
    const int32_t vtid = s.child.vtid;
    task_def child = parent;
    child.line = line;
    child.tid = s.child.tid;
    child.tgid = s.thread ? parent.tgid : child.tid;
    const bool keep_parent = s.thread || (s.flags & abi::CLONE_PARENT_);
    child.ppid = keep_parent ? parent.ppid : parent.tid;
    if (!fork_pidns(line, s, parent, &child)) return;
    child.vtid = vtid;
    child.subreaper = false;
    child.maj_flt = child.min_flt = 0;
    if (!place(line, child.tid, child.pidns, vtid)) return;
    s.child = child;
    ever.insert(child.tid);
    tgid_of[child.tid] = child.tgid;
    live[child.tid] = child;
  }

  // The child's pid namespace, as the clone flags make it; false when the
  // fork is refused.
  bool fork_pidns(int line, const fork_step& s, const task_def& parent, task_def* child) {
    const int32_t vtid = s.child.vtid;
    const std::string for_children = parent.pidns_children.empty() ? parent.pidns : parent.pidns_children;
    if (s.thread) {
      child->pidns = parent.pidns;
    } else if (s.flags & abi::CLONE_NEWPID_) {
      child->pidns = "#" + std::to_string(++anon_ns);
      ns_parent[child->pidns] = for_children;
      ns_names.insert(child->pidns);
      if (vtid > 1) {
        fail_at(line, "fork: the first task of a new pid namespace is its 1");
        return false;
      }
      child->pidns_children.clear();
    } else {
      child->pidns = for_children;
      child->pidns_children.clear();
    }
    if (vtid && child->pidns == "init") {
      fail_at(line, "fork: vtid needs the child in a pid namespace other than init");
      return false;
    }
    return true;
  }

  void check_exec(int line, exec_step& s) {
    if (s.tid == BOOT_TID) {
      fail_at(line, "exec: the init task keeps its program");
      return;
    }
    if (!need_user(line, "exec", s.tid)) return;
    // The other threads of the process end; a thread that does not lead it
    // takes the leader's id.
    const int32_t tgid = live[s.tid].tgid;
    std::vector<int32_t> others;
    for (const auto& [tid, d] : live)
      if (d.tgid == tgid && tid != s.tid) others.push_back(tid);
    bool refused = false;
    for (int32_t o : others) refused |= is_consumer(line, "exec", o);
    if (refused) return;
    for (int32_t o : others) {
      live.erase(o);
      if (o != tgid) release(o);
    }
    zombies.erase(tgid);
    if (s.tid != tgid) {
      release(s.tid);  // the leader's ids are the thread's now
      live[tgid] = live[s.tid];
      live[tgid].tid = tgid;
      live.erase(s.tid);
      tgid_of[tgid] = tgid;
    }
    s.tid_after = tgid;
    exec_program(s, &live[tgid]);
  }

  // The program the exec leaves the process running, and what the step
  // leaves out taken from it.
  static void exec_program(exec_step& s, task_def* ts) {
    ts->exe_file = s.exe_file;
    ts->exe = s.exe;
    if (s.args_given) ts->args = s.args;
    else ts->args = {s.exe};
    if (s.env_given) ts->env = s.env;
    std::string base = s.exe.substr(s.exe.rfind('/') + 1);
    ts->comm = !s.comm.empty() ? s.comm : (base.empty() ? ts->comm : base.substr(0, 15));
    if (s.comm.empty()) s.comm = ts->comm;
    if (!s.args_given) s.args = ts->args;
    if (!s.env_given) s.env = ts->env;
  }

  void check_exit(int line, const exit_step& s) {
    if (s.tid == BOOT_TID) {
      fail_at(line, "exit: the init task does not exit");
      return;
    }
    if (!need_live(line, "exit", s.tid)) return;
    is_consumer(line, "exit", s.tid);
    // A process stays a zombie until its parent's wait4 reaps it; a thread
    // other than the leader is gone at once.
    const task_def& d = live[s.tid];
    if (d.tgid == d.tid) zombies[s.tid] = d;
    else release(s.tid);
    live.erase(s.tid);
  }
};

}  // namespace

void check_across_lines(parser& p) {
  checker c{p};
  c.run();
}

}  // namespace scenario::parsing
