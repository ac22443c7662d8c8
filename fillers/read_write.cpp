// Fillers of the calls that move data through descriptors.
#include "capture/fillers.h"

// read: res, data (cut at the snapshot length and the room), fd, size.
int f_sys_read_x(filler_args* args) {
  args->snaplen_fd = static_cast<int32_t>(args->sc_args[0]);
  const int64_t res = static_cast<int64_t>(args->sc_regs->regs[0]);
  if (int r = val_to_ring(args, static_cast<uint64_t>(res), 0, false, 0)) return r;
  int r;
  if (res > 0) {
    args->apply_snaplen = 1;
    r = val_to_ring(args, args->sc_args[1], static_cast<uint32_t>(res), true, 0);
  } else {
    r = push_empty_param(args);
  }
  if (r) return r;
  if (int r2 = val_to_ring(args, static_cast<uint64_t>(static_cast<int64_t>(args->snaplen_fd)), 0, false, 0))
    return r2;
  return val_to_ring(args, args->sc_args[2], 0, false, 0);
}
