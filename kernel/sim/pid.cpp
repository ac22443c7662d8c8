// The task facts of kernel/tasks.h for the simulated kernel: ids, thread
// groups, flags and CPU time read from the task record, the task list walked
// over the machine's tasks in creation order, and pid namespaces.
#include "kernel/sim/pid.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kernel/sim/state.h"
#include "kernel/sim/task.h"
#include "kernel/sim/task_table.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

pid_namespace init_pid_ns;

namespace {

// Namespaces live until the program ends (a machine may be gone before a
// test drops its pointers); they are small. Pid records live while they are
// referenced; a freed one stays poisoned for a while before its storage goes
// back, so a stale pointer meets a freed record.
constexpr size_t PID_QUARANTINE = 1024;

struct nested_key {
  const pid_namespace* ns;
  kpid_t nr;
  bool operator==(const nested_key&) const = default;
};
struct nested_hash {
  size_t operator()(const nested_key& k) const {
    return std::hash<const void*>()(k.ns) ^ (static_cast<size_t>(static_cast<uint32_t>(k.nr)) * 0x9e3779b97f4a7c15ull);
  }
};

struct registry {
  std::mutex lock;
  std::vector<std::unique_ptr<pid_namespace>> namespaces;
  std::unordered_set<pid*> pids;  // every record not yet given back
  std::deque<pid*> quarantine;
  // pid records of tasks seen in the initial namespace only, made on lookup
  std::unordered_map<const task_struct*, pid*> flat;
  // Records by their id in a nested namespace, newest first.
  std::unordered_map<nested_key, pid*, nested_hash> nested;
  ~registry() {
    for (pid* p : pids) sim::detail::ref_release_storage(p);
  }
};
registry& reg() {
  static registry r;
  return r;
}

using sim::detail::machine_state;
using sim::detail::state;
using sim::detail::task_lock;

// A task stays on the task list, with its ids, until it is reaped: a zombie
// is listed and found as the kernel keeps it until its parent's wait.
bool listed(const task_struct* t) { return !t->reaped.load(std::memory_order_acquire); }

bool group_listed_locked(const sim::detail::thread_group* g) {
  for (task_struct* t = g->first; t; t = t->node.group_next)
    if (listed(t)) return true;
  return false;
}

// A process is listed by the first task made with its tgid (its leader, as
// long as tasks are made leader first), while any of its threads is.
task_struct* next_process_locked(const sim::detail::thread_group* g) {
  for (; g; g = g->next)
    if (g->first->pid != 0 && group_listed_locked(g)) return g->first;  // the idle task is not on the list
  return nullptr;
}

task_struct* next_thread_locked(task_struct* from) {
  for (task_struct* t = from; t; t = t->node.group_next)
    if (listed(t)) return t;
  return nullptr;
}

pid* new_pid_locked(registry& r) {
  pid* p = sim::detail::ref_new<pid>();
  r.pids.insert(p);
  return p;
}

// The last put: the record is poisoned and kept aside for a while.
void put_pid_locked(registry& r, pid* p) {
  if (!p || !sim::detail::ref_put(p->ref, "pid")) return;
  sim::detail::ref_free(p);
  r.quarantine.push_back(p);
  if (r.quarantine.size() <= PID_QUARANTINE) return;
  pid* old = r.quarantine.front();
  r.quarantine.pop_front();
  r.pids.erase(old);
  sim::detail::ref_release_storage(old);
}

void hash_nested_locked(registry& r, pid* p) {
  for (unsigned l = 1; l <= p->level; ++l) {
    pid*& head = r.nested[{p->numbers[l].ns, p->numbers[l].nr}];
    p->hash_next[l] = head;
    head = p;
  }
}

void unhash_nested_locked(registry& r, pid* p) {
  for (unsigned l = 1; l <= p->level; ++l) {
    auto it = r.nested.find({p->numbers[l].ns, p->numbers[l].nr});
    if (it == r.nested.end()) continue;
    pid** at = &it->second;
    while (*at && *at != p) at = &(*at)->hash_next[l];
    if (*at) *at = p->hash_next[l];
    p->hash_next[l] = nullptr;
    if (!it->second) r.nested.erase(it);
  }
}

// The task lets go of its record: no lookup finds it through the record.
void detach_locked(registry& r, task_struct* t, pid* p) {
  if (!p || sim::detail::was_freed(p->ref)) return;
  unhash_nested_locked(r, p);
  if (p->task == t) p->task = nullptr;
  put_pid_locked(r, p);
}

pid* flat_pid_locked(registry& r, task_struct* t) {
  auto it = r.flat.find(t);
  if (it != r.flat.end()) return it->second;
  pid* p = new_pid_locked(r);
  p->level = 0;
  p->numbers[0] = {t->pid, &init_pid_ns};
  p->task = t;
  r.flat.emplace(t, p);
  return p;
}

void drop_flat_locked(registry& r, task_struct* t) {
  auto it = r.flat.find(t);
  if (it == r.flat.end()) return;
  pid* p = it->second;
  r.flat.erase(it);
  detach_locked(r, t, p);
}

}  // namespace

