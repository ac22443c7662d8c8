// Fillers of the notices the recorder writes itself: the drop notices of
// sampling and the CPU-hotplug notice.
#include <cstdint>

#include "capture/fillers.h"
#include "module/consumer.h"

int f_sched_drop(filler_args* args) {
  return val_to_ring(args, args->rec_consumer->sampling_ratio.load(std::memory_order_relaxed), 0, false, 0);
}

// The task pair of a hotplug notice carries numbers: the CPU, then the action.
int f_cpu_hotplug_e(filler_args* args) {
  if (int res = val_to_ring(args, reinterpret_cast<uintptr_t>(args->prev_task), 0, false, 0)) return res;
  return val_to_ring(args, reinterpret_cast<uintptr_t>(args->next_task), 0, false, 0);
}
