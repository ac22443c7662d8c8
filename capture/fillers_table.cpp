// The filler table, built at compile time from the list of the events the
// engine records (capture/events.inc). Codes not listed have no callback: the
// recorder reports them if they are ever recorded.
#include "capture/fillers_table.h"

#include "kernel/target.h"
#include "schema/event_codes.h"

#include <initializer_list>

// Turns a sparse, hand-written list of rows into a dense array indexed by event code, entirely
// during compilation. Two constexpr helpers build the entries: one for a dedicated filler
// function, one for f_sys_autofill together with its parameter sources. build_table then copies
// each row into the slot of its code, and the result becomes g_ppm_events, which
// capture/filler_names.cpp also reads to find a code's filler. A bad row therefore shows up as a
// failed build and not as a fault at run time.
ZERKA_TARGET_BEGIN

namespace {

// Used only while compiling: the code picks the slot and the entry is copied into it whole.
struct table_row {
  uint16_t code;
  filler_entry entry;
};

// Builds an entry for a filler that picks its own parameters, so n_autofill stays 0 and the
// autofill array stays zeroed.
constexpr filler_entry filler(filler_fn fn, uint32_t num) { return filler_entry{fn, num, 0, 0, {}}; }
// Derives pointer and number from one name so that the two cannot disagree: FILLER(f_sys_read_x)
// becomes filler(f_sys_read_x, FILLER_f_sys_read_x), an entry with number 6.
#define FILLER(name) filler(name, FILLER_##name)

constexpr filler_entry autofill(std::initializer_list<int16_t> ids) {
  filler_entry e{f_sys_autofill, FILLER_f_sys_autofill, 0, 0, {}};
  for (int16_t id : ids) e.autofill[e.n_autofill++] = autofill_arg{id, 0};
  return e;
}

#define ZK_UNPAREN(...) __VA_ARGS__
constexpr table_row k_rows[] = {
#define ROW(event, fn, ...) {event, FILLER(fn)},
#define AUTOFILL(event, sources, ...) {event, autofill({ZK_UNPAREN sources})},
#define KERNEL(event, fn) {event, FILLER(fn)},
#include "capture/events.inc"
#undef KERNEL
#undef AUTOFILL
#undef ROW
};
#undef ZK_UNPAREN

constexpr std::array<filler_entry, PPM_EVENT_MAX> build_table() {
  // Value-initialization matters here: the null callbacks it leaves mark both codes without a row,
  // such as 4, and slots not yet taken, which the duplicate check below relies on.
  std::array<filler_entry, PPM_EVENT_MAX> t{};
  for (const table_row& r : k_rows) {
    // The range test must come first, because it keeps the second test from indexing past the
    // array. A throw reached during constant evaluation makes the initializer non-constant, so the
    // compiler stops at this line. Listing code 7 twice would find the callback set by the first
    // row and fail here.
    if (r.code >= PPM_EVENT_MAX || t[r.code].callback) throw "event code out of range or listed twice";
    t[r.code] = r.entry;
  }
  return t;
}

}  // namespace

// constinit insists on constant initialization, so the table is complete before any dynamic
// initializer runs and build_table is never called at startup. The extern declaration in the
// header gives this const object external linkage; without it the name would be local to this
// source and other users would fail to link.
constinit const std::array<filler_entry, PPM_EVENT_MAX> g_ppm_events = build_table();

ZERKA_TARGET_END
