// `zerka daemon` (live/daemon.h): the BPF programs, the mirror and the
// engine once, and a thread per connected consumer. A connection's thread
// runs as the consumer's own task of the simulated machine: the module keys
// its consumers by the opening task, so each connection has its own rings,
// settings and place under the module's consumer limit, and closing the
// connection is that consumer's last close. Whatever a consumer sends is
// checked (reader/daemon_wire.h) before it reaches the module; a consumer
// that breaks the protocol, stops reading or dies touches only its own
// state.
#include "live/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/plan.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/task.h"
#include "live/daemon_host.h"
#include "live/feeder.h"
#include "live/loader.h"
#include "live/mirror.h"
#include "live/process_feed.h"
#include "live/session.h"
#include "module/consumer.h"
#include "module/module.h"
#include "reader/daemon_wire.h"
#include "scenario/consumer_port.h"
#include "schema/uapi.h"

namespace live_daemon {

namespace {

// Exit statuses as every command gives them (tools/args.h).
constexpr int EXIT_DONE = 0, EXIT_FAILED = 1, EXIT_USAGE = 2;

// Consumers' tasks in the mirror: thread ids no host thread can have
// (above the kernel's pid limit), so no record is played as one.
constexpr int32_t FIRST_CONSUMER_TID = (1 << 22) + 16;
// The module's own ceiling: the 33rd consumer gets its error at open.
constexpr unsigned MAX_CONSUMERS = MAX_CONSUMER_IDS;
// Connections served at once: the consumers and as many more whose opens
// the module will refuse; past that a connect is refused at the greeting.
constexpr size_t MAX_CONNECTIONS = 2 * MAX_CONSUMERS;

std::string errno_text(int err) { return std::string(std::strerror(err < 0 ? -err : err)); }

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "zerka daemon: %s\n", line);
}

// What the consumers ask of the BPF side, together.
struct wants {
  std::bitset<512> calls;   // system calls of consumers with sys_enter or sys_exit on
  uint32_t tracepoints = 0;
  uint32_t snaplen = 0;     // the longest
  bool dynsnaplen = false;
  bool host = false;               // a consumer that asked for no tree: the whole host
  std::set<uint32_t> roots;        // the trees the others asked for
  bool operator==(const wants& o) const {
    return calls == o.calls && tracepoints == o.tracepoints && snaplen == o.snaplen && dynsnaplen == o.dynsnaplen &&
           host == o.host && roots == o.roots;
  }
};

struct connection {
  int sock = -1;
  uint32_t number = 0;  // in the log
  pid_t pid = 0;
  uid_t uid = 0;
  task_struct* task = nullptr;
  std::vector<uint32_t> roots;  // TRACE's processes (under the service's roots_mu_)
  std::thread th;
  std::atomic<bool> done{false};
};

class service {
 public:
  explicit service(const options& o) : o_(o) {}
  int run();

 private:
  int start_engine();
  void serve(connection* c);
  int refresh();
  int apply(const wants& w);
  int drain();
  task_struct* take_task();
  void give_task(task_struct* t);
  void accept_one(int lfd);

  const options& o_;
  std::unique_ptr<sim::machine> machine_;
  std::unique_ptr<live::loader> loader_;
  std::unique_ptr<live::mirror> mirror_;
  std::unique_ptr<live::process_feed> proc_feed_;
  std::unique_ptr<live::feeder> feeder_;
  unsigned devices_ = 0;
  uint64_t ring_bytes_ = 0;

  std::list<std::unique_ptr<connection>> conns_;  // the accepting thread's
  uint32_t next_number_ = 1;

  std::mutex tasks_mu_;
  std::vector<task_struct*> free_tasks_;
  int32_t next_tid_ = FIRST_CONSUMER_TID;

  int open_loader();

  std::mutex roots_mu_;
  std::map<const void*, std::vector<uint32_t>> roots_;  // by consumer task: the trees it asked for

  std::mutex union_mu_;  // the loader and what it was last given
  bool trees_ = false;         // the programs trace trees only (trace_tree was called since they traced the host)
  std::set<uint32_t> traced_;  // roots given to the loader for these trees
  wants applied_;
  bool running_ = false;
  bool plans_set_ = false;
  unsigned records_ = 0;  // the process records asked of the loader
};

