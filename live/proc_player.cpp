// Process records played in the mirror (live/proc_player.h).
#include "live/proc_player.h"

#include <cstring>
#include <string_view>

#include "kernel/sim/events.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/pid.h"
#include "kernel/sim/task.h"
#include "live/mirror.h"

namespace live {
// Turns raw process records of the host (fork, exec, exit, context switch, signal) into events of
// simulated tasks. A record passes its header checks, then its kind's checks, and only then
// touches the process model; system-call exits bring just the process block, which is applied
// without an event of its own. Both paths share decode, which validates a block, splits its
// variable-length areas and builds a process image. A cache by process id lets later blocks name
// an executable or control-group list by key instead of carrying it again, so blocks of one
// process must arrive in order. Refusals are tallied by fault.
ZERKA_TARGET_BEGIN

static_assert(sizeof(zk_proc_facts) % 8 == 0);
static_assert(sizeof(zk_exit_facts) % 8 == 0);
static_assert(sizeof(zk_switch_facts) % 8 == 0);
static_assert(sizeof(zk_signal_facts) % 8 == 0);
// These sizes and offsets pin the layout that load copies out as raw bytes. If one of them moves,
// the build stops here instead of later fields being read from the wrong place.
static_assert(sizeof(zk_proc_facts) == 352);
static_assert(offsetof(zk_proc_facts, arg_start) == 88);
static_assert(offsetof(zk_proc_facts, uid) == 192);
static_assert(offsetof(zk_proc_facts, exe_key) == 280);
static_assert(offsetof(zk_proc_facts, args_len) == 336);
static_assert(sizeof(zk_switch_facts) == 72);
static_assert(sizeof(zk_exit_facts) == 32);
static_assert(sizeof(zk_signal_facts) == 16);
static_assert(sizeof(zk_mm_figures) == 48);

namespace {

// An id of the host (0 allowed where the field may be none).
constexpr bool in_range(uint32_t id) { return id < HOST_PID_LIMIT; }
// Signal records are accepted for numbers 1 to 64; 0 and 65 upwards are refused.
constexpr int NSIG = 64;

// The ids of a block, checked once: every id a field can name, the levels
// and the nested ids.
proc_fault check_block_ids(const zk_proc_facts& f) {
  // Parent, reaper and old thread ids may be 0, meaning none, but the block's own thread and
  // process may not.
  if (f.tid == 0 || f.pid == 0) return proc_fault::zero_id;
  // The group ids are signed, so the sign is tested before the cast to unsigned. The limit itself
  // is excluded: 4194303 passes and 4194304 does not.
  if (!in_range(f.tid) || !in_range(f.pid) || !in_range(f.parent_tid) || !in_range(f.reaper_tid) ||
      !in_range(f.old_tid) || f.pgid < 0 || !in_range(static_cast<uint32_t>(f.pgid)) || f.vpgid < 0 ||
      !in_range(static_cast<uint32_t>(f.vpgid)))
    return proc_fault::id_past_range;
  if (f.pidns_level > MAX_PID_NS_LEVEL || f.child_pidns_level > MAX_PID_NS_LEVEL) return proc_fault::pidns_too_deep;
  // A nested task has its ids there; in the initial namespace they are its
  // own.
  if (f.pidns_level > 0 && (f.vtid == 0 || f.vpid == 0 || !in_range(f.vtid) || !in_range(f.vpid)))
    return proc_fault::no_nested_id;
  // ZK_LAYER_LOWER is the highest layer value accepted; exe_def gives an overlay only for the
  // upper and lower ones.
  if (f.exe_layer > ZK_LAYER_LOWER) return proc_fault::bad_value;
  return proc_fault::none;
}

// Controller names of the control-group list, by the target's ids.
struct controller {
  std::string_view name;
  int id;
};
// Names are matched exactly, and a name not in this table makes parse_cgroups refuse the whole
// list, so a controller the host side starts to send must be added here too.
constexpr controller k_controllers[] = {
    {"cpuset", abi::cpuset_cgrp_id},   {"cpu", abi::cpu_cgrp_id},         {"cpuacct", abi::cpuacct_cgrp_id},
    {"io", abi::io_cgrp_id},           {"memory", abi::memory_cgrp_id},   {"devices", abi::devices_cgrp_id},
    {"freezer", abi::freezer_cgrp_id}, {"net_cls", abi::net_cls_cgrp_id}, {"perf_event", abi::perf_event_cgrp_id},
    {"net_prio", abi::net_prio_cgrp_id}, {"hugetlb", abi::hugetlb_cgrp_id}, {"pids", abi::pids_cgrp_id},
    {"rdma", abi::rdma_cgrp_id},
};

// Rounds a length up to the next multiple of 8: 13 gives 16, 16 stays 16 and 0 stays 0. A length
// near the top of the 32-bit range would wrap, so callers must bound it first.
constexpr uint32_t pad8(uint32_t n) { return (n + 7u) & ~7u; }

// Splits a run of NUL-terminated name=path entries: "cpu=/a", NUL, "memory=NA", NUL gives the cpu
// id with "/a" and the memory id with "!". An empty list is fine and yields no groups. On false,
// *out may hold the entries read so far, so it must not be used.
bool parse_cgroups(std::string_view list, std::vector<std::pair<int, std::string>>* out) {
  out->clear();
  while (!list.empty()) {
    const size_t nul = list.find('\0');
    if (nul == std::string_view::npos) return false;
    const std::string_view entry = list.substr(0, nul);
    list.remove_prefix(nul + 1);
    // The first equals sign splits the entry, so a path may itself contain one. An empty entry has
    // none and fails the list.
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view name = entry.substr(0, eq);
    const std::string_view path = entry.substr(eq + 1);
    int id = -1;
    for (const controller& c : k_controllers)
      if (c.name == name) id = c.id;
    if (id < 0) return false;
    // A controller may appear once; a second path for it would leave the task's group ambiguous,
    // so the list is refused.
    for (const auto& [seen, p] : *out)
      if (seen == id) return false;
    // A path the host could not build reads "NA"; so does one the sim cannot.
    out->emplace_back(id, path == "NA" ? std::string("!") : std::string(path));
  }
  return true;
}

// Builds the simulated file for a process's executable. Without a path an ordinary file is placed
// at "/" with d_path_fails set, so the placeholder is marked as not being the real path.
sim::file_def exe_def(const zk_proc_facts& f, std::string_view path, bool has_path, bool memfd) {
  sim::file_def d;
  if (memfd) {
    // d_path of a memory file reads "/memfd:NAME (deleted)": its dentry is
    // the name alone.
    std::string_view name = path;
    // Undoes the d_path form step by step: "/memfd:shm (deleted)" loses its slash, then its
    // suffix, and becomes "memfd:shm". The prefix is added only when missing, so a bare "shm" ends
    // up the same.
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    constexpr std::string_view deleted = " (deleted)";
    if (name.size() >= deleted.size() && name.substr(name.size() - deleted.size()) == deleted)
      name.remove_suffix(deleted.size());
    d.path = std::string(name);
    if (d.path.rfind("memfd:", 0) != 0) d.path = "memfd:" + d.path;
  } else {
    d.path = has_path ? std::string(path) : std::string("/");
  }
  d.d_path_fails = !has_path;
  d.ino = f.exe_ino;
  d.mode = f.exe_mode;
  d.uid = f.exe_uid;
  d.gid = f.exe_gid;
  // Nanoseconds are split into whole seconds and a remainder: 1500000000 becomes 1 s and 500000000
  // ns.
  d.ctime = {static_cast<int64_t>(f.exe_ctime_ns / 1000000000u), static_cast<long>(f.exe_ctime_ns % 1000000000u)};
  d.mtime = {static_cast<int64_t>(f.exe_mtime_ns / 1000000000u), static_cast<long>(f.exe_mtime_ns % 1000000000u)};
  if (f.exe_layer == ZK_LAYER_UPPER) d.overlay = sim::overlay_layer::upper;
  if (f.exe_layer == ZK_LAYER_LOWER) d.overlay = sim::overlay_layer::lower;
  return d;
}

// Copies a fixed-size struct out of raw bytes. It checks no length, so the caller must first have
// shown that sizeof(T) bytes are there.
template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

const char* fault_name(proc_fault f) {
  switch (f) {
    case proc_fault::none: return "none";
    case proc_fault::short_record: return "short record";
    case proc_fault::bad_kind: return "bad kind";
    case proc_fault::bad_block: return "bad block";
    case proc_fault::bad_area: return "bad area";
    case proc_fault::bad_cgroups: return "bad cgroups";
    case proc_fault::zero_id: return "thread or process id 0";
    case proc_fault::id_past_range: return "id past the host's range";
    case proc_fault::no_nested_id: return "no id in its pid namespace";
    case proc_fault::pidns_too_deep: return "pid namespace too deep";
    case proc_fault::bad_child: return "a fork's child that cannot be";
    case proc_fault::bad_signal: return "bad signal number";
    case proc_fault::bad_value: return "a field out of its range";
    case proc_fault::other_task: return "a block about another task";
    case proc_fault::unknown_task: return "unknown task";
    case proc_fault::bad_cpu: return "bad cpu";
    case proc_fault::count_: break;
  }
  return "?";
}

// Tests a fork's child block against the parent's header, whose ids play has checked already. With
// the parent at level 1, a child at level 0 is refused, as is one naming the parent's namespace at
// level 2. It does not count the fault; play does.
proc_fault proc_player::check_fork(const zk_record_header& h, const zk_proc_facts& c) {
  if (const proc_fault e = check_block_ids(c); e != proc_fault::none) return e;
  // A child is another thread; a thread shares its process's namespace; a
  // process is in its parent's namespace or one below it (one namespace is
  // at one level).
  if (c.tid == h.tid || (c.pid == h.pid && (c.pidns_inum != h.pidns_inum || c.pidns_level != h.pidns_level)))
    return proc_fault::bad_child;
  if (c.pidns_level < h.pidns_level || (c.pidns_inum == h.pidns_inum && c.pidns_level != h.pidns_level))
    return proc_fault::bad_child;
  return proc_fault::none;
}

proc_player::proc_player(sim::kernel_objects& objs, sim::area_sink sink) : model_(objs, std::move(sink)) {}

// Sets where tasks and pid namespaces come from. With a task source, forks attach to tasks made by
// ids; without a pid_ns function, pid_ns_of keeps namespaces of its own.
void proc_player::use(sim::task_source src, pid_ns_fn pid_ns) {
  model_.use(std::move(src));
  pid_ns_ = std::move(pid_ns);
}

// Tallies a fault and hands it back, so a refusal can be written as return count(...). Relaxed
// order is enough because the counters order no other data. The checking helpers return faults
// uncounted, which keeps one refusal from being tallied twice.
proc_fault proc_player::count(proc_fault f) {
  faults_[static_cast<size_t>(f)].fetch_add(1, std::memory_order_relaxed);
  return f;
}

// Null when the process has no entry. The pointer must not be kept across records, since an exec
// or the end of the thread group erases the entry.
const proc_cache_entry* proc_player::cached(uint32_t pid) const {
  auto it = cache_.find(pid);
  return it == cache_.end() ? nullptr : &it->second;
}

// Checks sizes, ids and areas before it touches the cache or fills the image. The block may be
// shorter than len, and bytes past its own size are ignored. On a fault the caller must not use
// *out, which may be partly filled.
proc_fault proc_player::decode(const void* data, size_t len, proc_block* out) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (len < sizeof(zk_proc_facts)) return proc_fault::bad_block;
  // Copied out: the bytes handed over need not be aligned.
  out->fixed = load<zk_proc_facts>(p);
  const zk_proc_facts* f = &out->fixed;
  if (f->size < sizeof(zk_proc_facts) || f->size > len || f->size % 8 != 0) return proc_fault::bad_block;
  if (const proc_fault e = check_block_ids(*f); e != proc_fault::none) return e;
  // The areas, in order, each padded to 8.
  const uint32_t lens[] = {f->args_len, f->env_len, f->cgroups_len, f->exe_path_len, f->filename_len};
  // Same order as lens, and the same order in which the areas lie in the record; area[0] to
  // area[4] below rely on it.
  const uint32_t caps[] = {ZK_AREA_MAX, ZK_AREA_MAX, ZK_CGROUPS_MAX, ZK_EXE_PATH_MAX, ZK_FILENAME_MAX};
  std::string_view area[5];
  uint32_t off = sizeof(zk_proc_facts);
  for (int i = 0; i < 5; ++i) {
    // The cap is tested before pad8 so that a huge length cannot wrap to a small one. Since off
    // never passes f->size, the subtraction cannot wrap either.
    if (lens[i] > caps[i] || pad8(lens[i]) > f->size - off) return proc_fault::bad_area;
    area[i] = std::string_view(reinterpret_cast<const char*>(p + off), lens[i]);
    // With args_len 13 and env_len 5, the arguments start at 352, the environment at 368 and the
    // control groups at 376.
    off += pad8(lens[i]);
  }
  const bool has_mm = f->flags & ZK_PROCF_MM;
  // Each end is compared with its start first, as the unsigned differences after it would
  // otherwise wrap and let any length through. The captured bytes may be fewer than the range
  // holds, but not more.
  if (has_mm && (f->arg_end < f->arg_start || f->env_end < f->env_start ||
                 f->args_len > f->arg_end - f->arg_start || f->env_len > f->env_end - f->env_start))
    return proc_fault::bad_area;

