// The AArch64 routing table's run-time name and the checks that hold for it
// (the table is schema/syscall_table.h).
#include "schema/event_codes.h"
#include "schema/event_schema.h"
#include "schema/syscall_table.h"
#include "schema/value_names.h"

// Other files see the plain extern declaration of event_schema.h.
constexpr syscall_route g_syscall_table[SYSCALL_TABLE_SIZE] = {ZERKA_ROUTE_ENTRIES(g_syscall_table_data)};

namespace {

using namespace route_checks;

constexpr census routes = count(g_syscall_table);
static_assert(routes.routed == 124);
static_assert(routes.coded == 167);
static_assert(routes.empty == 221);
static_assert(routes.routed + routes.coded + routes.empty == SYSCALL_TABLE_SIZE);
static_assert(well_formed(g_syscall_table));
static_assert(codes_are_unique(g_syscall_table));
// The kernel names (syscall_names) cover exactly the numbers that are routed
// or carry a code.
static_assert(names_cover(g_syscall_table, syscall_names, true));

// The enter probe produces events only for these two; both must be routed.
static_assert(g_syscall_table[56].flags & UF_USED);
static_assert(g_syscall_table[56].enter_event == EVT_OPENAT_E);
static_assert(g_syscall_table[203].flags & UF_USED);
static_assert(g_syscall_table[203].enter_event == EVT_CONNECT_E);

}  // namespace
