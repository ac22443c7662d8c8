// The fillers of the hottest rows (read, the generic event, the context
// switch), inline: the filler table's functions (f_sys_read_x in
// fillers/read_write.cpp, f_sys_generic in fillers/generic.cpp,
// f_sched_switch_e in fillers/proc_events.cpp) and the recorder's fast entry
// for each of these rows (capture/recorder.cpp) run the same body, once
// written. They sit in capture/, below the fillers, so that the recorder
// includes nothing above it; with them the memory figures the switch writes.
#pragma once

#include <cstdint>

#include "capture/row_writer.h"
#include "capture/serializer.h"
#include "kernel/abi.h"
#include "kernel/platform.h"
#include "kernel/proc.h"
#include "kernel/target.h"
#include "kernel/tasks.h"
#include "kernel/usermem.h"
#include "schema/event_codes.h"

ZERKA_TARGET_BEGIN

// Memory figures of a descriptor in KiB (all 0 without one): the switch's,
// and those of the process and memory calls' rows.
struct mm_figures {
  uint64_t vm_size;
  uint64_t vm_rss;
  uint64_t vm_swap;
};
inline mm_figures ppm_get_mm_figures(const mm_struct* mm) {
  if (!mm) return {0, 0, 0};
  auto pages = [mm](int member) -> uint64_t {
    const long v = get_mm_counter(mm, member);
    return v < 0 ? 0 : static_cast<uint64_t>(v);
  };
  constexpr unsigned k_shift = PAGE_SHIFT - 10;  // pages to KiB
  return {
      static_cast<uint64_t>(mm_total_vm(mm)) << k_shift,
      (pages(MM_FILEPAGES) + pages(MM_ANONPAGES) + pages(MM_SHMEMPAGES)) << k_shift,
      pages(MM_SWAPENTS) << k_shift,
  };
}

// read and pread: res, data (at most R bytes, cut by the snapshot length of
// the descriptor and the room), fd, size; pread's position follows.
template <uint32_t Code>
ZERKA_ROW_INLINE inline auto read_params(filler_args* args) {
  const uint64_t* a = args->sc_args;
  args->snaplen_fd = static_cast<int32_t>(a[0]);
  const int64_t res = regs_return_value(args->sc_regs);
  const auto w = row_writer<Code>(args).num(static_cast<uint64_t>(res));
  if (res > 0) args->apply_snaplen = 1;
  const auto data = res > 0 ? w.user_bytes(a[1], static_cast<uint32_t>(res)) : w.empty();
  return data.num(signed_fd(static_cast<uint64_t>(args->snaplen_fd))).num(a[2]);
}

ZERKA_ROW_INLINE inline int fill_sys_read_x(filler_args* args) { return read_params<EVT_READ_X>(args).done(); }

// The generic event: the routed code of the native number, then the number.
ZERKA_ROW_INLINE inline int fill_sys_generic(filler_args* args) {
  const int32_t nr = args->sc_nr;
  // The probes route only numbers below the table's size here; anything else
  // is reported as unrouted rather than read past the table.
  const uint32_t sc_code =
      nr >= 0 && static_cast<uint32_t>(nr) < SYSCALL_TABLE_SIZE ? abi::syscall_table[nr].sc_code : 0;
  return row_writer<EVT_GENERIC_X>(args).num(sc_code).num(static_cast<uint64_t>(static_cast<int64_t>(nr))).done();
}

// The context switch: the next task, the previous task's fault counters and
// memory figures.
ZERKA_ROW_INLINE inline int fill_sched_switch_e(filler_args* args) {
  task_struct* prev = args->prev_task;
  task_struct* next = args->next_task;
  if (!prev || !next) return FILL_NO_ROOM;
  const mm_figures mem = ppm_get_mm_figures(task_mm(prev));
  return row_writer<EVT_SWITCH_E>(args)
      .num(static_cast<uint64_t>(static_cast<int64_t>(task_pid_nr(next))))
      .num(task_maj_flt(prev))
      .num(task_min_flt(prev))
      .num(mem.vm_size)
      .num(mem.vm_rss)
      .num(mem.vm_swap)
      .done();
}

ZERKA_TARGET_END
