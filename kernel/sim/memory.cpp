// Kernel memory of the simulated machine. kmalloc and the free pages are heap
// memory; every vmalloc area is shared memory (a memfd) so that its pages can
// be mapped into a user mapping as well, and it has an inaccessible guard
// page behind it, so a write past its end faults as on a real kernel. Fresh
// memory is filled with 0x5a: nothing may rely on it being zero.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "kernel/sim/context.h"
#include "kernel/sim/state.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

using sim::fault;
using sim::detail::machine_state;
using sim::detail::state;

namespace {
constexpr unsigned char POISON = 0x5a;
using sim::detail::PERCPU_HEADER;  // the stride lives just before the base

size_t round_pages(size_t n) { return (n + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1); }
}  // namespace

// Every allocation flag the platform offers may sleep (there is no atomic
// one): none of them is allowed in probe context.
void* kmalloc(size_t size, gfp_t) {
  sim::detail::might_sleep("kmalloc");
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (sim::detail::should_fail_locked(s, fault::kmalloc)) return nullptr;
  void* p = std::malloc(size ? size : 1);
  if (!p) return nullptr;
  std::memset(p, POISON, size);
  s.kmallocs[p] = size;
  return p;
}

void kfree(const void* p) {
  if (!p) return;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.kmallocs.erase(p)) {
    sim::detail::note_misuse_locked(s, "kfree of memory kmalloc did not give");
    return;
  }
  std::free(const_cast<void*>(p));
}

