// Playing raw records in the simulated machine: the checks, the mirrored
// tasks by thread id, their pid namespaces by inode number, and one event per
// record.
#include "live/mirror.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/sim/events.h"
#include "live/facts_proc.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/mirrored_task.h"
#include "kernel/sim/pid.h"
#include "kernel/sim/proc.h"
#include "kernel/proc.h"
#include "kernel/tasks.h"
#include "kernel/target.h"

namespace live {
ZERKA_TARGET_BEGIN

namespace {

constexpr size_t HEADER = sizeof(zk_record_header);
constexpr size_t REGION = sizeof(zk_region);
// The walk below keeps every entry 8-aligned within the record (the
// descriptor facts' own sizes are checked with them, kernel/sim/mirrored_task.h).
static_assert(HEADER % 8 == 0 && REGION % 8 == 0);

// Records are read with memcpy: the bytes handed over need not be aligned.
template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Copies out one member, so a descriptor fact with its path buffer is not copied whole. It tests
// no bounds: the whole struct must already be known to lie within the record.
#define ZK_FIELD(p, type, member) load<decltype(type::member)>((p) + offsetof(type, member))

// Rounds up to the next multiple of 8: 13 becomes 20 & ~7 = 16, while 0 and 16 stay as they are.
constexpr size_t pad8(size_t n) { return (n + 7) & ~size_t{7}; }

// A switch away from a CPU's idle task.
bool idle_switch(const zk_record_header& h) {
  return h.kind == ZK_REC_SWITCH && h.tid == 0 && h.pid == 0 && h.ppid == 0 && h.pidns_level == 0;
}

// The programs read every level the kernel makes.
static_assert(ZK_PIDNS_LEVEL_MAX == MAX_PID_NS_LEVEL);

}  // namespace

const char* fault_name(record_fault f) {
  switch (f) {
    case record_fault::none: return "none";
    case record_fault::short_record: return "short record";
    case record_fault::bad_size: return "bad size";
    case record_fault::bad_kind: return "bad kind";
    case record_fault::bad_cpu: return "bad cpu";
    case record_fault::bad_number: return "bad system-call number";
    case record_fault::zero_id: return "thread or process id 0";
    case record_fault::id_past_range: return "id past the host's range";
    case record_fault::no_nested_id: return "no id in its pid namespace";
    case record_fault::pidns_too_deep: return "pid namespace too deep";
    case record_fault::process_refused: return "process record refused";
    case record_fault::region_past_end: return "region past the end";
    case record_fault::region_wraps: return "region wraps";
    case record_fault::fact_past_end: return "descriptor past the end";
    case record_fault::bad_fd: return "bad descriptor";
    case record_fault::bad_fd_kind: return "bad descriptor kind";
    case record_fault::bad_path_len: return "bad path length";
    case record_fault::bad_name_len: return "bad address length";
    case record_fault::bad_figures: return "bad memory figures";
    case record_fault::bad_fact_size: return "bad descriptor size";
    case record_fault::count_: break;
  }
  return "?";
}

record_fault mirror::check(const void* data, size_t len, int cpus, uint32_t* cpu, bool other_kinds) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (!p || len < HEADER) return record_fault::short_record;
  const auto h = load<zk_record_header>(p);
  if (h.size < HEADER || h.size > len || h.size % 8 != 0) return record_fault::bad_size;
  const bool syscall = h.kind == ZK_REC_SYS_ENTER || h.kind == ZK_REC_SYS_EXIT;
  if (!syscall && !other_kinds) return record_fault::bad_kind;
  if (cpus <= 0 || h.cpu >= static_cast<uint32_t>(cpus)) return record_fault::bad_cpu;
  if (h.nr < INT32_MIN || h.nr > INT32_MAX) return record_fault::bad_number;
  if (h.tid >= HOST_PID_LIMIT || h.pid >= HOST_PID_LIMIT || h.ppid >= HOST_PID_LIMIT)
    return record_fault::id_past_range;
  // Thread id 0 is a CPU's idle task, which only leaves a CPU (its process
  // and namespace are the initial ones).
  if (idle_switch(h)) {
    if (cpu) *cpu = h.cpu;
    return other_kinds ? record_fault::none : record_fault::bad_kind;
  }
  if (h.tid == 0 || h.pid == 0) return record_fault::zero_id;
  if (h.pidns_level > MAX_PID_NS_LEVEL) return record_fault::pidns_too_deep;
  if (h.pidns_level > 0 && (h.vtid == 0 || h.vpid == 0 || h.vtid >= HOST_PID_LIMIT || h.vpid >= HOST_PID_LIMIT))
    return record_fault::no_nested_id;
  if (!syscall) {
    // The body is the kind's own; its handler checks it.
    if (cpu) *cpu = h.cpu;
    return record_fault::none;
  }

