/* The BPF side of live capture: programs at the system-call tracepoints that
 * write the raw facts of each wanted call (live/facts.h) into a ring buffer
 * of the CPU it ran on, for the engine in user space to replay.
 *
 * Each hit is filtered first, cheaply: the number against the mask of wanted
 * calls, zerka's own process, the traced process tree. Then the call's
 * capture plan says which user memory and descriptors to read; the programs
 * are generic interpreters of it. sys_enter keeps the arguments (and any
 * items read at entry) per thread for the exit record, and writes an enter
 * record for the calls whose plan asks for one. */
#include "live/bpf/common.bpf.h"

/* File types, socket families and states, magic numbers: the kernel's
 * values, named here for the programs. */
#define ZK_S_IFMT 0170000
#define ZK_S_IFSOCK 0140000
#define ZK_S_IFIFO 0010000
#define ZK_ANON_INODE_MAGIC 0x09041934
#define ZK_AF_UNIX 1
#define ZK_AF_INET 2
#define ZK_AF_INET6 10
#define ZK_TCP_SYN_SENT 2
#define ZK_TCP_CLOSE 7

/* Sets or clears the bit of tgid with an atomic add, which every BPF
 * target has: a thread group is forked once and ends once, so no one else
 * flips the same bit meanwhile, and the add never carries. */
static __always_inline void zk_tree_flip(__u32 tgid, int on)
{
  __u64 *w = &zk_tree_bits[zk_tree_word(tgid)];
  __u64 bit = 1ull << (tgid % 64);
  if (on && !(*w & bit))
    __sync_fetch_and_add(w, bit);
  else if (!on && (*w & bit))
    __sync_fetch_and_add(w, -bit);
}


/* The plan of each host call; its flags also say whether the call is
 * wanted at all (ZK_PLANF_WANTED), so a hit looks one line up. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, ZK_NR_MAX);
  __type(key, __u32);
  __type(value, struct zk_plan);
} zk_plans SEC(".maps");


/* What sys_enter saw, by thread id, for the exit record. */
struct zk_thread {
  __s64 nr;
  __u64 args[6];
};

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 32768); /* set by the loader */
  __type(key, __u32);
  __type(value, struct zk_thread);
} zk_threads SEC(".maps");

/* The stashes of sys_enter, by thread id: one whose bytes fit in
 * ZK_STASH_SMALL (most: a path, an address) in zk_stashes_small, whose
 * value is the head of a zk_stash, the others in zk_stashes. An update
 * copies the whole value, so a small stash copies ~0.5 KB, not 8 KB. A
 * thread has one stash at a time: one written to zk_stashes takes the
 * thread's out of zk_stashes_small, which the exit looks in first. */
#define ZK_STASH_SMALL 512
struct zk_stash_small {
  __u8 head[__builtin_offsetof(struct zk_stash, data) + ZK_STASH_SMALL];
};

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 4096);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, __u32);
  __type(value, struct zk_stash_small);
} zk_stashes_small SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 4096);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, __u32);
  __type(value, struct zk_stash);
} zk_stashes SEC(".maps");

/* The plan of a call into the scratch: its flags and the items it has, no
 * more (each line of the map read costs, the rest is never looked at). */
static __always_inline void zk_take_plan(struct zk_scratch *s, const struct zk_plan *p)
{
  __u32 n = p->nitems;
  s->plan.nitems = n;
  s->plan.flags = p->flags;
  for (__u32 i = 0; i < ZK_PLAN_MAX_ITEMS; i++) {
    if (i >= n)
      break;
    s->plan.items[i] = p->items[i];
  }
}

/* ------------------------------------------------------------------------
 * Filters. */

/* The current task when it is wanted for call nr (its plan's flags hold
 * all of `need`), else null; *plan is the call's plan. Its ids come from
 * the task itself: one helper call on every hit, none on a call outside
 * the mask. */
static __always_inline struct task_struct *zk_wanted(long nr, __u32 need, struct zk_plan **plan)
{
  if (nr < 0 || nr >= ZK_NR_MAX)
    return 0;
  __u32 key = (__u32)nr;
  struct zk_plan *p = bpf_map_lookup_elem(&zk_plans, &key);
  if (!p || (p->flags & need) != need)
    return 0;
  *plan = p;
  struct task_struct *task = bpf_get_current_task_btf();
  __u32 tgid = task->tgid;
  if (tgid == zk_self_tgid)
    return 0;
  if (zk_tree_on && !zk_in_tree(tgid))
    return 0;
  if (ZK_TASK_COMPAT(task))
    return 0;
  return task;
}

static __always_inline __u64 zk_value(const struct zk_scratch *s, __u8 which)
{
  const struct zk_record_header *h = (const void *)s->buf;
  if (which == ZK_ARG_RESULT)
    return h->ret < 0 ? 0 : (__u64)h->ret;
  if (which < 6)
    return h->args[which];
  return 0;
}

/* ------------------------------------------------------------------------
 * Regions. A buffer is read page by page, so a fault stops at the start of
 * the first unreadable page, as the kernel's own copy stops there; a string
 * likewise, up to its NUL. */

/* A region being read, one page per step of bpf_loop: a callback is verified
 * once, where a loop of its steps would be verified step by step, along
 * every way each step can end. */
struct zk_read_walk {
  struct zk_scratch *s;
  __u64 addr;
  __u32 at; /* where its bytes go in the record */
  __u32 want;
  __u32 done;
  __u16 flags;
};

/* The bytes of the step's page that are wanted: the first step's from addr
 * to the end of its page, at most what is still wanted. */
static __always_inline __u32 zk_read_chunk(const struct zk_read_walk *w)
{
  __u32 chunk = ZK_PAGE - ((w->addr + w->done) & (ZK_PAGE - 1));
  if (chunk > w->want - w->done)
    chunk = w->want - w->done;
  barrier_var(chunk); /* keep the mask the verifier needs */
  return chunk & (2 * ZK_PAGE - 1);
}

static long zk_bytes_step(__u32 i, void *ctx)
{
  struct zk_read_walk *w = ctx;
  struct zk_scratch *s = w->s;
  if (!s || w->done >= w->want)
    return 1;
  __u32 chunk = zk_read_chunk(w);
  if (bpf_probe_read_user(&s->buf[(w->at + w->done) & ZK_MASK], chunk, (void *)(w->addr + w->done))) {
    w->flags |= ZK_REGF_FAULT;
    return 1;
  }
  w->done += chunk;
  return 0;
}

