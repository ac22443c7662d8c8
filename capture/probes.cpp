// The tracepoint probes: each decides whether a hit is an event, picks the
// event type and drop flags, and hands the event to every consumer through
// the recorder. They take no lock and keep no state but the hit counter.
#include "capture/probes.h"

#include "capture/recorder.h"
#include "kernel/abi.h"
#include "kernel/plan_items.h"
#include "kernel/target.h"
#include "kernel/tasks.h"
#include "kernel/usermem.h"
#include "module/tracepoints.h"
#include "schema/event_codes.h"
#include "schema/event_schema.h"

ZERKA_TARGET_BEGIN

per_cpu_var<std::atomic<uint64_t>> g_n_tracepoint_hit;

void reset_tracepoint_hits() {
  int cpu;
  for_each_possible_cpu(cpu) per_cpu(g_n_tracepoint_hit, cpu).store(0, std::memory_order_relaxed);
}

namespace {


// The most messages one sendmmsg or recvmmsg walk asks the filler for: as
// many as the capture plan follows.
constexpr uint64_t MMSG_MAX = ZK_MMSG_MAX;
// mmsg_count before a round of the walk: the recorder copies the filler's
// count over it, so a round in which no consumer's filler ran leaves it.
constexpr uint64_t MMSG_COUNT_UNSET = ~uint64_t{0};

// Exit events whose successful result 0 is recorded from the fork and exec
// tracepoints instead: a new child's first return, a program start.
bool recorded_elsewhere(uint32_t exit_event) {
  switch (exit_event) {
    case EVT_CLONE_X:
    case EVT_FORK_X:
    case EVT_VFORK_X:
    case EVT_EXECVE_X:
    case EVT_EXECVEAT_X:
    case EVT_CLONE3_X:
      return true;
    default:
      return false;
  }
}

void count_hit() { this_cpu_ptr(g_n_tracepoint_hit)->fetch_add(1, std::memory_order_relaxed); }

uint64_t now() { return static_cast<uint64_t>(ktime_get_with_offset(TK_OFFS_REAL)); }

}  // namespace

void syscall_enter_probe(void*, abi::pt_regs* regs, long id) {
  if (id < 0) return;
  if (task_is_32bit(get_current())) return;
  if (!records_enter_event(id)) return;
  count_hit();

  probe_data data{};
  data.kind = PROBE_SYSCALL;
  data.syscall.regs = regs;
  data.syscall.nr = id;

  const syscall_route& route = abi::syscall_table[id];
  if (!(route.flags & UF_USED)) {
    printk(KERN_ERR
           "zerka: Event associated to syscall ID %ld doesn't have an UF_USED flag. This is a bug, as the "
           "syscall_enter probe is meant only for calling fillers for system calls supporting TOCTOU "
           "mitigation through enter event generation\n",
           id);
    return;
  }
  record_for_all_consumers(route.enter_event, route.flags, now(), &data, TP_SYS_ENTER);
}

void syscall_exit_probe(void*, abi::pt_regs* regs, long ret) {
  const int32_t id = regs_syscall_nr(regs);
  if (id < 0) return;
  if (task_is_32bit(get_current())) return;
  count_hit();

  probe_data data{};
  data.kind = PROBE_SYSCALL;
  data.syscall.regs = regs;
  data.syscall.nr = id;

  if (static_cast<uint32_t>(id) >= SYSCALL_TABLE_SIZE) return;
  const syscall_route& route = abi::syscall_table[id];
  if (recorded_elsewhere(route.exit_event) && ret == 0) return;

  if (route.flags & UF_USED) {
    if (route.exit_event == EVT_SENDMMSG_X || route.exit_event == EVT_RECVMMSG_X) {
      // The filler records message mmsg_index and sets mmsg_count to the
      // number of messages, so the walk makes one record per message. When
      // no consumer's filler ran in a round (filtered out, full ring, hotplug
      // notice) the count is unknown and the walk ends: at most one record
      // per consumer instead of a round for every possible message.
      uint64_t count = MMSG_MAX;
      for (uint64_t i = 0; i < count; ++i) {
        data.syscall.mmsg_index = i;
        data.syscall.mmsg_count = MMSG_COUNT_UNSET;
        record_for_all_consumers(route.exit_event, route.flags, now(), &data, TP_SYS_EXIT);
        if (data.syscall.mmsg_count == MMSG_COUNT_UNSET) break;
        count = data.syscall.mmsg_count < MMSG_MAX ? data.syscall.mmsg_count : MMSG_MAX;
      }
      return;
    }
    record_for_all_consumers(route.exit_event, route.flags, now(), &data, TP_SYS_EXIT);
  } else {
    record_for_all_consumers(EVT_GENERIC_X, UF_DROPPING_DISCARD, now(), &data, TP_SYS_EXIT);
  }
}

void syscall_procexit_probe(void*, task_struct* p) {
  count_hit();
  if (task_is_kthread(get_current())) return;
  probe_data data{};
  data.kind = PROBE_TASK_PAIR;
  data.task_pair.first = p;
  data.task_pair.second = p;
  record_for_all_consumers(EVT_PROCEXIT_E, UF_SAMPLING_EXEMPT, now(), &data, TP_SCHED_PROCESS_EXIT);
}

void sched_switch_probe(void*, bool, task_struct* prev, task_struct* next) {
  count_hit();
  probe_data data{};
  data.kind = PROBE_TASK_PAIR;
  data.task_pair.first = prev;
  data.task_pair.second = next;
  record_for_all_consumers(EVT_SWITCH_E, UF_DROPPING_DISCARD | UF_QUIET, now(), &data, TP_SCHED_SWITCH);
}

void signal_deliver_probe(void*, int sig, abi::kernel_siginfo* info, k_sigaction*) {
  count_hit();
  probe_data data{};
  data.kind = PROBE_SIGNAL;
  data.signal.sig = static_cast<uint32_t>(sig);
  // The two special values say who sent the signal; they are not addresses.
  data.signal.info_ptr = (info == SEND_SIG_NOINFO || info == SEND_SIG_PRIV) ? nullptr : info;
  record_for_all_consumers(EVT_SIGNALDELIVER_E, UF_USED | UF_DROPPING_DISCARD, now(), &data,
                           TP_SIGNAL_DELIVER);
}

void sched_proc_fork_probe(void*, task_struct*, task_struct* child) {
  count_hit();
  if (task_is_kthread(get_current())) return;
  probe_data data{};
  data.kind = PROBE_PROG_FORK;
  data.fork.child = child;
  record_for_all_consumers(EVT_CLONE_X, UF_SAMPLING_EXEMPT, now(), &data, TP_SCHED_PROC_FORK);
}

void sched_proc_exec_probe(void*, task_struct*, int32_t, linux_binprm* bprm) {
  count_hit();
  if (task_is_kthread(get_current())) return;
  probe_data data{};
  data.kind = PROBE_PROG_EXEC;
  data.exec.bprm = bprm;
  record_for_all_consumers(EVT_EXECVE_X, UF_SAMPLING_EXEMPT, now(), &data, TP_SCHED_PROC_EXEC);
}

ZERKA_TARGET_END