  const size_t size = h.size;
  size_t off = HEADER;
  for (unsigned i = 0; i < h.nregions; ++i) {
    if (size - off < REGION) return record_fault::region_past_end;
    const uint64_t addr = ZK_FIELD(p + off, zk_region, addr);
    const uint32_t n = ZK_FIELD(p + off, zk_region, len);
    off += REGION;
    // size - off is a multiple of 8, so a length that fits fits padded.
    if (n > size - off) return record_fault::region_past_end;
    if (n > UINT64_MAX - addr) return record_fault::region_wraps;
    off += pad8(n);
  }
  for (unsigned i = 0; i < h.nfds; ++i) {
    size_t fact_size = 0;
    switch (sim::check_fd_fact(p + off, size - off, &fact_size)) {
      case sim::fd_fact_fault::none: break;
      case sim::fd_fact_fault::past_end: return record_fault::fact_past_end;
      case sim::fd_fact_fault::bad_fd: return record_fault::bad_fd;
      case sim::fd_fact_fault::bad_kind: return record_fault::bad_fd_kind;
      case sim::fd_fact_fault::bad_path_len: return record_fault::bad_path_len;
      case sim::fd_fact_fault::bad_name_len: return record_fault::bad_name_len;
      case sim::fd_fact_fault::bad_size: return record_fault::bad_fact_size;
    }
    off += fact_size;
  }
  if ((h.flags & ZK_RECF_FIGURES) && h.kind == ZK_REC_SYS_EXIT) {
    if (size - off < sizeof(zk_mm_figures)) return record_fault::bad_figures;
    if (ZK_FIELD(p + off, zk_mm_figures, has_mm) > 1) return record_fault::bad_figures;
  }
  if (cpu) *cpu = h.cpu;
  return record_fault::none;
}

// ---------------------------------------------------------------------------

namespace {
// The time of the record this thread plays (0: none).
thread_local uint64_t tl_record_ns = 0;
// The mirror state and CPU cache of the record this thread plays (the
// handlers' lookups use it too), or null.
thread_local const void* tl_state = nullptr;
thread_local void* tl_cache = nullptr;
}  // namespace

struct mirror::state {
  // A mirrored task and the lock its events hold: records of one thread can
  // come from two CPUs' rings after a migration.
  struct entry {
    // The first constructor has the mirrored task made from ids and a name, the second wraps a
    // task that already exists, as adopt() needs.
    sim::mirrored_task task;
    std::mutex lock;
    entry(const sim::mirrored_ids& ids, const std::string& comm) : task(ids, comm) {}
    entry(task_struct* t, const sim::mirrored_ids& ids) : task(t, ids) {}
  };

  std::mutex lock;  // the maps below
  // Every entry whose task has not exited is the one of its thread id here
  // (an entry leaves only through drop_locked, which retires its task): a
  // CPU's cache below may hand out such an entry without the lock.
  std::unordered_map<int32_t, std::shared_ptr<entry>> by_tid;
  // Holds nested tasks only; a task of the initial namespace has a null ns and gets no entry here.
  // It has to change together with by_tid, or a reused nested id would lead to the wrong thread.
  std::map<std::pair<const pid_namespace*, int32_t>, int32_t> by_vtid;  // nested ids -> thread id
  std::unordered_map<uint64_t, pid_namespace*> namespaces;              // by inode number

  record_handler other_kinds;
  block_handler exit_block;
  task_handler no_process;
  refusals_fn refusals;