static long zk_string_step(__u32 i, void *ctx)
{
  struct zk_read_walk *w = ctx;
  struct zk_scratch *s = w->s;
  if (!s || w->done >= w->want)
    return 1;
  __u32 chunk = zk_read_chunk(w);
  __u32 o = (w->at + w->done) & ZK_MASK;
  __u64 from = w->addr + w->done;
  long n = bpf_probe_read_user_str(&s->buf[o], chunk, (void *)from);
  if (n < 0) {
    w->flags |= ZK_REGF_FAULT;
    return 1;
  }
  if (n < chunk) { /* the NUL is byte n - 1 */
    w->done += n;
    w->flags |= ZK_REGF_STRING;
    return 1;
  }
  /* n == chunk: the last byte was replaced by a NUL; read it. */
  char c;
  if (bpf_probe_read_user(&c, 1, (void *)(from + chunk - 1))) {
    w->done += chunk - 1;
    w->flags |= ZK_REGF_FAULT;
    return 1;
  }
  s->buf[(o + chunk - 1) & ZK_MASK] = c;
  w->done += chunk;
  if (c == 0) {
    w->flags |= ZK_REGF_STRING;
    return 1;
  }
  return 0;
}

/* Zeroes the bytes from `end` up to the next multiple of 8; that multiple. */
static __always_inline __u32 zk_pad_bytes(struct zk_scratch *s, __u32 end)
{
  for (int i = 0; i < 7; i++) {
    if (!(end & 7))
      break;
    s->buf[end & ZK_MASK] = 0;
    end++;
  }
  return end;
}

#define ZK_TAG_STRING 0x10000u
#define ZK_TAG_BY_LEN 0x20000u

/* Appends one region of up to `want` bytes at addr; tag is the plan item's
 * index, with ZK_TAG_STRING for a string. Returns the offset of its bytes in
 * the record, or -1 when nothing was appended. */
__noinline int zk_put_region(struct zk_scratch *s, __u64 addr, __u32 want, __u32 tag)
{
  if (!s)
    return -1;
  if (want == 0 || addr == 0)
    return -1;
  __u32 at = s->off;
  if (at > ZK_RECORD_MAX - sizeof(struct zk_region) - 8) {
    s->trunc = 1;
    return -1;
  }
  __u32 data = at + sizeof(struct zk_region);
  __u32 room = ZK_RECORD_MAX - data;
  if (want > room) {
    want = room;
    s->trunc = 1;
  }
  /* The first page's step is taken here: most regions end on the page they
   * start on, and need no loop. */
  struct zk_read_walk w = {.s = s, .addr = addr, .at = data, .want = want};
  if (tag & ZK_TAG_STRING) {
    if (zk_string_step(0, &w) == 0)
      bpf_loop(ZK_PAGES_MAX - 1, zk_string_step, &w, 0);
  } else {
    if (zk_bytes_step(0, &w) == 0)
      bpf_loop(ZK_PAGES_MAX - 1, zk_bytes_step, &w, 0);
  }
  __u16 flags = w.flags;
  if (flags & ZK_REGF_FAULT)
    s->faulted = 1;
  __u32 got = w.done;
  if (got > want)
    got = want;
  struct zk_region *r = (void *)&s->buf[at & ZK_MASK];
  r->addr = addr;
  r->len = got;
  r->item = tag & 0xffff;
  r->flags = flags;
  s->off = zk_pad_bytes(s, data + got);
  s->nregions++;
  return data;
}

static __always_inline __u64 zk_load64(struct zk_scratch *s, __u32 at)
{
  __u64 v;
  __builtin_memcpy(&v, &s->buf[at & ZK_MASK], 8);
  return v;
}

/* An iovec array and the buffers it names, up to `total` bytes in all; one
 * buffer per step of bpf_loop. */
struct zk_array_walk {
  struct zk_scratch *s;
  __u32 at; /* the array's copy in the record */
  __u32 n;  /* its entries copied */
  __u32 total;
  __u32 tag;
};

static long zk_iovec_step(__u32 i, void *ctx)
{
  struct zk_array_walk *w = ctx;
  struct zk_scratch *s = w->s;
  if (!s || i >= w->n || w->total == 0)
    return 1;
  __u64 base = zk_load64(s, w->at + i * 16);
  __u64 len = zk_load64(s, w->at + i * 16 + 8);
  __u32 take = len < w->total ? (__u32)len : w->total;
  zk_put_region(s, base, take, w->tag);
  w->total -= take;
  return 0;
}

__noinline int zk_put_iovec(struct zk_scratch *s, __u64 addr, __u32 count, __u32 total, __u32 tag)
{
  if (!s)
    return 0;
  if (count > ZK_IOV_MAX)
    count = ZK_IOV_MAX;
  int at = zk_put_region(s, addr, count * 16, tag);
  if (at < 0)
    return 0;
  struct zk_region *r = (void *)&s->buf[(at - sizeof(struct zk_region)) & ZK_MASK];
  struct zk_array_walk w = {.s = s, .at = at, .n = r->len / 16, .total = total, .tag = tag};
  bpf_loop(ZK_IOV_MAX, zk_iovec_step, &w, 0);
  return 0;
}

/* A NULL-ended array of string pointers (an argv or envp) at addr: the
 * array, up to ZK_ARGV_MAX pointers, then its strings in order, one per step
 * of bpf_loop, up to `total` bytes of strings in all (each NUL counted). A
 * string that cannot be read counts nothing, and the next is taken. */
static long zk_strings_step(__u32 i, void *ctx)
{
  struct zk_array_walk *w = ctx;
  struct zk_scratch *s = w->s;
  if (!s || i >= w->n || w->total == 0)
    return 1;
  __u64 p = zk_load64(s, w->at + i * 8);
  if (!p)
    return 1;
  int got = zk_put_region(s, p, w->total, w->tag | ZK_TAG_STRING);
  if (got < 0)
    return 0;
  struct zk_region *g = (void *)&s->buf[(got - sizeof(struct zk_region)) & ZK_MASK];
  __u32 len = g->len;
  w->total = len < w->total ? w->total - len : 0;
  return 0;
}

