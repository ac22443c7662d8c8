// The event recorder: consumer filters, sampling and drop notices, then one
// record built in place in the consumer's ring of the current CPU and
// published by moving head.
//
// Ordering with user space (the ring_info page is shared):
// - Kernel: record bytes, then smp_store_release(head). Pairs with the
//   reader's acquire load of head before it reads the bytes head covers.
// - Kernel: smp_load_acquire(tail) before writing at head. Pairs with the
//   reader's release store of tail after it finished reading the records it
//   consumed, so a record is never overwritten while being read.
// - The counters are written only here, by the ring's own CPU, with
//   write_once; readers may read them at any time (relaxed: statistics only).
// - preempt_count: acquire increment, release decrement, so a second entry on
//   the same CPU sees the first one's ring writes complete.
// - Consumer settings (written by ioctl under g_consumer_mutex) and the
//   recorder's own consumer fields (is_dropping, the pending-notice flags,
//   hotplug_cpu) are single aligned words read and written relaxed: nothing
//   else is ordered against them, a stale value only shifts one event.
//
// head and tail come back from a page user space can write, so neither is
// trusted: a value at or beyond buffer_bytes_dim makes the ring count as full
// (the event is a full-ring drop in n_drops_buffer) until the ring is reset at
// the next open. With both below the size, a record never starts past the
// ring area and never runs more than 8191 bytes into the overflow area, so no
// byte outside the data buffer is ever written.
#include "capture/recorder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>

#include "capture/fillers_table.h"
#include "capture/hot_fillers.h"
#include "capture/serializer.h"
#include "kernel/platform.h"
#include "kernel/target.h"
#include "kernel/tasks.h"
#include "kernel/usermem.h"
#include "module/consumer.h"
#include "module/module.h"
#include "module/tracepoints.h"
#include "schema/event_codes.h"
#include "schema/event_schema.h"

ZERKA_TARGET_BEGIN