task_struct* service::take_task() {
  std::lock_guard<std::mutex> g(tasks_mu_);
  if (!free_tasks_.empty()) {
    task_struct* t = free_tasks_.back();
    free_tasks_.pop_back();
    return t;
  }
  const int32_t tid = next_tid_++;
  return sim::create_task(tid, tid, "zerka-consumer");
}

// A task whose consumer is gone serves the next connection: the module
// knows it no more once its last device closed.
void service::give_task(task_struct* t) {
  std::lock_guard<std::mutex> g(tasks_mu_);
  free_tasks_.push_back(t);
}

// Opens and loads the programs, once. 0, or -1 with the reason logged.
int service::open_loader() {
  live::loader_config cfg;
  cfg.ring_bytes = o_.buffer_bytes;
  if (const char* btf = std::getenv("ZERKA_KERNEL_BTF"); btf && *btf) cfg.btf_path = btf;
  live::open_result opened = live::loader::open(cfg);
  if (!opened.l) {
    logf("the BPF programs did not load: %s", opened.why.c_str());
    return -1;
  }
  loader_ = std::move(opened.l);
  return 0;
}

int service::start_engine() {
  if (open_loader() != 0) return EXIT_USAGE;
  devices_ = loader_->ncpus();
  sim::machine_config mc;
  mc.possible_cpus = static_cast<int>(devices_);
  machine_ = std::make_unique<sim::machine>(mc);
  const std::string params =
      "g_buffer_bytes_dim=" + std::to_string(o_.buffer_bytes) + " max_consumers=" + std::to_string(MAX_CONSUMERS);
  if (int err = sim::insmod(g_zerka_module, params.c_str())) {
    logf("the engine did not start: the module did not load: %s", errno_text(err).c_str());
    return EXIT_FAILED;
  }
  ring_bytes_ = o_.buffer_bytes;
  mirror_ = std::make_unique<live::mirror>();
  proc_feed_ = std::make_unique<live::process_feed>(*mirror_);
  feeder_ = std::make_unique<live::feeder>(*mirror_, devices_);
  return -1;
}

// ---- What the BPF side captures

// Reads every consumer's settings from the module and gives the loader
// their union. Called after each change a consumer made; 0, or the
// loader's error, which the consumer whose change it was is answered.
int service::refresh() {
  wants w;
  std::lock_guard<std::mutex> rg(roots_mu_);
  mutex_lock(&g_consumer_mutex);
  capture_consumer* c;
  list_for_each_entry_rcu(c, &g_consumer_list, node) {
    const uint32_t tps = c->tracepoints_attached.load(std::memory_order_relaxed);
    w.tracepoints |= tps;
    if (tps) {
      const auto r = roots_.find(c->consumer_id);
      if (r == roots_.end() || r->second.empty())
        w.host = true;
      else
        w.roots.insert(r->second.begin(), r->second.end());
    }
    if (tps & ((1u << ::TP_SYS_ENTER) | (1u << ::TP_SYS_EXIT)))
      for (int k = 0; k < SYSCALL_MASK_WORDS; ++k) {
        const uint64_t word = c->syscalls_mask[k].load(std::memory_order_relaxed);
        for (int b = 0; b < 64; ++b)
          if (word >> b & 1) w.calls.set(static_cast<size_t>(k * 64 + b));
      }
    w.snaplen = std::max(w.snaplen, c->snaplen.load(std::memory_order_relaxed));
    w.dynsnaplen |= c->do_dynamic_snaplen.load(std::memory_order_relaxed) != 0;
  }
  mutex_unlock(&g_consumer_mutex);
  std::lock_guard<std::mutex> g(union_mu_);
  return apply(w);
}

