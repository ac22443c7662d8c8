// Fillers of the scheduler events that describe processes: the context
// switch, the process exit with the thread that adopts its children, and the
// signal delivery. They write kernel values only.
#include <cstdint>

#include "capture/fillers.h"
#include "capture/hot_fillers.h"
#include "capture/row_writer.h"
#include "fillers/proc.h"
#include "kernel/proc.h"
#include "kernel/target.h"
#include "kernel/tasks.h"

ZERKA_TARGET_BEGIN

namespace {

uint64_t num(int64_t v) { return static_cast<uint64_t>(v); }

bool exiting(const task_struct* t) { return (task_flags(t) & abi::PF_EXITING) != 0; }

// The first thread of t's group that is not exiting (find_alive_thread).
task_struct* first_alive_thread(const task_struct* t) {
  task_struct* th;
  for_each_thread(t, th) if (!exiting(th)) return th;
  return nullptr;
}

// The thread that will adopt the children of the exiting task t, as the
// kernel's find_new_reaper chooses it: a live thread of t's own group, else
// the nearest child subreaper among its ancestors in the same pid namespace,
// else the namespace's init. 0 when t has no children or is that init.
int64_t find_reaper_tid(task_struct* t) {
  if (!task_has_children(t)) return 0;
  if (task_struct* th = first_alive_thread(t)) {
    if (int32_t tid = task_pid_nr(th)) return tid;
  }
  pid_namespace* ns = task_active_pid_ns(t);
  task_struct* reaper = pid_ns_child_reaper(ns);
  if (!reaper || reaper == t) return 0;
  if (signal_has_child_subreaper(task_signal(t))) {
    const unsigned level = pid_ns_level(ns);
    task_struct* init = kernel_init_task();
    for (task_struct* a = task_real_parent(t); a && a != init && pid_ns_level(task_active_pid_ns(a)) == level;
         a = task_real_parent(a)) {
      if (!signal_is_child_subreaper(task_signal(a))) continue;
      if (task_struct* th = first_alive_thread(a)) {
        if (int32_t tid = task_pid_nr(th)) return tid;
      }
    }
  }
  return task_pid_nr(reaper);
}

}  // namespace

int f_sched_switch_e(filler_args* args) { return fill_sched_switch_e(args); }

int f_sys_procexit_e(filler_args* args) {
  task_struct* task = args->prev_task;
  if (!task) return FILL_NO_ROOM;
  const int32_t code = task_exit_code(task);
  // The low seven bits name the terminating signal unless they are 0 (a
  // normal exit) or 0x7f (a stopped task).
  const bool signaled = (static_cast<int8_t>((code & 0x7f) + 1) >> 1) > 0;
  return row_writer<EVT_PROCEXIT_E>(args)
      .num(num(code))
      .num(num((code >> 8) & 0xff))
      .num(signaled ? static_cast<uint64_t>(code & 0x7f) : 0)
      .num(static_cast<uint64_t>((code >> 7) & 1))
      .num(num(find_reaper_tid(get_current())))
      .done();
}

int f_sys_signaldeliver_e(filler_args* args) {
  return row_writer<EVT_SIGNALDELIVER_E>(args)
      .num(num(args->sig_src_pid))
      .num(num(args->sig_dst_pid))
      .num(args->sig)
      .done();
}

ZERKA_TARGET_END
