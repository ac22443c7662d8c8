/* The process events of live capture: programs at sched_process_fork,
 * sched_process_exec, sched_process_exit, sched_switch and signal_deliver
 * that write the process records of live/facts_proc.h, and the process block
 * that the system-call exit program adds for the calls whose plan asks for
 * it (the clone family and execve).
 *
 * A process's control groups and executable change rarely: the programs
 * remember per process the keys (the css set's and the file's addresses)
 * they last sent and send the facts again only when the key changed; the
 * user side keeps them under the key. A program start and the end of the
 * process forget the entry. */

#include "live/bpf/common.bpf.h"

#define ZK_RLIMIT_NOFILE 7
#define ZK_PIDTYPE_PGID 2
#define ZK_PF_EXITING 0x4
#define ZK_PROC_PATH_DEPTH 48
#define ZK_CGROUP_DEPTH 32
#define ZK_THREADS_WALK 16
#define ZK_ANCESTORS_WALK 16

/* What was last sent of a process, and on which CPU: a record of another
 * CPU's ring may be played before the one that sent it, so a block names
 * the facts as already sent only on the CPU that sent them. */
struct zk_proc_seen {
  __u64 cgroups_key;
  __u64 exe_key;
  __u32 cpu;
  __u32 pad;
};

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __type(key, __u32);
  __type(value, struct zk_proc_seen);
} zk_proc_seen SEC(".maps");

static __always_inline int zk_proc_wanted(__u32 kind, __u32 tgid)
{
  if (zk_floor || !(zk_proc_records & (1u << (kind - ZK_REC_PROC_FORK))))
    return 0;
  if (tgid == zk_self_tgid)
    return 0;
  if (zk_tree_on && !zk_in_tree(tgid))
    return 0;
  return 1;
}

/* The id as the user namespace sees it: (__u32)-1 when it maps it to
 * nothing. The initial namespace maps every id to itself. */
static __always_inline __u32 zk_map_id(struct uid_gid_map *map, __u32 level, __u32 id)
{
  if (level == 0)
    return id;
  __u32 n = BPF_CORE_READ(map, nr_extents);
  struct uid_gid_extent e;
  for (int i = 0; i < 5; i++) {
    if (i >= n)
      break;
    bpf_core_read(&e, sizeof(e), &map->extent[i]);
    if (id >= e.lower_first && id - e.lower_first < e.count)
      return e.first + (id - e.lower_first);
  }
  if (n > 5) {
    struct uid_gid_extent *fwd = BPF_CORE_READ(map, forward);
    for (int i = 0; i < 64; i++) {
      if (i >= n)
        break;
      bpf_core_read(&e, sizeof(e), &fwd[i]);
      if (id >= e.lower_first && id - e.lower_first < e.count)
        return e.first + (id - e.lower_first);
    }
  }
  return (__u32)-1;
}

/* The number of pid p as namespace ns (at level) sees it; 0 when it does
 * not see it. */
static __always_inline __u32 zk_pid_in(struct pid *p, struct pid_namespace *ns, __u32 level)
{
  if (!p || BPF_CORE_READ(p, level) < level)
    return 0;
  struct upid u;
  bpf_core_read(&u, sizeof(u), &p->numbers[zk_level(level)]);
  return u.ns == ns ? u.nr : 0;
}

/* A control group's path being built backwards in the scratch's tmp, ending
 * at ZK_WALK_END, one name per step of bpf_loop; its state is the
 * scratch's, as the path walk's (common.bpf.c), the node in walk.dentry. */
static long zk_kernfs_step(__u64 i, void *ctx)
{
  struct zk_scratch *s = ((struct zk_walk_ctx *)ctx)->s;
  if (!s)
    return 1;
  struct zk_walk *w = &s->walk;
  struct kernfs_node *kn = (struct kernfs_node *)w->dentry;
  if (!kn) {
    w->done = 1;
    return 1;
  }
  struct kernfs_node *parent;
  if (bpf_core_field_exists(kn->__parent))
    parent = BPF_CORE_READ(kn, __parent);
  else
    parent = BPF_CORE_READ((struct kernfs_node___old *)kn, parent);
  if (!parent) {
    w->done = 1; /* the root is named by the "/" alone */
    return 1;
  }
  const char *name = BPF_CORE_READ(kn, name);
  /* The name's length, read into the spare half of tmp. */
  int n = bpf_probe_read_kernel_str(&s->tmp[ZK_WALK_END], 256, name);
  __u32 len = n - 1;
  __u32 pos = w->pos;
  if (n <= 1 || pos > ZK_WALK_END || len + 1 > pos) {
    w->done = -1;
    return 1;
  }
  pos -= len;
  asm volatile("%0 &= 255" : "+r"(len));
  bpf_probe_read_kernel(&s->tmp[pos & (ZK_WALK_END - 1)], len, name);
  pos -= 1;
  s->tmp[pos & (ZK_WALK_END - 1)] = '/';
  w->pos = pos;
  w->dentry = (__u64)parent;
  return 0;
}

