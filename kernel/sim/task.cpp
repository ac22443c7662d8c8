// The simulated task and the machine's table of them (kernel/sim/task_table.h):
// the machine makes every task, finds it by thread id through a hash, keeps
// its thread group and its children on lists of their own, and releases it
// when its last reference goes.
#include "kernel/sim/task.h"

#include <deque>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/sim/files.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/state.h"
#include "kernel/sim/task_table.h"
#include "kernel/sim/usermem.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace sim::detail {

struct task_links_access {
  static task_struct* target(const task_link& l) { return l.get(); }
  static void set_target(task_link& l, task_struct* t) { l.target_.store(t, std::memory_order_release); }
  static bool& holds(task_link& l) { return l.holds_; }
  static bool& listed(task_link& l) { return l.listed_; }
  static task_link*& prev(task_link& l) { return l.prev_; }
  static task_link*& next(task_link& l) { return l.next_; }
  static task_struct* owner(const task_link& l) { return l.owner_; }
  static bool is_parent(const task_link& l) { return l.kind_ == task_link::parent; }
};
using acc = task_links_access;

namespace {

// Released tasks stay poisoned this long (in releases) before their storage
// goes back: a stale pointer meets a freed task, not a new one.
constexpr size_t QUARANTINE = 1024;

struct table {
  std::mutex lock;
  std::unordered_map<int32_t, task_struct*> by_pid;  // newest first, through node.hash_next
  std::unordered_map<int32_t, thread_group*> groups;
  thread_group* first = nullptr;
  thread_group* last = nullptr;
  std::deque<task_struct*> quarantine;
  long tasks = 0;                // not yet released
  std::atomic<long> spaces{0};   // user memories made with them, not yet freed
};

// The table outlives machines: a task's links may be let go after its
// machine is gone only through free_all_tasks, which empties it.
table& tab() {
  static table t;
  return t;
}

task_struct* alloc_task() {
  void* mem = ::operator new(sizeof(task_struct), std::align_val_t{alignof(task_struct)});
  return new (mem) task_struct();
}

void dealloc_task(task_struct* t) { ::operator delete(static_cast<void*>(t), std::align_val_t{alignof(task_struct)}); }

std::shared_ptr<user_memory> new_space() {
  tab().spaces.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<user_memory>(new user_memory(), [](user_memory* m) {
    delete m;
    tab().spaces.fetch_sub(1, std::memory_order_relaxed);
  });
}

void hash_locked(table& tb, task_struct* t) {
  task_struct*& head = tb.by_pid[t->pid];
  t->node.hash_next = head;
  head = t;
}

void unhash_locked(table& tb, task_struct* t) {
  auto it = tb.by_pid.find(t->pid);
  if (it == tb.by_pid.end()) return;
  task_struct** at = &it->second;
  while (*at && *at != t) at = &(*at)->node.hash_next;
  if (*at) *at = t->node.hash_next;
  t->node.hash_next = nullptr;
  if (!it->second) tb.by_pid.erase(it);
}

void join_group_locked(table& tb, task_struct* t) {
  thread_group*& g = tb.groups[t->tgid];
  if (!g) {
    g = new thread_group;
    g->tgid = t->tgid;
    g->prev = tb.last;
    if (tb.last)
      tb.last->next = g;
    else
      tb.first = g;
    tb.last = g;
  }
  t->node.group = g;
  t->node.group_prev = g->last;
  t->node.group_next = nullptr;
  if (g->last)
    g->last->node.group_next = t;
  else
    g->first = t;
  g->last = t;
}

void leave_group_locked(table& tb, task_struct* t) {
  thread_group* g = t->node.group;
  if (!g) return;
  if (t->node.group_prev)
    t->node.group_prev->node.group_next = t->node.group_next;
  else
    g->first = t->node.group_next;
  if (t->node.group_next)
    t->node.group_next->node.group_prev = t->node.group_prev;
  else
    g->last = t->node.group_prev;
  t->node.group = nullptr;
  t->node.group_prev = t->node.group_next = nullptr;
  if (g->first) return;
  if (g->prev)
    g->prev->next = g->next;
  else
    tb.first = g->next;
  if (g->next)
    g->next->prev = g->prev;
  else
    tb.last = g->prev;
  tb.groups.erase(g->tgid);
  delete g;
}

// Takes the link off its parent's children list.
void unlist_child_locked(task_link& l) {
  if (!acc::listed(l)) return;
  task_struct* parent = acc::target(l);
  if (acc::prev(l))
    acc::next(*acc::prev(l)) = acc::next(l);
  else
    parent->node.children = acc::next(l);
  if (acc::next(l)) acc::prev(*acc::next(l)) = acc::prev(l);
  acc::prev(l) = acc::next(l) = nullptr;
  acc::listed(l) = false;
}

void list_child_locked(task_link& l) {
  task_struct* parent = acc::target(l);
  acc::prev(l) = nullptr;
  acc::next(l) = parent->node.children;
  if (parent->node.children) acc::prev(*parent->node.children) = &l;
  parent->node.children = &l;
  acc::listed(l) = true;
}

// Points the link at target under the lock; returns the task whose
// reference it let go of (put it after the lock), or null.
task_struct* retarget_locked(task_link& l, task_struct* target) {
  task_struct* old = acc::holds(l) ? acc::target(l) : nullptr;
  if (acc::is_parent(l)) unlist_child_locked(l);
  acc::set_target(l, target);
  task_struct* owner = acc::owner(l);
  // Only the machine's tasks take part; a link to oneself holds nothing.
  const bool takes_part = owner->node.managed && target && target != owner;
  acc::holds(l) = takes_part && target->node.managed;
  if (acc::holds(l)) target->node.usage.count.fetch_add(1, std::memory_order_relaxed);
  if (takes_part && acc::is_parent(l)) list_child_locked(l);
  return old;
}

void release_storage(task_struct* t) {
  table& tb = tab();
  task_struct* evicted = nullptr;
  {
    std::lock_guard<std::mutex> g(tb.lock);
    tb.quarantine.push_back(t);
    if (tb.quarantine.size() > QUARANTINE) {
      evicted = tb.quarantine.front();
      tb.quarantine.pop_front();
    }
  }
  if (evicted) {
    unpoison(evicted, sizeof(task_struct));
    dealloc_task(evicted);
  }
}

// The last reference went: off every list, its links let go, freed.
void free_task(task_struct* t) {
  table& tb = tab();
  task_struct* held[3] = {};
  std::shared_ptr<user_memory> space;
  {
    std::lock_guard<std::mutex> g(tb.lock);
    unhash_locked(tb, t);
    leave_group_locked(tb, t);
    task_link* links[3] = {&t->real_parent, &t->group_leader, &t->pgrp_leader};
    for (int i = 0; i < 3; ++i) held[i] = retarget_locked(*links[i], nullptr);
    // A parent is held by each child, so none is left; a child the machine
    // did not make may be.
    while (task_link* c = t->node.children) {
      unlist_child_locked(*c);
      acc::set_target(*c, nullptr);
    }
    detach_pids_locked(t);
    space = std::move(t->node.own_space);
    --tb.tasks;
  }
  if (t->mm_space == space.get()) t->mm_space = nullptr;
  space.reset();
  // What the task still holds goes with it: its credentials and control
  // groups always, and what its exit lets go of when it never exited (a
  // mirrored task whose end was not captured).
  mm_struct* mm = std::exchange(t->mm, nullptr);
  mmput(mm);
  const cred* c = std::exchange(t->cred, nullptr);
  if (c) put_cred(c);
  css_set* cset = std::exchange(t->cgroups, nullptr);
  put_css_set(cset);
  nsproxy* ns = std::exchange(t->nsproxy, nullptr);
  put_nsproxy(ns);
  files_struct* files = std::exchange(t->files, nullptr);
  put_files_struct(files);
  t->~task_struct();
  poison_freed(t, sizeof(task_struct));
  release_storage(t);
  for (task_struct* h : held) put_task(h);
}

}  // namespace

