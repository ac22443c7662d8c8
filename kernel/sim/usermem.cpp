// The simulated user address space, and the platform's user-memory and
// saved-register entry points on top of it: copies go to the address space of
// the task the calling thread runs as.
#include "kernel/sim/usermem.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "kernel/sim/context.h"
#include "kernel/sim/mirrored_memory.h"
#include "kernel/sim/state.h"
#include "kernel/sim/task.h"
#include "kernel/sim/trace_reads.h"
#include "kernel/target.h"
#include "kernel/usermem.h"

ZERKA_TARGET_BEGIN

namespace sim {

namespace detail {
std::atomic<uint64_t> g_user_generation{1};
constinit thread_local tlb_entry t_tlb;
}  // namespace detail

namespace {
using detail::t_tlb;
using detail::tlb_entry;
inline void invalidate() { detail::g_user_generation.fetch_add(1, std::memory_order_relaxed); }

constexpr uint64_t first_page(uint64_t addr) { return addr / user_memory::page_size; }
// Index one past the last page of [addr, addr + n); n > 0.
constexpr uint64_t end_page(uint64_t addr, size_t n) { return (addr + n - 1) / user_memory::page_size + 1; }
}  // namespace

user_memory::user_memory() { invalidate(); }
user_memory::~user_memory() { invalidate(); }

void user_memory::copy_from(const user_memory& other) {
  invalidate();
  pages_.clear();
  for (const auto& [index, pg] : other.pages_) pages_[index] = std::make_unique<page>(*pg);
}

void user_memory::map(uint64_t addr, size_t n) {
  if (n == 0) return;
  invalidate();
  for (uint64_t p = first_page(addr); p != end_page(addr, n); ++p) {
    auto& slot = pages_[p];
    if (!slot) slot = std::make_unique<page>();
  }
}

void user_memory::unmap(uint64_t addr, size_t n) {
  if (n == 0) return;
  invalidate();
  for (uint64_t p = first_page(addr); p != end_page(addr, n); ++p) pages_.erase(p);
}

void user_memory::set_resident(uint64_t addr, size_t n, bool resident) {
  if (n == 0) return;
  for (uint64_t p = first_page(addr); p != end_page(addr, n); ++p) {
    auto it = pages_.find(p);
    if (it != pages_.end()) it->second->resident = resident;
  }
}

void user_memory::write(uint64_t addr, const void* src, size_t n) {
  map(addr, n);
  copy_in(addr, src, n, true);
}

void user_memory::write_string(uint64_t addr, std::string_view s) {
  write(addr, s.data(), s.size());
  const char nul = 0;
  write(addr + s.size(), &nul, 1);
}

void user_memory::use_exact(const exact_memory* m) {
  invalidate();
  exact_ = m;
}

bool user_memory::read(void* dst, uint64_t addr, size_t n) const {
  if (exact_) return exact_->copy_out(dst, addr, n) == 0;
  auto* out = static_cast<uint8_t*>(dst);
  while (n > 0) {
    auto it = pages_.find(first_page(addr));
    if (it == pages_.end()) return false;
    const size_t off = addr % page_size;
    const size_t chunk = std::min<size_t>(n, page_size - off);
    std::memcpy(out, it->second->bytes.data() + off, chunk);
    out += chunk;
    addr += chunk;
    n -= chunk;
  }
  return true;
}

bool user_memory::is_mapped(uint64_t addr) const {
  if (exact_) return exact_->readable(addr);
  return pages_.count(first_page(addr)) != 0;
}

bool user_memory::is_resident(uint64_t addr) const {
  if (exact_) return exact_->readable(addr);
  auto it = pages_.find(first_page(addr));
  return it != pages_.end() && it->second->resident;
}

inline user_memory::page* user_memory::lookup(uint64_t page_index) {
  const uint64_t gen = detail::g_user_generation.load(std::memory_order_relaxed);
  tlb_entry& e = t_tlb;
  if (e.mm == this && e.generation == gen && e.index == page_index) return static_cast<page*>(e.pg);
  auto it = pages_.find(page_index);
  page* pg = it == pages_.end() ? nullptr : it->second.get();
  e = tlb_entry{this, gen, page_index, pg};
  return pg;
}

inline user_memory::page* user_memory::find(uint64_t page_index, bool may_fault) {
  page* pg = lookup(page_index);
  if (!pg) return nullptr;
  if (!pg->resident) {
    if (!may_fault) return nullptr;
    pg->resident = true;  // the fault handler brings the page in
  }
  return pg;
}

size_t user_memory::copy_out(void* dst, uint64_t src, size_t n, bool may_fault) {
  // Exact ranges never fill the lookup cache, so the inline fast path of
  // copy_out_nofault always misses and comes here.
  if (exact_) [[unlikely]]
    return exact_->copy_out(dst, src, n);
  const size_t off = src % page_size;
  if (n <= page_size - off) {  // inside one page: the usual probe read
    page* pg = find(first_page(src), may_fault);
    if (!pg) return n;
    std::memmove(dst, pg->bytes.data() + off, n);
    return 0;
  }
  return copy_out_pages(dst, src, n, may_fault);
}

size_t user_memory::copy_out_pages(void* dst, uint64_t src, size_t n, bool may_fault) {
  auto* out = static_cast<uint8_t*>(dst);
  while (n > 0) {
    page* pg = find(first_page(src), may_fault);
    if (!pg) break;
    const size_t off = src % page_size;
    const size_t chunk = std::min<size_t>(n, page_size - off);
    // memmove: GCC turns a bounded memcpy into a string instruction whose
    // start-up cost dominates the short copies probes make.
    std::memmove(out, pg->bytes.data() + off, chunk);
    out += chunk;
    src += chunk;
    n -= chunk;
  }
  return n;
}

// Out of line, so the hit path above stays short.
__attribute__((noinline)) size_t user_memory::copy_out_miss(void* dst, uint64_t src, size_t n) {
  return copy_out(dst, src, n, false);
}

size_t user_memory::copy_in(uint64_t dst, const void* src, size_t n, bool may_fault) {
  if (exact_) return n;  // captured bytes are read-only
  auto* in = static_cast<const uint8_t*>(src);
  while (n > 0) {
    page* pg = find(first_page(dst), may_fault);
    if (!pg) break;
    const size_t off = dst % page_size;
    const size_t chunk = std::min<size_t>(n, page_size - off);
    std::memmove(pg->bytes.data() + off, in, chunk);
    in += chunk;
    dst += chunk;
    n -= chunk;
  }
  return n;
}

}  // namespace sim