/* The path of a control group's node from its hierarchy's root, as
 * kernfs_path_from_node builds it; its length (ending at ZK_WALK_END in
 * tmp), or -1. */
static __always_inline int zk_proc_kernfs_path(struct zk_scratch *s, __u64 kn_addr)
{
  struct zk_walk *w = &s->walk;
  w->dentry = kn_addr;
  w->pos = ZK_WALK_END;
  w->done = 0;
  struct zk_walk_ctx ctx = {.s = s};
  bpf_loop(ZK_CGROUP_DEPTH, zk_kernfs_step, &ctx, 0);
  __u32 pos = w->pos;
  if (w->done != 1 || pos > ZK_WALK_END)
    return -1;
  if (pos == ZK_WALK_END) {
    pos -= 1;
    s->tmp[pos & (ZK_WALK_END - 1)] = '/';
  }
  return ZK_WALK_END - pos;
}

/* Controllers of the control-group list in the engine's order. */
static const char zk_cg_names[13][12] = {
    "cpuset", "cpu", "cpuacct", "io", "memory", "devices", "freezer",
    "net_cls", "perf_event", "net_prio", "hugetlb", "pids", "rdma",
};
static const __u8 zk_cg_lens[13] = {6, 3, 7, 2, 6, 7, 7, 7, 10, 8, 7, 4, 4};

/* One "name=path\0" entry at `at` for the css set's state of a controller;
 * which is packed as the name's index (bits 0-7), the controller's id (8-15)
 * and the bytes of the list so far (16-31). Its length, or -1 when the list
 * stops here. */
__noinline int zk_proc_cgroup_entry(struct zk_scratch *s, __u32 at, __u64 cset_addr, __u32 which)
{
  __u32 idx = which & 0xff;
  __u32 id = (which >> 8) & 0xff;
  __u32 used = which >> 16;
  if (!s || id >= 16 || idx >= 13 || used > ZK_CGROUPS_MAX)
    return -1;
  __u32 room = ZK_CGROUPS_MAX - used;
  struct css_set *cset = (struct css_set *)cset_addr;
  struct cgroup_subsys_state *css = 0;
  bpf_core_read(&css, sizeof(css), &cset->subsys[id & 15]);
  if (!css)
    return -1;
  struct cgroup *cgrp = BPF_CORE_READ(css, cgroup);
  if (!cgrp)
    return -1;
  int pl = zk_proc_kernfs_path(s, (__u64)BPF_CORE_READ(cgrp, kn));
  const char *path = (const char *)&s->tmp[(ZK_WALK_END - pl) & (ZK_WALK_END - 1)];
  if (pl < 0) {
    pl = 2;
    path = "NA";
  }
  __u32 nl = zk_cg_lens[idx];
  __u32 total = nl + 1 + (__u32)pl + 1;
  if (total > room)
    return -1;
  bpf_probe_read_kernel(&s->buf[at & ZK_MASK], nl & 15, zk_cg_names[idx]);
  s->buf[(at + nl) & ZK_MASK] = '=';
  bpf_probe_read_kernel(&s->buf[(at + nl + 1) & ZK_MASK], pl & (ZK_EXE_PATH_MAX - 1), path);
  s->buf[(at + nl + 1 + pl) & ZK_MASK] = 0;
  return total;
}

/* The controllers by name: a kernel without one has no such value. */
enum cgroup_subsys_id___zk {
  cpuset_cgrp_id___zk,
  cpu_cgrp_id___zk,
  cpuacct_cgrp_id___zk,
  io_cgrp_id___zk,
  memory_cgrp_id___zk,
  devices_cgrp_id___zk,
  freezer_cgrp_id___zk,
  net_cls_cgrp_id___zk,
  perf_event_cgrp_id___zk,
  net_prio_cgrp_id___zk,
  hugetlb_cgrp_id___zk,
  pids_cgrp_id___zk,
  rdma_cgrp_id___zk,
};

