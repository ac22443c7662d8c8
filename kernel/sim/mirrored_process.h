// The process model of mirrored tasks: a task standing for a host thread
// gets the process state its captured facts describe (memory descriptor with
// its areas, figures and executable; credentials; limits, terminal and
// subreaper flags; control groups; process group), and the process events
// happen to it as the simulated kernel makes them happen: a fork copies the
// parent's process, an exec replaces the program, an exit lets go of the
// memory and hands the children on. What was not captured is left out (no
// executable, no control groups, an unreadable area), so the engine writes
// the event's failure case for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/sim/events.h"
#include "kernel/sim/mirrored_task.h"
#include "kernel/sim/proc.h"
#include "kernel/target.h"
#include "kernel/tasks.h"

ZERKA_TARGET_BEGIN

namespace sim {

// A user-memory area captured for an event: its bytes at addr, or a fault
// there when it could not be read.
struct captured_area {
  uint64_t start = 0, end = 0;  // the descriptor's [start, end)
  std::string_view bytes;       // what was read from start (may be shorter)
  bool fault = false;
};

// One task's process facts, in the simulated kernel's terms.
struct proc_image {
  bool has_mm = false;
  captured_area args, env;
  unsigned long total_vm = 0;
  long rss_file = 0, rss_anon = 0, rss_swap = 0, rss_shmem = 0;
  unsigned long maj_flt = 0, min_flt = 0;
  unsigned long nofile_cur = 0, nofile_max = 0;
  // Kernel ids, and what the credentials' user namespace makes of euid,
  // egid and the login uid (abi::INVALID_UID: nothing).
  uint32_t uid = 0, euid = 0, fsuid = 0, gid = 0, egid = 0, fsgid = 0;
  uint32_t ns_euid = 0, ns_egid = 0;
  uint32_t loginuid = abi::INVALID_UID, ns_loginuid = abi::INVALID_UID;
  uint64_t cap_inheritable = 0, cap_permitted = 0, cap_effective = 0;
  std::optional<tty_def> tty;
  // (controller id, path) up to the first controller without a state.
  std::vector<std::pair<int, std::string>> cgroups;
  std::optional<file_def> exe;
  bool exe_memfd = false;
  bool subreaper = false, has_subreaper = false;
  uint64_t start_ns = 0;
  int32_t pgid = 0;  // host id of the process group's leader; 0: unknown
};

// Makes the captured argument and environment areas readable in a task's
// user memory for the event (the mirror's exact memory, or a plain address
// space in tests); an empty area ({}) adds nothing.
using area_sink = std::function<void(task_struct* t, const captured_area& args, const captured_area& env)>;
// The plain form: unmaps the pages of both areas in t's address space (the
// two often share one), then writes the bytes read; a fault leaves its area
// unmapped.
void write_areas(task_struct* t, const captured_area& args, const captured_area& env);

// Where the model finds the task of a host thread id, and makes the task of
// one it has not seen (a stand-in, a fork's child) so that the next event of
// that id finds it. Without one: the machine's own task list, and tasks of
// the model's own.
struct task_source {
  std::function<task_struct*(int32_t tid)> find;  // a live task, or null
  // The task of these ids: the one that has them, else a new one (which
  // replaces a task of the same thread id with other ids).
  std::function<task_struct*(const mirrored_ids& ids, const std::string& comm)> make;
  // The idle task (thread id 0) of a CPU.
  std::function<task_struct*(int cpu)> idle;
};

class process_model {
 public:
  // objs holds every object the model makes; it must outlive the tasks.
  explicit process_model(kernel_objects& objs, area_sink sink = write_areas);
  void use(task_source src);
  bool has_source() const { return static_cast<bool>(src_.make); }
  // The source's task of these ids (has_source() only).
  task_struct* make(const mirrored_ids& ids, const std::string& comm) const { return src_.make(ids, comm); }
  // The live task of a host thread id, or null.
  task_struct* find(int32_t tid) const;
  // The idle task of a CPU: the source's, else one of the model's own.
  task_struct* idle(int cpu);

  // Gives t the process img describes, reusing what t already has where the
  // facts still match (its memory descriptor is replaced when the areas or
  // the executable changed, its css set when the groups did).
  void apply(task_struct* t, const proc_image& img);

  // sched_process_fork as parent: the child (new_process or new_thread ids,
  // its pid namespace) gets img, and its argument area is readable in the
  // parent's memory, as both hold the same bytes until the child runs.
  task_struct* fork(task_struct* parent, int cpu, fork_def def, const proc_image& child_img,
                    bool shares_files);
  // The same for a child the source made or found (its events may have been
  // played before its fork): as a thread of the parent's process or a
  // process of its own, it gets its links and img, then the tracepoint fires.
  void fork_into(task_struct* parent, int cpu, task_struct* child, bool thread, const proc_image& child_img,
                 bool shares_files);
  // sched_process_exec: the new program's image, then the tracepoint. The
  // group's other threads are left to their own exit records.
  void exec(task_struct* t, int cpu, const proc_image& img, const std::string& filename);
  // sched_process_exit with the exit code; reaper_tid is who the host hands
  // the children to (0: none): the model makes the sim choose the same one.
  void exit(task_struct* t, int cpu, int exit_code, int32_t reaper_tid);
  // Fault counters and memory figures of t as the host had them at a
  // context switch; without figures (total_vm 0) t keeps no descriptor.
  void set_figures(task_struct* t, unsigned long maj_flt, unsigned long min_flt, unsigned long total_vm,
                   const long rss[NR_MM_COUNTERS]);
  // Whether set_figures with these figures makes or lets go of t's memory
  // descriptor (uses the objects); else it only writes t's own fields.
  static bool figures_change_mm(const task_struct* t, unsigned long total_vm, const long rss[NR_MM_COUNTERS]);
  // A placeholder task for a host thread the model has not seen, in pid
  // namespace ns as vtid there (null: the initial one); the source's when it
  // has one.
  task_struct* stand_in(int32_t tid, int32_t pid, pid_namespace* ns = nullptr, int32_t vtid = 0);
  // What a task of the host has before anything of its process was
  // captured: a memory descriptor without areas or figures, so that its
  // events read the failure case (empty areas, zeros) rather than the
  // missing descriptor of a kernel thread. Nothing changes for a task that
  // has one.
  void unknown_process(task_struct* t);

 private:
  void copy_to_parent(task_struct* parent, const proc_image& child_img);
  kernel_objects& objs_;
  area_sink sink_;
  task_source src_;
  std::vector<task_struct*> idle_;  // without a source, by CPU
};

}  // namespace sim

ZERKA_TARGET_END
