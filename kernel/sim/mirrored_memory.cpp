// Byte-granular user memory of a mirrored task.
#include "kernel/sim/mirrored_memory.h"

#include <algorithm>
#include <cstring>

#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace sim {

bool exact_memory::add(uint64_t addr, const uint8_t* bytes, uint32_t len, bool ends_in_fault) {
  if (len > UINT64_MAX - addr) return false;
  ranges_.push_back({addr, len, ends_in_fault, bytes});
  return true;
}

void exact_memory::seal() {
  laid_.clear();
  for (const range& r : ranges_) {
    if (r.len == 0) continue;
    const uint64_t end = r.addr + r.len;
    // What the earlier ranges keep outside r.
    next_.clear();
    for (const range& p : laid_) {
      const uint64_t p_end = p.addr + p.len;
      if (p_end <= r.addr || p.addr >= end) {
        next_.push_back(p);
        continue;
      }
      if (p.addr < r.addr) next_.push_back({p.addr, static_cast<uint32_t>(r.addr - p.addr), false, p.bytes});
      if (p_end > end)
        next_.push_back({end, static_cast<uint32_t>(p_end - end), p.ends_in_fault, p.bytes + (end - p.addr)});
    }
    next_.push_back(r);
    laid_.swap(next_);
  }
  std::sort(laid_.begin(), laid_.end(), [](const range& a, const range& b) { return a.addr < b.addr; });
  ranges_.swap(laid_);
}

const exact_memory::range* exact_memory::find(uint64_t addr) const {
  // The last range starting at or before addr.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), addr,
                             [](uint64_t a, const range& r) { return a < r.addr; });
  if (it == ranges_.begin()) return nullptr;
  const range& r = *(it - 1);
  return addr - r.addr < r.len ? &r : nullptr;
}

bool exact_memory::readable(uint64_t addr) const { return find(addr) != nullptr; }

size_t exact_memory::copy_out(void* dst, uint64_t src, size_t n) const {
  auto* out = static_cast<uint8_t*>(dst);
  const range* r = n ? find(src) : nullptr;
  while (n > 0 && r) {
    const uint64_t off = src - r->addr;
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, r->len - off));
    std::memcpy(out, r->bytes + off, chunk);
    out += chunk;
    src += chunk;
    n -= chunk;
    if (n == 0 || r->ends_in_fault) break;
    // A range that starts right where this one ends continues the copy.
    const range* next = r + 1;
    r = next != ranges_.data() + ranges_.size() && next->addr == src && next->len ? next : nullptr;
  }
  return n;
}

}  // namespace sim

ZERKA_TARGET_END
