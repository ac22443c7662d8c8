// The run of `zerka capture` once its checks passed: the simulated kernel of
// this host's target with the module loaded, one consumer with the
// command line's settings, the BPF programs loaded with the union of what
// the consumer wants and the capture plan, each BPF ring's reader playing
// its records in the mirror (the feeder), and this thread reading the
// consumer's rings and printing what it reads, until a stop signal or the
// command's end.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kernel/sim/machine.h"
#include "kernel/sim/task.h"
#include "live/session.h"
#include "live/feeder.h"
#include "live/loader.h"
#include "live/mirror.h"
#include "live/process_feed.h"
#include "live/plan_map.h"
#include "capture/plan.h"
#include "capture/probes.h"
#include "module/consumer.h"
#include "module/module.h"
#include "reader/capfile.h"
#include "reader/consumer.h"
#include "reader/printer.h"
#include "reader/printer_pool.h"
#include "reader/reorder.h"
#include "scenario/consumer_port.h"
#include "schema/uapi.h"
#include "schema/value_names.h"
#include "scenario/settings.h"

namespace live_cmd {

namespace {

// The consumer's own task in the mirror: a thread id no host thread can
// have (above the kernel's pid limit), so no record is played as it.
constexpr int32_t CONSUMER_TID = (1 << 22) + 1;

constexpr uint64_t READ_BATCH = 4096;
// The longest a round waits for records while records are held for their
// reorder window, and while none are.
constexpr int HELD_WAIT_MS = 5, IDLE_WAIT_MS = 20;

std::string errno_text(int err) {
  const char* n = ::errno_name(static_cast<uint64_t>(-static_cast<int64_t>(err)));
  return n ? std::string("-") + n : std::to_string(err);
}

// A file of /proc, or what of it could be read: a process that ends while
// it is read makes the read fail (a stream would throw), and the descriptor
// is zerka's, closed at an exec.
std::string proc_text(const std::string& path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// One thing the host showed of a process at the start, for -y's table: a
// descriptor (its link and close-on-exec flag), or a thread sharing the
// process's table. Kept, so that every printer's table starts alike.
struct fd_seed {
  bool thread;
  int64_t id;  // the descriptor, or the thread
  int64_t pid;
  std::string link;
  bool cloexec;
  void apply(reader::fd_table& t) const {
    if (thread)
      t.seed_thread(id, pid);
    else
      t.seed(pid, id, link, cloexec);
  }
};

// What the host shows of a process's descriptors (fdinfo's octal flags
// tell close-on-exec) and threads, for -y's table.
void seed_fds(std::vector<fd_seed>& t, int32_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  if (DIR* d = opendir((base + "/fd").c_str())) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (*end || fd < 0) continue;
      char link[4096];
      const ssize_t n = readlink((base + "/fd/" + e->d_name).c_str(), link, sizeof link);
      if (n <= 0) continue;
      const std::string info = proc_text(base + "/fdinfo/" + e->d_name);
      const size_t f = info.find("flags:");
      const bool cloexec = f != std::string::npos && (std::strtoul(info.c_str() + f + 6, nullptr, 8) & O_CLOEXEC);
      t.push_back(fd_seed{false, fd, pid, std::string(link, static_cast<size_t>(n)), cloexec});
    }
    closedir(d);
  }
  if (DIR* d = opendir((base + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      const long tid = std::strtol(e->d_name, &end, 10);
      if (!*end && tid > 0) t.push_back(fd_seed{true, tid, pid, {}, false});
    }
    closedir(d);
  }
}

// The process ids below `root` now (children found through /proc).
std::vector<int32_t> descendants(int32_t root) {
  std::map<int32_t, std::vector<int32_t>> kids;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (*end || pid <= 0) continue;
      const std::string all = proc_text(std::string("/proc/") + e->d_name + "/stat");
      const size_t p = all.rfind(')');
      if (p == std::string::npos) continue;
      char state;
      long ppid;
      if (std::sscanf(all.c_str() + p + 1, " %c %ld", &state, &ppid) == 2)
        kids[static_cast<int32_t>(ppid)].push_back(static_cast<int32_t>(pid));
    }
    closedir(d);
  }
  std::vector<int32_t> out, todo = {root};
  std::set<int32_t> seen = {root};
  while (!todo.empty()) {
    const int32_t p = todo.back();
    todo.pop_back();
    for (int32_t k : kids[p])
      if (seen.insert(k).second) {
        out.push_back(k);
        todo.push_back(k);
      }
  }
  return out;
}

