// The event table g_event_info, one row per event code, and the compile-time
// checks that hold for every row. The rows live in schema/event_table_rows.inc.
#include <cstddef>
#include <cstdint>

#include "schema/event_schema.h"
#include "schema/event_codes.h"
#include "schema/event_table.h"
#include "schema/name_tables.h"

// Defined constexpr so the checks below see it; other files see the plain
// extern declaration, or g_event_info_data of event_table.h.
constexpr event_desc g_event_info[PPM_EVENT_MAX] = {
#define EV ZERKA_EV_ROW
#define P ZERKA_EV_PARAM
#define NA ZERKA_EV_NA
#include "schema/event_table_rows.inc"
#undef NA
#undef P
#undef EV
};

namespace {

// The code each row is written under, in file order: row i must be code i.
constexpr uint32_t row_codes[] = {
#define EV(code, ...) code,
#define NA(code) code,
#include "schema/event_table_rows.inc"
#undef NA
#undef EV
};
// row_codes takes its length from the rows themselves, while g_event_info has a fixed length and
// would fill missing rows with zeros. Only this count reveals a row that was left out at the end.
static_assert(std::size(row_codes) == PPM_EVENT_MAX, "one row per event code");

// Each check returns the first event code that breaks it, or -1.
constexpr int first_misplaced_row() {
  // Codes are used directly as indices, so a misplaced row would describe another event. If rows 5
  // and 6 were swapped, row_codes[5] would be 6 and the result 5.
  for (uint32_t i = 0; i < PPM_EVENT_MAX; ++i)
    if (row_codes[i] != i) return static_cast<int>(i);
  return -1;
}

// Exact match, not a prefix match. Comparing the row name "openat" with "open" leaves the loop at
// i = 4, where the row still has 'a' instead of its NUL, so the result is false; the reverse case
// already fails inside the loop.
constexpr bool name_is(const char (&name)[PPM_NAME_LEN], const char* s) {
  size_t i = 0;
  for (; s[i] != '\0'; ++i)
    if (name[i] != s[i]) return false;
  return name[i] == '\0';
}

// Looks at all five fields, so a parameter left behind past nparams is caught even if only one of
// its fields is set.
constexpr bool param_is_zero(const param_desc& p) {
  return p.name[0] == '\0' && p.type == 0 && p.fmt == 0 && p.info == nullptr && p.ninfo == 0;
}

// The types whose values are rendered through a name table. PARAM_MODE belongs here although it is
// not called a flag type; a type added to this list makes a table mandatory for each parameter
// that uses it.
constexpr bool is_flag_type(uint32_t t) {
  switch (t) {
    case PARAM_FLAGS8: case PARAM_FLAGS16: case PARAM_FLAGS32: case PARAM_MODE:
    case PARAM_ENUMFLAGS8: case PARAM_ENUMFLAGS16: case PARAM_ENUMFLAGS32:
      return true;
    default:
      return false;
  }
}

// Types of rows written by other producers of the stream; the serializer
// rejects them.
constexpr bool is_foreign_type(uint32_t t) {
  switch (t) {
    case PARAM_PORT: case PARAM_IPV4_ADDR: case PARAM_STRING_ARRAY: case PARAM_STRING_PAIR_ARRAY:
    case PARAM_IPV6_ADDR: case PARAM_FD32: case PARAM_PID32:
      return true;
    default:
      return false;
  }
}

// Codes 1 to 21 are contiguous; above them the numbering has gaps (23 to 25, 33, 37, 39 to 41), so
// the rest are listed one by one. PARAM_NONE is rejected. A new type must be added here, or the
// first row using it stops the build.
constexpr bool is_known_type(uint32_t t) {
  return (t >= PARAM_INT8 && t <= PARAM_ABSTIME) || t == PARAM_DYNAMIC || t == PARAM_FLAGS8 ||
         t == PARAM_FLAGS16 || t == PARAM_FLAGS32 || t == PARAM_UID || t == PARAM_GID ||
         t == PARAM_SIGSET || t == PARAM_MODE || t == PARAM_RELPATH || t == PARAM_ENUMFLAGS8 ||
         t == PARAM_ENUMFLAGS16 || t == PARAM_ENUMFLAGS32 || is_foreign_type(t);
}

// Listed singly because 3 to 5 are not formats.
constexpr bool is_known_fmt(uint32_t f) {
  return f == PRINT_NA || f == PRINT_DEC || f == PRINT_HEX || f == PRINT_OCT;
}

// The entries pointer is untyped so that it can be compared with param_desc::info, which may point
// to either kind of table.
struct dynamic_table {
  const void* entries;
  size_t count;
};
// A new dynamic table has to be entered here, or first_row_with_bad_param rejects the
// PARAM_DYNAMIC parameters that point to it. dynamic_entries_are_plain keeps its own list, which
// needs the same addition.
constexpr dynamic_table dynamic_tables[] = {
    {sockopt_dynamic_param, std::size(sockopt_dynamic_param)},
    {ptrace_dynamic_param, std::size(ptrace_dynamic_param)},
    {bpf_dynamic_param, std::size(bpf_dynamic_param)},
    {keyctl_dynamic_param, std::size(keyctl_dynamic_param)},
};

// Matches by address, not content. The result is nullptr for a null info and for an ordinary name
// table.
constexpr const dynamic_table* find_dynamic_table(const void* info) {
  for (const dynamic_table& d : dynamic_tables)
    if (d.entries == info) return &d;
  return nullptr;
}

// Bounds nparams and requires everything past it to be zero: a row with nparams 2 must have slots
// 2 to 31 empty. The other checks index params up to nparams and count on that bound.
constexpr int first_row_with_bad_slots() {
  for (uint32_t i = 0; i < PPM_EVENT_MAX; ++i) {
    const event_desc& e = g_event_info[i];
    // A NUL in the last byte means a name has at most 31 characters and can be read as a C string.
    if (e.nparams > PPM_MAX_EVENT_PARAMS || e.name[0] == '\0' || e.name[PPM_NAME_LEN - 1] != '\0')
      return static_cast<int>(i);
    for (uint32_t k = e.nparams; k < PPM_MAX_EVENT_PARAMS; ++k)
      if (!param_is_zero(e.params[k])) return static_cast<int>(i);
  }
  return -1;
}

// Covers the used slots only, and ties each parameter's type to the kind of table its info may
// point to.
constexpr int first_row_with_bad_param() {
  for (uint32_t i = 0; i < PPM_EVENT_MAX; ++i) {
    const event_desc& e = g_event_info[i];
    for (uint32_t k = 0; k < e.nparams; ++k) {
      const param_desc& p = e.params[k];
      if (p.name[0] == '\0' || p.name[PPM_NAME_LEN - 1] != '\0') return static_cast<int>(i);
      if (!is_known_type(p.type) || !is_known_fmt(p.fmt)) return static_cast<int>(i);
      // Looked up for every type, since a parameter that is not dynamic must not point to a
      // dynamic table either.
      const dynamic_table* dyn = find_dynamic_table(p.info);
      if (p.type == PARAM_DYNAMIC) {
        // The index byte selects in info; ninfo bounds it.
        if (dyn == nullptr || p.ninfo == 0 || p.ninfo != dyn->count) return static_cast<int>(i);
      } else if (p.ninfo != 0 || dyn != nullptr) {
        // Name tables end with a null entry and need no count, so ninfo stays 0 outside
        // PARAM_DYNAMIC. The next test works both ways: a PARAM_FLAGS32 without a table gives true
        // != false, and a PARAM_INT32 with one gives false != true; both are errors.
        return static_cast<int>(i);
      } else if (is_flag_type(p.type) != (p.info != nullptr)) {
        // Every flag, mode and enumeration parameter has its name table, and
        // only those have one.
        return static_cast<int>(i);
      }
    }
  }
  return -1;
}

// "NA" codes carry no event: category EVC_NONE and flags EVF_NO_EVENT, and no
// other row has either. (Code 269, the tracer's exit slot, is "NA" yet keeps
// the tracer's three parameters.)
constexpr int first_bad_na_row() {
  for (uint32_t i = 0; i < PPM_EVENT_MAX; ++i) {
    const event_desc& e = g_event_info[i];
    const bool na = name_is(e.name, "NA");
    // Each comparison is an equivalence, so the name, the category and the flag must all agree. A
    // row named "NA" with a real category fails, and so does a named row with EVC_NONE.
    if (na != (e.category == EVC_NONE) || na != ((e.flags & EVF_NO_EVENT) != 0))
      return static_cast<int>(i);
    // On an "NA" row EVF_NO_EVENT must be the only flag; the test above merely requires it to be
    // among them.
    if (na && e.flags != EVF_NO_EVENT) return static_cast<int>(i);
  }
  return -1;
}

// Bit 0x400 is set on no row; only the named bits and 0x800, 0x1000 are used.
constexpr int first_row_with_unknown_flag() {
  // The mask comes to 0x1bff, so bits from 0x2000 upwards are refused as well as 0x400. A new flag
  // has to be added here before a row can use it.
  constexpr uint32_t known = EVF_FD_CREATE | EVF_FD_CLOSE | EVF_FD_USE | EVF_FD_READ | EVF_FD_WRITE |
                             EVF_STATE | EVF_NO_EVENT | EVF_WAITS | EVF_INFO | EVF_OLD |
                             EVF_UNUSED_800 | EVF_UNUSED_1000;
  for (uint32_t i = 0; i < PPM_EVENT_MAX; ++i)
    if (g_event_info[i].flags & ~known) return static_cast<int>(i);
  return -1;
}

// Foreign types appear only in the tracer rows (268, 269), the task event
// (430) and the task-file events (432 to 448).
constexpr int first_row_with_misplaced_foreign_type() {
  for (uint32_t i = 0; i < PPM_EVENT_MAX; ++i) {
    // These rows are exempt, not obliged to hold a foreign type. The range takes in 431 as well,
    // the odd code paired with 430.
    if (i == 268 || i == 269 || (i >= 430 && i <= 448)) continue;
    const event_desc& e = g_event_info[i];
    for (uint32_t k = 0; k < e.nparams; ++k)
      if (is_foreign_type(e.params[k].type)) return static_cast<int>(i);
  }
  return -1;
}

// No dynamic table entry is itself dynamic or carries a table.
constexpr bool dynamic_entries_are_plain() {
  // The arrays decay to pointers here and lose their lengths, hence the parallel sizes array. Both
  // lists must keep the same order, or entries would be read with another table's length.
  const param_desc* tables[] = {sockopt_dynamic_param, ptrace_dynamic_param, bpf_dynamic_param,
                                keyctl_dynamic_param};
  const size_t sizes[] = {std::size(sockopt_dynamic_param), std::size(ptrace_dynamic_param),
                          std::size(bpf_dynamic_param), std::size(keyctl_dynamic_param)};
  // A dynamic entry is the end of the lookup: it must have a type of its own and may not lead to a
  // further table, whether dynamic or of names.
  for (size_t t = 0; t < std::size(tables); ++t)
    for (size_t k = 0; k < sizes[t]; ++k)
      if (tables[t][k].type == PARAM_DYNAMIC || tables[t][k].type == 0 ||
          tables[t][k].info != nullptr || tables[t][k].ninfo != 0)
        return false;
  return true;
}

// The checks return a code instead of a bool, so a compiler that prints the operands of a failed
// comparison names the offending row.
static_assert(first_misplaced_row() == -1, "rows must be in code order");
static_assert(first_row_with_bad_slots() == -1, "nparams <= 32, unused slots all zero");
static_assert(first_row_with_bad_param() == -1, "parameter type, format, info or ninfo");
static_assert(first_bad_na_row() == -1, "NA rows are exactly the EVC_NONE/EVF_NO_EVENT rows");
static_assert(first_row_with_unknown_flag() == -1, "unknown event flag bit");
static_assert(first_row_with_misplaced_foreign_type() == -1, "foreign type in a module row");
static_assert(dynamic_entries_are_plain(), "dynamic table entries are plain types");
// Growing one of these tables means updating its number here and the ninfo of the rows that use
// it, which first_row_with_bad_param compares with the real length.
static_assert(std::size(sockopt_dynamic_param) == 5 && std::size(ptrace_dynamic_param) == 2 &&
              std::size(bpf_dynamic_param) == 2 && std::size(keyctl_dynamic_param) == 2);

// Anchors: the shortest record, the generic event, and the one row that is
// "NA" with parameters.
static_assert(g_event_info[39].nparams == 0);
// The generic event stands in for calls by number, so its first parameter has to be the system
// call's id.
static_assert(g_event_info[1].nparams == 2 && g_event_info[1].params[0].type == PARAM_SYSCALL_ID);
// Passes first_bad_na_row because that check does not look at nparams.
static_assert(name_is(g_event_info[269].name, "NA") && g_event_info[269].nparams == 3);

}  // namespace

