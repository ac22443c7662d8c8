// The simulated kernel's process objects behind kernel/proc.h: memory
// descriptors, credentials and user namespaces, signal structures and
// terminals, control groups, files with their inodes, dentries and super
// blocks, and exec contexts; plus the builder that tests and scenarios use to
// describe a process (command line, environment, credentials, executable...).
//
// A sim::kernel_objects owns what it makes (create it after the machine,
// destroy it before). setup_process(task, process_def) gives a task a whole
// process: argv and envp laid out in its user memory, memory figures, an
// executable (file_def: path, inode, owner and mode, times, overlay layer,
// memfd by a "memfd:" name, a failing d_path), credentials (cred_def, user
// namespaces from make_user_ns), fault counters, RLIMIT_NOFILE, a terminal
// (tty_def), control groups (controller id and path; "!" cannot be resolved),
// the login uid and the subreaper flag. share_as_thread and copy_as_fork give
// a new task what a thread or a forked child shares or copies. A task the
// builder never touched reads as root in the initial namespaces, without
// memory descriptor, terminal or control groups.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/proc.h"
#include "kernel/sim/files.h"
#include "kernel/sim/refcount.h"
#include "kernel/sim/state.h"
#include "kernel/target.h"

// The counted objects carry a sim::detail::refcount named ref (see
// kernel/sim/refcount.h); the get and put calls are at the end of this file.

ZERKA_TARGET_BEGIN

struct mm_struct {
  sim::detail::refcount ref;  // mm_users: the tasks sharing it
  unsigned long arg_start = 0, arg_end = 0;
  unsigned long env_start = 0, env_end = 0;
  unsigned long total_vm = 0;
  long rss_stat[NR_MM_COUNTERS] = {};
  std::atomic<file*> exe_file{nullptr};
};

struct user_namespace {
  // Ids [first, first + count) of this namespace are the kernel ids
  // [lower_first, lower_first + count).
  struct extent {
    uint32_t first, lower_first, count;
  };
  std::vector<extent> uid_map, gid_map;
  user_namespace* parent = nullptr;  // holds a reference
  sim::detail::refcount ref{};       // credentials and child namespaces hold one
};

struct cred {
  mutable sim::detail::refcount ref;  // usage
  kuid_t uid{0}, euid{0}, suid{0}, fsuid{0};
  kgid_t gid{0}, egid{0}, sgid{0}, fsgid{0};
  kernel_cap_t cap_inheritable{}, cap_permitted{}, cap_effective{};
  user_namespace* user_ns = &init_user_ns;
};

struct tty_driver {
  int major = 0, minor_start = 0;
  bool unreadable = false;  // a kernel read of it faults
};
struct tty_struct {
  int index = 0;
  tty_driver* driver = nullptr;
  bool unreadable = false;
};

struct signal_struct {
  struct rlimit {
    unsigned long rlim_cur, rlim_max;
  };
  rlimit rlim[abi::RLIM_NLIMITS_] = {};
  tty_struct* tty = nullptr;
  bool tty_unreadable = false;  // reading the tty pointer faults
  bool is_child_subreaper = false;
  bool has_child_subreaper = false;
};

struct kernfs_node {
  std::string path;           // from the hierarchy's root, "/" for the root
  bool unresolvable = false;  // building the path fails
};
struct cgroup {
  kernfs_node* kn = nullptr;
};
struct cgroup_subsys_state {
  ::cgroup* cgroup = nullptr;
};
struct css_set {
  sim::detail::refcount ref;  // the tasks attached to it
  cgroup_subsys_state* subsys[abi::CGROUP_SUBSYS_COUNT] = {};
};

struct nsproxy {
  pid_namespace* pid_ns_for_children = nullptr;
  sim::detail::refcount ref{};  // the tasks sharing it
};

struct linux_binprm {
  std::string filename;
};

