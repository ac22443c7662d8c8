/* The raw facts of live capture: what the BPF programs write into their
 * per-CPU ring buffers for each event (the capture plan they follow is
 * kernel/plan_items.h).
 * Plain C with fixed-width fields and 8-byte alignment, included both by the
 * programs (compiled for the BPF target) and by the engine's feeder, so both
 * sides agree on every byte. Every size and offset is checked at compile
 * time on the engine side.
 *
 * A record is a header, then `nregions` regions (each a zk_region followed
 * by its bytes, padded to 8), then `nfds` descriptor facts (each a
 * zk_fd_fact followed by what its kind adds, `size` bytes in all).
 * `size` is the whole record; a reader never trusts it beyond the bytes the
 * ring handed over. */
#ifndef ZERKA_LIVE_FACTS_H
#define ZERKA_LIVE_FACTS_H

#ifdef __bpf__
/* live/bpf/kernel_types.h supplies the __u8.. __s64 types on the BPF side. */
#else
/* The system's own definitions: any other header of the system may bring
 * them in too, and a second typedef of another type would not compile. */
#include <linux/types.h>
#endif

/* The capture plan the programs follow, and the layouts of descriptor facts;
 * below both them and the engine. */
#include "kernel/fd_facts.h"
#include "kernel/plan_items.h"

#if ZK_FD_WITH_PATH != ZK_PATH_MAX
#error "a descriptor item that takes the path asks for the path a fact keeps"
#endif

/* The largest record the programs write; a record that would be larger
 * leaves its last regions or facts out and says ZK_RECF_TRUNCATED. */
#define ZK_RECORD_MAX 65536

/* Record kinds. */
enum zk_record_kind {
  ZK_REC_SYS_ENTER = 1, /* at sys_enter: arguments, enter-side regions */
  ZK_REC_SYS_EXIT = 2,  /* at sys_exit: arguments, result, exit-side regions */
};

/* How deep the kernel nests pid namespaces: levels 0 (the initial one) to
 * this. */
#define ZK_PIDNS_LEVEL_MAX 32

/* Header flags. */
enum zk_record_flags {
  ZK_RECF_TRUNCATED = 0x2, /* the record ran out of room: later regions or
                              facts were left out (they read as unreadable) */
};

/* Who ran the event and what the call was. Ids are the host's (initial pid
 * namespace) unless named v*, which are as seen in the task's own pid
 * namespace. */
struct zk_record_header {
  __u32 size;     /* whole record in bytes, a multiple of 8 */
  __u16 kind;     /* zk_record_kind */
  __u16 flags;    /* zk_record_flags */
  __u16 nregions; /* zk_region entries that follow the header */
  __u16 nfds;     /* zk_fd_fact entries that follow the regions */
  __u32 cpu;      /* the CPU the event ran on */
  __u64 ts_ns;    /* CLOCK_REALTIME nanoseconds of the event */
  __u64 mono_ns;  /* CLOCK_MONOTONIC (boot-relative) nanoseconds */
  __u32 tid;      /* thread id */
  __u32 pid;      /* thread group id */
  __u32 ppid;     /* thread group id of the real parent */
  __u32 vtid;     /* thread id in the task's pid namespace */
  __u32 vpid;     /* thread group id in the task's pid namespace */
  __u32 pidns_level;
  __u64 pidns_inum; /* inode number of the task's pid namespace */
  char comm[16];
  __s64 nr;      /* native system-call number */
  __u64 args[6]; /* the call's arguments as the registers held them */
  __s64 ret;     /* the result (exit records only) */
};

/* Region flags. */
enum zk_region_flags {
  ZK_REGF_FAULT = 0x1, /* the read stopped at an unreadable page: the bytes
                          after `len` were asked for but could not be read */
  ZK_REGF_STRING = 0x2, /* a NUL-terminated string; `len` counts the NUL */
};

/* One range of the task's user memory, captured byte for byte. The bytes
 * follow the entry, padded to a multiple of 8; the feeder makes exactly
 * these bytes readable for the event. Ranges overlap only where the call's
 * own arguments name the same memory twice; then a later region holds the
 * newer bytes (regions captured at sys_enter come first in an exit record).
 * A read that reaches an unreadable page stops at the start of that page. */
struct zk_region {
  __u64 addr;
  __u32 len;   /* bytes captured */
  __u16 item;  /* index of the plan item it was captured for */
  __u16 flags; /* zk_region_flags */
};

/* ------------------------------------------------------------------------
 * Counters the programs keep per CPU (a per-CPU array of one entry). */
struct zk_cpu_stats {
  __u64 records; /* records written */
  __u64 lost;    /* records the ring had no room for */
  __u64 truncated; /* records written with ZK_RECF_TRUNCATED */
  __u64 state_lost; /* sys_enter facts of a thread that found no room in
                       the per-thread maps (its exit record reads the
                       arguments from the registers) */
  __u64 nested; /* records not written: every scratch of the CPU was held by
                   programs this one interrupted (preempted mid-record) */
};

/* Record scratches per CPU. A program can be preempted mid-record on some
 * kernels, and another program then starts on that CPU: it takes a free
 * scratch, never one in use. */
#define ZK_SCRATCH_SLOTS 2

#endif /* ZERKA_LIVE_FACTS_H */
