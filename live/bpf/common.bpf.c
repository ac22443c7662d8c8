/* The definitions behind live/bpf/common.bpf.h: the loader's variables, the
 * maps both program files use, and the one walk that builds a file's path
 * (for a descriptor's facts and for an executable's). */
#include "live/bpf/common.bpf.h"

char LICENSE[] SEC("license") = "Dual MIT/GPL";

const volatile __u32 zk_self_tgid = 0;
const volatile __u32 zk_floor = 0;
const volatile __u32 zk_wake_every = 64;
const volatile __u64 zk_wake_bytes = 0;

__u32 zk_tree_on = 0;
__u64 zk_realtime_offset = 0;
__u32 zk_proc_records = 0;
__u64 zk_tree_bits[ZK_TREE_WORDS] = {};

struct zk_rings_map zk_rings SEC(".maps");
struct zk_stats_map zk_stats SEC(".maps");
struct zk_scratches_map zk_scratches SEC(".maps");
struct zk_group_ends_map zk_group_ends SEC(".maps");

/* The walk, one dentry or one mount crossing per step of bpf_loop: a
 * callback is verified once, where a loop of its steps would be verified
 * step by step. Its state is the scratch's (s->walk), not the stack's: the
 * verifier knows nothing of values loaded from a map, so the steps it checks
 * look alike from the first on, where values it tracked on the stack would
 * differ at every step and have it check step after step. */
static long zk_path_step(__u64 i, void *ctx)
{
  struct zk_scratch *s = ((struct zk_walk_ctx *)ctx)->s;
  if (!s)
    return 1;
  struct zk_walk *w = &s->walk;
  struct dentry *dentry = (void *)w->dentry;
  struct vfsmount *vfsmnt = (void *)w->vfsmnt;
  struct mount *mnt = (void *)w->mnt;
  /* The task's root: the path is whole. */
  if (w->dentry == w->root_dentry && w->vfsmnt == w->root_mnt) {
    w->done = 1;
    return 1;
  }
  /* The root of a mount: on to where it is mounted, unless it is the root
   * of its mount tree (its parent is itself). A link that reads as null was
   * not readable, and the path is not known. */
  if (dentry == BPF_CORE_READ(vfsmnt, mnt_root)) {
    struct mount *up = BPF_CORE_READ(mnt, mnt_parent);
    if (up == mnt) {
      w->done = 1;
      return 1;
    }
    if (!up)
      return 1;
    w->dentry = (__u64)BPF_CORE_READ(mnt, mnt_mountpoint);
    w->mnt = (__u64)up;
    w->vfsmnt = (__u64)up + bpf_core_field_offset(struct mount, mnt);
    return 0;
  }
  struct dentry *parent = BPF_CORE_READ(dentry, d_parent);
  if (parent == dentry) { /* the root of its file system */
    w->done = 1;
    return 1;
  }
  if (!parent)
    return 1;
  /* "/name" before what is built; a name too long to fit cuts the path. */
  __u32 len = BPF_CORE_READ(dentry, d_name.len);
  __u32 pos = w->pos;
  if (len > 255 || pos > ZK_WALK_END || pos < w->least + len + 1)
    return 1;
  pos -= len;
  /* Masked where the verifier sees it: the compiler knows the bound and
   * would drop a C mask. */
  asm volatile("%0 &= 255" : "+r"(len));
  bpf_probe_read_kernel(&s->tmp[pos & (ZK_WALK_END - 1)], len, BPF_CORE_READ(dentry, d_name.name));
  pos -= 1;
  s->tmp[pos & (ZK_WALK_END - 1)] = '/';
  w->pos = pos;
  w->dentry = (__u64)parent;
  return 0;
}

__noinline int zk_d_path(struct zk_scratch *s, __u64 file_addr, __u32 max, __u32 depth)
{
  if (!s)
    return ZK_WALK_CUT;
  if (max > ZK_WALK_END)
    max = ZK_WALK_END;
  struct file *file = (struct file *)file_addr;
  struct task_struct *task = bpf_get_current_task_btf();
  struct zk_walk *w = &s->walk;
  w->root_dentry = (__u64)BPF_CORE_READ(task, fs, root.dentry);
  w->root_mnt = (__u64)BPF_CORE_READ(task, fs, root.mnt);
  w->dentry = (__u64)BPF_CORE_READ(file, f_path.dentry);
  w->vfsmnt = (__u64)BPF_CORE_READ(file, f_path.mnt);
  w->mnt = w->vfsmnt - bpf_core_field_offset(struct mount, mnt);
  w->pos = ZK_WALK_END;
  w->least = ZK_WALK_END - max;
  w->done = 0;
  struct zk_walk_ctx ctx = {.s = s};
  bpf_loop(depth, zk_path_step, &ctx, 0);
  __u32 pos = w->pos;
  if (pos > ZK_WALK_END)
    return ZK_WALK_CUT;
  /* A root alone is "/". */
  if (w->done && pos == ZK_WALK_END && max > 0) {
    pos -= 1;
    s->tmp[pos & (ZK_WALK_END - 1)] = '/';
  }
  return (ZK_WALK_END - pos) | (w->done ? 0 : ZK_WALK_CUT);
}
