// The accessors of kernel/files.h and the file part of kernel/proc.h on the
// simulated kernel's objects, descriptor-table operations, the release of a
// file at its last reference, and the file-system namespace sim::vfs.
#include "kernel/sim/files.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "kernel/sim/proc.h"
#include "kernel/sim/trace_reads.h"
#include "kernel/target.h"

// Keeps reference-counted open files and the descriptor tables that hold them, and builds the tree
// of mounts, dentries and inodes those files point into. A vfs makes a file with one reference;
// fd_install hands that reference to a slot, fget takes another under the table's lock, and fput
// gives one back until the last put reaches release_file. Releasing poisons the file and puts its
// dentry but frees no memory: the vfs store owns the objects, so the released flag can still be
// read afterwards. Broken rules are reported through note_misuse and the call then carries on or
// returns.
ZERKA_TARGET_BEGIN

namespace {

using sim::detail::note_misuse;

// What a released file's pointers are overwritten with: not null (a reader
// that skips the accessors would take it for "none"), and not an address.
inode* const k_poisoned_inode = reinterpret_cast<inode*>(static_cast<uintptr_t>(0x5a5a5a5a5a5a5a5aull));

// The hooks tests set to run after a file's next get. Gets and releases are
// on every descriptor's way: while none is set (the count, changed under
// the lock) they take no lock all CPUs share.
std::mutex g_hooks_lock;
// Equals the number of entries in hooks() whenever g_hooks_lock is free, so 0 lets a get or a
// release skip the lock.
std::atomic<size_t> g_hooks_count{0};
// Callers hold g_hooks_lock for as long as they use the map or an iterator into it.
std::map<const file*, std::function<void()>>& hooks() {
  static std::map<const file*, std::function<void()>> m;
  return m;
}

// Takes the hook out of the map under the lock and calls it after unlocking. It therefore runs
// once, and it may itself set a new hook or put the file without deadlocking on g_hooks_lock.
void run_get_hook(const file* f) {
  if (g_hooks_count.load(std::memory_order_acquire) == 0) return;
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> g(g_hooks_lock);
    auto it = hooks().find(f);
    if (it == hooks().end()) return;
    fn = std::move(it->second);
    hooks().erase(it);
    g_hooks_count.fetch_sub(1);
  }
  fn();
}

