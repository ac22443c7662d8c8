/* The kernel types the BPF programs read, declared with only the fields they
 * use and marked for CO-RE: libbpf fits every offset to the running kernel's
 * BTF when the programs load, so the build reads nothing of the build host.
 * Also the BPF constants of the map definitions, and pt_regs per target.
 *
 * A field whose layout changed between 6.1 and now is declared as it is
 * now, and as it was in a flavour (struct foo___old): the programs ask which
 * one the running kernel has (bpf_core_field_exists) and read that one; the
 * other read is dead code the verifier never looks at. */
#ifndef ZERKA_LIVE_BPF_KERNEL_TYPES_H
#define ZERKA_LIVE_BPF_KERNEL_TYPES_H

#if !defined(__TARGET_ARCH_x86) && !defined(__TARGET_ARCH_arm64)
#error "define __TARGET_ARCH_x86 or __TARGET_ARCH_arm64"
#endif

typedef signed char __s8;
typedef unsigned char __u8;
typedef short __s16;
typedef unsigned short __u16;
typedef int __s32;
typedef unsigned int __u32;
typedef long long __s64;
typedef unsigned long long __u64;
typedef __u16 __be16;
typedef __u32 __be32;
typedef __u32 __wsum;
typedef _Bool bool;
enum { false = 0, true = 1 };
typedef int pid_t;

/* What the helper declarations of libbpf name. */
enum bpf_map_type {
  BPF_MAP_TYPE_HASH = 1,
  BPF_MAP_TYPE_ARRAY = 2,
  BPF_MAP_TYPE_PERCPU_ARRAY = 6,
  BPF_MAP_TYPE_LRU_HASH = 9,
  BPF_MAP_TYPE_ARRAY_OF_MAPS = 12,
  BPF_MAP_TYPE_RINGBUF = 27,
};
enum { BPF_ANY = 0, BPF_NOEXIST = 1 };
enum { BPF_F_NO_PREALLOC = 1 };
enum { BPF_RB_NO_WAKEUP = 1, BPF_RB_FORCE_WAKEUP = 2 };
enum { BPF_RB_AVAIL_DATA = 0 };

#define ZK_CORE __attribute__((preserve_access_index))

/* ------------------------------------------------------------------------
 * The registers a system call entered with. */

#if defined(__TARGET_ARCH_x86)
struct pt_regs {
  unsigned long r10;
  unsigned long r9;
  unsigned long r8;
  unsigned long dx;
  unsigned long si;
  unsigned long di;
  unsigned long orig_ax;
} ZK_CORE;

#define ZK_SYSCALL_ARG0(r) ((r)->di)
#define ZK_SYSCALL_ARG1(r) ((r)->si)
#define ZK_SYSCALL_ARG2(r) ((r)->dx)
#define ZK_SYSCALL_ARG3(r) ((r)->r10)
#define ZK_SYSCALL_ARG4(r) ((r)->r8)
#define ZK_SYSCALL_ARG5(r) ((r)->r9)
#define ZK_SYSCALL_NR(r) ((long)(r)->orig_ax)

struct thread_info {
  __u32 status;
} ZK_CORE;
/* thread_info.status: a 32-bit call is running. */
#define ZK_TASK_COMPAT(t) ((t)->thread_info.status & 0x0002)

#elif defined(__TARGET_ARCH_arm64)
/* The kernel's pt_regs holds the user registers in an anonymous union;
 * CO-RE finds the fields through it. x0 is the result at exit: the first
 * argument stays in orig_x0. */
struct pt_regs {
  __u64 regs[31];
  __u64 orig_x0;
  __s32 syscallno;
} ZK_CORE;

#define ZK_SYSCALL_ARG0(r) ((r)->orig_x0)
#define ZK_SYSCALL_ARG1(r) ((r)->regs[1])
#define ZK_SYSCALL_ARG2(r) ((r)->regs[2])
#define ZK_SYSCALL_ARG3(r) ((r)->regs[3])
#define ZK_SYSCALL_ARG4(r) ((r)->regs[4])
#define ZK_SYSCALL_ARG5(r) ((r)->regs[5])
#define ZK_SYSCALL_NR(r) ((long)(r)->syscallno)

struct thread_info {
  unsigned long flags;
} ZK_CORE;
/* thread_info.flags: the task runs the 32-bit ABI (TIF_32BIT, bit 22). */
#define ZK_TASK_COMPAT(t) ((t)->thread_info.flags & (1ul << 22))
#endif

/* ------------------------------------------------------------------------
 * Common small types. */

struct list_head {
  struct list_head *next;
  struct list_head *prev;
} ZK_CORE;

typedef struct {
  __u32 val;
} kuid_t;
typedef struct {
  __u32 val;
} kgid_t;
typedef struct {
  __u64 val;
} kernel_cap_t;
/* Before 6.3: two 32-bit words, the low one first. */
struct kernel_cap_struct___old {
  __u32 cap[2];
} ZK_CORE;

typedef struct {
  int counter;
} atomic_t;