namespace {


constexpr uint64_t NS_PER_SEC = 1000000000ull;
constexpr uint32_t SYSCALL_MASK_BITS = SYSCALL_MASK_WORDS * 64;

// The second count of full-ring drops, by event category.
using counter_ptr = uint64_t ring_info::*;
struct category {
  counter_ptr counter;
  std::initializer_list<uint16_t> codes;
};
constexpr std::array<counter_ptr, PPM_EVENT_MAX> build_categories() {
  const category cats[] = {
      {&ring_info::n_drops_buffer_clone_fork_exit, {EVT_CLONE_X, EVT_FORK_X, EVT_VFORK_X, EVT_CLONE3_X}},
      {&ring_info::n_drops_buffer_execve_exit, {EVT_EXECVE_X, EVT_EXECVEAT_X}},
      {&ring_info::n_drops_buffer_connect_enter, {EVT_CONNECT_E}},
      {&ring_info::n_drops_buffer_connect_exit, {EVT_CONNECT_X}},
      {&ring_info::n_drops_buffer_open_enter, {EVT_OPEN_E, EVT_CREAT_E, EVT_OPENAT_E, EVT_OPENAT2_E}},
      {&ring_info::n_drops_buffer_open_exit,
       {EVT_OPEN_X, EVT_CREAT_X, EVT_OPENAT_X, EVT_OPENAT2_X, EVT_OPEN_BY_HANDLE_AT_X}},
      {&ring_info::n_drops_buffer_dir_file_exit,
       {EVT_DUP_X_125, EVT_RENAME_X, EVT_RENAMEAT_X, EVT_SYMLINK_X, EVT_SYMLINKAT_X, EVT_MOUNT_X, EVT_MKDIR_X,
        EVT_RMDIR_X, EVT_UNLINK_X, EVT_UNLINKAT_X, EVT_MKDIRAT_X, EVT_LINK_X, EVT_LINKAT_X, EVT_FCHMODAT_X,
        EVT_CHMOD_X, EVT_FCHMOD_X, EVT_RENAMEAT2_X, EVT_CHOWN_X, EVT_LCHOWN_X, EVT_FCHOWN_X, EVT_FCHOWNAT_X,
        EVT_UMOUNT_X, EVT_UMOUNT2_X}},
      {&ring_info::n_drops_buffer_other_interest_exit,
       {EVT_PTRACE_X, EVT_SETRESUID_X, EVT_SETRESGID_X, EVT_SETNS_X, EVT_SETSID_X, EVT_UNSHARE_X, EVT_SETPGID_X,
        EVT_SECCOMP_X, EVT_CAPSET_X, EVT_BPF_X, EVT_KEYCTL_X}},
      {&ring_info::n_drops_buffer_close_exit, {EVT_CLOSE_X}},
      {&ring_info::n_drops_buffer_proc_exit, {EVT_PROCEXIT_E}},
  };
  std::array<counter_ptr, PPM_EVENT_MAX> t{};
  for (const category& c : cats)
    for (uint16_t code : c.codes) t[code] = c.counter;
  return t;
}
constexpr std::array<counter_ptr, PPM_EVENT_MAX> k_drop_category = build_categories();

// One more in a ring_info counter; only this CPU's recorder writes it.
// Relaxed: pairs with nothing, readers only sample the counters.
ZERKA_ROW_INLINE inline void bump(uint64_t& counter) { write_once(counter, read_once(counter) + 1); }

inline bool has_flag(uint32_t flags, uint32_t f) { return (flags & f) != 0; }

int64_t syscall_result(const probe_data* d) {
  return d->kind == PROBE_SYSCALL && d->syscall.regs ? regs_return_value(d->syscall.regs) : 0;
}

// The sender a signal delivery names: only signals that carry a meaningful
// sender in their information get one.
int32_t signal_source(uint32_t sig, const abi::kernel_siginfo* info) {
  if (!info) return 0;
  if (sig == abi::SIGNO_KILL || sig == abi::SIGNO_CHLD || (sig >= abi::SIGNO_RTMIN && sig <= abi::SIGNO_RTMAX))
    return info->pid;
  if (sig == abi::SIGNO_HUP || sig == abi::SIGNO_INT || sig == abi::SIGNO_QUIT || sig == abi::SIGNO_TERM ||
      sig == abi::SIGNO_TSTP)
    return info->code <= 0 ? info->pid : 0;
  return 0;
}

// Records a drop notice (148 or 149); true when it was published.
bool record_drop_notice(capture_consumer* c, uint32_t type, uint64_t ts) {
  probe_data none{};
  return record_event_consumer(c, type, UF_SAMPLING_EXEMPT, ts, &none, TP_INTERNAL) == 1;
}

__attribute__((noinline)) void log_delayed(const capture_consumer* c, uint32_t flags, bool enter) {
  if (has_flag(flags, UF_QUIET) || !verbose) return;
  if (enter)
    printk(KERN_ERR "zerka: consumer:%p drop enter event delayed insert\n", c->consumer_id);
  else
    printk(KERN_ERR "zerka: consumer:%p drop exit event delayed insert\n", c->consumer_id);
}

// The rarely taken paths stay out of line, keeping the event path's frame
// small.

// Tries a pending notice; clears the pending flag when it was written.
__attribute__((noinline)) bool insert_pending(capture_consumer* c, std::atomic<uint32_t>& pending, uint32_t type, uint64_t ts,
                    uint32_t flags) {
  if (!record_drop_notice(c, type, ts)) return false;
  log_delayed(c, flags, type == EVT_DROP_E);
  pending.store(0, std::memory_order_relaxed);  // relaxed: a consumer setting word
  return true;
}

// Writes a notice at a window edge; a notice that does not fit stays pending.
__attribute__((noinline)) void notice_window_edge(capture_consumer* c, std::atomic<uint32_t>& pending, uint32_t type, uint64_t ts,
                        uint32_t flags) {
  if (record_drop_notice(c, type, ts)) {
    if (pending.load(std::memory_order_relaxed) == 1) log_delayed(c, flags, type == EVT_DROP_E);
    pending.store(0, std::memory_order_relaxed);
  } else {
    pending.store(1, std::memory_order_relaxed);
  }
}

// The dropping-mode rules: false when the event is not to be recorded.
__attribute__((noinline)) bool pass_dropping_mode(capture_consumer* c, uint32_t type, uint32_t flags, uint64_t ts, const probe_data* d) {
  if ((type == EVT_CLOSE_X || type == EVT_BIND_X) && syscall_result(d) < 0) return false;
  if (type == EVT_FCNTL_X && d->kind == PROBE_SYSCALL && d->syscall.regs) {
    const uint64_t cmd = regs_syscall_arg(d->syscall.regs, 1);
    if (cmd != abi::FCNTL_DUPFD && cmd != abi::FCNTL_SETFD && cmd != abi::FCNTL_DUPFD_CLOEXEC) return false;
  }
  if (has_flag(flags, UF_SAMPLING_EXEMPT)) return true;
  if (has_flag(flags, UF_DROPPING_DISCARD)) return false;

  const uint32_t interval = c->sampling_interval.load(std::memory_order_relaxed);  // relaxed setting
  const bool dropped_part = interval < NS_PER_SEC && ts % NS_PER_SEC >= interval;
  if (dropped_part) {
    if (c->is_dropping.load(std::memory_order_relaxed)) return false;
    c->is_dropping.store(1, std::memory_order_relaxed);
    notice_window_edge(c, c->need_to_insert_drop_e, EVT_DROP_E, ts, flags);
    return false;
  }
  if (c->is_dropping.load(std::memory_order_relaxed) == 1) {
    c->is_dropping.store(0, std::memory_order_relaxed);
    notice_window_edge(c, c->need_to_insert_drop_x, EVT_DROP_X, ts, flags);
  }
  return true;
}

__attribute__((noinline)) void log_statistics(const capture_consumer* c, int cpu, uint32_t use, const ring_info* i) {
  printk(KERN_INFO
         "zerka: consumer:%p CPU:%d, use:%lu%%, ev:%llu, dr_buf:%llu, dr_buf_clone_fork_x:%llu, "
         "dr_buf_execve_x:%llu, dr_buf_connect_e:%llu, dr_buf_connect_x:%llu, dr_buf_open_e:%llu, "
         "dr_buf_open_x:%llu, dr_buf_dir_file_x:%llu, dr_buf_other_x:%llu, dr_buf_close_exit:%llu, "
         "dr_buf_proc_exit:%llu, dr_pf:%llu, pr:%llu, cs:%llu\n",
         c->consumer_id, cpu, static_cast<unsigned long>(use), static_cast<unsigned long long>(i->n_evts),
         static_cast<unsigned long long>(i->n_drops_buffer),
         static_cast<unsigned long long>(i->n_drops_buffer_clone_fork_exit),
         static_cast<unsigned long long>(i->n_drops_buffer_execve_exit),
         static_cast<unsigned long long>(i->n_drops_buffer_connect_enter),
         static_cast<unsigned long long>(i->n_drops_buffer_connect_exit),
         static_cast<unsigned long long>(i->n_drops_buffer_open_enter),
         static_cast<unsigned long long>(i->n_drops_buffer_open_exit),
         static_cast<unsigned long long>(i->n_drops_buffer_dir_file_exit),
         static_cast<unsigned long long>(i->n_drops_buffer_other_interest_exit),
         static_cast<unsigned long long>(i->n_drops_buffer_close_exit),
         static_cast<unsigned long long>(i->n_drops_buffer_proc_exit),
         static_cast<unsigned long long>(i->n_drops_pf), static_cast<unsigned long long>(i->n_preemptions),
         static_cast<unsigned long long>(i->n_context_switches));
}

// Steps 1 and 2: the tracepoints and system calls the consumer asked for.
// No side effect: both paths test them first.
ZERKA_ROW_INLINE inline bool wanted(const capture_consumer* c, const probe_data* data, uint32_t tp) {
  // Acquire, pairs with the release store in set_consumer_tracepoints: a
  // recorder that sees a tracepoint bit also sees the ring state the opens
  // before it reset. Other settings are relaxed loads (see the top of this file).
  if (tp != TP_INTERNAL && !((c->tracepoints_attached.load(std::memory_order_acquire) >> tp) & 1)) return false;
  if (data->kind == PROBE_SYSCALL) {
    const uint64_t nr = static_cast<uint64_t>(data->syscall.nr);
    if (nr >= SYSCALL_MASK_BITS) return false;
    if (!((c->syscalls_mask[nr / 64].load(std::memory_order_relaxed) >> (nr % 64)) & 1)) return false;
    if (tp == TP_SYS_EXIT && c->drop_failed.load(std::memory_order_relaxed) && syscall_result(data) < 0) return false;
  }
  return true;
}

// Free bytes between head and tail (see the top of this file for values at
// or beyond the ring's size).
ZERKA_ROW_INLINE inline uint64_t ring_free_space(uint32_t head, uint32_t tail, uint64_t size) {
  if (head >= size || tail >= size) return 0;
  return head < tail ? tail - head - 1 : size + tail - head - 1;
}

// Step 11: the filler context. Every field is assigned, zero unless the
// event kind sets it (a block clear of the whole structure costs more than
// the event's own stores). Returns the thread id the record belongs to.
ZERKA_ROW_INLINE inline int64_t prepare_args(filler_args& args, capture_consumer* c, cpu_ring* ring, uint8_t* rec, uint32_t rec_room,
                            const event_desc* row, uint32_t event_type, uint32_t kind, const probe_data* data,
                            task_struct* pair_first, task_struct* pair_second, int64_t tid) {
  const uint32_t nparams = row->nparams;
  static_assert(sizeof(filler_args) == 192, "a new filler_args field needs its assignment here");
  args.rec_consumer = c;
  args.rec_lens = rec + EVENT_HEADER_SIZE;
  args.rec_room = rec_room;
  args.sc_nr = -1;
  args.ring_seq = ring->nevents;
  args.curarg = 0;
  args.nargs = nparams;
  args.data_off = 2 * nparams;
  args.data_left = rec_room - 2 * nparams;
  args.evt_type = event_type;
  args.sc_regs = nullptr;
  args.prev_task = nullptr;
  args.next_task = nullptr;
  args.child_task = nullptr;
  args.exec_ctx = nullptr;
  args.scratch = reinterpret_cast<uint8_t*>(ring->string_storage);
  if (kind == PROBE_SYSCALL) {
    ppm_syscall_get_arguments(nullptr, data->syscall.regs, args.sc_args);
  } else {
    for (uint64_t& a : args.sc_args) a = 0;
  }
  args.is_compat = 0;
  args.snaplen_fd = 0;
  args.apply_snaplen = 0;
  args.sig = 0;
  args.sig_src_pid = 0;
  args.sig_dst_pid = 0;
  args.mmsg_index = 0;
  args.mmsg_count = 0;
  args.evt = row;
  const int32_t current_tid = static_cast<int32_t>(tid);
  switch (kind) {
    case PROBE_SYSCALL:
      args.sc_nr = static_cast<int32_t>(data->syscall.nr);
      args.sc_regs = data->syscall.regs;
      if (event_type == EVT_SENDMMSG_X || event_type == EVT_RECVMMSG_X) args.mmsg_index = data->syscall.mmsg_index;
      args.sig_dst_pid = current_tid;
      break;
    case PROBE_TASK_PAIR:
      args.prev_task = pair_first;
      args.next_task = pair_second;
      args.sig_dst_pid = current_tid;
      break;
    case PROBE_SIGNAL:
      args.sig = data->signal.sig;
      args.sig_src_pid = signal_source(data->signal.sig, data->signal.info_ptr);
      args.sig_dst_pid = current_tid;
      break;
    case PROBE_PROG_EXEC:
      args.exec_ctx = data->exec.bprm;
      break;
    case PROBE_PROG_FORK:
      args.child_task = data->fork.child;
      tid = task_pid_nr(data->fork.child);  // the record belongs to the child
      break;
    default:
      args.sig_dst_pid = current_tid;
      break;
  }
  return tid;
}

// Step 10: the header but its total length, which is written at commit.
ZERKA_ROW_INLINE inline void write_header(uint8_t* rec, uint64_t ts, int64_t tid, uint32_t event_type, uint32_t nparams) {
  const uint16_t type16 = static_cast<uint16_t>(event_type);
  std::memcpy(rec + offsetof(event_header, ts), &ts, sizeof ts);
  std::memcpy(rec + offsetof(event_header, tid), &tid, sizeof tid);
  std::memcpy(rec + offsetof(event_header, type), &type16, sizeof type16);
  std::memcpy(rec + offsetof(event_header, nparams), &nparams, sizeof nparams);
}

// Step 13: publishes the record the filler wrote, or counts its loss; 1 when
// published.
ZERKA_ROW_INLINE inline int commit(cpu_ring* ring, ring_info* info, uint8_t* rec, uint32_t head, uint64_t size, int fill,
                  const filler_args& args, uint32_t nparams, uint32_t event_type, bool log_corrupt) {
  switch (fill) {
    case FILL_OK:
      if (args.curarg != nparams) {
        if (log_corrupt)
          printk(KERN_ERR "zerka: corrupted filler for event type %d (added %u args, should have added %u)\n",
                 static_cast<int>(event_type), args.curarg, nparams);
        bump(info->n_drops_buffer);
        return 0;
      } else {
        const uint32_t len = EVENT_HEADER_SIZE + args.data_off;
        std::memcpy(rec + offsetof(event_header, len), &len, sizeof len);
        uint64_t next = head + len;
        if (next >= size) {
          // The part past the ring area lies in the overflow area; the
          // double mapping shows it at the ring's start.
          std::memmove(ring->buffer, ring->buffer + size, next - size);
          next -= size;
        }
        // Pairs with the reader's acquire load of head.
        smp_store_release(info->head, static_cast<uint32_t>(next));
        ++ring->nevents;
        return 1;
      }
    case FILL_USER_FAULT:
      bump(info->n_drops_pf);
      return 0;
    case FILL_NO_ROOM:
      bump(info->n_drops_buffer);
      if (counter_ptr cat = k_drop_category[event_type]) bump(info->*cat);
      return 0;
    case FILL_SKIP:
      return 0;
    default:
      bump(info->n_drops_buffer);
      return 0;
  }
}

// Step 14: a statistics line is due: more than a second after the last one.
// An event stamped at or before that line (same clock reading, or taken
// before a nested entry logged) does not wrap into a new line.
ZERKA_ROW_INLINE inline bool statistics_due(const cpu_ring* ring, uint64_t ts, uint32_t drop_flags) {
  const uint64_t last_print = ring->last_print_time;
  return ts > last_print && ts - last_print - 1 > NS_PER_SEC && !has_flag(drop_flags, UF_QUIET);
}

// The fast entry of one hot row: the filters, then every rare state (a
// pending drop notice, dropping mode, the dynamic snapshot length, a CPU
// without ring or a hotplug notice to give, a nested entry, a statistics line
// due, a ring too full for the row's header and lengths, a probe of another
// kind) sends the event down the general path before anything is written.
// What is left is the general path's work with the row, the kind and the
// filler known at compile time.
template <uint32_t Code, uint32_t Kind, int (*Fill)(filler_args*)>
int record_fast(capture_consumer* c, uint64_t ts, probe_data* data, uint32_t drop_flags, uint32_t tp) {
  static_assert(Code != EVT_SENDMMSG_X && Code != EVT_RECVMMSG_X, "the multi-message rows take the general path");
  static_assert(Code != EVT_CPU_HOTPLUG_E && Code != EVT_DROP_E && Code != EVT_DROP_X,
                "the recorder's own notices take the general path");
  static_assert(Kind == PROBE_SYSCALL || Kind == PROBE_TASK_PAIR, "a fast entry takes system calls and task pairs");
  const event_desc* const row = &g_event_info[Code];
  constexpr uint32_t nparams = row_writer<Code>::nparams;
  if (!wanted(c, data, tp)) return 0;
  if (data->kind != Kind) return record_event_general(c, Code, drop_flags, ts, data, tp);
  if (c->need_to_insert_drop_e.load(std::memory_order_relaxed) |
      c->need_to_insert_drop_x.load(std::memory_order_relaxed) | c->dropping_mode.load(std::memory_order_relaxed) |
      c->do_dynamic_snaplen.load(std::memory_order_relaxed) |
      static_cast<uint16_t>(c->hotplug_cpu.load(std::memory_order_relaxed) + 1))
    return record_event_general(c, Code, drop_flags, ts, data, tp);

  const int cpu = smp_processor_id();
  cpu_ring* ring = per_cpu_ptr(c->ring_buffers, cpu);
  ring_info* info = ring->info;
  if (!info) return record_event_general(c, Code, drop_flags, ts, data, tp);
  // The guard first: head, tail and the ring's own fields are read under it.
  if (ring->preempt_count.fetch_add(1, std::memory_order_acquire) != 0) {
    ring->preempt_count.fetch_sub(1, std::memory_order_release);
    return record_event_general(c, Code, drop_flags, ts, data, tp);
  }
  const uint64_t size = c->buffer_bytes_dim;
  const uint32_t head = read_once(info->head);
  const uint32_t tail = smp_load_acquire(info->tail);
  const uint64_t free_space = ring_free_space(head, tail, size);
  if (free_space < EVENT_HEADER_SIZE + 2ull * nparams || statistics_due(ring, ts, drop_flags)) {
    // Release: nothing was written; the general path takes the guard again.
    ring->preempt_count.fetch_sub(1, std::memory_order_release);
    return record_event_general(c, Code, drop_flags, ts, data, tp);
  }

  task_struct* pair_first = nullptr;
  task_struct* pair_second = nullptr;
  if constexpr (Kind == PROBE_TASK_PAIR) {
    pair_first = data->task_pair.first;
    pair_second = data->task_pair.second;
    if (pair_first) bump(info->n_context_switches);
  }
  bump(info->n_evts);
  uint8_t* rec = reinterpret_cast<uint8_t*>(ring->buffer) + head;
  const uint32_t rec_room =
      static_cast<uint32_t>(std::min<uint64_t>(free_space, size - head + RING_OVERFLOW_BYTES - 1) - EVENT_HEADER_SIZE);
  filler_args args;
  const int64_t tid = prepare_args(args, c, ring, rec, rec_room, row, Code, Kind, data, pair_first, pair_second,
                                   task_pid_nr(get_current()));
  write_header(rec, ts, tid, Code, nparams);
  const int result = commit(ring, info, rec, head, size, Fill(&args), args, nparams, Code, true);
  // Pairs with the acquire increment of the next entry on this CPU.
  ring->preempt_count.fetch_sub(1, std::memory_order_release);
  return result;
}

}  // namespace

