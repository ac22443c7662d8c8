// The scenario runner behind `zerka sim`: builds the simulated machine, the
// module and the tasks of a parsed scenario, opens each consumer as its own
// task, plays the timeline step by step with the real-time clock fixed, and
// prints what the consumers read.
#include "scenario/runner.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kernel/sim/events.h"
#include "kernel/sim/files.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/net.h"
#include "kernel/sim/pid.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "kernel/tasks.h"
#include "kernel/trace_events.h"
#include "module/module.h"
#include "module/ioctl.h"
#include "reader/capfile.h"
#include "reader/consumer.h"
#include "reader/json.h"
#include "reader/printer.h"
#include "scenario/call_effects.h"
#include "scenario/consumer_port.h"
#include "scenario/scenario.h"
#include "scenario/settings.h"

namespace {

// ---------------------------------------------------------------------------
// The run.

class runner {
 public:
  // Keeps references only, so the scenario and the options must outlive the runner; consumer
  // definitions are later pointed to inside the scenario as well.
  runner(const scenario::scenario& sc, const scenario::run_options& opt) : sc_(sc), opt_(opt) {}
  // Returns 0 for a clean run and 2 when the capture file cannot be opened. It returns 1 when the
  // module does not load or unload, an output cannot be written, a setting or open was refused, or
  // a record or ring failed its checks.
  int run();

 private:
  // One consumer with its reader and its tallies. After a failed open the reader object still
  // exists while open stays false, so the methods test open before they use c.
  struct cons {
    const scenario::consumer_def* def;
    task_struct* task = nullptr;
    std::unique_ptr<reader::consumer> c;
    bool open = false;
    std::map<int, reader::ring_counters> final_counters;  // of rings closed along the way
    std::map<int, uint64_t> read_count;                  // records read per CPU
    int open_error = 0;
    size_t index = 0;                                     // in the scenario's order
    reader::capfile::settings applied;                    // as the module took them
  };

  void build_tasks();
  task_struct* make_task(const scenario::task_def& ts, task_struct* leader);
  sim::process_def process_of(const scenario::task_def& ts);
  void setup_process(task_struct* t, const scenario::task_def& ts);
  void apply_mem(const scenario::mem_op& op);
  void build_files();
  void file_effects(task_struct* t, long nr, const sim::syscall_args& args, int64_t ret, uint64_t pipe_ino);
  void namespace_effects(task_struct* t, const scenario::syscall_step& s);
  static void replay_mem(sim::user_memory& m, const scenario::mem_op& op);
  void open_consumer(cons& c);
  void apply_settings(cons& c, const std::vector<scenario::setting>& settings, int line);
  void read_consumer(cons& c, uint64_t max);
  void close_consumer(cons& c, int cpu);
  void do_step(const scenario::step& st);
  void print_stats();
  void emit_item(const cons& c, const reader::read_item& it);
  void note(const std::string& text);  // a line about the run itself
  void record_counters();
  void start_capture_file();

  // Null for an unknown tid. build_tasks does not enter the boot task in tasks_, so callers that
  // accept BOOT_TID turn it into sim::boot_task() themselves.
  task_struct* task(int32_t tid) {
    auto it = tasks_.find(tid);
    return it == tasks_.end() ? nullptr : it->second;
  }
  task_struct* idle(int cpu);