// The codes the engine names stand for the rows it means.
namespace {
// Works only on codes below PPM_EVENT_MAX; a larger one reads past the table, which is not allowed
// in a constant expression, so the build fails.
constexpr bool code_is(uint32_t code, const char* name) { return name_is(g_event_info[code].name, name); }
}  // namespace
// A new named code should get its own code_is term in this list; without one, nothing here ties
// the number to its row.
static_assert(code_is(EVT_GENERIC_X, "syscall") && code_is(EVT_CLOSE_X, "close") && code_is(EVT_BIND_X, "bind"));
static_assert(code_is(EVT_READ_X, "read"));
static_assert(code_is(EVT_SENDMMSG_X, "sendmmsg") && code_is(EVT_RECVMMSG_X, "recvmmsg"));
// Where both directions are named, as for drop, each code is checked against the same string,
// because the enter and exit rows share it.
static_assert(code_is(EVT_DROP_E, "drop") && code_is(EVT_DROP_X, "drop") && code_is(EVT_FCNTL_X, "fcntl"));
static_assert(code_is(EVT_SWITCH_E, "switch") && code_is(EVT_PROCEXIT_E, "procexit"));
static_assert(code_is(EVT_CLONE_X, "clone") && code_is(EVT_FORK_X, "fork") && code_is(EVT_VFORK_X, "vfork"));
static_assert(code_is(EVT_SIGNALDELIVER_E, "signaldeliver") && code_is(EVT_CPU_HOTPLUG_E, "cpu_hotplug"));
static_assert(code_is(EVT_EXECVE_X, "execve") && code_is(EVT_EXECVEAT_X, "execveat") && code_is(EVT_CLONE3_X, "clone3"));
static_assert(code_is(EVT_OPEN_E, "open") && code_is(EVT_OPEN_X, "open") && code_is(EVT_WRITE_X, "write"));
static_assert(code_is(EVT_CREAT_E, "creat") && code_is(EVT_CREAT_X, "creat") && code_is(EVT_PIPE_X, "pipe"));
static_assert(code_is(EVT_FSTAT_X, "fstat") && code_is(EVT_POLL_X, "poll") && code_is(EVT_LSEEK_X, "lseek"));
static_assert(code_is(EVT_LLSEEK_X, "llseek") && code_is(EVT_GETCWD_X, "getcwd") && code_is(EVT_FCHDIR_X, "fchdir"));
static_assert(code_is(EVT_PREAD_X, "pread") && code_is(EVT_PWRITE_X, "pwrite") && code_is(EVT_READV_X, "readv"));
static_assert(code_is(EVT_WRITEV_X, "writev") && code_is(EVT_PREADV_X, "preadv") && code_is(EVT_PWRITEV_X, "pwritev"));
static_assert(code_is(EVT_SPLICE_X, "splice") && code_is(EVT_IOCTL_X, "ioctl") && code_is(EVT_RENAMEAT_X, "renameat"));
static_assert(code_is(EVT_SYMLINKAT_X, "symlinkat") && code_is(EVT_SENDFILE_X, "sendfile") && code_is(EVT_GETDENTS_X, "getdents"));
static_assert(code_is(EVT_GETDENTS64_X, "getdents64") && code_is(EVT_FLOCK_X, "flock") && code_is(EVT_PPOLL_X, "ppoll"));
static_assert(code_is(EVT_MOUNT_X, "mount") && code_is(EVT_ACCESS_X, "access") && code_is(EVT_MKDIR_X, "mkdir"));
static_assert(code_is(EVT_UNLINKAT_X, "unlinkat") && code_is(EVT_MKDIRAT_X, "mkdirat") && code_is(EVT_OPENAT_E, "openat"));
static_assert(code_is(EVT_OPENAT_X, "openat") && code_is(EVT_LINKAT_X, "linkat") && code_is(EVT_FCHMODAT_X, "fchmodat"));
static_assert(code_is(EVT_CHMOD_X, "chmod") && code_is(EVT_FCHMOD_X, "fchmod") && code_is(EVT_RENAMEAT2_X, "renameat2"));
static_assert(code_is(EVT_OPENAT2_E, "openat2") && code_is(EVT_OPENAT2_X, "openat2") && code_is(EVT_COPY_FILE_RANGE_X, "copy_file_range"));
static_assert(code_is(EVT_OPEN_BY_HANDLE_AT_X, "open_by_handle_at") && code_is(EVT_DUP2_X, "dup2") && code_is(EVT_DUP3_X, "dup3"));
static_assert(code_is(EVT_DUP_X, "dup") && code_is(EVT_CHOWN_X, "chown") && code_is(EVT_LCHOWN_X, "lchown"));
static_assert(code_is(EVT_FCHOWN_X, "fchown") && code_is(EVT_FCHOWNAT_X, "fchownat") && code_is(EVT_UMOUNT_X, "umount"));
// The exact match in name_is matters for pairs such as umount and umount2: the names part only at
// index 6, where one has its NUL and the other '2'.
static_assert(code_is(EVT_UMOUNT2_X, "umount2") && code_is(EVT_PIPE2_X, "pipe2") && code_is(EVT_MKNOD_X, "mknod"));
static_assert(code_is(EVT_MKNODAT_X, "mknodat") && code_is(EVT_NEWFSTATAT_X, "newfstatat") && code_is(EVT_CLOSE_RANGE_X, "close_range"));
static_assert(code_is(EVT_SOCKET_X, "socket") && code_is(EVT_CONNECT_E, "connect") && code_is(EVT_CONNECT_X, "connect"));
static_assert(code_is(EVT_LISTEN_X, "listen") && code_is(EVT_SEND_X, "send") && code_is(EVT_SENDTO_X, "sendto"));
static_assert(code_is(EVT_RECV_X, "recv") && code_is(EVT_RECVFROM_X, "recvfrom") && code_is(EVT_SHUTDOWN_X, "shutdown"));
static_assert(code_is(EVT_SOCKETPAIR_X, "socketpair") && code_is(EVT_SETSOCKOPT_X, "setsockopt"));
static_assert(code_is(EVT_GETSOCKOPT_X, "getsockopt") && code_is(EVT_SENDMSG_X, "sendmsg"));
// accept and accept4 are separate rows, so code handling accepted connections has to look for both
// codes.
static_assert(code_is(EVT_RECVMSG_X, "recvmsg") && code_is(EVT_ACCEPT_X, "accept") && code_is(EVT_ACCEPT4_X, "accept4"));
