/* What the programs of live capture share: the system-call programs
 * (zerka.bpf.c) and the process programs (proc.bpf.c) write into the same
 * per-CPU rings, through the same scratch space and emitter, and follow the
 * same filters (zerka itself, the traced tree). Each program file includes
 * this header and compiles on its own; common.bpf.c defines what is declared
 * extern here (the maps, the loader's variables, the path walk), and the
 * build links the three objects into one (cmake/bpf.cmake). */
#ifndef ZERKA_LIVE_BPF_COMMON_BPF_H
#define ZERKA_LIVE_BPF_COMMON_BPF_H

#include "live/bpf/kernel_types.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "live/facts.h"
#include "live/facts_proc.h"

#define ZK_NR_MAX 1024 /* host system-call numbers the mask and plan cover */
#define ZK_PAGE 4096u
#define ZK_MASK (ZK_RECORD_MAX - 1)
#define ZK_PAGES_MAX (ZK_RECORD_MAX / ZK_PAGE + 1)
#define ZK_STASH_MAX 8192 /* bytes of regions and facts kept from sys_enter */
#define ZK_FILL_EVERY 64   /* records between two looks at a ring's fill */
#define ZK_FILL_BIG 4096   /* a record this large looks at it anyway */
/* A path is built backwards in the scratch's tmp, ending at ZK_WALK_END; the
 * half after it is room for a name's length to be read. */
#define ZK_WALK_END ZK_EXE_PATH_MAX
#define ZK_TMP_SIZE (2 * ZK_WALK_END)
#define ZK_OVERLAY_MAGIC 0x794c7630

/* Set by the loader before load. */
extern const volatile __u32 zk_self_tgid;
extern const volatile __u32 zk_floor; /* return at once: the cost of attachment alone */
extern const volatile __u32 zk_wake_every;
extern const volatile __u64 zk_wake_bytes; /* wake the reader once the ring holds this much */

/* Set by the loader while the programs run. */
extern __u32 zk_tree_on;         /* only the tasks of zk_tree_bits are traced */
extern __u64 zk_realtime_offset; /* CLOCK_REALTIME - CLOCK_MONOTONIC */
/* Which process records to write, by bit (1 << (kind - ZK_REC_PROC_FORK)).
 * The tree still follows forks and exits without them. */
extern __u32 zk_proc_records;
/* The traced tree: one bit per thread group id, up to the largest pid_max a
 * 64-bit kernel allows; a test is one load, not a map lookup. */
#define ZK_TREE_WORDS (4194304 / 64)
extern __u64 zk_tree_bits[ZK_TREE_WORDS];

/* No thread group id reaches ZK_TREE_WORDS * 64. */
static __always_inline __u32 zk_tree_word(__u32 tgid)
{
  __u32 w = tgid / 64;
  barrier_var(w);
  return w & (ZK_TREE_WORDS - 1);
}

static __always_inline int zk_in_tree(__u32 tgid)
{
  return (zk_tree_bits[zk_tree_word(tgid)] >> (tgid % 64)) & 1;
}

/* The maps, by type name so that each program file can declare them. */
struct zk_rings_map {
  __uint(type, BPF_MAP_TYPE_ARRAY_OF_MAPS);
  __uint(max_entries, 1); /* one per possible CPU, set by the loader */
  __type(key, __u32);
  __array(values, struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 1 << 20);
  });
};
extern struct zk_rings_map zk_rings SEC(".maps");

struct zk_stats_map {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct zk_cpu_stats);
};
extern struct zk_stats_map zk_stats SEC(".maps");

/* Regions and facts read at sys_enter for an exit record. */
struct zk_stash {
  __u32 rlen; /* bytes of regions, then flen bytes of facts */
  __u32 flen;
  __u16 nregions;
  __u16 nfds;
  __u16 trunc;
  __u16 faulted; /* a region stopped at an unreadable page */
  __u8 data[ZK_STASH_MAX];
};

/* A path walk's state (common.bpf.c; the control-group walk of proc.bpf.c
 * has its node in `dentry`). */