// The loader follows the union in place, under the consumers reading: the
// mask, the plans and the trees in the programs' maps, the process records
// by attaching or detaching their programs alone (live/loader.h). The
// programs are stopped only once no consumer asks for anything, so no
// consumer's change leaves a gap in another's capture. 0, or the first
// error: the capture is then short of what was asked, and the caller tells
// the consumer that asked.
int service::apply(const wants& w) {
  if (running_ && w == applied_) return 0;
  if (!w.tracepoints) {
    if (running_) loader_->stop(true);
    running_ = false;
    // No one reads: the tree is forgotten, and the next start traces what
    // is asked then.
    loader_->trace_host();
    trees_ = false;
    traced_.clear();
    applied_ = w;
    if (o_.verbose) logf("no consumer asks for anything: the programs are detached");
    return 0;
  }
  std::vector<uint8_t> mask(live::NR_MAX, 0);
  for (size_t nr = 0; nr < w.calls.size(); ++nr) mask[nr] = w.calls.test(nr);
  int err = 0;
  if (!running_ || w.calls != applied_.calls) err = loader_->set_mask(mask);
  if (!err && (!plans_set_ || w.snaplen != applied_.snaplen || w.dynsnaplen != applied_.dynsnaplen)) {
    std::string why;
    const std::vector<live::plan_entry> plans = live_cmd::capture_plans(w.snaplen, w.dynsnaplen, &why);
    if (plans.empty() && !why.empty()) logf("the capture plan is not whole: %s", why.c_str());
    for (const live::plan_entry& e : plans)
      if (!err) err = loader_->set_plan(e.nr, e.plan);
    plans_set_ = !err;
  }
  if (w.host) {
    // The whole host at once: the tree switch turned off.
    if (trees_) loader_->trace_host();
    trees_ = false;
  } else if (!running_ || trees_) {
    for (uint32_t root : w.roots) {
      if (traced_.count(root)) continue;
      // What the process forked already, then the process: the programs
      // follow their forks from now on.
      if (!err) err = mark_tree(root, descendants, [this](uint32_t tgid) { return loader_->trace_tree(tgid); });
      traced_.insert(root);
      trees_ = true;
    }
  }
  // Otherwise the whole host was asked for while the programs ran: they
  // trace it until they stop. The tree they no longer followed meanwhile
  // would miss the forks made in it, and a new child's first events with
  // them.
  if (err) logf("the programs' maps could not be set: %s", errno_text(err).c_str());
  const unsigned records = live::process_records_for(w.tracepoints);
  if (running_) {
    if (records != records_) {
      const auto t0 = std::chrono::steady_clock::now();
      const int rerr = loader_->set_process_records(records);
      if (o_.verbose)
        logf("process records 0x%x (were 0x%x) in %.2f ms", records, records_,
             std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      records_ = records;
      if (rerr) {
        // Some of them attached, some not: the next change sets them
        // again whatever they are then.
        logf("%s", loader_->why().c_str());
        records_ = ~0u;
        if (!err) err = rerr;
      }
    }
  } else {
    (void)loader_->set_process_records(records);
    records_ = records;
    err = loader_->start([this](int cpu, std::span<const std::byte> rec) {
      feeder_->play(static_cast<unsigned>(cpu), rec.data(), rec.size());
    });
    if (err) {
      logf("the BPF programs did not start: %s", loader_->why().c_str());
      applied_ = w;
      return err;
    }
    running_ = true;
  }
  applied_ = w;
  if (o_.verbose)
    logf("capturing %zu system calls, tracepoints 0x%x, snapshot length %u%s, %s", w.calls.count(), w.tracepoints,
         w.snaplen, w.dynsnaplen ? " (dynamic)" : "",
         trees_ ? (std::to_string(traced_.size()) + " process trees").c_str() : "the whole host");
  return err;
}

// A consumer's drain mark: every record the programs committed before it
// has been played (the engine's rings hold it) once each CPU's reader has
// made a whole pass begun after it, two passes on from now; a pass lasts at
// most the readers' poll time. The programs keep running meanwhile.
int service::drain() {
  std::lock_guard<std::mutex> g(union_mu_);
  if (!running_) return 0;  // stopped: the stop played what the rings held
  std::vector<uint64_t> mark(devices_);
  for (unsigned cpu = 0; cpu < devices_; ++cpu) mark[cpu] = loader_->reader_passes(static_cast<int>(cpu)) + 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (unsigned cpu = 0; cpu < devices_; ++cpu)
    while (loader_->reader_passes(static_cast<int>(cpu)) < mark[cpu]) {
      if (std::chrono::steady_clock::now() > deadline) return -ETIMEDOUT;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  return 0;
}

void service::serve(connection* c) {
  // Signals are the main thread's.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  c->task = take_task();
  live::consumer_host h;
  h.devices = devices_;
  h.ring_bytes = ring_bytes_;
  h.number = c->number;
  h.verbose = o_.verbose;
  h.changed = [this] { return refresh(); };
  h.trace = [this, c](uint32_t tgid) {
    {
      std::lock_guard<std::mutex> g(roots_mu_);
      c->roots.push_back(tgid);
      roots_[c->task] = c->roots;
    }
    return refresh();
  };
  h.drain = [this] { return drain(); };
  h.leaving = [this, c] {
    std::lock_guard<std::mutex> g(roots_mu_);
    roots_.erase(c->task);
  };
  live::serve_consumer(h, c->sock, c->task);
  give_task(c->task);
  c->task = nullptr;
  logf("consumer %u (pid %d) left", c->number, static_cast<int>(c->pid));
  c->done.store(true, std::memory_order_release);
}

void service::accept_one(int lfd) {
  namespace wire = reader::wire;
  const int s = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) return;
  ucred cred{};
  socklen_t len = sizeof cred;
  wire::hello hi{};
  hi.version = wire::VERSION;
  std::string why;
  if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    hi.status = -EACCES;
    why = "the connection's credentials could not be read";
  } else if (why = refusal_for(cred.uid); !why.empty()) {
    hi.status = -EACCES;
  } else if (conns_.size() >= MAX_CONNECTIONS) {
    hi.status = -EBUSY;
    why = std::to_string(MAX_CONNECTIONS) + " connections are served already";
  }
  if (hi.status) {
    std::snprintf(hi.text, sizeof hi.text, "zerka daemon: %s", why.c_str());
    logf("refused pid %d uid %u: %s", static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid), why.c_str());
    wire::send_msg(s, wire::HELLO, 0, &hi, sizeof hi, nullptr, 0);
    ::close(s);
    return;
  }
  // A consumer that stops reading its socket blocks only its own thread.
  auto c = std::make_unique<connection>();
  c->sock = s;
  c->number = next_number_++;
  c->pid = cred.pid;
  c->uid = cred.uid;
  hi.devices = devices_;
  hi.buffer_bytes = ring_bytes_;
  if (wire::send_msg(s, wire::HELLO, 0, &hi, sizeof hi, nullptr, 0) != 0) {
    ::close(s);
    return;
  }
  logf("consumer %u (pid %d) connected", c->number, static_cast<int>(c->pid));
  connection* raw = c.get();
  c->th = std::thread([this, raw] { serve(raw); });
  conns_.push_back(std::move(c));
}