void* vmalloc(size_t size) {
  sim::detail::might_sleep("vmalloc");
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (sim::detail::should_fail_locked(s, fault::vmalloc)) return nullptr;
  if (size == 0) return nullptr;
  size_t mapped = round_pages(size);
  int fd = memfd_create("zerka-vmalloc", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  // Its size is sealed: whoever is handed the file (a consumer of the
  // daemon maps its rings from it) cannot shrink it under the kernel's
  // mapping, which would then fault.
  if (ftruncate(fd, static_cast<off_t>(mapped)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    close(fd);
    return nullptr;
  }
  void* area = mmap(nullptr, mapped + PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  void* k = mmap(area, mapped, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
  if (k == MAP_FAILED) {
    munmap(area, mapped + PAGE_SIZE);
    close(fd);
    return nullptr;
  }
  std::memset(k, POISON, mapped);
  sim::detail::vm_area_rec rec{static_cast<char*>(k), size, mapped, fd, s.next_pfn};
  s.pfn_to_area[s.next_pfn] = reinterpret_cast<uintptr_t>(k);
  // The pages of an area are not physically contiguous: each page frame's
  // neighbour is memory of someone else.
  s.next_pfn += sim::detail::VMALLOC_PFN_STRIDE * (mapped / PAGE_SIZE) + 1;
  s.vmallocs[reinterpret_cast<uintptr_t>(k)] = rec;
  return k;
}

namespace {
// Freed vmalloc ranges stay reserved and inaccessible for a while, so that a
// use after vfree faults instead of reaching a later area at the same address.
constexpr size_t QUARANTINE_BYTES = size_t{256} << 20;
struct freed_range {
  void* addr;
  size_t len;
};
std::vector<freed_range> g_quarantine;  // under the machine's lock
size_t g_quarantined = 0;

void quarantine_locked(void* addr, size_t len) {
  void* r = mmap(addr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  if (r == MAP_FAILED) {
    munmap(addr, len);
    return;
  }
  g_quarantine.push_back({addr, len});
  g_quarantined += len;
  while (g_quarantined > QUARANTINE_BYTES) {
    munmap(g_quarantine.front().addr, g_quarantine.front().len);
    g_quarantined -= g_quarantine.front().len;
    g_quarantine.erase(g_quarantine.begin());
  }
}

void release_area(machine_state& s, std::map<uintptr_t, sim::detail::vm_area_rec>::iterator it, bool quarantine) {
  const auto& rec = it->second;
  if (quarantine)
    quarantine_locked(rec.kaddr, rec.mapped + PAGE_SIZE);
  else
    munmap(rec.kaddr, rec.mapped + PAGE_SIZE);
  close(rec.memfd);
  s.pfn_to_area.erase(rec.pfn_base);
  s.vmallocs.erase(it);
}
}  // namespace

void vfree(const void* p) {
  if (!p) return;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.vmallocs.find(reinterpret_cast<uintptr_t>(p));
  if (it == s.vmallocs.end()) {
    sim::detail::note_misuse_locked(s, "vfree of memory vmalloc did not give");
    return;
  }
  release_area(s, it, true);
}

unsigned long vmalloc_to_pfn(const void* addr) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto a = reinterpret_cast<uintptr_t>(addr);
  auto it = s.vmallocs.upper_bound(a);
  if (it == s.vmallocs.begin()) return 0;
  --it;
  const auto& rec = it->second;
  if (a >= it->first + rec.mapped) return 0;
  return rec.pfn_base + sim::detail::VMALLOC_PFN_STRIDE * ((a - it->first) / PAGE_SIZE);
}

namespace sim::detail {

const vm_area_rec* area_of_pfn_locked(machine_state& s, unsigned long pfn, size_t* page) {
  auto it = s.pfn_to_area.upper_bound(pfn);
  if (it == s.pfn_to_area.begin()) return nullptr;
  --it;
  const vm_area_rec& rec = s.vmallocs.at(it->second);
  const unsigned long off = pfn - rec.pfn_base;
  if (off % VMALLOC_PFN_STRIDE != 0 || off / VMALLOC_PFN_STRIDE >= rec.mapped / PAGE_SIZE) return nullptr;
  *page = off / VMALLOC_PFN_STRIDE;
  return &rec;
}

void release_all_memory_locked(machine_state& s) {
  while (!s.vmallocs.empty()) release_area(s, s.vmallocs.begin(), false);
  for (const freed_range& r : g_quarantine) munmap(r.addr, r.len);
  g_quarantine.clear();
  g_quarantined = 0;
  for (auto& [p, size] : s.kmallocs) std::free(const_cast<void*>(p));
  s.kmallocs.clear();
  for (auto& [addr, order] : s.pages) std::free(reinterpret_cast<void*>(addr));
  s.pages.clear();
  for (auto& [base, alloc] : s.percpus) std::free(alloc);
  s.percpus.clear();
}

}  // namespace sim::detail

unsigned long get_free_pages(gfp_t, unsigned order) {
  sim::detail::might_sleep("get_free_pages");
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (sim::detail::should_fail_locked(s, fault::get_free_pages)) return 0;
  size_t size = PAGE_SIZE << order;
  void* p = std::aligned_alloc(PAGE_SIZE, size);
  if (!p) return 0;
  std::memset(p, POISON, size);
  s.pages[reinterpret_cast<unsigned long>(p)] = order;
  return reinterpret_cast<unsigned long>(p);
}

void free_pages(unsigned long addr, unsigned order) {
  if (!addr) return;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.pages.find(addr);
  if (it == s.pages.end() || it->second != order) {
    sim::detail::note_misuse_locked(s, "free_pages of pages get_free_pages did not give");
    return;
  }
  s.pages.erase(it);
  std::free(reinterpret_cast<void*>(addr));
}

void* alloc_percpu_bytes(size_t size, size_t align) {
  sim::detail::might_sleep("alloc_percpu");
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (sim::detail::should_fail_locked(s, fault::alloc_percpu)) return nullptr;
  if (align > PERCPU_HEADER) return nullptr;
  size_t stride = (size + 63) & ~size_t{63};
  size_t total = PERCPU_HEADER + stride * static_cast<size_t>(s.ncpus);
  void* alloc = std::aligned_alloc(64, total);
  if (!alloc) return nullptr;
  std::memset(alloc, 0, total);  // alloc_percpu memory is zeroed
  *static_cast<size_t*>(alloc) = stride;
  void* base = static_cast<char*>(alloc) + PERCPU_HEADER;
  s.percpus[base] = alloc;
  return base;
}

void free_percpu_bytes(void* p) {
  if (!p) return;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.percpus.find(p);
  if (it == s.percpus.end()) {
    sim::detail::note_misuse_locked(s, "free_percpu of memory alloc_percpu did not give");
    return;
  }
  std::free(it->second);
  s.percpus.erase(it);
}

ZERKA_TARGET_END