__noinline int zk_put_strings(struct zk_scratch *s, __u64 addr, __u32 total, __u32 tag)
{
  if (!s)
    return 0;
  int at = zk_put_region(s, addr, ZK_ARGV_MAX * 8, tag);
  if (at < 0)
    return 0;
  struct zk_region *r = (void *)&s->buf[(at - sizeof(struct zk_region)) & ZK_MASK];
  struct zk_array_walk w = {.s = s, .at = at, .n = r->len / 8, .total = total, .tag = tag};
  bpf_loop(ZK_ARGV_MAX, zk_strings_step, &w, 0);
  return 0;
}

/* Fields of one kernel object read with one copy: the span from the lowest
 * of them (rounded down to 8, so each keeps its alignment) to the end of the
 * highest, as the running kernel lays them out, into the spare half of tmp.
 * The offsets are constants once relocated, and so is the span; one wider
 * than ZK_SPAN_MAX has its fields read one by one. */
#define ZK_SPAN_MAX 256
#define ZK_SPAN_AT ZK_WALK_END
#define ZK_MIN3(a, b, c) ((a) < (b) ? ((a) < (c) ? (a) : (c)) : ((b) < (c) ? (b) : (c)))
#define ZK_MAX3(a, b, c) ((a) > (b) ? ((a) > (c) ? (a) : (c)) : ((b) > (c) ? (b) : (c)))
#define ZK_FIELD_END(type, f) (bpf_core_field_offset(type, f) + bpf_core_field_size(type, f))
#define ZK_SPAN_LO(type, a, b, c) \
  (ZK_MIN3(bpf_core_field_offset(type, a), bpf_core_field_offset(type, b), bpf_core_field_offset(type, c)) & ~7u)
#define ZK_SPAN_HI(type, a, b, c) ZK_MAX3(ZK_FIELD_END(type, a), ZK_FIELD_END(type, b), ZK_FIELD_END(type, c))

/* Copies [lo, hi) of obj; 1 when it did. */
static __always_inline int zk_span(struct zk_scratch *s, const void *obj, __u32 lo, __u32 hi)
{
  if (!obj || hi <= lo || hi - lo > ZK_SPAN_MAX)
    return 0;
  __u32 n = hi - lo;
  asm volatile("%0 &= 511" : "+r"(n));
  return bpf_probe_read_kernel(&s->tmp[ZK_SPAN_AT], n, (const char *)obj + lo) == 0;
}

/* The unsigned field of `size` bytes at `off` of the span. */
static __always_inline __u64 zk_span_field(const struct zk_scratch *s, __u32 off, __u32 size)
{
  const __u8 *p = &s->tmp[(ZK_SPAN_AT + off) & (ZK_TMP_SIZE - 1)];
  if (size == 8)
    return *(const __u64 *)p;
  if (size == 4)
    return *(const __u32 *)p;
  if (size == 2)
    return *(const __u16 *)p;
  return *p;
}

#define ZK_SPAN_READ(s, ok, lo, obj, type, f)                                                             \
  ((ok) ? zk_span_field(s, bpf_core_field_offset(type, f) - (lo), bpf_core_field_size(type, f))            \
        : (__u64)BPF_CORE_READ((type *)(obj), f))

/* The largest fact: a socket's with both names. */
#define ZK_FACT_MAX (sizeof(struct zk_fd_fact) + sizeof(struct zk_sock_fact) + 2 * ZK_SOCKADDR_MAX)

/* The parts of a message header whose copy is at `at` in the record: its
 * name, its buffers up to total bytes, its control data up to cap. */
static __always_inline void zk_msg_parts(struct zk_scratch *s, __u32 at, __u32 total, __u32 cap, __u32 tag)
{
  /* Each part's fields are loaded where they are used (the appends write
   * past the copy, never over it): fewer values live across the calls, and
   * the frame stays small enough for the deepest chain of calls. */
  __u64 name = zk_load64(s, at);
  __u32 namelen = (__u32)zk_load64(s, at + 8);
  if (name && namelen)
    zk_put_region(s, name, namelen < ZK_SOCKADDR_MAX ? namelen : ZK_SOCKADDR_MAX, tag);
  __u64 iov = zk_load64(s, at + 16);
  __u64 iovlen = zk_load64(s, at + 24);
  if (iov && iovlen)
    zk_put_iovec(s, iov, iovlen < ZK_IOV_MAX ? (__u32)iovlen : ZK_IOV_MAX, total, tag);
  __u64 control = zk_load64(s, at + 32);
  __u64 controllen = zk_load64(s, at + 40);
  if (control && controllen)
    zk_put_region(s, control, controllen < cap ? (__u32)controllen : cap, tag);
}

__noinline int zk_put_msghdr(struct zk_scratch *s, __u64 addr, __u32 total, __u32 cap, __u32 tag)
{
  if (!s)
    return 0;
  int at = zk_put_region(s, addr, ZK_MSGHDR_SIZE, tag);
  if (at < 0)
    return 0;
  struct zk_region *r = (void *)&s->buf[(at - sizeof(struct zk_region)) & ZK_MASK];
  if (r->len == ZK_MSGHDR_SIZE)
    zk_msg_parts(s, at, total, cap, tag);
  return 0;
}

/* An mmsghdr vector, one message per step of bpf_loop: the message's entry
 * (its header and msg_len) as a region of its own, then its parts as for a
 * message header, its buffers up to its msg_len when by_len. A message is
 * in the record whole or not at all: one whose parts would not all fit is
 * taken back, and the walk ends there, so the messages the record holds are
 * the vector's first ones, each as the task had it, and the entries of the
 * rest are unreadable to the engine, which counts them as lost. (The mmsg
 * step calls the parts' appends itself, one frame less than through a
 * function of its own: the chain down to a buffer's page step is as deep
 * as the verifier allows.) */
struct zk_mmsg_walk {
  struct zk_scratch *s;
  __u64 addr;
  __u32 n;
  __u32 cap;
  __u32 tag_by_len;
  __u32 end; /* where the messages must end: room is kept for the facts */
};