class session {
 public:
  explicit session(const options& o) : o_(o) {}
  int run();

 private:
  int run_checked();
  int start_engine();
  int start_programs();
  uint64_t read_rings(bool all);
  uint64_t skip_rings();
  void print_in_order(bool all);
  void finish_counters();
  void print_bpf_stats();
  // `asked`: a line of --stats, printed even when -o keeps the trace quiet.
  void note(const std::string& text, bool asked = false);
  void file_failed();
  void tell_left_running(const std::vector<int32_t>& pids);
  // A printer of the trace as every one of the run starts: the options,
  // the consumer's settings, the descriptors seen at the start.
  std::unique_ptr<reader::printer> make_printer(std::FILE* f) const;
  unsigned print_threads() const;
  bool flush_print();

  const options& o_;
  std::unique_ptr<sim::machine> machine_;
  task_struct* task_ = nullptr;  // the consumer's
  std::unique_ptr<reader::consumer> cons_;
  reader::capfile::settings applied_;
  std::unique_ptr<reader::printer> out_;
  // Poked by the readers and the printers: declared before them, so it
  // outlives their threads.
  live::wakeup wake_;
  // While the capture runs and prints: the printers making its lines (out_
  // is the first of them again once it is finished).
  std::unique_ptr<reader::printer_pool> pool_;
  reader::print_options print_;
  std::vector<fd_seed> fd_seeds_;
  reader::reorder order_;
  int64_t clock_offset_ = 0;  // the records' clock (CLOCK_REALTIME) less CLOCK_MONOTONIC
  reader::capfile::file_writer file_;
  bool file_open_ = false;   // its header written
  bool file_made_ = false;   // -o's file made by this run
  std::unique_ptr<live::mirror> mirror_;
  std::unique_ptr<live::process_feed> proc_feed_;
  std::unique_ptr<live::feeder> feeder_;
  std::unique_ptr<live::loader> loader_;
  std::vector<uint64_t> read_count_;  // by CPU
  std::vector<std::string> loss_;  // the mirror's loss lines
  losses losses_;
  child child_;
  bool bad_ = false;
  uint64_t unprinted_ = 0;  // read, then not printed for a stop signal
  // With -o alone the records go to the file only; --print, -c and -C ask
  // for them on standard error too.
  bool quiet_ = false;
  bool file_told_ = false;  // a write error of the file, said when it happened
};

// A write to the capture file failed: said at once, with what the file
// holds (it has no end entry: decode tells it was cut).
void session::file_failed() {
  const int err = errno;
  std::fprintf(stderr,
               "zerka capture: -o %s: write error: %s; the capture stopped: the file holds %llu records (%llu bytes) "
               "and no end\n",
               o_.capture_path.c_str(), std::strerror(err), static_cast<unsigned long long>(file_.records_kept()),
               static_cast<unsigned long long>(file_.bytes_kept()));
  file_told_ = true;
}