struct zk_walk {
  __u64 dentry, vfsmnt, mnt;
  __u64 root_dentry, root_mnt;
  __u32 pos;   /* where the path built so far starts in tmp */
  __u32 least; /* the lowest pos may reach: ZK_WALK_END - the most bytes kept */
  __s32 done;  /* 1: it reached a root; -1: it stopped short */
  __u32 pad;
};

/* What a walk's bpf_loop callback is handed (the walk's state is in the
 * scratch). */
struct zk_walk_ctx {
  struct zk_scratch *s;
};

/* A record being built, one per CPU. The halves of buf let a write of up to
 * ZK_RECORD_MAX bytes start at any offset below ZK_RECORD_MAX. */
struct zk_scratch {
  __u32 claims; /* programs that asked for this scratch and have not let go:
                   one that finds 1 after its own claim holds it */
  __u32 off; /* bytes of the record so far */
  __u32 trunc;
  __u16 nregions;
  __u16 nfds;
  __u32 until_wake; /* records written before the reader is woken */
  __u32 seq;        /* records begun on this CPU */
  /* The last enter record built here whose regions were all read whole:
   * its call's exit record, on this CPU with no record begun between (seq
   * as it was), finds them still in buf, where its own go. */
  __u32 kept_tid;
  __u32 kept_seq;
  __u32 kept_rend; /* where its regions end */
  __u32 kept_nregions;
  __s64 kept_nr;
  __u32 twins; /* the record holds the regions of sys_enter: exit items
                  read there too are not read again */
  __u32 faulted; /* a region of this record stopped at an unreadable page */
  struct zk_plan plan;
  struct zk_walk walk;
  __u8 tmp[ZK_TMP_SIZE];
  struct zk_stash stash; /* a stash is built here, then copied to its map */
  __u8 buf[2 * ZK_RECORD_MAX];
};

struct zk_scratches_map {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1); /* ZK_SCRATCH_SLOTS per possible CPU, set by the loader */
  __type(key, __u32);
  __type(value, struct zk_scratch);
};
extern struct zk_scratches_map zk_scratches SEC(".maps");

/* Whether the exit of p at sched_process_exit ends its thread group.
 * Kernels that pass it give it as the second argument. Before them, every
 * exiting thread lowers the group's live count before the tracepoint, so a
 * thread that finds it at 0 is one of the last; two threads ending at once
 * may both find 0, and the first to claim the group's end here has it, once
 * per group for every program at the tracepoint. A group is its signal
 * struct with its leader's start, which an address reused never repeats. */
struct zk_group_key {
  __u64 signal;
  __u64 start_ns;
};

struct zk_group_ends_map {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 4096);
  __type(key, struct zk_group_key);
  __type(value, __u32);
};
extern struct zk_group_ends_map zk_group_ends SEC(".maps");

static __always_inline int zk_group_dead(unsigned long long *ctx, struct task_struct *p)
{
  if (bpf_core_field_exists(struct trace_event_raw_sched_process_exit, group_dead))
    return (bool)ctx[1];
  struct signal_struct *sig = BPF_CORE_READ(p, signal);
  if (BPF_CORE_READ(sig, live.counter) != 0)
    return 0;
  struct zk_group_key k = {.signal = (__u64)sig, .start_ns = BPF_CORE_READ(p, group_leader, start_time)};
  __u32 tid = BPF_CORE_READ(p, pid);
  bpf_map_update_elem(&zk_group_ends, &k, &tid, BPF_NOEXIST);
  __u32 *who = bpf_map_lookup_elem(&zk_group_ends, &k);
  return who && *who == tid;
}

/* A free record scratch of this CPU, held until zk_release (zk_emit lets go
 * of it), or null. A program preempted mid-record keeps its scratch, and
 * one that starts on that CPU meanwhile must not write into it: it takes
 * another, and with none free its record is not written and is counted
 * (nested). The claim is an atomic add, then a look: whoever sees only its
 * own claim holds the scratch; two that meet both let go. */
