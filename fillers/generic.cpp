// The generic fillers: the table-driven f_sys_autofill, the generic system-call
// event, events without parameters and events whose only parameter is the
// system call's result.
#include "capture/fillers.h"
#include "capture/hot_fillers.h"
#include "capture/fillers_table.h"
#include "capture/row_writer.h"
#include "kernel/target.h"
#include "kernel/usermem.h"
#include "schema/event_codes.h"
#include "schema/event_schema.h"

ZERKA_TARGET_BEGIN

// The rows of autofill are data, known only at run time: it writes through
// the serializer's val_to_ring, which checks each parameter against the row.
int f_sys_autofill(filler_args* args) {
  const filler_entry& e = g_ppm_events[args->evt_type];
  for (uint16_t i = 0; i < e.n_autofill; ++i) {
    const autofill_arg& a = e.autofill[i];
    int res = FILL_OK;
    if (a.arg_id >= 0 && a.arg_id < abi::SYSCALL_ARGS)
      res = val_to_ring(args, args->sc_args[a.arg_id], 0, true, 0);
    else if (a.arg_id == AF_ID_RETVAL)
      res = val_to_ring(args, regs_return_value(args->sc_regs), 0, false, 0);
    else if (a.arg_id == AF_ID_USEDEFAULT)
      res = val_to_ring(args, static_cast<uint64_t>(a.default_value), 0, false, 0);
    if (res != FILL_OK) return res;
  }
  return FILL_OK;
}

int f_sys_generic(filler_args* args) { return fill_sys_generic(args); }

int f_sys_empty(filler_args* args) {
  return for_row<39, 41>(args, [](auto w) { return w.done(); });
}

int f_sys_single_x(filler_args* args) {
  const uint64_t res = static_cast<uint64_t>(regs_return_value(args->sc_regs));
  return for_row<77, 83, 109, 111>(args, [&](auto w) { return w.num(res).done(); });
}

ZERKA_TARGET_END