static long zk_mmsg_step(__u32 i, void *ctx)
{
  struct zk_mmsg_walk *w = ctx;
  struct zk_scratch *s = w->s;
  if (!s || i >= w->n)
    return 1;
  __u32 off = s->off;
  __u16 nregions = s->nregions;
  __u32 trunc = s->trunc;
  s->trunc = 0;
  __u32 tag = w->tag_by_len & 0xffff;
  int at = zk_put_region(s, w->addr + (__u64)i * ZK_MMSGHDR_SIZE, ZK_MMSGHDR_SIZE, tag);
  if (at >= 0) {
    struct zk_region *r = (void *)&s->buf[(at - sizeof(struct zk_region)) & ZK_MASK];
    if (r->len == ZK_MMSGHDR_SIZE) {
      __u32 len = w->cap;
      if (w->tag_by_len & ZK_TAG_BY_LEN) {
        len = (__u32)zk_load64(s, at + ZK_MSGHDR_SIZE);
        if (len > w->cap)
          len = w->cap;
      }
      zk_msg_parts(s, at, len, w->cap, tag);
      if (!s->trunc && s->off <= w->end) {
        s->trunc = trunc;
        return 0;
      }
    } else if (!s->trunc) {
      /* An entry that cannot be read stays as taken: the engine finds it
       * unreadable, as the kernel's own read would. */
      s->trunc = trunc;
      return 1;
    }
  } else if (!s->trunc) {
    s->trunc = trunc; /* no vector */
    return 1;
  }
  /* No room for the whole message: it is taken back. */
  s->off = off;
  s->nregions = nregions;
  s->trunc = 1;
  return 1;
}

__noinline int zk_put_mmsghdr(struct zk_scratch *s, __u64 addr, __u32 count, __u32 cap, __u32 tag_by_len)
{
  if (!s)
    return 0;
  if (count == 0)
    count = 1;
  /* The plan's descriptor facts come after all regions: the messages leave
   * room for them (a socket's tuple is built from its facts). */
  __u32 keep = 0;
  __u32 nitems = s->plan.nitems;
  for (__u32 i = 0; i < ZK_PLAN_MAX_ITEMS; i++) {
    if (i >= nitems)
      break;
    __u8 kind = s->plan.items[i].kind;
    if (kind == ZK_ITEM_FD)
      keep += ZK_FACT_MAX;
    else if (kind == ZK_ITEM_FD_PAIR)
      keep += 2 * ZK_FACT_MAX;
  }
  struct zk_mmsg_walk w = {
      .s = s, .addr = addr, .n = count, .cap = cap, .tag_by_len = tag_by_len, .end = ZK_RECORD_MAX - keep};
  bpf_loop(ZK_MMSG_MAX, zk_mmsg_step, &w, 0);
  return 0;
}

/* ------------------------------------------------------------------------
 * Descriptor facts, read from the kernel's objects. */

/* The path of an open file, from the root of the task's mount tree, after
 * the fact at `at`; the fact's size with it. */
__noinline int zk_fill_path(struct zk_scratch *s, __u32 at, __u64 file_addr)
{
  if (!s)
    return 0;
  int got = zk_d_path(s, file_addr, ZK_PATH_MAX, ZK_PATH_DEPTH + 8);
  __u32 n = got & 0xffff;
  if (n > ZK_PATH_MAX)
    n = ZK_PATH_MAX;
  __u32 to = at + sizeof(struct zk_fd_fact);
  bpf_probe_read_kernel(&s->buf[to & ZK_MASK], n, &s->tmp[(ZK_WALK_END - n) & (ZK_WALK_END - 1)]);
  struct zk_fd_fact *f = (void *)&s->buf[at & ZK_MASK];
  f->path_len = n;
  f->path_flags = (got & ZK_WALK_CUT) ? ZK_PATHF_CUT : 0;
  return zk_pad_bytes(s, to + n) - at;
}

static __always_inline int zk_v6_needs_scope(const __u8 *a)
{
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)
    return 1;
  return a[0] == 0xff && ((a[1] & 0x0f) == 1 || (a[1] & 0x0f) == 2);
}

/* What a UNIX socket's getname gives, at `at`: its bound name, or only the
 * family. Its length. */
static __always_inline __u16 zk_unix_name(struct zk_scratch *s, __u32 at, struct sock *sk)
{
  __u8 *out = &s->buf[at & ZK_MASK];
  struct unix_address *addr = BPF_CORE_READ((struct unix_sock *)sk, addr);
  if (!addr) {
    out[0] = ZK_AF_UNIX;
    out[1] = 0;
    return 2;
  }
  int len = BPF_CORE_READ(addr, len);
  if (len < 2)
    len = 2;
  if (len > ZK_SOCKADDR_MAX)
    len = ZK_SOCKADDR_MAX;
  barrier_var(len);
  bpf_probe_read_kernel(out, len & (ZK_SOCKADDR_MAX * 2 - 1), &addr->name);
  return len;
}

/* The getname results of IPv4 and IPv6, as the kernel lays them out; an
 * IPv6 one is padded to 32 bytes. */
struct zk_sin {
  __u16 family;
  __u16 port;
  __u32 addr;
  __u64 zero;
};

struct zk_sin6 {
  __u16 family;
  __u16 port;
  __u32 flowinfo;
  __u8 addr[16];
  __u32 scope;
  __u32 pad;
};

static __always_inline void zk_put_sin6(struct zk_scratch *s, __u32 at, __u16 port, const __u8 *addr, __u32 bound)
{
  struct zk_sin6 *a = (void *)&s->buf[at & ZK_MASK];
  a->family = ZK_AF_INET6;
  a->port = port;
  a->flowinfo = 0;
  __builtin_memcpy(a->addr, addr, 16);
  a->scope = zk_v6_needs_scope(addr) ? bound : 0;
  a->pad = 0;
}

/* A socket's facts and its getname results, built from the sock's fields,
 * after the fact at `at`; the fact's size with them. */
