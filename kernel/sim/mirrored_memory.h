// The user memory of a mirrored task: exactly the byte ranges captured for
// its current event, readable byte for byte, and nothing else. A read that
// runs past the end of a range faults there (unless the next range starts at
// that very byte and the first one did not end in a fault); every address
// outside the ranges is unmapped. Where ranges overlap, the one added later
// holds the newer bytes (memory read at the call's entry, then again at its
// exit). The bytes are not copied: each range points into the record the
// event came from, which outlives the event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace sim {

class exact_memory {
 public:
  struct range {
    uint64_t addr;
    uint32_t len;
    bool ends_in_fault;  // the byte after the range could not be read
    const uint8_t* bytes;
  };

  // Drops every range: the whole address space reads as unmapped.
  void clear() { ranges_.clear(); }
  // Adds [addr, addr + len) holding bytes. False when the range wraps the
  // address space. Ranges may be added in any order; seal() lays them out.
  bool add(uint64_t addr, const uint8_t* bytes, uint32_t len, bool ends_in_fault);
  // Lays each range over the ones added before it, then sorts them; reads
  // are valid once sealed. An empty range adds nothing.
  void seal();

  // Copies n bytes at src into dst, stopping at the first byte outside the
  // ranges; returns the number of bytes not copied.
  size_t copy_out(void* dst, uint64_t src, size_t n) const;
  bool readable(uint64_t addr) const;

  const std::vector<range>& ranges() const { return ranges_; }

 private:
  // The range holding addr, or null.
  const range* find(uint64_t addr) const;
  std::vector<range> ranges_;  // sorted by address, not overlapping, once sealed
  std::vector<range> laid_, next_;  // seal's work, kept for their room
};

}  // namespace sim

ZERKA_TARGET_END
