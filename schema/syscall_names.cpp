// The name lookups of schema/syscall_names.h: event names of the routing
// table first, then the kernel's names.
#include "schema/syscall_names.h"

#include "schema/event_schema.h"
#include "schema/value_names.h"

int64_t syscall_nr_of_name(std::string_view name) {
  if (name.empty()) return -1;
  for (uint32_t nr = 0; nr < SYSCALL_TABLE_SIZE; ++nr) {
    const syscall_route& r = g_syscall_table[nr];
    if (!(r.flags & UF_USED) || r.exit_event >= PPM_EVENT_MAX) continue;
    if (name == g_event_info[r.exit_event].name) return nr;
  }
  for (const name_value* n = syscall_names; n->name; ++n)
    if (name == n->name) return n->value;
  return -1;
}
