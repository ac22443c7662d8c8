// The name lookups of schema/syscall_names.h: event names of the routing
// table first, then the kernel's names.
#include "schema/syscall_names.h"

#include "schema/event_schema.h"
#include "schema/syscall_table_x86_64.h"
#include "schema/value_names.h"

namespace {

// Returns the lowest number whose exit event has the name, and tries the kernel names only after
// the whole table has failed.
int64_t nr_of_name(std::string_view name, const syscall_route* table, const name_value* names) {
  if (name.empty()) return -1;
  for (uint32_t nr = 0; nr < SYSCALL_TABLE_SIZE; ++nr) {
    const syscall_route& r = table[nr];
    // The bound check must come before g_event_info is indexed with the exit event below.
    if (!(r.flags & UF_USED) || r.exit_event >= PPM_EVENT_MAX) continue;
    if (name == g_event_info[r.exit_event].name) return nr;
  }
  // Finds names such as "pread64", whose event is called "pread".
  for (const name_value* n = names; n->name; ++n)
    if (name == n->name) return n->value;
  return -1;
}

}  // namespace

int64_t syscall_nr_of_name(std::string_view name) { return nr_of_name(name, g_syscall_table, syscall_names); }

int64_t syscall_nr_of_name_x86_64(std::string_view name) {
  return nr_of_name(name, g_syscall_table_x86_64, syscall_names_x86_64);
}
