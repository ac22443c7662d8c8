// Misuses of a row writer that must not compile, one per MISUSE value; the
// test runs the compiler on each and looks for the message of its check.
// MISUSE 0 is the correct use, which must compile.
#include "capture/row_writer.h"
#include "schema/event_codes.h"

int filler(filler_args* args) {
  const auto w = row_writer<EVT_SIGNALDELIVER_E>(args).num(1).num(2);
#if MISUSE == 0
  return w.num(3).done();
#elif MISUSE == 1
  return w.num(3).num(4).done();  // one parameter more than the row has
#elif MISUSE == 2
  return w.done();  // a parameter left unwritten
#elif MISUSE == 3
  return w.user_bytes(0, 0).done();  // a byte buffer where the row has a signal
#endif
}
