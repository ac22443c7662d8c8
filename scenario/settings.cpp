// One setting onto the consumer call that makes it, and what the module took
// kept for the capture file's header; the default settings a consumer starts
// with.
#include "scenario/settings.h"

namespace scenario {

// The first switch makes the call and names the setting for the caller's message; the second
// copies a plain value into *a once the call has returned 0. An add or remove is worked out here
// from the set the consumer holds now, since the call takes a whole set: {0, 1} with remove {1}
// sends {0}.
int apply_setting(reader::consumer& k, const setting& s, const char** what, reader::capfile::settings* a) {
  int r = 0;
  switch (s.kind) {
    case setting::syscalls_only: r = k.set_syscalls(s.syscalls), *what = "syscalls"; break;
    case setting::syscalls_add: r = k.set_syscalls(k.syscalls() | s.syscalls), *what = "syscalls"; break;
    case setting::syscalls_remove: r = k.set_syscalls(k.syscalls() & ~s.syscalls), *what = "syscalls"; break;
    case setting::tracepoints_only: r = k.set_tracepoints(s.tracepoints), *what = "tracepoints"; break;
    case setting::tracepoints_add: r = k.set_tracepoints(k.tracepoints() | s.tracepoints), *what = "tracepoints"; break;
    case setting::tracepoints_remove:
      r = k.set_tracepoints(k.tracepoints() & ~s.tracepoints), *what = "tracepoints";
      break;
    case setting::snaplen: r = k.set_snaplen(static_cast<uint32_t>(s.value)), *what = "snaplen"; break;
    case setting::sampling: r = k.set_dropping(static_cast<uint32_t>(s.value)), *what = "sampling"; break;
    case setting::dropfailed: r = k.set_drop_failed(s.value != 0), *what = "dropfailed"; break;
    case setting::dynsnaplen: r = k.set_dynamic_snaplen(s.value != 0), *what = "dynsnaplen"; break;
    case setting::fullcapture:
      // The start is in the low 16 bits and the end above it: ports 8000 to 8010 are stored as
      // 8010 << 16 | 8000 and taken apart again here.
      r = k.set_fullcapture_ports(static_cast<uint16_t>(s.value & 0xffff), static_cast<uint16_t>(s.value >> 16));
      *what = "fullcapture";
      break;
    case setting::statsd: r = k.set_statsd_port(static_cast<uint16_t>(s.value)), *what = "statsd"; break;
  }
  // After a refusal these fields keep the value they had before.
  if (r == 0) {
    switch (s.kind) {
      case setting::snaplen: a->snaplen = static_cast<uint32_t>(s.value); break;
      case setting::sampling: a->sampling = static_cast<uint32_t>(s.value); break;
      case setting::dropfailed: a->dropfailed = s.value != 0; break;
      case setting::dynsnaplen: a->dynsnaplen = s.value != 0; break;
      case setting::fullcapture:
        a->fullcapture_start = static_cast<uint16_t>(s.value & 0xffff);
        a->fullcapture_end = static_cast<uint16_t>(s.value >> 16);
        break;
      case setting::statsd: a->statsd_port = static_cast<uint16_t>(s.value); break;
      default: break;
    }
  }
  // Read back from the consumer whatever r is, so the record follows the sets the consumer reports
  // and not the ones asked for.
  a->syscalls = k.syscalls();
  a->tracepoints = k.tracepoints();
  return r;
}

std::vector<setting> with_defaults(const std::vector<const std::vector<setting>*>& given) {
  bool sc_given = false, tp_given = false;
  for (const auto* list : given)
    for (const setting& s : *list) {
      // Relies on the order of the enum: the three syscalls kinds come first and the three
      // tracepoints kinds right after. An add or remove counts as a choice too and holds back the
      // default.
      sc_given |= s.kind <= setting::syscalls_remove;
      tp_given |= s.kind >= setting::tracepoints_only && s.kind <= setting::tracepoints_remove;
    }
  std::vector<setting> all;
  if (!sc_given) {
    setting s{};
    s.kind = setting::syscalls_only;
    s.syscalls.set();
    all.push_back(s);
  }
  if (!tp_given) {
    setting s{};
    s.kind = setting::tracepoints_only;
    s.tracepoints = (1u << N_TRACEPOINTS) - 1;
    all.push_back(s);
  }
  // The defaults go in front and the lists keep their order, so a later setting overrides an
  // earlier one of its kind.
  for (const auto* list : given) all.insert(all.end(), list->begin(), list->end());
  return all;
}

}  // namespace scenario