int record_event_general(capture_consumer* c, uint32_t event_type, uint32_t drop_flags, uint64_t ts,
                         probe_data* data, uint32_t tp) {
  // 1, 2. Tracepoints and system calls the consumer asked for.
  if (!wanted(c, data, tp)) return 0;

  // 3. Pending drop notices, then the dropping mode.
  if (event_type != EVT_DROP_E && event_type != EVT_DROP_X) {
    if (c->need_to_insert_drop_e.load(std::memory_order_relaxed) == 1)
      insert_pending(c, c->need_to_insert_drop_e, EVT_DROP_E, ts, drop_flags);
    else if (c->need_to_insert_drop_x.load(std::memory_order_relaxed) == 1)
      insert_pending(c, c->need_to_insert_drop_x, EVT_DROP_X, ts, drop_flags);

    if (c->dropping_mode.load(std::memory_order_relaxed) &&
        !pass_dropping_mode(c, event_type, drop_flags, ts, data))
      return 0;
  }

  // 4. This CPU's ring; a CPU that came online after the consumer has none.
  const int cpu = smp_processor_id();
  cpu_ring* ring = per_cpu_ptr(c->ring_buffers, cpu);
  if (!ring->info) {
    c->hotplug_cpu.store(static_cast<int16_t>(cpu), std::memory_order_relaxed);  // relaxed: a plain word
    return 0;
  }
  ring_info* info = ring->info;

  // 5. On CPU 0 a consumer that met such a CPU gets the hotplug notice
  // instead; the recorder's own drop notices are never replaced, or the
  // sampling window would lose its edges while counting them as written.
  uint32_t kind = data->kind;
  task_struct* pair_first = nullptr;
  task_struct* pair_second = nullptr;
  if (kind == PROBE_TASK_PAIR) {
    pair_first = data->task_pair.first;
    pair_second = data->task_pair.second;
  }
  const int16_t hotplug = c->hotplug_cpu.load(std::memory_order_relaxed);
  if (cpu == 0 && hotplug != -1 && tp != TP_INTERNAL) {
    event_type = EVT_CPU_HOTPLUG_E;
    drop_flags = UF_SAMPLING_EXEMPT;
    kind = PROBE_TASK_PAIR;
    pair_first = reinterpret_cast<task_struct*>(static_cast<uintptr_t>(hotplug));
    pair_second = nullptr;
  } else if (kind == PROBE_TASK_PAIR && pair_first && event_type != EVT_CPU_HOTPLUG_E) {
    bump(info->n_context_switches);
  }

  // 6. One writer per ring: a nested entry on this CPU loses its event. The
  // acquire pairs with the release decrement of the previous entry; nothing
  // written before the increment needs publishing, so it is not a release.
  if (ring->preempt_count.fetch_add(1, std::memory_order_acquire) + 1 != 1) {
    bump(info->n_preemptions);
    // Release: the next entry's acquire increment sees the counter bumped.
    ring->preempt_count.fetch_sub(1, std::memory_order_release);
    return 0;
  }

  // 7, 8. Free space between head and tail.
  bump(info->n_evts);
  const int64_t current_tid = task_pid_nr(get_current());
  const uint64_t size = c->buffer_bytes_dim;
  const uint32_t head = read_once(info->head);  // our own last store; user space may have changed it
  const uint32_t tail = smp_load_acquire(info->tail);  // pairs with the reader's release store of tail
  const uint64_t free_space = ring_free_space(head, tail, size);

  int result = 0;
  const event_desc* row = &g_event_info[event_type];
  const uint32_t nparams = row->nparams;
  if (free_space < EVENT_HEADER_SIZE + 2ull * nparams) {
    bump(info->n_drops_buffer);
  } else {
    // 10, 11. Header and filler context.
    uint8_t* rec = reinterpret_cast<uint8_t*>(ring->buffer) + head;
    const uint32_t rec_room = static_cast<uint32_t>(
        std::min<uint64_t>(free_space, size - head + RING_OVERFLOW_BYTES - 1) - EVENT_HEADER_SIZE);
    filler_args args;
    const int64_t tid =
        prepare_args(args, c, ring, rec, rec_room, row, event_type, kind, data, pair_first, pair_second, current_tid);
    write_header(rec, ts, tid, event_type, nparams);

    // 12. The filler.
    int fill = FILL_OK;
    bool log_corrupt = true;
    // The fork and exec tracepoint events have fillers of their own; the
    // table's entries for their codes serve the system-call exits.
    filler_fn fn = kind == PROBE_PROG_EXEC   ? f_sched_prog_exec
                   : kind == PROBE_PROG_FORK ? f_sched_prog_fork
                                             : g_ppm_events[event_type].callback;
    if (fn) {
      fill = fn(&args);
    } else {
      // Every hit of such an event comes here: its lines are rate-limited
      // (both, the parameter count's too); the loss is still counted below.
      log_corrupt = ratelimit(&g_null_filler_ratelimit, "record_event_consumer");
      if (log_corrupt)
        printk(KERN_ERR "zerka: corrupted filler for event type %d: NULL callback\n", static_cast<int>(event_type));
    }
    if (kind == PROBE_SYSCALL && (event_type == EVT_SENDMMSG_X || event_type == EVT_RECVMMSG_X))
      data->syscall.mmsg_count = args.mmsg_count;

    // 13. Publish, or count the loss.
    result = commit(ring, info, rec, head, size, fill, args, nparams, event_type, log_corrupt);
  }

  // 14. Statistics about once a second.
  if (statistics_due(ring, ts, drop_flags)) {
    if (verbose) {
      const uint32_t use = static_cast<uint32_t>(static_cast<uint32_t>((size - 1 - free_space) * 100) / size);
      log_statistics(c, cpu, use, info);
    }
    ring->last_print_time = ts;
  }

  // 15. Pairs with the acquire increment of the next entry on this CPU.
  ring->preempt_count.fetch_sub(1, std::memory_order_release);
  return result;
}

int record_event_consumer(capture_consumer* c, uint32_t event_type, uint32_t drop_flags, uint64_t ts,
                          probe_data* data, uint32_t tp) {
  switch (event_type) {
    case EVT_READ_X:
      return record_fast<EVT_READ_X, PROBE_SYSCALL, fill_sys_read_x>(c, ts, data, drop_flags, tp);
    case EVT_GENERIC_X:
      return record_fast<EVT_GENERIC_X, PROBE_SYSCALL, fill_sys_generic>(c, ts, data, drop_flags, tp);
    case EVT_SWITCH_E:
      return record_fast<EVT_SWITCH_E, PROBE_TASK_PAIR, fill_sched_switch_e>(c, ts, data, drop_flags, tp);
    default:
      return record_event_general(c, event_type, drop_flags, ts, data, tp);
  }
}

void record_for_all_consumers(uint32_t event_type, uint32_t drop_flags, uint64_t ts, probe_data* data,
                              uint32_t tp) {
  rcu_read_lock();
  capture_consumer* c;
  list_for_each_entry_rcu(c, &g_consumer_list, node) record_event_consumer(c, event_type, drop_flags, ts, data, tp);
  rcu_read_unlock();
}

ZERKA_TARGET_END
