// The name lookup of schema/syscall_names.h: the routing table first, then
// the target's calls that have no event of their own.
#include "schema/syscall_names.h"

#include "kernel/abi_aarch64.h"
#include "schema/event_schema.h"

int64_t syscall_nr_of_name(std::string_view name) {
  if (name.empty()) return -1;
  for (uint32_t nr = 0; nr < SYSCALL_TABLE_SIZE; ++nr) {
    const syscall_route& r = g_syscall_table[nr];
    if (!(r.flags & UF_USED) || r.exit_event >= PPM_EVENT_MAX) continue;
    if (name == g_event_info[r.exit_event].name) return nr;
  }
  for (const abi::named_syscall_nr& n : abi::UNROUTED_SYSCALL_NAMES)
    if (name == n.name) return n.nr;
  return -1;
}
