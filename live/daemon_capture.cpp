// `zerka capture --daemon PATH`: the capture's run as a consumer of a
// running `zerka daemon` instead of programs and an engine of its own. The
// consumer library opens the daemon's devices through its port
// (reader/daemon_port.h) with the command line's settings; the command (or
// -p's processes) is named to the daemon as this consumer's tree, and the
// records of threads outside it (another consumer's tree, which the daemon
// captures too) are left out; what is read is printed and saved as the
// session does.
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "live/daemon.h"
#include "live/session.h"
#include "reader/capfile.h"
#include "reader/consumer.h"
#include "reader/daemon_port.h"
#include "reader/printer.h"
#include "reader/reorder.h"
#include "scenario/settings.h"
#include "schema/uapi.h"

namespace live_daemon {

namespace {

constexpr uint64_t READ_BATCH = 4096;
// After the command's end the daemon may still hold its last records in a
// BPF ring buffer (read at the latest every 50 ms) or in the mirror: the
// capture reads on until this long passed without a record.
constexpr auto QUIET_END = std::chrono::milliseconds(300);
constexpr auto LONGEST_END = std::chrono::seconds(3);
// How long, and how much, records of a thread not known yet are held.
constexpr auto PENDING_LONGEST = std::chrono::seconds(2);
constexpr size_t PENDING_BYTES = size_t{16} << 20;

std::string errno_text(int err) { return std::strerror(err < 0 ? -err : err); }

class daemon_session {
 public:
  daemon_session(const live_cmd::options& o, const std::string& sock) : o_(o), sock_(sock) {}
  int run();

 private:
  uint64_t read_rings(bool all);
  int in_tree(const reader::decoded_event& ev);
  int member(int64_t tid);
  void decided(int64_t tid, bool in);
  void expire(bool all);
  void keep(int cpu, const uint8_t* rec, uint32_t len, uint64_t ts);
  void print_in_order(bool all);
  void finish_counters(live_cmd::losses* l);

  const live_cmd::options& o_;
  const std::string sock_;
  reader::daemon_connection conn_;
  std::unique_ptr<reader::consumer> cons_;
  reader::capfile::settings applied_;
  std::unique_ptr<reader::printer> out_;
  reader::reorder order_;
  reader::capfile::file_writer file_;
  bool file_open_ = false;
  bool quiet_ = false;
  bool bad_ = false;
  int64_t clock_offset_ = 0;
  std::map<int, uint64_t> read_count_;
  live_cmd::child child_;
  // With trees: the daemon captures the union of its consumers' trees, so
  // the records of threads outside this capture's own are left out here.
  bool trees_ = false;
  const int64_t self_ = getpid();
  std::set<int64_t> roots_;               // the processes named
  std::map<int64_t, bool> members_;       // threads decided so far
  uint64_t outside_ = 0;                  // records left out
  // Records of threads not known yet, until their fork's record says.
  struct held {
    int cpu;
    uint64_t ts;
    std::vector<uint8_t> bytes;
  };
  struct pending {
    std::chrono::steady_clock::time_point since;
    std::vector<held> records;
  };
  std::map<int64_t, pending> pending_;
  size_t pending_bytes_ = 0;
};

// A thread is in the tree when it or an ancestor is a root: known from the
// clone family's records as they come, else from /proc's parents. 1 in, 0
// out, -1 not known yet (gone from /proc before its first record was read,
// and its fork's record not read yet: another CPU's ring may be behind).
int daemon_session::member(int64_t tid) {
  if (const auto it = members_.find(tid); it != members_.end()) return it->second;
  if (members_.size() > 65536) members_.clear();
  std::vector<int64_t> chain;
  int in = -1;
  int64_t at = tid;
  for (int step = 0; step < 64; ++step) {
    if (roots_.count(at) || (at == getpid() && child_.pid > 0)) {
      in = 1;  // a root, or zerka itself: the command's orphans are its children
      break;
    }
    if (const auto it = members_.find(at); it != members_.end()) {
      in = it->second;
      break;
    }
    if (at <= 1) {
      in = 0;
      break;
    }
    chain.push_back(at);
    char path[64], buf[4096];
    std::snprintf(path, sizeof path, "/proc/%lld/status", static_cast<long long>(at));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) break;
    buf[n] = '\0';
    const char* tg = std::strstr(buf, "\nTgid:");
    const char* pp = std::strstr(buf, "\nPPid:");
    if (!tg || !pp) break;
    const int64_t tgid = std::strtoll(tg + 6, nullptr, 10), ppid = std::strtoll(pp + 6, nullptr, 10);
    at = tgid != at ? tgid : ppid;
  }
  if (in >= 0)
    for (int64_t t : chain) members_[t] = in == 1;
  return in;
}

int daemon_session::in_tree(const reader::decoded_event& ev) {
  // The whole host but this capture itself, as `zerka capture` leaves itself
  // out (the daemon's programs see this process as any other).
  if (!trees_) return ev.tid == self_ ? 0 : 1;
  const std::string_view name = ev.name();
  const bool fork = !ev.is_enter() && (name == "clone" || name == "clone3" || name == "fork" || name == "vfork");
  auto number = [&ev](const char* param, int64_t* v) {
    for (uint32_t k = 0; k < ev.nparams; ++k)
      if (!std::strcmp(ev.params[k].desc->name, param) && ev.params[k].len == 8) {
        std::memcpy(v, ev.params[k].data, sizeof *v);
        return true;
      }
    return false;
  };
  int64_t res = -1, parent = 0;
  // A child's start (its side of the fork, result 0) names its parent: a
  // child of the tree is in it from its first record, however short it lives.
  if (fork && number("res", &res) && res == 0 && number("ptid", &parent) && parent > 0 && !members_.count(ev.tid))
    if (const int p = member(parent); p >= 0) decided(ev.tid, p == 1);
  const int in = member(ev.tid);
  // The parent's side names the child.
  if (in == 1 && fork && res > 0) decided(res, true);
  return in;
}

// A thread's membership is known: what it had waiting is kept or left out.
void daemon_session::decided(int64_t tid, bool in) {
  members_[tid] = in;
  const auto it = pending_.find(tid);
  if (it == pending_.end()) return;
  for (const held& h : it->second.records) {
    pending_bytes_ -= h.bytes.size();
    if (in)
      keep(h.cpu, h.bytes.data(), static_cast<uint32_t>(h.bytes.size()), h.ts);
    else
      ++outside_;
  }
  pending_.erase(it);
}

// Threads undecided for too long (or when the capture ends) are taken as
// outside the tree.
void daemon_session::expire(bool all) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (!all && now - it->second.since < PENDING_LONGEST && pending_bytes_ <= PENDING_BYTES) {
      ++it;
      continue;
    }
    for (const held& h : it->second.records) {
      pending_bytes_ -= h.bytes.size();
      ++outside_;
    }
    it = pending_.erase(it);
  }
}

