// The x86_64 routing table, built from names: a call both targets have routes
// exactly as in the AArch64 table (schema/syscall_table.h), the generic one.
// A call only x86_64 has and that has a row of its own name is routed there
// with the flags of its nearest AArch64 relative, and carries portable code 0
// (the AArch64 table has none for it): its generic event names it by its
// native number alone. Every other x86_64 call goes to the generic event.
#include "schema/syscall_table_x86_64.h"

#include <array>
#include <cstddef>

#include "schema/event_codes.h"
#include "schema/event_table.h"
#include "schema/syscall_table.h"
#include "schema/value_names.h"

namespace {

struct own_route {
  const char* call;
  uint32_t flags;
  uint32_t exit_event;
};

// The routed calls only x86_64 has; each comment names the relative whose
// flags it takes.
constexpr own_route k_x86_64_only[] = {
    {"open", UF_USED | UF_SAMPLING_EXEMPT, EVT_OPEN_X},                  // openat
    {"creat", UF_USED | UF_SAMPLING_EXEMPT, EVT_CREAT_X},                // openat
    {"stat", UF_USED | UF_DROPPING_DISCARD, EVT_STAT_X},                 // newfstatat
    {"lstat", UF_USED | UF_DROPPING_DISCARD, EVT_LSTAT_X},               // newfstatat
    {"pipe", UF_USED | UF_SAMPLING_EXEMPT, EVT_PIPE_X},                  // pipe2
    {"poll", UF_USED | UF_DROPPING_DISCARD, EVT_POLL_X},                 // ppoll
    {"select", UF_USED | UF_DROPPING_DISCARD, EVT_SELECT_X},             // ppoll
    {"epoll_wait", UF_USED | UF_DROPPING_DISCARD, EVT_EPOLL_WAIT_X},     // ppoll
    {"fork", UF_USED | UF_SAMPLING_EXEMPT, EVT_FORK_X},                  // clone
    {"vfork", UF_USED | UF_SAMPLING_EXEMPT, EVT_VFORK_X},                // clone
    {"dup2", UF_USED | UF_SAMPLING_EXEMPT, EVT_DUP2_X},                  // dup3
    {"getdents", UF_USED | UF_DROPPING_DISCARD, EVT_GETDENTS_X},         // getdents64
    {"access", UF_USED, EVT_ACCESS_X},                                   // plain
    {"rename", UF_USED, EVT_RENAME_X},                                   // renameat
    {"mkdir", UF_USED, EVT_MKDIR_X},                                     // mkdirat
    {"rmdir", UF_USED, EVT_RMDIR_X},                                     // unlinkat
    {"link", UF_USED, EVT_LINK_X},                                       // linkat
    {"unlink", UF_USED, EVT_UNLINK_X},                                   // unlinkat
    {"symlink", UF_USED, EVT_SYMLINK_X},                                 // symlinkat
    {"chmod", UF_USED, EVT_CHMOD_X},                                     // fchmodat
    {"chown", UF_USED, EVT_CHOWN_X},                                     // fchownat
    {"lchown", UF_USED, EVT_LCHOWN_X},                                   // fchownat
    {"mknod", UF_USED, EVT_MKNOD_X},                                     // mknodat
    {"epoll_create", UF_USED | UF_SAMPLING_EXEMPT, EVT_EPOLL_CREATE_X},  // epoll_create1
    {"inotify_init", UF_USED | UF_SAMPLING_EXEMPT, EVT_INOTIFY_INIT_X},  // inotify_init1
    {"signalfd", UF_USED | UF_SAMPLING_EXEMPT, EVT_SIGNALFD_X},          // signalfd4
    {"eventfd", UF_USED | UF_SAMPLING_EXEMPT, EVT_EVENTFD_X},            // eventfd2
};

constexpr bool same_name(const char* a, const char* b) {
  for (; *a != '\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

struct route_table {
  syscall_route at[SYSCALL_TABLE_SIZE];
};

constexpr route_table build_routes() {
  route_table t{};
  for (const name_value* x = syscall_names_x86_64; x->name; ++x) {
    for (const name_value* a = syscall_names; a->name; ++a)
      if (same_name(x->name, a->name)) t.at[x->value] = g_syscall_table_data[a->value];
    for (const own_route& o : k_x86_64_only) {
      if (!same_name(x->name, o.call)) continue;
      // Only a call AArch64 lacks, and only to the row of its own name.
      if (t.at[x->value].flags != 0 || t.at[x->value].sc_code != 0) throw "a shared call routes as on AArch64";
      if (!same_name(g_event_info_data[o.exit_event].name, o.call)) throw "routed to a row of another name";
      t.at[x->value] = routed_call(o.flags, o.exit_event, 0);
    }
  }
  return t;
}

constexpr route_table k_routes = build_routes();

}  // namespace

// Defined constexpr so the invariants can be checked right here; readers see
// the plain extern declaration of the header.
constexpr syscall_route g_syscall_table_x86_64[SYSCALL_TABLE_SIZE] = {ZERKA_ROUTE_ENTRIES(k_routes.at)};

namespace {

using namespace route_checks;

constexpr census routes = count(g_syscall_table_x86_64);
static_assert(routes.routed == 151);
static_assert(routes.coded == 167);
static_assert(well_formed(g_syscall_table_x86_64));
static_assert(codes_are_unique(g_syscall_table_x86_64));
static_assert(names_cover(g_syscall_table_x86_64, syscall_names_x86_64, false));

// The calls the enter probe records an enter event for must be routed to rows
// that have one: openat, connect, open and creat.
static_assert(g_syscall_table_x86_64[257].enter_event == EVT_OPENAT_E);
static_assert(g_syscall_table_x86_64[42].enter_event == EVT_CONNECT_E);
static_assert(g_syscall_table_x86_64[2].enter_event == EVT_OPEN_E);
static_assert(g_syscall_table_x86_64[85].enter_event == EVT_CREAT_E);

// Turns the name list, which is ordered but has gaps, into an array indexed by native number, so
// that a lookup is a single read instead of a search. An entry with value 257 puts its name into
// slot 257. The order of the list doesn't matter here, but its values have to be in range, which
// names_cover_the_table establishes.
constexpr std::array<const char*, SYSCALL_TABLE_SIZE> by_number() {
  // The braces set all slots to null before any name is written. The lookup relies on that, since
  // a slot to which no entry of the list belongs is returned as it is and has to read as having no
  // name.
  std::array<const char*, SYSCALL_TABLE_SIZE> a{};
  // Ends at the entry whose name is null, so the list needs that entry and no separate length; an
  // empty list would leave all slots null. Just the pointer is stored, and the characters stay
  // where the list has them. Since this runs during compilation, a value outside the array would
  // be a compile error and not a stray write.
  for (const name_value* n = syscall_names_x86_64; n->name; ++n) a[n->value] = n->name;
  // Returned by value, which costs nothing at run time because the one call, for g_names_by_nr, is
  // evaluated by the compiler.
  return a;
}

// Being constexpr, the array is complete before any code of the program runs, so a lookup made
// while other globals are still being initialised finds it filled. It is also constant, so lookups
// from several threads read it without a lock. Its type is the std::array that by_number returns,
// with SYSCALL_TABLE_SIZE slots, and the bounds check in the lookup uses that same constant.
constexpr auto g_names_by_nr = by_number();

}  // namespace

// Gives the name of a native x86_64 call number, or null when there is none, and null covers two
// cases: a number past the table and a number inside it that the list doesn't name. A caller has
// to test for null before using the result as a string. A name is found whether or not the call is
// routed, since the table's flags are not consulted. The pointer refers to constant data that
// lives as long as the program, so it must not be freed.
const char* syscall_name_x86_64(uint64_t native_nr) {
  // The bound is tested before the array is read, and on the full 64-bit number, with no narrowing
  // first. So 4294967298, which cut to 32 bits would be 2, gives null and not the name of call 2.
  // A negative number converted by the caller becomes a very large unsigned one and gives null as
  // well, which is why no lower bound is needed. SYSCALL_TABLE_SIZE itself is already out of
  // range.
  return native_nr < SYSCALL_TABLE_SIZE ? g_names_by_nr[native_nr] : nullptr;
}