  // The CPUs' idle tasks (thread id 0), made when first named (under the
  // lock, read without it once made); only the records of their own CPU
  // name them.
  std::vector<std::unique_ptr<entry>> idle;  // one per CPU
  std::unique_ptr<std::atomic<entry*>[]> idle_made;

  // What one CPU's records use, touched only by the thread playing that
  // CPU (records of a CPU are played by one thread at a time): the entries
  // its records named last, by thread id, and the pid namespace of its last
  // nested record. An entry found here is used as long as its task has not
  // exited and its ids are the record's; else the maps above decide, under
  // the lock. The cache keeps its entries alive, so a record holds no
  // reference of its own.
  struct alignas(64) cpu_cache {
    static constexpr size_t SLOTS = 64;
    std::array<std::shared_ptr<entry>, SLOTS> tasks;
    uint64_t ns_inum = 0;
    unsigned ns_level = 0;
    uint64_t ns_gen = 0;
    pid_namespace* ns = nullptr;
    std::atomic<uint64_t> played{0};
    // Entries the cache let go of, or held for one record only: kept until
    // the record ends, since the record may still use them.
    std::vector<std::shared_ptr<entry>> held;
  };
  // While a record of a CPU plays: its cache is this thread's, and what it
  // holds for the record is let go of at the end.
  class playing {
   public:
    playing(const state* st, cpu_cache* c) : c_(c) {
      tl_state = st;
      tl_cache = c;
    }
    ~playing() {
      tl_state = nullptr;
      tl_cache = nullptr;
      c_->held.clear();
    }
    playing(const playing&) = delete;
    playing& operator=(const playing&) = delete;

   private:
    cpu_cache* c_;
  };
  // The cache of the CPU whose record this thread plays in this mirror, or null.
  cpu_cache* current_cache() const { return tl_state == this ? static_cast<cpu_cache*>(tl_cache) : nullptr; }

  static size_t slot_of(int32_t tid) {
    return (static_cast<uint32_t>(tid) * 0x9e3779b1u) >> 26;  // 64 slots
  }
  std::unique_ptr<cpu_cache[]> cpus;
  size_t ncpus = 0;
  // Bumped when an inode number's namespace is replaced: the CPUs' cached
  // namespaces are looked up again.
  std::atomic<uint64_t> ns_gen{0};

  std::atomic<uint64_t> rejected{0};
  // Indexed by the fault's own value; slot 0 stays zero because count_fault() ignores none.
  std::array<std::atomic<uint64_t>, RECORD_FAULTS> by_fault{};
  uint64_t tasks_made = 0, tasks_replaced = 0;  // under lock

  // The pid namespace of an inode number at a level; the levels between it
  // and the initial one are not known and get namespaces of their own.
  pid_namespace* ns_locked(uint64_t inum, unsigned level) {
    if (level == 0) return nullptr;
    auto it = namespaces.find(inum);
    if (it != namespaces.end() && it->second->level == level) return it->second;
    pid_namespace* parent = &init_pid_ns;
    for (unsigned l = 1; l < level; ++l) parent = sim::create_pid_namespace(parent);
    pid_namespace* ns = sim::create_pid_namespace(parent);
    if (it != namespaces.end()) ns_gen.fetch_add(1, std::memory_order_release);
    namespaces[inum] = ns;
    return ns;
  }

  // The namespace of a record of CPU c, from its cache when it names the
  // same one as the last.
  pid_namespace* ns_of(cpu_cache& c, uint64_t inum, unsigned level) {
    if (level == 0) return nullptr;
    const uint64_t gen = ns_gen.load(std::memory_order_acquire);
    if (c.ns && c.ns_inum == inum && c.ns_level == level && c.ns_gen == gen) return c.ns;
    std::lock_guard<std::mutex> g(lock);
    c.ns = ns_locked(inum, level);
    c.ns_inum = inum;
    c.ns_level = level;
    c.ns_gen = ns_gen.load(std::memory_order_relaxed);
    return c.ns;
  }