struct timespec64 {
  __s64 tv_sec;
  long tv_nsec;
} ZK_CORE;

struct in6_addr {
  __u8 s6_addr[16];
} ZK_CORE;

struct percpu_counter {
  __s64 count;
} ZK_CORE;

typedef struct {
  __s64 counter;
} atomic_long_t;

struct qstr {
  __u32 len;
  const unsigned char *name;
} ZK_CORE;

struct ns_common {
  unsigned int inum;
} ZK_CORE;

/* ------------------------------------------------------------------------
 * Tasks, ids and namespaces. */

struct pid_namespace;

/* Read whole (bpf_core_read of its size): the layout is the kernel's. */
struct upid {
  int nr;
  struct pid_namespace *ns;
};

struct pid {
  unsigned int level;
  struct upid numbers[];
} ZK_CORE;

struct task_struct;

struct pid_namespace {
  struct task_struct *child_reaper;
  unsigned int level;
  struct ns_common ns;
} ZK_CORE;

struct nsproxy {
  struct pid_namespace *pid_ns_for_children;
} ZK_CORE;

/* Read whole, as upid. */
struct uid_gid_extent {
  __u32 first;
  __u32 lower_first;
  __u32 count;
};

struct uid_gid_map {
  union {
    struct {
      struct uid_gid_extent extent[5];
      __u32 nr_extents;
    };
    struct {
      struct uid_gid_extent *forward;
      struct uid_gid_extent *reverse;
    };
  };
} ZK_CORE;

struct user_namespace {
  struct uid_gid_map uid_map;
  struct uid_gid_map gid_map;
  int level;
} ZK_CORE;

struct cred {
  kuid_t uid;
  kgid_t gid;
  kuid_t euid;
  kgid_t egid;
  kuid_t fsuid;
  kgid_t fsgid;
  kernel_cap_t cap_inheritable;
  kernel_cap_t cap_permitted;
  kernel_cap_t cap_effective;
  struct user_namespace *user_ns;
} ZK_CORE;

struct cred___old {
  struct kernel_cap_struct___old cap_inheritable;
  struct kernel_cap_struct___old cap_permitted;
  struct kernel_cap_struct___old cap_effective;
} ZK_CORE;

struct rlimit {
  unsigned long rlim_cur;
  unsigned long rlim_max;
} ZK_CORE;

struct tty_driver {
  int major;
  int minor_start;
} ZK_CORE;

struct tty_struct {
  struct tty_driver *driver;
  int index;
} ZK_CORE;

/* Signals queued for a task or its process. */
struct sigpending {
  struct list_head list;
} ZK_CORE;

/* The subreaper flags were bit fields and are bools on newer kernels: they
 * are read with BPF_CORE_READ_BITFIELD_PROBED, which fits either. */
struct signal_struct {
  atomic_t live; /* threads not yet past their exit's start */
  struct list_head thread_head;
  struct sigpending shared_pending;
  int group_exit_code;
  unsigned int flags;
  unsigned int is_child_subreaper : 1;
  unsigned int has_child_subreaper : 1;
  struct pid *pids[4];
  struct tty_struct *tty;
  struct rlimit rlim[16];
} ZK_CORE;

struct file;

struct mm_struct {
  unsigned long total_vm;
  unsigned long arg_start;
  unsigned long arg_end;
  unsigned long env_start;
  unsigned long env_end;
  struct percpu_counter rss_stat[4];
  struct file *exe_file;
} ZK_CORE;

/* Before 6.2 the memory counters were atomic longs of a struct. */
struct mm_rss_stat___old {
  atomic_long_t count[4];
} ZK_CORE;

struct mm_struct___old {
  struct mm_rss_stat___old rss_stat;
} ZK_CORE;

struct fs_struct;
struct files_struct;
struct css_set;

struct task_struct {
  struct thread_info thread_info;
  unsigned int flags;
  struct mm_struct *mm;
  int exit_code;
  pid_t pid;
  pid_t tgid;
  struct task_struct *real_parent;
  struct list_head children;
  struct task_struct *group_leader;
  struct pid *thread_pid;
  struct list_head thread_node;
  __u64 start_time;
  unsigned long min_flt;
  unsigned long maj_flt;
  const struct cred *cred;
  char comm[16];
  struct fs_struct *fs;
  struct files_struct *files;
  struct nsproxy *nsproxy;
  struct signal_struct *signal;
  kuid_t loginuid;
  struct css_set *cgroups;
  struct sigpending pending;
} ZK_CORE;

struct linux_binprm {
  const char *filename;
} ZK_CORE;

struct kernel_siginfo {
  int si_signo;
  int si_code;
  union {
    struct {
      int _pid;
      unsigned int _uid;
    } _kill;
  } _sifields;
} ZK_CORE;

struct k_sigaction;

/* A queued signal: its information, on its pending list. */
struct sigqueue {
  struct list_head list;
  struct kernel_siginfo info;
} ZK_CORE;

/* What sched_process_exit records: a kernel whose record has group_dead also
 * passes it to the tracepoint's programs (7.3 does, 6.1 does not). */
