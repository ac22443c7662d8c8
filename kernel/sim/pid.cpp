// The task facts of kernel/tasks.h for the simulated kernel: ids, thread
// groups, flags and CPU time read from the task record, the task list walked
// over the machine's tasks in creation order, and pid namespaces.
#include "kernel/sim/pid.h"

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/sim/state.h"
#include "kernel/sim/task.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

pid_namespace init_pid_ns;

namespace {

// Namespaces and pid records live until the program ends (a machine may be
// gone before a test drops its pointers); they are small.
struct registry {
  std::mutex lock;
  std::vector<std::unique_ptr<pid_namespace>> namespaces;
  std::vector<std::unique_ptr<pid>> pids;
  // pid records of tasks seen in the initial namespace only, made on lookup
  std::unordered_map<const task_struct*, pid*> flat;
  // Freed records are poisoned (put_pid); their storage goes back here.
  ~registry() {
    for (auto& p : pids) sim::detail::unpoison(p.get(), sizeof(pid));
  }
};
registry& reg() {
  static registry r;
  return r;
}

using sim::detail::machine_state;
using sim::detail::state;

// A task stays on the task list, with its ids, until it is reaped: a zombie
// is listed and found as the kernel keeps it until its parent's wait.
bool listed(const task_struct* t) { return !t->reaped.load(std::memory_order_acquire); }

bool group_listed_locked(machine_state& s, int32_t tgid) {
  for (auto& t : s.tasks)
    if (t->tgid == tgid && listed(t.get())) return true;
  return false;
}

// A process is listed by the first task made with its tgid (its leader, as
// long as tasks are made leader first), while any of its threads is.
bool is_process_locked(machine_state& s, size_t i) {
  const task_struct* t = s.tasks[i].get();
  if (t->pid == 0) return false;  // the idle task is not on the list
  for (size_t j = 0; j < i; ++j)
    if (s.tasks[j]->tgid == t->tgid) return false;
  return group_listed_locked(s, t->tgid);
}

size_t index_locked(machine_state& s, const task_struct* t) {
  for (size_t i = 0; i < s.tasks.size(); ++i)
    if (s.tasks[i].get() == t) return i;
  return s.tasks.size();
}

task_struct* next_process_locked(machine_state& s, size_t from) {
  for (size_t i = from; i < s.tasks.size(); ++i)
    if (is_process_locked(s, i)) return s.tasks[i].get();
  return nullptr;
}

task_struct* next_thread_locked(machine_state& s, int32_t tgid, size_t from) {
  for (size_t i = from; i < s.tasks.size(); ++i)
    if (s.tasks[i]->tgid == tgid && listed(s.tasks[i].get())) return s.tasks[i].get();
  return nullptr;
}

pid* flat_pid_locked(registry& r, task_struct* t) {
  auto it = r.flat.find(t);
  if (it != r.flat.end()) return it->second;
  auto p = std::make_unique<pid>();
  p->level = 0;
  p->numbers[0] = {t->pid, &init_pid_ns};
  p->task = t;
  pid* raw = p.get();
  r.pids.push_back(std::move(p));
  r.flat.emplace(t, raw);
  return raw;
}

}  // namespace

// ---- ids, flags and time

task_struct* task_group_leader(const task_struct* task) {
  if (!task) return nullptr;
  if (task->group_leader) return task->group_leader;
  if (task->pid == task->tgid) return const_cast<task_struct*>(task);
  machine_state& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  for (auto& t : s.tasks)
    if (t->pid == task->tgid) return t.get();
  return const_cast<task_struct*>(task);
}

// The kernel's first task is its own parent, so a walk up the parents that
// does not stop there never ends. Such a walk is reported after a bounded
// number of steps on it and ended (null) so that the test sees the report.
task_struct* task_real_parent(const task_struct* task) {
  if (!task) return nullptr;
  constexpr int MAX_STEPS_ON_ROOT = 64;
  thread_local int steps_on_root = 0;
  if (task->real_parent != task) {
    steps_on_root = 0;
    return task->real_parent;
  }
  if (++steps_on_root < MAX_STEPS_ON_ROOT) return task->real_parent;
  if (steps_on_root == MAX_STEPS_ON_ROOT)
    sim::detail::note_misuse("a walk up the parents went past the first task, its own parent, and never ends");
  steps_on_root = 0;
  return nullptr;
}

bool test_tsk_thread_flag(const task_struct* task, unsigned flag) {
  return flag < 64 && ((task->thread_flags >> flag) & 1) != 0;
}

uint32_t task_flags(const task_struct* task) { return task->flags; }

void task_cputime_adjusted(const task_struct* task, uint64_t* utime, uint64_t* stime) {
  *utime = task->utime_ns;
  *stime = task->stime_ns;
}

// ---- task list

task_struct* first_process() {
  machine_state& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return next_process_locked(s, 0);
}

task_struct* next_process(const task_struct* p) {
  machine_state& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return next_process_locked(s, index_locked(s, p) + 1);
}

task_struct* first_thread(const task_struct* p) {
  machine_state& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return next_thread_locked(s, p->tgid, 0);
}

task_struct* next_thread(const task_struct* t) {
  machine_state& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return next_thread_locked(s, t->tgid, index_locked(s, t) + 1);
}

// ---- pid namespaces