int service::run() {
  if (int r = start_engine(); r >= 0) return r;
  std::string why;
  const int lfd = listen_socket(o_.socket_path, &why);
  if (lfd < 0) {
    logf("%s", why.c_str());
    sim::rmmod();
    return EXIT_USAGE;
  }
  struct stat mine{};
  fstat(lfd, &mine);
  struct stat node{};
  lstat(o_.socket_path.c_str(), &node);
  live_cmd::catch_stop_signals();
  logf("serving %s (%u CPUs, rings of %llu bytes, up to %u consumers)", o_.socket_path.c_str(), devices_,
       static_cast<unsigned long long>(ring_bytes_), MAX_CONSUMERS);
  while (!live_cmd::stop_signal()) {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) accept_one(lfd);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done.load(std::memory_order_acquire)) {
        (*it)->th.join();
        ::close((*it)->sock);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  logf("stopped by SIG%s", sigabbrev_np(live_cmd::stop_signal()));
  ::close(lfd);
  // The socket is removed only while it is still the one this daemon made.
  struct stat now{};
  if (lstat(o_.socket_path.c_str(), &now) == 0 && now.st_ino == node.st_ino && now.st_dev == node.st_dev)
    unlink(o_.socket_path.c_str());
  for (auto& c : conns_) shutdown(c->sock, SHUT_RDWR);
  for (auto& c : conns_) {
    c->th.join();
    ::close(c->sock);
  }
  conns_.clear();
  {
    std::lock_guard<std::mutex> g(union_mu_);
    if (running_) loader_->stop(true);
    running_ = false;
  }
  feeder_.reset();
  proc_feed_.reset();
  mirror_.reset();
  sim::rmmod();
  return EXIT_DONE;
}

}  // namespace

int run(const options& o) {
  // A service starts with its standard descriptors alone: whatever its
  // starter left open is closed, so every descriptor above 2 is one the
  // daemon opened itself, close-on-exec.
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
    for (int fd = 3; fd < 65536; ++fd) ::close(fd);
  service s(o);
  return s.run();
}

}  // namespace live_daemon
