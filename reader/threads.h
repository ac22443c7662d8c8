// The consumer library's table of threads: the command each thread id runs,
// as far as the stream has told. It starts from the process list (ids alone)
// and follows the clone, execve and procexit records read after that, so that
// a line can name the command beside the thread id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "reader/decode.h"

namespace reader {

struct thread_info {
  int64_t pid = -1;  // thread group, when a record named it
  // Command name without NUL, at most 15 bytes as a task's is; empty when
  // the thread is known but not yet named.
  char comm[16] = {};
  uint8_t comm_len = 0;
  std::string_view command() const { return {comm, comm_len}; }
};

class thread_table {
 public:
  // A thread the process list reports: known, not named.
  void add(int64_t tid);
  // Names a thread (a longer name keeps its first 15 bytes).
  void set(int64_t tid, int64_t pid, std::string_view comm);
  void remove(int64_t tid);
  void clear();

  const thread_info* find(int64_t tid) const;
  // The thread's command, empty when unknown or not named.
  std::string_view command(int64_t tid) const;
  size_t size() const { return map_.size(); }
  const std::unordered_map<int64_t, thread_info>& all() const { return map_; }

  // Takes what a decoded record says about threads: a clone names the child
  // (and the parent learns its child's id), an execve renames its thread, a
  // procexit removes its thread once the following record is observed, so
  // the exit's own line still shows the name.
  void observe(const decoded_event& ev);

 private:
  std::unordered_map<int64_t, thread_info> map_;
  int64_t exited_ = -1;  // thread whose procexit was observed last
  bool has_exited_ = false;
};

}  // namespace reader
