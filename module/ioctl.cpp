// The control interface of the capture devices: per-consumer settings under
// g_consumer_mutex, and the queries that need no consumer (versions, hit
// counts, the process list), which take no lock.
#include "module/ioctl.h"

#include <cstring>

#include "kernel/platform.h"
#include "kernel/target.h"
#include "kernel/tasks.h"
#include "kernel/usermem.h"
#include "module/consumer.h"
#include "module/module.h"
#include "module/probes.h"
#include "module/tracepoints.h"
#include "schema/uapi.h"

// Turns one ioctl call on a capture device into a settings change or a reply. ppm_ioctl looks the
// command up and hands it either to query or, once the opener's consumer is found, to
// consumer_command. Settings travel by value in the low 32 bits of the argument and end as relaxed
// stores, while tracepoint changes go on to set_consumer_tracepoints. Query replies go out through
// the argument as a user address.
ZERKA_TARGET_BEGIN

namespace {

constexpr uint32_t MAX_SNAPLEN = 65000;
constexpr uint32_t NS_PER_SEC = 1000000000;
constexpr uint32_t MAX_SYSCALL_NR = 511;
constexpr uint32_t MAX_TP_INDEX = KMOD_PROG_COUNT - 1;
// The hit query writes one word per possible CPU into a reply user space
// sized for ZERKA_MAX_CPUS words.
static_assert(NR_CPUS <= ZERKA_MAX_CPUS);

// The argument as a value: its low 32 bits.
uint32_t arg_value(unsigned long arg) { return static_cast<uint32_t>(arg); }

// Copies a reply out and turns both a bad address range and a short copy into -EINVAL. Part of the
// bytes may already be in user memory when the copy fails.
long put_user_bytes(unsigned long uaddr, const void* src, size_t n) {
  if (!access_ok(uaddr, n) || copy_to_user(uaddr, src, n) != 0) return -EINVAL;
  return 0;
}

// The reply is indexed by CPU number, not packed: CPU 3's count lands at arg + 24, and the word of
// a CPU that is not possible stays untouched. Each counter is loaded on its own, so the words are
// not one snapshot.
long get_n_tracepoint_hit(unsigned long arg) {
  int cpu;
  for_each_possible_cpu(cpu) {
    const uint64_t hits = per_cpu(g_n_tracepoint_hit, cpu).load(std::memory_order_relaxed);
    if (put_user_bytes(arg + 8ul * static_cast<unsigned long>(cpu), &hits, sizeof hits)) return -EINVAL;
  }
  return 0;
}

// Builds the reply in kernel memory and copies it out after the walk. Threads beyond max_entries
// are still counted, so with room for 100 and 130 threads the caller gets the head with n_entries
// 130 and -ENOSPC, and can come back with a larger buffer.
long get_proclist(unsigned long arg) {
  proclist_info head;
  if (!access_ok(arg, sizeof head) || copy_from_user(&head, arg, sizeof head) != 0) return -EINVAL;
  const uint64_t max = head.max_entries;
  // max comes from user space and sizes the allocation below, so it is bounded before the
  // multiplication.
  if (max > PROCLIST_MAX_ENTRIES) {
    if (verbose)
      printk(KERN_INFO "zerka: PPM_IOCTL_GET_PROCLIST: invalid max_entries %llu\n",
             static_cast<unsigned long long>(max));
    return -EINVAL;
  }
  if (verbose) printk(KERN_INFO "zerka: PPM_IOCTL_GET_PROCLIST, size=%d\n", static_cast<int>(max));

  const size_t bytes = sizeof(proclist_info) + sizeof(proclist_entry) * max;
  auto* copy = static_cast<char*>(vmalloc(bytes));
  if (!copy) return -EINVAL;
  auto* info = reinterpret_cast<proclist_info*>(copy);
  auto* entries = reinterpret_cast<proclist_entry*>(copy + sizeof(proclist_info));
  info->max_entries = max;

  uint64_t count = 0;
  // The allocation stays before this point and the copy to user space after the unlock, because
  // both may sleep and an RCU read section must not.
  rcu_read_lock();
  task_struct* p;
  task_struct* t;
  for_each_process(p) {
    for_each_thread(p, t) {
      if (count < max) {
        uint64_t utime, stime;
        task_cputime_adjusted(t, &utime, &stime);
        entries[count] = {task_pid_nr(t), nsec_to_clock_t(utime), nsec_to_clock_t(stime)};
      }
      ++count;
    }
  }
  rcu_read_unlock();
  info->n_entries = count;

  long res;
  if (count > max) {
    if (verbose)
      printk(KERN_INFO "zerka: PPM_IOCTL_GET_PROCLIST: not enough space (%d avail, %d required)\n",
             static_cast<int>(max), static_cast<int>(count));
    res = put_user_bytes(arg, copy, sizeof(proclist_info)) ? -EINVAL : -ENOSPC;
  } else {
    // Only the filled entries go out; the rest of the vmalloc memory was never written.
    res = put_user_bytes(arg, copy, sizeof(proclist_info) + sizeof(proclist_entry) * count);
  }
  vfree(copy);
  return res;
}

// The id of the thread named by tid in the initial namespace, as seen in the
// innermost namespace of that id.
long get_vid(unsigned long arg, pid_type type) {
  const auto tid = static_cast<kpid_t>(arg_value(arg));
  long res = -EINVAL;
  // No reference is taken on the pid or the task, so their use stays inside this read section. An
  // unknown tid leaves res at -EINVAL.
  rcu_read_lock();
  pid* p = find_pid_ns(tid, &init_pid_ns);
  task_struct* task = p ? pid_task(p, PIDTYPE_PID) : nullptr;
  if (task) res = task_pid_nr_ns(task, type, ns_of_pid(p));
  rcu_read_unlock();
  return res;
}

long set_dropping_mode(capture_consumer* c, uint32_t ratio) {
  c->dropping_mode.store(1, std::memory_order_relaxed);
  if (verbose) printk(KERN_INFO "zerka: PPM_IOCTL_ENABLE_DROPPING_MODE, consumer %p\n", c->consumer_id);
  // Powers of two from 1 to 128 pass; 0 falls to the default, so the division below has a nonzero
  // divisor.
  switch (ratio) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 32:
    case 64:
    case 128:
      break;
    default:
      printk(KERN_ERR "zerka: invalid sampling ratio %u\n", ratio);
      return -EINVAL;
  }
  // Ratio 4 gives an interval of 250000000 ns, ratio 128 one of 7812500 ns.
  c->sampling_interval.store(NS_PER_SEC / ratio, std::memory_order_relaxed);
  c->sampling_ratio.store(ratio, std::memory_order_relaxed);
  if (verbose) printk(KERN_INFO "zerka: new sampling ratio: %d\n", static_cast<int>(ratio));
  return 0;
}

