// Process records for reader tests: a clone, execve or procexit exit record
// with the parameters the thread table reads (result, pid, comm) and the
// others empty.
#pragma once

#include <string_view>

#include "schema/event_codes.h"
#include "tests/support/record_builder.h"

inline bytes process_record(uint16_t code, uint64_t ts, int64_t tid, int64_t res, int64_t pid,
                            std::string_view comm) {
  record_builder b(code, ts, tid);
  for (uint32_t i = 0; i < g_event_info[code].nparams; i++) {
    const std::string_view name = g_event_info[code].params[i].name;
    if (name == "res")
      b.param(le<int64_t>(res));
    else if (name == "pid")
      b.param(le<int64_t>(pid));
    else if (name == "comm")
      b.param(cstr(comm));
    else
      b.empty();
  }
  return b.build();
}

inline bytes procexit_record(uint64_t ts, int64_t tid) {
  return record_builder(EVT_PROCEXIT_E, ts, tid).empty(5).build();
}
