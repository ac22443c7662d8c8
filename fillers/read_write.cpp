// Fillers of the calls that move data through descriptors.
#include "capture/fillers.h"
#include "capture/row_writer.h"
#include "kernel/usermem.h"
#include "schema/event_codes.h"

// read: res, data (cut at the snapshot length and the room), fd, size.
int f_sys_read_x(filler_args* args) {
  args->snaplen_fd = static_cast<int32_t>(args->sc_args[0]);
  const int64_t res = regs_return_value(args->sc_regs);
  const auto w = row_writer<EVT_READ_X>(args).num(static_cast<uint64_t>(res));
  if (!w) return w.result();
  if (res > 0) args->apply_snaplen = 1;
  const auto data = res > 0 ? w.user_bytes(args->sc_args[1], static_cast<uint32_t>(res)) : w.empty();
  return data.num(static_cast<uint64_t>(static_cast<int64_t>(args->snaplen_fd))).num(args->sc_args[2]).done();
}