unsigned pid_ns_level(const pid_namespace* ns) { return ns->level; }

pid* find_pid_ns(kpid_t nr, pid_namespace* ns) {
  if (!ns || nr <= 0) return nullptr;
  machine_state& s = state();
  task_struct* found = nullptr;
  {
    std::lock_guard<std::mutex> g(s.lock);
    for (auto& t : s.tasks) {
      if (!listed(t.get())) continue;
      const pid* p = t->thread_pid;
      if (p) {
        if (ns->level <= p->level && p->numbers[ns->level].ns == ns && p->numbers[ns->level].nr == nr)
          return t->thread_pid;
      } else if (ns == &init_pid_ns && t->pid == nr && t->pid != 0) {
        found = t.get();
        break;
      }
    }
  }
  if (!found) return nullptr;
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  return flat_pid_locked(r, found);
}

task_struct* pid_task(pid* p, pid_type type) {
  if (!p || !sim::detail::ref_live(p->ref, "pid") || !p->task || !listed(p->task)) return nullptr;
  if (type == PIDTYPE_PID) return p->task;
  if (type == PIDTYPE_TGID && p->task->pid == p->task->tgid) return p->task;
  return nullptr;
}

pid_namespace* ns_of_pid(const pid* p) {
  if (!p || !sim::detail::ref_live(p->ref, "pid")) return nullptr;
  return p->numbers[p->level].ns;
}

pid_namespace* task_active_pid_ns(const task_struct* task) {
  return task->thread_pid ? ns_of_pid(task->thread_pid) : &init_pid_ns;
}

kpid_t task_pid_nr_ns(const task_struct* task, pid_type type, const pid_namespace* ns) {
  if (!task || !ns) return 0;
  const task_struct* owner = task;
  if (type == PIDTYPE_TGID)
    owner = task_group_leader(task);
  else if (type != PIDTYPE_PID)
    return 0;
  const pid* p = owner->thread_pid;
  if (!p) {
    if (ns != &init_pid_ns) return 0;
    return type == PIDTYPE_PID ? task->pid : task->tgid;
  }
  if (ns->level > p->level || p->numbers[ns->level].ns != ns) return 0;
  return p->numbers[ns->level].nr;
}

namespace sim {

pid_namespace* create_pid_namespace(pid_namespace* parent) {
  if (!parent) parent = &init_pid_ns;
  if (parent->level >= MAX_PID_NS_LEVEL) detail::fatal("create_pid_namespace: nested too deep");
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  auto ns = std::make_unique<pid_namespace>();
  ns->level = parent->level + 1;
  ns->parent = parent;
  r.namespaces.push_back(std::move(ns));
  return r.namespaces.back().get();
}

namespace {

// Whether a task other than self, not yet reaped, holds nr in ns.
bool id_taken_locked(machine_state& s, const task_struct* self, const pid_namespace* ns, kpid_t nr) {
  for (auto& t : s.tasks) {
    if (t.get() == self || t->reaped.load(std::memory_order_acquire)) continue;
    const pid* p = t->thread_pid;
    if (p) {
      if (ns->level <= p->level && p->numbers[ns->level].ns == ns && p->numbers[ns->level].nr == nr) return true;
    } else if (ns == &init_pid_ns && t->pid == nr && nr != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

void set_task_pid_ns(task_struct* task, pid_namespace* ns, kpid_t nr_in_ns) {
  if (!ns || ns == &init_pid_ns) {
    task->thread_pid = nullptr;
    return;
  }
  machine_state& s = state();
  std::lock_guard<std::mutex> sg(s.lock);
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  auto p = std::make_unique<pid>();
  p->level = ns->level;
  p->task = task;
  for (pid_namespace* n = ns; n; n = n->parent) {
    kpid_t nr;
    if (n == &init_pid_ns) {
      nr = task->pid;
    } else if (n == ns && nr_in_ns > 0) {
      nr = nr_in_ns;
      if (id_taken_locked(s, task, n, nr)) detail::fatal("set_task_pid_ns: the id is taken in that namespace");
    } else {
      nr = n->last_nr + 1;
      while (id_taken_locked(s, task, n, nr)) ++nr;
    }
    if (n != &init_pid_ns && nr > n->last_nr) n->last_nr = nr;
    p->numbers[n->level] = {nr, n};
  }
  task->thread_pid = p.get();
  r.pids.push_back(std::move(p));
}

pid* get_pid(pid* p) {
  if (p) detail::ref_get(p->ref, "pid");
  return p;
}

// The record's storage stays in the registry, poisoned.
void put_pid(pid* p) {
  if (p && detail::ref_put(p->ref, "pid")) detail::ref_free(p);
}

namespace detail {

void exchange_tids(task_struct* thread, task_struct* leader) {
  machine_state& s = state();
  std::lock_guard<std::mutex> sg(s.lock);
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  std::swap(thread->pid, leader->pid);
  std::swap(thread->thread_pid, leader->thread_pid);
  if (thread->thread_pid) thread->thread_pid->task = thread;
  if (leader->thread_pid) leader->thread_pid->task = leader;
  // Records of the initial namespace alone are made again on lookup.
  r.flat.erase(thread);
  r.flat.erase(leader);
}

}  // namespace detail

}  // namespace sim

ZERKA_TARGET_END
