// Fillers of the notices the recorder writes itself: the drop notices of
// sampling and the CPU-hotplug notice.
#include <cstdint>

#include "capture/fillers.h"
#include "capture/row_writer.h"
#include "kernel/target.h"
#include "module/consumer.h"
#include "schema/event_codes.h"

ZERKA_TARGET_BEGIN

int f_sched_drop(filler_args* args) {
  const uint32_t ratio = args->rec_consumer->sampling_ratio.load(std::memory_order_relaxed);
  return for_row<EVT_DROP_E, EVT_DROP_X>(args, [&](auto w) { return w.num(ratio).done(); });
}

// The task pair of a hotplug notice carries numbers: the CPU, then the action.
int f_cpu_hotplug_e(filler_args* args) {
  return row_writer<EVT_CPU_HOTPLUG_E>(args)
      .num(reinterpret_cast<uintptr_t>(args->prev_task))
      .num(reinterpret_cast<uintptr_t>(args->next_task))
      .done();
}

ZERKA_TARGET_END