  // Made on first use and shared by all threads of the process, because the key is the process id
  // and not the thread id.
  proc_cache_entry& entry = cache_[f->pid];
  sim::proc_image& img = out->img;
  img = {};
  if (f->flags & ZK_PROCF_CGROUPS) {
    std::vector<std::pair<int, std::string>> groups;
    if (!parse_cgroups(area[2], &groups)) return proc_fault::bad_cgroups;
    entry.cgroups_key = f->cgroups_key;
    entry.cgroups = groups;
    img.cgroups = std::move(groups);
  } else if ((f->flags & ZK_PROCF_CGROUPS_CACHED) && entry.cgroups_key == f->cgroups_key && f->cgroups_key) {
    img.cgroups = entry.cgroups;
  }
  // The executable follows the same scheme: a full description refreshes the entry, a matching key
  // reuses it, and otherwise the image has none.
  if (f->flags & ZK_PROCF_EXE) {
    const bool memfd = f->flags & ZK_PROCF_EXE_MEMFD;
    entry.exe_key = f->exe_key;
    entry.exe = exe_def(*f, area[3], f->flags & ZK_PROCF_EXE_PATH, memfd);
    entry.exe_memfd = memfd;
    img.exe = entry.exe;
    img.exe_memfd = memfd;
  } else if ((f->flags & ZK_PROCF_EXE_CACHED) && entry.exe_key == f->exe_key && f->exe_key) {
    img.exe = entry.exe;
    img.exe_memfd = entry.exe_memfd;
  }