__noinline int zk_fill_socket(struct zk_scratch *s, __u32 at, __u64 file_addr)
{
  if (!s)
    return 0;
  __u32 so = at + sizeof(struct zk_fd_fact);
  __u32 names = so + sizeof(struct zk_sock_fact);
  struct zk_sock_fact *k = (void *)&s->buf[so & ZK_MASK];
  struct socket *sock = BPF_CORE_READ((struct file *)file_addr, private_data);
  struct sock *sk = BPF_CORE_READ(sock, sk);
  if (!sk) {
    __builtin_memset(k, 0, sizeof(*k));
    return names - at;
  }
  __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
  k->family = family;
  k->sk_type = BPF_CORE_READ(sk, sk_type);
  k->sport = 0;
  k->dport = BPF_CORE_READ(sk, __sk_common.skc_dport);
  k->daddr = BPF_CORE_READ(sk, __sk_common.skc_daddr);
  BPF_CORE_READ_INTO(&k->daddr6, sk, __sk_common.skc_v6_daddr);
  k->ack_backlog = BPF_CORE_READ(sk, sk_ack_backlog);
  k->max_ack_backlog = BPF_CORE_READ(sk, sk_max_ack_backlog);
  k->local_len = 0;
  k->peer_len = 0;
  k->peer_sk_id = 0;
  __u8 state = BPF_CORE_READ(sk, __sk_common.skc_state);
  int connected = k->dport != 0 && state != ZK_TCP_CLOSE && state != ZK_TCP_SYN_SENT;
  __u32 end = names;

  if (family == ZK_AF_INET) {
    struct inet_sock *in = (void *)sk;
    __u16 sport = BPF_CORE_READ(in, inet_sport);
    __u32 saddr = BPF_CORE_READ(in, inet_saddr);
    if (!saddr)
      saddr = BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
    struct zk_sin *a = (void *)&s->buf[names & ZK_MASK];
    *a = (struct zk_sin){.family = ZK_AF_INET, .port = sport, .addr = saddr};
    k->sport = sport;
    k->local_len = sizeof(*a);
    end += sizeof(*a);
    if (connected) {
      a = (void *)&s->buf[end & ZK_MASK];
      *a = (struct zk_sin){.family = ZK_AF_INET, .port = k->dport, .addr = k->daddr};
      k->peer_len = sizeof(*a);
      end += sizeof(*a);
    }
  } else if (family == ZK_AF_INET6) {
    struct inet_sock *in = (void *)sk;
    __u16 sport = BPF_CORE_READ(in, inet_sport);
    __u8 a[16];
    BPF_CORE_READ_INTO(&a, sk, __sk_common.skc_v6_rcv_saddr);
    __u64 lo, hi;
    __builtin_memcpy(&lo, a, 8);
    __builtin_memcpy(&hi, a + 8, 8);
    if (!lo && !hi) {
      struct ipv6_pinfo *np = BPF_CORE_READ(in, pinet6);
      if (np)
        BPF_CORE_READ_INTO(&a, np, saddr);
    }
    __u32 bound = BPF_CORE_READ(sk, __sk_common.skc_bound_dev_if);
    k->sport = sport;
    zk_put_sin6(s, names, sport, a, bound);
    k->local_len = 28;
    end += sizeof(struct zk_sin6);
    if (connected) {
      zk_put_sin6(s, end, k->dport, k->daddr6, bound);
      k->peer_len = 28;
      end += sizeof(struct zk_sin6);
    }
  } else if (family == ZK_AF_UNIX) {
    struct sock *peer = BPF_CORE_READ((struct unix_sock *)sk, peer);
    k->peer_sk_id = (__u64)peer;
    __u16 n = zk_unix_name(s, names, sk);
    k->local_len = n;
    end = zk_pad_bytes(s, names + n);
    if (peer) {
      n = zk_unix_name(s, end, peer);
      k = (void *)&s->buf[so & ZK_MASK];
      k->peer_len = n;
      end = zk_pad_bytes(s, end + n);
    }
  }
  return end - at;
}

/* Appends the facts of descriptor fd of the current task; a file's path
 * when asked for (the walk up its dentries is the dearest part). Every
 * field is written once: the record's bytes are the scratch's, left from
 * earlier records. */
__noinline int zk_put_fd(struct zk_scratch *s, __s64 fd, __u32 item, __u32 path)
{
  if (!s)
    return 0;
  __u32 at = s->off;
  if (at > ZK_RECORD_MAX - ZK_FACT_MAX) {
    s->trunc = 1;
    return 0;
  }
  /* Plain loads from the task down to the table (each guarded against a
   * fault as a read helper would be, without its call); the table's slot, at
   * a variable index, and the file it names are read with the helper. */
  struct task_struct *task = bpf_get_current_task_btf();
  struct fdtable *fdt = task->files->fdt;
  struct file *slot = 0;
  if (fdt && fd >= 0 && fd < fdt->max_fds) {
    struct file **fds = fdt->fd;
    bpf_probe_read_kernel(&slot, sizeof(slot), &fds[fd]);
  }
  struct zk_fd_fact *f = (void *)&s->buf[at & ZK_MASK];
  f->fd = (__s32)fd;
  f->item = item;
  f->ovl_upper = 0;
  f->path_len = 0;
  f->path_flags = 0;
  __u32 size = sizeof(*f);
  s->nfds++;
  if (!slot) {
    f->kind = ZK_FD_NONE;
    f->f_flags = 0;
    f->f_mode = 0;
    f->ino = 0;
    f->dev = 0;
    f->i_mode = 0;
    f->s_magic = 0;
    f->size = size;
    s->off = at + size;
    return 0;
  }
  /* The file's, the inode's and the super block's fields, a copy of each
   * object's span of them. */
  __u32 lo = ZK_SPAN_LO(struct file, f_flags, f_mode, f_inode);
  int ok = zk_span(s, slot, lo, ZK_SPAN_HI(struct file, f_flags, f_mode, f_inode));
  f->f_flags = ZK_SPAN_READ(s, ok, lo, slot, struct file, f_flags);
  f->f_mode = ZK_SPAN_READ(s, ok, lo, slot, struct file, f_mode);
  struct inode *inode = (void *)ZK_SPAN_READ(s, ok, lo, slot, struct file, f_inode);
  lo = ZK_SPAN_LO(struct inode, i_ino, i_mode, i_sb);
  ok = zk_span(s, inode, lo, ZK_SPAN_HI(struct inode, i_ino, i_mode, i_sb));
  f->ino = ZK_SPAN_READ(s, ok, lo, inode, struct inode, i_ino);
  f->i_mode = ZK_SPAN_READ(s, ok, lo, inode, struct inode, i_mode);
  struct super_block *sb = (void *)ZK_SPAN_READ(s, ok, lo, inode, struct inode, i_sb);
  lo = ZK_SPAN_LO(struct super_block, s_dev, s_magic, s_magic);
  ok = zk_span(s, sb, lo, ZK_SPAN_HI(struct super_block, s_dev, s_magic, s_magic));
  f->dev = ZK_SPAN_READ(s, ok, lo, sb, struct super_block, s_dev);
  f->s_magic = ZK_SPAN_READ(s, ok, lo, sb, struct super_block, s_magic);
  __u32 type = f->i_mode & ZK_S_IFMT;
  if (type == ZK_S_IFIFO) {
    f->kind = ZK_FD_PIPE;
  } else if (type == ZK_S_IFSOCK) {
    f->kind = ZK_FD_SOCKET;
    size = zk_fill_socket(s, at, (__u64)slot);
  } else if (f->s_magic == ZK_ANON_INODE_MAGIC) {
    f->kind = ZK_FD_OTHER;
  } else {
    f->kind = ZK_FD_FILE;
    if (f->s_magic == ZK_OVERLAY_MAGIC && bpf_core_type_exists(struct ovl_inode)) {
      struct ovl_inode *oi = (void *)((char *)inode - bpf_core_field_offset(struct ovl_inode, vfs_inode));
      f->ovl_upper = BPF_CORE_READ(oi, __upperdentry) != 0;
    }
    if (path)
      size = zk_fill_path(s, at, (__u64)slot);
  }
  f = (void *)&s->buf[at & ZK_MASK];
  f->size = size;
  s->off = at + size;
  return 0;
}