// Processes of the command's tree that the capture leaves behind, untraced.
void session::tell_left_running(const std::vector<int32_t>& pids) {
  std::string list;
  for (int32_t pid : pids) {
    std::string comm = proc_text("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    list += (list.empty() ? "" : ", ") + std::to_string(pid) + (comm.empty() ? "" : " (" + comm + ")");
  }
  std::fprintf(stderr, "zerka capture: left running, untraced: %s\n", list.c_str());
}

std::unique_ptr<reader::printer> session::make_printer(std::FILE* f) const {
  auto p = std::make_unique<reader::printer>(print_, std::vector<std::string>{"capture"}, f);
  p->settings(0, applied_);
  for (const fd_seed& s : fd_seeds_) s.apply(p->fds(0));
  return p;
}

// Threads making lines: a quarter of the CPUs, up to 4 (each follows every
// record, so more add less). A summary alone makes no lines: one.
unsigned session::print_threads() const {
  if (print_.summary == reader::summary_mode::only) return 1;
  const unsigned n = loader_->ncpus() / 4;
  return n < 1 ? 1 : n > 4 ? 4 : n;
}

bool session::flush_print() { return pool_ ? pool_->flush() : out_->flush(); }

void session::note(const std::string& text, bool asked) {
  if (!quiet_ || asked) out_->note(text);
  if (file_open_) file_.note(0, text);
}

int session::start_engine() {
  sim::machine_config cfg;
  cfg.possible_cpus = static_cast<int>(loader_->ncpus());
  machine_ = std::make_unique<sim::machine>(cfg);
  const std::string params = "g_buffer_bytes_dim=" + std::to_string(o_.buffer_bytes);
  if (int err = sim::insmod(g_zerka_module, params.c_str())) {
    std::fprintf(stderr, "zerka capture: the engine did not start: the module did not load: %s\n",
                 errno_text(err).c_str());
    return EXIT_BAD_INPUT;
  }
  task_ = sim::create_task(CONSUMER_TID, CONSUMER_TID, "zerka");
  sim::run_as as(task_, 0);
  cons_ = std::make_unique<reader::consumer>(sim::consumer_port());
  if (int err = cons_->open()) {
    std::fprintf(stderr, "zerka capture: the engine's devices did not open: %s\n", errno_text(err).c_str());
    return EXIT_BAD_INPUT;
  }
  for (const scenario::setting& s : scenario::with_defaults({&o_.settings})) {
    const char* what = "";
    if (int r = scenario::apply_setting(*cons_, s, &what, &applied_)) {
      std::fprintf(stderr, "zerka capture: --%s refused: %s\n", what, errno_text(r).c_str());
      return EXIT_BAD_INPUT;
    }
  }
  mirror_ = std::make_unique<live::mirror>();
  proc_feed_ = std::make_unique<live::process_feed>(*mirror_);
  feeder_ = std::make_unique<live::feeder>(*mirror_, loader_->ncpus());
  return -1;
}

int session::start_programs() {
  std::vector<uint8_t> wanted(live::NR_MAX, 0);
  for (size_t nr = 0; nr < applied_.syscalls.size() && nr < wanted.size(); ++nr)
    wanted[nr] = applied_.syscalls.test(nr);
  int err = loader_->set_mask(wanted);
  if (!err) {
    // Buffers are capped at what the consumer can keep of them: the
    // snapshot length it was given, or the one a consumer starts with.
    uint32_t snaplen = DEFAULT_SNAPLEN;
    for (const scenario::setting& s : o_.settings)
      if (s.kind == scenario::setting::snaplen) snaplen = applied_.snaplen;
    std::string why;
    const std::vector<live::plan_entry> plans = capture_plans(snaplen, applied_.dynsnaplen, &why);
    if (plans.empty() && !why.empty()) {
      std::fprintf(stderr, "zerka capture: the capture plan is not whole: %s\n", why.c_str());
      return EXIT_BAD_INPUT;
    }
    for (const live::plan_entry& e : plans)
      if (!err) err = loader_->set_plan(e.nr, e.plan);
  }
  if (!err && child_.pid > 0) err = loader_->trace_tree(static_cast<uint32_t>(child_.pid));
  for (int32_t pid : o_.pids) {
    if (!err) err = loader_->trace_tree(static_cast<uint32_t>(pid));
    for (int32_t k : descendants(pid))
      if (!err) err = loader_->trace_tree(static_cast<uint32_t>(k));
  }
  loader_->set_process_records(live::process_records_for(applied_.tracepoints));
  if (!err)
    err = loader_->start(
        [this](int cpu, std::span<const std::byte> rec) {
          feeder_->play(static_cast<unsigned>(cpu), rec.data(), rec.size());
        },
        [this](int) { wake_.poke(); });
  if (err) {
    std::fprintf(stderr, "zerka capture: the BPF programs did not start: %s\n", loader_->why().c_str());
    return EXIT_USAGE;
  }
  return -1;
}

// Reads one batch (all: everything there is); the number of items read. A
// batch is what one flush writes: small enough that a slow output is not
// written to for long after a stop was asked.
uint64_t session::read_rings(bool all) {
  sim::run_as as(task_, 0);
  reader::read_item it;
  uint64_t n = 0;
  while ((all || n < READ_BATCH) && cons_->next(&it)) {
    ++n;
    const uint16_t cpu = static_cast<uint16_t>(it.cpu);
    if (it.kind != reader::read_kind::ring_corrupt && it.cpu >= 0) {
      if (read_count_.size() <= static_cast<size_t>(it.cpu)) read_count_.resize(static_cast<size_t>(it.cpu) + 1);
      ++read_count_[static_cast<size_t>(it.cpu)];
    }
    if (it.kind == reader::read_kind::event) {
      if (file_open_) file_.record(0, cpu, it.ev.record, it.ev.len);
      if (quiet_) continue;
      if (stop_signal())
        ++unprinted_;
      else
        order_.push(0, it.cpu, it.ev.record, it.ev.len, it.ev.ts);
      continue;
    }
    const bool corrupt = it.kind == reader::read_kind::ring_corrupt;
    bad_ = true;
    if (file_open_)
      file_.failure(corrupt ? reader::capfile::entry_kind::ring_corrupt : reader::capfile::entry_kind::bad_record, 0,
                    cpu, it.offset, it.why);
    if (pool_)
      pool_->failure(0, corrupt, it.cpu, it.offset, it.why);
    else
      out_->failure(0, corrupt, it.cpu, it.offset, it.why);
  }
  cons_->release();
  return n;
}

// Empties the engine's rings without keeping anything; the records skipped.
uint64_t session::skip_rings() {
  sim::run_as as(task_, 0);
  reader::read_item it;
  uint64_t n = 0;
  while (cons_->next(&it))
    if (it.kind != reader::read_kind::ring_corrupt) ++n;
  cons_->release();
  return n;
}

// Prints the records the reorder window has closed on (all: every one held),
// in time order. The window runs on the host's clock, so a quiet capture
// prints a record once its window passed, without waiting for a later one.
void session::print_in_order(bool all) {
  // After a stop signal nothing more is printed: a slow output would hold
  // the stop for as long as it takes to write what was read.
  const auto print = [this](size_t c, int cpu, const reader::decoded_event& ev) {
    if (!shown(o_, ev)) {
      if (pool_)
        pool_->observe(c, ev);
      else
        out_->observe(c, ev);
    } else if (stop_signal()) {
      ++unprinted_;
    } else if (pool_) {
      pool_->event(c, cpu, ev);
    } else {
      out_->event(c, cpu, ev);
    }
  };
  // Without -Z, -z, -P or a narrower -y every record is shown: its bytes go
  // to the printers as they are, decoded there.
  const bool every = o_.status == options::status_filter::all && o_.paths.empty() && !o_.calls_printed_only;
  const auto pass = [this](size_t c, int cpu, const uint8_t* rec, uint32_t len) {
    if (stop_signal())
      ++unprinted_;
    else
      pool_->event(c, cpu, rec, len);
  };
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const int64_t clock = static_cast<int64_t>(mono.tv_sec) * 1'000'000'000 + mono.tv_nsec + clock_offset_;
  const uint64_t now = all ? UINT64_MAX : clock > 0 ? static_cast<uint64_t>(clock) : 0;
  if (pool_ && every) {
    if (all) return order_.release_all_bytes(pass);
    return order_.release_bytes(now, pass);
  }
  if (all) return order_.release_all(print);
  order_.release(now, print);
}

void session::finish_counters() {
  sim::run_as as(task_, 0);
  const auto read_of = [](const void* ctx, int cpu) -> uint64_t {
    const auto& counts = *static_cast<const std::vector<uint64_t>*>(ctx);
    return static_cast<size_t>(cpu) < counts.size() ? counts[static_cast<size_t>(cpu)] : 0;
  };
  live_cmd::finish_counters(*cons_, read_of, &read_count_, out_.get(), file_open_ ? &file_ : nullptr, o_.stats, &losses_);
}

// The BPF side's counters and the mirror's: lines about the run with
// --stats, and a loss line (on standard error too) whenever a BPF ring buffer
// had no room or a record could not be played.
void session::print_bpf_stats() {
  const std::vector<zk_cpu_stats> s = loader_->stats();
  std::vector<uint64_t> lost(s.size());
  uint64_t nested = 0;
  for (size_t cpu = 0; cpu < s.size(); ++cpu) {
    if (o_.stats)
      note("bpf cpu " + std::to_string(cpu) + ": records " + std::to_string(s[cpu].records) + " bpf_lost " +
               std::to_string(s[cpu].lost) + " truncated " + std::to_string(s[cpu].truncated) + " bpf_nested " +
               std::to_string(s[cpu].nested),
           true);
    lost[cpu] = s[cpu].lost;
    nested += s[cpu].nested;
  }
  if (nested) {
    const std::string line = "lost " + std::to_string(nested) +
                             " events: a BPF program found every record scratch of its CPU held by programs it had "
                             "interrupted (bpf_nested)";
    loss_.push_back(line);
    if (file_open_) file_.note(0, line);
  }
  const live::feeder_stats f = feeder_->stats();
  const live::mirror_stats ms = mirror_->stats();
  if (o_.stats) note(mirror_->describe() + ", " + std::to_string(f.misplaced) + " in another CPU's ring", true);
  if (o_.stats && !proc_feed_->describe().empty()) note(proc_feed_->describe(), true);
  losses_.bpf = lost;
  uint64_t bad = 0, skipped = 0;
  for (const live::loader::ring_reads& r : loader_->reads()) {
    bad += r.bad;
    skipped += r.skipped_bytes;
  }
  if (bad) {
    const std::string line = "lost " + std::to_string(bad) +
                             " records: a BPF ring buffer's length word or a record's size was not one a record "
                             "can have (refused, and " + std::to_string(skipped) + " bytes after such a word skipped)";
    loss_.push_back(line);
    if (file_open_) file_.note(0, line);
  }
  if (ms.rejected || f.misplaced) {
    const std::string misplaced = f.misplaced ? ", " + std::to_string(f.misplaced) + " in another CPU's ring" : "";
    const std::string line = "lost " + std::to_string(ms.rejected + f.misplaced) +
                             " events: raw records that failed their checks (" + mirror_->describe() + misplaced +
                             ")";
    loss_.push_back(line);
    if (file_open_) file_.note(0, line);
  }
}

int session::run() {
  const int r = run_checked();
  // A file opened for a capture that never started is not left behind (it
  // would stand in the way of the next try).
  if (file_made_ && !file_open_) unlink(o_.capture_path.c_str());
  return r;
}

int session::run_checked() {
  // An output that cannot be written is told before anything loads.
  if (!o_.capture_path.empty() && !file_.open(o_.capture_path, o_.overwrite)) {
    const std::string why = output_error_text(errno);
    std::fprintf(stderr, "zerka capture: -o %s: %s\n", o_.capture_path.c_str(), why.c_str());
    return EXIT_USAGE;
  }
  // Only a file made here is removed again: never a device written to.
  file_made_ = file_.created();
  live::loader_config cfg;
  cfg.ring_bytes = o_.buffer_bytes;
  // The file the checks found is the one the programs are fitted to.
  if (const char* btf = std::getenv("ZERKA_KERNEL_BTF"); btf && *btf) cfg.btf_path = btf;
  live::open_result opened = live::loader::open(cfg);
  if (!opened.l) {
    std::fprintf(stderr, "zerka capture: the BPF programs did not load: %s\n", opened.why.c_str());
    return EXIT_USAGE;
  }
  loader_ = std::move(opened.l);
  if (int r = start_engine(); r >= 0) return r;
  // A generic event's call is named by this host's numbers.
  reader::print_options print = o_.print;
#if defined(ZERKA_TARGET_X86_64)
  print.native_name = syscall_name_x86_64;
#else
  print.native_name = syscall_name;
#endif
  print_ = print;
  // The trace goes to standard error, as strace's: standard output is the
  // command's.
  out_ = make_printer(stderr);
  quiet_ = !o_.capture_path.empty() && !o_.print_too && print.summary == reader::summary_mode::none;
  catch_stop_signals();
  std::string why;
  // Descendants the command leaves behind are zerka's to wait for (and to
  // reap): the capture follows them until they end too.
  if (!o_.cmd.empty()) prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (!o_.cmd.empty() && !start_stopped(o_.program, o_.cmd, !o_.leave_running, &child_, &why)) {
    std::fprintf(stderr, "zerka capture: %s: %s\n", o_.cmd[0].c_str(), why.c_str());
    return EXIT_USAGE;
  }
  if (int r = start_programs(); r >= 0) {
    abandon(&child_);
    return r;
  }
  // -y: what the processes had open before their first record, as the host
  // shows it (the command, stopped before its exec, has what zerka gave it).
  if (o_.print.fd_paths) {
    if (child_.pid > 0) seed_fds(fd_seeds_, child_.pid);
    for (int32_t pid : o_.pids) {
      seed_fds(fd_seeds_, pid);
      for (int32_t k : descendants(pid)) seed_fds(fd_seeds_, k);
    }
  }
  for (const fd_seed& f : fd_seeds_) f.apply(out_->fds(0));
  // The lines are made on threads of their own, unless nothing is printed.
  if (!quiet_) {
    std::vector<std::unique_ptr<reader::printer>> printers;
    for (unsigned k = 0; k < print_threads(); ++k) printers.push_back(make_printer(nullptr));
    pool_ = std::make_unique<reader::printer_pool>(std::move(printers), stderr, [this] { wake_.poke(); },
                                                   [] { return stop_signal() != 0; });
  }
  // The file's header is on disk once the programs run: whoever waits for
  // the capture to start can watch for it.
  if (!o_.capture_path.empty()) {
    reader::capfile::header h;
    h.cpus = loader_->ncpus();
    h.schema_version = PPM_SCHEMA_VERSION_WORD;
    h.ring_bytes = cons_->buffer_bytes();
    h.consumers.push_back({"capture", applied_});
    file_.write_header(h);
#if defined(ZERKA_TARGET_X86_64)
    file_.target("x86_64");
#else
    file_.target("aarch64");
#endif
    file_open_ = true;
    if (!file_.flush()) {
      file_failed();
      abandon(&child_);
      loader_->stop();
      return EXIT_BAD_INPUT;
    }
  }
  if (child_.pid > 0 && !release(&child_, &why)) {
    loader_->stop();
    int st = 0;
    reap(&child_, &st, true);
    std::fprintf(stderr, "zerka capture: %s: %s\n", o_.cmd[0].c_str(), why.c_str());
    return exit_status(st);
  }
  const bool command = child_.pid > 0;
  bool ended = false;  // the command and every descendant left to zerka
  bool print_failed = false;
  {
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_offset_ = (static_cast<int64_t>(real.tv_sec) - mono.tv_sec) * 1'000'000'000 + (real.tv_nsec - mono.tv_nsec);
  }
  while (!stop_signal() && !ended) {
    const uint64_t mark = wake_.mark();
    if (command) ended = reap_tree(&child_);
    const uint64_t n = read_rings(false);
    print_in_order(false);
    if (!flush_print()) {
      print_failed = true;
      break;
    }
    // A full disk stops the capture at once: whatever came after would be
    // lost anyway, and the run would seem to go on.
    if (file_open_ && !file_.flush()) {
      file_failed();
      break;
    }
    // A round that read less than a batch waits for more: records played
    // since it began, lines made, or the time the held records are due by.
    if (n < READ_BATCH) wake_.wait(mark, order_.held() || (pool_ && pool_->in_flight()) ? HELD_WAIT_MS : IDLE_WAIT_MS);
  }
  // Stopped before the command ended: it dies with the capture, unless
  // asked otherwise; its end is captured before the programs detach.
  if (command && !child_.ended && !o_.leave_running) kill_command(&child_);
  const std::vector<int32_t> left = command && !ended ? descendants(getpid()) : std::vector<int32_t>{};
  // What the rings still hold: the programs are detached first, so that
  // nothing more comes, then the BPF rings' readers play what they hold
  // and everything is read. After a
  // stop signal nothing more is printed (under a backlog and a slow output
  // that took many seconds), and without a file what is still in the rings
  // is counted rather than read; both are said.
  const bool keep_rest = ended || !stop_signal() || file_open_;
  loader_->stop(keep_rest);
  uint64_t skipped = 0;
  if (keep_rest)
    read_rings(true);
  else
    skipped = skip_rings();
  print_in_order(true);
  // Every line made and written, the first printer goes on with what is
  // printed about the run.
  if (pool_) {
    out_ = pool_->finish();
    unprinted_ += pool_->unwritten();
    pool_.reset();
  }
  if (child_.ended)
    note(o_.cmd[0] + " " + exit_text(child_.status) + (child_.killed ? " (the capture stopped before its end)" : ""));
  if (stop_signal()) {
    note(std::string("stopped by SIG") + sigabbrev_np(stop_signal()));
    uint64_t in_bpf = 0;
    for (const live::loader::ring_reads& r : loader_->reads()) in_bpf += r.left;
    if (in_bpf + skipped + unprinted_) {
      const std::string line = "the stop left " + std::to_string(in_bpf + skipped) + " records unread (" +
                               std::to_string(in_bpf) + " in the BPF ring buffers, " + std::to_string(skipped) +
                               " in the engine's rings) and " + std::to_string(unprinted_) + " read but not printed";
      loss_.push_back(line);
      if (file_open_) file_.note(0, line);
    }
  }
  print_bpf_stats();
  finish_counters();
  {
    // The rings' loss lines, in words with the option that keeps more,
    // before the mirror's.
    std::vector<std::string> lines = loss_lines(losses_, o_.buffer_bytes);
    for (const std::string& line : lines)
      if (file_open_) file_.note(0, line);
    loss_.insert(loss_.begin(), lines.begin(), lines.end());
  }
  // A command's status is zerka's, as strace gives it, unless zerka failed
  // or stopped it.
  int result = child_.ended && !child_.killed ? exit_status(child_.status) : EXIT_DONE;
  if (!out_->finish() || print_failed) {
    std::fprintf(stderr, "zerka capture: write error: %s%s\n", std::strerror(errno),
                 print_failed ? "; the capture stopped there" : "");
    result = EXIT_BAD_INPUT;
  }
  for (const std::string& line : loss_) std::fprintf(stderr, "%s\n", line.c_str());
  if (const uint64_t late = order_.late())
    std::fprintf(stderr, "%s\n", reader::late_line(late, order_.window_ns()).c_str());
  if (file_open_ && !file_.finish()) {
    if (!file_told_)
      std::fprintf(stderr, "zerka capture: -o %s: write error: %s\n", o_.capture_path.c_str(), std::strerror(errno));
    result = EXIT_BAD_INPUT;
  }
  if (file_told_) result = EXIT_BAD_INPUT;
  if (!left.empty()) tell_left_running(left);
  if (bad_) result = EXIT_BAD_INPUT;
  {
    sim::run_as as(task_, 0);
    cons_.reset();
  }
  feeder_.reset();
  mirror_.reset();
  sim::rmmod();
  return result;
}

}  // namespace

std::vector<live::plan_entry> capture_plans(uint32_t snaplen, bool dynsnaplen, std::string* why) {
  return live::build_plan_map(abi::syscall_table, SYSCALL_TABLE_SIZE, k_enter_event_calls,
                              plan_buffer_cap(snaplen, dynsnaplen), why, dynsnaplen);
}

void probe_kernel(live::kernel_facts* f) { live::probe_kernel(f); }

int run(const options& o) {
  session s(o);
  return s.run();
}

}  // namespace live_cmd
