/* The raw facts of the process events: what the BPF programs write for a
 * fork, a program start, an exit, a context switch and a signal delivery,
 * and what they add to the exit record of the clone family and execve. Plain
 * C beside live/facts.h (include that first), with fixed-width fields and
 * 8-byte alignment; the engine side checks every size and offset at compile
 * time.
 *
 * A process record is a zk_record_header (nr -1, args 0, ret 0) followed by
 * the fixed facts of its kind:
 *   ZK_REC_PROC_FORK  (sched_process_fork, as the parent): a zk_proc_facts
 *                     block about the child;
 *   ZK_REC_PROC_EXEC  (sched_process_exec, after the exec): a zk_proc_facts
 *                     block about the task and its new program;
 *   ZK_REC_PROC_EXIT  (sched_process_exit): a zk_exit_facts;
 *   ZK_REC_SWITCH     (sched_switch, as the task leaving the CPU): a
 *                     zk_switch_facts;
 *   ZK_REC_SIGNAL     (signal_deliver, as the receiver): a zk_signal_facts.
 * An exit record whose header has ZK_RECF_FIGURES has a zk_mm_figures after
 * its descriptor facts (the programs add it when the plan has
 * ZK_PLANF_FIGURES).
 * An exit record (ZK_REC_SYS_EXIT) whose header has ZK_RECF_PROC ends with a
 * zk_proc_facts block about the calling task, after its descriptor facts:
 * the programs add it when the call's plan has ZK_PLANF_PROC_FACTS (the
 * clone family and execve).
 *
 * What a block could not read is marked by its flags (or is 0): the engine
 * gives it the failure case of the event (an empty parameter, a zero), never
 * a guess. */
#ifndef ZERKA_LIVE_FACTS_PROC_H
#define ZERKA_LIVE_FACTS_PROC_H

#include "live/facts.h"

enum zk_proc_record_kind {
  ZK_REC_PROC_FORK = 16,
  ZK_REC_PROC_EXEC = 17,
  ZK_REC_PROC_EXIT = 18,
  ZK_REC_SWITCH = 19,
  ZK_REC_SIGNAL = 20,
};

/* Header flag: a zk_proc_facts block ends the record. */
#define ZK_RECF_PROC 0x4
/* Header flag: the caller's memory figures (a zk_mm_figures) follow the
 * descriptor facts of an exit record, before any process block. */
#define ZK_RECF_FIGURES 0x8

#define ZK_AREA_MAX 4096    /* bytes kept of the argument and environment areas */
#define ZK_CGROUPS_MAX 4096 /* bytes of the control-group list */
#define ZK_EXE_PATH_MAX 4096
#define ZK_FILENAME_MAX 4096

enum zk_proc_flags {
  ZK_PROCF_MM = 0x1,          /* the task has a memory descriptor (none: a
                                 kernel thread, or a task that let it go) */
  ZK_PROCF_ARGS_FAULT = 0x2,  /* the argument area could not be read */
  ZK_PROCF_ENV_FAULT = 0x4,   /* the environment area could not be read */
  ZK_PROCF_TTY = 0x8,         /* tty_major.. name the controlling terminal */
  ZK_PROCF_EXE = 0x10,        /* the executable's facts are in the block */
  ZK_PROCF_EXE_CACHED = 0x20, /* the executable is the one of the last block
                                 of this process with the same exe_key */
  ZK_PROCF_EXE_PATH = 0x40,   /* exe path built (else building it failed) */
  ZK_PROCF_EXE_MEMFD = 0x80,  /* the executable is a memory file */
  ZK_PROCF_CGROUPS = 0x100,   /* the control-group list is in the block */
  ZK_PROCF_CGROUPS_CACHED = 0x200, /* the list of the last block of this
                                      process with the same cgroups_key */
  ZK_PROCF_FILENAME = 0x400,  /* the exec's file name is in the block */
  ZK_PROCF_SHARES_FILES = 0x800, /* a fork's child shares the parent's
                                    descriptor table */
  ZK_PROCF_SUBREAPER = 0x1000,   /* the process is a child subreaper */
  ZK_PROCF_HAS_SUBREAPER = 0x2000, /* an ancestor is one */
};

/* Overlay layer of the executable. */
enum zk_exe_layer {
  ZK_LAYER_NONE = 0,
  ZK_LAYER_UPPER = 1,
  ZK_LAYER_LOWER = 2,
};

/* A task's process facts. The areas follow the fixed part in this order,
 * each padded to a multiple of 8: the argument area (args_len bytes from
 * arg_start), the environment area (env_len bytes from env_start), the
 * control-group list, the executable's path, the exec's file name. Ids are
 * the host's (initial pid namespace) unless named v*. Credentials are kernel
 * ids; the ns_ ones are as the credentials' user namespace maps them
 * ((__u32)-1 when it maps them to nothing). */
