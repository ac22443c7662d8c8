// Every filler the module has: the functions that write an event's parameters
// through the serializer. FILLER_LIST is the one list of them; it gives each
// its declaration, its number in the filler table and its name. A filler is
// added here when it is written, never before.
#pragma once

#include <cstdint>

#include "capture/serializer.h"

using filler_fn = int (*)(filler_args* args);

// X(name): one entry per filler. f_sys_autofill comes first: its number is 0.
#define FILLER_LIST(X) \
  X(f_sys_autofill)    \
  X(f_sys_generic)     \
  X(f_sys_empty)       \
  X(f_sys_single_x)    \
  X(f_sched_drop)      \
  X(f_cpu_hotplug_e)   \
  X(f_sys_read_x)         \
  X(f_proc_startupdate)   \
  X(f_sched_prog_fork)    \
  X(f_sched_prog_exec)    \
  X(f_sched_switch_e)     \
  X(f_sys_procexit_e)     \
  X(f_sys_signaldeliver_e)

#define FILLER_DECLARE(name) int name(filler_args* args);
FILLER_LIST(FILLER_DECLARE)
#undef FILLER_DECLARE

// The number naming each filler (filler_num of the table): FILLER_<name>.
enum filler_number : uint32_t {
#define FILLER_NUMBER(name) FILLER_##name,
  FILLER_LIST(FILLER_NUMBER)
#undef FILLER_NUMBER
      FILLER_COUNT
};
static_assert(FILLER_f_sys_autofill == 0);
