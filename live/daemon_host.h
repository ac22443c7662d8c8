// One consumer of zerka daemon, served: the requests of one connection
// (reader/daemon_wire.h) checked and run on the simulated machine as the
// consumer's own task (the module keys its consumers by the opening task),
// each opened device's memory files sent, and at the connection's end every
// device it still holds closed, its last close. Nothing of BPF: the daemon
// runs one per connection (live/daemon.cpp), the fuzzer one over a socket
// pair.
#pragma once

#include <cstdint>
#include <functional>

#include "kernel/sim/task.h"
#include "kernel/target.h"

namespace live {
ZERKA_TARGET_BEGIN

struct consumer_host {
  unsigned devices = 0;     // /dev/zerka0 .. devices-1, at most ZERKA_MAX_CPUS
  uint64_t ring_bytes = 0;  // the module's g_buffer_bytes_dim
  uint32_t number = 0;      // the consumer's number in the log
  bool verbose = false;     // a line per request
  // After a change of what the consumer captures (a setting, a close): 0,
  // or -errno when the BPF side cannot capture what the change asks (a
  // program that would not attach). The consumer's command then answers
  // that error, and an enabling command is undone first, so that no
  // consumer holds a setting whose records never come.
  std::function<int()> changed;
  // A TRACE request (a process id of the host): 0, or -errno as changed
  // gives it; without, TRACE is refused.
  std::function<int(uint32_t tgid)> trace;
  // A DRAIN request: 0 once every record committed before it was played,
  // or -errno; without, DRAIN is refused.
  std::function<int()> drain;
  // At the connection's end, before the devices close.
  std::function<void()> leaving;
};

// Serves the connection's requests as `task` (made by the caller, and the
// module's consumer key) until the peer closes it or breaks the protocol;
// then closes every device it still holds. The module must be loaded.
void serve_consumer(const consumer_host& host, int sock, task_struct* task);

ZERKA_TARGET_END
}  // namespace live
