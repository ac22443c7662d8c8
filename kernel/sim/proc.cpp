// The accessors of kernel/proc.h on the simulated kernel's process objects,
// and the builder that makes those objects for tests and scenarios. A task
// the builder never touched reads as a root process in the initial
// namespaces with no terminal, no control groups and no memory descriptor.
#include "kernel/sim/proc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "kernel/sim/pid.h"
#include "kernel/sim/task_table.h"
#include "kernel/sim/usermem.h"
#include "kernel/target.h"

// Each accessor here reads plain fields of the simulated objects, and those for counted kinds
// first pass through live(), which notes a misuse of a freed object and hands back an empty
// substitute. The builder half makes the objects, hangs them on a task and keeps their storage in
// kernel_objects::store. A counted object starts with one reference, which goes to whoever it is
// made for; the matching put frees it, a later sweep moves it to the grave, and the sweep after
// that gives the storage back. Signal structures have no count, so the sweep looks through the
// task list for their users. Objects of one task must therefore be attached as they are made,
// before the next one is requested.
ZERKA_TARGET_BEGIN

user_namespace init_user_ns{
    {{0, 0, 0xffffffffu}}, {{0, 0, 0xffffffffu}}, nullptr, sim::detail::immortal_ref()};

namespace {

// Splits a 64-bit set into two 32-bit words, low word first, and cap_bits joins them again.
// Capability 33, for example, is bit 1 of cap[1] and bit 33 of the joined value, which is where
// cap_raised looks.
constexpr kernel_cap_t make_cap(uint64_t v) {
  return kernel_cap_t{{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}};
}
constexpr uint64_t cap_bits(kernel_cap_t c) { return c.cap[0] | (static_cast<uint64_t>(c.cap[1]) << 32); }

// What a task without objects of its own reads.
struct init_cred_holder {
  cred c;
  init_cred_holder() {
    // This object is a static that no store owns, so its count must never bring it to a free.
    // task_cred hands it out for tasks without credentials, and callers may take and put
    // references on it like on any other.
    c.ref.immortal = true;
    c.cap_permitted = make_cap(sim::CAP_FULL_SET);
    c.cap_effective = make_cap(sim::CAP_FULL_SET);
  }
} g_init_cred;
struct default_signal_holder {
  signal_struct s;
  default_signal_holder() {
    // The loop sets every limit, so the descriptor limit has to be written after it. make_signal
    // copies this whole structure and then replaces the descriptor limit alone.
    for (auto& r : s.rlim) r = {abi::RLIM_INFINITY_, abi::RLIM_INFINITY_};
    s.rlim[abi::RLIMIT_NOFILE] = {1024, 4096};
  }
} g_default_signal;
nsproxy g_init_nsproxy{&init_pid_ns, sim::detail::immortal_ref()};
struct init_task_holder {
  task_struct t;
  init_task_holder() {
    t.comm = "swapper/0";
    t.flags = PF_KTHREAD;
    // A walk up the parents reaches no null here, so it has to stop at this task by itself.
    // task_real_parent counts the steps made on a task that is its own parent and cuts an endless
    // walk short.
    t.real_parent = &t;  // the first task is its own parent
    t.group_leader = &t;
  }
} g_init_task;

// Turns a kernel id into the id seen inside a namespace. With an extent of first 0, lower_first
// 100000 and count 65536, id 100005 gives offset 5 and so 5, while 165536 gives offset 65536 and
// is not mapped. Below lower_first the subtraction wraps, which is why id is also compared
// directly. The first extent that matches wins, and INVALID_UID means that none did.
uint32_t map_id_up(const std::vector<user_namespace::extent>& map, uint32_t id) {
  for (const auto& e : map) {
    const uint64_t off = static_cast<uint64_t>(id) - e.lower_first;
    if (id >= e.lower_first && off < e.count) return static_cast<uint32_t>(e.first + off);
  }
  return abi::INVALID_UID;
}

bool cap_raised(const cred* c, int cap) { return (cap_bits(c->cap_effective) >> cap) & 1; }

// capable_wrt_inode_uidgid: the capability, in a namespace that maps the
// inode's owner.
bool capable_wrt_inode(const cred* c, const sim::inode_fs* fs, int cap) {
  // Holding the bit is not enough. In a namespace that maps only kernel ids from 100000 up, a task
  // with the full set still gets false for an inode owned by kernel id 0. Both the owner and the
  // group have to be mapped.
  if (!cap_raised(c, cap)) return false;
  const user_namespace* ns = c->user_ns;
  return map_id_up(ns->uid_map, fs->i_uid.val) != abi::INVALID_UID &&
         map_id_up(ns->gid_map, fs->i_gid.val) != abi::INVALID_UID;
}

const cred* current_cred_ptr() { return task_cred(get_current()); }

using sim::detail::ref_live;
// What a freed object reads as once its use is reported: an empty one, so
// that the report, not a stray pointer of the poison, ends the test.
mm_struct g_freed_mm;
css_set g_freed_css_set;
// One overload per counted type lets live() pick the substitute from the type of its argument. A
// new counted type read through live() needs its own overload here, or the template does not
// compile for it.
const cred* stand_in(const cred*) { return &g_init_cred.c; }
const mm_struct* stand_in(const mm_struct*) { return &g_freed_mm; }
const user_namespace* stand_in(const user_namespace*) { return &init_user_ns; }
const nsproxy* stand_in(const nsproxy*) { return &g_init_nsproxy; }
const css_set* stand_in(const css_set*) { return &g_freed_css_set; }
// The object, or its stand-in with a misuse noted when it was freed (its
// last reference went).
template <class T>
const T* live(const T* obj, const char* what) {
  // obj must not be null, since its count is read at once; accessors that accept null test for it
  // before they call this. The substitutes are shared by all callers, so they are handed out as
  // const.
  return ref_live(obj->ref, what) ? obj : stand_in(obj);
}

}  // namespace

