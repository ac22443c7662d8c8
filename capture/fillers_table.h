// The filler table: for every event code, the filler that writes its
// parameters and, for the table-driven filler f_sys_autofill, where each
// parameter comes from.
#pragma once

#include <array>
#include <cstdint>

#include "capture/fillers.h"
#include "kernel/target.h"
#include "schema/event_schema.h"

ZERKA_TARGET_BEGIN

// Parameter sources of f_sys_autofill.
inline constexpr int16_t AF_ID_RETVAL = -1;      // the system call's result
inline constexpr int16_t AF_ID_USEDEFAULT = -2;  // default_value
inline constexpr uint16_t PPM_MAX_AUTOFILL_ARGS = 4;

struct autofill_arg {
  int16_t arg_id;         // 0 to 5: system-call argument; or an AF_ID_ source
  int64_t default_value;  // for AF_ID_USEDEFAULT
};

struct filler_entry {
  filler_fn callback;      // null for codes the module never records
  uint32_t filler_num;     // names the filler (FILLER_<name>); 0 for autofill and for none
  uint16_t n_autofill;     // used entries of autofill; read only by f_sys_autofill
  uint32_t autofill_kind;  // 0 everywhere; nothing reads it
  autofill_arg autofill[PPM_MAX_AUTOFILL_ARGS];
};

// Indexed by event code, parallel to g_event_info.
extern const std::array<filler_entry, PPM_EVENT_MAX> g_ppm_events;

ZERKA_TARGET_END