namespace sim::detail {

void detach_pids_locked(task_struct* t) {
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  detach_locked(r, t, t->thread_pid);
  t->thread_pid = nullptr;
  drop_flat_locked(r, t);
}

}  // namespace sim::detail

// ---- ids, flags and time

task_struct* task_group_leader(const task_struct* task) {
  if (!task) return nullptr;
  if (task->group_leader) return task->group_leader;
  if (task->pid == task->tgid) return const_cast<task_struct*>(task);
  std::lock_guard<std::mutex> g(task_lock());
  if (const sim::detail::thread_group* grp = task->node.group)
    for (task_struct* t = grp->first; t; t = t->node.group_next)
      if (t->pid == task->tgid) return t;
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
  std::lock_guard<std::mutex> g(task_lock());
  return next_process_locked(sim::detail::first_group_locked());
}

task_struct* next_process(const task_struct* p) {
  std::lock_guard<std::mutex> g(task_lock());
  return p->node.group ? next_process_locked(p->node.group->next) : nullptr;
}

task_struct* first_thread(const task_struct* p) {
  std::lock_guard<std::mutex> g(task_lock());
  return p->node.group ? next_thread_locked(p->node.group->first) : nullptr;
}

task_struct* next_thread(const task_struct* t) {
  std::lock_guard<std::mutex> g(task_lock());
  return next_thread_locked(t->node.group_next);
}

// ---- pid namespaces

unsigned pid_ns_level(const pid_namespace* ns) { return ns->level; }

pid* find_pid_ns(kpid_t nr, pid_namespace* ns) {
  if (!ns || nr <= 0) return nullptr;
  std::lock_guard<std::mutex> tg(task_lock());
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  if (ns != &init_pid_ns) {
    auto it = r.nested.find({ns, nr});
    if (it == r.nested.end()) return nullptr;
    for (pid* p = it->second; p; p = p->hash_next[ns->level])
      if (p->task && listed(p->task)) return p;
    return nullptr;
  }
  for (task_struct* t = sim::detail::pid_chain_locked(nr); t; t = t->node.hash_next)
    if (listed(t)) return t->thread_pid ? t->thread_pid : flat_pid_locked(r, t);
  return nullptr;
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
bool id_taken_locked(registry& r, const task_struct* self, const pid_namespace* ns, kpid_t nr) {
  if (ns == &init_pid_ns) {
    if (nr == 0) return false;
    for (task_struct* t = detail::pid_chain_locked(nr); t; t = t->node.hash_next)
      if (t != self && listed(t)) return true;
    return false;
  }
  auto it = r.nested.find({ns, nr});
  if (it == r.nested.end()) return false;
  for (pid* p = it->second; p; p = p->hash_next[ns->level])
    if (p->task && p->task != self && listed(p->task)) return true;
  return false;
}

}  // namespace

void set_task_pid_ns(task_struct* task, pid_namespace* ns, kpid_t nr_in_ns) {
  std::lock_guard<std::mutex> tg(task_lock());
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  // Ids it had before are no longer its own.
  detach_locked(r, task, task->thread_pid);
  task->thread_pid = nullptr;
  drop_flat_locked(r, task);
  if (!ns || ns == &init_pid_ns) return;
  pid* p = new_pid_locked(r);
  p->level = ns->level;
  p->task = task;
  for (pid_namespace* n = ns; n; n = n->parent) {
    kpid_t nr;
    if (n == &init_pid_ns) {
      nr = task->pid;
    } else if (n == ns && nr_in_ns > 0) {
      nr = nr_in_ns;
      if (id_taken_locked(r, task, n, nr)) detail::fatal("set_task_pid_ns: the id is taken in that namespace");
    } else {
      nr = n->last_nr + 1;
      while (id_taken_locked(r, task, n, nr)) ++nr;
    }
    if (n != &init_pid_ns && nr > n->last_nr) n->last_nr = nr;
    p->numbers[n->level] = {nr, n};
  }
  hash_nested_locked(r, p);
  task->thread_pid = p;
}

pid* get_pid(pid* p) {
  if (p) detail::ref_get(p->ref, "pid");
  return p;
}

void put_pid(pid* p) {
  if (!p) return;
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  put_pid_locked(r, p);
}

namespace detail {

void exchange_tids(task_struct* thread, task_struct* leader) {
  std::lock_guard<std::mutex> tg(task_lock());
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  const int32_t thread_id = thread->pid;
  set_pid_locked(thread, leader->pid);
  set_pid_locked(leader, thread_id);
  std::swap(thread->thread_pid, leader->thread_pid);
  if (thread->thread_pid) thread->thread_pid->task = thread;
  if (leader->thread_pid) leader->thread_pid->task = leader;
  // Records of the initial namespace alone are made again on lookup.
  drop_flat_locked(r, thread);
  drop_flat_locked(r, leader);
}

}  // namespace detail

}  // namespace sim

ZERKA_TARGET_END
