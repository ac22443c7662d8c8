/* The capture plan's vocabulary, plain C below both of its users: the
 * engine writes its plan in it (capture/plan.h) and the BPF programs
 * (live/bpf/) interpret it. The records the programs write are live/facts.h. */
#ifndef ZERKA_KERNEL_PLAN_ITEMS_H
#define ZERKA_KERNEL_PLAN_ITEMS_H

#ifdef __bpf__
/* live/bpf/kernel_types.h supplies the __u8.. __s64 types on the BPF side. */
#else
#include <linux/types.h>
#endif

/* The capture plan: per system call, what its fillers read, as a short list
 * of items. The engine builds it from its own table and hands it to the
 * programs in a map keyed by the host's system-call number; the programs are
 * generic interpreters of it. */

#define ZK_PLAN_MAX_ITEMS 8
#define ZK_IOV_MAX 256    /* iovec entries followed per array */
#define ZK_MMSG_MAX 1024  /* messages followed per mmsghdr vector: as many as
                             one sendmmsg or recvmmsg handles (the kernel's
                             own bound), and the engine's walk of them */
#define ZK_MSGHDR_SIZE 56  /* struct user_msghdr of a 64-bit task */
#define ZK_MMSGHDR_SIZE 64 /* struct mmsghdr: the header and msg_len */
#define ZK_ARG_RESULT 0xff /* a length or descriptor taken from the result */
#define ZK_ARG_NONE 0xfe
#define ZK_FD_WITH_PATH 256 /* the cap of a descriptor item that takes the path:
                               ZK_PATH_MAX of kernel/fd_facts.h, checked in live/facts.h */

enum zk_item_kind {
  ZK_ITEM_NONE = 0,
  ZK_ITEM_STRING = 1,  /* a NUL-terminated string at arg[arg], up to cap bytes */
  ZK_ITEM_BUFFER = 2,  /* bytes at arg[arg]; length = value(len) * scale, capped */
  ZK_ITEM_FIXED = 3,   /* cap bytes at arg[arg] */
  ZK_ITEM_IOVEC = 4,   /* iovec array at arg[arg], count arg[len2] (at most
                          ZK_IOV_MAX); then its buffers, in order, up to
                          value(len) bytes in all (every byte for
                          ZK_ARG_NONE), capped */
  ZK_ITEM_MSGHDR = 5,  /* a message header at arg[arg]: the header, its name
                          (msg_namelen bytes, at most ZK_SOCKADDR_MAX), its
                          iovec array and buffers as for ZK_ITEM_IOVEC with
                          value(len), its control data (msg_controllen
                          bytes, capped) */
  ZK_ITEM_MMSGHDR = 6, /* an mmsghdr vector at arg[arg], count value(len2)
                          (at least 1, at most ZK_MMSG_MAX): each entry,
                          then that message's parts as for ZK_ITEM_MSGHDR,
                          its buffers up to its own msg_len (every byte when
                          len is ZK_ARG_NONE), capped; a message is taken
                          whole or not at all, and the walk ends at the
                          first one the record has no room for */
  ZK_ITEM_FD = 7,      /* descriptor facts of value(arg); a file's path
                          only when cap is ZK_FD_WITH_PATH */
  ZK_ITEM_FD_PAIR = 8, /* two ints at arg[arg] and the facts of both */
  ZK_ITEM_BUFFER_ULEN = 9, /* bytes at arg[arg]; length = the 32-bit value the
                              task holds at address arg[len] (both captured), capped */
};
/* value(k) is args[k], or the result for ZK_ARG_RESULT (a negative result
 * counts as 0 for a length). Region items give regions and descriptor items
 * facts; within a record all regions come before all facts. */

/* When an item is read. An item read at sys_enter goes into the enter
 * record when the plan has ZK_PLANF_ENTER_RECORD, and otherwise is kept for
 * the thread and written at the start of its exit record. */
enum zk_item_when {
  ZK_AT_ENTER = 1,
  ZK_AT_EXIT = 2,
};

enum zk_plan_flags {
  /* 0x2 and 0x4: ZK_PLANF_PROC_FACTS and ZK_PLANF_FIGURES, below */
  ZK_PLANF_ENTER_RECORD = 0x1, /* the call's row has an enter event: write
                                  an enter record at sys_enter */
  ZK_PLANF_ENTER_ARGS = 0x8,   /* the call replaces the registers (the exec
                                  family, sigreturn): its exit record takes
                                  the arguments sys_enter saw; every other
                                  exit record reads them from the registers */
  ZK_PLANF_STASH = 0x10,        /* set by the loader: ZK_AT_ENTER items kept
                                  for the exit record */
  ZK_PLANF_WANTED = 0x20,      /* set by the loader: the call is wanted */
  ZK_PLANF_ENTER_WORK = 0x40,  /* set by the loader: a wanted call with
                                  ZK_PLANF_ENTER_RECORD, ZK_PLANF_ENTER_ARGS
                                  or ZK_PLANF_STASH (sys_enter of any other
                                  call ends at the plan's first word) */
};

struct zk_plan_item {
  __u8 kind;  /* zk_item_kind */
  __u8 when;  /* zk_item_when */
  __u8 arg;   /* argument index 0-5, or ZK_ARG_RESULT */
  __u8 len;   /* argument whose value is the length, ZK_ARG_RESULT, or ZK_ARG_NONE */
  __u8 len2;  /* a second argument (an iovec count), or ZK_ARG_NONE */
  __u8 scale; /* bytes per unit of the length (1 for bytes) */
  __u16 pad;
  __u32 cap;  /* most bytes taken */
  __u32 pad2;
};

struct zk_plan {
  __u32 nitems;
  __u32 flags; /* zk_plan_flags */
  struct zk_plan_item items[ZK_PLAN_MAX_ITEMS];
};

/* Process events (live/facts_proc.h). */
/* Plan flag: the exit record of this call carries the caller's figures, as
 * its row reports them (brk, mmap, munmap). */
#define ZK_PLANF_FIGURES 0x4
/* Plan flag: the exit record of this call carries the caller's block. */
#define ZK_PLANF_PROC_FACTS 0x2
/* Plan item: a NULL-ended array of string pointers at arg[arg] (an argv or
 * envp); the array's pointers up to the first 0 and each string, up to
 * `cap` bytes of strings in all, as regions. */
#define ZK_ITEM_STRINGS 16
#define ZK_ARGV_MAX 256 /* pointers of such an array taken, its NULL included */

#endif /* ZERKA_KERNEL_PLAN_ITEMS_H */