  // The live entry of a thread id in CPU c's cache (with these ids, when
  // given), or null.
  static entry* cached(cpu_cache& c, int32_t tid, const sim::mirrored_ids* ids) {
    entry* e = c.tasks[slot_of(tid)].get();
    if (!e || e->task.ids().tid != tid || (ids && !same(e->task.ids(), *ids))) return nullptr;
    if (e->task.task()->exited.load(std::memory_order_acquire)) return nullptr;
    return e;
  }
  // Puts a live entry in CPU c's cache (the one it takes the place of is
  // held until the record ends); an exited one is only held.
  static entry* remember(cpu_cache& c, std::shared_ptr<entry> e) {
    entry* raw = e.get();
    if (raw->task.task()->exited.load(std::memory_order_acquire)) {
      c.held.push_back(std::move(e));
      return raw;
    }
    std::shared_ptr<entry>& at = c.tasks[slot_of(raw->task.ids().tid)];
    if (at != e) {
      if (at) c.held.push_back(std::move(at));
      at = std::move(e);
    }
    return raw;
  }

  // The idle task of a CPU, made when first named.
  entry* idle_entry(int cpu) {
    std::atomic<entry*>& made = idle_made[static_cast<size_t>(cpu)];
    if (entry* e = made.load(std::memory_order_acquire)) return e;
    std::lock_guard<std::mutex> g(lock);
    std::unique_ptr<entry>& e = idle[static_cast<size_t>(cpu)];
    if (!e) {
      // As the kernel's: a kernel thread without memory, its own leader.
      e = std::make_unique<entry>(sim::mirrored_ids{}, "swapper/" + std::to_string(cpu));
      task_struct* t = e->task.task();
      t->flags |= PF_KTHREAD;
      e->task.set_links(nullptr, kernel_init_task());
      made.store(e.get(), std::memory_order_release);
    }
    return e.get();
  }

  // Tasks whose end was played, for the records that come after it (see
  // find_or_make_locked; the oldest go when there are more than ENDED_KEPT).
  static constexpr size_t ENDED_KEPT = 4096;
  // A record up to this long after the end is the ended task's (its last
  // switch comes just after it); the host does not hand the id out again
  // that soon.
  static constexpr uint64_t AFTER_END_NS = 100'000'000;
  struct ended_task {
    std::shared_ptr<entry> e;
    uint64_t end_ns;  // the end record's time
  };
  std::unordered_map<int32_t, ended_task> ended;
  std::deque<std::pair<int32_t, const entry*>> ended_order;

  void end_locked(int32_t tid, std::shared_ptr<entry> e, uint64_t end_ns) {
    ended_order.emplace_back(tid, e.get());
    ended[tid] = {std::move(e), end_ns};
    if (ended_order.size() <= ENDED_KEPT) return;
    const auto [old, which] = ended_order.front();
    ended_order.pop_front();
    // Ids come back: the entry goes if it is still the one of that id.
    auto it = ended.find(old);
    if (it != ended.end() && it->second.e.get() == which) ended.erase(it);
  }

  void drop_locked(std::unordered_map<int32_t, std::shared_ptr<entry>>::iterator it) {
    // ids refers into the entry, so it is used before the erase at the end, which may destroy that
    // entry. For the same reason the task is retired before its entry leaves the map.
    const sim::mirrored_ids& ids = it->second->task.ids();
    if (ids.ns) by_vtid.erase({ids.ns, ids.vtid});
    // The task is gone on the host: its ids are free. A record being played
    // on another CPU keeps the entry until it ends.
    it->second->task.retire();
    by_tid.erase(it);
  }

  // The thread id is not compared, because callers have already looked the entry up by it. Without
  // a namespace vtid adds nothing and is skipped.
  static bool same(const sim::mirrored_ids& a, const sim::mirrored_ids& b) {
    return a.pid == b.pid && a.ns == b.ns && (!a.ns || a.vtid == b.vtid);
  }

