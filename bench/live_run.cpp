/*
 * Starts child programs, measures what they cost, and counts entries in a capture file that is
 * still being written. spawn puts each child in its own process group, and wait_for relies on that
 * to kill a whole group at its deadline. The /proc readers sample a process while it runs, whereas
 * cpu_seconds totals the rusage that wait_for fills in. capture_tail carries its file offset,
 * unparsed bytes and counts from one poll to the next, so callers poll repeatedly and read the
 * counts in between.
 */
#include "bench/live_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "reader/capfile.h"
#include "schema/event_schema.h"

namespace live_run {

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string scratch_dir() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = std::string(t && *t ? t : "/tmp") + "/zerka-live-bench-XXXXXX";
  // mkdtemp writes the final name over the X's in place, so dir holds the real path on success.
  return mkdtemp(dir.data()) ? dir : "";
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // dup2 leaves close-on-exec off on the copy, so a descriptor opened with O_CLOEXEC still
    // reaches the new program as 1 or 2.
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    // execv does not search PATH, so argv must be non-empty and start with a path.
    execv(a[0], a.data());
    // _exit skips the exit handlers and buffered output that fork copied from the parent.
    _exit(127);
  }
  return pid;
}

int wait_for(pid_t pid, double seconds, rusage* ru) {
  rusage local{};
  rusage* r = ru ? ru : &local;
  const double until = now_s() + seconds;
  int status = 0;
  for (;;) {
    const pid_t got = wait4(pid, &status, WNOHANG, r);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return -1;
    if (now_s() > until) {
      kill(-pid, SIGKILL);
      // Covers a child that has not yet reached setpgid, when the group kill finds no group.
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, r);
      return -1;
    }
    usleep(1000);
  }
}

double cpu_seconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double proc_cpu_s(pid_t pid) {
  const std::string all = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself contain spaces or parentheses, so fields are counted from the last
  // one.
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command: state is the 3rd of the line, utime the 14th.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // The fields are in clock ticks: at 100 per second, 250 user and 50 system ticks give 3.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double proc_rss_mb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

uint64_t lost_in(const std::string& err_text, std::string* lines) {
  std::istringstream in(err_text);
  uint64_t lost = 0;
  for (std::string line; std::getline(in, line);) {
    unsigned long long n = 0;
    if (std::sscanf(line.c_str(), "lost %llu ", &n) == 1) {
      lost += n;
      if (lines) *lines += line + "\n";
    }
  }
  return lost;
}

capture_tail::~capture_tail() {
  if (fd_ >= 0) close(fd_);
}

bool capture_tail::poll() {
  namespace cf = reader::capfile;
  if (!why_.empty()) return false;
  if (fd_ < 0) {
    fd_ = open(path_.c_str(), (punch_ ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd_ < 0) return true;  // not made yet
  }
  // What is left of the last read (a part of an entry) and what came since.
  constexpr size_t CHUNK = 4u << 20;
  for (;;) {
    const size_t had = buf_.size();
    buf_.resize(had + CHUNK);
    // off_ is the file position of buf_[0], so with off_ 1000 and 20 bytes left over, reading
    // resumes at 1020.
    const ssize_t n = pread(fd_, buf_.data() + had, CHUNK, static_cast<off_t>(off_ + had));
    buf_.resize(had + static_cast<size_t>(n > 0 ? n : 0));
    if (n <= 0) break;
    size_t at = 0;
    if (!header_done_) {
      cf::file_reader r(buf_.data(), buf_.size());
      cf::header h;
      std::string why;
      if (!r.read_header(&h, &why)) {
        if (buf_.size() >= sizeof cf::MAGIC && !cf::is_capture_file(buf_.data(), buf_.size())) {
          why_ = path_ + ": not a capture file";
          return false;
        }
        // The bytes stay in buf_, so the next pass parses the header again from its start.
        continue;  // the header is not all there yet
      }
      header_done_ = true;
      at = r.offset();
    }
    while (buf_.size() - at >= cf::FRAME_BYTES) {
      const uint8_t* f = buf_.data() + at;
      const uint32_t len = static_cast<uint32_t>(f[4]) | static_cast<uint32_t>(f[5]) << 8 |
                           static_cast<uint32_t>(f[6]) << 16 | static_cast<uint32_t>(f[7]) << 24;
      // Checked before waiting for the payload, or a corrupt length would hold up the count.
      if (f[0] == 0 || len > cf::MAX_PAYLOAD) {
        why_ = path_ + ": a bad entry frame at offset " + std::to_string(off_ + at);
        return false;
      }
      // An incomplete entry stays in buf_ until the rest arrives.
      if (buf_.size() - at - cf::FRAME_BYTES < len) break;
      if (f[0] == static_cast<uint8_t>(cf::entry_kind::record)) {
        ++records_;
        if (len >= sizeof(event_header)) {
          event_header h;
          std::memcpy(&h, f + cf::FRAME_BYTES, sizeof h);
          // Exit events have odd codes; an exec's exit record is its success or failure.
          if (h.type < PPM_EVENT_MAX && (h.type & 1) &&
              (!std::strcmp(g_event_info[h.type].name, "execve") || !std::strcmp(g_event_info[h.type].name, "execveat")))
            ++execs_;
        }
      }
      at += cf::FRAME_BYTES + len;
    }
    // Moves together with the erase below, which keeps off_ matched to buf_[0].
    off_ += at;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(at));
  }
  if (punch_) {
    // Rounds down to a 1 MiB boundary: 0x2fffff gives 0x200000. If the punch fails, punched_ stays
    // put and a later poll retries the range.
    const uint64_t upto = off_ & ~static_cast<uint64_t>(0xfffff);
    if (upto > punched_ && fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(punched_),
                                     static_cast<off_t>(upto - punched_)) == 0)
      punched_ = upto;
  }
  return true;
}

}  // namespace live_run