std::mutex& task_lock() { return tab().lock; }

task_struct* make_task(int32_t pid, int32_t tgid, const std::string& comm) {
  task_struct* t = alloc_task();
  t->pid = pid;
  t->tgid = tgid;
  t->comm = comm;
  t->node.managed = true;
  t->node.list_ref = true;
  t->node.usage.count.store(2, std::memory_order_relaxed);  // the maker's and the list's
  t->node.own_space = new_space();
  t->mm_space = t->node.own_space.get();
  table& tb = tab();
  std::lock_guard<std::mutex> g(tb.lock);
  hash_locked(tb, t);
  join_group_locked(tb, t);
  ++tb.tasks;
  return t;
}

task_struct* remake_task(task_struct* dead, int32_t pid, int32_t tgid, const std::string& comm) {
  if (task_released(dead)) fatal("reuse_task: the task was released");
  table& tb = tab();
  task_struct* held[3] = {};
  long count;
  task_link* children;
  {
    std::lock_guard<std::mutex> g(tb.lock);
    unhash_locked(tb, dead);
    leave_group_locked(tb, dead);
    task_link* links[3] = {&dead->real_parent, &dead->group_leader, &dead->pgrp_leader};
    for (int i = 0; i < 3; ++i) held[i] = retarget_locked(*links[i], nullptr);
    detach_pids_locked(dead);
    // What others hold of the dead task is now held of the new one; the
    // list holds it again.
    count = dead->node.usage.count.load() + (dead->node.list_ref ? 0 : 1);
    children = dead->node.children;
  }
  std::shared_ptr<user_memory> space = std::move(dead->node.own_space);
  if (dead->mm_space == space.get()) dead->mm_space = nullptr;
  space.reset();
  dead->~task_struct();
  auto* t = new (dead) task_struct();
  t->pid = pid;
  t->tgid = tgid;
  t->comm = comm;
  t->node.managed = true;
  t->node.list_ref = true;
  t->node.usage.count.store(count, std::memory_order_relaxed);
  t->node.children = children;
  t->node.own_space = new_space();
  t->mm_space = t->node.own_space.get();
  {
    std::lock_guard<std::mutex> g(tb.lock);
    hash_locked(tb, t);
    join_group_locked(tb, t);
  }
  for (task_struct* h : held) put_task(h);
  return t;
}