struct trace_event_raw_sched_process_exit {
  bool group_dead;
} ZK_CORE;

/* ------------------------------------------------------------------------
 * Control groups. */

struct kernfs_node {
  struct kernfs_node *__parent;
  const char *name;
} ZK_CORE;

/* The parent was `parent` before it became __parent. */
struct kernfs_node___old {
  struct kernfs_node *parent;
} ZK_CORE;

struct cgroup {
  struct kernfs_node *kn;
} ZK_CORE;

struct cgroup_subsys_state {
  struct cgroup *cgroup;
} ZK_CORE;

struct css_set {
  struct cgroup_subsys_state *subsys[16];
} ZK_CORE;

/* ------------------------------------------------------------------------
 * Files, paths and mounts. */

struct super_block {
  unsigned int s_dev;
  unsigned long s_magic;
} ZK_CORE;

struct inode {
  unsigned short i_mode;
  kuid_t i_uid;
  kgid_t i_gid;
  struct super_block *i_sb;
  unsigned long i_ino;
  __s64 i_mtime_sec;
  __s64 i_ctime_sec;
  __u32 i_mtime_nsec;
  __u32 i_ctime_nsec;
} ZK_CORE;

/* The times each as a timespec64: named i_ctime and i_mtime until 6.5;
 * 6.6 renamed the change time __i_ctime, 6.7 the modification time
 * __i_mtime, and 6.11 split each into the fields above. Each time is looked
 * for under each name on its own. */
struct inode___old {
  struct timespec64 i_ctime;
  struct timespec64 i_mtime;
  struct timespec64 __i_ctime;
  struct timespec64 __i_mtime;
} ZK_CORE;

struct dentry {
  struct dentry *d_parent;
  struct qstr d_name;
  struct inode *d_inode;
  struct super_block *d_sb;
} ZK_CORE;

struct vfsmount {
  struct dentry *mnt_root;
} ZK_CORE;

struct mount {
  struct mount *mnt_parent;
  struct dentry *mnt_mountpoint;
  struct vfsmount mnt;
} ZK_CORE;

struct path {
  struct vfsmount *mnt;
  struct dentry *dentry;
} ZK_CORE;

struct fs_struct {
  struct path root;
} ZK_CORE;

struct file {
  struct path f_path;
  struct inode *f_inode;
  unsigned int f_flags;
  unsigned int f_mode;
  void *private_data;
} ZK_CORE;

struct fdtable {
  unsigned int max_fds;
  struct file **fd;
} ZK_CORE;

struct files_struct {
  struct fdtable *fdt;
} ZK_CORE;

/* The overlay's inode (a module's type: looked for before it is used). */
struct ovl_inode {
  struct inode vfs_inode;
  struct dentry *__upperdentry;
} ZK_CORE;

/* ------------------------------------------------------------------------
 * Sockets. */

struct sock_common {
  __be32 skc_daddr;
  __be32 skc_rcv_saddr;
  __be16 skc_dport;
  unsigned short skc_family;
  volatile unsigned char skc_state;
  int skc_bound_dev_if;
  struct in6_addr skc_v6_daddr;
  struct in6_addr skc_v6_rcv_saddr;
} ZK_CORE;

struct sock {
  struct sock_common __sk_common;
  __u16 sk_type;
  __u32 sk_ack_backlog;
  __u32 sk_max_ack_backlog;
} ZK_CORE;

struct socket {
  struct sock *sk;
} ZK_CORE;

struct ipv6_pinfo {
  struct in6_addr saddr;
} ZK_CORE;

struct inet_sock {
  struct sock sk;
  struct ipv6_pinfo *pinet6;
  __be32 inet_saddr;
  __be16 inet_sport;
} ZK_CORE;

struct sockaddr_un {
  unsigned short sun_family;
  char sun_path[108];
} ZK_CORE;

struct unix_address {
  int len;
  struct sockaddr_un name[];
} ZK_CORE;

struct unix_sock {
  struct unix_address *addr;
  struct sock *peer;
} ZK_CORE;

/* Reads of the fields whose layout changed, as the running kernel lays them
 * out (with bpf_core_read.h). The index of a counter must be a literal: CO-RE
 * scales it by the kernel's element size. */
#define ZK_MM_RSS(mm, i)                                                    \
  (bpf_core_field_exists(((struct mm_struct___old *)(mm))->rss_stat.count) \
       ? BPF_CORE_READ((struct mm_struct___old *)(mm), rss_stat.count[i].counter) \
       : BPF_CORE_READ(mm, rss_stat[i].count))

#define ZK_CRED_CAPS(c, set)                                                      \
  (bpf_core_field_exists((c)->set.val)                                            \
       ? (__u64)BPF_CORE_READ(c, set.val)                                         \
       : (__u64)BPF_CORE_READ((struct cred___old *)(c), set.cap[0]) |             \
             (__u64)BPF_CORE_READ((struct cred___old *)(c), set.cap[1]) << 32)

#endif
