// Mappings, limits and ids of simulated tasks (see task_calls.h).
#include "kernel/sim/task_calls.h"

#include <algorithm>

#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "kernel/target.h"

// Applies the effects of memory, limit and identity calls directly to a task's simulated state.
// Mapping changes update the user memory together with the page figures in the memory descriptor,
// limits go to the signal structure, and id changes replace the credentials as a whole.
ZERKA_TARGET_BEGIN

namespace sim {

namespace {

constexpr uint64_t PAGE = user_memory::page_size;

uint64_t pages_of(uint64_t addr, uint64_t len) {
  // Without this, addr 0 with len 0 would wrap. The count is of pages touched: two bytes starting
  // at PAGE - 1 span 2 pages.
  if (len == 0) return 0;
  const uint64_t first = addr / PAGE, last = (addr + len - 1) / PAGE;
  return last - first + 1;
}

uint32_t kernel_id(kuid_t k) { return k.val; }
uint32_t kernel_id(kgid_t k) { return k.val; }
uint64_t cap_bits(kernel_cap_t c) { return c.cap[0] | (static_cast<uint64_t>(c.cap[1]) << 32); }

}  // namespace

void mm_add_mapping(task_struct* t, uint64_t addr, uint64_t len) {
  if (!t->mm || !t->mm_space || len == 0) return;
  t->mm_space->map(addr, len);
  const uint64_t n = pages_of(addr, len);
  t->mm->total_vm += n;
  t->mm->rss_stat[MM_ANONPAGES] += static_cast<long>(n);
}

void mm_remove_mapping(task_struct* t, uint64_t addr, uint64_t len) {
  if (!t->mm || !t->mm_space || len == 0) return;
  // Counted before the unmap, which erases what is_mapped reports; holes in the range are not
  // deducted.
  uint64_t mapped = 0;
  const uint64_t first = addr / PAGE;
  for (uint64_t k = 0; k < pages_of(addr, len); ++k)
    if (t->mm_space->is_mapped((first + k) * PAGE)) ++mapped;
  t->mm_space->unmap(addr, len);
  mm_struct* mm = t->mm;
  mm->total_vm -= std::min<uint64_t>(mm->total_vm, mapped);
  long left = static_cast<long>(mapped);
  // With 5 pages to remove, 3 anonymous and 4 file pages, this takes 3, then 2, leaving 0 and 2.
  for (int counter : {MM_ANONPAGES, MM_FILEPAGES}) {
    const long take = std::min(left, std::max(0l, mm->rss_stat[counter]));
    mm->rss_stat[counter] -= take;
    left -= take;
  }
}

rlimit_value task_rlimit(const task_struct* t, unsigned resource) {
  if (!t->signal || resource >= abi::RLIM_NLIMITS_) return {0, 0};
  const auto& l = t->signal->rlim[resource];
  return {l.rlim_cur, l.rlim_max};
}

void set_task_rlimit(task_struct* t, unsigned resource, rlimit_value v) {
  if (!t->signal || resource >= abi::RLIM_NLIMITS_) return;
  // Threads sharing this signal structure see the new limit too.
  t->signal->rlim[resource] = {v.cur, v.max};
}

void commit_ids(kernel_objects& objs, task_struct* t, const id_change& c) {
  const ::cred* old = t->cred;
  if (!old) return;
  auto pick = [](uint32_t want, uint32_t was) { return want == 0xffffffff ? was : want; };
  cred_def d;
  d.uid = pick(c.uid, kernel_id(old->uid));
  d.euid = pick(c.euid, kernel_id(old->euid));
  d.suid = pick(c.suid, kernel_id(old->suid));
  d.fsuid = d.euid;
  d.gid = pick(c.gid, kernel_id(old->gid));
  d.egid = pick(c.egid, kernel_id(old->egid));
  d.sgid = pick(c.sgid, kernel_id(old->sgid));
  d.fsgid = d.egid;
  // Set explicitly, since unset permitted and effective sets would be derived from the new ids.
  d.cap_inheritable = cap_bits(old->cap_inheritable);
  d.cap_permitted = cap_bits(old->cap_permitted);
  d.cap_effective = cap_bits(old->cap_effective);
  d.user_ns = old->user_ns;
  t->cred = objs.make_cred(d);
  // Put last: old's fields and namespace are needed until make_cred returns.
  put_cred(old);
}

}  // namespace sim

ZERKA_TARGET_END
