// What the capture plan takes of a task for one event, computed the way the
// live side's programs take it: from the call's arguments and result and the
// task's user memory at that moment. The plan proof compares every read a
// filler makes against these regions and descriptors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/plan.h"
#include "kernel/sim/usermem.h"

namespace zt {

struct plan_region {
  uint64_t addr;
  uint64_t len;
  uint16_t item;        // index in the plan
  bool string;          // a string, its NUL the last byte
  bool fault;           // it stopped at an unreadable byte before its end
};

struct plan_capture {
  std::vector<plan_region> regions;
  std::vector<int32_t> fds;
};

struct plan_call {
  uint64_t args[6];
  int64_t ret;
};

// The regions and descriptors the items of plan marked `when` take of
// memory, buffers capped at snaplen_cap (PLAN_CAP_SNAPLEN's value).
plan_capture take_plan(const zk_plan& plan, uint8_t when, const plan_call& call, const sim::user_memory& mem,
                       uint32_t snaplen_cap);

// One line describing an item, for failure messages: "STRING arg 1 cap 4096".
std::string describe_item(const zk_plan_item& i);

// True when a probe may read addr of mem with page faults disabled.
bool readable_now(const sim::user_memory& mem, uint64_t addr);

}  // namespace zt