void daemon_session::keep(int cpu, const uint8_t* rec, uint32_t len, uint64_t ts) {
  if (file_open_) file_.record(0, static_cast<uint16_t>(cpu), rec, len);
  if (!quiet_) order_.push(0, cpu, rec, len, ts);
}

uint64_t daemon_session::read_rings(bool all) {
  reader::read_item it;
  uint64_t n = 0;
  while ((all || n < READ_BATCH) && cons_->next(&it)) {
    ++n;
    const uint16_t cpu = static_cast<uint16_t>(it.cpu);
    if (it.kind != reader::read_kind::ring_corrupt) ++read_count_[it.cpu];
    if (it.kind == reader::read_kind::event) {
      const int in = in_tree(it.ev);
      if (in == 1) {
        keep(it.cpu, it.ev.record, it.ev.len, it.ev.ts);
      } else if (in == 0) {
        ++outside_;
      } else {
        pending& p = pending_[it.ev.tid];
        if (p.records.empty()) p.since = std::chrono::steady_clock::now();
        p.records.push_back({it.cpu, it.ev.ts, std::vector<uint8_t>(it.ev.record, it.ev.record + it.ev.len)});
        pending_bytes_ += it.ev.len;
      }
      continue;
    }
    const bool corrupt = it.kind == reader::read_kind::ring_corrupt;
    bad_ = true;
    if (file_open_)
      file_.failure(corrupt ? reader::capfile::entry_kind::ring_corrupt : reader::capfile::entry_kind::bad_record, 0,
                    cpu, it.offset, it.why);
    out_->failure(0, corrupt, it.cpu, it.offset, it.why);
  }
  cons_->release();
  expire(false);
  return n;
}

void daemon_session::print_in_order(bool all) {
  const auto print = [this](size_t c, int cpu, const reader::decoded_event& ev) {
    if (!live_cmd::shown(o_, ev))
      out_->observe(c, ev);
    else
      out_->event(c, cpu, ev);
  };
  if (all) return order_.release_all(print);
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const int64_t now = static_cast<int64_t>(mono.tv_sec) * 1'000'000'000 + mono.tv_nsec + clock_offset_;
  order_.release(now > 0 ? static_cast<uint64_t>(now) : 0, print);
}