/* ------------------------------------------------------------------------
 * The plan. */

/* Whether exit item `it` is read at sys_enter too, as the same bytes: a
 * string or buffer of the call's input, whose address and length come from
 * the arguments (not the result). An item read at both ends names the
 * call's input (a path, an address), which the call does not change. */
static __always_inline int zk_enter_twin(const struct zk_scratch *s, struct zk_plan_item it, __u32 nitems)
{
  if ((it.kind != ZK_ITEM_STRING && it.kind != ZK_ITEM_BUFFER) || it.arg == ZK_ARG_RESULT || it.len == ZK_ARG_RESULT)
    return 0;
  for (__u32 j = 0; j < ZK_PLAN_MAX_ITEMS; j++) {
    if (j >= nitems)
      break;
    const struct zk_plan_item *e = &s->plan.items[j];
    if (e->when == ZK_AT_ENTER && e->kind == it.kind && e->arg == it.arg && e->len == it.len &&
        e->scale == it.scale && e->cap == it.cap)
      return 1;
  }
  return 0;
}

/* The exit items of the plan in the scratch that are read at sys_enter too,
 * by bit. */
__noinline __u32 zk_twin_items(struct zk_scratch *s)
{
  if (!s)
    return 0;
  __u32 nitems = s->plan.nitems, twins = 0;
  for (__u32 i = 0; i < ZK_PLAN_MAX_ITEMS; i++) {
    if (i >= nitems)
      break;
    struct zk_plan_item it = s->plan.items[i];
    if (it.when == ZK_AT_EXIT && zk_enter_twin(s, it, nitems))
      twins |= 1u << i;
  }
  return twins;
}

/* Reads the region items of the plan read at `when`; at the exit, not those
 * the record holds from sys_enter already (the bits of s->twins). */
__noinline int zk_run_regions(struct zk_scratch *s, __u32 when)
{
  if (!s)
    return 0;
  __u32 nitems = s->plan.nitems;
  for (__u32 i = 0; i < ZK_PLAN_MAX_ITEMS; i++) {
    if (i >= nitems)
      break;
    struct zk_plan_item it = s->plan.items[i];
    if (it.when != when)
      continue;
    if (when == ZK_AT_EXIT && ((s->twins >> i) & 1))
      continue;
    __u64 addr = zk_value(s, it.arg);
    __u64 len;
    switch (it.kind) {
    case ZK_ITEM_STRING:
      zk_put_region(s, addr, it.cap, i | ZK_TAG_STRING);
      break;
    case ZK_ITEM_BUFFER:
      len = zk_value(s, it.len) * (it.scale ? it.scale : 1);
      zk_put_region(s, addr, len < it.cap ? (__u32)len : it.cap, i);
      break;
    case ZK_ITEM_FIXED:
      zk_put_region(s, addr, it.cap, i);
      break;
    case ZK_ITEM_BUFFER_ULEN: {
      int at = zk_put_region(s, zk_value(s, it.len), 4, i);
      if (at < 0)
        break;
      struct zk_region *r = (void *)&s->buf[(at - sizeof(struct zk_region)) & ZK_MASK];
      if (r->len != 4)
        break;
      __u32 ulen;
      __builtin_memcpy(&ulen, &s->buf[at & ZK_MASK], 4);
      zk_put_region(s, addr, ulen < it.cap ? ulen : it.cap, i);
      break;
    }
    case ZK_ITEM_IOVEC:
      len = it.len == ZK_ARG_NONE ? it.cap : zk_value(s, it.len);
      zk_put_iovec(s, addr, (__u32)zk_value(s, it.len2), len < it.cap ? (__u32)len : it.cap, i);
      break;
    case ZK_ITEM_MSGHDR:
      len = it.len == ZK_ARG_NONE ? it.cap : zk_value(s, it.len);
      zk_put_msghdr(s, addr, len < it.cap ? (__u32)len : it.cap, it.cap, i);
      break;
    case ZK_ITEM_MMSGHDR:
      len = zk_value(s, it.len2);
      zk_put_mmsghdr(s, addr, len < ZK_MMSG_MAX ? (__u32)len : ZK_MMSG_MAX, it.cap,
                     i | (it.len == ZK_ARG_NONE ? 0 : ZK_TAG_BY_LEN));
      break;
    case ZK_ITEM_FD_PAIR:
      zk_put_region(s, addr, 8, i);
      break;
    case ZK_ITEM_STRINGS:
      /* After a program start that succeeded the arrays are gone. */
      if (zk_head(s)->ret < 0)
        zk_put_strings(s, addr, it.cap, i);
      break;
    }
  }
  return 0;
}

