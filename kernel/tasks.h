// What the engine reads about tasks: ids, thread group, parent, mode flags,
// CPU time, the system's task list and pid namespaces. Free functions on
// opaque pointers; kernel/sim/pid.cpp implements them for the simulated kernel.
//
// Ids in a pid namespace go through init_pid_ns, find_pid_ns, pid_task,
// ns_of_pid, task_active_pid_ns and task_pid_nr_ns; task_cputime_adjusted is
// in nanoseconds; for_each_process and for_each_thread walk in creation order
// and leave exited tasks out. The sim nests namespaces with
// sim::create_pid_namespace and sim::set_task_pid_ns (kernel/sim/pid.h).
#pragma once

#include <cstdint>

#include "kernel/target.h"

ZERKA_TARGET_BEGIN

struct task_struct;
struct pid;            // one id of a task, as seen from each namespace it lives in
struct pid_namespace;  // a pid namespace; the initial one is init_pid_ns

using kpid_t = int32_t;  // the kernel's pid_t

enum pid_type { PIDTYPE_PID, PIDTYPE_TGID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };

// Thread flag: the task runs in 32-bit (AArch32) mode.
inline constexpr unsigned TIF_32BIT = 22;
// Task flag: a kernel thread (no user memory).
inline constexpr uint32_t PF_KTHREAD = 0x00200000;

// ---------------------------------------------------------------------------
// Ids in the initial pid namespace.

// Inline, from the backend's header (kernel/platform.h).
inline int32_t task_pid_nr(const task_struct* task);  // thread id
inline kpid_t task_tgid_nr(const task_struct* task);  // thread group id

task_struct* task_group_leader(const task_struct* task);
// The parent that created the task (real_parent); null for a task made
// without one.
task_struct* task_real_parent(const task_struct* task);

// ---------------------------------------------------------------------------
// Flags and CPU time.

bool test_tsk_thread_flag(const task_struct* task, unsigned flag);
inline bool task_is_32bit(const task_struct* task) { return test_tsk_thread_flag(task, TIF_32BIT); }
uint32_t task_flags(const task_struct* task);  // PF_ bits
inline bool task_is_kthread(const task_struct* task) { return (task_flags(task) & PF_KTHREAD) != 0; }

// The task's user and system CPU time in nanoseconds, as the scheduler
// reports them (adjusted so that their sum is the task's runtime).
void task_cputime_adjusted(const task_struct* task, uint64_t* utime, uint64_t* stime);

// ---------------------------------------------------------------------------
// The task list: every process (thread group) in list order, and every thread
// of a process. Walk it inside rcu_read_lock(); the result is a snapshot that
// may be stale as soon as the walk ends. The kernel's idle task is not on it.

task_struct* first_process();                     // null when there is none
task_struct* next_process(const task_struct* p);  // null after the last
// The first thread of process p (its leader until it is reaped: a zombie
// leader stays listed), and the next one after t; null at the end. A process
// stays on the list while any of its threads is not reaped.
task_struct* first_thread(const task_struct* p);
task_struct* next_thread(const task_struct* t);

#define for_each_process(p) for ((p) = first_process(); (p); (p) = next_process(p))
#define for_each_thread(p, t) for ((t) = first_thread(p); (t); (t) = next_thread(t))

// ---------------------------------------------------------------------------
// Pid namespaces. A task lives in the namespace of its pid's deepest level
// and in every ancestor of it; level 0 is init_pid_ns.

extern pid_namespace init_pid_ns;

unsigned pid_ns_level(const pid_namespace* ns);
// The pid numbered nr in ns, or null. Caller holds rcu_read_lock().
pid* find_pid_ns(kpid_t nr, pid_namespace* ns);
// The task using pid as its thread id (PIDTYPE_PID) or leading the thread
// group it names (PIDTYPE_TGID); null once it is reaped (a zombie is found).
task_struct* pid_task(pid* p, pid_type type);
// The namespace of the pid's deepest level.
pid_namespace* ns_of_pid(const pid* p);
// The namespace the task lives in (that of its thread id's deepest level).
pid_namespace* task_active_pid_ns(const task_struct* task);
// The kernel's __task_pid_nr_ns: the task's thread id (PIDTYPE_PID) or
// thread-group id (PIDTYPE_TGID) as seen in ns; 0 when ns does not see it.
kpid_t task_pid_nr_ns(const task_struct* task, pid_type type, const pid_namespace* ns);

ZERKA_TARGET_END

#include "kernel/platform.h"  // the backend's inline accessors
