// What the memory, limit and identity calls change in a simulated task, as
// the kernel does them before their return is recorded: mappings and the
// memory figures, resource limits, and the task's ids (new credentials, as a
// commit of credentials makes them).
#pragma once

#include <cstdint>

#include "kernel/target.h"

ZERKA_TARGET_BEGIN

struct task_struct;

namespace sim {

class kernel_objects;

// Maps [addr, addr + len) in the task's user memory, zero-filled and
// resident, and adds its pages to total_vm and the anonymous resident pages.
void mm_add_mapping(task_struct* t, uint64_t addr, uint64_t len);
// Unmaps [addr, addr + len): its mapped pages leave total_vm and the resident
// counters (anonymous first, then file pages).
void mm_remove_mapping(task_struct* t, uint64_t addr, uint64_t len);

struct rlimit_value {
  uint64_t cur, max;
};
// The task's limit of a resource (below 16; 0 and 0 for any other).
rlimit_value task_rlimit(const task_struct* t, unsigned resource);
void set_task_rlimit(task_struct* t, unsigned resource, rlimit_value v);

// Ids of a commit; -1 (0xffffffff) leaves that id as it is.
struct id_change {
  uint32_t uid = 0xffffffff, euid = 0xffffffff, suid = 0xffffffff;
  uint32_t gid = 0xffffffff, egid = 0xffffffff, sgid = 0xffffffff;
};
// Gives the task new credentials made by objs: the old ones with the ids
// changed (file-system ids follow the effective ones), the capability sets
// and the user namespace kept. The old credentials lose the task's reference.
void commit_ids(kernel_objects& objs, task_struct* t, const id_change& c);

}  // namespace sim

ZERKA_TARGET_END