task_struct* pid_chain_locked(int32_t pid) {
  table& tb = tab();
  auto it = tb.by_pid.find(pid);
  return it == tb.by_pid.end() ? nullptr : it->second;
}

void set_pid_locked(task_struct* t, int32_t pid) {
  table& tb = tab();
  unhash_locked(tb, t);
  t->pid = pid;
  hash_locked(tb, t);
}

thread_group* first_group_locked() { return tab().first; }

void swap_in_group_locked(task_struct* t, task_struct* other) {
  thread_group* g = t->node.group;
  if (!g || g != other->node.group || t == other) return;
  // Collect the group, swap the two, relink: groups are small.
  std::vector<task_struct*> order;
  for (task_struct* m = g->first; m; m = m->node.group_next) order.push_back(m);
  for (task_struct*& m : order) m = m == t ? other : m == other ? t : m;
  g->first = order.front();
  g->last = order.back();
  for (size_t i = 0; i < order.size(); ++i) {
    order[i]->node.group_prev = i ? order[i - 1] : nullptr;
    order[i]->node.group_next = i + 1 < order.size() ? order[i + 1] : nullptr;
  }
}

task_struct* first_child_locked(const task_struct* t) {
  task_link* l = t->node.children;
  return l ? acc::owner(*l) : nullptr;
}

task_struct* next_child_locked(const task_struct* child) {
  task_link* l = acc::next(const_cast<task_struct*>(child)->real_parent);
  return l ? acc::owner(*l) : nullptr;
}

void reparent_children_locked(task_struct* from, task_struct* to) {
  std::vector<task_link*> moving;
  for (task_link* l = from->node.children; l; l = acc::next(*l))
    if (acc::owner(*l) != from && !acc::owner(*l)->reaped.load(std::memory_order_acquire)) moving.push_back(l);
  for (task_link* l : moving) {
    // from keeps a reference until it is released, so the put cannot be the last.
    task_struct* old = retarget_locked(*l, to);
    if (old) old->node.usage.count.fetch_sub(1, std::memory_order_relaxed);
  }
}

