// The simulated kernel as a mirror of the host: each raw record the BPF
// programs wrote (live/facts.h) is checked, then played in the current
// machine as an event of a mirrored task. The task is found or made from the
// record's ids (thread, process, parent, pid namespace by inode number and
// level, ids there, comm, 32-bit mode); its registers take the call's
// number, arguments and result; its user memory holds exactly the record's
// regions and its descriptor table exactly the record's descriptors; the
// CPU's clocks are the record's; then sys_enter or sys_exit fires on the
// record's CPU as that task, and the probes, recorder and fillers write the
// consumers' rings as for any simulated event.
//
// A record comes from another program: every size, count, length and offset
// is checked against the bytes handed over before anything is used, and a
// record that fails is counted by its fault and not played.
//
// Known limit: kernel object identities the engine reports (the socket ids
// of UNIX tuples) are the mirror's own objects, not the host's.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kernel/sim/mirrored_task.h"
#include "kernel/sim/mirrored_memory.h"
#include "kernel/sim/pid.h"
#include "kernel/sim/task.h"
#include "live/facts.h"
#include "kernel/target.h"

namespace live {
ZERKA_TARGET_BEGIN

enum class record_fault : uint8_t {
  none,
  short_record,     // fewer bytes than a header
  bad_size,         // the header's size is below a header, past the bytes or not a multiple of 8
  bad_kind,         // neither an enter nor an exit record
  bad_cpu,          // a CPU the mirrored machine does not have
  bad_number,       // a system-call number outside the 32-bit range
  zero_id,          // thread or process id 0 (but for the idle task's switch)
  id_past_range,    // a thread, process or parent id past the host's range
  no_nested_id,     // no id (or one past the range) in the task's nested pid namespace
  pidns_too_deep,   // more pid-namespace levels than the kernel nests
  process_refused,  // a process record its handler refused (the handler names why)
  region_past_end,  // a region's entry or bytes run past the record
  region_wraps,     // a region runs past the end of the address space
  fact_past_end,    // a descriptor's facts run past the record
  bad_fd,           // a negative descriptor, or one past the table limit
  bad_fd_kind,      // a descriptor kind the facts do not define
  bad_path_len,     // a path longer than its field
  bad_name_len,     // a socket address longer than its field
  bad_figures,      // memory figures past the end of the record, or a flag word they do not have
  bad_fact_size,    // a descriptor's size other than its kind and lengths make it
  count_,
};
inline constexpr size_t RECORD_FAULTS = static_cast<size_t>(record_fault::count_);
// "bad size", "region wraps", ...
const char* fault_name(record_fault f);

// The highest descriptor a record may name (the kernel's own ceiling).
using sim::MAX_MIRRORED_FD;
// Host thread ids stop below this (the kernel's PID_MAX_LIMIT).
inline constexpr uint32_t HOST_PID_LIMIT = 1u << 22;

struct mirror_stats {
  uint64_t played = 0;
  uint64_t rejected = 0;
  std::array<uint64_t, RECORD_FAULTS> by_fault{};
  uint64_t tasks_made = 0;      // mirrored tasks, placeholders for leaders and parents included
  uint64_t tasks_replaced = 0;  // a thread id seen again with other ids
};

class mirror {
 public:
  // Plays into the current machine, which must have the module loaded as
  // wanted, and must outlive the mirror. Records may name the machine's
  // possible CPUs.
  mirror();
  ~mirror();
  mirror(const mirror&) = delete;
  mirror& operator=(const mirror&) = delete;

  // Checks one record (the bytes the ring handed over) and plays it; returns
  // the fault that kept it from being played, or none. Records of one CPU
  // come from one thread at a time, in ring order; several CPUs play at
  // once. Each CPU keeps the tasks its records named last, so a record of a
  // known thread takes no lock the CPUs share.
  record_fault play(const void* data, size_t len);
  // The checks alone. On success *cpu is the record's CPU. A kind other
  // than enter and exit passes when other_kinds is set, after the checks of
  // the size and the CPU only (its handler checks the rest).
  static record_fault check(const void* data, size_t len, int cpus, uint32_t* cpu = nullptr,
                            bool other_kinds = false);
  // check() as play() will make it, for the machine's CPUs.
  record_fault precheck(const void* data, size_t len, uint32_t* cpu) const;

  // Records of other kinds (the process records of live/facts_proc.h) are
  // played by this handler, as events of the header's task: t is that task,
  // found or made from the header as for a system call, and mem its memory
  // for the event (empty: add what the event reads, seal it, fire). It runs
  // on the thread playing the record's CPU, with the task's events held off
  // the other CPUs; it returns whether it played the record (a refusal is
  // counted as a refused process record). Without a handler such records
  // are refused. The idle task's switch (thread id 0) is played as the
  // record's CPU's idle task.
  using record_handler = std::function<bool(task_struct* t, sim::exact_memory& mem, const void* data, size_t len)>;
  // An exit record whose header has ZK_RECF_PROC ends, after its descriptor
  // facts, with a block about the task: the handler gets it before sys_exit
  // fires, with the task's memory holding the record's regions, not yet
  // sealed (it may add ranges).
  using block_handler = std::function<void(task_struct* t, sim::exact_memory& mem, const void* block, size_t len)>;
  // A task without a memory descriptor, before any of its events: the
  // handler may give it what a task of the host has before its process
  // facts are known (under the same hold as the other handlers).
  using task_handler = std::function<void(task_struct* t)>;
  // Why the handler refused what it refused, in words for describe() ("2
  // bad signal number").
  using refusals_fn = std::function<std::string()>;
  // Set them before the first record.
  void set_handlers(record_handler other_kinds, block_handler exit_block, task_handler no_process = {},
                    refusals_fn refusals = {});

  // A task made for a host thread by someone else (a fork's child the
  // process model made) is the mirrored task of its ids from now on: it
  // keeps its process state and gets the mirror's memory and descriptor
  // table for its events. Its pid namespace must be one of the mirror's.
  void adopt(task_struct* t);
  // The mirror's task of these ids, made (as a record of them would make
  // it) when it has none; a task of the same thread id with other ids is
  // replaced. For those that make tasks for the mirror: two CPUs naming one
  // new thread get one task.
  task_struct* task_for(const sim::mirrored_ids& ids, const std::string& comm);
  // Runs fn as task_for's task with that task's events held off the other
  // CPUs (a handler changing a task other than its record's own).
  void with_task(const sim::mirrored_ids& ids, const std::string& comm, const std::function<void(task_struct*)>& fn);
  // The mirror's live task of a host thread id, or null.
  task_struct* find(int32_t tid) const;
  // The idle task (thread id 0) of a CPU.
  task_struct* idle_task(int cpu);
  // The mirror's pid namespace for a host namespace's inode number at a
  // level (null for the initial namespace), made when first named; others
  // that make tasks for the mirror take their namespaces from here.
  pid_namespace* pid_namespace_of(uint64_t inum, unsigned level);

  // Counts a record refused before it reached play (the feeder's own check).
  void count_fault(record_fault f);
  mirror_stats stats() const;
  // One line: "mirror: 12 records played, 2 rejected (1 bad size, 1 bad fd)".
  std::string describe() const;
  // Mirrored tasks now known (live ones, by thread id).
  size_t tasks() const;
  // Descriptor objects still referenced after their event, over all tasks
  // (0 unless something kept a file it took).
  size_t descriptors_held() const;

 private:
  record_fault play_idle(const zk_record_header& h, const void* data);
  struct state;
  std::unique_ptr<state> s_;
};

ZERKA_TARGET_END
}  // namespace live
