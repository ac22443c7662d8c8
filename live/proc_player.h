// The process records of live capture (live/facts_proc.h) played in the
// mirror: a fork makes the mirrored child as the simulated kernel forks, an
// exec replaces the program, an exit ends the task and hands its children
// on, a switch and a signal delivery fire as the host's did. Every record is
// checked against the bytes handed over before anything is used.
//
// The control groups and the executable of a process change rarely, so the
// programs send them only when they may have changed; the player keeps the
// last ones per process, under the key the programs gave them. An exec or
// the end of the process drops the entry. A block that names a key the
// player does not hold (its record was lost) gets none: the event reads as
// without control groups or executable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/sim/mirrored_process.h"
#include "live/facts.h"
#include "live/facts_proc.h"
#include "kernel/target.h"

namespace live {
ZERKA_TARGET_BEGIN

enum class proc_fault : uint8_t {
  none,
  short_record,   // fewer bytes than the header and the kind's facts
  bad_kind,       // not a process record
  bad_block,      // a block's size is below its fixed part, past the record or not a multiple of 8
  bad_area,       // an area's length is past its limit, or the areas past the block
  bad_cgroups,    // the control-group list is not "name=path\0" entries of known controllers
  zero_id,        // a thread or process id of 0 (but for the idle task's switch)
  id_past_range,  // a thread, process, parent, reaper or group id past the host's range
  no_nested_id,   // no id (or one past the range) in a nested pid namespace
  pidns_too_deep, // more pid-namespace levels than the kernel nests
  bad_child,      // a fork's child that is its parent, or a thread outside its process's namespace
  bad_signal,     // a signal number outside 1 to 64
  bad_value,      // a field outside the values it can take (an overlay layer, a flag word)
  other_task,     // a block about another task than its record's, or a program start not as its process's leader
  unknown_task,   // an exit, switch or signal of a task that was never seen (played with a stand-in)
  bad_cpu,        // a CPU the mirrored machine does not have
  count_,
};
const char* fault_name(proc_fault f);

// The rarely changing facts of one process.
struct proc_cache_entry {
  uint64_t cgroups_key = 0;
  std::vector<std::pair<int, std::string>> cgroups;
  uint64_t exe_key = 0;
  std::optional<sim::file_def> exe;
  bool exe_memfd = false;
};

// A decoded block: the image, and what the record adds about the task.
struct proc_block {
  zk_proc_facts fixed{};
  sim::proc_image img;
  std::string comm;
  std::string filename;
  bool has_filename = false;
};

class proc_player {
 public:
  // Plays into the current machine; objs holds what the model makes and
  // must outlive the machine's tasks.
  explicit proc_player(sim::kernel_objects& objs, sim::area_sink sink = sim::write_areas);

  // Where tasks and pid namespaces come from (the mirror's): the source
  // finds the task of a thread id and adopts what the model makes; pid_ns
  // gives the namespace of a host inode number at a level (null for the
  // initial one). Without them: the machine's tasks, and namespaces of the
  // player's own.
  using pid_ns_fn = std::function<pid_namespace*(uint64_t inum, unsigned level)>;
  void use(sim::task_source src, pid_ns_fn pid_ns);

  // Checks and plays one process record (kinds ZK_REC_PROC_FORK..ZK_REC_SIGNAL)
  // as task, the task of the header's thread (null: found, or a stand-in);
  // a fork's child is child when given (the task of the block's ids).
  proc_fault play(const void* data, size_t len, task_struct* task = nullptr, task_struct* child = nullptr);
  // The ids of a fork record's child block, as play() checks them before
  // anything of the child is made.
  static proc_fault check_fork(const zk_record_header& h, const zk_proc_facts& child);
  // Decodes the block at [data, data + len) against the cache (filling it
  // from what the block carries).
  proc_fault decode(const void* data, size_t len, proc_block* out);
  // The block of a system-call exit record (ZK_RECF_PROC) given to its task
  // before the exit fires.
  proc_fault apply_exit_block(task_struct* t, const void* data, size_t len);

  // A context switch and a signal delivery read and change only their own
  // tasks (given to play()) and what the machine shares safely: they may be
  // played without the caller's lock, at once on several CPUs, as long as
  // the player takes `objects` around what it makes for them (a memory
  // descriptor) and the caller holds it for every other record.
  static bool plays_unlocked(uint16_t kind) { return kind == ZK_REC_SWITCH || kind == ZK_REC_SIGNAL; }
  void lock_objects_with(std::mutex* objects) { objects_ = objects; }

  sim::process_model& model() { return model_; }
  const proc_cache_entry* cached(uint32_t pid) const;
  uint64_t faults(proc_fault f) const { return faults_[static_cast<size_t>(f)].load(std::memory_order_relaxed); }

 private:
  task_struct* task_of(uint32_t tid, uint32_t pid, bool* seen);
  pid_namespace* pid_ns_of(uint64_t inum, uint32_t level, pid_namespace* parent);
  pid_ns_fn pid_ns_;
  proc_fault count(proc_fault f);

  sim::process_model model_;
  std::unordered_map<uint32_t, proc_cache_entry> cache_;  // by process id
  std::map<uint64_t, pid_namespace*> own_ns_;             // by inode number, without pid_ns_
  std::mutex* objects_ = nullptr;
  std::atomic<uint64_t> faults_[static_cast<size_t>(proc_fault::count_)] = {};
};

ZERKA_TARGET_END
}  // namespace live
