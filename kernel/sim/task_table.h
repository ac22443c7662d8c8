// The machine's table of tasks (kernel/sim/task.cpp): storage, references and
// release, tasks by thread id, thread groups, children. Nothing outside
// kernel/sim/ includes this.
//
// A task made by create_task holds two references: its maker's (put_task)
// and the task list's, dropped when it is reaped (release_task). Each task
// pointing at it as parent, group leader or process-group leader holds one
// more. The last put releases it as a kernel does: off every list, its user
// memory freed, its bytes poisoned and kept aside for a while, so a pointer
// kept past the release reads as freed (a misuse, or a sanitizer report)
// rather than as some other task.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "kernel/sim/machine.h"
#include "kernel/sim/task.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace sim::detail {

// The tasks of one tgid, in creation order. A process is listed by the
// first of them (its leader, as long as tasks are made leader first).
struct thread_group {
  int32_t tgid = 0;
  task_struct* first = nullptr;
  task_struct* last = nullptr;
  thread_group* prev = nullptr;  // the groups, in the order they were made
  thread_group* next = nullptr;
};

// Guards the table, the groups and every children list. Taken last: nothing
// takes the machine's lock while holding it.
std::mutex& task_lock();

task_struct* make_task(int32_t pid, int32_t tgid, const std::string& comm);
// reuse_task: a new task in a dead one's storage (its references carry over).
task_struct* remake_task(task_struct* dead, int32_t pid, int32_t tgid, const std::string& comm);

// Tasks of a thread id, newest first (node.hash_next), released ones gone.
task_struct* pid_chain_locked(int32_t pid);
// The task's thread id changes (an exec from a thread that does not lead).
void set_pid_locked(task_struct* t, int32_t pid);

thread_group* first_group_locked();
// t and other trade places in their group (the same tgid).
void swap_in_group_locked(task_struct* t, task_struct* other);

// The first child of t on its list and the next one (parent links), reaped
// ones included.
task_struct* first_child_locked(const task_struct* t);
task_struct* next_child_locked(const task_struct* child);
// Hands each child of from that is not reaped to `to`.
void reparent_children_locked(task_struct* from, task_struct* to);

// Marks t reaped and drops the task list's reference (once).
void release_task(task_struct* t);
void get_task(task_struct* t);
void put_task(task_struct* t);
// False, with a misuse noted naming what, when t was released.
bool task_usable(const task_struct* t, const char* what);
bool task_released(const task_struct* t);

tasks_held_t table_counts();
// Calls fn on every task not yet released, under task_lock.
template <class F>
void for_each_task(F fn) {
  std::lock_guard<std::mutex> g(task_lock());
  for (thread_group* grp = first_group_locked(); grp; grp = grp->next)
    for (task_struct* t = grp->first; t; t = t->node.group_next) fn(t);
}
// A child sharing its parent's address space (CLONE_VM) keeps it.
void share_space(task_struct* child, const task_struct* parent);

// Machine teardown: every task goes, whatever holds it.
void free_all_tasks();

// kernel/sim/pid.cpp: the task is released; its pid records let go of it.
// Under task_lock.
void detach_pids_locked(task_struct* t);

}  // namespace sim::detail

ZERKA_TARGET_END