void daemon_session::finish_counters(live_cmd::losses* l) {
  const auto read_of = [](const void* ctx, int cpu) -> uint64_t {
    const auto& counts = *static_cast<const std::map<int, uint64_t>*>(ctx);
    const auto it = counts.find(cpu);
    return it == counts.end() ? 0 : it->second;
  };
  live_cmd::finish_counters(*cons_, read_of, &read_count_, out_.get(), file_open_ ? &file_ : nullptr, o_.stats, l);
}

int daemon_session::run() {
  using live_cmd::EXIT_BAD_INPUT, live_cmd::EXIT_DONE, live_cmd::EXIT_USAGE;
  if (!o_.capture_path.empty() && !file_.open(o_.capture_path, o_.overwrite)) {
    std::fprintf(stderr, "zerka capture: -o %s: %s\n", o_.capture_path.c_str(),
                 live_cmd::output_error_text(errno).c_str());
    return EXIT_USAGE;
  }
  const bool made = file_.created();
  auto fail = [&](int status) {
    if (made && !file_open_) unlink(o_.capture_path.c_str());
    return status;
  };
  if (conn_.connect(sock_) != 0) {
    std::fprintf(stderr, "zerka capture: --daemon %s\n", conn_.why().c_str());
    return fail(EXIT_USAGE);
  }
  if (o_.buffer_bytes != live_cmd::DEFAULT_BUFFER_BYTES && o_.buffer_bytes != conn_.ring_bytes())
    std::fprintf(stderr, "zerka capture: -b: the daemon's rings are of its own size (%s; zerka daemon -b sets it)\n",
                 live_cmd::size_text(conn_.ring_bytes()).c_str());
  cons_ = std::make_unique<reader::consumer>(conn_.port());
  if (int err = cons_->open()) {
    std::fprintf(stderr, "zerka capture: the daemon's devices did not open: %s%s\n", errno_text(err).c_str(),
                 err == -EBUSY ? " (the daemon serves as many consumers as the module takes)" : "");
    return fail(EXIT_BAD_INPUT);
  }
  live_cmd::catch_stop_signals();
  std::string why;
  if (!o_.cmd.empty()) prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (!o_.cmd.empty() && !live_cmd::start_stopped(o_.program, o_.cmd, !o_.leave_running, &child_, &why)) {
    std::fprintf(stderr, "zerka capture: %s: %s\n", o_.cmd[0].c_str(), why.c_str());
    return fail(EXIT_USAGE);
  }
  // The trees first, so that the daemon never takes the whole host for
  // this consumer meanwhile.
  std::vector<int32_t> roots = o_.pids;
  if (child_.pid > 0) roots.push_back(child_.pid);
  trees_ = !roots.empty();
  for (int32_t pid : roots) roots_.insert(pid);
  for (int32_t pid : roots)
    if (int err = conn_.trace(static_cast<uint32_t>(pid))) {
      std::fprintf(stderr, "zerka capture: the daemon did not take process %d: %s\n", pid, errno_text(err).c_str());
      live_cmd::abandon(&child_);
      return fail(EXIT_BAD_INPUT);
    }
  for (const scenario::setting& s : scenario::with_defaults({&o_.settings})) {
    const char* what = "";
    if (int r = scenario::apply_setting(*cons_, s, &what, &applied_)) {
      std::fprintf(stderr, "zerka capture: --%s refused: %s\n", what, errno_text(r).c_str());
      live_cmd::abandon(&child_);
      return fail(EXIT_BAD_INPUT);
    }
  }
  reader::print_options print = o_.print;
  print.native_name = live_cmd::host_syscall_name;
  out_ = std::make_unique<reader::printer>(print, std::vector<std::string>{"capture"}, stderr);
  quiet_ = !o_.capture_path.empty() && !o_.print_too && print.summary == reader::summary_mode::none;
  out_->settings(0, applied_);
  if (!o_.capture_path.empty()) {
    reader::capfile::header h;
    h.cpus = conn_.devices();
    h.schema_version = PPM_SCHEMA_VERSION_WORD;
    h.ring_bytes = cons_->buffer_bytes();
    h.consumers.push_back({"capture", applied_});
    file_.write_header(h);
#if defined(__aarch64__)
    file_.target("aarch64");
#else
    file_.target("x86_64");
#endif
    file_open_ = true;
    if (!file_.flush()) {
      std::fprintf(stderr, "zerka capture: -o %s: write error: %s\n", o_.capture_path.c_str(), std::strerror(errno));
      live_cmd::abandon(&child_);
      return EXIT_BAD_INPUT;
    }
  }
  if (child_.pid > 0 && !live_cmd::release(&child_, &why)) {
    int st = 0;
    live_cmd::reap(&child_, &st, true);
    std::fprintf(stderr, "zerka capture: %s: %s\n", o_.cmd[0].c_str(), why.c_str());
    return live_cmd::exit_status(st);
  }
  {
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_offset_ = (static_cast<int64_t>(real.tv_sec) - mono.tv_sec) * 1'000'000'000 + (real.tv_nsec - mono.tv_nsec);
  }
  const bool command = child_.pid > 0;
  bool ended = false, write_failed = false;
  while (!live_cmd::stop_signal() && !ended && conn_.alive()) {
    if (command) ended = live_cmd::reap_tree(&child_);
    const uint64_t n = read_rings(false);
    print_in_order(false);
    if (!out_->flush() || (file_open_ && !file_.flush())) {
      write_failed = true;
      break;
    }
    if (n < READ_BATCH) usleep(2000);
  }
  if (command && !child_.ended && !o_.leave_running) live_cmd::kill_command(&child_);
  // The daemon's programs stay attached for its other consumers: its drain
  // mark says when every record committed by now is in this capture's
  // rings, read then to their end. A daemon that cannot mark leaves the
  // capture to read on until it has been quiet a while.
  const auto t0 = std::chrono::steady_clock::now();
  if (!write_failed && conn_.connected() && conn_.drain() == 0) {
    while (read_rings(false)) {
    }
  } else {
    auto last = t0;
    while (!write_failed && conn_.connected() && std::chrono::steady_clock::now() - last < QUIET_END &&
           std::chrono::steady_clock::now() - t0 < LONGEST_END) {
      if (read_rings(false)) last = std::chrono::steady_clock::now();
      usleep(2000);
    }
  }
  // A daemon that ended left its last records in the rings, still mapped.
  if (!conn_.connected()) read_rings(true);
  expire(true);
  print_in_order(true);
  if (child_.ended)
    out_->note(o_.cmd[0] + " " + live_cmd::exit_text(child_.status) +
               (child_.killed ? " (the capture stopped before its end)" : ""));
  if (live_cmd::stop_signal()) out_->note(std::string("stopped by SIG") + sigabbrev_np(live_cmd::stop_signal()));
  if (outside_ && o_.stats)
    out_->note(std::to_string(outside_) + " records of other consumers' processes left out");
  if (!conn_.connected()) {
    const std::string line = "--daemon " + sock_ + ": " + conn_.why() + "; the capture stopped there";
    std::fprintf(stderr, "zerka capture: %s\n", line.c_str());
    if (file_open_) file_.note(0, line);
    bad_ = true;
  }
  live_cmd::losses l;
  if (conn_.connected()) finish_counters(&l);
  std::vector<std::string> lines =
      live_cmd::loss_lines(l, conn_.ring_bytes() ? static_cast<uint32_t>(conn_.ring_bytes()) : o_.buffer_bytes);
  // The rings also held what the daemon captured for its other consumers:
  // their losses count those records too.
  if (!lines.empty() && outside_)
    lines.push_back("the losses count records of other consumers' processes too: the daemon's rings for this capture "
                    "held " + std::to_string(outside_) + " of theirs, read and left out (zerka daemon -b gives larger rings)");
  for (const std::string& line : lines)
    if (file_open_) file_.note(0, line);
  int result = child_.ended && !child_.killed ? live_cmd::exit_status(child_.status) : EXIT_DONE;
  if (!out_->finish() || write_failed) {
    std::fprintf(stderr, "zerka capture: write error: %s\n", std::strerror(errno));
    result = EXIT_BAD_INPUT;
  }
  for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
  if (file_open_ && !file_.finish()) {
    std::fprintf(stderr, "zerka capture: -o %s: write error: %s\n", o_.capture_path.c_str(), std::strerror(errno));
    result = EXIT_BAD_INPUT;
  }
  if (bad_) result = EXIT_BAD_INPUT;
  cons_.reset();
  return result;
}

}  // namespace

int capture(const live_cmd::options& o, const std::string& socket_path) {
  daemon_session s(o, socket_path);
  return s.run();
}

}  // namespace live_daemon