static __always_inline struct zk_scratch *zk_scratch_of_cpu(void)
{
  __u32 cpu = bpf_get_smp_processor_id();
  for (__u32 k = 0; k < ZK_SCRATCH_SLOTS; k++) {
    __u32 key = cpu * ZK_SCRATCH_SLOTS + k;
    struct zk_scratch *s = bpf_map_lookup_elem(&zk_scratches, &key);
    if (!s)
      return 0;
    __sync_fetch_and_add(&s->claims, 1);
    if (*(volatile __u32 *)&s->claims == 1)
      return s;
    __sync_fetch_and_add(&s->claims, -1);
  }
  __u32 zero = 0;
  struct zk_cpu_stats *st = bpf_map_lookup_elem(&zk_stats, &zero);
  if (st)
    st->nested++;
  return 0;
}

static __always_inline void zk_release(struct zk_scratch *s)
{
  __sync_fetch_and_add(&s->claims, -1);
}

static __always_inline __u32 zk_pad8(__u32 n)
{
  return (n + 7) & ~7u;
}

/* The entry of a pid's numbers for a level; a level past any the kernel
 * makes reads the last one it could. */
static __always_inline __u32 zk_level(__u32 level)
{
  return level > ZK_PIDNS_LEVEL_MAX ? ZK_PIDNS_LEVEL_MAX : level;
}

/* The header of the record in the scratch. The call's arguments and result
 * are written there once, where the plan's items read them from and the
 * record carries them. */
static __always_inline struct zk_record_header *zk_head(struct zk_scratch *s)
{
  return (struct zk_record_header *)s->buf;
}

/* Starts a record of kind about the current task in the scratch: the
 * header but its arguments and result, which the caller writes. */
static __always_inline void zk_begin(struct zk_scratch *s, __u16 kind, long nr)
{
  struct zk_record_header *h = (void *)s->buf;
  struct task_struct *task = bpf_get_current_task_btf();
  __u64 mono = bpf_ktime_get_ns();
  s->seq++;
  h->kind = kind;
  h->flags = 0;
  h->cpu = bpf_get_smp_processor_id();
  h->mono_ns = mono;
  h->ts_ns = mono + zk_realtime_offset;
  h->tid = task->pid;
  h->pid = task->tgid;
  h->ppid = task->real_parent->tgid;
  struct pid *pid = task->thread_pid;
  __u32 level = pid->level;
  h->pidns_level = level;
  if (level == 0) {
    h->vtid = h->tid;
    h->vpid = h->pid;
    h->pidns_inum = pid->numbers[0].ns->ns.inum;
  } else {
    struct upid u;
    bpf_core_read(&u, sizeof(u), &pid->numbers[zk_level(level)]);
    h->vtid = u.nr;
    h->pidns_inum = BPF_CORE_READ(u.ns, ns.inum);
    struct pid *gpid = BPF_CORE_READ(task, group_leader, thread_pid);
    bpf_core_read(&u, sizeof(u), &gpid->numbers[zk_level(level)]);
    h->vpid = u.nr;
  }
  /* The task's name as the kernel keeps it, NUL-padded: read whole. */
  __builtin_memcpy(h->comm, task->comm, sizeof(h->comm));
  h->nr = nr;
  s->off = sizeof(struct zk_record_header);
  s->trunc = 0;
  s->faulted = 0;
  s->nregions = 0;
  s->nfds = 0;
}

/* The memory figures of a memory descriptor as the records lay them out:
 * the pages of the address space, then the resident file, anonymous, swap
 * and shared-memory pages; all 0 without one. */
struct zk_figures_words {
  __u64 total_vm;
  __s64 rss[4];
};

