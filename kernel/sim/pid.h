// Pid namespaces and the task list of the simulated kernel: the objects
// behind kernel/tasks.h, and the calls tests use to nest tasks in namespaces.
// A task made by sim::create_task is seen in the initial namespace only, with
// its pid and tgid; sim::set_task_pid_ns gives it ids in nested namespaces.
#pragma once

#include <cstdint>

#include "kernel/sim/refcount.h"
#include "kernel/target.h"
#include "kernel/tasks.h"

ZERKA_TARGET_BEGIN

// Levels below the initial namespace, as deep as the kernel nests them.
inline constexpr unsigned MAX_PID_NS_LEVEL = 32;

struct pid_namespace {
  unsigned level = 0;
  pid_namespace* parent = nullptr;
  int32_t last_nr = 0;  // last id handed out in this namespace (ids start at 1)
};

struct upid {
  kpid_t nr;
  pid_namespace* ns;
};

// Immutable once the task has it (but for the swap of an exec from a thread
// that does not lead its group), so probes read it without a lock.
struct pid {
  unsigned level = 0;
  upid numbers[MAX_PID_NS_LEVEL + 1] = {};  // numbers[0] is the id in init_pid_ns
  task_struct* task = nullptr;  // null once the task is released
  sim::detail::refcount ref{};  // the task holds one (kernel/sim/refcount.h)
  // The records of the same id, per level below the initial namespace
  // (kernel/sim/pid.cpp's hash).
  pid* hash_next[MAX_PID_NS_LEVEL + 1] = {};
};

namespace sim {

// A namespace nested in parent (&init_pid_ns for the first level). It lives
// as long as the machine.
pid_namespace* create_pid_namespace(pid_namespace* parent);

// Puts task in ns: its id in the initial namespace stays task->pid; ids at
// the levels in between are handed out by each namespace, and the id in ns
// itself is nr_in_ns (0: handed out too). Call before the task runs. An id
// that a task not yet reaped holds in one of those namespaces is refused
// (a fatal error); handed-out ids pass over them.
void set_task_pid_ns(task_struct* task, pid_namespace* ns, kpid_t nr_in_ns = 0);

// References of a pid record: the last put frees it, and a later lookup
// through a stale pointer is reported. Null is harmless.
pid* get_pid(pid* p);
void put_pid(pid* p);

namespace detail {
// The exec of a thread that does not lead its group: the thread takes the
// leader's ids in every namespace and the leader the thread's.
void exchange_tids(task_struct* thread, task_struct* leader);
}  // namespace detail

}  // namespace sim

ZERKA_TARGET_END