// Relaxed order is enough: a thread sees its own latest store, and only the thread itself stores
// its own id here.
bool held_by_me(const spinlock_t* lock) {
  return lock->owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

// fetch_sub returns the count before the drop, so of several racing callers just one sees 1 and
// marks the dentry dead. The memory stays with its owner.
void dput(dentry* d) {
  if (!d) return;
  const long before = d->d_count.fetch_sub(1);
  if (before <= 0) {
    note_misuse("dput: dentry count underflow");
  } else if (before == 1) {
    d->dead.store(true);
  }
}

// A reference taken only while the count is above 0.
bool get_file_rcu(file* f) {
  std::atomic_ref<long> refs(f->refs);
  long c = refs.load();
  // A failed exchange reloads c, so the count is tested again before each try. If the last holder
  // takes it from 1 to 0 in between, the exchange fails, c becomes 0 and the result is false: a
  // file at 0 is not revived.
  while (c > 0)
    if (refs.compare_exchange_weak(c, c + 1)) return true;
  return false;
}

// Doubles the size until fd fits: fd 200 in a table of 64 goes to 128, then 256. New slots are
// null. The resize can move the array, which is why fd_install calls this with file_lock held.
void grow(fdtable& fdt, unsigned fd) {
  if (fd < fdt.max_fds) return;
  unsigned n = fdt.max_fds;
  while (n <= fd) n *= 2;
  fdt.fd.resize(n, nullptr);
  fdt.max_fds = n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Spin locks and descriptor tables.

void spin_lock(spinlock_t* lock) {
  const std::thread::id me = std::this_thread::get_id();
  // Tested before the loop, which would otherwise spin forever on the thread's own lock. After the
  // report the lock is still held just once, so the first unlock frees it.
  if (held_by_me(lock)) {
    note_misuse("spin_lock: the lock is already held by this thread (a deadlock)");
    return;
  }
  std::thread::id none{};
  while (!lock->owner.compare_exchange_weak(none, me, std::memory_order_acquire, std::memory_order_relaxed)) {
    // The failed exchange wrote the current owner's id into none. Without this reset the next try
    // would match that owner and take the lock away from it.
    none = std::thread::id{};
    std::this_thread::yield();
  }
}

void spin_unlock(spinlock_t* lock) {
  if (!held_by_me(lock)) {
    note_misuse("spin_unlock: the lock is not held by this thread");
    return;
  }
  // Release order pairs with the acquire in spin_lock, so the next holder sees the slots written
  // under the lock.
  lock->owner.store(std::thread::id{}, std::memory_order_release);
}

spinlock_t* files_file_lock(files_struct* files) { return &files->file_lock; }
fdtable* files_fdtable(files_struct* files) { return &files->fdt; }

unsigned fdt_max_fds(const fdtable* fdt) {
  if (!held_by_me(&fdt->owner->file_lock)) note_misuse("fdt_max_fds: read without the table's file_lock");
  return fdt->max_fds;
}

// The file comes back without a reference of its own, so the pointer is good only while file_lock
// is held. Valid descriptors end at max_fds - 1: a table of 64 has slots 0 to 63.
file* fdt_fd(const fdtable* fdt, unsigned fd) {
  sim::detail::trace_descriptor(static_cast<int>(fd), sim::fd_lookup::fdt_fd);
  if (!held_by_me(&fdt->owner->file_lock)) note_misuse("fdt_fd: read without the table's file_lock");
  if (fd >= fdt->max_fds) {
    note_misuse("fdt_fd: descriptor " + std::to_string(fd) + " is past max_fds");
    return nullptr;
  }
  return fdt->fd[fd];
}

uint32_t file_f_mode(const file* f) {
  if (f->released) note_misuse("file_f_mode: the file was released");
  return f->f_mode;
}

// Null for an inode without a file-system part, so test the result before passing it to sb_dev,
// which dereferences it.
super_block* inode_sb(const inode* in) { return in && in->fs ? in->fs->i_sb : nullptr; }
kdev_t sb_dev(const super_block* sb) { return sb->s_dev; }

// Looks up the slot and takes the reference under one hold of file_lock, so close_fd cannot empty
// the slot and drop its reference between the two steps. Null for a task without a table, a
// descriptor out of range or an empty slot.
file* fget(unsigned fd) {
  sim::detail::trace_descriptor(static_cast<int>(fd), sim::fd_lookup::fget);
  files_struct* files = task_files(get_current());
  if (!files) return nullptr;
  file* f = nullptr;
  spin_lock(&files->file_lock);
  if (fd < files->fdt.max_fds) {
    f = files->fdt.fd[fd];
    if (f && !get_file_rcu(f)) f = nullptr;
  }
  spin_unlock(&files->file_lock);
  // Runs after the unlock because a hook may close this very descriptor, and close_fd takes the
  // same lock.
  if (f) run_get_hook(f);
  return f;
}

// ---------------------------------------------------------------------------
// Reference counts, paths.

long file_count(const file* f) { return std::atomic_ref<long>(const_cast<file*>(f)->refs).load(); }

// On failure *expected receives the count that was found, ready for a retry. Only a swap that
// raises the count is a get and runs the hook: 2 to 3 does, 2 to 1 does not. A swap down to 0 does
// not call release_file.
bool file_count_try_cmpxchg(file* f, long* expected, long desired) {
  const long before = *expected;
  const bool ok = std::atomic_ref<long>(f->refs).compare_exchange_strong(*expected, desired);
  if (ok && desired > before) run_get_hook(f);
  return ok;
}

void fput(file* f) {
  if (!f) return;
  if (!f->fs) {
    note_misuse("fput: not a file of the process objects");
    return;
  }
  // Checked before the count is touched, so a late put leaves it as the release left it.
  if (f->released) {
    note_misuse("fput: the file was already released");
    return;
  }
  const long before = std::atomic_ref<long>(f->refs).fetch_sub(1);
  if (before <= 0) {
    note_misuse("fput: reference count underflow");
  } else if (before == 1) {
    sim::release_file(f);
  }
}

// For a released file the result has null pointers, since release_file cleared the path. No
// reference is taken on the dentry.
path file_path(const file* f) {
  if (!f || !f->fs) return path{nullptr, nullptr};
  if (f->released) note_misuse("file_path: the file was released");
  return f->fs->f_path;
}

// Returns a pointer into buf, usually not its start, or an ERR_PTR value. First walks up to the
// root to see whether the path can be named, then fills the buffer backwards.
char* d_path(const path* p, char* buf, int buflen) {
  if (!p || !p->dentry || buflen <= 0) return ERR_PTR<char>(-ENAMETOOLONG);
  if (p->dentry->dead.load()) {
    note_misuse("d_path: the dentry was put by its last holder");
    return ERR_PTR<char>(-ENOENT);
  }
  // Find the root first: a dentry on the way that cannot be named fails it.
  const dentry* root = p->dentry;
  for (;;) {
    if (root->path_fails) return ERR_PTR<char>(-ENAMETOOLONG);
    if (root->d_parent == root || !root->d_parent) break;
    root = root->d_parent;
  }
  // The name is built from the end of buf towards its start, as deep as the
  // buffer allows.
  char* pos = buf + buflen;
  auto prepend = [&](const std::string& s) {
    // Compares with the room left before moving pos, so nothing is written in front of buf.
    if (static_cast<size_t>(pos - buf) < s.size()) return false;
    pos -= s.size();
    std::memcpy(pos, s.data(), s.size());
    return true;
  };
  if (!prepend(std::string(1, '\0'))) return ERR_PTR<char>(-ENAMETOOLONG);
  // Roots made by make_node are named "/". A pipe's dentry is its own parent too but carries a
  // name such as "pipe:[1000]", which comes back unchanged.
  if (root->d_name != "/") {
    // A file in no directory: its file system makes up its name, as the
    // kernel's d_dname does.
    const std::string name = root->named_as_is ? root->d_name : "/" + root->d_name + " (deleted)";
    if (!prepend(name)) return ERR_PTR<char>(-ENAMETOOLONG);
    return pos;
  }
  // The loop below adds nothing for the root itself and would leave an empty string.
  if (p->dentry == root) return prepend("/") ? pos : ERR_PTR<char>(-ENAMETOOLONG);
  // For "/a/b" and a buflen of 8 the terminator lands at index 7, then b at 6, / at 5, a at 4 and
  // / at 3, so buf + 3 is returned. Mount points need no special step, as make_node links a
  // mounted root to the directory above it.
  for (const dentry* d = p->dentry; d != root; d = d->d_parent)
    if (!prepend(d->d_name) || !prepend("/")) return ERR_PTR<char>(-ENAMETOOLONG);
  return pos;
}

// ---------------------------------------------------------------------------
// The simulation's side.

namespace sim {

// Saves the dentry before clearing the path, so the count taken by make_open_file can still be
// put. f->fs itself stays set: a later fput or file_path needs it to get as far as its released
// check.
void release_file(file* f) {
  f->released = true;
  dentry* d = f->fs->f_path.dentry;
  f->fs->f_path = {nullptr, nullptr};
  f->f_inode = k_poisoned_inode;
  f->f_mode = 0;
  dput(d);
  if (g_hooks_count.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> g(g_hooks_lock);
  // Drops a hook that never ran. erase returns 0 or 1, which keeps the count in step with the map.
  g_hooks_count.fetch_sub(hooks().erase(f));
}

bool file_released(const file* f) { return f->released; }

void after_next_get(file* f, std::function<void()> fn) {
  std::lock_guard<std::mutex> g(g_hooks_lock);
  // A second hook for the same file replaces the first; second is true only for a new key, so the
  // count does not rise then.
  if (hooks().insert_or_assign(f, std::move(fn)).second) g_hooks_count.fetch_add(1);
}

void fd_install(files_struct* files, unsigned fd, file* f) {
  file* old = nullptr;
  spin_lock(&files->file_lock);
  grow(files->fdt, fd);
  old = files->fdt.fd[fd];
  files->fdt.fd[fd] = f;
  spin_unlock(&files->file_lock);
  // Put after the unlock, so a release never runs under the spin lock.
  if (old) fput(old);
}

// Gives max_fds when every slot from there on is taken, and fd_install then grows the table.
// Nothing is reserved: two calls without an install between them return the same number.
unsigned get_unused_fd(const files_struct* files, unsigned from) {
  const fdtable& fdt = files->fdt;
  unsigned fd = from;
  while (fd < fdt.max_fds && fdt.fd[fd]) ++fd;
  return fd;
}

// The slot is emptied under the lock, so of two threads closing the same descriptor one gets the
// file and the other -EBADF.
int close_fd(files_struct* files, unsigned fd) {
  file* f = nullptr;
  spin_lock(&files->file_lock);
  if (fd < files->fdt.max_fds) {
    f = files->fdt.fd[fd];
    files->fdt.fd[fd] = nullptr;
  }
  spin_unlock(&files->file_lock);
  if (!f) return -EBADF;
  fput(f);
  return 0;
}

file* fd_file(const files_struct* files, unsigned fd) {
  return fd < files->fdt.max_fds ? files->fdt.fd[fd] : nullptr;
}

// Takes neither table's lock, so the caller must keep both still. dst grows only as far as its
// highest open descriptor needs: a source of 256 slots with nothing open above 10 leaves it at 64.
void dup_fd_table(files_struct* dst, const files_struct* src) {
  for (unsigned fd = 0; fd < src->fdt.max_fds; ++fd) {
    file* f = src->fdt.fd[fd];
    if (!f) continue;
    std::atomic_ref<long>(f->refs).fetch_add(1);
    grow(dst->fdt, fd);
    dst->fdt.fd[fd] = f;
  }
}

void put_files_struct(files_struct* files) {
  if (!files) return;
  const int before = files->count.fetch_sub(1, std::memory_order_acq_rel);
  if (before <= 0) {
    // Puts the count back, so repeated misuse does not drive it further below zero.
    files->count.fetch_add(1, std::memory_order_relaxed);
    note_misuse("put_files_struct: the descriptor table is held by no one");
    return;
  }
  if (before > 1) return;
  for (unsigned fd = 0; fd < files->fdt.max_fds; ++fd)
    if (fd_file(files, fd)) close_fd(files, fd);
}

// ---------------------------------------------------------------------------
// vfs.

struct vfs::store {
  // One mounted file system; sbs and mounts own what it points to. mount_for returns pointers into
  // mount_list, which adding a mount may move, so do not keep one across a mount.
  struct mount_rec {
    std::string path;
    super_block* sb;
    vfsmount* mnt;
    bool overlay;
    unsigned long next_ino = 2;
  };
  // Held by unique_ptr so that objects keep their address while the vectors grow; they link to
  // each other by raw pointers.
  std::vector<std::unique_ptr<super_block>> sbs;
  std::vector<std::unique_ptr<vfsmount>> mounts;
  std::vector<std::unique_ptr<dentry>> dentries;
  std::vector<std::unique_ptr<inode>> inodes;
  std::vector<std::unique_ptr<inode_fs>> inode_fss;
  std::vector<std::unique_ptr<file_fs>> file_fss;
  std::vector<std::unique_ptr<file>> files;
  std::vector<mount_rec> mount_list;      // longest path last is not assumed
  std::map<std::string, dentry*> names;   // by normalised path
  super_block* pipefs = nullptr;
  unsigned long next_pipe_ino = 1000;

  template <class T>
  T* add(std::vector<std::unique_ptr<T>>& v) {
    v.push_back(std::make_unique<T>());
    return v.back().get();
  }

  // "/a//b/" -> "/a/b"
  static std::string normalise(const std::string& p) {
    std::string out;
    size_t pos = 0;
    while (pos < p.size()) {
      size_t next = p.find('/', pos);
      if (next == std::string::npos) next = p.size();
      // Doubled slashes give an empty run, which is skipped. "." and ".." are kept as ordinary
      // names.
      if (next > pos) out.append(1, '/').append(p, pos, next - pos);
      pos = next + 1;
    }
    return out.empty() ? "/" : out;
  }
  // Needs a normalised path other than "/": "/a" gives "/", "/a/b" gives "/a".
  static std::string parent_of(const std::string& p) {
    const size_t k = p.rfind('/');
    return k == 0 ? "/" : p.substr(0, k);
  }

  mount_rec* mount_for(const std::string& p) {
    mount_rec* best = nullptr;
    for (mount_rec& m : mount_list) {
      // The added slash keeps a mount at "/data" from claiming "/database".
      const bool under = m.path == "/" || p == m.path || p.rfind(m.path + "/", 0) == 0;
      if (under && (!best || m.path.size() > best->path.size())) best = &m;
    }
    return best;
  }

  inode* make_inode(super_block* sb, unsigned long ino, uint32_t mode) {
    inode* in = add(inodes);
    in->rdev = 0;
    inode_fs* fs = add(inode_fss);
    fs->i_ino = ino;
    fs->i_mode = mode;
    fs->i_sb = sb;
    in->fs = fs;
    return in;
  }

  // Returns an existing node as it is and ignores def; otherwise it first makes the missing
  // directories by recursion, which ends at "/". A new "/a/b/c" makes "/a", then "/a/b", then the
  // node.
  dentry* make_node(const std::string& p, const node_def& def) {
    if (auto it = names.find(p); it != names.end()) return it->second;
    dentry* parent = p == "/" ? nullptr : make_node(parent_of(p), node_def{0, abi::S_IFDIR_ | 0755});
    mount_rec* m = mount_for(p);
    dentry* d = add(dentries);
    d->d_parent = parent ? parent : d;
    d->d_name = parent ? p.substr(p.rfind('/') + 1) : "/";
    d->d_sb = m->sb;
    d->path_fails = def.d_path_fails;
    d->d_count = 1;  // the name cache's
    if (!def.no_inode) {
      const unsigned long ino = def.ino ? def.ino : m->next_ino++;
      d->d_inode = make_inode(m->sb, ino, def.mode);
      // Directories made on the way down get an upper copy as well, since node_def's layer
      // defaults to upper. A node of a lower layer keeps ovl_upper null.
      if (m->overlay && def.layer == overlay_layer::upper) {
        // The copy in the upper layer: a dentry of the upper file system
        // with an inode of its own.
        super_block* upper_sb = add(sbs);
        upper_sb->s_magic = EXT4_SUPER_MAGIC;
        upper_sb->s_dev = m->sb->s_dev;
        dentry* upper = add(dentries);
        upper->d_parent = upper;
        upper->d_name.assign(1, '/');
        upper->d_sb = upper_sb;
        upper->d_inode = make_inode(upper_sb, ino, def.mode);
        upper->d_count = 1;
        d->d_inode->fs->ovl_upper = upper;
      }
    }
    names[p] = d;
    return d;
  }

  // Counts the open file on its dentry; release_file gives that count back.
  file* make_open_file(vfsmount* mnt, dentry* d, inode* in) {
    file_fs* ffs = add(file_fss);
    ffs->f_path = {mnt, d};
    if (d) d->d_count.fetch_add(1);
    file* f = add(files);
    f->f_inode = in;
    f->f_op = nullptr;
    f->flags = 0;
    f->refs = 1;
    f->fs = ffs;
    return f;
  }
};

vfs::vfs() : s_(std::make_unique<store>()) {
  super_block* sb = s_->add(s_->sbs);
  sb->s_magic = EXT4_SUPER_MAGIC;
  sb->s_dev = MKDEV(8, 1);
  vfsmount* mnt = s_->add(s_->mounts);
  mnt->mnt_sb = sb;
  // Must precede make_node, which takes the super block from the mount that mount_for finds.
  // pipefs is not listed, so no path leads to it.
  s_->mount_list.push_back({"/", sb, mnt, false});
  mnt->mnt_root = s_->make_node("/", node_def{2, abi::S_IFDIR_ | 0755});
  s_->pipefs = s_->add(s_->sbs);
  s_->pipefs->s_magic = abi::PIPEFS_MAGIC_;
  s_->pipefs->s_dev = MKDEV(0, 12);
}

vfs::~vfs() = default;

super_block* vfs::mount(const mount_def& def) {
  const std::string p = store::normalise(def.path);
  // Changes the root's super block in place, so nodes already created on it show the new device
  // and magic.
  if (p == "/") {
    super_block* sb = s_->mount_list.front().sb;
    sb->s_dev = def.dev;
    sb->s_magic = def.overlay ? abi::OVERLAYFS_SUPER_MAGIC : def.magic;
    s_->mount_list.front().overlay = def.overlay;
    return sb;
  }
  super_block* sb = s_->add(s_->sbs);
  sb->s_dev = def.dev;
  sb->s_magic = def.overlay ? abi::OVERLAYFS_SUPER_MAGIC : def.magic;
  vfsmount* mnt = s_->add(s_->mounts);
  mnt->mnt_sb = sb;
  s_->mount_list.push_back({p, sb, mnt, def.overlay});
  // The mount point becomes the mounted file system's root.
  if (auto it = s_->names.find(p); it != s_->names.end()) s_->names.erase(it);
  // The old name had to go first, or make_node would return the old dentry. Nodes created below
  // the mount point earlier keep their former super block, so mount before filling the directory.
  mnt->mnt_root = s_->make_node(p, node_def{2, abi::S_IFDIR_ | 0755});
  return sb;
}

inode* vfs::create(const std::string& path, const node_def& def) {
  return s_->make_node(store::normalise(path), def)->d_inode;
}

// Null for an unknown path and also for a node made with no_inode, so exists() is false for both.
inode* vfs::lookup(const std::string& path) const {
  auto it = s_->names.find(store::normalise(path));
  return it == s_->names.end() ? nullptr : it->second->d_inode;
}

file* vfs::open(const std::string& path, bool created) {
  const std::string p = store::normalise(path);
  dentry* d = s_->make_node(p, node_def{});
  file* f = s_->make_open_file(s_->mount_for(p)->mnt, d, d->d_inode);
  if (created) f->f_mode |= abi::FMODE_CREATED;
  return f;
}

std::pair<file*, file*> vfs::pipe(unsigned long ino) {
  inode* in = s_->make_inode(s_->pipefs, ino ? ino : s_->next_pipe_ino++, abi::S_IFIFO_ | 0600);
  dentry* d = s_->add(s_->dentries);
  d->d_parent = d;
  d->d_name = "pipe:[" + std::to_string(in->fs->i_ino) + "]";
  d->named_as_is = true;
  d->d_sb = s_->pipefs;
  d->d_inode = in;
  d->d_count = 0;  // held by the two ends only
  vfsmount* mnt = s_->add(s_->mounts);
  mnt->mnt_sb = s_->pipefs;
  mnt->mnt_root = d;
  // Each end adds one to d_count, taking it from 0 to 2, so the release of the second end marks
  // the dentry dead.
  return {s_->make_open_file(mnt, d, in), s_->make_open_file(mnt, d, in)};
}

super_block* vfs::mount_of(const std::string& path) const { return s_->mount_for(store::normalise(path))->sb; }

}  // namespace sim

ZERKA_TARGET_END
