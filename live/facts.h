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

/* The capture plan the programs follow; below both them and the engine. */
#include "kernel/plan_items.h"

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

/* What kind of object a descriptor holds. */
enum zk_fd_kind {
  ZK_FD_NONE = 0,   /* not open */
  ZK_FD_FILE = 1,   /* a file, directory or device */
  ZK_FD_PIPE = 2,   /* a pipe or FIFO */
  ZK_FD_SOCKET = 3, /* a socket */
  ZK_FD_OTHER = 4,  /* an anonymous inode (eventfd, epoll, ...) */
};

#define ZK_PATH_MAX 256   /* bytes of path kept per descriptor */
#if ZK_FD_WITH_PATH != ZK_PATH_MAX
#error "a descriptor item that takes the path asks for the path a fact keeps"
#endif
#define ZK_PATH_DEPTH 24  /* directories walked up from a file */
#define ZK_SOCKADDR_MAX 128

enum zk_path_flags {
  ZK_PATHF_CUT = 0x1, /* the path was longer than ZK_PATH_MAX or deeper than
                         ZK_PATH_DEPTH: `path` holds its last components */
};

/* The facts of one open descriptor at the moment of the event: a fixed
 * part, then what its kind adds, so that a fact is as long as it needs to
 * be. A file's path follows (path_len bytes, padded to 8); a socket's facts
 * follow (a zk_sock_fact, then its getname results, local_len and peer_len
 * bytes, each padded to 8); pipes, anonymous inodes and descriptors not open
 * add nothing. `size` is the whole fact, a multiple of 8, and is exactly
 * what its kind and lengths make it. Files get their path from the root of
 * the task's mount tree, built from the dentries (no " (deleted)" suffix). */
struct zk_fd_fact {
  __s32 fd;
  __u16 kind;  /* zk_fd_kind */
  __u16 item;  /* index of the plan item it was captured for */
  __u32 f_flags;
  __u32 f_mode;
  __u64 ino;
  __u32 dev;    /* the super block's device, kernel encoding (major << 20 | minor) */
  __u32 i_mode; /* the inode's type and permission bits */
  __u64 s_magic;
  __u16 size;       /* the fact with what follows it */
  __u16 ovl_upper;  /* 1 when an overlay inode has its upper layer */
  __u16 path_len;   /* bytes of path, no NUL; 0 when not built */
  __u16 path_flags; /* zk_path_flags */
};

/* A socket's facts. `local` and `peer` (the bytes after it) are what the
 * protocol's getname would give (sockaddr_in, sockaddr_in6 with its scope
 * for a link-local address, sockaddr_un with the bound name or only its
 * family); a length of 0 means getname would fail (a peer of an unconnected
 * socket, a family other than IPv4, IPv6 and UNIX). */
struct zk_sock_fact {
  __u16 family;
  __u16 sk_type;
  __u16 sport; /* network byte order */
  __u16 dport; /* network byte order */
  __u32 daddr;
  __u32 ack_backlog;
  __u32 max_ack_backlog;
  __u16 local_len; /* getname results; 0 when it failed */
  __u16 peer_len;
  __u8 daddr6[16];
  __u64 peer_sk_id; /* of a UNIX peer; 0 when none */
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
};

#endif /* ZERKA_LIVE_FACTS_H */
