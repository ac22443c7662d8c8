// What the live benchmark and its soak share (bench/live_run.cpp): starting
// programs, reading a process's processor time and memory, zerka's loss
// lines, and counting the records of a capture file while zerka writes it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace live_run {

double now_s();  // CLOCK_MONOTONIC

// A new folder under $TMPDIR (or /tmp), or empty.
std::string scratch_dir();
std::string slurp(const std::string& path);

// Starts argv in a process group of its own, standard output and error on
// the descriptors given (-1: as this process's); the pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd);
// Waits for pid up to `seconds` (then kills it); its wait status, or -1 when
// it had to be killed. *ru gets its processor time and its reaped children's.
int wait_for(pid_t pid, double seconds, rusage* ru = nullptr);
double cpu_seconds(const rusage& ru);  // user and system

// A running process's processor time (every thread, user and system) in
// seconds and resident memory in MB, from /proc; 0 when it is gone.
double proc_cpu_s(pid_t pid);
double proc_rss_mb(pid_t pid);

// Events zerka said it lost: the sum of the "lost N ..." lines of its
// standard error, and those lines.
uint64_t lost_in(const std::string& err_text, std::string* lines = nullptr);

// Counts the records of a capture file as it grows, walking the entries'
// frames (a capture of a few seconds holds millions of records: they are
// counted, not decoded). With `punch`, the bytes counted are given back to
// the file system (the file is left sparse), so a soak of hours takes no
// disk; zerka writes on at its own offset.
class capture_tail {
 public:
  explicit capture_tail(std::string path, bool punch = false) : path_(std::move(path)), punch_(punch) {}
  ~capture_tail();
  capture_tail(const capture_tail&) = delete;
  capture_tail& operator=(const capture_tail&) = delete;
  // Reads what was written since; false once the file is not a capture
  // file or an entry's frame is wrong (why() says what).
  bool poll();
  bool started() const { return header_done_; }  // the header was read
  uint64_t records() const { return records_; }
  uint64_t execs() const { return execs_; }        // successful or not, an exec's exit record
  uint64_t bytes() const { return off_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  bool punch_;
  int fd_ = -1;
  uint64_t off_ = 0, punched_ = 0;
  bool header_done_ = false;
  uint64_t records_ = 0, execs_ = 0;
  std::string why_;
  std::vector<uint8_t> buf_;
};

}  // namespace live_run
