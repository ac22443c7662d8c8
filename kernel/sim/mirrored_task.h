// Mirrored tasks: simulated tasks that stand for the threads of another
// kernel, one event at a time. For each event the task gets exactly the user
// memory and the open descriptors that were captured with it; in between it
// holds neither (its memory reads as unmapped, its descriptor table is
// empty). The engine then sees the event as it would see one of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/fd_facts.h"
#include "kernel/sim/mirrored_memory.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

struct pid_namespace;
struct files_struct;

namespace sim {

// The highest descriptor a fact may name (the kernel's own ceiling).
inline constexpr int32_t MAX_MIRRORED_FD = (1 << 20) - 1;

// What is wrong with a descriptor fact: the first fault found.
enum class fd_fact_fault : uint8_t {
  none,
  past_end,      // the fixed part, or the size it gives, runs past the bytes
  bad_fd,        // a negative descriptor, or one past MAX_MIRRORED_FD
  bad_kind,      // a kind kernel/fd_facts.h does not define
  bad_path_len,  // a path longer than ZK_PATH_MAX, or one on a kind without
  bad_name_len,  // a socket address longer than ZK_SOCKADDR_MAX
  bad_size,      // a size other than its kind and lengths make it
};

// Checks the descriptor fact (kernel/fd_facts.h) at the start of `room`
// bytes, the rest of its record (a multiple of 8, so a fact that fits fits
// padded). On success *size is the fact's size. The bytes need not be
// aligned.
fd_fact_fault check_fd_fact(const uint8_t* p, size_t room, size_t* size);

// Who a mirrored task is: its ids, and its pid namespace with its thread and
// process ids there (the initial namespace: null, the ids are tid and pid).
struct mirrored_ids {
  int32_t tid = 0, pid = 0;
  pid_namespace* ns = nullptr;
  int32_t vtid = 0;
};

class mirrored_task {
 public:
  // Makes the task in the current machine with these ids and comm. The
  // mirrored task must go before the machine.
  mirrored_task(const mirrored_ids& ids, const std::string& comm);
  // Takes over a task made by someone else with these ids (it keeps its
  // process state, its leader and parent).
  mirrored_task(task_struct* t, const mirrored_ids& ids);
  ~mirrored_task();
  mirrored_task(const mirrored_task&) = delete;
  mirrored_task& operator=(const mirrored_task&) = delete;

  task_struct* task() const { return t_; }
  const mirrored_ids& ids() const { return ids_; }
  void set_comm(std::string_view comm);
  void set_links(task_struct* leader, task_struct* parent);

  // The memory of the current event: fill it, seal it, play the event, then
  // end_event().
  exact_memory& memory() { return mem_; }
  // Installs the descriptor of a fact captured with the current event, one
  // check_fd_fact passed, built from the fact's own bytes; a fact of a
  // descriptor not open installs nothing, and a second one at the same
  // number replaces the first. Returns the fact's size.
  size_t install(const uint8_t* fact);
  // Empties the memory and the descriptor table.
  void end_event();
  // Marks the task exited and reaped, without firing anything: its ids are
  // free for others. The record stays with the machine.
  void retire();

  // Descriptor objects still referenced by something after their event.
  size_t descriptor_objects_held() const;

 private:
  struct fd_slot;
  fd_slot* take_slot();
  task_struct* t_;
  mirrored_ids ids_;
  std::unique_ptr<files_struct> files_;
  user_memory space_;
  exact_memory mem_;
  std::vector<std::unique_ptr<fd_slot>> slots_;
  std::vector<fd_slot*> free_;
  std::vector<unsigned> installed_;  // descriptors of the current event
  bool lent_files_ = false;          // the table given back for one event
};

}  // namespace sim

ZERKA_TARGET_END
