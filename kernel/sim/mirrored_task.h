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

#include "kernel/sim/mirrored_memory.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

struct pid_namespace;
struct files_struct;

namespace sim {

// What an open descriptor held when its event was captured.
enum class mirrored_kind : uint8_t { file, pipe, socket, other };

struct mirrored_fd {
  unsigned fd = 0;
  mirrored_kind kind = mirrored_kind::file;
  uint32_t f_flags = 0, f_mode = 0;
  uint64_t ino = 0;
  uint32_t dev = 0;  // the super block's device, kernel encoding
  uint32_t i_mode = 0;
  uint64_t s_magic = 0;
  bool ovl_upper = false;   // an overlay inode copied up to its upper layer
  // The path as the capturing kernel built it. Without one, a pipe or a
  // socket is named as its file system names it ("pipe:[N]", "socket:[N]");
  // building the path of anything else fails.
  bool has_path = false;
  std::string_view path;
  // Sockets.
  uint16_t family = 0;      // 0: a socket without its protocol part
  uint16_t sport = 0, dport = 0;  // network order
  uint32_t daddr = 0;
  const uint8_t* daddr6 = nullptr;  // 16 bytes, or null for zeros
  uint32_t ack_backlog = 0, max_ack_backlog = 0;
  std::string_view local, peer;  // getname results; empty: the call failed
  bool has_unix_peer = false;
};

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
  // Installs the descriptors of the current event; a second one at the same
  // number replaces the first.
  void install(const mirrored_fd& d);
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