  img.has_mm = has_mm;
  img.args = {f->arg_start, f->arg_end, area[0], (f->flags & ZK_PROCF_ARGS_FAULT) != 0};
  img.env = {f->env_start, f->env_end, area[1], (f->flags & ZK_PROCF_ENV_FAULT) != 0};
  img.total_vm = f->total_vm;
  img.rss_file = f->rss_file;
  img.rss_anon = f->rss_anon;
  img.rss_swap = f->rss_swap;
  img.rss_shmem = f->rss_shmem;
  img.maj_flt = f->maj_flt;
  img.min_flt = f->min_flt;
  img.nofile_cur = f->nofile_cur;
  img.nofile_max = f->nofile_max;
  img.uid = f->uid;
  img.euid = f->euid;
  img.fsuid = f->fsuid;
  img.gid = f->gid;
  img.egid = f->egid;
  img.fsgid = f->fsgid;
  img.ns_euid = f->ns_euid;
  img.ns_egid = f->ns_egid;
  img.loginuid = f->loginuid;
  img.ns_loginuid = f->ns_loginuid;
  img.cap_inheritable = f->cap_inheritable;
  img.cap_permitted = f->cap_permitted;
  img.cap_effective = f->cap_effective;
  if (f->flags & ZK_PROCF_TTY) {
    sim::tty_def t;
    t.major = static_cast<int>(f->tty_major);
    t.minor_start = static_cast<int>(f->tty_minor_start);
    t.index = static_cast<int>(f->tty_index);
    img.tty = t;
  }
  img.subreaper = f->flags & ZK_PROCF_SUBREAPER;
  img.has_subreaper = f->flags & ZK_PROCF_HAS_SUBREAPER;
  img.start_ns = f->start_ns;
  img.pgid = f->pgid;
  // A comm that fills its whole field has no terminating NUL, so the length is bounded by the
  // field.
  out->comm.assign(f->comm, strnlen(f->comm, sizeof f->comm));
  // Tells an absent filename from an empty one, since the string below is empty in both cases.
  out->has_filename = f->flags & ZK_PROCF_FILENAME;
  out->filename = std::string(area[4]);
  return proc_fault::none;
}

task_struct* proc_player::task_of(uint32_t tid, uint32_t pid, bool* seen) {
  task_struct* t = model_.find(static_cast<int32_t>(tid));
  *seen = t != nullptr;
  if (*seen) return t;
  return model_.stand_in(static_cast<int32_t>(tid), static_cast<int32_t>(pid));
}

// Level 0 is always the initial namespace, whatever the inode number, and a null answer from
// pid_ns_ falls back to it too. Without that function, a namespace is made under the given parent
// when its inode number is first named, and later calls get the same one whatever parent they
// pass.
pid_namespace* proc_player::pid_ns_of(uint64_t inum, uint32_t level, pid_namespace* parent) {
  if (level == 0) return &init_pid_ns;
  if (pid_ns_) {
    pid_namespace* ns = pid_ns_(inum, level);
    return ns ? ns : &init_pid_ns;
  }
  auto it = own_ns_.find(inum);
  if (it != own_ns_.end()) return it->second;
  pid_namespace* ns = sim::create_pid_namespace(parent);
  own_ns_.emplace(inum, ns);
  return ns;
}

// Applies the block that ends a system call's exit record to t, the calling task. No event fires
// here.
proc_fault proc_player::apply_exit_block(task_struct* t, const void* data, size_t len) {
  proc_block b;
  if (proc_fault f = decode(data, len, &b); f != proc_fault::none) return count(f);
  // The caller's own block.
  if (static_cast<int32_t>(b.fixed.tid) != t->pid || static_cast<int32_t>(b.fixed.pid) != t->tgid)
    return count(proc_fault::other_task);
  model_.apply(t, b.img);
  return proc_fault::none;
}

// Checks the header, sets the clock, then handles the kind. Each case finishes its refusals before
// it looks up or makes a task, so a refused record leaves the tasks alone. Tasks passed as given
// and given_child are used as they are, without a lookup by id.
proc_fault proc_player::play(const void* data, size_t len, task_struct* given, task_struct* given_child) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (len < sizeof(zk_record_header)) return count(proc_fault::short_record);
  const auto h = load<zk_record_header>(p);
  // The body is measured by h.size from here on, so bytes handed over past the record's own end
  // are never read.
  if (h.size < sizeof h || h.size > len || h.size % 8 != 0) return count(proc_fault::short_record);
  if (!in_range(h.tid) || !in_range(h.pid) || !in_range(h.ppid)) return count(proc_fault::id_past_range);
  // Thread id 0 is a CPU's idle task: it only leaves its CPU.
  const bool idle = h.kind == ZK_REC_SWITCH && h.tid == 0 && h.pid == 0;
  if (!idle && (h.tid == 0 || h.pid == 0)) return count(proc_fault::zero_id);
  if (h.pidns_level > MAX_PID_NS_LEVEL) return count(proc_fault::pidns_too_deep);
  if (h.pidns_level > 0 && (h.vtid == 0 || h.vpid == 0 || !in_range(h.vtid) || !in_range(h.vpid)))
    return count(proc_fault::no_nested_id);
  const uint8_t* body = p + sizeof h;
  const size_t body_len = h.size - sizeof h;
  const int cpu = static_cast<int>(h.cpu);
  if (!cpu_possible(cpu)) return count(proc_fault::bad_cpu);
  // Set before the switch so that whatever the event stamps has the host's time and not that of
  // the previous record.
  sim::set_time(static_cast<ktime_t>(h.ts_ns));
  bool seen = false;