namespace sim {

// ---------------------------------------------------------------------------
// Builder. A kernel_objects owns everything it makes; create it after the
// machine and destroy it before (a task still pointing at its objects then
// is left pointing at none). Ids given here are kernel ids.

inline constexpr uint64_t CAP_FULL_SET = (1ull << (abi::CAP_LAST_CAP + 1)) - 1;

struct cred_def {
  uint32_t uid = 0, euid = 0, suid = 0, fsuid = 0;
  uint32_t gid = 0, egid = 0, sgid = 0, fsgid = 0;
  uint64_t cap_inheritable = 0;
  // Unset, the sets are those an exec gives these ids: all capabilities
  // permitted when the real or effective uid is the namespace's root,
  // effective too when the effective uid is; none otherwise.
  std::optional<uint64_t> cap_permitted;
  std::optional<uint64_t> cap_effective;
  user_namespace* user_ns = nullptr;  // null: init_user_ns
};

struct file_def {
  // Absolute path ("/usr/bin/ls"). A name starting "memfd:" makes a memory
  // file that lives in no directory ("memfd:payload").
  std::string path;
  unsigned long ino = 1;
  uint32_t mode = abi::S_IFREG_ | 0755;
  uint32_t uid = 0, gid = 0;  // owner
  timespec64 ctime{}, mtime{};
  unsigned long s_magic = EXT4_SUPER_MAGIC;
  // On an overlay file system (its magic replaces s_magic): held by a lower
  // layer only, or copied up (the upper dentry's inode gets upper_ino).
  overlay_layer overlay = overlay_layer::none;
  unsigned long upper_ino = 1;
  bool no_inode = false;      // the file has no inode
  bool d_path_fails = false;  // d_path reports an error
  // The inode has an access ACL that is not cached: a permission test that
  // may not block cannot decide for anyone but the owner (-ECHILD).
  bool acl_uncached = false;
};

struct tty_def {
  int major = abi::UNIX98_PTY_SLAVE_MAJOR;
  int minor_start = 0;
  int index = 0;
  bool signal_tty_unreadable = false;  // the read of signal->tty faults
  bool tty_unreadable = false;         // reads of the tty fault
  bool driver_unreadable = false;      // reads of the driver fault
};

// A whole process as the fillers see it. Strings of argv and envp are laid
// out back to back, each with its NUL, at arg_addr and env_addr of the task's
// user memory.
struct process_def {
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  uint64_t arg_addr = 0x7ffff000000ull;
  uint64_t env_addr = 0x7ffff100000ull;
  unsigned long total_vm = 0;  // pages
  long rss_file = 0, rss_anon = 0, rss_shmem = 0, rss_swap = 0;  // pages
  std::optional<file_def> exe;
  cred_def cred;
  unsigned long maj_flt = 0, min_flt = 0;
  unsigned long nofile_cur = 1024, nofile_max = 4096;
  std::optional<tty_def> tty;
  // (controller id, path) for each controller state the css set has.
  std::vector<std::pair<int, std::string>> cgroups;
  std::optional<uint32_t> loginuid;
  bool child_subreaper = false;
};

class kernel_objects {
 public:
  kernel_objects();
  ~kernel_objects();
  kernel_objects(const kernel_objects&) = delete;
  kernel_objects& operator=(const kernel_objects&) = delete;

  user_namespace* make_user_ns(std::vector<user_namespace::extent> uid_map,
                               std::vector<user_namespace::extent> gid_map, user_namespace* parent = nullptr);
  // One reference, held by whoever the credentials are given to.
  cred* make_cred(const cred_def& def);
  mm_struct* make_mm();
  // One reference, held by the memory descriptor it is given to.
  file* make_file(const file_def& def);
  signal_struct* make_signal(unsigned long nofile_cur = 1024, unsigned long nofile_max = 4096);
  tty_struct* make_tty(const tty_def& def);
  // The css set with a state for each (controller id, path); the others are
  // missing. A path of "!" cannot be resolved.
  css_set* make_css_set(const std::vector<std::pair<int, std::string>>& groups);
  files_struct* make_files();
  nsproxy* make_nsproxy(pid_namespace* pid_ns_for_children);
  linux_binprm* make_bprm(const std::string& filename);

  // Lays out argv / envp in the task's user memory at addr and points the
  // memory descriptor's argument / environment area at them.
  static void set_cmdline(task_struct* t, uint64_t addr, const std::vector<std::string>& argv);
  static void set_environ(task_struct* t, uint64_t addr, const std::vector<std::string>& envp);

  // Builds everything the def names and attaches it to the task (mm,
  // credentials, signal structure, css set, descriptor table, counters).
  void setup_process(task_struct* t, const process_def& def);
  // What an exec replaces: a new memory descriptor with the def's figures,
  // executable, command line and environment. Credentials, the signal
  // structure (limits, terminal, subreaper flags), control groups and the
  // descriptor table stay.
  void exec_image(task_struct* t, const process_def& def);

  // The memory descriptors and namespace sets made here that are not freed
  // yet: every task holds its own reference, so none is left once the tasks
  // holding them have exited.
  struct held_objects {
    long mms = 0, nsproxies = 0;
    bool operator==(const held_objects&) const = default;
  };
  held_objects held() const;
  // Objects whose storage the builder still has: those in use, and those
  // let go of lately (their storage goes back a while after their release,
  // so a long run keeps about what it uses).
  size_t stored() const;

 private:
  struct store;
  std::unique_ptr<store> s_;
};

// Makes child share what a new thread of parent shares (mm, signal, files,
// credentials, css set, namespaces), as clone with CLONE_VM | CLONE_FILES |
// CLONE_SIGHAND | CLONE_THREAD does.
void share_as_thread(task_struct* child, const task_struct* parent);
// Gives child what a forked process starts with: a copy of parent's memory
// descriptor (same areas and exe file, one more file reference) owned by
// objs, the same credentials, signal copy, css set and namespaces, a new
// descriptor table.
void copy_as_fork(kernel_objects& objs, task_struct* child, const task_struct* parent);

// The cred's current usage count (tests check that fillers release theirs).
long cred_usage(const cred* c);

// References of the counted objects. A put that drops the last reference
// frees the object (and lets go of what it holds: a memory descriptor its
// executable, credentials their user namespace, a namespace its parent);
// a later use is reported. Null is harmless.
void mmget(mm_struct* mm);
void mmput(mm_struct* mm);
long mm_users(const mm_struct* mm);
user_namespace* get_user_ns(user_namespace* ns);
void put_user_ns(user_namespace* ns);
void get_nsproxy(nsproxy* ns);
void put_nsproxy(nsproxy* ns);
void get_css_set(css_set* cset);
void put_css_set(css_set* cset);

}  // namespace sim

ZERKA_TARGET_END
