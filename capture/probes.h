// The capture engine's probes (declared with the module that attaches them,
// module/probes.h) and which calls they write an enter event for.
#pragma once

#include "kernel/abi.h"
#include "kernel/target.h"
#include "module/probes.h"

ZERKA_TARGET_BEGIN

// The calls whose enter event is written: their path or address is taken
// before the call can change it (openat and connect, and on x86_64 open and
// creat). Live capture writes an enter record for the same calls
// (live/plan_map.h).
inline constexpr const auto& k_enter_event_calls = abi::ENTER_EVENT_CALLS;
constexpr bool records_enter_event(long nr) {
  for (long c : k_enter_event_calls)
    if (c == nr) return true;
  return false;
}

ZERKA_TARGET_END