#define ZK_FIGURES_AT(type)                                                                      \
  _Static_assert(__builtin_offsetof(type, rss_file) == __builtin_offsetof(type, total_vm) + 8 &&  \
                     __builtin_offsetof(type, rss_shmem) == __builtin_offsetof(type, total_vm) + 32, \
                 #type "'s figures are laid out as zk_figures_words")
ZK_FIGURES_AT(struct zk_mm_figures);
ZK_FIGURES_AT(struct zk_switch_facts);
ZK_FIGURES_AT(struct zk_proc_facts);

static __always_inline void zk_put_figures(__u64 *at, struct mm_struct *mm)
{
  struct zk_figures_words *w = (void *)at;
  if (!mm) {
    w->total_vm = 0;
    w->rss[0] = w->rss[1] = w->rss[2] = w->rss[3] = 0;
    return;
  }
  w->total_vm = BPF_CORE_READ(mm, total_vm);
  w->rss[0] = ZK_MM_RSS(mm, 0);
  w->rss[1] = ZK_MM_RSS(mm, 1);
  w->rss[2] = ZK_MM_RSS(mm, 2);
  w->rss[3] = ZK_MM_RSS(mm, 3);
}

/* Writes the record built in the scratch to the ring of its CPU. */
static __always_inline void zk_emit_held(struct zk_scratch *s)
{
  struct zk_record_header *h = (void *)s->buf;
  __u32 size = s->off;
  if (size > ZK_RECORD_MAX)
    size = ZK_RECORD_MAX;
  /* The bound again where the verifier sees it, for the ring's copy: the
   * compiler may keep the one above in a form older verifiers do not
   * follow. */
  asm volatile("%0 &= %1" : "+r"(size) : "i"(2 * ZK_RECORD_MAX - 1));
  h->size = size;
  h->nregions = s->nregions;
  h->nfds = s->nfds;
  if (s->trunc)
    h->flags |= ZK_RECF_TRUNCATED;
  __u32 zero = 0;
  struct zk_cpu_stats *st = bpf_map_lookup_elem(&zk_stats, &zero);
  if (!st)
    return;
  __u32 cpu = h->cpu;
  void *ring = bpf_map_lookup_elem(&zk_rings, &cpu);
  if (!ring) {
    st->lost++;
    return;
  }
  /* The fill is looked at only every ZK_FILL_EVERY records and for large
   * ones: the query reads the reader's position, a line of memory the
   * reader's CPU keeps writing. */
  __u64 flags = BPF_RB_NO_WAKEUP;
  __u64 n = st->records + 1;
  /* A count down, not a division by zk_wake_every at every record; a CPU's
   * first wake-up comes after zk_wake_every records, as every later one. */
  __u32 left = s->until_wake ? s->until_wake : zk_wake_every;
  if (left <= 1) {
    flags = BPF_RB_FORCE_WAKEUP;
    s->until_wake = zk_wake_every;
  } else {
    s->until_wake = left - 1;
  }
  if (flags == BPF_RB_NO_WAKEUP && zk_wake_bytes && ((n & (ZK_FILL_EVERY - 1)) == 0 || size > ZK_FILL_BIG) &&
      bpf_ringbuf_query(ring, BPF_RB_AVAIL_DATA) >= zk_wake_bytes)
    flags = BPF_RB_FORCE_WAKEUP;
  if (bpf_ringbuf_output(ring, s->buf, size, flags)) {
    st->lost++;
    return;
  }
  st->records++;
  if (s->trunc)
    st->truncated++;
}

/* Writes the record into its CPU's ring and lets go of the scratch. */
static __always_inline void zk_emit(struct zk_scratch *s)
{
  zk_emit_held(s);
  zk_release(s);
}

/* The path of an open file from the root of the current task's mount tree,
 * as d_path builds it (no " (deleted)" suffix), at most `max` bytes (at most
 * ZK_WALK_END) and `depth` steps (a directory or a mount crossing each),
 * built backwards in s->tmp so that it ends at ZK_WALK_END. Returns its
 * length, with ZK_WALK_CUT added when the path did not fit in either (then
 * the bytes are its last whole components) or a link of the walk could not
 * be read (then the path is not known). */
#define ZK_WALK_CUT 0x10000
int zk_d_path(struct zk_scratch *s, __u64 file_addr, __u32 max, __u32 depth);

/* The process block of the calling task at the end of an exit record, for
 * the calls whose plan asks for one (proc.bpf.c). */
int zk_proc_exit_block(struct zk_scratch *s, __u32 plan_flags, long ret);

#endif /* ZERKA_LIVE_BPF_COMMON_BPF_H */