/* Reads the descriptor items of the plan read at `when`. */
__noinline int zk_run_fds(struct zk_scratch *s, __u32 when)
{
  if (!s)
    return 0;
  __u32 nitems = s->plan.nitems;
  for (__u32 i = 0; i < ZK_PLAN_MAX_ITEMS; i++) {
    if (i >= nitems)
      break;
    struct zk_plan_item it = s->plan.items[i];
    if (it.when != when)
      continue;
    /* A negative descriptor (a failed call's result) is looked up by no
     * one: it has no facts. */
    if (it.kind == ZK_ITEM_FD) {
      __u64 v = it.arg == ZK_ARG_RESULT ? (__u64)zk_head(s)->ret : zk_value(s, it.arg);
      if ((__s32)v >= 0)
        zk_put_fd(s, (__s64)(__s32)v, i, it.cap == ZK_FD_WITH_PATH);
    } else if (it.kind == ZK_ITEM_FD_PAIR) {
      int pair[2];
      if (bpf_probe_read_user(pair, sizeof(pair), (void *)zk_value(s, it.arg)) == 0) {
        if (pair[0] >= 0)
          zk_put_fd(s, pair[0], i, it.cap == ZK_FD_WITH_PATH);
        if (pair[1] >= 0)
          zk_put_fd(s, pair[1], i, it.cap == ZK_FD_WITH_PATH);
      }
    }
  }
  return 0;
}

/* ------------------------------------------------------------------------
 * Records. */

static __always_inline void zk_state_lost(void)
{
  __u32 zero = 0;
  struct zk_cpu_stats *st = bpf_map_lookup_elem(&zk_stats, &zero);
  if (st)
    st->state_lost++;
}

/* The caller's memory figures, after the descriptor facts, for a call whose
 * row reports them. */
static __always_inline void zk_figures(struct zk_scratch *s, const struct zk_plan *p)
{
  if (!p || !(p->flags & ZK_PLANF_FIGURES))
    return;
  if (s->off > ZK_RECORD_MAX - sizeof(struct zk_mm_figures)) {
    s->trunc = 1;
    return;
  }
  struct zk_mm_figures *m = (void *)&s->buf[s->off & ZK_MASK];
  struct task_struct *task = bpf_get_current_task_btf();
  struct mm_struct *mm = task->mm;
  zk_put_figures(&m->total_vm, mm);
  m->has_mm = mm != 0;
  m->pad = 0;
  s->off += sizeof(*m);
  struct zk_record_header *h = (void *)s->buf;
  h->flags |= ZK_RECF_FIGURES;
}

SEC("tp_btf/sys_enter")
int BPF_PROG(zk_sys_enter, struct pt_regs *regs, long nr)
{
  if (zk_floor)
    return 0;
  /* Most calls need nothing here: their exit record reads the arguments
   * from the registers, which the call left as they were. */
  struct zk_plan *p = 0;
  struct task_struct *task = zk_wanted(nr, ZK_PLANF_WANTED | ZK_PLANF_ENTER_WORK, &p);
  if (!task || !p || !(p->flags & (ZK_PLANF_ENTER_RECORD | ZK_PLANF_ENTER_ARGS | ZK_PLANF_STASH)))
    return 0;
  __u32 tid = task->pid;
  struct zk_thread t = {
      .nr = nr,
      .args = {ZK_SYSCALL_ARG0(regs), ZK_SYSCALL_ARG1(regs), ZK_SYSCALL_ARG2(regs), ZK_SYSCALL_ARG3(regs),
               ZK_SYSCALL_ARG4(regs), ZK_SYSCALL_ARG5(regs)},
  };
  if ((p->flags & (ZK_PLANF_ENTER_ARGS | ZK_PLANF_STASH)) && bpf_map_update_elem(&zk_threads, &tid, &t, BPF_ANY))
    zk_state_lost();
  int record = p->flags & ZK_PLANF_ENTER_RECORD;
  if (!record && !(p->flags & ZK_PLANF_STASH))
    return 0;
  struct zk_scratch *s = zk_scratch_of_cpu();
  if (!s)
    return 0;
  zk_take_plan(s, p);
  zk_begin(s, ZK_REC_SYS_ENTER, nr);
  struct zk_record_header *h = zk_head(s);
  for (int i = 0; i < 6; i++)
    h->args[i] = t.args[i];
  h->ret = 0;
  zk_run_regions(s, ZK_AT_ENTER);
  __u32 rend = s->off;
  __u16 nregions = s->nregions;
  zk_run_fds(s, ZK_AT_ENTER);
  if (record) {
    /* The exit record may keep these regions, if no record is begun in this
     * scratch before it and all were read whole: a page the call brings in
     * is read again at the exit. Set before the emit lets go of it. */
    s->kept_tid = s->faulted || s->trunc ? 0 : tid;
    s->kept_seq = s->seq;
    s->kept_nr = nr;
    s->kept_rend = rend;
    s->kept_nregions = nregions;
    zk_emit(s);
    return 0;
  }
  /* Kept for the exit record: the regions and the facts read here. */
  __u32 hdr = sizeof(struct zk_record_header);
  __u32 rlen = rend - hdr;
  __u32 flen = s->off - rend;
  if (rlen + flen > ZK_STASH_MAX) {
    s->stash.trunc = 1;
    s->stash.faulted = s->faulted;
    if (rlen > ZK_STASH_MAX)
      rlen = 0;
    flen = 0;
    nregions = rlen ? nregions : 0;
  } else {
    s->stash.trunc = s->trunc;
    s->stash.faulted = s->faulted;
  }
  s->stash.rlen = rlen;
  s->stash.flen = flen;
  s->stash.nregions = nregions;
  s->stash.nfds = flen ? s->nfds : 0;
  bpf_probe_read_kernel(s->stash.data, (rlen + flen) & (ZK_STASH_MAX - 1 + ZK_STASH_MAX), &s->buf[hdr]);
  if (rlen + flen <= ZK_STASH_SMALL) {
    /* The scratch's stash begins as a small one. */
    if (bpf_map_update_elem(&zk_stashes_small, &tid, &s->stash, BPF_ANY)) {
      bpf_map_delete_elem(&zk_stashes, &tid);
      zk_state_lost();
    }
    zk_release(s);
    return 0;
  }
  bpf_map_delete_elem(&zk_stashes_small, &tid);
  if (bpf_map_update_elem(&zk_stashes, &tid, &s->stash, BPF_ANY))
    zk_state_lost();
  zk_release(s);
  return 0;
}