  const scenario::scenario& sc_;
  const scenario::run_options& opt_;
  std::unique_ptr<sim::kernel_objects> objs_;
  std::unique_ptr<sim::vfs> vfs_;  // mounts, files and the open files of descriptor tables
  std::unique_ptr<sim::net> net_;  // the sockets of descriptor tables
  std::map<int32_t, task_struct*> tasks_;
  // Fork and exec steps keep this up to date. A later exec starts from the entry here and not from
  // the scenario's original definition.
  std::map<int32_t, scenario::task_def> defs_;  // each task as it is now
  std::map<int, task_struct*> idle_;
  std::map<std::string, pid_namespace*> ns_;
  std::map<std::string, user_namespace*> userns_;
  std::vector<cons> consumers_;
  std::unique_ptr<reader::printer> out_;
  // The capture file of -o: its header is written once every consumer is
  // open; the lines about the run before that wait.
  reader::capfile::file_writer file_;
  // Decides where a line about the run goes: into early_notes_ while false, straight to the file
  // once true. Records, counters and changed settings reach the file only when it is true.
  bool file_started_ = false;
  std::vector<std::string> early_notes_;
  bool refused_ = false;  // the module refused a setting or an open
  bool bad_ = false;      // a record or ring failed its checks
};

// Idle tasks are made on first use and then kept, so every switch on a CPU meets the same one.
// They all have pid 0, which is why they live in a map by CPU and not in tasks_.
task_struct* runner::idle(int cpu) {
  auto it = idle_.find(cpu);
  if (it != idle_.end()) return it->second;
  task_struct* t = sim::create_task(0, 0, "swapper/" + std::to_string(cpu));
  t->flags |= PF_KTHREAD;
  t->mm_space = nullptr;
  idle_[cpu] = t;
  return t;
}

// Translates a definition into what the simulated kernel takes. It touches no task, so
// setup_process uses it for a new process and the exec step uses it for a replaced image.
sim::process_def runner::process_of(const scenario::task_def& ts) {
  sim::process_def ps;
  ps.argv = ts.args;
  ps.envp = ts.env;
  // Without an executable path ps.exe is left as it was constructed, and the file's details in
  // exe_file are not looked at.
  if (!ts.exe.empty()) {
    const scenario::exe_def& e = ts.exe_file;
    sim::file_def f;
    f.path = ts.exe;
    f.ino = e.ino;
    f.upper_ino = e.upper_ino;
    f.mode = abi::S_IFREG_ | e.mode;
    f.uid = e.uid;
    f.gid = e.gid;
    // Nanoseconds are split into whole seconds and the rest: 1500000000 becomes 1 second and
    // 500000000 nanoseconds.
    f.ctime = {static_cast<int64_t>(e.ctime_ns / 1000000000), static_cast<long>(e.ctime_ns % 1000000000)};
    f.mtime = {static_cast<int64_t>(e.mtime_ns / 1000000000), static_cast<long>(e.mtime_ns % 1000000000)};
    f.overlay = e.layer == "lower"   ? sim::overlay_layer::lower
                : e.layer == "upper" ? sim::overlay_layer::upper
                                     : sim::overlay_layer::none;
    f.acl_uncached = e.acl_uncached;
    ps.exe = f;
  }
  ps.cred.uid = ts.uid;
  ps.cred.gid = ts.gid;
  // The definition has only real and effective ids, so the saved and filesystem ids follow the
  // effective one. With uid 1000 and euid 0, suid and fsuid are 0 too.
  ps.cred.euid = ps.cred.suid = ps.cred.fsuid = ts.euid;
  ps.cred.egid = ps.cred.sgid = ps.cred.fsgid = ts.egid;
  ps.cred.cap_inheritable = ts.cap_inheritable;
  ps.cred.cap_permitted = ts.cap_permitted;
  ps.cred.cap_effective = ts.cap_effective;
  // The initial namespace has no entry in userns_, so "init" must skip the lookup; at() would
  // throw for it.
  if (ts.userns != "init") ps.cred.user_ns = userns_.at(ts.userns);
  ps.cgroups = ts.cgroups;
  // A negative loginuid means none was given and leaves the default of process_def in place.
  if (ts.loginuid >= 0) ps.loginuid = static_cast<uint32_t>(ts.loginuid);
  // A fault alone is enough to create a terminal: with tty 0 and the fault "signal" the process
  // gets a tty_def of index 0 whose first pointer is marked unreadable.
  if (ts.tty || !ts.tty_fault.empty()) {
    sim::tty_def tty;
    tty.index = ts.tty;
    tty.major = ts.tty_major;
    tty.minor_start = ts.tty_minor;
    tty.signal_tty_unreadable = ts.tty_fault == "signal";
    tty.tty_unreadable = ts.tty_fault == "tty";
    tty.driver_unreadable = ts.tty_fault == "driver";
    ps.tty = tty;
  }
  ps.total_vm = ts.total_vm;
  ps.rss_file = static_cast<long>(ts.rss_file);
  ps.rss_anon = static_cast<long>(ts.rss_anon);
  ps.rss_shmem = static_cast<long>(ts.rss_shmem);
  ps.rss_swap = static_cast<long>(ts.swapents);
  ps.maj_flt = ts.maj_flt;
  ps.min_flt = ts.min_flt;
  ps.nofile_cur = ts.nofile_cur;
  ps.nofile_max = ts.nofile_max;
  ps.child_subreaper = ts.subreaper;
  return ps;
}

void runner::setup_process(task_struct* t, const scenario::task_def& ts) {
  objs_->setup_process(t, process_of(ts));
  // Only the namespace set is replaced here, so the process keeps its own pid namespace while its
  // children go to the named one. The reference to the old set is dropped first because the
  // assignment overwrites the only pointer to it used here.
  if (!ts.pidns_children.empty()) {
    sim::put_nsproxy(t->nsproxy);
    t->nsproxy = objs_->make_nsproxy(ns_.at(ts.pidns_children));
  }
}

// Creates the task and registers it under its tid. Parents, namespaces and credentials come later
// in build_tasks, once all tasks exist. A null leader means the task leads its own group.
task_struct* runner::make_task(const scenario::task_def& ts, task_struct* leader) {
  task_struct* t = sim::create_task(ts.tid, ts.tgid, ts.comm);
  if (ts.kthread) {
    t->flags |= PF_KTHREAD;
    t->mm_space = nullptr;
  }
  if (ts.compat) t->thread_flags |= 1ull << TIF_32BIT;
  // Threads of a group point at the leader's user memory and do not get a copy, so the leader must
  // have been made before them.
  if (leader && leader != t) {
    t->group_leader = leader;
    t->mm_space = leader->mm_space;
  } else {
    t->group_leader = t;
  }
  tasks_[ts.tid] = t;
  defs_[ts.tid] = ts;
  return t;
}

// The order matters: namespaces before the tasks that name them, all tasks before the parent
// links, and the parent links and subreaper flags last. The names are looked up with at(), which
// throws when one is not there yet.
void runner::build_tasks() {
  // The machine's init task is a process like the others.
  scenario::task_def init;
  init.tid = init.tgid = scenario::BOOT_TID;
  init.ppid = 0;
  init.comm = "init";
  init.exe = "/sbin/init";
  init.args = {"/sbin/init"};
  setup_process(sim::boot_task(), init);
  defs_[scenario::BOOT_TID] = init;

  // A namespace's parent must come earlier in the list than the namespace itself, since it is
  // looked up in the map this loop is still filling.
  for (const scenario::pidns_def& n : sc_.pidns)
    ns_[n.name] = sim::create_pid_namespace(n.parent == "init" ? &init_pid_ns : ns_.at(n.parent));
  // As with pid namespaces, a parent must be declared first. The initial user namespace is passed
  // as null and not by name.
  for (const scenario::userns_def& n : sc_.userns) {
    auto map = [](const std::vector<scenario::userns_def::extent>& m) {
      std::vector<user_namespace::extent> out;
      for (const auto& e : m) out.push_back({e.first, e.lower, e.count});
      return out;
    };
    userns_[n.name] = objs_->make_user_ns(map(n.uid_map), map(n.gid_map),
                                          n.parent == "init" ? nullptr : userns_.at(n.parent));
  }
  // Group leaders first, so that threads find them.
  for (int pass = 0; pass < 2; ++pass)
    for (const scenario::task_def& ts : sc_.tasks) {
      // Pass 0 takes the tasks whose tid equals their tgid, pass 1 the rest. Thread 101 of group
      // 100 is skipped in pass 0 and finds task 100 in pass 1, even if it is listed before it.
      const bool leader = ts.tgid == ts.tid;
      if (leader != (pass == 0)) continue;
      make_task(ts, leader ? nullptr : task(ts.tgid));
    }
  // A second loop over the tasks, because a parent may be listed after its child. A ppid of 0
  // leaves the parent that create_task set.
  for (const scenario::task_def& ts : sc_.tasks) {
    task_struct* t = task(ts.tid);
    if (ts.ppid == scenario::BOOT_TID) t->real_parent = sim::boot_task();
    else if (ts.ppid) t->real_parent = task(ts.ppid);
    if (ts.pidns != "init") sim::set_task_pid_ns(t, ns_.at(ts.pidns), ts.vtid);
    // Kernel threads stop here: they get no process image and share none, since they have no user
    // memory of their own.
    if (ts.kthread) continue;
    if (ts.tgid == ts.tid) setup_process(t, ts);
    else sim::share_as_thread(t, task(ts.tgid));
  }
  // A process below a child subreaper knows it has one, as fork passes it on.
  for (const scenario::task_def& ts : sc_.tasks) {
    task_struct* t = task(ts.tid);
    if (ts.kthread || ts.tgid != ts.tid || !t->signal) continue;
    // Bounds the walk up the parents, so a loop in the ppids ends after 4095 steps. The walk also
    // ends at the boot task or at a tid with no definition. For 30 below 20 below 10, with 10 a
    // subreaper, both 30 and 20 get the flag, but 10 does not get it from itself.
    int guard = 0;
    for (int32_t up = ts.ppid; up > scenario::BOOT_TID && defs_.count(up) && ++guard < 4096; up = defs_[up].ppid)
      if (defs_[up].subreaper) t->signal->has_child_subreaper = true;
  }
}

// Serves both the scenario's initial memory and the memory steps of the timeline.
void runner::apply_mem(const scenario::mem_op& op) {
  task_struct* t = task(op.tid);
  if (!t && op.tid == scenario::BOOT_TID) t = sim::boot_task();
  if (!t || !t->mm_space) return;  // the checks refuse this before the run
  replay_mem(*t->mm_space, op);
}

// Residency is separate from mapping: nonresident and resident change only the resident state of a
// range, while map and unmap add and remove the range itself.
void runner::replay_mem(sim::user_memory& m, const scenario::mem_op& op) {
  switch (op.kind) {
    case scenario::mem_kind::write: m.write(op.addr, op.bytes.data(), op.bytes.size()); break;
    case scenario::mem_kind::map: m.map(op.addr, op.len); break;
    case scenario::mem_kind::unmap: m.unmap(op.addr, op.len); break;
    case scenario::mem_kind::nonresident: m.set_resident(op.addr, op.len, false); break;
    case scenario::mem_kind::resident: m.set_resident(op.addr, op.len, true); break;
  }
}

// Mounts come first, then the files on them, then the descriptors that open those files. Tasks
// must already be built, because descriptors and sockets go into their tables; a task without a
// table is passed over.
void runner::build_files() {
  for (const scenario::mount_def& m : sc_.mounts)
    vfs_->mount({m.path, MKDEV(m.major, m.minor), sim::EXT4_SUPER_MAGIC, m.overlay});
  for (const scenario::file_def& f : sc_.files) {
    sim::node_def n;
    n.ino = f.ino;
    // The scenario gives no permission bits for these files, so directories get 0755 and regular
    // files 0644.
    n.mode = f.dir ? abi::S_IFDIR_ | 0755 : abi::S_IFREG_ | 0644;
    n.layer = f.lower ? sim::overlay_layer::lower : sim::overlay_layer::upper;
    vfs_->create(f.path, n);
  }
  for (const scenario::fd_def& d : sc_.fds) {
    task_struct* t = d.tid == scenario::BOOT_TID ? sim::boot_task() : task(d.tid);
    if (t && t->files) sim::fd_install(t->files, static_cast<unsigned>(d.fd), vfs_->open(d.path));
  }
  // Remembers each socket by its owner and descriptor, so that the pairing below can find both
  // ends.
  std::map<std::pair<int32_t, int32_t>, file*> made;
  for (const scenario::socket_decl& d : sc_.sockets) {
    task_struct* t = d.tid == scenario::BOOT_TID ? sim::boot_task() : task(d.tid);
    if (!t || !t->files) continue;
    sim::socket_def def;
    def.family = d.family;
    def.type = d.type;
    def.has_sk = d.has_sk;
    def.local = sim::ip(d.local_addr, d.local_port);
    def.connected = d.connected;
    // A remote address is set only for a connected socket; otherwise the definition's default
    // stays.
    if (d.connected) def.remote = sim::ip(d.remote_addr, d.remote_port);
    def.name = d.name;
    def.ack_backlog = d.backlog;
    def.max_ack_backlog = d.max_backlog;
    file* f = net_->make(def);
    sim::fd_install(t->files, static_cast<unsigned>(d.fd), f);
    made[{d.tid, d.fd}] = f;
  }
  // Pairing waits until every socket is made, since a peer may be declared further down. A socket
  // whose peer was not made stays unpaired, and a negative peer_fd means it has none.
  for (const scenario::socket_decl& d : sc_.sockets)
    if (d.peer_fd >= 0)
      if (auto a = made.find({d.tid, d.fd}), b = made.find({d.peer_tid, d.peer_fd}); a != made.end() && b != made.end())
        sim::net::pair(a->second, b->second);
}

namespace {

// A NUL-terminated string of the task's user memory (at most a path's
// length); empty when it cannot be read.
std::string user_string(task_struct* t, uint64_t addr) {
  std::string out;
  if (!t->mm_space) return out;
  // Reads one byte at a time, so a string that ends just before unreadable memory is still read
  // whole. An unreadable byte ends the string just as a NUL does, and what was gathered before it
  // is returned.
  for (uint64_t i = 0; i < scenario::MAX_PATH_BYTES; ++i) {
    char c;
    if (!t->mm_space->read(&c, addr + i, 1) || c == 0) break;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// What a successful call leaves in the task's descriptor table, made before
// its return is recorded: the file an open made or found at its new
// descriptor, both ends of a new pipe (on the inode the step names, if it
// does), a duplicate, a closed slot.
void runner::file_effects(task_struct* t, long nr, const sim::syscall_args& args, int64_t ret,
                          uint64_t pipe_ino) {
  files_struct* files = t->files;
  // A failed call changes no descriptor. The upper bound also keeps a large return value from
  // being used as a slot number.
  if (!files || ret < 0 || ret > scenario::MAX_FD) return;
  const unsigned fd = static_cast<unsigned>(ret);
  // Both slots refer to one open file, so its reference count goes up before the second slot takes
  // it. Without that, closing one descriptor would drop the reference the other relies on. The old
  // descriptor is compared as 64 bits before it is narrowed, so a huge argument cannot wrap to a
  // valid slot.
  auto dup_into = [&](uint64_t oldfd, unsigned newfd) {
    file* f = oldfd <= static_cast<uint64_t>(scenario::MAX_FD) ? sim::fd_file(files, static_cast<unsigned>(oldfd)) : nullptr;
    if (!f || newfd == oldfd) return;
    std::atomic_ref<long>(f->refs).fetch_add(1);
    sim::fd_install(files, newfd, f);
  };
  if (nr == abi::NR_openat) {
    // The path is taken from the caller's memory, so the scenario must have written it there
    // before this step. An unreadable or empty path leaves the table unchanged.
    std::string name = user_string(t, args[1]);
    if (name.empty()) return;
    if (name[0] != '/') name = "/" + name;  // the working directory is "/"
    // Must be worked out before the open, while it can still be seen whether the file exists.
    // O_CREAT on an existing file does not count as creating it; the O_TMPFILE bit always does.
    const bool created =
        (args[2] & abi::O_TMPFILE_BIT_) || ((args[2] & abi::O_CREAT_) && !vfs_->exists(name));
    sim::fd_install(files, fd, vfs_->open(name, created));
  } else if (nr == abi::NR_pipe2 && ret == 0) {
    // pipe2 returns only 0, so the new descriptors come from the array its first argument points
    // to. If memory holds 3 and 4 there, the read end goes to slot 3 and the write end to slot 4.
    int32_t ends[2];
    if (!t->mm_space || !t->mm_space->read(ends, args[0], sizeof ends)) return;
    if (ends[0] < 0 || ends[1] < 0 || ends[0] > scenario::MAX_FD || ends[1] > scenario::MAX_FD) return;
    auto [r, w] = vfs_->pipe(pipe_ino);
    sim::fd_install(files, static_cast<unsigned>(ends[0]), r);
    sim::fd_install(files, static_cast<unsigned>(ends[1]), w);
  } else if (nr == abi::NR_close && ret == 0 && args[0] <= static_cast<uint64_t>(scenario::MAX_FD)) {
    sim::close_fd(files, static_cast<unsigned>(args[0]));
  } else if (nr == abi::NR_dup || nr == abi::NR_dup3) {
    // The return value is the new descriptor for all these calls. A dup3 of 5 that returned 9 puts
    // the file of slot 5 into slot 9.
    dup_into(args[0], fd);
  } else if (nr == abi::NR_fcntl && (args[1] == abi::FCNTL_DUPFD || args[1] == abi::FCNTL_DUPFD_CLOEXEC)) {
    dup_into(args[0], fd);
  }
}

// What a successful unshare or setns leaves: with CLONE_NEWPID the task's
// later children go to a new pid namespace below its own, and with
// CLONE_FILES a table it shares becomes its own copy; a setns into the pid
// namespace of the task the step names sends them there. The task itself
// gets a namespace set of its own, as the kernel switches it to a new one.
void runner::namespace_effects(task_struct* t, const scenario::syscall_step& s) {
  static const int64_t unshare = scenario::syscall_number("unshare");
  if (s.part == scenario::syscall_step::enter || s.ret != 0) return;
  pid_namespace* for_children = nullptr;
  if (s.nr == unshare) {
    if (s.args[0] & abi::CLONE_NEWPID_) for_children = sim::create_pid_namespace(task_active_pid_ns(t));
    // A table used by this task alone is already private and stays. With a count of 2 the task
    // gets a copy, and dropping its reference leaves the old table to the other user. The copy
    // must come before the drop.
    if ((s.args[0] & abi::CLONE_FILES_) && t->files && t->files->count.load() > 1) {
      files_struct* shared = t->files;
      t->files = objs_->make_files();
      sim::dup_fd_table(t->files, shared);
      sim::put_files_struct(shared);
    }
  } else if (s.pidns_of) {
    task_struct* target = s.pidns_of == scenario::BOOT_TID ? sim::boot_task() : task(s.pidns_of);
    if (target) for_children = task_active_pid_ns(target);
  }
  // Nothing to switch: the call was neither an unshare with CLONE_NEWPID nor a step that names a
  // task's pid namespace.
  if (!for_children) return;
  ::nsproxy* old = t->nsproxy;
  // The new set is in place before the reference to the old one is dropped, so the task never
  // points at a released set.
  t->nsproxy = objs_->make_nsproxy(for_children);
  sim::put_nsproxy(old);
}

// The printer gets the line at once. The capture file cannot take it before its header, so until
// then it waits in early_notes_.
void runner::note(const std::string& text) {
  out_->note(text);
  if (opt_.capture_path.empty()) return;
  if (file_started_) file_.note(0, text);
  else early_notes_.push_back(text);
}

void runner::start_capture_file() {
  if (opt_.capture_path.empty()) return;
  reader::capfile::header h;
  h.cpus = static_cast<uint32_t>(sc_.machine.cpus);
  h.schema_version = PPM_SCHEMA_VERSION_WORD;
  for (const cons& c : consumers_) {
    // One ring size stands for the whole file, taken from the first consumer that opened. If none
    // did, the header keeps its default.
    if (!h.ring_bytes && c.open) h.ring_bytes = c.c->buffer_bytes();
    // Consumers that failed to open are listed too, since entries in the file refer to consumers
    // by their index. The settings are those in force after the opens; later changes are written
    // by apply_settings.
    h.consumers.push_back({c.def->name, c.applied});
  }
  file_.write_header(h);
  file_started_ = true;
  for (const std::string& n : early_notes_) file_.note(0, n);
  early_notes_.clear();
}

// Every ring's last counters go to the loss line and the capture file.
void runner::record_counters() {
  for (cons& c : consumers_) {
    // Starts from the counters saved when rings were closed and adds the live ones of rings still
    // open, so a CPU closed halfway through the run is still reported.
    std::map<int, reader::ring_counters> all = c.final_counters;
    if (c.open) {
      sim::run_as as(c.task, c.def->cpu);
      for (int k : c.c->cpus()) all[k] = c.c->counters(k);
    }
    for (const auto& [cpu, k] : all) {
      const uint64_t read = c.read_count.count(cpu) ? c.read_count.at(cpu) : 0;
      out_->counters(c.index, cpu, k, read);
      if (file_started_) file_.counters(static_cast<uint8_t>(c.index), static_cast<uint16_t>(cpu), k, read);
    }
  }
}

// Takes a negative error as the kernel returns it: -EBUSY gives "-EBUSY", while a value not
// listed, such as -13, is printed as the number.
std::string errno_text(int err) {
  const char* name = nullptr;
  switch (-err) {
    case EBUSY: name = "EBUSY"; break;
    case ENODEV: name = "ENODEV"; break;
    case EINVAL: name = "EINVAL"; break;
    case ENOMEM: name = "ENOMEM"; break;
    case EIO: name = "EIO"; break;
    case ENOTTY: name = "ENOTTY"; break;
    case EBADF: name = "EBADF"; break;
    case ENOENT: name = "ENOENT"; break;
    case EFAULT: name = "EFAULT"; break;
    case ENOSPC: name = "ENOSPC"; break;
    default: break;
  }
  return name ? std::string("-") + name : std::to_string(err);
}

void runner::open_consumer(cons& c) {
  // The reader's calls must come from the consumer's own task on its own CPU, so every method that
  // reaches the module sets this up first.
  sim::run_as as(c.task, c.def->cpu);
  c.c = std::make_unique<reader::consumer>(sim::consumer_port());
  int err = c.c->open();
  // Devices can fail while the open as a whole succeeds, and then each one is noted. When the open
  // itself failed, devices with that same error are left out, because the line below reports it.
  for (const auto& f : c.c->open_failures())
    if (err == 0 || f.second != err)
      note(c.def->name + ": device " + std::to_string(f.first) + " not opened: " + errno_text(f.second));
  if (err) {
    note(c.def->name + ": open failed: " + errno_text(err));
    refused_ = true;
    c.open_error = err;
    c.c->close();
    return;
  }
  // Must be set before apply_settings, which does nothing for a consumer that is not open.
  c.open = true;
  // Unless the scenario says otherwise a consumer takes everything.
  const std::vector<scenario::setting> all = scenario::with_defaults({&c.def->settings, &opt_.overrides});
  apply_settings(c, all, c.def->line);
}

// A refused setting is noted and makes the run end with status 1, but the settings after it are
// still applied.
void runner::apply_settings(cons& c, const std::vector<scenario::setting>& settings, int line) {
  if (!c.open) return;
  sim::run_as as(c.task, c.def->cpu);
  reader::consumer& k = *c.c;
  reader::capfile::settings& a = c.applied;
  const reader::capfile::settings before = a;
  for (const scenario::setting& s : settings) {
    const char* what = "";
    if (int r = scenario::apply_setting(k, s, &what, &a)) {
      note(c.def->name + ": line " + std::to_string(line) + ": " + what + " refused: " + errno_text(r));
      refused_ = true;
    }
  }
  // Before the header is written no entry is needed, since the header carries the settings.
  // Afterwards an entry is written only if something really changed.
  if (file_started_ && !(a == before)) file_.settings_changed(static_cast<uint8_t>(c.index), a);
  out_->settings(c.index, a);
}

// Sends one item to both the capture file and the printer. Anything but an event is a failure and
// sets bad_, which makes the run end with status 1.
void runner::emit_item(const cons& c, const reader::read_item& it) {
  const uint8_t idx = static_cast<uint8_t>(c.index);
  const uint16_t cpu = static_cast<uint16_t>(it.cpu);
  if (it.kind == reader::read_kind::event) {
    if (file_started_) file_.record(idx, cpu, it.ev.record, it.ev.len);
    out_->event(c.index, it.cpu, it.ev);
    return;
  }
  const bool corrupt = it.kind == reader::read_kind::ring_corrupt;
  bad_ = true;
  if (file_started_)
    file_.failure(corrupt ? reader::capfile::entry_kind::ring_corrupt : reader::capfile::entry_kind::bad_record, idx,
                  cpu, it.offset, it.why);
  out_->failure(c.index, corrupt, it.cpu, it.offset, it.why);
}

void runner::read_consumer(cons& c, uint64_t max) {
  if (!c.open) return;
  sim::run_as as(c.task, c.def->cpu);
  reader::read_item it;
  for (uint64_t n = 0; n < max && c.c->next(&it); ++n) {
    // A corrupt ring is no record, so it uses up one of the max items but is not counted as read.
    // With max 3 and the items event, ring_corrupt, event on one CPU, the loop stops and
    // read_count grows by 2.
    if (it.kind != reader::read_kind::ring_corrupt) ++c.read_count[it.cpu];
    emit_item(c, it);
  }
  // Comes after the loop, when every item of this batch has been handed to the outputs.
  c.c->release();
}

// A negative cpu closes every ring of the consumer; otherwise only that CPU's ring.
void runner::close_consumer(cons& c, int cpu) {
  if (!c.open) return;
  sim::run_as as(c.task, c.def->cpu);
  for (int k : c.c->cpus()) {
    if (cpu >= 0 && k != cpu) continue;
    // The counters have to be read while the device is still open; record_counters takes them from
    // here afterwards.
    c.final_counters[k] = c.c->counters(k);
    c.c->close_device(k);
  }
  // Closing one ring leaves the consumer usable as long as another of its devices is open.
  if (!c.c->is_open()) c.open = false;
}

void runner::do_step(const scenario::step& st) {
  // Set before anything happens, so all events of the step see the same real time. A clock of
  // 1000000000 and a step at 250000 give 1000250000.
  sim::set_time(static_cast<ktime_t>(sc_.clock_ns + st.t_ns));
  const int cpu = st.cpu;
  if (auto* s = std::get_if<scenario::syscall_step>(&st.body)) {
    task_struct* t = s->tid == scenario::BOOT_TID ? sim::boot_task() : task(s->tid);
    sim::syscall_args args{};
    for (int i = 0; i < s->nargs; ++i) args[static_cast<size_t>(i)] = s->args[i];
    // The effects are applied between entry and exit: the exit already sees the new descriptor,
    // while the entry saw the table as it was. A step that plays only the entry has no effects,
    // because its outcome comes with the return.
    if (s->part == scenario::syscall_step::both) {
      sim::syscall_enter(t, cpu, static_cast<long>(s->nr), args);
      file_effects(t, static_cast<long>(s->nr), args, s->ret, s->pipe_ino);
      namespace_effects(t, *s);
      scenario::call_effects(*objs_, t, static_cast<long>(s->nr), args, s->ret, [this](int32_t tid) { return task(tid); });
      sim::syscall_exit(t, cpu, s->ret);
    } else if (s->part == scenario::syscall_step::enter) {
      sim::syscall_enter(t, cpu, static_cast<long>(s->nr), args);
    } else {
      // The return of a call whose entry was not played: the registers hold it.
      t->regs = abi::pt_regs{};
      for (int i = 0; i < abi::SYSCALL_ARGS; ++i) t->regs.regs[i] = args[static_cast<size_t>(i)];
      // On arm64 the return value replaces the first argument in x0, so the first argument is also
      // kept in orig_x0.
      t->regs.orig_x0 = args[0];
      t->regs.syscallno = static_cast<int32_t>(s->nr);
      file_effects(t, static_cast<long>(s->nr), args, s->ret, s->pipe_ino);
      namespace_effects(t, *s);
      scenario::call_effects(*objs_, t, static_cast<long>(s->nr), args, s->ret, [this](int32_t tid) { return task(tid); });
      sim::syscall_exit(t, cpu, s->ret);
    }
    // The wait collected the zombie it names (the checks made sure it is one
    // of the caller's children).
    if (s->nr == abi::NR_wait4 && s->part != scenario::syscall_step::enter && s->ret > 0)
      if (task_struct* z = task(static_cast<int32_t>(s->ret))) sim::reap_task(z);
  } else if (auto* s = std::get_if<scenario::switch_step>(&st.body)) {
    // A tid of 0 on either side stands for this CPU's idle task.
    task_struct* prev = s->prev ? (s->prev == scenario::BOOT_TID ? sim::boot_task() : task(s->prev)) : idle(cpu);
    task_struct* next = s->next ? (s->next == scenario::BOOT_TID ? sim::boot_task() : task(s->next)) : idle(cpu);
    // State 0 is TASK_RUNNING: the last argument tells that the previous task was switched out
    // while it could still run.
    sim::context_switch(cpu, prev, next, s->prev_state == 0);
  } else if (auto* s = std::get_if<scenario::signal_step>(&st.body)) {
    task_struct* t = s->tid == scenario::BOOT_TID ? sim::boot_task() : task(s->tid);
    abi::kernel_siginfo info{};
    info.signo = s->sig;
    info.code = s->code;
    info.pid = s->from;
    // Details of the sender are passed only if the step gives a sender or a code. Otherwise
    // SEND_SIG_PRIV marks the signal as sent by the kernel itself.
    sim::deliver_signal(t, cpu, s->sig, s->from || s->code ? &info : SEND_SIG_PRIV);
  } else if (auto* s = std::get_if<scenario::fork_step>(&st.body)) {
    // The child is the caller's copy, made as clone makes it; a kernel
    // thread's clone is no system call.
    task_struct* parent = s->parent == scenario::BOOT_TID ? sim::boot_task() : task(s->parent);
    sim::fork_def fs;
    fs.pid = s->child.tid;
    fs.flags = s->flags;
    fs.nr_in_ns = s->child.vtid;
    fs.objs = objs_.get();
    // The child is registered under its tid here, which is how later steps find it.
    tasks_[s->child.tid] = s->kernel ? sim::fork_task(parent, cpu, fs) : sim::clone_task(parent, cpu, fs);
    defs_[s->child.tid] = s->child;
  } else if (auto* s = std::get_if<scenario::exec_step>(&st.body)) {
    task_struct* t = task(s->tid);
    // A copy of the current definition in which only the image is replaced, so ids, cgroups and
    // limits carry over the exec.
    scenario::task_def ts = defs_[s->tid];
    // The program's new image: command line, environment, executable.
    ts.exe = s->exe;
    ts.exe_file = s->exe_file;
    ts.comm = s->comm;
    ts.args = s->args;
    ts.env = s->env;
    sim::syscall_args args{};
    sim::syscall_enter(t, cpu, abi::NR_execve, args);
    // The new name and image are in place before exec_task runs, and the exit of the call comes
    // after both.
    t->comm = s->comm;
    objs_->exec_image(t, process_of(ts));
    // The exec ends the other threads; the caller may take the leader's id.
    sim::exec_task(t, cpu, s->exe);
    // When a thread that is not the leader execs, it takes over the leader's id. Thread 205 of
    // group 200 becomes 200: the entry for 205 goes away and 200 now points to this task instead
    // of the old leader.
    if (s->tid_after != s->tid) {
      tasks_.erase(s->tid);
      defs_.erase(s->tid);
      tasks_[s->tid_after] = t;
    }
    ts.tid = s->tid_after;
    defs_[s->tid_after] = ts;
    sim::syscall_exit(t, cpu, 0);
  } else if (auto* s = std::get_if<scenario::exit_step>(&st.body)) {
    task_struct* t = task(s->tid);
    constexpr int core_dumped = 0x80;  // the exit code's core-dump bit
    // Packed as in a wait status: exit code 3 gives 0x300, and signal 11 with a core dump gives
    // 0x8b.
    t->exit_code = (s->code << 8) | s->sig | (s->core ? core_dumped : 0);
    sim::exit_task(t, cpu);
  } else if (auto* s = std::get_if<scenario::cpu_step>(&st.body)) {
    sim::set_cpu_online(s->cpu, s->online);
  } else if (auto* s = std::get_if<scenario::mem_step>(&st.body)) {
    apply_mem(s->op);
  } else if (auto* s = std::get_if<scenario::set_step>(&st.body)) {
    apply_settings(consumers_[static_cast<size_t>(s->consumer)], s->settings, st.line);
  } else if (auto* s = std::get_if<scenario::read_step>(&st.body)) {
    read_consumer(consumers_[static_cast<size_t>(s->consumer)], s->max);
  } else if (auto* s = std::get_if<scenario::close_step>(&st.body)) {
    close_consumer(consumers_[static_cast<size_t>(s->consumer)], s->cpu);
  } else if (auto* s = std::get_if<scenario::poke_step>(&st.body)) {
    // Writes straight into the mapped ring info page, past the reader, so a scenario can set head
    // or tail to any value. A device that is not mapped is only noted and does not change the exit
    // status.
    cons& c = consumers_[static_cast<size_t>(s->consumer)];
    ring_info* info = c.open ? c.c->info_page(s->cpu) : nullptr;
    if (!info) {
      note(c.def->name + ": line " + std::to_string(st.line) + ": device " + std::to_string(s->cpu) + " is not mapped");
      return;
    }
    if (s->set_head) write_once(info->head, s->head);
    if (s->set_tail) write_once(info->tail, s->tail);
  }
}

// The versions and hit counts (queries any open consumer can make) and every
// ring's counters: for --stats, the loss line and the capture file.
void runner::print_stats() {
  record_counters();
  cons* q = nullptr;
  for (cons& c : consumers_)
    if (c.open && !q) q = &c;
  reader::module_stats m;
  // The queries need an open consumer, and any will do. With none open the file gets no stats
  // entry and the printer is passed null.
  if (q) {
    sim::run_as as(q->task, q->def->cpu);
    q->c->driver_version(&m.driver);
    q->c->api_version(&m.api);
    q->c->schema_version(&m.schema);
    q->c->tracepoint_hits(&m.hits);
    if (file_started_) file_.stats(m);
  }
  // Printing depends on --stats, but the queries and the file entry above do not.
  if (opt_.stats) out_->stats(q ? &m : nullptr);
}

int runner::run() {
  sim::machine_config cfg;
  cfg.possible_cpus = sc_.machine.cpus;
  for (int c = 0; c < sc_.machine.cpus; ++c)
    if (!sc_.machine.online.test(static_cast<size_t>(c))) cfg.offline_cpus.push_back(c);
  cfg.echo_log = sc_.machine.echo_log;
  // Stays alive until run returns. The runner's own members live longer than that, which is why
  // they are released by hand at the end of the block below.
  sim::machine m(cfg);
  sim::set_time(static_cast<ktime_t>(sc_.clock_ns));
  // Parameters are separated by spaces, for example "max_consumers=2 verbose=1". A value of 0 is
  // left out, so the module keeps its own default.
  std::string params;
  if (sc_.machine.buffer_bytes) params += "g_buffer_bytes_dim=" + std::to_string(sc_.machine.buffer_bytes) + " ";
  if (sc_.machine.max_consumers) params += "max_consumers=" + std::to_string(sc_.machine.max_consumers) + " ";
  if (sc_.machine.verbose) params += "verbose=1";
  if (int err = sim::insmod(g_zerka_module, params)) {
    std::fprintf(stderr, "zerka sim: the module did not load: %s\n", errno_text(err).c_str());
    return 1;
  }
  // Opened before any task is built, so a bad path ends the run early. The module is already
  // loaded at this point and has to be removed again.
  if (!opt_.capture_path.empty() && !file_.open(opt_.capture_path, true)) {
    std::fprintf(stderr, "zerka sim: -o %s: %s\n", opt_.capture_path.c_str(), std::strerror(errno));
    sim::rmmod();
    return 2;
  }
  std::vector<std::string> names;
  for (const scenario::consumer_def& cs : sc_.consumers) names.push_back(cs.name);
  out_ = std::make_unique<reader::printer>(opt_.print, names);
  int status = 0;
  {
    objs_ = std::make_unique<sim::kernel_objects>();
    vfs_ = std::make_unique<sim::vfs>();
    net_ = std::make_unique<sim::net>();
    build_tasks();
    for (const scenario::mem_op& op : sc_.memory) apply_mem(op);
    build_files();
    consumers_.reserve(sc_.consumers.size());
    for (const scenario::consumer_def& cs : sc_.consumers) {
      cons c;
      c.def = &cs;
      c.index = consumers_.size();
      c.task = cs.tid == scenario::BOOT_TID ? sim::boot_task() : task(cs.tid);
      consumers_.push_back(std::move(c));
    }
    // All opens come before the header and the first step, so the header can describe every
    // consumer.
    for (cons& c : consumers_) open_consumer(c);
    start_capture_file();
    for (const scenario::step& st : sc_.steps) do_step(st);
    // Drains what the timeline left unread, so records still in the rings are shown and counted
    // before the counters are taken.
    for (cons& c : consumers_) read_consumer(c, UINT64_MAX);
    // Must come before the closes, as the version and hit queries need an open consumer.
    print_stats();
    for (cons& c : consumers_) close_consumer(c, -1);
    consumers_.clear();
    if (!out_->finish()) {
      std::fprintf(stderr, "zerka sim: write error: %s\n", std::strerror(errno));
      status = 1;
    }
    for (const std::string& line : out_->loss_lines()) std::fprintf(stderr, "%s\n", line.c_str());
    if (!opt_.capture_path.empty() && !file_.finish()) {
      std::fprintf(stderr, "zerka sim: -o %s: write error: %s\n", opt_.capture_path.c_str(), std::strerror(errno));
      status = 1;
    }
    if (bad_ || refused_) status = 1;
    // Only after every consumer is closed, since a module whose devices are in use cannot be
    // unloaded.
    if (int err = sim::rmmod()) {
      std::fprintf(stderr, "zerka sim: the module did not unload: %s\n", errno_text(err).c_str());
      status = 1;
    }
    // The map holds plain pointers, so clearing it frees no task; it only drops them before the
    // objects go.
    tasks_.clear();
    objs_.reset();
    vfs_.reset();
    net_.reset();
  }
  return status;
}

}  // namespace

// Each call builds its own runner, so no consumer, note or status flag of the runner carries over
// to the next scenario.
int scenario::run(const scenario& sc, const run_options& opt) {
  runner r(sc, opt);
  return r.run();
}