  // The mirrored task with these ids, made when first seen; a thread id that
  // comes back with other ids is a new thread on the host.
  // ts_ns: the record's time, for one that may come after the thread's end
  // (0: a new thread's).
  std::shared_ptr<entry> find_or_make_locked(const sim::mirrored_ids& ids, const std::string& comm, bool* made,
                                             uint64_t ts_ns = 0) {
    *made = false;
    auto it = by_tid.find(ids.tid);
    if (it == by_tid.end() && ts_ns) {
      // A record of another CPU's ring may come after the thread's end, and
      // it leaves its CPU once more: those are the ended task's, not a new
      // thread's.
      auto d = ended.find(ids.tid);
      if (d != ended.end() && same(d->second.e->task.ids(), ids) && ts_ns <= d->second.end_ns + AFTER_END_NS)
        return d->second.e;
    }
    if (it != by_tid.end()) {
      // A task that exited (the process model played its end) is gone.
      const bool gone = it->second->task.task()->exited.load(std::memory_order_acquire);
      if (!gone && same(it->second->task.ids(), ids)) return it->second;
      drop_locked(it);
      if (!gone) ++tasks_replaced;
    }
    if (ids.ns) {
      // A nested id held by a thread we still know: that one has gone.
      auto v = by_vtid.find({ids.ns, ids.vtid});
      if (v != by_vtid.end()) {
        auto holder = by_tid.find(v->second);
        if (holder != by_tid.end())
          drop_locked(holder);
        else
          by_vtid.erase(v);
      }
    }
    auto e = std::make_shared<entry>(ids, comm);
    by_tid[ids.tid] = e;
    if (ids.ns) by_vtid[{ids.ns, ids.vtid}] = ids.tid;
    ++tasks_made;
    *made = true;
    return e;
  }
};

mirror::mirror() : s_(std::make_unique<state>()) {
  s_->ncpus = static_cast<size_t>(std::max(nr_cpu_ids(), 0));
  s_->cpus = std::make_unique<state::cpu_cache[]>(s_->ncpus);
  s_->idle.resize(s_->ncpus);
  s_->idle_made = std::make_unique<std::atomic<state::entry*>[]>(s_->ncpus);
}
mirror::~mirror() = default;

void mirror::count_fault(record_fault f) {
  // Besides skipping none, this keeps count_ from indexing one past the end of by_fault.
  if (f == record_fault::none || f == record_fault::count_) return;
  s_->rejected.fetch_add(1, std::memory_order_relaxed);
  s_->by_fault[static_cast<size_t>(f)].fetch_add(1, std::memory_order_relaxed);
}

record_fault mirror::precheck(const void* data, size_t len, uint32_t* cpu) const {
  return check(data, len, nr_cpu_ids(), cpu, static_cast<bool>(s_->other_kinds));
}

void mirror::set_handlers(record_handler other_kinds, block_handler exit_block, task_handler no_process,
                          refusals_fn refusals) {
  s_->other_kinds = std::move(other_kinds);
  s_->exit_block = std::move(exit_block);
  s_->no_process = std::move(no_process);
  s_->refusals = std::move(refusals);
}

task_struct* mirror::idle_task(int cpu) {
  if (cpu < 0 || static_cast<size_t>(cpu) >= s_->ncpus) return kernel_init_task();
  return s_->idle_entry(cpu)->task.task();
}

record_fault mirror::play_idle(const zk_record_header& h, const void* data) {
  state::entry& e = *s_->idle_entry(static_cast<int>(h.cpu));
  const state::playing on_cpu(s_.get(), &s_->cpus[h.cpu]);
  task_struct* t = e.task.task();
  std::lock_guard<std::mutex> g(e.lock);
  e.task.set_comm(std::string_view(h.comm, strnlen(h.comm, sizeof h.comm)));
  const bool played = s_->other_kinds(t, e.task.memory(), data, h.size);
  e.task.end_event();
  if (!played) {
    count_fault(record_fault::process_refused);
    return record_fault::process_refused;
  }
  s_->cpus[h.cpu].played.fetch_add(1, std::memory_order_relaxed);
  return record_fault::none;
}