long set_syscall(capture_consumer* c, uint32_t nr, bool enable) {
  if (verbose)
    printk(KERN_INFO "zerka: %s (%u), consumer %p\n",
           enable ? "PPM_IOCTL_ENABLE_SYSCALL" : "PPM_IOCTL_DISABLE_SYSCALL", nr, c->consumer_id);
  if (nr > MAX_SYSCALL_NR) {
    printk(KERN_ERR "zerka: invalid syscall %u\n", nr);
    return -EINVAL;
  }
  // System call 257 is bit 1 of word 4.
  const uint64_t bit = 1ull << (nr % 64);
  if (enable)
    c->syscalls_mask[nr / 64].fetch_or(bit, std::memory_order_relaxed);
  else
    c->syscalls_mask[nr / 64].fetch_and(~bit, std::memory_order_relaxed);
  return 0;
}

// Changes one bit in a copy of the consumer's set and has set_consumer_tracepoints apply the whole
// set. g_consumer_mutex, held by ppm_ioctl, keeps another change from slipping in between this
// load and the store there. The call can wait for grace periods, so it needs a context that may
// sleep.
long set_tp(capture_consumer* c, uint32_t index, bool enable) {
  if (index > MAX_TP_INDEX) {
    printk(KERN_ERR "zerka: invalid tp %u\n", index);
    return -EINVAL;
  }
  uint32_t set = c->tracepoints_attached.load(std::memory_order_relaxed);
  if (enable)
    set |= 1u << index;
  else
    set &= ~(1u << index);
  return set_consumer_tracepoints(c, set);  // a failed registration's error
}

