// The simulated kernel's file objects behind kernel/files.h and the file part
// of kernel/proc.h: descriptor tables with their spin lock, super blocks,
// mounts, dentries and the file-system part of inodes and open files; and a
// small file-system namespace (`sim::vfs`) that tests and scenarios fill with
// mounts (an overlay among them), files, directories and pipes.
//
// Lifetime of an open file: every holder (a descriptor slot, a memory
// descriptor's executable, a mapping, a reference an engine took) counts one.
// The last fput releases it: the file is poisoned and its dentry is put, and
// any later use through an accessor is reported by sim::misuse(). The memory
// itself stays with the owner of the objects, so a use after release is
// reported rather than undefined.
//
// The sim reports a slot read without the lock, a descriptor past max_fds and
// a lock taken twice. sim::after_next_get(file, fn) runs fn right after the
// next reference is taken, for a holder that lets go while an event holds the
// file. sim::vfs: mount (device, magic, overlay), create (inode numbers,
// directories, an overlay file's layer), open (a file with one reference,
// created or not), pipe (two ends on one inode). Descriptor tables:
// sim::fd_install, close_fd, dup_fd_table (fork's copy); threads share one.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/files.h"
#include "kernel/proc.h"
#include "kernel/sim/state.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

struct spinlock_t {
  std::atomic<std::thread::id> owner{};  // default id: not held
};

// Descriptors below this number fit the array a new table starts with.
inline constexpr unsigned NR_OPEN_DEFAULT = 64;

struct fdtable {
  unsigned max_fds = NR_OPEN_DEFAULT;
  std::vector<file*> fd = std::vector<file*>(NR_OPEN_DEFAULT, nullptr);
  files_struct* owner = nullptr;  // the table whose lock guards this array
};

struct files_struct {
  std::atomic<int> count{1};  // tasks sharing the table
  spinlock_t file_lock;
  fdtable fdt;
  files_struct() { fdt.owner = this; }
  files_struct(const files_struct&) = delete;
  files_struct& operator=(const files_struct&) = delete;
};

struct super_block {
  unsigned long s_magic = 0;
  kdev_t s_dev = 0;
};
struct vfsmount {
  dentry* mnt_root = nullptr;
  super_block* mnt_sb = nullptr;
};
struct dentry {
  dentry* d_parent = nullptr;  // itself for a root, and for a file in no directory
  std::string d_name;
  inode* d_inode = nullptr;
  super_block* d_sb = nullptr;
  bool path_fails = false;  // d_path through it reports an error
  // A file in no directory whose file system names it as it is ("pipe:[N]");
  // other such files (memory files) are named "/NAME (deleted)".
  bool named_as_is = false;
  // Holders: the name cache of a sim::vfs, and every open file on it. The
  // put that takes it to 0 kills the dentry.
  std::atomic<long> d_count{0};
  std::atomic<bool> dead{false};
};

namespace sim {

// ext4's magic, the default file system of built files.
inline constexpr unsigned long EXT4_SUPER_MAGIC = 0xef53;

enum class overlay_layer { none, lower, upper };

struct inode_fs {
  unsigned long i_ino = 0;
  uint32_t i_mode = 0;
  kuid_t i_uid{0};
  kgid_t i_gid{0};
  timespec64 i_ctime{}, i_mtime{};
  super_block* i_sb = nullptr;
  dentry* ovl_upper = nullptr;  // overlay inodes: the upper layer's dentry, once copied up
  bool acl_uncached = false;    // see sim::file_def
};
struct file_fs {
  path f_path{};
};

// ---------------------------------------------------------------------------
// Descriptor tables. A slot holds one reference of its file.

// Installs f at fd (the table grows past max_fds as the kernel's does) and
// takes over the caller's reference; a file already there is closed first.
void fd_install(files_struct* files, unsigned fd, file* f);
// The lowest free descriptor at or above from.
unsigned get_unused_fd(const files_struct* files, unsigned from = 0);
// Empties slot fd and drops its reference: 0, or -EBADF for an empty slot.
int close_fd(files_struct* files, unsigned fd);
// The file at fd without a reference (for tests), or null.
file* fd_file(const files_struct* files, unsigned fd);
// Fills the empty table dst with src's open files, one more reference each,
// as fork copies a table.
void dup_fd_table(files_struct* dst, const files_struct* src);
// Takes a task's hold of the table away (an exit, or a fork that swaps a
// copy for a shared table). The last hold closes every open descriptor in
// it, each dropping its file's reference. A table held by no one is a misuse.
void put_files_struct(files_struct* files);

// Runs fn once, right after the next reference is taken on f (by fget or by
// a compare-and-swap that raises its count), as the calling thread: another
// holder letting go at that moment, say.
void after_next_get(file* f, std::function<void()> fn);
// True once f's last reference has gone.
bool file_released(const file* f);

// Releases a file of the process objects whose count reached 0 (fput of
// kernel/sim/files.cpp calls it; kernel/sim/proc.cpp makes such files).
void release_file(file* f);

// ---------------------------------------------------------------------------
// A file-system namespace. It owns its mounts, dentries, inodes and files; it
// must outlive the tasks whose tables hold its files (create it after the
// machine, destroy it before). Paths are absolute.

struct mount_def {
  std::string path;                          // "/" or a directory below it
  kdev_t dev = MKDEV(8, 1);                  // s_dev of its super block
  unsigned long magic = EXT4_SUPER_MAGIC;    // s_magic (an overlay's is its own)
  bool overlay = false;                      // an overlay: upper and lower layers
};

struct node_def {
  unsigned long ino = 0;                     // 0: the next free number of its mount
  uint32_t mode = abi::S_IFREG_ | 0644;
  // On an overlay mount: copied up to the upper layer, or held by a lower
  // layer only.
  overlay_layer layer = overlay_layer::upper;
  bool no_inode = false;                     // a dentry without inode
  bool d_path_fails = false;                 // d_path of the node reports an error
};

class vfs {
 public:
  vfs();  // "/" is an ext4 file system on device 8:1
  ~vfs();
  vfs(const vfs&) = delete;
  vfs& operator=(const vfs&) = delete;

  // Mounts a file system; "/" replaces the root's device and magic.
  super_block* mount(const mount_def& def);
  // Creates the node at path, with the directories above it, on the mount
  // that holds it; an existing node is returned unchanged.
  inode* create(const std::string& path, const node_def& def = {});
  inode* lookup(const std::string& path) const;
  bool exists(const std::string& path) const { return lookup(path) != nullptr; }
  // A new open file of the node at path (made when missing), with one
  // reference for the caller; created sets FMODE_CREATED in its f_mode.
  file* open(const std::string& path, bool created = false);
  // The two ends of a new pipe on one pipefs inode numbered ino (0: the
  // next of pipefs's own numbers, from 1000 on), one reference each.
  std::pair<file*, file*> pipe(unsigned long ino);
  super_block* mount_of(const std::string& path) const;

 private:
  struct store;
  std::unique_ptr<store> s_;
};

}  // namespace sim

ZERKA_TARGET_END
