// Reference counts of the simulated kernel's shared objects (credentials,
// memory descriptors, namespaces, control-group sets, pids). An object starts
// with one reference; the put that drops the last one frees it: its own
// references are let go, its destructor runs and its bytes are poisoned, and
// under AddressSanitizer made unreachable. A use after the last put is then a
// sanitizer report, and in other builds the poisoned state word makes the
// accessors report a misuse. The storage stays with the object's owner until
// the owner goes, so a freed address is never handed out again while a stale
// pointer could still reach it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace sim::detail {

inline constexpr uint32_t REF_LIVE = 0x11fe11fe;
inline constexpr unsigned char FREED_BYTE = 0x6b;

struct refcount {
  std::atomic<long> count{1};
  uint32_t state = REF_LIVE;  // poisoned with the rest of a freed object
  bool immortal = false;      // a static object (init_cred ...): its last put is a misuse
};

// The count of a static object, which no put may free.
inline refcount immortal_ref() { return refcount{{1}, REF_LIVE, true}; }

// Poisons n bytes at p as freed memory; unpoison before the storage goes back.
void poison_freed(void* p, size_t n);
void unpoison(void* p, size_t n);

// Whether the object was freed, without touching it (the owner asks before
// it gives the storage back).
bool was_freed(const refcount& r);

// False (and a misuse noted, naming what) when the object was freed.
bool ref_live(const refcount& r, const char* what);

inline void ref_get(const refcount& r, const char* what) {
  if (ref_live(r, what)) const_cast<refcount&>(r).count.fetch_add(1, std::memory_order_relaxed);
}

// Drops one reference: true when it was the last, so the caller frees the
// object. A put on a freed object, or the last put of a static one, is a
// misuse and frees nothing.
bool ref_put(const refcount& r, const char* what);

// Storage for a counted object, outside any container, so that freeing it
// leaves the address reserved until the owner releases the storage.
template <class T, class... A>
T* ref_new(A&&... args) {
  void* mem = ::operator new(sizeof(T), std::align_val_t{alignof(T)});
  return new (mem) T(std::forward<A>(args)...);
}
// The free at the last put: destructor, then poison.
template <class T>
void ref_free(T* obj) {
  obj->~T();
  poison_freed(obj, sizeof(T));
}
// The owner gives the storage back: destroys the object if it still lives.
template <class T>
void ref_release_storage(T* obj) {
  if (!was_freed(obj->ref)) {
    obj->~T();
  } else {
    unpoison(obj, sizeof(T));
  }
  ::operator delete(static_cast<void*>(obj), std::align_val_t{alignof(T)});
}

}  // namespace sim::detail

ZERKA_TARGET_END