long consumer_command(capture_consumer* c, unsigned int cmd, unsigned long arg) {
  switch (cmd) {
    case PPM_IOCTL_DISABLE_DROPPING_MODE:
      if (verbose) printk(KERN_INFO "zerka: PPM_IOCTL_DISABLE_DROPPING_MODE, consumer %p\n", c->consumer_id);
      c->sampling_interval.store(NS_PER_SEC, std::memory_order_relaxed);
      c->sampling_ratio.store(1, std::memory_order_relaxed);
      c->dropping_mode.store(0, std::memory_order_relaxed);
      return 0;
    case PPM_IOCTL_ENABLE_DROPPING_MODE:
      return set_dropping_mode(c, arg_value(arg));
    case PPM_IOCTL_SET_SNAPLEN: {
      if (verbose) printk(KERN_INFO "zerka: PPM_IOCTL_SET_SNAPLEN, consumer %p\n", c->consumer_id);
      const uint32_t len = arg_value(arg);
      if (len > MAX_SNAPLEN) {
        printk(KERN_ERR "zerka: invalid snaplen %u\n", len);
        return -EINVAL;
      }
      c->snaplen.store(len, std::memory_order_relaxed);
      if (verbose) printk(KERN_INFO "zerka: new snaplen: %d\n", static_cast<int>(len));
      return 0;
    }
    case PPM_IOCTL_DISABLE_DYNAMIC_SNAPLEN:
      c->do_dynamic_snaplen.store(0, std::memory_order_relaxed);
      return 0;
    case PPM_IOCTL_ENABLE_DYNAMIC_SNAPLEN:
      c->do_dynamic_snaplen.store(1, std::memory_order_relaxed);
      return 0;
    case PPM_IOCTL_SET_FULLCAPTURE_PORT_RANGE: {
      if (verbose)
        printk(KERN_INFO "zerka: PPM_IOCTL_SET_FULLCAPTURE_PORT_RANGE, consumer %p\n", c->consumer_id);
      // One 32-bit argument carries both ports, start in the low half and end in the high half:
      // 0x20fb1f90 is 8080 to 8443.
      const uint32_t v = arg_value(arg);
      const auto start = static_cast<uint16_t>(v & 0xffff);
      const auto end = static_cast<uint16_t>(v >> 16);
      c->fullcapture_port_range_start.store(start, std::memory_order_relaxed);
      c->fullcapture_port_range_end.store(end, std::memory_order_relaxed);
      printk(KERN_INFO "zerka: new fullcapture_port_range_start: %d\n", static_cast<int>(start));
      printk(KERN_INFO "zerka: new fullcapture_port_range_end: %d\n", static_cast<int>(end));
      return 0;
    }
    case PPM_IOCTL_SET_STATSD_PORT: {
      const auto port = static_cast<uint16_t>(arg_value(arg) & 0xffff);
      c->statsd_port.store(port, std::memory_order_relaxed);
      printk(KERN_INFO "zerka: new statsd_port: %d\n", static_cast<int>(port));
      return 0;
    }
    case PPM_IOCTL_ENABLE_SYSCALL:
      return set_syscall(c, arg_value(arg), true);
    case PPM_IOCTL_DISABLE_SYSCALL:
      return set_syscall(c, arg_value(arg), false);
    case PPM_IOCTL_ENABLE_TP:
      return set_tp(c, arg_value(arg), true);
    case PPM_IOCTL_DISABLE_TP:
      return set_tp(c, arg_value(arg), false);
    case PPM_IOCTL_ENABLE_DROPFAILED:
      c->drop_failed.store(1, std::memory_order_relaxed);
      return 0;
    case PPM_IOCTL_DISABLE_DROPFAILED:
      c->drop_failed.store(0, std::memory_order_relaxed);
      return 0;
    // Here and in the next three cases the id is the ioctl's return value itself; nothing is
    // copied to user memory.
    case PPM_IOCTL_GET_CURRENT_TID:
      return task_pid_nr(get_current());
    case PPM_IOCTL_GET_CURRENT_PID:
      return task_tgid_nr(get_current());
    case PPM_IOCTL_GET_VTID:
      return get_vid(arg, PIDTYPE_PID);
    case PPM_IOCTL_GET_VPID:
      return get_vid(arg, PIDTYPE_TGID);
    default:
      return -ENOTTY;
  }
}

long query(unsigned int cmd, unsigned long arg) {
  switch (cmd) {
    case PPM_IOCTL_GET_PROCLIST:
      return get_proclist(arg);
    case PPM_IOCTL_GET_N_TRACEPOINT_HIT:
      return get_n_tracepoint_hit(arg);
    case PPM_IOCTL_GET_DRIVER_VERSION:
      // The terminating zero is copied too, so 13 characters need a buffer of 14 bytes.
      return put_user_bytes(arg, ZERKA_DRIVER_VERSION, std::strlen(ZERKA_DRIVER_VERSION) + 1);
    case PPM_IOCTL_GET_API_VERSION:
      return put_user_bytes(arg, &PPM_API_VERSION_WORD, sizeof PPM_API_VERSION_WORD);
    case PPM_IOCTL_GET_SCHEMA_VERSION:
      return put_user_bytes(arg, &PPM_SCHEMA_VERSION_WORD, sizeof PPM_SCHEMA_VERSION_WORD);
    default:
      return -ENOTTY;
  }
}

}  // namespace

// An unknown command takes the locked path as well: it yields -EBUSY on a file without a
// registered consumer and -ENOTTY otherwise.
long ppm_ioctl(file* filp, unsigned int cmd, unsigned long arg) {
  // The queries need no consumer and take no lock.
  const ppm_ioctl_desc* desc = ppm_ioctl_find(cmd);
  if (desc && !desc->needs_consumer) return query(cmd, arg);

  // Held from the lookup to the end of the command: check_remove_consumer frees a consumer under
  // this mutex, so c cannot vanish while it is being changed.
  mutex_lock(&g_consumer_mutex);
  long res;
  capture_consumer* c = consumer_of_file(filp);
  if (!c) {
    printk(KERN_ERR "zerka: ioctl: unknown consumer %p\n", file_private_data(filp));
    res = -EBUSY;
  } else {
    res = desc ? consumer_command(c, cmd, arg) : -ENOTTY;
  }
  mutex_unlock(&g_consumer_mutex);
  return res;
}

ZERKA_TARGET_END
