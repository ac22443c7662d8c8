// Attachment of the capture probes: one registration per tracepoint however
// many consumers want it, kept in g_tracepoints_attached and the per-index
// consumer sets g_tracepoints_refs. Also the tracepoint names and objects.
#include "module/tracepoints.h"

#include "kernel/platform.h"
#include "kernel/target.h"
#include "module/consumer.h"
#include "module/module.h"
#include "module/probes.h"

ZERKA_TARGET_BEGIN

const char* const kmod_prog_names[KMOD_PROG_COUNT] = {
    "sys_enter",         "sys_exit",       "sched_process_exit", "sched_switch",       "page_fault_user",
    "page_fault_kernel", "signal_deliver", "sched_process_fork", "sched_process_exec",
};

tracepoint* tp_sys_enter;
tracepoint* tp_sys_exit;
tracepoint* tp_sched_process_exit;
tracepoint* tp_sched_switch;
tracepoint* tp_signal_deliver;
tracepoint* tp_sched_proc_fork;
tracepoint* tp_sched_proc_exec;

uint32_t g_tracepoints_attached;
uint32_t g_tracepoints_refs[KMOD_PROG_COUNT];

namespace {

struct tp_binding {
  tracepoint* tp;  // null: the index has no tracepoint and no probe
  void* probe;
};

// Indexes 4 and 5 have no tracepoint and no probe: they only take part in the sets.
tp_binding binding_of(uint32_t i) {
  switch (i) {
    case TP_SYS_ENTER:
      return {tp_sys_enter, reinterpret_cast<void*>(&syscall_enter_probe)};
    case TP_SYS_EXIT:
      return {tp_sys_exit, reinterpret_cast<void*>(&syscall_exit_probe)};
    case TP_SCHED_PROCESS_EXIT:
      return {tp_sched_process_exit, reinterpret_cast<void*>(&syscall_procexit_probe)};
    case TP_SCHED_SWITCH:
      return {tp_sched_switch, reinterpret_cast<void*>(&sched_switch_probe)};
    case TP_SIGNAL_DELIVER:
      return {tp_signal_deliver, reinterpret_cast<void*>(&signal_deliver_probe)};
    case TP_SCHED_PROC_FORK:
      return {tp_sched_proc_fork, reinterpret_cast<void*>(&sched_proc_fork_probe)};
    case TP_SCHED_PROC_EXEC:
      return {tp_sched_proc_exec, reinterpret_cast<void*>(&sched_proc_exec_probe)};
    default:
      return {nullptr, nullptr};
  }
}

int attach(uint32_t i) {
  tp_binding b = binding_of(i);
  return b.tp ? tracepoint_probe_register(b.tp, b.probe, nullptr) : 0;
}

void detach(uint32_t i) {
  tp_binding b = binding_of(i);
  if (b.tp) tracepoint_probe_unregister(b.tp, b.probe, nullptr);
}

}  // namespace

int set_consumer_tracepoints(capture_consumer* consumer, uint32_t requested) {
  lockdep_assert_held(&g_consumer_mutex);
  if (verbose)
    printk(KERN_INFO "zerka: consumer %p | requested tp set: %d\n", consumer->consumer_id,
           static_cast<int>(requested));

  const uint32_t own = 1u << consumer->id;
  uint32_t examined = KMOD_PROG_COUNT;
  int err = 0;
  for (uint32_t i = 0; i < KMOD_PROG_COUNT; ++i) {
    const uint32_t bit = 1u << i;
    const bool want = (requested & bit) != 0;
    const bool attached = (g_tracepoints_attached & bit) != 0;
    uint32_t& refs = g_tracepoints_refs[i];
    if (want == attached) {
      if (want)
        refs |= own;
      else
        refs &= ~own;
    } else if (!want) {
      if (refs == own) {  // the last user: the probe goes
        detach(i);
        g_tracepoints_attached &= ~bit;
        refs = 0;
      } else {
        refs &= ~own;
      }
    } else if ((err = attach(i)) == 0) {
      g_tracepoints_attached |= bit;
      refs = own;
    } else {
      printk(KERN_ERR "zerka: can't %s the %s tracepoint\n", "attach", kmod_prog_names[i]);
      examined = i;  // the failed index and the rest keep their bits
      break;
    }
  }

  if (g_tracepoints_attached == 0) {
    // No probe of the module may still be running when the counters restart.
    synchronize_srcu(&tracepoint_srcu);
    synchronize_rcu();
    reset_tracepoint_hits();
  }

  const uint32_t mask = (1u << examined) - 1;
  const uint32_t old = consumer->tracepoints_attached.load(std::memory_order_relaxed);
  uint32_t now = (old & ~mask) | (requested & mask);
  // An index that did not attach is not the consumer's: claiming it would
  // hand it the events of another consumer's registration, uncounted in refs.
  if (err) now &= ~(1u << examined);
  // Release: a recorder that sees the new set also sees the rings as the
  // opens before it left them.
  consumer->tracepoints_attached.store(now, std::memory_order_release);

  if (verbose)
    printk(KERN_INFO "zerka: consumer %p | set tp set: %d\n", consumer->consumer_id, static_cast<int>(now));
  return err;
}

ZERKA_TARGET_END
