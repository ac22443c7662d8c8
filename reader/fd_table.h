// The consumer library's table of each process's descriptors, as far as the
// records tell: what a descriptor was opened on (a path, a socket's ends, a
// pipe), followed through open, openat, creat, socket, connect, accept, pipe,
// dup, fcntl's F_DUPFD and close, an exec's closing of close-on-exec
// descriptors, a fork's copy and a thread's sharing of its parent's table,
// and a process's end, which frees its table. A process captured mid-life
// starts with what the capturing program saw of it (seed); the library reads
// nothing of the host itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "reader/decode.h"

namespace reader {

class fd_table {
 public:
  // A descriptor process `pid` had when the capture started.
  void seed(int64_t pid, int64_t fd, std::string_view what, bool cloexec = false);
  // A thread of process `pid` when the capture started: it shares the table.
  void seed_thread(int64_t tid, int64_t pid);
  // Whether records of this exit event change the table: a capture that
  // leaves one out cannot tell its descriptors.
  static bool follows(uint16_t event_type);
  // Takes what a record says about descriptors.
  void observe(const decoded_event& ev);
  // What thread `tid`'s descriptor `fd` is open on, or null when the
  // records have not told.
  const std::string* find(int64_t tid, int64_t fd) const;
  // Tables held (one per process, or per group of tasks sharing one).
  size_t tables() const;
  void clear();

 private:
  struct entry {
    std::string what;
    bool cloexec = false;
  };
  struct table {
    std::unordered_map<int64_t, entry> fds;
    size_t tasks = 0;  // threads using it
  };
  table& of(int64_t tid);
  void share(int64_t child, int64_t parent);
  void copy(int64_t child, int64_t parent);
  void forget(int64_t tid);

  std::unordered_map<int64_t, std::shared_ptr<table>> tasks_;  // by thread
};

}  // namespace reader
