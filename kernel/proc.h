// The kernel's view of a process as the process-event fillers read it: memory
// descriptor, credentials and user namespaces, the signal structure with the
// controlling terminal, control groups, the executable file with its inode,
// dentry and super block, and the exec context. Each read is one small free
// function on opaque pointers; kernel/sim/proc.cpp implements them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/platform.h"
#include "kernel/target.h"
#include "kernel/tasks.h"

ZERKA_TARGET_BEGIN

struct mm_struct;            // a memory descriptor
struct cred;                 // a task's credentials (reference counted)
struct user_namespace;       // a user namespace with its id mappings
struct signal_struct;        // what the threads of a process share
struct tty_struct;           // a terminal
struct tty_driver;           // a terminal's driver
struct css_set;              // a task's control groups, one state per controller
struct cgroup_subsys_state;  // a controller's state for a group
struct cgroup;               // a control group
struct kernfs_node;          // a control group's node in its hierarchy
struct files_struct;         // a descriptor table
struct dentry;               // a name in a directory
struct super_block;          // a mounted file system
struct vfsmount;             // a mount
struct nsproxy;              // a task's namespaces
struct linux_binprm;         // the exec context of a program being started

// Kernel ids as the kernel keeps them, before any user namespace maps them.
struct kuid_t {
  uint32_t val;
};
struct kgid_t {
  uint32_t val;
};
// A capability set: word 0 holds capabilities 0 to 31, word 1 the rest.
struct kernel_cap_t {
  uint32_t cap[2];
};
struct timespec64 {
  int64_t tv_sec;
  long tv_nsec;
};
// A file's place: its mount and dentry (the kernel's struct path).
struct path {
  vfsmount* mnt;
  ::dentry* dentry;
};

// ---------------------------------------------------------------------------
// The memory descriptor. Kernel threads have none.

mm_struct* task_mm(const task_struct* task);
// Argument and environment areas in the task's user memory: [start, end).
unsigned long mm_arg_start(const mm_struct* mm);
unsigned long mm_arg_end(const mm_struct* mm);
unsigned long mm_env_start(const mm_struct* mm);
unsigned long mm_env_end(const mm_struct* mm);
unsigned long mm_total_vm(const mm_struct* mm);  // pages mapped

// Page counters of rss_stat, indexed by MM_ member. A counter summed from
// per-CPU deltas can read negative.
enum mm_counter { MM_FILEPAGES, MM_ANONPAGES, MM_SWAPENTS, MM_SHMEMPAGES, NR_MM_COUNTERS };
long get_mm_counter(const mm_struct* mm, int member);

// The executable file as stored (READ_ONCE of exe_file): no reference taken.
file* mm_exe_file(const mm_struct* mm);

// ---------------------------------------------------------------------------
// Files. A file's reference count is 0 once it is being released; a new
// reference may only be taken while it is above 0.

long file_count(const file* f);
// Compare-and-swap of the reference count: sets it to desired when it still
// holds *expected and returns true; otherwise stores the current count in
// *expected and returns false.
bool file_count_try_cmpxchg(file* f, long* expected, long desired);
// Drops one reference (never sleeps).
void fput(file* f);

path file_path(const file* f);  // f_path
// Writes the path's full name at the end of buf and returns where it starts,
// or an error pointer (-ENAMETOOLONG when it does not fit, or when the name
// cannot be built).
char* d_path(const path* p, char* buf, int buflen);

dentry* dentry_parent(const dentry* d);        // d_parent; a root is its own parent
const char* dentry_name(const dentry* d);      // d_name.name
inode* d_inode(const dentry* d);               // null for a negative dentry
super_block* dentry_sb(const dentry* d);       // d_sb
unsigned long sb_magic(const super_block* sb); // s_magic
// The overlay file system's upper-layer dentry of one of its inodes, kept in
// its private inode right after the VFS inode; null while only a lower layer
// holds the file. Meaningful only on an overlay super block.
dentry* ovl_inode_upper_dentry(const inode* in);

unsigned long inode_ino(const inode* in);
timespec64 inode_ctime(const inode* in);
timespec64 inode_mtime(const inode* in);
// Access checks for the current task: 0 or -EACCES (-ECHILD when the answer
// would need to block and MAY_NOT_BLOCK is set).
int inode_permission(inode* in, int mask);
bool inode_owner_or_capable(const inode* in);

