// Watching fillers against the capture plan: while a plan_watch lives, every
// tracepoint hit (and every filler a fixture runs by hand, through
// open_event) is an event whose user-memory reads and descriptor lookups are
// checked against what the plan takes of the task for it. Failures name the
// event, the read or descriptor, and the plan's items.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "capture/plan.h"
#include "capture/serializer.h"
#include "kernel/platform.h"
#include "tests/support/plan_capture.h"

namespace zt {

using plan_table = std::array<event_plan, PPM_EVENT_MAX>;

class plan_watch {
 public:
  explicit plan_watch(const plan_table& plan);
  ~plan_watch();
  plan_watch(const plan_watch&) = delete;
  plan_watch& operator=(const plan_watch&) = delete;

  // The watch alive now, or null.
  static plan_watch* active();

  // Names what runs next in failure messages (a scenario file, a test).
  void set_source(std::string name);

  // A filler run by hand as task for event code with the call's arguments
  // and result, buffers capped at snaplen_cap; close_event checks it.
  void open_event(uint32_t code, const plan_call& call, task_struct* task, uint32_t snaplen_cap);
  // The same for the filler about to run on a: its row, arguments, result
  // and consumer.
  void open_filler(const filler_args& a, task_struct* task);
  void close_event();

  std::vector<std::string> failures() const;
  std::map<uint32_t, uint64_t> checked() const;  // events checked, by code
  uint64_t reads_checked() const;
  std::set<uint32_t> skipped() const;  // codes of the process events seen

  struct event;  // one event being watched

 private:
  void begin(const tracepoint* tp);
  void open(event ev, uint32_t code, uint8_t when, const plan_call& call, task_struct* task, uint32_t cap);
  void end();

  const plan_table& plan_;
  std::string source_;
  mutable std::mutex lock_;
  std::vector<std::string> failures_;
  std::map<uint32_t, uint64_t> checked_;
  std::set<uint32_t> skipped_;
  uint64_t reads_ = 0;
};

}  // namespace zt
