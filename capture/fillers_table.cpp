// The filler table, built at compile time from the list of event codes that
// have a filler. Codes not listed have no callback: the recorder reports them
// if they are ever recorded.
#include "capture/fillers_table.h"

#include <initializer_list>

namespace {

struct table_row {
  uint16_t code;
  filler_entry entry;
};

constexpr filler_entry filler(filler_fn fn, uint32_t num) { return filler_entry{fn, num, 0, 0, {}}; }
#define FILLER(name) filler(name, FILLER_##name)

constexpr filler_entry autofill(std::initializer_list<int16_t> ids) {
  filler_entry e{f_sys_autofill, FILLER_f_sys_autofill, 0, 0, {}};
  for (int16_t id : ids) e.autofill[e.n_autofill++] = autofill_arg{id, 0};
  return e;
}

constexpr table_row k_rows[] = {
    {1, FILLER(f_sys_generic)},
    {7, FILLER(f_sys_read_x)},
    {39, FILLER(f_sys_empty)},
    {41, FILLER(f_sys_empty)},
    // result, then the path at argument 0
    {67, autofill({AF_ID_RETVAL, 0})},
    {69, autofill({AF_ID_RETVAL, 0})},
    {73, autofill({AF_ID_RETVAL, 0})},
    {75, autofill({AF_ID_RETVAL, 0})},
    {95, autofill({AF_ID_RETVAL, 0})},
    {267, autofill({AF_ID_RETVAL, 0})},
    {279, autofill({AF_ID_RETVAL, 0})},
    {301, autofill({AF_ID_RETVAL, 0})},
    {321, autofill({AF_ID_RETVAL, 0})},
    // result, then arguments 0 and 1
    {175, autofill({AF_ID_RETVAL, 0, 1})},
    {179, autofill({AF_ID_RETVAL, 0, 1})},
    {309, autofill({AF_ID_RETVAL, 0, 1})},
    {427, autofill({AF_ID_RETVAL, 0, 1})},
    {429, autofill({AF_ID_RETVAL, 0, 1})},
    // the result alone
    {203, autofill({AF_ID_RETVAL})},
    {205, autofill({AF_ID_RETVAL})},
    {207, autofill({AF_ID_RETVAL})},
    {209, autofill({AF_ID_RETVAL})},
    {275, autofill({AF_ID_RETVAL})},
    {77, FILLER(f_sys_single_x)},
    {83, FILLER(f_sys_single_x)},
    {109, FILLER(f_sys_single_x)},
    {111, FILLER(f_sys_single_x)},
    {148, FILLER(f_sched_drop)},
    {149, FILLER(f_sched_drop)},
    {244, FILLER(f_cpu_hotplug_e)},
    {152, FILLER(f_sched_switch_e)},
    {186, FILLER(f_sys_procexit_e)},
    {223, FILLER(f_proc_startupdate)},
    {225, FILLER(f_proc_startupdate)},
    {227, FILLER(f_proc_startupdate)},
    {232, FILLER(f_sys_signaldeliver_e)},
    {293, FILLER(f_proc_startupdate)},
    {331, FILLER(f_proc_startupdate)},
    {335, FILLER(f_proc_startupdate)},
};

constexpr std::array<filler_entry, PPM_EVENT_MAX> build_table() {
  std::array<filler_entry, PPM_EVENT_MAX> t{};
  for (const table_row& r : k_rows) {
    if (r.code >= PPM_EVENT_MAX || t[r.code].callback) throw "event code out of range or listed twice";
    t[r.code] = r.entry;
  }
  return t;
}

}  // namespace

constinit const std::array<filler_entry, PPM_EVENT_MAX> g_ppm_events = build_table();