// ---------------------------------------------------------------------------
// Credentials. task_cred reads the task's current credentials without a
// reference; get_cred/put_cred count one (the last put frees them).

const cred* task_cred(const task_struct* task);
const cred* get_cred(const cred* c);
void put_cred(const cred* c);
kuid_t cred_uid(const cred* c);
kuid_t cred_euid(const cred* c);
kuid_t cred_fsuid(const cred* c);
kgid_t cred_gid(const cred* c);
kgid_t cred_egid(const cred* c);
kgid_t cred_fsgid(const cred* c);
user_namespace* cred_user_ns(const cred* c);
kernel_cap_t cred_cap_inheritable(const cred* c);
kernel_cap_t cred_cap_permitted(const cred* c);
kernel_cap_t cred_cap_effective(const cred* c);

extern user_namespace init_user_ns;
// The id as seen in ns: (uid_t)-1 when ns maps it to nothing.
uint32_t from_kuid(const user_namespace* ns, kuid_t uid);
uint32_t from_kgid(const user_namespace* ns, kgid_t gid);
// Likewise, but an unmapped id becomes the overflow id (65534).
uint32_t from_kuid_munged(const user_namespace* ns, kuid_t uid);
uint32_t from_kgid_munged(const user_namespace* ns, kgid_t gid);
// The audit login uid of the task; INVALID_UID (-1) when none was set.
kuid_t audit_get_loginuid(const task_struct* task);

// ---------------------------------------------------------------------------
// Name, faults and exit state of a task.

inline constexpr size_t TASK_COMM_LEN = 16;
// Copies the task's comm into buf, at most TASK_COMM_LEN - 1 characters and a
// NUL.
void get_task_comm(char buf[TASK_COMM_LEN], const task_struct* task);

unsigned long task_maj_flt(const task_struct* task);
unsigned long task_min_flt(const task_struct* task);
int task_exit_code(const task_struct* task);
bool task_has_children(const task_struct* task);  // !list_empty(&children)
// start_time: monotonic nanoseconds at creation.
uint64_t task_start_time(const task_struct* task);

// ---------------------------------------------------------------------------
// The signal structure: resource limits, the controlling terminal, subreaper
// flags.

signal_struct* task_signal(const task_struct* task);
unsigned long signal_rlim_cur(const signal_struct* sig, unsigned resource);
bool signal_is_child_subreaper(const signal_struct* sig);
bool signal_has_child_subreaper(const signal_struct* sig);

// The terminal chain is read as a probe_kernel_read would read it: each step
// returns 0, or -EFAULT when the memory cannot be read (then *out is untouched).
long probe_signal_tty(const signal_struct* sig, tty_struct** out);
long probe_tty_index(const tty_struct* tty, int* out);
long probe_tty_driver(const tty_struct* tty, tty_driver** out);
long probe_driver_major(const tty_driver* drv, int* out);
long probe_driver_minor_start(const tty_driver* drv, int* out);

// ---------------------------------------------------------------------------
// Namespaces and descriptor table.

nsproxy* task_nsproxy(const task_struct* task);  // null once the task exits
pid_namespace* nsproxy_pid_ns_for_children(const nsproxy* ns);
// The init task of the namespace (child_reaper); null when it has none.
task_struct* pid_ns_child_reaper(const pid_namespace* ns);
// The task's process-group id as seen in ns (task_pgrp_nr_ns); 0 when ns
// does not see the group's leader.
kpid_t task_pgrp_nr_ns(const task_struct* task, const pid_namespace* ns);
// The kernel's first task (pid 0, init_task), where ancestry walks end.
task_struct* kernel_init_task();
files_struct* task_files(const task_struct* task);

// ---------------------------------------------------------------------------
// Control groups.

css_set* task_css_set(const task_struct* task);                        // cgroups
cgroup_subsys_state* css_set_subsys(const css_set* cset, int ssid);    // null if missing
cgroup* css_cgroup(const cgroup_subsys_state* css);                    // null if missing
kernfs_node* cgroup_kn(const cgroup* cgrp);
// Writes the path of kn (relative to from, or from its root when from is
// null) into buf, cut to buflen - 1 characters and a NUL. Returns the length
// of the full path, or a negative error when it cannot be built.
int kernfs_path_from_node(kernfs_node* kn, kernfs_node* from, char* buf, size_t buflen);

// ---------------------------------------------------------------------------
// The exec context.

const char* bprm_filename(const linux_binprm* bprm);  // kernel string

ZERKA_TARGET_END
