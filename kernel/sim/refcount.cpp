// Freeing and poisoning of the simulated kernel's counted objects (see
// kernel/sim/refcount.h).
#include "kernel/sim/refcount.h"

#include <cstring>
#include <string>

#include "kernel/sim/state.h"
#include "kernel/target.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZERKA_SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZERKA_SIM_ASAN 1
#endif
#endif
#ifdef ZERKA_SIM_ASAN
#include <sanitizer/asan_interface.h>
#endif

// Decides when a counted object dies and makes later use of it detectable. A put that returns true
// leaves the freeing to its caller, which destroys the object and fills its bytes; after that the
// state word no longer matches, so the liveness check at the start of each put fails before the
// count is touched.
ZERKA_TARGET_BEGIN

namespace sim::detail {

void poison_freed(void* p, size_t n) {
  // The fill comes first because an instrumented write to an already poisoned region would itself
  // be reported.
  std::memset(p, FREED_BYTE, n);
#ifdef ZERKA_SIM_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#endif
}

void unpoison(void* p, size_t n) {
#ifdef ZERKA_SIM_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

bool was_freed(const refcount& r) {
#ifdef ZERKA_SIM_ASAN
  return __asan_address_is_poisoned(&r.state);
#else
  return r.state != REF_LIVE;
#endif
}

bool ref_live(const refcount& r, const char* what) {
  if (r.state == REF_LIVE) return true;
  note_misuse(std::string(what) + " used after their last reference was put");
  return false;
}

bool ref_put(const refcount& r, const char* what) {
  if (!ref_live(r, what)) return false;
  auto& count = const_cast<refcount&>(r).count;
  const long before = count.fetch_sub(1, std::memory_order_acq_rel);
  if (before > 1) return false;
  // Both refusals below add the decrement back, so a static object's count returns to 1.
  if (before < 1) {
    count.fetch_add(1, std::memory_order_relaxed);
    note_misuse(std::string(what) + ": reference count underflow");
    return false;
  }
  if (r.immortal) {
    count.fetch_add(1, std::memory_order_relaxed);
    note_misuse(std::string(what) + ": the last reference of a static object was put");
    return false;
  }
  return true;
}

}  // namespace sim::detail

ZERKA_TARGET_END