record_fault mirror::play(const void* data, size_t len) {
  const record_fault fault = precheck(data, len, nullptr);
  if (fault != record_fault::none) {
    count_fault(fault);
    return fault;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  const auto h = load<zk_record_header>(p);
  if (idle_switch(h)) return play_idle(h, data);
  const std::string comm(h.comm, strnlen(h.comm, sizeof h.comm));

  // The parent's and the leader's entries stay alive for the record (the
  // CPU's cache holds them, and what it lets go of meanwhile is held until
  // the record ends), so that an exit played on another CPU meanwhile does
  // not release their tasks.
  state::cpu_cache& cc = s_->cpus[h.cpu];
  const state::playing on_cpu(s_.get(), &cc);
  state::entry* e = nullptr;
  task_struct* leader = nullptr;
  task_struct* parent = nullptr;
  {
    pid_namespace* ns = s_->ns_of(cc, h.pidns_inum, h.pidns_level);
    const auto tid = static_cast<int32_t>(h.tid), pid = static_cast<int32_t>(h.pid);
    const auto ppid = static_cast<int32_t>(h.ppid);
    const sim::mirrored_ids leader_ids{pid, pid, ns, ns ? static_cast<int32_t>(h.vpid) : pid};
    const sim::mirrored_ids ids{tid, pid, ns, ns ? static_cast<int32_t>(h.vtid) : tid};
    // The CPU's cache answers for a thread it has seen, whose task goes on.
    state::entry* pe = ppid == 0 || ppid == pid ? nullptr : state::cached(cc, ppid, nullptr);
    state::entry* le = tid == pid ? nullptr : state::cached(cc, pid, &leader_ids);
    e = state::cached(cc, tid, &ids);
    if ((ppid != 0 && ppid != pid && !pe) || (tid != pid && !le) || !e) {
      std::lock_guard<std::mutex> g(s_->lock);
      bool made = false;
      // Made in the order the host made them: the parent (the process we
      // know by that id, or one made for it), the thread's group leader
      // (with the ids it has as a process), the thread.
      if (ppid != 0 && ppid != pid && !pe) {
        auto it = s_->by_tid.find(ppid);
        if (it != s_->by_tid.end()) {
          pe = state::remember(cc, it->second);
        } else {
          auto p = s_->find_or_make_locked({ppid, ppid, nullptr, ppid}, "", &made, h.ts_ns);
          p->task.set_links(nullptr, kernel_init_task());
          pe = state::remember(cc, std::move(p));
        }
      }
      if (pe) parent = pe->task.task();
      if (tid != pid && !le) {
        auto l = s_->find_or_make_locked(leader_ids, comm, &made, h.ts_ns);
        if (made) l->task.set_links(nullptr, parent);
        le = state::remember(cc, std::move(l));
      }
      if (!e) {
        // An ended task a late record names is held for the record only.
        e = state::remember(cc, s_->find_or_make_locked(ids, comm, &made, h.ts_ns));
      }
    }
    parent = ppid == 0 ? kernel_init_task() : pe ? pe->task.task() : nullptr;
    if (le) leader = le->task.task();
  }

  {
    std::unique_lock<std::mutex> g(e->lock);
    sim::mirrored_task& mt = e->task;
    task_struct* t = mt.task();
    mt.set_links(leader, parent);
    mt.set_comm(comm);
    if (!t->mm && s_->no_process) s_->no_process(t);

    sim::exact_memory& mem = mt.memory();
    if (h.kind != ZK_REC_SYS_ENTER && h.kind != ZK_REC_SYS_EXIT) {
      tl_record_ns = h.ts_ns;
      const bool played = s_->other_kinds(t, mem, data, h.size);
      tl_record_ns = 0;
      mt.end_event();
      if (!played) {
        count_fault(record_fault::process_refused);
        return record_fault::process_refused;
      }
      cc.played.fetch_add(1, std::memory_order_relaxed);
      if (t->exited.load(std::memory_order_acquire)) {
        // Its end was played: the host's thread is gone, and so is the
        // entry (a record still playing on another CPU keeps it until it
        // ends), but for its last switch off the CPU. The map's lock is
        // taken before an entry's, never after.
        g.unlock();
        std::lock_guard<std::mutex> mg(s_->lock);
        auto it = s_->by_tid.find(static_cast<int32_t>(h.tid));
        if (it != s_->by_tid.end() && it->second.get() == e) {
          std::shared_ptr<state::entry> ended = it->second;
          s_->drop_locked(it);
          s_->end_locked(static_cast<int32_t>(h.tid), std::move(ended), h.ts_ns);
        }
      }
      return record_fault::none;
    }
    size_t off = HEADER;
    for (unsigned i = 0; i < h.nregions; ++i) {
      const auto r = load<zk_region>(p + off);
      off += REGION;
      mem.add(r.addr, p + off, r.len, (r.flags & ZK_REGF_FAULT) != 0);
      off += pad8(r.len);
    }
    for (unsigned i = 0; i < h.nfds; ++i) off += mt.install(p + off);
    if ((h.flags & ZK_RECF_FIGURES) && h.kind == ZK_REC_SYS_EXIT) {
      // The figures as the call left them, for the task's memory
      // descriptor (a task without one reads them as 0 anyway).
      const auto m = load<zk_mm_figures>(p + off);
      off += sizeof m;
      if (m.has_mm && t->mm) {
        t->mm->total_vm = m.total_vm;
        t->mm->rss_stat[MM_FILEPAGES] = m.rss_file;
        t->mm->rss_stat[MM_ANONPAGES] = m.rss_anon;
        t->mm->rss_stat[MM_SWAPENTS] = m.rss_swap;
        t->mm->rss_stat[MM_SHMEMPAGES] = m.rss_shmem;
      }
    }
    if ((h.flags & ZK_RECF_PROC) && h.kind == ZK_REC_SYS_EXIT && s_->exit_block)
      s_->exit_block(t, mem, p + off, h.size - off);
    mem.seal();

    sim::syscall_args args{};
    for (int i = 0; i < abi::SYSCALL_ARGS; ++i) args[static_cast<size_t>(i)] = h.args[i];
    sim::set_thread_time(static_cast<ktime_t>(h.ts_ns), static_cast<ktime_t>(h.mono_ns));
    const int cpu = static_cast<int>(h.cpu);
    if (h.kind == ZK_REC_SYS_ENTER) {
      sim::syscall_enter(t, cpu, static_cast<long>(h.nr), args);
    } else {
      sim::set_syscall_regs(t, static_cast<long>(h.nr), args);
      sim::syscall_exit(t, cpu, h.ret);
    }
    sim::clear_thread_time();
    mt.end_event();
  }
  cc.played.fetch_add(1, std::memory_order_relaxed);
  return record_fault::none;
}

mirror_stats mirror::stats() const {
  mirror_stats st;
  for (size_t c = 0; c < s_->ncpus; ++c) st.played += s_->cpus[c].played.load(std::memory_order_relaxed);
  st.rejected = s_->rejected.load();
  for (size_t i = 0; i < RECORD_FAULTS; ++i) st.by_fault[i] = s_->by_fault[i].load();
  std::lock_guard<std::mutex> g(s_->lock);
  st.tasks_made = s_->tasks_made;
  st.tasks_replaced = s_->tasks_replaced;
  return st;
}

std::string mirror::describe() const {
  const mirror_stats st = stats();
  std::string out = "mirror: " + std::to_string(st.played) + " records played, " + std::to_string(st.rejected) +
                    " rejected";
  std::string parts;
  for (size_t i = 1; i < RECORD_FAULTS; ++i) {
    if (!st.by_fault[i]) continue;
    if (!parts.empty()) parts += ", ";
    parts += std::to_string(st.by_fault[i]) + " " + fault_name(static_cast<record_fault>(i));
    // Which process records, and why.
    if (static_cast<record_fault>(i) == record_fault::process_refused && s_->refusals)
      if (const std::string why = s_->refusals(); !why.empty()) parts += ": " + why;
  }
  if (!parts.empty()) out += " (" + parts + ")";
  return out;
}

void mirror::adopt(task_struct* t) {
  pid_namespace* ns = task_active_pid_ns(t);
  // The initial namespace is turned into null to match what ns_locked() returns; otherwise the
  // task's next record would fail same() and replace it.
  const bool nested = ns && ns != &init_pid_ns;
  const sim::mirrored_ids ids{t->pid, t->tgid, nested ? ns : nullptr,
                              nested ? task_pid_nr_ns(t, PIDTYPE_PID, ns) : t->pid};
  std::lock_guard<std::mutex> g(s_->lock);
  // An earlier task of this thread id gives way even if its ids are equal, and is not counted as
  // replaced.
  if (auto it = s_->by_tid.find(ids.tid); it != s_->by_tid.end()) s_->drop_locked(it);
  if (ids.ns)
    if (auto v = s_->by_vtid.find({ids.ns, ids.vtid}); v != s_->by_vtid.end()) {
      auto holder = s_->by_tid.find(v->second);
      // A mapping whose holder is unknown needs no erase here, since it is overwritten below.
      if (holder != s_->by_tid.end()) s_->drop_locked(holder);
    }
  s_->by_tid[ids.tid] = std::make_shared<state::entry>(t, ids);
  if (ids.ns) s_->by_vtid[{ids.ns, ids.vtid}] = ids.tid;
  ++s_->tasks_made;
}

task_struct* mirror::task_for(const sim::mirrored_ids& ids, const std::string& comm) {
  std::lock_guard<std::mutex> g(s_->lock);
  bool made = false;
  // The task's own lock is not taken, so its events may run meanwhile; with_task() is the way to
  // hold them off.
  return s_->find_or_make_locked(ids, comm, &made)->task.task();
}

void mirror::with_task(const sim::mirrored_ids& ids, const std::string& comm,
                       const std::function<void(task_struct*)>& fn) {
  for (;;) {
    std::shared_ptr<state::entry> e;
    {
      std::lock_guard<std::mutex> g(s_->lock);
      bool made = false;
      e = s_->find_or_make_locked(ids, comm, &made);
    }
    {
      std::lock_guard<std::mutex> g(e->lock);
      // An event played meanwhile may have ended it (its exit came first, from
      // another CPU): then a task of these ids is made anew.
      if (e->task.task()->exited.load(std::memory_order_acquire)) continue;
      fn(e->task.task());
    }
    // Made for a record that came after the thread's end (a fork played
    // after its child's end): it ends again.
    std::lock_guard<std::mutex> g(s_->lock);
    auto d = s_->ended.find(ids.tid);
    auto it = s_->by_tid.find(ids.tid);
    if (d != s_->ended.end() && state::same(d->second.e->task.ids(), ids) && tl_record_ns &&
        tl_record_ns <= d->second.end_ns && it != s_->by_tid.end() && it->second == e)
      s_->drop_locked(it);
    return;
  }
}

task_struct* mirror::find(int32_t tid) const {
  // On a thread playing a CPU's record (a switch naming the next task), the
  // CPU's cache first.
  state::cpu_cache* cc = s_->current_cache();
  if (cc)
    if (state::entry* e = state::cached(*cc, tid, nullptr)) return e->task.task();
  std::lock_guard<std::mutex> g(s_->lock);
  auto it = s_->by_tid.find(tid);
  if (it == s_->by_tid.end()) return nullptr;
  task_struct* t = it->second->task.task();
  if (t->exited.load(std::memory_order_acquire)) return nullptr;
  if (cc) state::remember(*cc, it->second);
  return t;
}

pid_namespace* mirror::pid_namespace_of(uint64_t inum, unsigned level) {
  std::lock_guard<std::mutex> g(s_->lock);
  return s_->ns_locked(inum, level);
}

size_t mirror::tasks() const {
  std::lock_guard<std::mutex> g(s_->lock);
  return s_->by_tid.size();
}

size_t mirror::descriptors_held() const {
  // An entry's lock is taken before the maps', never after (a record's
  // handlers look tasks up while its entry is held).
  std::vector<std::shared_ptr<state::entry>> all;
  {
    std::lock_guard<std::mutex> g(s_->lock);
    all.reserve(s_->by_tid.size());
    for (const auto& [tid, e] : s_->by_tid) all.push_back(e);
  }
  size_t n = 0;
  for (const auto& e : all) {
    std::lock_guard<std::mutex> eg(e->lock);
    n += e->task.descriptor_objects_held();
  }
  return n;
}

ZERKA_TARGET_END
}  // namespace live