tasks_held_t table_counts() {
  table& tb = tab();
  std::lock_guard<std::mutex> g(tb.lock);
  return {tb.tasks, tb.spaces.load(std::memory_order_relaxed)};
}

void share_space(task_struct* child, const task_struct* parent) {
  child->mm_space = parent->mm_space;
  if (parent->node.own_space && parent->mm_space == parent->node.own_space.get())
    child->node.own_space = parent->node.own_space;
}

bool task_released(const task_struct* t) { return was_freed(t->node.usage); }

bool task_usable(const task_struct* t, const char* what) {
  if (!t || !t->node.managed || t->node.usage.state == REF_LIVE) return true;
  note_misuse(std::string(what) + ": a task used after its release");
  return false;
}

void release_task(task_struct* t) {
  if (!t || !task_usable(t, "release_task")) return;
  t->reaped.store(true, std::memory_order_release);
  if (!t->node.managed) return;
  bool drop = false;
  {
    std::lock_guard<std::mutex> g(tab().lock);
    drop = t->node.list_ref;
    t->node.list_ref = false;
  }
  if (drop) put_task(t);
}

void get_task(task_struct* t) {
  if (!t || !t->node.managed || !task_usable(t, "get_task")) return;
  t->node.usage.count.fetch_add(1, std::memory_order_relaxed);
}

void put_task(task_struct* t) {
  if (!t || !t->node.managed || !task_usable(t, "put_task")) return;
  const long before = t->node.usage.count.fetch_sub(1, std::memory_order_acq_rel);
  if (before > 1) return;
  if (before < 1) {
    t->node.usage.count.fetch_add(1, std::memory_order_relaxed);
    note_misuse("put_task: reference count underflow");
    return;
  }
  free_task(t);
}

void free_all_tasks() {
  table& tb = tab();
  std::vector<task_struct*> all;
  std::deque<task_struct*> quarantine;
  {
    std::lock_guard<std::mutex> g(tb.lock);
    for (thread_group* gr = tb.first; gr; gr = gr->next)
      for (task_struct* t = gr->first; t; t = t->node.group_next) all.push_back(t);
    // Off the lists of parents the machine did not make first (the kernel's
    // first task outlives machines).
    for (task_struct* t : all) unlist_child_locked(t->real_parent);
    for (task_struct* t : all) {
      task_link* links[3] = {&t->real_parent, &t->group_leader, &t->pgrp_leader};
      for (task_link* l : links) {
        acc::listed(*l) = false;
        acc::holds(*l) = false;
        acc::prev(*l) = acc::next(*l) = nullptr;
        acc::set_target(*l, nullptr);
      }
      t->node.children = nullptr;
      detach_pids_locked(t);
    }
    for (thread_group* gr = tb.first; gr;) {
      thread_group* next = gr->next;
      delete gr;
      gr = next;
    }
    tb.first = tb.last = nullptr;
    tb.groups.clear();
    tb.by_pid.clear();
    tb.tasks = 0;
    quarantine.swap(tb.quarantine);
  }
  for (task_struct* t : all) {
    t->node.own_space.reset();
    t->~task_struct();
    dealloc_task(t);
  }
  for (task_struct* t : quarantine) {
    unpoison(t, sizeof(task_struct));
    dealloc_task(t);
  }
}

// ---- links

task_link::~task_link() {
  // A task the machine made goes through free_task, which lets go of its
  // links first; one made elsewhere holds none.
  if (listed_ || holds_) fatal("a task's link outlived its release");
}

task_link& task_link::operator=(task_struct* target) {
  if (target == get()) return *this;
  if (!owner_->node.managed) {
    target_.store(target, std::memory_order_release);
    return *this;
  }
  if (target && !task_usable(target, "a link to a task")) return *this;
  task_struct* old;
  {
    std::lock_guard<std::mutex> g(tab().lock);
    old = retarget_locked(*this, target);
  }
  put_task(old);
  return *this;
}

}  // namespace sim::detail

ZERKA_TARGET_END
