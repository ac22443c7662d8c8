// A simulated task's user address space: 4096-byte pages that tests map and
// fill with bytes, strings and structures at chosen addresses. A page can be
// absent (unmapped: every access faults) or mapped but not resident (a read
// with page faults disabled faults; with faults allowed it is brought in).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <cstring>
#include <unordered_map>

#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace sim {

class exact_memory;  // kernel/sim/mirrored_memory.h

// Short-copy mode: a faulting copy with page faults disabled reports the
// least a real copy routine may (see arch_copy_from_user), not every byte
// that was readable. Off by default.
void set_short_user_copies(bool on);
extern std::atomic<bool> g_short_user_copies;

struct user_memory {
  static constexpr uint64_t page_size = 4096;

  // Map the pages covering [addr, addr + n), zero-filled and resident. Pages
  // already mapped keep their bytes.
  void map(uint64_t addr, size_t n);
  // Remove the pages covering [addr, addr + n).
  void unmap(uint64_t addr, size_t n);
  // Mark the mapped pages covering [addr, addr + n) resident or not.
  void set_resident(uint64_t addr, size_t n, bool resident);

  // Fill user memory as the task would; missing pages are mapped first.
  void write(uint64_t addr, const void* src, size_t n);
  void write_string(uint64_t addr, std::string_view s);  // with its NUL
  template <class T>
  void write_struct(uint64_t addr, const T& v) {
    write(addr, &v, sizeof v);
  }
  // Makes this space a copy of other, page for page (a fork's new address
  // space); what this one held is dropped.
  void copy_from(const user_memory& other);

  // Read back for checks, ignoring residency; false if a page is unmapped.
  bool read(void* dst, uint64_t addr, size_t n) const;

  bool is_mapped(uint64_t addr) const;
  bool is_resident(uint64_t addr) const;

  // A mirrored task's memory: while set, the space is exactly the ranges of
  // m (byte-granular, see kernel/sim/mirrored_memory.h) and the pages are not
  // used; null goes back to the pages. m must outlive its use here.
  void use_exact(const exact_memory* m);

  // The copies the kernel side makes. They stop at the first byte that cannot
  // be reached and return the number of bytes not copied; a non-resident page
  // is reachable only when may_fault is set (and then becomes resident).
  size_t copy_out(void* dst, uint64_t src, size_t n, bool may_fault);
  // copy_out with may_fault clear, fast when the page is the one this thread
  // read last (a probe reads the same buffer's page again and again). Used
  // by arch_copy_from_user, inline there (kernel/sim/inline.h).
  inline size_t copy_out_nofault(void* dst, uint64_t src, size_t n);
  size_t copy_in(uint64_t dst, const void* src, size_t n, bool may_fault);

 private:
  struct page {
    bool resident = true;
    std::array<uint8_t, page_size> bytes{};
  };
  page* find(uint64_t page_index, bool may_fault);
  size_t copy_out_pages(void* dst, uint64_t src, size_t n, bool may_fault);
  size_t copy_out_miss(void* dst, uint64_t src, size_t n);  // out of line
  page* lookup(uint64_t page_index);
  std::unordered_map<uint64_t, std::unique_ptr<page>> pages_;
  const exact_memory* exact_ = nullptr;

 public:
  user_memory();
  ~user_memory();
  user_memory(const user_memory&) = delete;
  user_memory& operator=(const user_memory&) = delete;
};

namespace detail {
// A one-entry lookup cache per thread, like a TLB: probes read the same page
// again and again. Any change of any address space bumps the generation,
// which drops every thread's entry.
extern std::atomic<uint64_t> g_user_generation;
struct tlb_entry {
  const user_memory* mm = nullptr;
  uint64_t generation = 0;
  uint64_t index = 0;
  void* pg = nullptr;
};
extern constinit thread_local tlb_entry t_tlb;
}  // namespace detail

__attribute__((always_inline)) inline size_t user_memory::copy_out_nofault(void* dst, uint64_t src, size_t n) {
  // A resident page the thread read last: no table lookup, no page walk.
  const size_t off = src % page_size;
  const detail::tlb_entry& e = detail::t_tlb;
  if (e.mm == this && e.index == src / page_size &&
      e.generation == detail::g_user_generation.load(std::memory_order_relaxed) && n <= page_size - off) {
    const page* pg = static_cast<const page*>(e.pg);
    if (pg && pg->resident) {
      // memmove: GCC turns a bounded memcpy into a string instruction whose
      // start-up cost dominates the short copies probes make.
      std::memmove(dst, pg->bytes.data() + off, n);
      return 0;
    }
  }
  return copy_out_miss(dst, src, n);
}

}  // namespace sim

ZERKA_TARGET_END