struct zk_proc_facts {
  __u32 size;  /* the block with its areas, a multiple of 8 */
  __u32 flags; /* zk_proc_flags */
  __u32 tid;
  __u32 pid;
  __u32 parent_tid; /* thread id of the real parent; 0 when none */
  __u32 vtid;       /* in the task's pid namespace */
  __u32 vpid;
  __u32 pidns_level;
  __u64 pidns_inum;
  __u64 child_pidns_inum; /* the pid namespace the task's children get */
  __u32 child_pidns_level;
  __u32 reaper_tid;       /* the task's pid namespace's init; 0 when none */
  __u64 reaper_start_ns;  /* its start time, monotonic nanoseconds */
  __u64 start_ns;         /* the task's own */
  char comm[16];
  /* Memory descriptor and fault counters. */
  __u64 arg_start;
  __u64 arg_end;
  __u64 env_start;
  __u64 env_end;
  __u64 total_vm;   /* pages */
  __s64 rss_file;   /* pages; a counter summed from per-CPU parts may be < 0 */
  __s64 rss_anon;
  __s64 rss_swap;
  __s64 rss_shmem;
  __u64 maj_flt;
  __u64 min_flt;
  __u64 nofile_cur; /* RLIMIT_NOFILE */
  __u64 nofile_max;
  /* Credentials. */
  __u32 uid;
  __u32 euid;
  __u32 fsuid;
  __u32 gid;
  __u32 egid;
  __u32 fsgid;
  __u32 ns_euid;
  __u32 ns_egid;
  __u32 loginuid; /* (__u32)-1 when none was set */
  __u32 ns_loginuid;
  __u64 cap_inheritable;
  __u64 cap_permitted;
  __u64 cap_effective;
  /* Process group, as the host and the task's pid namespace see it (0:
   * that namespace does not see its leader). */
  __s32 pgid;
  __s32 vpgid;
  /* Controlling terminal (ZK_PROCF_TTY). */
  __u32 tty_major;
  __u32 tty_minor_start;
  __u32 tty_index;
  __u32 old_tid; /* a program start: the thread id before it (a thread
                    other than the leader takes the leader's id); else 0 */
  /* Executable (ZK_PROCF_EXE). exe_key names the file (0: none); the user
   * side keeps the facts per process under it. */
  __u64 exe_key;
  __u64 exe_ino;
  __u64 exe_ctime_ns;
  __u64 exe_mtime_ns;
  __u32 exe_uid; /* owner, kernel ids */
  __u32 exe_gid;
  __u32 exe_mode; /* type and permission bits */
  __u32 exe_layer; /* zk_exe_layer */
  __u64 cgroups_key; /* names the task's control groups (0: none) */
  /* Bytes of the areas that follow. */
  __u16 args_len;
  __u16 env_len;
  __u16 cgroups_len; /* "name=path\0" per controller, in the engine's order
                        of controllers, up to the first the task has none of;
                        a path that could not be built reads "NA" */
  __u16 exe_path_len; /* no NUL */
  __u16 filename_len; /* no NUL */
  __u16 pad1;
  __u32 pad2;
};

/* The caller's memory figures at the call's exit. */
struct zk_mm_figures {
  __u64 total_vm; /* pages */
  __s64 rss_file; /* pages; a counter summed from per-CPU parts may be < 0 */
  __s64 rss_anon;
  __s64 rss_swap;
  __s64 rss_shmem;
  __u32 has_mm; /* 0: no memory descriptor (the figures are 0), else 1 */
  __u32 pad;
};

/* sched_process_exit, about the current task. */
struct zk_exit_facts {
  __s32 exit_code;  /* as wait reports it: status << 8, or the signal */
  __u32 reaper_tid; /* who adopts its children; 0 when it has none */
  __u64 maj_flt;
  __u64 min_flt;
  __u32 group_dead; /* the last thread of its process */
  __u32 pad;
};

/* sched_switch: the task leaving the CPU (the header's) and the next one. */
struct zk_switch_facts {
  __u32 next_tid;
  __u32 next_pid;
  __u64 maj_flt; /* of the task leaving */
  __u64 min_flt;
  __u64 total_vm; /* pages, 0 without a memory descriptor */
  __s64 rss_file;
  __s64 rss_anon;
  __s64 rss_swap;
  __s64 rss_shmem;
  __u32 preempt;
  __u32 pad;
};

enum zk_signal_flags {
  ZK_SIGF_INFO = 0x1, /* the delivery carries signal information */
};

/* signal_deliver, as the receiving thread. */
struct zk_signal_facts {
  __u32 sig;
  __u32 flags; /* zk_signal_flags */
  __s32 code;  /* si_code */
  __s32 sender_pid; /* si_pid as the receiver's namespace sees the sender */
};

#endif /* ZERKA_LIVE_FACTS_PROC_H */
