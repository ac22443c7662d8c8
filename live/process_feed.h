// The process events of live capture, wired into the mirror: the process
// records (a fork, a program start, an exit, a context switch, a signal
// delivery) and the process block of the clone family's and execve's exit
// records are played by the process player as events of the mirror's own
// tasks. A fork's child becomes the mirror's task of its id, pid namespaces
// are the mirror's, the areas a record carries are the event's memory, and a
// task whose process was never captured reads as one without known areas
// or figures: its events carry their failure case (empty, zero).
//
// Which process records the programs write follows the consumers'
// tracepoint sets: each record kind is the raw fact of one tracepoint.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/sim/proc.h"
#include "kernel/target.h"
#include "live/mirror.h"
#include "live/proc_player.h"

namespace live {
ZERKA_TARGET_BEGIN

// The process_record_bits (live/loader.h) the programs must write for a
// union of tracepoint sets (bit i: the engine's tracepoint index i):
// sched_process_fork, sched_process_exec, sched_process_exit, sched_switch
// and signal_deliver each bring their own record kind.
unsigned process_records_for(uint32_t tracepoints);

class process_feed {
 public:
  // Sets m's handlers; make it before m plays its first record, and keep it
  // until m plays no more. Plays into the machine m plays into.
  explicit process_feed(mirror& m);
  ~process_feed();
  process_feed(const process_feed&) = delete;
  process_feed& operator=(const process_feed&) = delete;

  // Faults of the process records and blocks, by kind.
  uint64_t faults(proc_fault f) const;
  // "process records: 2 refused (1 bad block, 1 bad ids)", or empty when
  // none was.
  std::string describe() const;
  // The faults that kept records from being played, for the mirror's own
  // line ("1 bad block, 2 bad signal number").
  std::string refusals() const;

 private:
  bool play_record(task_struct* t, sim::exact_memory& mem, const void* data, size_t len);
  bool play_event(task_struct* t, task_struct* child, sim::exact_memory& mem, const void* data, size_t len,
                   const zk_record_header& h);
  void play_block(task_struct* t, sim::exact_memory& mem, const void* block, size_t len);
  void no_process(task_struct* t);
  void add_areas(const sim::captured_area& args, const sim::captured_area& env);

  mirror& m_;
  std::unique_ptr<sim::kernel_objects> objs_;
  // The player and what it makes: one record at a time, but for switches
  // and signals (proc_player::plays_unlocked), which take it only to make.
  mutable std::mutex lock_;
  sim::exact_memory* event_mem_ = nullptr;  // the memory of the event being played, under lock_
  std::unique_ptr<proc_player> player_;
};

ZERKA_TARGET_END
}  // namespace live
