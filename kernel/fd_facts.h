/* The raw facts of one open descriptor, as the BPF programs write them into
 * a record (live/facts.h) and the simulated kernel builds its file, inode and
 * socket objects from them (kernel/sim/mirrored_task.h). Plain C below both
 * of its users, like the plan's vocabulary (kernel/plan_items.h): the layout
 * is named here once, and each field is decoded in one place on the engine
 * side. */
#ifndef ZERKA_KERNEL_FD_FACTS_H
#define ZERKA_KERNEL_FD_FACTS_H

#ifdef __bpf__
/* live/bpf/kernel_types.h supplies the __u8.. __s64 types on the BPF side. */
#else
#include <linux/types.h>
#endif

/* What kind of object a descriptor holds. */
enum zk_fd_kind {
  ZK_FD_NONE = 0,   /* not open */
  ZK_FD_FILE = 1,   /* a file, directory or device */
  ZK_FD_PIPE = 2,   /* a pipe or FIFO */
  ZK_FD_SOCKET = 3, /* a socket */
  ZK_FD_OTHER = 4,  /* an anonymous inode (eventfd, epoll, ...) */
};

#define ZK_PATH_MAX 256   /* bytes of path kept per descriptor */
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

#endif /* ZERKA_KERNEL_FD_FACTS_H */