#define ZK_CG_ENTRY(ctl, idx)                                                                     \
  if (!stop) {                                                                                    \
    int id = bpf_core_enum_value_exists(enum cgroup_subsys_id___zk, ctl##_cgrp_id___zk)           \
                 ? (int)bpf_core_enum_value(enum cgroup_subsys_id___zk, ctl##_cgrp_id___zk)       \
                 : -1;                                                                            \
    int n = id < 0 ? -1 : zk_proc_cgroup_entry(s, at + len, cset_addr, idx | (id << 8) | (len << 16)); \
    if (n < 0)                                                                                    \
      stop = 1;                                                                                   \
    else                                                                                          \
      len += n;                                                                                   \
  }

/* The control-group list of the css set at `at`; its length. */
__noinline int zk_proc_cgroups(struct zk_scratch *s, __u32 at, __u64 cset_addr)
{
  if (!s || !cset_addr)
    return 0;
  __u32 len = 0;
  int stop = 0;
  ZK_CG_ENTRY(cpuset, 0)
  ZK_CG_ENTRY(cpu, 1)
  ZK_CG_ENTRY(cpuacct, 2)
  ZK_CG_ENTRY(io, 3)
  ZK_CG_ENTRY(memory, 4)
  ZK_CG_ENTRY(devices, 5)
  ZK_CG_ENTRY(freezer, 6)
  ZK_CG_ENTRY(net_cls, 7)
  ZK_CG_ENTRY(perf_event, 8)
  ZK_CG_ENTRY(net_prio, 9)
  ZK_CG_ENTRY(hugetlb, 10)
  ZK_CG_ENTRY(pids, 11)
  ZK_CG_ENTRY(rdma, 12)
  return len;
}

/* Reads up to ZK_AREA_MAX bytes of the area [start, end) of the current
 * task's memory at `at`; the bytes read (0 with *fault set when it could not
 * be read). */
static __always_inline __u32 zk_proc_area(struct zk_scratch *s, __u32 at, __u64 start, __u64 end, int *fault)
{
  *fault = 0;
  if (end <= start)
    return 0;
  __u64 n = end - start;
  if (n > ZK_AREA_MAX)
    n = ZK_AREA_MAX;
  if (bpf_probe_read_user(&s->buf[at & ZK_MASK], n & (2 * ZK_AREA_MAX - 1), (void *)start)) {
    *fault = 1;
    return 0;
  }
  return n;
}

static __always_inline __u64 zk_ts_ns(__s64 sec, long nsec)
{
  return (__u64)sec * 1000000000ull + (__u64)nsec;
}

/* The inode's change and modification times, under the names the running
 * kernel gives them. */
static __always_inline __u64 zk_inode_ctime_ns(struct inode *in)
{
  struct inode___old *o = (void *)in;
  /* The top bit of the nanoseconds is the inode's flag that the time was
   * read (fine-grained times), not time. */
  if (bpf_core_field_exists(in->i_ctime_sec))
    return zk_ts_ns(BPF_CORE_READ(in, i_ctime_sec), BPF_CORE_READ(in, i_ctime_nsec) & 0x7fffffffu);
  if (bpf_core_field_exists(o->__i_ctime))
    return zk_ts_ns(BPF_CORE_READ(o, __i_ctime.tv_sec), BPF_CORE_READ(o, __i_ctime.tv_nsec));
  return zk_ts_ns(BPF_CORE_READ(o, i_ctime.tv_sec), BPF_CORE_READ(o, i_ctime.tv_nsec));
}

static __always_inline __u64 zk_inode_mtime_ns(struct inode *in)
{
  struct inode___old *o = (void *)in;
  if (bpf_core_field_exists(in->i_mtime_sec))
    return zk_ts_ns(BPF_CORE_READ(in, i_mtime_sec), BPF_CORE_READ(in, i_mtime_nsec));
  if (bpf_core_field_exists(o->__i_mtime))
    return zk_ts_ns(BPF_CORE_READ(o, __i_mtime.tv_sec), BPF_CORE_READ(o, __i_mtime.tv_nsec));
  return zk_ts_ns(BPF_CORE_READ(o, i_mtime.tv_sec), BPF_CORE_READ(o, i_mtime.tv_nsec));
}

/* The process block of task at s->off (flags adds ZK_PROCF_ bits the caller
 * knows); bprm is the exec's context or 0. s->off moves past the block.
 * Returns 1, or 0 when no block was written (no room: s->trunc is set). */
__noinline int zk_proc_block(struct zk_scratch *s, __u64 task_addr, __u32 flags, __u64 bprm_addr, __u32 old_tid)
{
  if (!s || !task_addr)
    return 0;
  struct task_struct *task = (struct task_struct *)task_addr;
  __u32 start = s->off;
  if (start > ZK_RECORD_MAX - sizeof(struct zk_proc_facts) - 5 * ZK_AREA_MAX) {
    s->trunc = 1;
    return 0;
  }
  /* Every field is written once: those a branch below may leave out are
   * zeroed in the other branch, and the pads here. */
  struct zk_proc_facts *f = (void *)&s->buf[start & ZK_MASK];
  f->pad1 = 0;
  f->pad2 = 0;
  f->old_tid = old_tid;
  f->tid = BPF_CORE_READ(task, pid);
  f->pid = BPF_CORE_READ(task, tgid);
  struct task_struct *parent = BPF_CORE_READ(task, real_parent);
  f->parent_tid = parent ? BPF_CORE_READ(parent, pid) : 0;
  bpf_probe_read_kernel(f->comm, sizeof(f->comm), &task->comm);
  f->start_ns = BPF_CORE_READ(task, start_time);
  f->maj_flt = BPF_CORE_READ(task, maj_flt);
  f->min_flt = BPF_CORE_READ(task, min_flt);
  f->loginuid = BPF_CORE_READ(task, loginuid.val);

  /* Pid namespaces, the init of the task's, the process group. */
  struct pid *tp = BPF_CORE_READ(task, thread_pid);
  __u32 level = BPF_CORE_READ(tp, level);
  struct upid u;
  bpf_core_read(&u, sizeof(u), &tp->numbers[zk_level(level)]);
  struct pid_namespace *ns = u.ns;
  f->pidns_level = level;
  f->pidns_inum = BPF_CORE_READ(ns, ns.inum);
  f->vtid = u.nr;
  struct pid *gp = BPF_CORE_READ(task, group_leader, thread_pid);
  f->vpid = zk_pid_in(gp, ns, level);
  struct pid_namespace *cns = BPF_CORE_READ(task, nsproxy, pid_ns_for_children);
  f->child_pidns_inum = cns ? BPF_CORE_READ(cns, ns.inum) : 0;
  f->child_pidns_level = cns ? BPF_CORE_READ(cns, level) : 0;
  struct task_struct *reaper = BPF_CORE_READ(ns, child_reaper);
  f->reaper_tid = reaper ? BPF_CORE_READ(reaper, pid) : 0;
  f->reaper_start_ns = reaper ? BPF_CORE_READ(reaper, start_time) : 0;
  struct signal_struct *sig = BPF_CORE_READ(task, signal);
  struct pid *pgrp = BPF_CORE_READ(sig, pids[ZK_PIDTYPE_PGID]);
  f->pgid = zk_pid_in(pgrp, BPF_CORE_READ(pgrp, numbers[0].ns), 0);
  f->vpgid = zk_pid_in(pgrp, ns, level);
  f->nofile_cur = BPF_CORE_READ(sig, rlim[ZK_RLIMIT_NOFILE].rlim_cur);
  f->nofile_max = BPF_CORE_READ(sig, rlim[ZK_RLIMIT_NOFILE].rlim_max);
  if (BPF_CORE_READ_BITFIELD_PROBED(sig, is_child_subreaper))
    flags |= ZK_PROCF_SUBREAPER;
  if (BPF_CORE_READ_BITFIELD_PROBED(sig, has_child_subreaper))
    flags |= ZK_PROCF_HAS_SUBREAPER;
  struct tty_struct *tty = BPF_CORE_READ(sig, tty);
  f->tty_index = 0;
  f->tty_major = 0;
  f->tty_minor_start = 0;
  if (tty) {
    struct tty_driver *drv = BPF_CORE_READ(tty, driver);
    if (drv) {
      f->tty_index = BPF_CORE_READ(tty, index);
      f->tty_major = BPF_CORE_READ(drv, major);
      f->tty_minor_start = BPF_CORE_READ(drv, minor_start);
      flags |= ZK_PROCF_TTY;
    }
  }

  /* Credentials. */
  const struct cred *c = BPF_CORE_READ(task, cred);
  f->uid = BPF_CORE_READ(c, uid.val);
  f->euid = BPF_CORE_READ(c, euid.val);
  f->fsuid = BPF_CORE_READ(c, fsuid.val);
  f->gid = BPF_CORE_READ(c, gid.val);
  f->egid = BPF_CORE_READ(c, egid.val);
  f->fsgid = BPF_CORE_READ(c, fsgid.val);
  f->cap_inheritable = ZK_CRED_CAPS(c, cap_inheritable);
  f->cap_permitted = ZK_CRED_CAPS(c, cap_permitted);
  f->cap_effective = ZK_CRED_CAPS(c, cap_effective);
  struct user_namespace *uns = BPF_CORE_READ(c, user_ns);
  __u32 ulevel = BPF_CORE_READ(uns, level);
  f->ns_euid = zk_map_id(&uns->uid_map, ulevel, f->euid);
  f->ns_egid = zk_map_id(&uns->gid_map, ulevel, f->egid);
  f->ns_loginuid = f->loginuid == (__u32)-1 ? (__u32)-1 : zk_map_id(&uns->uid_map, ulevel, f->loginuid);

  __u32 tgid = f->pid;
  struct zk_proc_seen seen = {};
  struct zk_proc_seen *was = bpf_map_lookup_elem(&zk_proc_seen, &tgid);
  if (was)
    seen = *was;
  const __u32 this_cpu = bpf_get_smp_processor_id();
  if (seen.cpu != this_cpu)
    seen.cgroups_key = seen.exe_key = 0;
  __u32 at = start + sizeof(struct zk_proc_facts);

  /* The memory descriptor: figures, areas, executable. */
  struct mm_struct *mm = BPF_CORE_READ(task, mm);
  __u64 exe_key = 0;
  int exe_facts = 0;
  f->exe_ino = 0;
  f->exe_ctime_ns = 0;
  f->exe_mtime_ns = 0;
  f->exe_uid = 0;
  f->exe_gid = 0;
  f->exe_mode = 0;
  f->exe_layer = 0;
  f->cgroups_len = 0;
  f->exe_path_len = 0;
  f->filename_len = 0;
  if (!mm) {
    f->arg_start = f->arg_end = f->env_start = f->env_end = 0;
    zk_put_figures(&f->total_vm, 0);
    f->args_len = f->env_len = 0;
    f->exe_key = 0;
  } else {
    flags |= ZK_PROCF_MM;
    f->arg_start = BPF_CORE_READ(mm, arg_start);
    f->arg_end = BPF_CORE_READ(mm, arg_end);
    f->env_start = BPF_CORE_READ(mm, env_start);
    f->env_end = BPF_CORE_READ(mm, env_end);
    zk_put_figures(&f->total_vm, mm);
    int fault = 0;
    __u32 n = zk_proc_area(s, at, f->arg_start, f->arg_end, &fault);
    f = (void *)&s->buf[start & ZK_MASK];
    f->args_len = n;
    if (fault)
      flags |= ZK_PROCF_ARGS_FAULT;
    at += zk_pad8(n);
    n = zk_proc_area(s, at, f->env_start, f->env_end, &fault);
    f = (void *)&s->buf[start & ZK_MASK];
    f->env_len = n;
    if (fault)
      flags |= ZK_PROCF_ENV_FAULT;
    at += zk_pad8(n);

    struct file *exe = BPF_CORE_READ(mm, exe_file);
    exe_key = (__u64)exe;
    f->exe_key = exe_key;
    if (exe && exe_key == seen.exe_key) {
      flags |= ZK_PROCF_EXE_CACHED;
    } else if (exe) {
      struct inode *in = BPF_CORE_READ(exe, f_inode);
      flags |= ZK_PROCF_EXE;
      f->exe_ino = BPF_CORE_READ(in, i_ino);
      f->exe_mode = BPF_CORE_READ(in, i_mode);
      f->exe_uid = BPF_CORE_READ(in, i_uid.val);
      f->exe_gid = BPF_CORE_READ(in, i_gid.val);
      f->exe_ctime_ns = zk_inode_ctime_ns(in);
      f->exe_mtime_ns = zk_inode_mtime_ns(in);
      struct dentry *d = BPF_CORE_READ(exe, f_path.dentry);
      if (d && BPF_CORE_READ(d, d_parent) == d) {
        char pre[6] = {};
        bpf_probe_read_kernel(pre, sizeof(pre), BPF_CORE_READ(d, d_name.name));
        if (pre[0] == 'm' && pre[1] == 'e' && pre[2] == 'm' && pre[3] == 'f' && pre[4] == 'd' && pre[5] == ':')
          flags |= ZK_PROCF_EXE_MEMFD;
      }
      struct super_block *sb = BPF_CORE_READ(d, d_sb);
      if (sb && BPF_CORE_READ(sb, s_magic) == ZK_OVERLAY_MAGIC) {
        struct inode *din = BPF_CORE_READ(d, d_inode);
        f->exe_layer = ZK_LAYER_LOWER;
        if (din) {
          /* The overlay's private inode holds the upper dentry right after
           * the VFS inode. */
          struct dentry *upper = 0;
          bpf_probe_read_kernel(&upper, sizeof(upper), (char *)din + bpf_core_type_size(struct inode));
          struct inode *uin = upper ? BPF_CORE_READ(upper, d_inode) : 0;
          if (uin && BPF_CORE_READ(uin, i_ino))
            f->exe_layer = ZK_LAYER_UPPER;
        }
      }
      exe_facts = 1;
    }
  }
  f = (void *)&s->buf[start & ZK_MASK];

  /* The control groups. */
  __u64 cset = (__u64)BPF_CORE_READ(task, cgroups);
  f->cgroups_key = cset;
  if (cset && cset == seen.cgroups_key) {
    flags |= ZK_PROCF_CGROUPS_CACHED;
  } else if (cset) {
    int n = zk_proc_cgroups(s, at, cset);
    f = (void *)&s->buf[start & ZK_MASK];
    f->cgroups_len = n;
    flags |= ZK_PROCF_CGROUPS;
    at += zk_pad8(n);
  }

  /* The executable's path, built in tmp (after the control groups, which
   * build theirs there too); a path cut short is none. */
  if (exe_facts) {
    int got = zk_d_path(s, exe_key, ZK_EXE_PATH_MAX, ZK_PROC_PATH_DEPTH);
    f = (void *)&s->buf[start & ZK_MASK];
    __u32 pl = got;
    if (pl > 0 && pl <= ZK_EXE_PATH_MAX) {
      asm volatile("%0 &= 8191" : "+r"(pl));
      flags |= ZK_PROCF_EXE_PATH;
      f->exe_path_len = pl;
      bpf_probe_read_kernel(&s->buf[at & ZK_MASK], pl, &s->tmp[(ZK_WALK_END - pl) & (ZK_WALK_END - 1)]);
      at += zk_pad8(pl);
    }
  }

  /* The exec's file name. */
  if (bprm_addr) {
    struct linux_binprm *bprm = (struct linux_binprm *)bprm_addr;
    int n = bpf_probe_read_kernel_str(&s->buf[at & ZK_MASK], ZK_FILENAME_MAX, BPF_CORE_READ(bprm, filename));
    f = (void *)&s->buf[start & ZK_MASK];
    if (n > 0) {
      f->filename_len = n - 1;
      flags |= ZK_PROCF_FILENAME;
      at += zk_pad8(n - 1);
    }
  }

  f = (void *)&s->buf[start & ZK_MASK];
  f->flags = flags;
  f->size = at - start;
  s->off = at;
  seen.exe_key = exe_key;
  seen.cgroups_key = cset;
  seen.cpu = this_cpu;
  bpf_map_update_elem(&zk_proc_seen, &tgid, &seen, BPF_ANY);
  return 1;
}

/* A task's address as a plain number, for a function verified on its own
 * (it reads the task as any kernel memory). */
static __always_inline __u64 zk_addr_of(struct task_struct *task)
{
  __u64 addr = 0, ptr = (__u64)task;
  bpf_probe_read_kernel(&addr, sizeof(addr), &ptr);
  return addr;
}

static __always_inline struct zk_scratch *zk_proc_begin(__u16 kind)
{
  struct zk_scratch *s = zk_scratch_of_cpu();
  if (!s)
    return 0;
  zk_begin(s, kind, -1);
  struct zk_record_header *h = zk_head(s);
  for (int i = 0; i < 6; i++)
    h->args[i] = 0;
  h->ret = 0;
  return s;
}

/* Called by the system-call exit program before it writes the record, for
 * the calls whose plan asks for it (ZK_PLANF_PROC_FACTS in plan_flags): the
 * caller's block. A successful call of the clone family returning in the
 * child, or a program start, is told by the fork and exec records instead. */
__noinline int zk_proc_exit_block(struct zk_scratch *s, __u32 plan_flags, long ret)
{
  if (!s || !(plan_flags & ZK_PLANF_PROC_FACTS) || ret == 0)
    return 0;
  /* A block that did not fit is not there: the record says nothing of it. */
  if (!zk_proc_block(s, zk_addr_of(bpf_get_current_task_btf()), 0, 0, 0))
    return 0;
  struct zk_record_header *h = (void *)s->buf;
  h->flags |= ZK_RECF_PROC;
  return 0;
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(zk_proc_fork, struct task_struct *parent, struct task_struct *child)
{
  if (!zk_proc_wanted(ZK_REC_PROC_FORK, parent->tgid))
    return 0;
  struct zk_scratch *s = zk_proc_begin(ZK_REC_PROC_FORK);
  if (!s)
    return 0;
  __u32 flags = child->files == parent->files ? ZK_PROCF_SHARES_FILES : 0;
  /* A new process starts with nothing sent. */
  if (child->tgid != parent->tgid) {
    __u32 ctgid = child->tgid;
    bpf_map_delete_elem(&zk_proc_seen, &ctgid);
  }
  zk_proc_block(s, zk_addr_of(child), flags, 0, 0);
  zk_emit(s);
  return 0;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(zk_proc_exec, struct task_struct *p, pid_t old_pid, struct linux_binprm *bprm)
{
  __u32 tgid = p->tgid;
  /* The new program's executable and groups are sent again. */
  bpf_map_delete_elem(&zk_proc_seen, &tgid);
  if (!zk_proc_wanted(ZK_REC_PROC_EXEC, tgid))
    return 0;
  struct zk_scratch *s = zk_proc_begin(ZK_REC_PROC_EXEC);
  if (!s)
    return 0;
  __u64 bprm_addr = 0, bptr = (__u64)bprm;
  bpf_probe_read_kernel(&bprm_addr, sizeof(bprm_addr), &bptr);
  zk_proc_block(s, zk_addr_of(p), 0, bprm_addr, (__u32)old_pid != p->pid ? (__u32)old_pid : 0);
  zk_emit(s);
  return 0;
}

/* Who adopts the children of p as find_new_reaper chooses: a live thread of
 * its process, else the nearest child subreaper above it in its pid
 * namespace, else the namespace's init; 0 when it has no children or is that
 * init. */
static __always_inline __u32 zk_exit_reaper(struct task_struct *p, int group_dead)
{
  if ((void *)p->children.next == (void *)&p->children)
    return 0;
  struct signal_struct *sig = p->signal;
  if (!group_dead) {
    struct list_head *head = &sig->thread_head;
    struct list_head *pos = BPF_CORE_READ(head, next);
    for (int i = 0; i < ZK_THREADS_WALK; i++) {
      if (!pos || pos == head)
        break;
      struct task_struct *th = (void *)((char *)pos - bpf_core_field_offset(struct task_struct, thread_node));
      if (!(BPF_CORE_READ(th, flags) & ZK_PF_EXITING))
        return BPF_CORE_READ(th, pid);
      pos = BPF_CORE_READ(pos, next);
    }
  }
  struct pid *tp = p->thread_pid;
  __u32 level = BPF_CORE_READ(tp, level);
  struct upid u;
  bpf_core_read(&u, sizeof(u), &tp->numbers[zk_level(level)]);
  struct task_struct *reaper = BPF_CORE_READ(u.ns, child_reaper);
  if (!reaper || reaper == p)
    return 0;
  if (BPF_CORE_READ_BITFIELD_PROBED(sig, has_child_subreaper)) {
    struct task_struct *a = p->real_parent;
    for (int i = 0; i < ZK_ANCESTORS_WALK; i++) {
      if (!a || BPF_CORE_READ(a, pid) == 0)
        break;
      if (BPF_CORE_READ(a, thread_pid, level) != level)
        break;
      struct signal_struct *as = BPF_CORE_READ(a, signal);
      if (BPF_CORE_READ_BITFIELD_PROBED(as, is_child_subreaper) && !(BPF_CORE_READ(a, flags) & ZK_PF_EXITING))
        return BPF_CORE_READ(a, pid);
      a = BPF_CORE_READ(a, real_parent);
    }
  }
  return BPF_CORE_READ(reaper, pid);
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(zk_proc_exit, struct task_struct *p)
{
  __u32 tgid = p->tgid;
  int group_dead = zk_group_dead(ctx, p);
  if (group_dead)
    bpf_map_delete_elem(&zk_proc_seen, &tgid);
  if (!zk_proc_wanted(ZK_REC_PROC_EXIT, tgid))
    return 0;
  struct zk_scratch *s = zk_proc_begin(ZK_REC_PROC_EXIT);
  if (!s)
    return 0;
  struct zk_exit_facts *e = (void *)&s->buf[s->off & ZK_MASK];
  e->exit_code = p->exit_code;
  e->reaper_tid = zk_exit_reaper(p, group_dead);
  e->maj_flt = p->maj_flt;
  e->min_flt = p->min_flt;
  e->group_dead = group_dead;
  e->pad = 0;
  s->off = sizeof(struct zk_record_header) + sizeof(*e);
  zk_emit(s);
  return 0;
}

SEC("tp_btf/sched_switch")
int BPF_PROG(zk_proc_switch, bool preempt, struct task_struct *prev, struct task_struct *next)
{
  if (!zk_proc_wanted(ZK_REC_SWITCH, prev->tgid))
    return 0;
  struct zk_scratch *s = zk_proc_begin(ZK_REC_SWITCH);
  if (!s)
    return 0;
  struct zk_switch_facts *w = (void *)&s->buf[s->off & ZK_MASK];
  w->next_tid = next->pid;
  w->next_pid = next->tgid;
  w->maj_flt = prev->maj_flt;
  w->min_flt = prev->min_flt;
  zk_put_figures(&w->total_vm, prev->mm);
  w->preempt = preempt;
  w->pad = 0;
  s->off = sizeof(struct zk_record_header) + sizeof(*w);
  zk_emit(s);
  return 0;
}

#define ZK_SIGKILL 9
#define ZK_SIGNAL_GROUP_EXIT 0x4
#define ZK_PENDING_WALK 8

/* The information of a signal still queued on a pending list, or 0. */
static __always_inline struct kernel_siginfo *zk_queued_info(struct list_head *head, int sig)
{
  struct list_head *pos = BPF_CORE_READ(head, next);
  for (int i = 0; i < ZK_PENDING_WALK; i++) {
    if (!pos || pos == head)
      break;
    struct sigqueue *q = (void *)((char *)pos - bpf_core_field_offset(struct sigqueue, list));
    if (BPF_CORE_READ(q, info.si_signo) == sig)
      return &q->info;
    pos = BPF_CORE_READ(pos, next);
  }
  return 0;
}

SEC("tp_btf/signal_deliver")
int BPF_PROG(zk_proc_signal, int sig, struct kernel_siginfo *info, struct k_sigaction *ka)
{
  __u64 id = bpf_get_current_pid_tgid();
  if (!zk_proc_wanted(ZK_REC_SIGNAL, id >> 32))
    return 0;
  struct zk_scratch *s = zk_proc_begin(ZK_REC_SIGNAL);
  if (!s)
    return 0;
  struct kernel_siginfo *from = (__u64)info > 1 ? info : 0;
  /* A fatal signal nothing handles is not dequeued: the kernel makes it a
   * group exit at once and each thread meets a SIGKILL without
   * information. The signal that kills is the group's exit code; its
   * information (the sender) is still queued. */
  if (sig == ZK_SIGKILL && !from) {
    struct task_struct *task = bpf_get_current_task_btf();
    struct signal_struct *ss = task->signal;
    int code = BPF_CORE_READ(ss, group_exit_code) & 0x7f;
    if ((BPF_CORE_READ(ss, flags) & ZK_SIGNAL_GROUP_EXIT) && code && code != ZK_SIGKILL) {
      sig = code;
      from = zk_queued_info(&task->pending.list, sig);
      if (!from)
        from = zk_queued_info(&ss->shared_pending.list, sig);
    }
  }
  struct zk_signal_facts *g = (void *)&s->buf[s->off & ZK_MASK];
  g->sig = sig;
  g->flags = 0;
  g->code = 0;
  g->sender_pid = 0;
  if (from) {
    g->flags = ZK_SIGF_INFO;
    g->code = BPF_CORE_READ(from, si_code);
    g->sender_pid = BPF_CORE_READ(from, _sifields._kill._pid);
  }
  s->off = sizeof(struct zk_record_header) + sizeof(*g);
  zk_emit(s);
  return 0;
}
