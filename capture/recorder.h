// The event recorder: turns one probe hit into at most one record in each
// consumer's ring of the current CPU. Probes build a probe_data on their stack
// and call record_for_all_consumers once per hit.
#pragma once

#include <cstdint>

#include "kernel/abi.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

struct capture_consumer;
struct task_struct;
struct linux_binprm;

// What kind of tracepoint hit a probe_data describes.
enum probe_kind : uint32_t {
  PROBE_NONE = 0,       // the recorder's own drop notices: no data
  PROBE_SYSCALL = 1,    // system-call entry or exit
  PROBE_TASK_PAIR = 2,  // context switch (prev, next), process exit (task twice)
  PROBE_SIGNAL = 3,     // signal delivery
  PROBE_PROG_EXEC = 5,  // program execution
  PROBE_PROG_FORK = 6,  // a new task
};

struct probe_syscall {
  const abi::pt_regs* regs;  // the system call's saved registers
  int64_t nr;                // native system-call number
  uint64_t mmsg_index;       // events 51 and 55: message to record
  uint64_t mmsg_count;       // events 51 and 55: set back from the filler
};
struct probe_task_pair {
  task_struct* first;
  task_struct* second;
};
struct probe_signal {
  uint32_t sig;
  const abi::kernel_siginfo* info_ptr;  // null when the delivery carries none
};
struct probe_prog_exec {
  linux_binprm* bprm;
};
struct probe_prog_fork {
  task_struct* child;
};

// Built on the probe's stack and shared by all consumers of one hit. A
// value-initialised probe_data (`probe_data{}`) is all zero: kind 0.
struct probe_data {
  uint32_t kind;  // probe_kind
  union {
    probe_syscall syscall;  // first: the largest member, so {} zeroes everything
    probe_task_pair task_pair;
    probe_signal signal;
    probe_prog_exec exec;
    probe_prog_fork fork;
  };
};

// Tracepoint index of the recorder's own events; passes every consumer's set.
inline constexpr uint32_t TP_INTERNAL = 9;

// Records event event_type for consumer c: returns 1 when a record was
// published in c's ring of the current CPU, 0 otherwise. drop_flags are the
// UF_ flags of the event, ts its wall-clock time in nanoseconds, tp the index
// of the tracepoint it came from (or TP_INTERNAL). data may be updated
// (mmsg_count of events 51 and 55).
int record_event_consumer(capture_consumer* c, uint32_t event_type, uint32_t drop_flags, uint64_t ts,
                          probe_data* data, uint32_t tp);

// The general path of record_event_consumer, which takes every event: the
// hot rows enter by a fast entry of their own that gives the same bytes,
// result and counters (a test holds the two to it) and sends any rare state
// here before writing anything.
int record_event_general(capture_consumer* c, uint32_t event_type, uint32_t drop_flags, uint64_t ts,
                         probe_data* data, uint32_t tp);

// Calls record_event_consumer for every registered consumer, in list order,
// walking the list as an RCU reader. Results are ignored. Probes take ts once
// before the call, so every consumer gets the same timestamp.
void record_for_all_consumers(uint32_t event_type, uint32_t drop_flags, uint64_t ts, probe_data* data,
                              uint32_t tp);

ZERKA_TARGET_END