constinit thread_local int g_pagefault_disabled = 0;
constinit thread_local uint64_t g_uaccess_masked = 0;

namespace {

sim::user_memory* current_mm() {
  task_struct* t = get_current();
  return t ? t->mm_space : nullptr;
}
}  // namespace

namespace sim {
std::atomic<bool> g_short_user_copies{false};
void set_short_user_copies(bool on) { g_short_user_copies.store(on); }
}  // namespace sim

namespace {
// The least a copy routine may report: it copies by words (one access for
// fewer than 8 bytes) and stops at the start of the word that reaches the
// unreadable byte; what lies past the reported count stays as it was.
__attribute__((noinline)) size_t short_copy(sim::user_memory* mm, void* dst, uint64_t src, size_t n) {
  std::vector<uint8_t> before(static_cast<uint8_t*>(dst), static_cast<uint8_t*>(dst) + n);
  const size_t left = mm->copy_out_nofault(dst, src, n);
  if (left == 0) return 0;
  const size_t word = n < 8 ? n : 8;
  const size_t copied = (n - left) / word * word;
  std::memcpy(static_cast<uint8_t*>(dst) + copied, before.data() + copied, n - copied);
  return n - copied;
}
}  // namespace

size_t sim::detail::arch_copy_from_user_slow(void* dst, uint64_t src, size_t n) {
  sim::detail::trace_user_read(src, n);
  if (src != g_uaccess_masked)
    sim::detail::note_misuse("arch_copy_from_user: the user address was not masked against speculation");
  sim::user_memory* mm = current_mm();
  if (!mm) return n;
  if (g_pagefault_disabled > 0) {  // a probe read: probes held, short copies, or an unmasked address
    sim::detail::maybe_hold(sim::hold_point::user_copy);
    if (sim::g_short_user_copies.load(std::memory_order_relaxed)) [[unlikely]]
      return short_copy(mm, dst, src, n);
    return mm->copy_out_nofault(dst, src, n);
  }
  sim::detail::might_sleep("a user copy with page faults enabled");
  return mm->copy_out(dst, src, n, true);
}

size_t copy_from_user(void* dst, uint64_t src, size_t n) {
  if (!pagefault_disabled()) sim::detail::might_sleep("copy_from_user with page faults enabled");
  if (!access_ok(src, n)) return n;
  sim::detail::trace_user_read(src, n);
  sim::user_memory* mm = current_mm();
  if (!mm) return n;
  const size_t left = mm->copy_out(dst, src, n, !pagefault_disabled());
  // Like the kernel, the bytes that could not be copied are zeroed.
  if (left) std::memset(static_cast<uint8_t*>(dst) + (n - left), 0, left);
  return left;
}

size_t copy_to_user(uint64_t dst, const void* src, size_t n) {
  if (!pagefault_disabled()) sim::detail::might_sleep("copy_to_user with page faults enabled");
  if (!access_ok(dst, n)) return n;
  sim::user_memory* mm = current_mm();
  if (!mm) return n;
  return mm->copy_in(dst, src, n, !pagefault_disabled());
}

abi::pt_regs* task_pt_regs(task_struct* task) { return task ? &task->regs : nullptr; }

ZERKA_TARGET_END