SEC("tp_btf/sys_exit")
int BPF_PROG(zk_sys_exit, struct pt_regs *regs, long ret)
{
  if (zk_floor)
    return 0;
  long nr = ZK_SYSCALL_NR(regs);
  if (nr < 0) {
    /* A call that replaces the registers (sigreturn) leaves no number in
     * them at its exit: sys_enter kept it. */
    __u32 ctid = (__u32)bpf_get_current_pid_tgid();
    struct zk_thread *kept = bpf_map_lookup_elem(&zk_threads, &ctid);
    if (!kept)
      return 0;
    nr = kept->nr;
  }
  struct zk_plan *p = 0;
  struct task_struct *task = zk_wanted(nr, ZK_PLANF_WANTED, &p);
  if (!task)
    return 0;
  __u32 tid = task->pid;
  struct zk_scratch *s = zk_scratch_of_cpu();
  if (!s)
    return 0;
  struct zk_thread *t = 0;
  if (p && (p->flags & (ZK_PLANF_ENTER_ARGS | ZK_PLANF_STASH)))
    t = bpf_map_lookup_elem(&zk_threads, &tid);
  /* The enter record of this call is still in the scratch, its regions
   * where this record's go, when nothing was begun here since. */
  int kept = s->kept_tid == tid && s->kept_seq == s->seq && s->kept_nr == nr;
  s->kept_tid = 0;
  zk_begin(s, ZK_REC_SYS_EXIT, nr);
  struct zk_record_header *h = zk_head(s);
  if (t && t->nr == nr) {
    for (int i = 0; i < 6; i++)
      h->args[i] = t->args[i];
  } else {
    /* The registers still hold the arguments (and for a call that
     * replaces them, no sys_enter was seen: a thread that is new, or
     * no room in the map). */
    h->args[0] = ZK_SYSCALL_ARG0(regs);
    h->args[1] = ZK_SYSCALL_ARG1(regs);
    h->args[2] = ZK_SYSCALL_ARG2(regs);
    h->args[3] = ZK_SYSCALL_ARG3(regs);
    h->args[4] = ZK_SYSCALL_ARG4(regs);
    h->args[5] = ZK_SYSCALL_ARG5(regs);
  }
  h->ret = ret;
  if (t)
    bpf_map_delete_elem(&zk_threads, &tid);
  s->twins = 0;

  if (!p || p->nitems == 0) {
    zk_figures(s, p);
    if (p && (p->flags & ZK_PLANF_PROC_FACTS))
    zk_proc_exit_block(s, p->flags, ret);
    zk_emit(s);
    return 0;
  }
  zk_take_plan(s, p);
  /* The stash's head is a zk_stash's in either map; its bytes are as many
   * as its map's value holds (cap). */
  struct zk_stash *st = 0;
  __u32 cap = ZK_STASH_SMALL;
  if (p->flags & ZK_PLANF_STASH) {
    st = bpf_map_lookup_elem(&zk_stashes_small, &tid);
    if (!st) {
      st = bpf_map_lookup_elem(&zk_stashes, &tid);
      cap = ZK_STASH_MAX;
    }
  }
  __u32 hdr = sizeof(struct zk_record_header);
  __u32 flen = 0;
  __u32 rlen = 0;
  if (st) {
    rlen = st->rlen & (ZK_STASH_MAX * 2 - 1);
    flen = st->flen & (ZK_STASH_MAX * 2 - 1);
    if (rlen > cap)
      rlen = cap;
    bpf_probe_read_kernel(&s->buf[hdr], rlen, st->data);
    s->off = hdr + rlen;
    s->nregions = st->nregions;
    s->trunc = st->trunc;
    s->twins = st->trunc || st->faulted ? 0 : zk_twin_items(s);
  } else if (kept && (p->flags & ZK_PLANF_ENTER_RECORD)) {
    /* Its regions are the first of this record: the items read at both
     * ends are not read again. */
    s->twins = zk_twin_items(s);
    if (s->twins) {
      s->off = s->kept_rend & ZK_MASK;
      s->nregions = s->kept_nregions;
    }
  }
  zk_run_regions(s, ZK_AT_EXIT);
  if (st) {
    if (flen > cap - rlen)
      flen = 0;
    if (flen && s->off + flen <= ZK_RECORD_MAX) {
      bpf_probe_read_kernel(&s->buf[s->off & ZK_MASK], flen & (ZK_STASH_MAX * 2 - 1),
                            &st->data[rlen & (ZK_STASH_MAX - 1)]);
      s->off += flen;
      s->nfds += st->nfds;
    } else if (flen) {
      s->trunc = 1;
    }
    if (cap == ZK_STASH_SMALL)
      bpf_map_delete_elem(&zk_stashes_small, &tid);
    else
      bpf_map_delete_elem(&zk_stashes, &tid);
  }
  zk_run_fds(s, ZK_AT_EXIT);
  zk_figures(s, p);
  if (p && (p->flags & ZK_PLANF_PROC_FACTS))
    zk_proc_exit_block(s, p->flags, ret);
  zk_emit(s);
  return 0;
}

/* The traced tree grows at fork and shrinks when a thread group ends. */
SEC("tp_btf/sched_process_fork")
int BPF_PROG(zk_process_fork, struct task_struct *parent, struct task_struct *child)
{
  if (zk_floor || !zk_tree_on)
    return 0;
  __u32 ptgid = parent->tgid;
  __u32 ctgid = child->tgid;
  if (ptgid == ctgid || !zk_in_tree(ptgid))
    return 0;
  zk_tree_flip(ctgid, 1);
  return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(zk_process_exit, struct task_struct *p)
{
  if (zk_floor)
    return 0;
  __u32 tid = p->pid;
  bpf_map_delete_elem(&zk_threads, &tid);
  bpf_map_delete_elem(&zk_stashes_small, &tid);
  bpf_map_delete_elem(&zk_stashes, &tid);
  __u32 tgid = p->tgid;
  if (zk_tree_on && zk_group_dead(ctx, p))
    zk_tree_flip(tgid, 0);
  return 0;
}