// ---------------------------------------------------------------------------
// Memory descriptor.

constexpr const char* MM = "memory descriptor";
mm_struct* task_mm(const task_struct* task) {
  if (!task || !task->mm) return nullptr;
  // The result is dropped on purpose: the call only notes a misuse. The task's own pointer is
  // returned even for a freed descriptor, and the mm_ accessors check it again and then read the
  // substitute.
  live(task->mm, MM);
  return task->mm;
}
unsigned long mm_arg_start(const mm_struct* mm) { return live(mm, MM)->arg_start; }
unsigned long mm_arg_end(const mm_struct* mm) { return live(mm, MM)->arg_end; }
unsigned long mm_env_start(const mm_struct* mm) { return live(mm, MM)->env_start; }
unsigned long mm_env_end(const mm_struct* mm) { return live(mm, MM)->env_end; }
unsigned long mm_total_vm(const mm_struct* mm) { return live(mm, MM)->total_vm; }
long get_mm_counter(const mm_struct* mm, int member) {
  // The member indexes rss_stat directly, so anything outside the array reads as 0 before the
  // descriptor is looked at.
  if (member < 0 || member >= NR_MM_COUNTERS) return 0;
  return read_once(live(mm, MM)->rss_stat[member]);
}
file* mm_exe_file(const mm_struct* mm) { return live(mm, MM)->exe_file.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------
// Files.

dentry* dentry_parent(const dentry* d) { return d->d_parent; }
const char* dentry_name(const dentry* d) { return d->d_name.c_str(); }
inode* d_inode(const dentry* d) { return d->d_inode; }
super_block* dentry_sb(const dentry* d) { return d->d_sb; }
unsigned long sb_magic(const super_block* sb) { return sb->s_magic; }
// Non-null only for a file that make_file placed in the upper layer of an overlay. A null inode,
// or one without file system data, gives null as well.
dentry* ovl_inode_upper_dentry(const inode* in) { return in && in->fs ? in->fs->ovl_upper : nullptr; }

unsigned long inode_ino(const inode* in) { return in->fs ? in->fs->i_ino : 0; }
timespec64 inode_ctime(const inode* in) { return in->fs ? in->fs->i_ctime : timespec64{}; }
timespec64 inode_mtime(const inode* in) { return in->fs ? in->fs->i_mtime : timespec64{}; }

// Returns 0 when access is granted and a negative errno otherwise. One class of mode bits is
// chosen, owner before group before others, and only that class counts: an owner facing mode 0077
// gets nothing from the group or other bits. An inode without file system data grants everything.
int inode_permission(inode* in, int mask) {
  if (!in || !in->fs) return 0;
  const sim::inode_fs* fs = in->fs;
  const cred* c = current_cred_ptr();
  uint32_t mode = fs->i_mode;
  if (c->fsuid.val == fs->i_uid.val) {
    // Shifting moves the chosen class into the low three bits. For a group member and mode 0640,
    // the shift by 3 leaves 4 in those bits, so a read passes, while a write keeps bit 2 in the
    // test below and goes on to the capability check.
    mode >>= 6;
  } else {
    // The ACL decides for everyone else; it cannot be read without blocking.
    if (fs->acl_uncached && (mask & abi::MAY_NOT_BLOCK)) return -ECHILD;
    if (c->fsgid.val == fs->i_gid.val) mode >>= 3;
  }
  const int want = mask & (abi::MAY_READ | abi::MAY_WRITE | abi::MAY_EXEC);
  if ((want & ~static_cast<int>(mode & 7)) == 0) return 0;
  // CAP_DAC_OVERRIDE reads and writes anything and executes what someone may
  // execute.
  const bool is_dir = (fs->i_mode & abi::S_IFMT_) == abi::S_IFDIR_;
  // Reached only when the mode bits refuse. Reading and writing need just the capability, and so
  // does searching a directory, but executing a regular file also needs at least one execute bit:
  // mode 0644 stays refused even for a holder of the capability.
  if (capable_wrt_inode(c, fs, abi::CAP_DAC_OVERRIDE)) {
    if (!(want & abi::MAY_EXEC) || is_dir || (fs->i_mode & (abi::S_IXUSR_ | abi::S_IXGRP_ | abi::S_IXOTH_)))
      return 0;
  }
  return -EACCES;
}

// Null or missing file system data gives false here, the opposite of inode_permission, which
// grants access in that case.
bool inode_owner_or_capable(const inode* in) {
  if (!in || !in->fs) return false;
  const cred* c = current_cred_ptr();
  return c->fsuid.val == in->fs->i_uid.val || capable_wrt_inode(c, in->fs, abi::CAP_FOWNER);
}

// ---------------------------------------------------------------------------
// Credentials.

constexpr const char* CRED = "credentials";
const cred* task_cred(const task_struct* task) {
  return task && task->cred ? live(task->cred, CRED) : &g_init_cred.c;
}
// Needs a non-null argument, unlike put_cred. Callers that may hold null credentials, such as
// share_as_thread, test before they call.
const cred* get_cred(const cred* c) {
  sim::detail::ref_get(c->ref, CRED);
  return c;
}
void put_cred(const cred* c) {
  if (!c || !sim::detail::ref_put(c->ref, CRED)) return;
  // The namespace pointer has to be read before ref_free, which poisons the object. make_cred took
  // a reference on that namespace, and it is given back here once the last holder of the
  // credentials is gone.
  user_namespace* ns = c->user_ns;
  sim::detail::ref_free(const_cast<cred*>(c));
  sim::put_user_ns(ns);
}
kuid_t cred_uid(const cred* c) { return live(c, CRED)->uid; }
kuid_t cred_euid(const cred* c) { return live(c, CRED)->euid; }
kuid_t cred_fsuid(const cred* c) { return live(c, CRED)->fsuid; }
kgid_t cred_gid(const cred* c) { return live(c, CRED)->gid; }
kgid_t cred_egid(const cred* c) { return live(c, CRED)->egid; }
kgid_t cred_fsgid(const cred* c) { return live(c, CRED)->fsgid; }
user_namespace* cred_user_ns(const cred* c) { return live(c, CRED)->user_ns; }
kernel_cap_t cred_cap_inheritable(const cred* c) { return live(c, CRED)->cap_inheritable; }
kernel_cap_t cred_cap_permitted(const cred* c) { return live(c, CRED)->cap_permitted; }
kernel_cap_t cred_cap_effective(const cred* c) { return live(c, CRED)->cap_effective; }

constexpr const char* USER_NS = "user namespace";
uint32_t from_kuid(const user_namespace* ns, kuid_t uid) { return map_id_up(live(ns, USER_NS)->uid_map, uid.val); }
uint32_t from_kgid(const user_namespace* ns, kgid_t gid) { return map_id_up(live(ns, USER_NS)->gid_map, gid.val); }
// An id without a mapping becomes the overflow id instead of INVALID_UID, so the caller always has
// an id it can show. Use from_kuid where the two cases must be told apart.
uint32_t from_kuid_munged(const user_namespace* ns, kuid_t uid) {
  const uint32_t v = from_kuid(ns, uid);
  return v == abi::INVALID_UID ? abi::OVERFLOW_UID : v;
}
uint32_t from_kgid_munged(const user_namespace* ns, kgid_t gid) {
  const uint32_t v = from_kgid(ns, gid);
  return v == abi::INVALID_UID ? abi::OVERFLOW_GID : v;
}
kuid_t audit_get_loginuid(const task_struct* task) { return kuid_t{task->loginuid}; }

// ---------------------------------------------------------------------------
// Faults, exit, children.

void get_task_comm(char buf[TASK_COMM_LEN], const task_struct* task) {
  // A longer name is cut to leave room for the NUL, so the buffer always ends up terminated. Bytes
  // after the NUL are not written.
  const size_t n = std::min(task->comm.size(), TASK_COMM_LEN - 1);
  std::memcpy(buf, task->comm.data(), n);
  buf[n] = 0;
}
unsigned long task_maj_flt(const task_struct* task) { return task->maj_flt; }
unsigned long task_min_flt(const task_struct* task) { return task->min_flt; }
int task_exit_code(const task_struct* task) { return task->exit_code; }
uint64_t task_start_time(const task_struct* task) { return task->start_time; }

bool task_has_children(const task_struct* task) {
  // Children are the tasks whose real parent is this one, zombies included
  // until they are reaped (threads of a process have the process's parent,
  // never one another).
  std::lock_guard<std::mutex> g(sim::detail::task_lock());
  // The lock is held for the whole walk because the sibling links may change without it. It is a
  // plain std::mutex, so the caller must not hold it already. The test against task itself matters
  // for the first task, which is its own parent and would otherwise count as its own child.
  for (task_struct* t = sim::detail::first_child_locked(task); t; t = sim::detail::next_child_locked(t))
    if (!t->reaped.load() && t != task) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Signal structure and terminal.

signal_struct* task_signal(const task_struct* task) {
  // A task without a signal structure reads the shared defaults, so the result is not null and
  // must not be written through.
  return task && task->signal ? task->signal : &g_default_signal.s;
}
unsigned long signal_rlim_cur(const signal_struct* sig, unsigned resource) {
  return resource < abi::RLIM_NLIMITS_ ? sig->rlim[resource].rlim_cur : 0;
}
bool signal_is_child_subreaper(const signal_struct* sig) { return sig->is_child_subreaper; }
bool signal_has_child_subreaper(const signal_struct* sig) { return sig->has_child_subreaper; }

// First step of the chain from signal structure to terminal, driver and device numbers, where each
// step can be made to fail by itself. The output is written only on success. A process with no
// terminal succeeds here with a null pointer, and it is the next probe that returns -EFAULT for
// it.
long probe_signal_tty(const signal_struct* sig, tty_struct** out) {
  if (!sig || sig->tty_unreadable) return -EFAULT;
  *out = sig->tty;
  return 0;
}
long probe_tty_index(const tty_struct* tty, int* out) {
  if (!tty || tty->unreadable) return -EFAULT;
  *out = tty->index;
  return 0;
}
long probe_tty_driver(const tty_struct* tty, tty_driver** out) {
  if (!tty || tty->unreadable) return -EFAULT;
  *out = tty->driver;
  return 0;
}
long probe_driver_major(const tty_driver* drv, int* out) {
  if (!drv || drv->unreadable) return -EFAULT;
  *out = drv->major;
  return 0;
}
long probe_driver_minor_start(const tty_driver* drv, int* out) {
  if (!drv || drv->unreadable) return -EFAULT;
  *out = drv->minor_start;
  return 0;
}

// ---------------------------------------------------------------------------
// Namespaces, process groups, descriptor table.

constexpr const char* NSPROXY = "namespace set";
nsproxy* task_nsproxy(const task_struct* task) {
  // An exited task has no namespace set, even if its pointer is still there, so this test comes
  // before the fallback. A running task that was never given a set gets the initial one instead of
  // null, and callers can tell the two states apart by that.
  if (!task || task->exited.load()) return nullptr;
  return task->nsproxy ? const_cast<nsproxy*>(live(task->nsproxy, NSPROXY)) : &g_init_nsproxy;
}
pid_namespace* nsproxy_pid_ns_for_children(const nsproxy* ns) { return live(ns, NSPROXY)->pid_ns_for_children; }

task_struct* pid_ns_child_reaper(const pid_namespace* ns) {
  if (!ns) return nullptr;
  // The reaper is whichever listed task has id 1 in the namespace. If there is none, find_pid_ns
  // returns null and pid_task passes it on as null. The lookup takes the task lock, so the caller
  // must not hold it.
  return pid_task(find_pid_ns(1, const_cast<pid_namespace*>(ns)), PIDTYPE_PID);
}

kpid_t task_pgrp_nr_ns(const task_struct* task, const pid_namespace* ns) {
  if (!task) return 0;
  // A task with no recorded group leader counts as being in its own process's group: thread 101 of
  // process 100 reports 100. The result is 0 when the leader has no id in ns.
  const task_struct* leader = task->pgrp_leader ? task->pgrp_leader : task_group_leader(task);
  return task_pid_nr_ns(leader, PIDTYPE_PID, ns);
}

task_struct* kernel_init_task() { return &g_init_task.t; }
files_struct* task_files(const task_struct* task) { return task ? task->files : nullptr; }

// ---------------------------------------------------------------------------
// Control groups.

constexpr const char* CSS_SET = "control-group set";
css_set* task_css_set(const task_struct* task) {
  if (!task || !task->cgroups) return nullptr;
  live(task->cgroups, CSS_SET);
  return task->cgroups;
}
cgroup_subsys_state* css_set_subsys(const css_set* cset, int ssid) {
  if (!cset || ssid < 0 || ssid >= abi::CGROUP_SUBSYS_COUNT) return nullptr;
  return live(cset, CSS_SET)->subsys[ssid];
}
cgroup* css_cgroup(const cgroup_subsys_state* css) { return css ? css->cgroup : nullptr; }
kernfs_node* cgroup_kn(const cgroup* cgrp) { return cgrp ? cgrp->kn : nullptr; }

// Returns the full length of the path even when the buffer took less of it. With the path "/a/bcd"
// and a buffer of 4, the buffer holds "/a/" and the result is 6, so a result of buflen or more
// means the text was cut. A null or unresolvable node gives -EINVAL and leaves the buffer alone.
int kernfs_path_from_node(kernfs_node* kn, kernfs_node*, char* buf, size_t buflen) {
  if (!kn || kn->unresolvable) return -EINVAL;
  const size_t len = kn->path.size();
  // With a length of 0, buflen - 1 would wrap to a huge value and the copy would run past the
  // buffer, so nothing is written at all.
  if (buflen > 0) {
    const size_t n = std::min(len, buflen - 1);
    std::memcpy(buf, kn->path.data(), n);
    buf[n] = 0;
  }
  return static_cast<int>(len);
}

// ---------------------------------------------------------------------------
// Exec context.

const char* bprm_filename(const linux_binprm* bprm) { return bprm->filename.c_str(); }

// ---------------------------------------------------------------------------
// Builder.

namespace sim {

// Counted objects keep their storage here after their last put (see
// kernel/sim/refcount.h).
template <class T>
struct counted_storage {
  void operator()(T* obj) const { detail::ref_release_storage(obj); }
};
template <class T>
using counted_ptr = std::unique_ptr<T, counted_storage<T>>;

// Makes objects of each kind in vectors of their own.
template <class T>
T* add_to(std::vector<std::unique_ptr<T>>& v) {
  v.push_back(std::make_unique<T>());
  return v.back().get();
}
// Taken for vectors of counted_ptr, whose deleter type does not match the overload above. Storage
// from ref_new must go back through ref_release_storage, so the two have to stay paired.
template <class T>
T* add_to(std::vector<counted_ptr<T>>& v) {
  v.push_back(counted_ptr<T>(detail::ref_new<T>()));
  return v.back().get();
}

// A file and what it alone points at (its path's dentries, inodes, super
// blocks, mount): they go together once the file is released.
struct file_parts {
  // Holds exactly one file once make_file is done. The sweep looks at files.front() to decide the
  // fate of the whole group.
  std::vector<std::unique_ptr<file>> files;
  std::vector<std::unique_ptr<inode>> inodes;
  std::vector<std::unique_ptr<inode_fs>> inode_fss;
  std::vector<std::unique_ptr<file_fs>> file_fss;
  std::vector<std::unique_ptr<dentry>> dentries;
  std::vector<std::unique_ptr<super_block>> sbs;
  std::vector<std::unique_ptr<vfsmount>> mounts;
  template <class V>
  auto add(V& v) {
    return add_to(v);
  }
};

// A css set and its controllers' states, groups and names.
struct css_parts {
  std::vector<counted_ptr<css_set>> csets;
  std::vector<std::unique_ptr<kernfs_node>> kns;
  std::vector<std::unique_ptr<cgroup>> cgroups;
  std::vector<std::unique_ptr<cgroup_subsys_state>> csss;
  template <class V>
  auto add(V& v) {
    return add_to(v);
  }
};

// Objects nothing holds any more give their storage back, a sweep after
// they were found so (a stale pointer meets a freed object for that long):
// a store that makes objects for every process of a long capture stays as
// large as what is in use.
struct kernel_objects::store {
  std::vector<counted_ptr<user_namespace>> user_ns;
  std::vector<counted_ptr<cred>> creds;
  std::vector<counted_ptr<mm_struct>> mms;
  std::vector<std::unique_ptr<file_parts>> files;
  std::vector<std::unique_ptr<signal_struct>> signals;
  // Terminals and drivers have no count and no place in the grave, so they stay until the store
  // itself goes.
  std::vector<std::unique_ptr<tty_struct>> ttys;
  std::vector<std::unique_ptr<tty_driver>> drivers;
  std::vector<std::unique_ptr<css_parts>> csets;
  std::vector<std::unique_ptr<files_struct>> fdtables;
  std::vector<counted_ptr<nsproxy>> nsproxies;
  std::vector<std::unique_ptr<linux_binprm>> bprms;

  // Found unheld at the last sweep: given back at the next.
  struct {
    std::vector<counted_ptr<user_namespace>> user_ns;
    std::vector<counted_ptr<cred>> creds;
    std::vector<counted_ptr<mm_struct>> mms;
    std::vector<std::unique_ptr<file_parts>> files;
    std::vector<std::unique_ptr<css_parts>> csets;
    std::vector<std::unique_ptr<files_struct>> fdtables;
    std::vector<counted_ptr<nsproxy>> nsproxies;
    std::vector<std::unique_ptr<linux_binprm>> bprms;
    std::vector<std::unique_ptr<signal_struct>> signals;
  } grave;
  size_t made = 0, sweep_at = 4096;  // objects made since the last sweep

  template <class V>
  auto add(V& v) {
    // The sweep runs before the new object exists, so it cannot take the object being made. It can
    // take anything made earlier that nobody holds yet, which for a signal structure means one not
    // attached to a listed task.
    if (++made >= sweep_at) sweep();
    return add_to(v);
  }

  template <class V, class Unheld>
  static void sweep_one(V& live, V& grave, Unheld unheld) {
    // Clearing the grave first is what gives each object its delay: what this pass moves there
    // survives until the next pass. Clearing it after the loop would free objects as soon as they
    // were found.
    grave.clear();
    size_t keep = 0;
    // Compacts the vector in place and keeps its order. With A, B and C where only B is unheld, B
    // goes to the grave, C moves into slot 1 and keep ends at 2. While nothing has been removed
    // yet, an element is moved onto itself, which std::unique_ptr handles by releasing and
    // resetting the same pointer.
    for (auto& p : live) {
      if (unheld(*p))
        grave.push_back(std::move(p));
      else
        live[keep++] = std::move(p);
    }
    live.resize(keep);
  }

  void sweep() {
    const auto freed = [](const auto& obj) { return detail::was_freed(obj.ref); };
    sweep_one(user_ns, grave.user_ns, freed);
    sweep_one(creds, grave.creds, freed);
    sweep_one(mms, grave.mms, freed);
    sweep_one(nsproxies, grave.nsproxies, freed);
    sweep_one(files, grave.files, [](const file_parts& f) { return f.files.front()->released; });
    sweep_one(csets, grave.csets, [](const css_parts& c) { return detail::was_freed(c.csets.front()->ref); });
    sweep_one(fdtables, grave.fdtables, [](const files_struct& f) { return f.count.load() <= 0; });
    // An exec context is the exec event's alone.
    sweep_one(bprms, grave.bprms, [](const linux_binprm&) { return true; });
    // A signal structure is its tasks' (uncounted): held while a task not
    // yet released points at it.
    std::unordered_set<const signal_struct*> used;
    // With no machine state there is no task list to walk, and every signal structure then counts
    // as unheld.
    if (detail::g_state) detail::for_each_task([&](const task_struct* t) { used.insert(t->signal); });
    sweep_one(signals, grave.signals, [&](const signal_struct& sig) { return !used.count(&sig); });
    const size_t live = user_ns.size() + creds.size() + mms.size() + nsproxies.size() + files.size() +
                        csets.size() + fdtables.size() + signals.size() + ttys.size() + drivers.size();
    made = 0;
    // The next sweep waits for as many new objects as survived this one, and for at least 4096.
    // With 10000 survivors it comes after 10000 more are made, so the cost of walking the store
    // stays in proportion to the objects made.
    sweep_at = std::max<size_t>(4096, live);
  }
};

kernel_objects::kernel_objects() : s_(std::make_unique<store>()) {}

// Everything goes at once, counted or not. A task still pointing at some of
// it (released later, it would let go of them) is left pointing at none.
kernel_objects::~kernel_objects() {
  // Without machine state there are no tasks left whose pointers would need clearing. The store is
  // freed after this body, so the addresses collected below are still valid while the tasks are
  // checked.
  if (!detail::g_state) return;
  std::unordered_set<const void*> mine;
  const auto add_all = [&](const auto& v) {
    for (const auto& p : v) mine.insert(p.get());
  };
  const store& s = *s_;
  add_all(s.mms);
  add_all(s.grave.mms);
  add_all(s.creds);
  add_all(s.grave.creds);
  add_all(s.nsproxies);
  add_all(s.grave.nsproxies);
  add_all(s.fdtables);
  add_all(s.grave.fdtables);
  add_all(s.signals);
  add_all(s.grave.signals);
  // The store owns css_parts groups, but a task points at the css_set inside one, so that inner
  // address is what has to be collected.
  for (const auto* v : {&s.csets, &s.grave.csets})
    for (const auto& c : *v) mine.insert(c->csets.front().get());
  detail::for_each_task([&](task_struct* t) {
    if (mine.count(t->mm)) t->mm = nullptr;
    if (mine.count(t->cred)) t->cred = nullptr;
    if (mine.count(t->nsproxy)) t->nsproxy = nullptr;
    if (mine.count(t->files)) t->files = nullptr;
    if (mine.count(t->signal)) t->signal = nullptr;
    if (mine.count(t->cgroups)) t->cgroups = nullptr;
  });
}

user_namespace* kernel_objects::make_user_ns(std::vector<user_namespace::extent> uid_map,
                                             std::vector<user_namespace::extent> gid_map,
                                             user_namespace* parent) {
  user_namespace* ns = s_->add(s_->user_ns);
  ns->uid_map = std::move(uid_map);
  ns->gid_map = std::move(gid_map);
  // The child holds a reference on its parent for as long as it lives. put_user_ns gives it back
  // when the child is freed.
  ns->parent = get_user_ns(parent ? parent : &init_user_ns);
  return ns;
}

cred* kernel_objects::make_cred(const cred_def& def) {
  cred* c = s_->add(s_->creds);
  c->uid = {def.uid};
  c->euid = {def.euid};
  c->suid = {def.suid};
  c->fsuid = {def.fsuid};
  c->gid = {def.gid};
  c->egid = {def.egid};
  c->sgid = {def.sgid};
  c->fsgid = {def.fsgid};
  c->user_ns = get_user_ns(def.user_ns ? def.user_ns : &init_user_ns);
  // The namespace's root, as a kernel id (none when 0 is not mapped).
  uint32_t root = abi::INVALID_UID;
  // Id 0 can only be mapped by an extent that starts at 0, and its kernel id is then lower_first.
  // With first 0 and lower_first 100000, root is 100000, and a def.uid of 0 is not root in that
  // namespace.
  for (const auto& e : c->user_ns->uid_map)
    if (e.first == 0 && e.count > 0) root = e.lower_first;
  const bool real_root = root != abi::INVALID_UID && def.uid == root;
  const bool eff_root = root != abi::INVALID_UID && def.euid == root;
  // A real or effective root gets the full permitted set, but only an effective root gets it as
  // effective too. With uid at root and euid elsewhere, permitted is full and effective is empty.
  // A value given in def replaces just its own set.
  const uint64_t permitted = real_root || eff_root ? CAP_FULL_SET | def.cap_inheritable : 0;
  c->cap_inheritable = make_cap(def.cap_inheritable);
  c->cap_permitted = make_cap(def.cap_permitted.value_or(permitted));
  c->cap_effective = make_cap(def.cap_effective.value_or(eff_root ? permitted : 0));
  return c;
}

mm_struct* kernel_objects::make_mm() { return s_->add(s_->mms); }

file* kernel_objects::make_file(const file_def& def) {
  const bool overlay = def.overlay != overlay_layer::none;
  // From here until the file is added at the end, fp->files is empty, and a sweep would call
  // front() on it. The parts are therefore added through fp->add, which never sweeps, and not
  // through s_->add.
  file_parts* fp = s_->add(s_->files);
  super_block* sb = fp->add(fp->sbs);
  sb->s_magic = overlay ? abi::OVERLAYFS_SUPER_MAGIC : def.s_magic;

  inode* in = nullptr;
  if (!def.no_inode) {
    in = fp->add(fp->inodes);
    in->rdev = 0;
    inode_fs* fs = fp->add(fp->inode_fss);
    fs->i_ino = def.ino;
    fs->i_mode = def.mode;
    fs->i_uid = {def.uid};
    fs->i_gid = {def.gid};
    fs->i_ctime = def.ctime;
    fs->i_mtime = def.mtime;
    fs->i_sb = sb;
    fs->acl_uncached = def.acl_uncached;
    // An upper-layer file gets a second inode with its own number and super block, reached through
    // ovl_upper. Owner, mode and times are copied from the overlay inode, and the copy is made
    // before ovl_upper is set, so it does not point back at its own dentry.
    if (def.overlay == overlay_layer::upper) {
      super_block* upper_sb = fp->add(fp->sbs);
      upper_sb->s_magic = EXT4_SUPER_MAGIC;
      inode* upper_in = fp->add(fp->inodes);
      inode_fs* upper_fs = fp->add(fp->inode_fss);
      *upper_fs = *fs;
      upper_fs->i_ino = def.upper_ino;
      upper_fs->i_sb = upper_sb;
      upper_in->rdev = 0;
      upper_in->fs = upper_fs;
      dentry* upper = fp->add(fp->dentries);
      upper->d_parent = upper;
      upper->d_name.assign(1, '/');
      upper->d_inode = upper_in;
      upper->d_sb = upper_sb;
      fs->ovl_upper = upper;
    }
    in->fs = fs;
  }

  // The dentry chain: a root "/" and one dentry per path component, or a
  // single dentry in no directory for a memory file.
  dentry* d = nullptr;
  if (def.path.rfind("memfd:", 0) == 0) {
    d = fp->add(fp->dentries);
    d->d_parent = d;
    d->d_name = def.path;
  } else {
    dentry* root = fp->add(fp->dentries);
    root->d_parent = root;
    root->d_name.assign(1, '/');
    root->d_sb = sb;
    d = root;
    size_t pos = 0;
    // Empty components are skipped, so doubled, leading and trailing slashes add nothing:
    // "/usr//bin/ls" gives usr, bin and ls below the root. For "/" or an empty path, d stays at
    // the root dentry. Only the last dentry receives the inode, after the loop.
    while (pos < def.path.size()) {
      size_t next = def.path.find('/', pos);
      if (next == std::string::npos) next = def.path.size();
      if (next > pos) {
        dentry* c = fp->add(fp->dentries);
        c->d_parent = d;
        c->d_name = def.path.substr(pos, next - pos);
        c->d_sb = sb;
        d = c;
      }
      pos = next + 1;
    }
  }
  d->d_sb = sb;
  d->d_inode = in;
  d->path_fails = def.d_path_fails;
  d->d_count = 1;  // the file's: the chain is its own

  vfsmount* mnt = fp->add(fp->mounts);
  file_fs* ffs = fp->add(fp->file_fss);
  ffs->f_path = {mnt, d};
  file* f = fp->add(fp->files);
  f->f_inode = in;
  f->f_op = nullptr;
  f->flags = 0;
  // This one reference belongs to the caller. image_mm passes it on to the memory descriptor,
  // whose last mmput drops it.
  f->refs = 1;
  f->fs = ffs;
  return f;
}

signal_struct* kernel_objects::make_signal(unsigned long nofile_cur, unsigned long nofile_max) {
  signal_struct* sig = s_->add(s_->signals);
  *sig = g_default_signal.s;
  sig->rlim[abi::RLIMIT_NOFILE] = {nofile_cur, nofile_max};
  return sig;
}

tty_struct* kernel_objects::make_tty(const tty_def& def) {
  tty_driver* drv = s_->add(s_->drivers);
  drv->major = def.major;
  drv->minor_start = def.minor_start;
  drv->unreadable = def.driver_unreadable;
  tty_struct* tty = s_->add(s_->ttys);
  tty->index = def.index;
  tty->driver = drv;
  tty->unreadable = def.tty_unreadable;
  return tty;
}

css_set* kernel_objects::make_css_set(const std::vector<std::pair<int, std::string>>& groups) {
  css_parts* cp = s_->add(s_->csets);
  css_set* cset = cp->add(cp->csets);
  for (const auto& [ssid, p] : groups) {
    if (ssid < 0 || ssid >= abi::CGROUP_SUBSYS_COUNT) detail::fatal("make_css_set: bad controller id");
    kernfs_node* kn = cp->add(cp->kns);
    kn->path = p;
    // A path of "!" is a marker, not a name: kernfs_path_from_node then fails with -EINVAL for
    // this group.
    kn->unresolvable = p == "!";
    cgroup* cg = cp->add(cp->cgroups);
    cg->kn = kn;
    cgroup_subsys_state* css = cp->add(cp->csss);
    css->cgroup = cg;
    cset->subsys[ssid] = css;
  }
  return cset;
}

files_struct* kernel_objects::make_files() { return s_->add(s_->fdtables); }

nsproxy* kernel_objects::make_nsproxy(pid_namespace* pid_ns_for_children) {
  nsproxy* ns = s_->add(s_->nsproxies);
  ns->pid_ns_for_children = pid_ns_for_children ? pid_ns_for_children : &init_pid_ns;
  return ns;
}

// Counts only objects that still have a holder. The grave is left out because sweeps put nothing
// but freed objects of these kinds there; stored() includes it, since that memory is still in use.
kernel_objects::held_objects kernel_objects::held() const {
  held_objects h;
  for (const auto& mm : s_->mms) h.mms += detail::was_freed(mm->ref) ? 0 : 1;
  for (const auto& ns : s_->nsproxies) h.nsproxies += detail::was_freed(ns->ref) ? 0 : 1;
  return h;
}

size_t kernel_objects::stored() const {
  const store& s = *s_;
  return s.user_ns.size() + s.creds.size() + s.mms.size() + s.files.size() + s.signals.size() + s.ttys.size() +
         s.drivers.size() + s.csets.size() + s.fdtables.size() + s.nsproxies.size() + s.bprms.size() +
         s.grave.user_ns.size() + s.grave.creds.size() + s.grave.mms.size() + s.grave.files.size() +
         s.grave.csets.size() + s.grave.fdtables.size() + s.grave.nsproxies.size() + s.grave.bprms.size() +
         s.grave.signals.size();
}

linux_binprm* kernel_objects::make_bprm(const std::string& filename) {
  linux_binprm* b = s_->add(s_->bprms);
  b->filename = filename;
  return b;
}

namespace {
// Writes the strings back to back with their NULs; returns the end address.
uint64_t lay_out(task_struct* t, uint64_t addr, const std::vector<std::string>& strs) {
  if (!t->mm_space) detail::fatal("process builder: the task has no user memory");
  for (const std::string& s : strs) {
    t->mm_space->write_string(addr, s);
    // The extra 1 is the NUL. Starting at 0x1000, "ls" and "-l" take three bytes each and the end
    // is 0x1006. An empty list returns addr itself, giving a range of length 0.
    addr += s.size() + 1;
  }
  return addr;
}
}  // namespace

void kernel_objects::set_cmdline(task_struct* t, uint64_t addr, const std::vector<std::string>& argv) {
  if (!t->mm) detail::fatal("set_cmdline: the task has no memory descriptor");
  t->mm->arg_start = addr;
  t->mm->arg_end = lay_out(t, addr, argv);
}

void kernel_objects::set_environ(task_struct* t, uint64_t addr, const std::vector<std::string>& envp) {
  if (!t->mm) detail::fatal("set_environ: the task has no memory descriptor");
  t->mm->env_start = addr;
  t->mm->env_end = lay_out(t, addr, envp);
}

namespace {
mm_struct* image_mm(kernel_objects& objs, const process_def& def) {
  mm_struct* mm = objs.make_mm();
  mm->total_vm = def.total_vm;
  mm->rss_stat[MM_FILEPAGES] = def.rss_file;
  mm->rss_stat[MM_ANONPAGES] = def.rss_anon;
  mm->rss_stat[MM_SHMEMPAGES] = def.rss_shmem;
  mm->rss_stat[MM_SWAPENTS] = def.rss_swap;
  // The file's first reference moves into the descriptor, so no extra one is taken here.
  if (def.exe) mm->exe_file.store(objs.make_file(*def.exe));
  return mm;
}
}  // namespace

void kernel_objects::exec_image(task_struct* t, const process_def& def) {
  // The old descriptor is kept aside and dropped only after the new one is in place, so the task
  // never points at a freed one. Credentials, signal structure and open files carry over
  // unchanged, and the strings go into the user memory the task has at the time of the call.
  mm_struct* old = t->mm;
  t->mm = image_mm(*this, def);
  mmput(old);
  set_cmdline(t, def.arg_addr, def.argv);
  set_environ(t, def.env_addr, def.envp);
}

// For a task that has none of these objects yet: the pointers are overwritten and nothing they
// held is put back. The namespace set is not touched, so task_nsproxy goes on giving the initial
// one unless the caller sets another.
void kernel_objects::setup_process(task_struct* t, const process_def& def) {
  t->mm = image_mm(*this, def);
  set_cmdline(t, def.arg_addr, def.argv);
  set_environ(t, def.env_addr, def.envp);
  t->cred = make_cred(def.cred);
  // Stored in the task at once because make_tty, make_css_set and make_files below may each start
  // a sweep, which keeps only signal structures that a task points at.
  t->signal = make_signal(def.nofile_cur, def.nofile_max);
  if (def.tty) {
    t->signal->tty = make_tty(*def.tty);
    t->signal->tty_unreadable = def.tty->signal_tty_unreadable;
  }
  t->signal->is_child_subreaper = def.child_subreaper;
  t->cgroups = make_css_set(def.cgroups);
  t->files = make_files();
  t->maj_flt = def.maj_flt;
  t->min_flt = def.min_flt;
  if (def.loginuid) t->loginuid = *def.loginuid;
}

// The thread points at the same objects as its parent and takes a reference on each counted one,
// so either may exit first. The signal structure is shared without a count. Null pointers are
// carried over as null.
void share_as_thread(task_struct* child, const task_struct* parent) {
  mmget(child->mm = parent->mm);
  child->cred = parent->cred ? get_cred(parent->cred) : nullptr;
  child->signal = parent->signal;
  get_css_set(child->cgroups = parent->cgroups);
  get_nsproxy(child->nsproxy = parent->nsproxy);
  child->files = parent->files;
  if (child->files) child->files->count.fetch_add(1);
  child->loginuid = parent->loginuid;
  child->pgrp_leader = parent->pgrp_leader;
}

void copy_as_fork(kernel_objects& objs, task_struct* child, const task_struct* parent) {
  if (parent->mm) {
    mm_struct* mm = objs.make_mm();
    mm->arg_start = parent->mm->arg_start;
    mm->arg_end = parent->mm->arg_end;
    mm->env_start = parent->mm->env_start;
    mm->env_end = parent->mm->env_end;
    mm->total_vm = parent->mm->total_vm;
    for (int i = 0; i < NR_MM_COUNTERS; ++i) mm->rss_stat[i] = parent->mm->rss_stat[i];
    file* exe = parent->mm->exe_file.load();
    // Both descriptors now name the same file, and each drops a reference in its last mmput. The
    // count is a plain long, so std::atomic_ref is needed to raise it while other threads may be
    // changing it.
    if (exe) std::atomic_ref<long>(exe->refs).fetch_add(1);
    mm->exe_file.store(exe);
    child->mm = mm;
  }
  child->cred = parent->cred ? get_cred(parent->cred) : nullptr;
  if (parent->signal) {
    signal_struct* sig = objs.make_signal();
    *sig = *parent->signal;
    // A child subreaper's descendants all have one above them.
    sig->has_child_subreaper = parent->signal->has_child_subreaper || parent->signal->is_child_subreaper;
    // The role itself is not inherited, only the fact that some ancestor has it, which the line
    // above works out from the parent.
    sig->is_child_subreaper = false;
    child->signal = sig;
  }
  get_css_set(child->cgroups = parent->cgroups);
  get_nsproxy(child->nsproxy = parent->nsproxy);
  child->files = objs.make_files();
  if (parent->files) dup_fd_table(child->files, parent->files);
  child->loginuid = parent->loginuid;
  // Records the parent's group even when the parent has none noted. Without this, a child 101 of
  // process 100 would fall back to its own leader in task_pgrp_nr_ns and report 101 instead of
  // 100. task_group_leader may take the task lock, so the caller must not hold it.
  child->pgrp_leader = parent->pgrp_leader ? parent->pgrp_leader : task_group_leader(parent);
}

// Reads the bare count without live(), so looking at a freed object through this or mm_users notes
// no misuse.
long cred_usage(const cred* c) { return c->ref.count.load(); }

void mmget(mm_struct* mm) {
  if (mm) detail::ref_get(mm->ref, MM);
}
void mmput(mm_struct* mm) {
  if (!mm || !detail::ref_put(mm->ref, MM)) return;
  // The file pointer must be fetched before ref_free poisons the descriptor. Only the last put
  // gets this far, so the file loses exactly the one reference the descriptor held.
  file* exe = mm->exe_file.load();
  detail::ref_free(mm);
  if (exe) fput(exe);
}
long mm_users(const mm_struct* mm) { return mm->ref.count.load(); }

user_namespace* get_user_ns(user_namespace* ns) {
  if (ns) detail::ref_get(ns->ref, USER_NS);
  return ns;
}
void put_user_ns(user_namespace* ns) {
  // A namespace goes with its last holder, then its parent may follow.
  while (ns && detail::ref_put(ns->ref, USER_NS)) {
    // Read before the free for the same reason as in mmput. The loop then drops the reference the
    // freed child held on its parent, and stops at the first namespace that still has a holder or
    // at the end of the chain.
    user_namespace* parent = ns->parent;
    detail::ref_free(ns);
    ns = parent;
  }
}

void get_nsproxy(nsproxy* ns) {
  if (ns) detail::ref_get(ns->ref, NSPROXY);
}
void put_nsproxy(nsproxy* ns) {
  if (ns && detail::ref_put(ns->ref, NSPROXY)) detail::ref_free(ns);
}

void get_css_set(css_set* cset) {
  if (cset) detail::ref_get(cset->ref, CSS_SET);
}
void put_css_set(css_set* cset) {
  if (cset && detail::ref_put(cset->ref, CSS_SET)) detail::ref_free(cset);
}

}  // namespace sim

ZERKA_TARGET_END
