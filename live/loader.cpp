// The loader on libbpf: opening and attaching the programs, the privilege
// and kernel checks made before (probe_kernel), the maps as the loader's
// calls fill them, one reader thread per CPU ring, and libbpf's own log kept
// for the error a failed load reports.
#include "live/loader.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <span>

#include "live/plan_map.h"
#include "live/ring_read.h"
#include "zerka.skel.h"

namespace live {

static_assert(sizeof(zk_record_header) % 8 == 0 && sizeof(zk_region) == 16 && sizeof(zk_fd_fact) % 8 == 0);
static_assert(sizeof(zk_plan) == 8 + ZK_PLAN_MAX_ITEMS * sizeof(zk_plan_item) && sizeof(zk_plan_item) == 16);
static_assert(sizeof(zk_cpu_stats) == 40);

namespace {

// libbpf speaks through one global print function; while a load runs its
// lines are kept, so a refusal can quote the verifier's last words.
std::mutex g_log_mu;
// Guarded by g_log_mu and holds at most LOG_KEEP lines; the oldest go first, since the end of the
// log is what gets quoted.
std::deque<std::string> g_log;
constexpr size_t LOG_KEEP = 400;

// Formats twice: once with no buffer to learn the length, then into a string of that size. The
// first pass uses up its argument list, hence the copy. One message may hold many lines, as a
// verifier log does, so it is split and the limit counts lines.
int keep_libbpf_line(enum libbpf_print_level level, const char* fmt, va_list ap) {
  if (level == LIBBPF_DEBUG) return 0;
  va_list again;
  va_copy(again, ap);
  const int n = vsnprintf(nullptr, 0, fmt, again);
  va_end(again);
  if (n <= 0) return 0;
  std::string buf(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(buf.data(), buf.size(), fmt, ap);
  // Drops the byte that was added for vsnprintf's terminating NUL.
  buf.resize(static_cast<size_t>(n));
  std::lock_guard lk(g_log_mu);
  std::istringstream lines(buf);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    g_log.push_back(line);
    if (g_log.size() > LOG_KEEP) g_log.pop_front();
  }
  return 0;
}

// Joins the newest n lines, each indented and ended by a newline. With 400 lines kept and n = 12
// it starts at index 388; with fewer than n it takes them all.
std::string last_log_lines(size_t n) {
  std::lock_guard lk(g_log_mu);
  std::string out;
  const size_t from = g_log.size() > n ? g_log.size() - n : 0;
  for (size_t i = from; i < g_log.size(); ++i) out += "  " + g_log[i] + "\n";
  return out;
}

bool has_cap(uint64_t caps, int bit) { return (caps >> bit) & 1; }

uint64_t now_ns(clockid_t clk) {
  timespec ts{};
  clock_gettime(clk, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

constexpr const char* BTF_PATH = "/sys/kernel/btf/vmlinux";

// One CPU's ring, read in place. The reader tells how far it has read once
// per batch (and every RELEASE_EVERY bytes of a long one), not after each
// record: the programs writing on that CPU look at that position at every
// reservation, and a line another CPU keeps writing is a miss each time.
class ring_reader {
 public:
  static constexpr uint64_t RELEASE_EVERY = 1u << 20;

  // The ring of map fd, of `bytes` data bytes; null with errno set.
  static std::unique_ptr<ring_reader> open(int fd, size_t bytes) {
    auto r = std::unique_ptr<ring_reader>(new ring_reader());
    r->page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    r->bytes_ = bytes;
    void* c = mmap(nullptr, r->page_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (c == MAP_FAILED) return nullptr;
    r->cons_ = static_cast<uint8_t*>(c);
    // The data is mapped twice in a row: a record that wraps reads whole.
    void* p = mmap(nullptr, r->page_ + 2 * bytes, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(r->page_));
    if (p == MAP_FAILED) return nullptr;
    r->prod_ = static_cast<uint8_t*>(p);
    r->ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (r->ep_ < 0) return nullptr;
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (epoll_ctl(r->ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return nullptr;
    // A stop wakes the reader at once rather than at its next time-out.
    r->stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (r->stop_ < 0 || epoll_ctl(r->ep_, EPOLL_CTL_ADD, r->stop_, &ev) != 0) return nullptr;
    return r;
  }

  ~ring_reader() {
    if (stop_ >= 0) close(stop_);
    if (ep_ >= 0) close(ep_);
    if (prod_) munmap(prod_, page_ + 2 * bytes_);
    if (cons_) munmap(cons_, page_);
  }

  void wake() {
    const uint64_t one = 1;
    ssize_t n = write(stop_, &one, sizeof one);
    (void)n;
  }

  // Waits up to ms for a wake-up; <0 on an error other than a signal.
  int wait(int ms) {
    // A timeout and an interrupting signal both return 0: the caller drains after each wait
    // anyway, so it need not tell them apart.
    epoll_event ev{};
    const int n = epoll_wait(ep_, &ev, 1, ms);
    return n < 0 && errno != EINTR ? -errno : 0;
  }

  // Hands every committed record to fn, in order (see drain_ring).
  template <class F>
  void drain(F&& fn) {
    const ring_view v{reinterpret_cast<uint64_t*>(cons_), reinterpret_cast<const uint64_t*>(prod_), prod_ + page_,
                      bytes_};
    drain_ring(v, RELEASE_EVERY, &tally, fn);
  }

  ring_tally tally;  // the reader thread's own

 private:
  ring_reader() = default;
  size_t page_ = 0, bytes_ = 0;
  uint8_t* cons_ = nullptr;
  uint8_t* prod_ = nullptr;
  int ep_ = -1;
  int stop_ = -1;  // an eventfd the stop writes
};

}  // namespace

// Returns an empty string when nothing is missing. CAP_SYS_ADMIN stands in for both of the others.
// If the status file cannot be read the set stays 0, and both are reported as lacking.
std::string missing_privilege() {
  // The effective set, as /proc reports it (hex).
  std::ifstream in("/proc/self/status");
  uint64_t eff = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("CapEff:", 0) == 0) eff = std::stoull(line.substr(7), nullptr, 16);
  }
  constexpr int CAP_SYS_ADMIN_BIT = 21, CAP_PERFMON_BIT = 38, CAP_BPF_BIT = 39;
  const bool admin = has_cap(eff, CAP_SYS_ADMIN_BIT);
  std::string missing;
  if (!admin && !has_cap(eff, CAP_BPF_BIT)) missing = "CAP_BPF";
  if (!admin && !has_cap(eff, CAP_PERFMON_BIT)) missing += missing.empty() ? "CAP_PERFMON" : " and CAP_PERFMON";
  if (missing.empty()) return {};
  return "live capture needs root, or CAP_BPF and CAP_PERFMON: this process lacks " + missing;
}

void probe_kernel(kernel_facts* f) {
  // libbpf's complaints (no kernel BTF, ...) are kept, not printed.
  libbpf_set_print(keep_libbpf_line);
  const int rb = libbpf_probe_bpf_map_type(BPF_MAP_TYPE_RINGBUF, nullptr);
  if (rb == 1)
    f->ringbuf = probed::yes;
  else if (rb == 0)
    f->ringbuf = probed::no;
  else if (rb == -EPERM)
    f->refused_errno = EPERM;
  btf* vmlinux = btf__load_vmlinux_btf();
  if (!vmlinux) return;
  const int enter = btf__find_by_name_kind(vmlinux, "btf_trace_sys_enter", BTF_KIND_TYPEDEF);
  const int exit = btf__find_by_name_kind(vmlinux, "btf_trace_sys_exit", BTF_KIND_TYPEDEF);
  btf__free(vmlinux);
  f->syscall_tracepoints = enter > 0 && exit > 0 ? probed::yes : probed::no;
  if (enter <= 0) return;
  // libbpf's own probe of tracing programs names no attach point, which
  // every kernel refuses: this one attaches to sys_enter, as the programs do.
  const bpf_insn insns[] = {
      {.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = BPF_REG_0, .src_reg = 0, .off = 0, .imm = 0},
      {.code = BPF_JMP | BPF_EXIT, .dst_reg = 0, .src_reg = 0, .off = 0, .imm = 0},
  };
  LIBBPF_OPTS(bpf_prog_load_opts, opts, .expected_attach_type = BPF_TRACE_RAW_TP,
              .attach_btf_id = static_cast<__u32>(enter));
  const int fd = bpf_prog_load(BPF_PROG_TYPE_TRACING, "zk_probe", "GPL", insns, 2, &opts);
  if (fd >= 0) {
    close(fd);
    f->tp_btf = probed::yes;
  } else if (errno == EPERM) {
    f->refused_errno = EPERM;
  } else if (errno == EINVAL || errno == E2BIG || errno == EOPNOTSUPP) {
    // A kernel without the type or its attach point refuses the attributes.
    f->tp_btf = probed::no;
  }
}

struct loader::impl {
  zerka_bpf* skel = nullptr;
  std::vector<int> ring_fds;
  std::vector<std::unique_ptr<ring_reader>> rings;
  std::vector<uint8_t> wanted;  // by host number, as set_mask last said
  std::vector<zk_plan> plans;   // by host number, as set_plan last gave them
  std::vector<bpf_link*> links;  // the tracepoints' programs
  // The process records' programs, by the place of their bit
  // (process_record_bits); null while detached.
  bpf_link* record_links[5] = {};

  ~impl() {
    for (bpf_link* l : links) bpf_link__destroy(l);
    for (bpf_link* l : record_links) bpf_link__destroy(l);
    rings.clear();
    for (int fd : ring_fds) close(fd);
    zerka_bpf__destroy(skel);
  }
};

open_result loader::open(const loader_config& cfg) {
  open_result res;
  if (std::string why = missing_privilege(); !why.empty()) {
    res.kind = failure::privilege;
    res.why = why;
    return res;
  }
  const std::string btf_path = cfg.btf_path.empty() ? BTF_PATH : cfg.btf_path;
  if (access(btf_path.c_str(), R_OK) != 0) {
    res.kind = failure::btf;
    res.why = "live capture needs a kernel with BTF: " + btf_path + " is missing (" + std::strerror(errno) + ")";
    return res;
  }
  if (cfg.ring_bytes < 4096 || (cfg.ring_bytes & (cfg.ring_bytes - 1)) != 0) {
    res.kind = failure::other;
    res.why = "the ring size must be a power of two of at least 4096 bytes";
    return res;
  }
  libbpf_set_print(keep_libbpf_line);
  {
    std::lock_guard lk(g_log_mu);
    g_log.clear();
  }
  std::unique_ptr<loader> l(new loader);
  l->cfg_ = cfg;
  l->impl_ = std::make_unique<impl>();
  l->impl_->wanted.assign(NR_MAX, 0);
  l->impl_->plans.assign(NR_MAX, zk_plan{});
  const int ncpus = libbpf_num_possible_cpus();
  if (ncpus <= 0) {
    res.kind = failure::other;
    res.why = "cannot count the possible CPUs";
    return res;
  }
  l->ncpus_ = static_cast<unsigned>(ncpus);
  LIBBPF_OPTS(bpf_object_open_opts, open_opts, .btf_custom_path = cfg.btf_path.empty() ? nullptr : cfg.btf_path.c_str());
  zerka_bpf* skel = zerka_bpf__open_opts(&open_opts);
  if (!skel) {
    res.kind = failure::other;
    res.why = "cannot open the BPF programs: " + std::string(std::strerror(errno)) + "\n" + last_log_lines(12);
    return res;
  }
  l->impl_->skel = skel;
  skel->rodata->zk_self_tgid = static_cast<uint32_t>(getpid());
  skel->rodata->zk_floor = cfg.floor ? 1 : 0;
  skel->rodata->zk_wake_every = cfg.wake_every;
  skel->rodata->zk_wake_bytes = static_cast<uint64_t>(cfg.ring_bytes) * cfg.wake_percent / 100;
  bpf_map__set_max_entries(skel->maps.zk_rings, l->ncpus_);
  bpf_map__set_max_entries(skel->maps.zk_scratches, l->ncpus_ * ZK_SCRATCH_SLOTS);
  bpf_map__set_max_entries(skel->maps.zk_threads, cfg.thread_slots ? cfg.thread_slots : 1);
  if (int err = zerka_bpf__load(skel); err != 0) {
    res.kind = failure::rejected;
    res.why = "the kernel refused the BPF programs (" + std::string(std::strerror(-err)) +
              "); the verifier's last lines:\n" + last_log_lines(12);
    return res;
  }
  for (unsigned cpu = 0; cpu < l->ncpus_; ++cpu) {
    const int fd = bpf_map_create(BPF_MAP_TYPE_RINGBUF, "zk_ring", 0, 0, cfg.ring_bytes, nullptr);
    if (fd < 0) {
      res.kind = failure::other;
      res.why = "cannot make the ring of CPU " + std::to_string(cpu) + ": " + std::strerror(errno);
      return res;
    }
    l->impl_->ring_fds.push_back(fd);
    if (bpf_map_update_elem(bpf_map__fd(skel->maps.zk_rings), &cpu, &fd, BPF_ANY) != 0) {
      res.kind = failure::rejected;
      res.why = "cannot install the ring of CPU " + std::to_string(cpu) + ": " + std::strerror(errno);
      return res;
    }
  }
  skel->bss->zk_realtime_offset = now_ns(CLOCK_REALTIME) - now_ns(CLOCK_MONOTONIC);
  res.l = std::move(l);
  return res;
}

loader::~loader() { stop(); }

// The map's entry for nr: the plan given (none: the header alone) with
// its flags composed for the mask (live/plan_map.h).
int loader::write_plan(uint32_t nr) {
  const zk_plan& given = impl_->plans[nr];
  const zk_plan p = compose_plan(nr, given, rows_of(given), impl_->wanted[nr] != 0);
  if (bpf_map_update_elem(bpf_map__fd(impl_->skel->maps.zk_plans), &nr, &p, BPF_ANY) != 0) return -errno;
  return 0;
}

int loader::set_mask(std::span<const uint8_t> wanted) {
  for (uint32_t nr = 0; nr < NR_MAX; ++nr) {
    impl_->wanted[nr] = nr < wanted.size() && wanted[nr];
    if (int err = write_plan(nr)) return err;
  }
  return 0;
}

int loader::set_plan(uint32_t nr, const zk_plan& plan) {
  if (nr >= NR_MAX || plan.nitems > ZK_PLAN_MAX_ITEMS) return -EINVAL;
  impl_->plans[nr] = plan;
  return write_plan(nr);
}

namespace {

struct attachment {
  unsigned bit;
  bpf_program* prog;
  const char* name;
};

}  // namespace

// Attaches the program of each kind in bits not attached yet, then has the
// programs write the kinds attached; then detaches each kind no longer in
// bits, after they stopped writing it. A kind left as it was is not
// touched, so its records go on without a gap.
int loader::attach_records(unsigned bits) {
  const attachment progs[] = {
      {PR_FORK, impl_->skel->progs.zk_proc_fork, "sched_process_fork"},
      {PR_EXEC, impl_->skel->progs.zk_proc_exec, "sched_process_exec"},
      {PR_EXIT, impl_->skel->progs.zk_proc_exit, "sched_process_exit"},
      {PR_SWITCH, impl_->skel->progs.zk_proc_switch, "sched_switch"},
      {PR_SIGNAL, impl_->skel->progs.zk_proc_signal, "signal_deliver"},
  };
  static_assert(PR_ALL == (1u << sizeof(impl::record_links) / sizeof(bpf_link*)) - 1);
  int err = 0;
  unsigned attached = 0;
  for (const attachment& p : progs) {
    bpf_link*& link = impl_->record_links[__builtin_ctz(p.bit)];
    if ((bits & p.bit) && !link) {
      link = bpf_program__attach(p.prog);
      if (!link && !err) {
        err = -errno;
        why_ = std::string("cannot attach to ") + p.name + ": " + std::strerror(-err);
      }
    }
    if ((bits & p.bit) && link) attached |= p.bit;
  }
  std::atomic_ref<uint32_t>(impl_->skel->bss->zk_proc_records).store(attached, std::memory_order_release);
  for (const attachment& p : progs) {
    bpf_link*& link = impl_->record_links[__builtin_ctz(p.bit)];
    if (!(bits & p.bit) && link) {
      bpf_link__destroy(link);
      link = nullptr;
    }
  }
  return err;
}

int loader::set_process_records(unsigned bits) {
  cfg_.process_records = bits & PR_ALL;
  return started_ ? attach_records(cfg_.process_records) : 0;
}

int loader::trace_tree(uint32_t tgid) {
  constexpr size_t words = sizeof(impl_->skel->bss->zk_tree_bits) / sizeof(impl_->skel->bss->zk_tree_bits[0]);
  // One bit per process id, 64 to a word: id 130 is bit 2 of word 2. Ids beyond the bitmap are
  // refused here, and traced() answers false for them.
  if (tgid / 64 >= words) return -EINVAL;
  // The programs share this memory and may be changing other bits of the same word, so the bit is
  // set with an atomic OR and not a plain read and write.
  std::atomic_ref<__u64>(impl_->skel->bss->zk_tree_bits[tgid / 64])
      .fetch_or(__u64{1} << (tgid % 64), std::memory_order_relaxed);
  // The bit is set before the programs start looking for it.
  std::atomic_ref<uint32_t>(impl_->skel->bss->zk_tree_on).store(1, std::memory_order_release);
  return 0;
}

void loader::trace_host() {
  std::atomic_ref<uint32_t>(impl_->skel->bss->zk_tree_on).store(0, std::memory_order_release);
  if (!started_) std::memset(impl_->skel->bss->zk_tree_bits, 0, sizeof impl_->skel->bss->zk_tree_bits);
}

bool loader::traced(uint32_t tgid) const {
  constexpr size_t words = sizeof(impl_->skel->bss->zk_tree_bits) / sizeof(impl_->skel->bss->zk_tree_bits[0]);
  if (tgid / 64 >= words) return false;
  const __u64 w = std::atomic_ref<__u64>(impl_->skel->bss->zk_tree_bits[tgid / 64]).load(std::memory_order_relaxed);
  return (w >> (tgid % 64)) & 1;
}

void loader::reader_loop(int cpu) {
  ring_reader& rb = *impl_->rings[static_cast<size_t>(cpu)];
  auto hand = [this, cpu](std::span<const std::byte> rec) { fn_(cpu, rec); };
  while (!stopping_.load(std::memory_order_acquire)) {
    // Records written without a wake-up are read when the wait times out.
    const int err = rb.wait(cfg_.poll_ms);
    const uint64_t before = rb.tally.records;
    rb.drain(hand);
    if (drained_ && rb.tally.records != before) drained_(cpu);
    passes_[static_cast<size_t>(cpu)].fetch_add(1, std::memory_order_release);
    if (err < 0) break;
  }
  if (!discard_.load(std::memory_order_acquire)) return rb.drain(hand);
  // A stop that keeps nothing more only counts what the ring still holds.
  const uint64_t before = rb.tally.records;
  rb.drain([](std::span<const std::byte>) {});
  reads_[static_cast<size_t>(cpu)].left += rb.tally.records - before;
  rb.tally.records = before;
}

uint64_t loader::reader_passes(int cpu) const {
  if (!passes_ || cpu < 0 || static_cast<unsigned>(cpu) >= ncpus_) return 0;
  return passes_[static_cast<size_t>(cpu)].load(std::memory_order_acquire);
}

int loader::start(record_fn fn, drained_fn drained) {
  if (started_) return -EBUSY;
  if (!passes_) {
    passes_ = std::make_unique<std::atomic<uint64_t>[]>(ncpus_);
    for (unsigned c = 0; c < ncpus_; ++c) passes_[c].store(0, std::memory_order_relaxed);
  }
  fn_ = std::move(fn);
  drained_ = std::move(drained);
  for (unsigned cpu = 0; cpu < ncpus_; ++cpu) {
    std::unique_ptr<ring_reader> rb = ring_reader::open(impl_->ring_fds[cpu], cfg_.ring_bytes);
    if (!rb) {
      const int err = errno;
      why_ = "cannot read the ring of CPU " + std::to_string(cpu) + ": " + std::strerror(err);
      impl_->rings.clear();
      return -err;
    }
    impl_->rings.push_back(std::move(rb));
  }
  started_ = true;
  reads_.resize(ncpus_);
  stopping_.store(false);
  for (unsigned cpu = 0; cpu < ncpus_; ++cpu) readers_.emplace_back([this, cpu] { reader_loop(static_cast<int>(cpu)); });

  const attachment progs[] = {
      // The tree grows before any call of a new child is filtered by it.
      {TP_PROCESS_FORK, impl_->skel->progs.zk_process_fork, "sched_process_fork"},
      {TP_PROCESS_EXIT, impl_->skel->progs.zk_process_exit, "sched_process_exit"},
      {TP_SYS_EXIT, impl_->skel->progs.zk_sys_exit, "sys_exit"},
      {TP_SYS_ENTER, impl_->skel->progs.zk_sys_enter, "sys_enter"},
  };
  // The process records first, as before the programs that fill the tree;
  // on a failure everything is detached again.
  if (int err = attach_records(cfg_.process_records)) {
    stop();
    return err;
  }
  for (const attachment& p : progs) {
    if (!(cfg_.tracepoints & p.bit)) continue;
    bpf_link* link = bpf_program__attach(p.prog);
    if (!link) {
      const int err = errno;
      why_ = std::string("cannot attach to ") + p.name + ": " + std::strerror(err);
      stop();
      return -err;
    }
    impl_->links.push_back(link);
  }
  return 0;
}

void loader::stop(bool keep_rest) {
  if (!impl_) return;
  for (bpf_link* l : impl_->links) bpf_link__destroy(l);
  impl_->links.clear();
  for (bpf_link*& l : impl_->record_links) {
    bpf_link__destroy(l);
    l = nullptr;
  }
  discard_.store(!keep_rest, std::memory_order_release);
  stopping_.store(true, std::memory_order_release);
  for (const auto& rb : impl_->rings)
    if (rb) rb->wake();
  for (std::thread& t : readers_) t.join();
  readers_.clear();
  for (size_t cpu = 0; cpu < impl_->rings.size(); ++cpu) {
    reads_[cpu].records += impl_->rings[cpu]->tally.records;
    reads_[cpu].bad += impl_->rings[cpu]->tally.bad;
    reads_[cpu].skipped_bytes += impl_->rings[cpu]->tally.skipped_bytes;
  }
  impl_->rings.clear();
  started_ = false;
}

// A per-CPU lookup fills one value for each possible CPU, each rounded up to 8 bytes; zk_cpu_stats
// is 32 bytes, so the vector matches that layout exactly. If the lookup fails, every CPU reads as
// zeros.
std::vector<zk_cpu_stats> loader::stats() const {
  std::vector<zk_cpu_stats> out(ncpus_);
  const uint32_t zero = 0;
  if (bpf_map_lookup_elem(bpf_map__fd(impl_->skel->maps.zk_stats), &zero, out.data()) != 0) out.assign(ncpus_, {});
  return out;
}

}  // namespace live