  switch (h.kind) {
    case ZK_REC_PROC_FORK: {
      proc_block b;
      if (proc_fault f = decode(body, body_len, &b); f != proc_fault::none) return count(f);
      const zk_proc_facts& c = b.fixed;
      // A child with its parent's process id is a thread: parent 1200/1200 and child 1205/1200 is
      // a thread, child 1205/1205 a new process.
      const bool thread = c.pid == h.pid;
      if (const proc_fault e = check_fork(h, c); e != proc_fault::none) return count(e);
      task_struct* parent = given ? given : task_of(h.tid, h.pid, &seen);
      sim::fork_def def = thread ? sim::new_thread(static_cast<int32_t>(c.tid)) : sim::new_process(static_cast<int32_t>(c.tid));
      const bool shares = c.flags & ZK_PROCF_SHARES_FILES;
      // Only a new process has its flags set here; a thread keeps those new_thread gave it.
      if (!thread) def.flags = sim::FORK_CLONE_FLAGS | (shares ? abi::CLONE_FILES_ : 0);
      def.comm = b.comm;
      pid_namespace* parent_ns = task_active_pid_ns(parent);
      def.ns = c.pidns_inum == h.pidns_inum ? parent_ns : pid_ns_of(c.pidns_inum, c.pidns_level, parent_ns);
      // The nested id counts only outside the initial namespace. Child 5000 with vtid 7 gets 7 in
      // a nested namespace and 0 in the initial one.
      def.nr_in_ns = def.ns == &init_pid_ns ? 0 : static_cast<kpid_t>(c.vtid);
      // The namespace's init, whose start time the child's event names
      // (unless the child is that init).
      if (c.vtid != 1) {
        task_struct* reaper = pid_ns_child_reaper(def.ns);
        if (!reaper && c.reaper_tid != 0 && !model_.find(static_cast<int32_t>(c.reaper_tid))) {
          // An init the mirror never saw start.
          const auto id = static_cast<int32_t>(c.reaper_tid);
          reaper = model_.stand_in(id, id, def.ns, 1);
        }
        // There may still be no reaper, when its thread is known to the model but is not the
        // namespace's init; the start time is then left alone.
        if (reaper) reaper->start_time = c.reaper_start_ns;
      }
      // With a task source the child is a task made by ids and the fork is played into it, so of
      // def only the namespace is used. Otherwise the model makes the child from def.
      if (model_.has_source()) {
        // The mirror's task of the child's ids: the one its own events made
        // if they came first, else a new one.
        const bool nested = def.ns != &init_pid_ns;
        // A null namespace stands for the initial one, where the nested id is just the host thread
        // id.
        task_struct* child = given_child ? given_child : model_.make({static_cast<int32_t>(c.tid), static_cast<int32_t>(c.pid), nested ? def.ns : nullptr,
                         nested ? static_cast<int32_t>(c.vtid) : static_cast<int32_t>(c.tid)},
                        b.comm);
        child->comm = b.comm;  // as it was at the fork; its next event names it again
        model_.fork_into(parent, cpu, child, thread, b.img, shares);
      } else {
        model_.fork(parent, cpu, def, b.img, shares);
      }
      break;
    }
    case ZK_REC_PROC_EXEC: {
      proc_block peek;
      if (body_len < sizeof(zk_proc_facts)) return count(proc_fault::bad_block);
      // The program's old executable and groups are not the new one's.
      const auto f = load<zk_proc_facts>(body);
      // After the exec the task leads its process (a thread that started
      // the program took the leader's id; old_tid is the one it had), and
      // the block is about it.
      if (h.tid != h.pid || f.tid != h.tid || f.pid != h.pid || f.old_tid == f.tid)
        return count(proc_fault::other_task);
      // Must come before decode, which would otherwise accept a cached key against the old
      // program's entry. Decode then makes a fresh entry for the new program.
      cache_.erase(f.pid);
      if (proc_fault e = decode(body, body_len, &peek); e != proc_fault::none) return count(e);
      // If thread 1205 of process 1200 ran the exec, the record names 1200 with old_tid 1205, and
      // the model still knows the task as 1205. An old_tid of 0 means the leader itself ran it.
      task_struct* t = given ? given : task_of(f.old_tid ? f.old_tid : h.tid, h.pid, &seen);
      t->comm = peek.comm;
      model_.exec(t, cpu, peek.img, peek.has_filename ? peek.filename : std::string());
      break;
    }
    case ZK_REC_PROC_EXIT: {
      if (body_len < sizeof(zk_exit_facts)) return count(proc_fault::short_record);
      const auto e = load<zk_exit_facts>(body);
      if (!in_range(e.reaper_tid)) return count(proc_fault::id_past_range);
      if (e.group_dead > 1) return count(proc_fault::bad_value);
      task_struct* t = given ? given : task_of(h.tid, h.pid, &seen);
      // The final fault counts go in before the exit is played, so they are in place when it runs.
      t->maj_flt = e.maj_flt;
      t->min_flt = e.min_flt;
      model_.exit(t, cpu, e.exit_code, static_cast<int32_t>(e.reaper_tid));
      // Other threads of the process still use the entry, so it goes only when the whole group is
      // dead.
      if (e.group_dead) cache_.erase(h.pid);
      break;
    }
    case ZK_REC_SWITCH: {
      if (body_len < sizeof(zk_switch_facts)) return count(proc_fault::short_record);
      const auto s = load<zk_switch_facts>(body);
      if (!in_range(s.next_tid) || !in_range(s.next_pid)) return count(proc_fault::id_past_range);
      // The idle task (thread 0) has process 0; every other thread a process.
      if ((s.next_tid == 0) != (s.next_pid == 0)) return count(proc_fault::zero_id);
      task_struct* prev = given ? given : idle ? model_.idle(cpu) : task_of(h.tid, h.pid, &seen);
      // The idle task does not come through task_of; without this its switches would end as
      // unknown_task below.
      seen = seen || idle;
      task_struct* next = model_.idle(cpu);
      if (s.next_tid != 0) {
        bool next_seen = false;
        next = task_of(s.next_tid, s.next_pid, &next_seen);
      }
      // The order is that of the kernel's counter indices: file, anonymous, swap, shared memory.
      const long rss[NR_MM_COUNTERS] = {s.rss_file, s.rss_anon, s.rss_swap, s.rss_shmem};
      {
        std::unique_lock<std::mutex> g;
        // The shared lock is taken only if the new figures would change the memory descriptor, so
        // an unchanged switch does not contend with other CPUs. It is released before the switch
        // is played.
        if (objects_ && sim::process_model::figures_change_mm(prev, s.total_vm, rss))
          g = std::unique_lock<std::mutex>(*objects_);
        model_.set_figures(prev, s.maj_flt, s.min_flt, s.total_vm, rss);
      }
      sim::context_switch(cpu, prev, next, s.preempt != 0);
      break;
    }
    case ZK_REC_SIGNAL: {
      if (body_len < sizeof(zk_signal_facts)) return count(proc_fault::short_record);
      const auto s = load<zk_signal_facts>(body);
      if (s.sig == 0 || s.sig > NSIG) return count(proc_fault::bad_signal);
      // A flag bit this code does not know refuses the record instead of being ignored.
      if (s.flags & ~uint32_t{ZK_SIGF_INFO}) return count(proc_fault::bad_value);
      task_struct* t = given ? given : task_of(h.tid, h.pid, &seen);
      abi::kernel_siginfo info{};
      info.signo = static_cast<int32_t>(s.sig);
      info.code = s.code;
      info.pid = s.sender_pid;
      // info lives on this stack frame, so its address is good only during the call. Without
      // ZK_SIGF_INFO the signal is delivered as one with no sender details.
      sim::deliver_signal(t, cpu, static_cast<int>(s.sig), (s.flags & ZK_SIGF_INFO) ? &info : SEND_SIG_NOINFO);
      break;
    }
    default:
      return count(proc_fault::bad_kind);
  }
  if (!given && !seen && h.kind != ZK_REC_PROC_FORK) return count(proc_fault::unknown_task);
  return proc_fault::none;
}

ZERKA_TARGET_END
}  // namespace live
