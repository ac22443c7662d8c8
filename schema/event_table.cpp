// The event table g_event_info, one row per event code, and the compile-time
// checks that hold for every row. The rows live in schema/event_table_rows.inc
// and are expanded once, as g_event_info_data (schema/event_table.h).
#include <cstddef>
#include <cstdint>

#include "schema/event_schema.h"
#include "schema/event_codes.h"
#include "schema/event_table.h"
#include "schema/name_tables.h"

// Other files see the plain extern declaration, or g_event_info_data.
constexpr const event_desc (&g_event_info)[PPM_EVENT_MAX] = g_event_info_data;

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

constexpr int first_row_with_bad_slots() {
  for (uint32_t i = 0; i < PPM_EVENT_MAX; ++i) {
    const event_desc& e = g_event_info_data[i];
    if (e.nparams > PPM_MAX_EVENT_PARAMS || e.name[0] == '\0' || e.name[PPM_NAME_LEN - 1] != '\0')
      return static_cast<int>(i);
    for (uint32_t k = e.nparams; k < PPM_MAX_EVENT_PARAMS; ++k)
      if (!param_is_zero(e.params[k])) return static_cast<int>(i);
  }
  return -1;
}

constexpr int first_row_with_bad_param() {
  for (uint32_t i = 0; i < PPM_EVENT_MAX; ++i) {
    const event_desc& e = g_event_info_data[i];
    for (uint32_t k = 0; k < e.nparams; ++k) {
      const param_desc& p = e.params[k];
      if (p.name[0] == '\0' || p.name[PPM_NAME_LEN - 1] != '\0') return static_cast<int>(i);
      if (!is_known_type(p.type) || !is_known_fmt(p.fmt)) return static_cast<int>(i);
      const dynamic_table* dyn = find_dynamic_table(p.info);
      if (p.type == PARAM_DYNAMIC) {
        // The index byte selects in info; ninfo bounds it.
        if (dyn == nullptr || p.ninfo == 0 || p.ninfo != dyn->count) return static_cast<int>(i);
      } else if (p.ninfo != 0 || dyn != nullptr) {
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
    const event_desc& e = g_event_info_data[i];
    const bool na = name_is(e.name, "NA");
    if (na != (e.category == EVC_NONE) || na != ((e.flags & EVF_NO_EVENT) != 0))
      return static_cast<int>(i);
    if (na && e.flags != EVF_NO_EVENT) return static_cast<int>(i);
  }
  return -1;
}

// Bit 0x400 is set on no row; only the named bits and 0x800, 0x1000 are used.
constexpr int first_row_with_unknown_flag() {
  constexpr uint32_t known = EVF_FD_CREATE | EVF_FD_CLOSE | EVF_FD_USE | EVF_FD_READ | EVF_FD_WRITE |
                             EVF_STATE | EVF_NO_EVENT | EVF_WAITS | EVF_INFO | EVF_OLD |
                             EVF_UNUSED_800 | EVF_UNUSED_1000;
  for (uint32_t i = 0; i < PPM_EVENT_MAX; ++i)
    if (g_event_info_data[i].flags & ~known) return static_cast<int>(i);
  return -1;
}

// Foreign types appear only in the tracer rows (268, 269), the task event
// (430) and the task-file events (432 to 448).
constexpr int first_row_with_misplaced_foreign_type() {
  for (uint32_t i = 0; i < PPM_EVENT_MAX; ++i) {
    if (i == 268 || i == 269 || (i >= 430 && i <= 448)) continue;
    const event_desc& e = g_event_info_data[i];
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
static_assert(g_event_info_data[39].nparams == 0);
static_assert(g_event_info_data[1].nparams == 2 && g_event_info_data[1].params[0].type == PARAM_SYSCALL_ID);
static_assert(name_is(g_event_info_data[269].name, "NA") && g_event_info_data[269].nparams == 3);

}  // namespace

// Every name of schema/event_codes.h stands for its row, and every row but
// the "NA" codes has one: the row's name in capitals, E or X as the code is
// even or odd, and the code too for an older layout. The file is generated
// from the rows (scripts/gen_event_codes.py): when this fails, rerun it.
namespace {

struct code_name {
  uint32_t code;
  const char* row;
  const char* ident;
};
constexpr code_name code_names[] = {
#define ZERKA_EVENT_CODE(name, code, row) {name, row, #name},
    ZERKA_EVENT_CODES(ZERKA_EVENT_CODE)
#undef ZERKA_EVENT_CODE
};

// The name a row's code is given: EVT_, the row name in capitals, _E or _X,
// and _<code> for a row flagged EVF_OLD.
constexpr bool ident_fits(const code_name& n) {
  const char* p = n.ident;
  for (const char* s = "EVT_"; *s; ++s)
    if (*p++ != *s) return false;
  for (const char* s = n.row; *s; ++s)
    if (*p++ != ((*s >= 'a' && *s <= 'z') ? *s - 'a' + 'A' : *s)) return false;
  if (*p++ != '_' || *p++ != (n.code % 2 == 0 ? 'E' : 'X')) return false;
  if (g_event_info_data[n.code].flags & EVF_OLD) {
    char digits[8] = {};
    int k = 0;
    for (uint32_t c = n.code; c != 0 || k == 0; c /= 10) digits[k++] = static_cast<char>('0' + c % 10);
    if (*p++ != '_') return false;
    while (k > 0)
      if (*p++ != digits[--k]) return false;
  }
  return *p == '\0';
}

constexpr int first_misnamed_code() {
  uint32_t next = 0;  // codes ascend, one name each
  for (const code_name& n : code_names) {
    if (n.code >= PPM_EVENT_MAX || n.code < next) return static_cast<int>(n.code);
    for (; next < n.code; ++next)
      if (!name_is(g_event_info_data[next].name, "NA")) return static_cast<int>(next);
    if (!name_is(g_event_info_data[n.code].name, n.row) || !ident_fits(n)) return static_cast<int>(n.code);
    next = n.code + 1;
  }
  for (; next < PPM_EVENT_MAX; ++next)
    if (!name_is(g_event_info_data[next].name, "NA")) return static_cast<int>(next);
  return -1;
}
static_assert(first_misnamed_code() == -1, "schema/event_codes.h is stale: run scripts/gen_event_codes.py");
static_assert(EVT_OPENAT_X == 307 && EVT_EXECVE_X == 293 && EVT_GENERIC_X == 1);

}  // namespace
