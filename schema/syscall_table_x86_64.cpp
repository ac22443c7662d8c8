// The x86_64 routing table. Entries of the calls both targets have are the
// AArch64 table's (tests/x86_64_syscall_table_test.cpp checks they stay so).
// A call only x86_64 has and that has a row of its own name is routed there
// with the flags of its nearest AArch64 relative: open and creat as openat,
// stat and lstat as newfstatat, pipe as pipe2, poll, select and epoll_wait as
// ppoll, fork and vfork as clone, the path calls as their *at forms, dup2 as
// dup3, the descriptor makers as their flag-taking forms, access plain. The portable codes are those of the
// AArch64 table, which has none for a call only x86_64 has: such a call
// carries code 0, and its generic event names it by its native number alone.
#include "schema/syscall_table_x86_64.h"
#include "schema/event_codes.h"

#include <array>
#include <cstddef>

// Defined constexpr so the invariants can be checked right here; readers see
// the plain extern declaration of the header.
// A routed call names its exit event (routed_call); an unrouted one is
// {0, 0, 0, portable code}.
constexpr syscall_route g_syscall_table_x86_64[SYSCALL_TABLE_SIZE] = {
    /*   0 */ routed_call(UF_USED, EVT_READ_X, 3),  // read
    /*   1 */ routed_call(UF_USED, EVT_WRITE_X, 4),  // write
    /*   2 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_OPEN_X, 0),  // open
    /*   3 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_CLOSE_X, 6),  // close
    /*   4 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_STAT_X, 0),  // stat
    /*   5 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_FSTAT_X, 20),  // fstat
    /*   6 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_LSTAT_X, 0),  // lstat
    /*   7 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_POLL_X, 0),  // poll
    /*   8 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_LSEEK_X, 15),  // lseek
    /*   9 */ routed_call(UF_USED, EVT_MMAP_X, 55),  // mmap
    /*  10 */ routed_call(UF_USED, EVT_MPROTECT_X, 75),  // mprotect
    /*  11 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_MUNMAP_X, 56),  // munmap
    /*  12 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_BRK_X, 32),  // brk
    /*  13 */ {0,                                0,   0, 107},  // rt_sigaction
    /*  14 */ {0,                                0,   0, 108},  // rt_sigprocmask
    /*  15 */ {0,                                0,   0, 298},  // rt_sigreturn
    /*  16 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_IOCTL_X, 34),  // ioctl
    /*  17 */ routed_call(UF_USED, EVT_PREAD_X, 294),  // pread64
    /*  18 */ routed_call(UF_USED, EVT_PWRITE_X, 295),  // pwrite64
    /*  19 */ routed_call(UF_USED, EVT_READV_X, 87),  // readv
    /*  20 */ routed_call(UF_USED, EVT_WRITEV_X, 88),  // writev
    /*  21 */ routed_call(UF_USED, EVT_ACCESS_X, 0),  // access
    /*  22 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_PIPE_X, 0),  // pipe
    /*  23 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_SELECT_X, 0),  // select
    /*  24 */ {0,                                0,   0,  99},  // sched_yield
    /*  25 */ {0,                                0,   0, 104},  // mremap
    /*  26 */ {0,                                0,   0,  86},  // msync
    /*  27 */ {0,                                0,   0, 138},  // mincore
    /*  28 */ {0,                                0,   0, 139},  // madvise
    /*  29 */ {0,                                0,   0, 267},  // shmget
    /*  30 */ {0,                                0,   0, 297},  // shmat
    /*  31 */ {0,                                0,   0, 268},  // shmctl
    /*  32 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_DUP_X, 29),  // dup
    /*  33 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_DUP2_X, 0),  // dup2
    /*  34 */ {0,                                0,   0,   0},  // pause
    /*  35 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_NANOSLEEP_X, 103),  // nanosleep
    /*  36 */ {0,                                0,   0,  66},  // getitimer
    /*  37 */ {0,                                0,   0,   0},  // alarm
    /*  38 */ {0,                                0,   0,  65},  // setitimer
    /*  39 */ {0,                                0,   0,  16},  // getpid
    /*  40 */ routed_call(UF_USED, EVT_SENDFILE_X, 116),  // sendfile
    /*  41 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_SOCKET_X, 241),  // socket
    /*  42 */ routed_call(UF_USED, EVT_CONNECT_X, 243),  // connect
    /*  43 */ routed_call(UF_USED, EVT_ACCEPT_X, 245),  // accept
    /*  44 */ routed_call(UF_USED, EVT_SENDTO_X, 249),  // sendto
    /*  45 */ routed_call(UF_USED, EVT_RECVFROM_X, 250),  // recvfrom
    /*  46 */ routed_call(UF_USED, EVT_SENDMSG_X, 254),  // sendmsg
    /*  47 */ routed_call(UF_USED, EVT_RECVMSG_X, 256),  // recvmsg
    /*  48 */ routed_call(UF_USED, EVT_SHUTDOWN_X, 251),  // shutdown
    /*  49 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_BIND_X, 242),  // bind
    /*  50 */ routed_call(UF_USED, EVT_LISTEN_X, 244),  // listen
    /*  51 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_GETSOCKNAME_X, 246),  // getsockname
    /*  52 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_GETPEERNAME_X, 247),  // getpeername
    /*  53 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_SOCKETPAIR_X, 248),  // socketpair
    /*  54 */ routed_call(UF_USED, EVT_SETSOCKOPT_X, 252),  // setsockopt
    /*  55 */ routed_call(UF_USED, EVT_GETSOCKOPT_X, 253),  // getsockopt
    /*  56 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_CLONE_X, 327),  // clone
    /*  57 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_FORK_X, 0),  // fork
    /*  58 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_VFORK_X, 0),  // vfork
    /*  59 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_EXECVE_X, 324),  // execve
    /*  60 */ {0,                                0,   0,   2},  // exit
    /*  61 */ {0,                                0,   0,  69},  // wait4
    /*  62 */ routed_call(UF_USED, EVT_KILL_X, 25),  // kill
    /*  63 */ {0,                                0,   0,  67},  // uname
    /*  64 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_SEMGET_X, 260),  // semget
    /*  65 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_SEMOP_X, 259),  // semop
    /*  66 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_SEMCTL_X, 261),  // semctl
    /*  67 */ {0,                                0,   0, 266},  // shmdt
    /*  68 */ {0,                                0,   0, 264},  // msgget
    /*  69 */ {0,                                0,   0, 262},  // msgsnd
    /*  70 */ {0,                                0,   0, 263},  // msgrcv
    /*  71 */ {0,                                0,   0, 265},  // msgctl
    /*  72 */ routed_call(UF_USED, EVT_FCNTL_X, 35),  // fcntl
    /*  73 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_FLOCK_X, 85),  // flock
    /*  74 */ {0,                                0,   0,  72},  // fsync
    /*  75 */ {0,                                0,   0,  90},  // fdatasync
    /*  76 */ {0,                                0,   0,  57},  // truncate
    /*  77 */ {0,                                0,   0,  58},  // ftruncate
    /*  78 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_GETDENTS_X, 0),  // getdents
    /*  79 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_GETCWD_X, 113),  // getcwd
    /*  80 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_CHDIR_X, 10),  // chdir
    /*  81 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_FCHDIR_X, 80),  // fchdir
    /*  82 */ routed_call(UF_USED, EVT_RENAME_X, 0),  // rename
    /*  83 */ routed_call(UF_USED, EVT_MKDIR_X, 0),  // mkdir
    /*  84 */ routed_call(UF_USED, EVT_RMDIR_X, 0),  // rmdir
    /*  85 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_CREAT_X, 0),  // creat
    /*  86 */ routed_call(UF_USED, EVT_LINK_X, 0),  // link
    /*  87 */ routed_call(UF_USED, EVT_UNLINK_X, 0),  // unlink
    /*  88 */ routed_call(UF_USED, EVT_SYMLINK_X, 0),  // symlink
    /*  89 */ {0,                                0,   0,   0},  // readlink
    /*  90 */ routed_call(UF_USED, EVT_CHMOD_X, 0),  // chmod
    /*  91 */ routed_call(UF_USED, EVT_FCHMOD_X, 59),  // fchmod
    /*  92 */ routed_call(UF_USED, EVT_CHOWN_X, 0),  // chown
    /*  93 */ routed_call(UF_USED, EVT_FCHOWN_X, 127),  // fchown
    /*  94 */ routed_call(UF_USED, EVT_LCHOWN_X, 0),  // lchown
    /*  95 */ {0,                                0,   0,  37},  // umask
    /*  96 */ {0,                                0,   0,  47},  // gettimeofday
    /*  97 */ routed_call(UF_USED, EVT_GETRLIMIT_X, 117),  // getrlimit
    /*  98 */ {0,                                0,   0,  46},  // getrusage
    /*  99 */ {0,                                0,   0,  71},  // sysinfo
    /* 100 */ {0,                                0,   0,  31},  // times
    /* 101 */ routed_call(UF_USED, EVT_PTRACE_X, 18),  // ptrace
    /* 102 */ routed_call(UF_USED, EVT_GETUID_X, 119),  // getuid
    /* 103 */ {0,                                0,   0,  64},  // syslog
    /* 104 */ routed_call(UF_USED, EVT_GETGID_X, 120),  // getgid
    /* 105 */ routed_call(UF_USED, EVT_SETUID_X, 133),  // setuid
    /* 106 */ routed_call(UF_USED, EVT_SETGID_X, 134),  // setgid
    /* 107 */ routed_call(UF_USED, EVT_GETEUID_X, 121),  // geteuid
    /* 108 */ routed_call(UF_USED, EVT_GETEGID_X, 122),  // getegid
    /* 109 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_SETPGID_X, 36),  // setpgid
    /* 110 */ {0,                                0,   0,  41},  // getppid
    /* 111 */ {0,                                0,   0,   0},  // getpgrp
    /* 112 */ routed_call(UF_USED, EVT_SETSID_X, 43),  // setsid
    /* 113 */ routed_call(UF_USED, EVT_SETREUID_X, 123),  // setreuid
    /* 114 */ routed_call(UF_USED, EVT_SETREGID_X, 124),  // setregid
    /* 115 */ {0,                                0,   0, 125},  // getgroups
    /* 116 */ {0,                                0,   0, 126},  // setgroups
    /* 117 */ routed_call(UF_USED, EVT_SETRESUID_X, 128),  // setresuid
    /* 118 */ routed_call(UF_USED, EVT_GETRESUID_X, 129),  // getresuid
    /* 119 */ routed_call(UF_USED, EVT_SETRESGID_X, 130),  // setresgid
    /* 120 */ routed_call(UF_USED, EVT_GETRESGID_X, 131),  // getresgid
    /* 121 */ {0,                                0,   0,  79},  // getpgid
    /* 122 */ {0,                                0,   0, 135},  // setfsuid
    /* 123 */ {0,                                0,   0, 136},  // setfsgid
    /* 124 */ {0,                                0,   0,  89},  // getsid
    /* 125 */ {0,                                0,   0, 114},  // capget
    /* 126 */ routed_call(UF_USED, EVT_CAPSET_X, 115),  // capset
    /* 127 */ {0,                                0,   0, 109},  // rt_sigpending
    /* 128 */ {0,                                0,   0, 110},  // rt_sigtimedwait
    /* 129 */ {0,                                0,   0, 111},  // rt_sigqueueinfo
    /* 130 */ {0,                                0,   0, 112},  // rt_sigsuspend
    /* 131 */ {0,                                0,   0, 317},  // sigaltstack
    /* 132 */ {0,                                0,   0,   0},  // utime
    /* 133 */ routed_call(UF_USED, EVT_MKNOD_X, 0),  // mknod
    /* 134 */ {0,                                0,   0,   0},  // uselib
    /* 135 */ {0,                                0,   0,  82},  // personality
    /* 136 */ {0,                                0,   0,   0},  // ustat
    /* 137 */ {0,                                0,   0,  62},  // statfs
    /* 138 */ {0,                                0,   0,  63},  // fstatfs
    /* 139 */ {0,                                0,   0,   0},  // sysfs
    /* 140 */ {0,                                0,   0,  60},  // getpriority
    /* 141 */ {0,                                0,   0,  61},  // setpriority
    /* 142 */ {0,                                0,   0,  95},  // sched_setparam
    /* 143 */ {0,                                0,   0,  96},  // sched_getparam
    /* 144 */ {0,                                0,   0,  97},  // sched_setscheduler
    /* 145 */ {0,                                0,   0,  98},  // sched_getscheduler
    /* 146 */ {0,                                0,   0, 100},  // sched_get_priority_max
    /* 147 */ {0,                                0,   0, 101},  // sched_get_priority_min
    /* 148 */ {0,                                0,   0, 102},  // sched_rr_get_interval
    /* 149 */ routed_call(UF_USED, EVT_MLOCK_X, 91),  // mlock
    /* 150 */ routed_call(UF_USED, EVT_MUNLOCK_X, 92),  // munlock
    /* 151 */ routed_call(UF_USED, EVT_MLOCKALL_X, 93),  // mlockall
    /* 152 */ routed_call(UF_USED, EVT_MUNLOCKALL_X, 94),  // munlockall
    /* 153 */ {0,                                0,   0,  68},  // vhangup
    /* 154 */ {0,                                0,   0,   0},  // modify_ldt
    /* 155 */ {0,                                0,   0, 137},  // pivot_root
    /* 156 */ {0,                                0,   0,   0},  // _sysctl
    /* 157 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_PRCTL_X, 106),  // prctl
    /* 158 */ {0,                                0,   0,   0},  // arch_prctl
    /* 159 */ {0,                                0,   0,  74},  // adjtimex
    /* 160 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_SETRLIMIT_X, 45),  // setrlimit
    /* 161 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_CHROOT_X, 38),  // chroot
    /* 162 */ {0,                                0,   0,  24},  // sync
    /* 163 */ {0,                                0,   0,  33},  // acct
    /* 164 */ {0,                                0,   0,  48},  // settimeofday
    /* 165 */ routed_call(UF_USED, EVT_MOUNT_X, 17),  // mount
    /* 166 */ routed_call(UF_USED, EVT_UMOUNT2_X, 323),  // umount2
    /* 167 */ {0,                                0,   0,  53},  // swapon
    /* 168 */ {0,                                0,   0,  70},  // swapoff
    /* 169 */ {0,                                0,   0,  54},  // reboot
    /* 170 */ {0,                                0,   0,  44},  // sethostname
    /* 171 */ {0,                                0,   0,  73},  // setdomainname
    /* 172 */ {0,                                0,   0,   0},  // iopl
    /* 173 */ {0,                                0,   0,   0},  // ioperm
    /* 174 */ {0,                                0,   0,   0},  // create_module
    /* 175 */ routed_call(UF_USED, EVT_INIT_MODULE_X, 76),  // init_module
    /* 176 */ routed_call(UF_USED, EVT_DELETE_MODULE_X, 77),  // delete_module
    /* 177 */ {0,                                0,   0,   0},  // get_kernel_syms
    /* 178 */ {0,                                0,   0,   0},  // query_module
    /* 179 */ routed_call(UF_USED, EVT_QUOTACTL_X, 78),  // quotactl
    /* 180 */ {0,                                0,   0, 378},  // nfsservctl
    /* 181 */ {0,                                0,   0,   0},  // getpmsg
    /* 182 */ {0,                                0,   0,   0},  // putpmsg
    /* 183 */ {0,                                0,   0,   0},  // afs_syscall
    /* 184 */ {0,                                0,   0,   0},  // tuxcall
    /* 185 */ {0,                                0,   0,   0},  // security
    /* 186 */ {0,                                0,   0, 140},  // gettid
    /* 187 */ {0,                                0,   0, 373},  // readahead
    /* 188 */ {0,                                0,   0, 141},  // setxattr
    /* 189 */ {0,                                0,   0, 142},  // lsetxattr
    /* 190 */ {0,                                0,   0, 143},  // fsetxattr
    /* 191 */ {0,                                0,   0, 144},  // getxattr
    /* 192 */ {0,                                0,   0, 145},  // lgetxattr
    /* 193 */ {0,                                0,   0, 146},  // fgetxattr
    /* 194 */ {0,                                0,   0, 147},  // listxattr
    /* 195 */ {0,                                0,   0, 148},  // llistxattr
    /* 196 */ {0,                                0,   0, 149},  // flistxattr
    /* 197 */ {0,                                0,   0, 150},  // removexattr
    /* 198 */ {0,                                0,   0, 151},  // lremovexattr
    /* 199 */ {0,                                0,   0, 152},  // fremovexattr
    /* 200 */ routed_call(UF_USED, EVT_TKILL_X, 153),  // tkill
    /* 201 */ {0,                                0,   0,   0},  // time
    /* 202 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_FUTEX_X, 154),  // futex
    /* 203 */ {0,                                0,   0, 155},  // sched_setaffinity
    /* 204 */ {0,                                0,   0, 156},  // sched_getaffinity
    /* 205 */ {0,                                0,   0,   0},  // set_thread_area
    /* 206 */ {0,                                0,   0, 159},  // io_setup
    /* 207 */ {0,                                0,   0, 160},  // io_destroy
    /* 208 */ {0,                                0,   0, 161},  // io_getevents
    /* 209 */ {0,                                0,   0, 162},  // io_submit
    /* 210 */ {0,                                0,   0, 163},  // io_cancel
    /* 211 */ {0,                                0,   0,   0},  // get_thread_area
    /* 212 */ {0,                                0,   0, 365},  // lookup_dcookie
    /* 213 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_EPOLL_CREATE_X, 0),  // epoll_create
    /* 214 */ {0,                                0,   0,   0},  // epoll_ctl_old
    /* 215 */ {0,                                0,   0,   0},  // epoll_wait_old
    /* 216 */ {0,                                0,   0, 168},  // remap_file_pages
    /* 217 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_GETDENTS64_X, 240),  // getdents64
    /* 218 */ {0,                                0,   0, 169},  // set_tid_address
    /* 219 */ {0,                                0,   0,   1},  // restart_syscall
    /* 220 */ {0,                                0,   0, 371},  // semtimedop
    /* 221 */ {0,                                0,   0, 319},  // fadvise64
    /* 222 */ {0,                                0,   0, 170},  // timer_create
    /* 223 */ {0,                                0,   0, 171},  // timer_settime
    /* 224 */ {0,                                0,   0, 172},  // timer_gettime
    /* 225 */ {0,                                0,   0, 173},  // timer_getoverrun
    /* 226 */ {0,                                0,   0, 174},  // timer_delete
    /* 227 */ {0,                                0,   0, 175},  // clock_settime
    /* 228 */ {0,                                0,   0, 176},  // clock_gettime
    /* 229 */ {0,                                0,   0, 177},  // clock_getres
    /* 230 */ {0,                                0,   0, 178},  // clock_nanosleep
    /* 231 */ {0,                                0,   0, 164},  // exit_group
    /* 232 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_EPOLL_WAIT_X, 0),  // epoll_wait
    /* 233 */ {0,                                0,   0, 166},  // epoll_ctl
    /* 234 */ routed_call(UF_USED, EVT_TGKILL_X, 179),  // tgkill
    /* 235 */ {0,                                0,   0,   0},  // utimes
    /* 236 */ {0,                                0,   0,   0},  // vserver
    /* 237 */ {0,                                0,   0, 363},  // mbind
    /* 238 */ {0,                                0,   0, 368},  // set_mempolicy
    /* 239 */ {0,                                0,   0, 387},  // get_mempolicy
    /* 240 */ {0,                                0,   0, 181},  // mq_open
    /* 241 */ {0,                                0,   0, 182},  // mq_unlink
    /* 242 */ {0,                                0,   0, 183},  // mq_timedsend
    /* 243 */ {0,                                0,   0, 184},  // mq_timedreceive
    /* 244 */ {0,                                0,   0, 185},  // mq_notify
    /* 245 */ {0,                                0,   0, 186},  // mq_getsetattr
    /* 246 */ {0,                                0,   0, 187},  // kexec_load
    /* 247 */ {0,                                0,   0, 188},  // waitid
    /* 248 */ {0,                                0,   0, 189},  // add_key
    /* 249 */ {0,                                0,   0, 190},  // request_key
    /* 250 */ routed_call(UF_USED, EVT_KEYCTL_X, 191),  // keyctl
    /* 251 */ {0,                                0,   0, 192},  // ioprio_set
    /* 252 */ {0,                                0,   0, 193},  // ioprio_get
    /* 253 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_INOTIFY_INIT_X, 0),  // inotify_init
    /* 254 */ {0,                                0,   0, 195},  // inotify_add_watch
    /* 255 */ {0,                                0,   0, 196},  // inotify_rm_watch
    /* 256 */ {0,                                0,   0, 357},  // migrate_pages
    /* 257 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_OPENAT_X, 197),  // openat
    /* 258 */ routed_call(UF_USED, EVT_MKDIRAT_X, 198),  // mkdirat
    /* 259 */ routed_call(UF_USED, EVT_MKNODAT_X, 199),  // mknodat
    /* 260 */ routed_call(UF_USED, EVT_FCHOWNAT_X, 200),  // fchownat
    /* 261 */ {0,                                0,   0,   0},  // futimesat
    /* 262 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_NEWFSTATAT_X, 300),  // newfstatat
    /* 263 */ routed_call(UF_USED, EVT_UNLINKAT_X, 202),  // unlinkat
    /* 264 */ routed_call(UF_USED, EVT_RENAMEAT_X, 203),  // renameat
    /* 265 */ routed_call(UF_USED, EVT_LINKAT_X, 204),  // linkat
    /* 266 */ routed_call(UF_USED, EVT_SYMLINKAT_X, 205),  // symlinkat
    /* 267 */ {0,                                0,   0, 206},  // readlinkat
    /* 268 */ routed_call(UF_USED, EVT_FCHMODAT_X, 207),  // fchmodat
    /* 269 */ {0,                                0,   0, 208},  // faccessat
    /* 270 */ {0,                                0,   0, 209},  // pselect6
    /* 271 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_PPOLL_X, 210),  // ppoll
    /* 272 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_UNSHARE_X, 211),  // unshare
    /* 273 */ {0,                                0,   0, 212},  // set_robust_list
    /* 274 */ {0,                                0,   0, 213},  // get_robust_list
    /* 275 */ routed_call(UF_USED, EVT_SPLICE_X, 214),  // splice
    /* 276 */ {0,                                0,   0, 215},  // tee
    /* 277 */ {0,                                0,   0, 388},  // sync_file_range
    /* 278 */ {0,                                0,   0, 216},  // vmsplice
    /* 279 */ {0,                                0,   0, 358},  // move_pages
    /* 280 */ {0,                                0,   0, 219},  // utimensat
    /* 281 */ {0,                                0,   0, 218},  // epoll_pwait
    /* 282 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_SIGNALFD_X, 0),  // signalfd
    /* 283 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_TIMERFD_CREATE_X, 221),  // timerfd_create
    /* 284 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_EVENTFD_X, 0),  // eventfd
    /* 285 */ {0,                                0,   0, 299},  // fallocate
    /* 286 */ {0,                                0,   0, 223},  // timerfd_settime
    /* 287 */ {0,                                0,   0, 224},  // timerfd_gettime
    /* 288 */ routed_call(UF_USED, EVT_ACCEPT4_X, 258),  // accept4
    /* 289 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_SIGNALFD4_X, 225),  // signalfd4
    /* 290 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_EVENTFD2_X, 226),  // eventfd2
    /* 291 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_EPOLL_CREATE1_X, 227),  // epoll_create1
    /* 292 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_DUP3_X, 228),  // dup3
    /* 293 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_PIPE2_X, 229),  // pipe2
    /* 294 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_INOTIFY_INIT1_X, 230),  // inotify_init1
    /* 295 */ routed_call(UF_USED, EVT_PREADV_X, 231),  // preadv
    /* 296 */ routed_call(UF_USED, EVT_PWRITEV_X, 232),  // pwritev
    /* 297 */ {0,                                0,   0, 233},  // rt_tgsigqueueinfo
    /* 298 */ {0,                                0,   0, 234},  // perf_event_open
    /* 299 */ routed_call(UF_USED, EVT_RECVMMSG_X, 257),  // recvmmsg
    /* 300 */ {0,                                0,   0, 235},  // fanotify_init
    /* 301 */ {0,                                0,   0, 393},  // fanotify_mark
    /* 302 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_PRLIMIT_X, 236),  // prlimit64
    /* 303 */ {0,                                0,   0, 376},  // name_to_handle_at
    /* 304 */ routed_call(UF_USED, EVT_OPEN_BY_HANDLE_AT_X, 329),  // open_by_handle_at
    /* 305 */ {0,                                0,   0, 237},  // clock_adjtime
    /* 306 */ {0,                                0,   0, 238},  // syncfs
    /* 307 */ routed_call(UF_USED, EVT_SENDMMSG_X, 255),  // sendmmsg
    /* 308 */ routed_call(UF_USED, EVT_SETNS_X, 239),  // setns
    /* 309 */ {0,                                0,   0, 217},  // getcpu
    /* 310 */ routed_call(UF_USED, EVT_PROCESS_VM_READV_X, 301),  // process_vm_readv
    /* 311 */ routed_call(UF_USED, EVT_PROCESS_VM_WRITEV_X, 302),  // process_vm_writev
    /* 312 */ {0,                                0,   0, 361},  // kcmp
    /* 313 */ routed_call(UF_USED, EVT_FINIT_MODULE_X, 314),  // finit_module
    /* 314 */ {0,                                0,   0, 362},  // sched_setattr
    /* 315 */ {0,                                0,   0, 383},  // sched_getattr
    /* 316 */ routed_call(UF_USED, EVT_RENAMEAT2_X, 320),  // renameat2
    /* 317 */ routed_call(UF_USED, EVT_SECCOMP_X, 316),  // seccomp
    /* 318 */ {0,                                0,   0, 318},  // getrandom
    /* 319 */ routed_call(UF_USED, EVT_MEMFD_CREATE_X, 342),  // memfd_create
    /* 320 */ {0,                                0,   0, 345},  // kexec_file_load
    /* 321 */ routed_call(UF_USED, EVT_BPF_X, 315),  // bpf
    /* 322 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_EXECVEAT_X, 325),  // execveat
    /* 323 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_USERFAULTFD_X, 321),  // userfaultfd
    /* 324 */ {0,                                0,   0, 390},  // membarrier
    /* 325 */ routed_call(UF_USED, EVT_MLOCK2_X, 333),  // mlock2
    /* 326 */ routed_call(UF_USED, EVT_COPY_FILE_RANGE_X, 326),  // copy_file_range
    /* 327 */ {0,                                0,   0, 359},  // preadv2
    /* 328 */ {0,                                0,   0, 360},  // pwritev2
    /* 329 */ {0,                                0,   0, 350},  // pkey_mprotect
    /* 330 */ {0,                                0,   0, 349},  // pkey_alloc
    /* 331 */ {0,                                0,   0, 351},  // pkey_free
    /* 332 */ {0,                                0,   0, 367},  // statx
    /* 333 */ {0,                                0,   0, 369},  // io_pgetevents
    /* 334 */ {0,                                0,   0, 380},  // rseq
    /* 335 */ {0,                                0,   0,   0},
    /* 336 */ {0,                                0,   0,   0},
    /* 337 */ {0,                                0,   0,   0},
    /* 338 */ {0,                                0,   0,   0},
    /* 339 */ {0,                                0,   0,   0},
    /* 340 */ {0,                                0,   0,   0},
    /* 341 */ {0,                                0,   0,   0},
    /* 342 */ {0,                                0,   0,   0},
    /* 343 */ {0,                                0,   0,   0},
    /* 344 */ {0,                                0,   0,   0},
    /* 345 */ {0,                                0,   0,   0},
    /* 346 */ {0,                                0,   0,   0},
    /* 347 */ {0,                                0,   0,   0},
    /* 348 */ {0,                                0,   0,   0},
    /* 349 */ {0,                                0,   0,   0},
    /* 350 */ {0,                                0,   0,   0},
    /* 351 */ {0,                                0,   0,   0},
    /* 352 */ {0,                                0,   0,   0},
    /* 353 */ {0,                                0,   0,   0},
    /* 354 */ {0,                                0,   0,   0},
    /* 355 */ {0,                                0,   0,   0},
    /* 356 */ {0,                                0,   0,   0},
    /* 357 */ {0,                                0,   0,   0},
    /* 358 */ {0,                                0,   0,   0},
    /* 359 */ {0,                                0,   0,   0},
    /* 360 */ {0,                                0,   0,   0},
    /* 361 */ {0,                                0,   0,   0},
    /* 362 */ {0,                                0,   0,   0},
    /* 363 */ {0,                                0,   0,   0},
    /* 364 */ {0,                                0,   0,   0},
    /* 365 */ {0,                                0,   0,   0},
    /* 366 */ {0,                                0,   0,   0},
    /* 367 */ {0,                                0,   0,   0},
    /* 368 */ {0,                                0,   0,   0},
    /* 369 */ {0,                                0,   0,   0},
    /* 370 */ {0,                                0,   0,   0},
    /* 371 */ {0,                                0,   0,   0},
    /* 372 */ {0,                                0,   0,   0},
    /* 373 */ {0,                                0,   0,   0},
    /* 374 */ {0,                                0,   0,   0},
    /* 375 */ {0,                                0,   0,   0},
    /* 376 */ {0,                                0,   0,   0},
    /* 377 */ {0,                                0,   0,   0},
    /* 378 */ {0,                                0,   0,   0},
    /* 379 */ {0,                                0,   0,   0},
    /* 380 */ {0,                                0,   0,   0},
    /* 381 */ {0,                                0,   0,   0},
    /* 382 */ {0,                                0,   0,   0},
    /* 383 */ {0,                                0,   0,   0},
    /* 384 */ {0,                                0,   0,   0},
    /* 385 */ {0,                                0,   0,   0},
    /* 386 */ {0,                                0,   0,   0},
    /* 387 */ {0,                                0,   0,   0},
    /* 388 */ {0,                                0,   0,   0},
    /* 389 */ {0,                                0,   0,   0},
    /* 390 */ {0,                                0,   0,   0},
    /* 391 */ {0,                                0,   0,   0},
    /* 392 */ {0,                                0,   0,   0},
    /* 393 */ {0,                                0,   0,   0},
    /* 394 */ {0,                                0,   0,   0},
    /* 395 */ {0,                                0,   0,   0},
    /* 396 */ {0,                                0,   0,   0},
    /* 397 */ {0,                                0,   0,   0},
    /* 398 */ {0,                                0,   0,   0},
    /* 399 */ {0,                                0,   0,   0},
    /* 400 */ {0,                                0,   0,   0},
    /* 401 */ {0,                                0,   0,   0},
    /* 402 */ {0,                                0,   0,   0},
    /* 403 */ {0,                                0,   0,   0},
    /* 404 */ {0,                                0,   0,   0},
    /* 405 */ {0,                                0,   0,   0},
    /* 406 */ {0,                                0,   0,   0},
    /* 407 */ {0,                                0,   0,   0},
    /* 408 */ {0,                                0,   0,   0},
    /* 409 */ {0,                                0,   0,   0},
    /* 410 */ {0,                                0,   0,   0},
    /* 411 */ {0,                                0,   0,   0},
    /* 412 */ {0,                                0,   0,   0},
    /* 413 */ {0,                                0,   0,   0},
    /* 414 */ {0,                                0,   0,   0},
    /* 415 */ {0,                                0,   0,   0},
    /* 416 */ {0,                                0,   0,   0},
    /* 417 */ {0,                                0,   0,   0},
    /* 418 */ {0,                                0,   0,   0},
    /* 419 */ {0,                                0,   0,   0},
    /* 420 */ {0,                                0,   0,   0},
    /* 421 */ {0,                                0,   0,   0},
    /* 422 */ {0,                                0,   0,   0},
    /* 423 */ {0,                                0,   0,   0},
    /* 424 */ {0,                                0,   0, 348},  // pidfd_send_signal
    /* 425 */ routed_call(UF_USED, EVT_IO_URING_SETUP_X, 330),  // io_uring_setup
    /* 426 */ routed_call(UF_USED, EVT_IO_URING_ENTER_X, 331),  // io_uring_enter
    /* 427 */ routed_call(UF_USED, EVT_IO_URING_REGISTER_X, 332),  // io_uring_register
    /* 428 */ {0,                                0,   0, 339},  // open_tree
    /* 429 */ {0,                                0,   0, 340},  // move_mount
    /* 430 */ {0,                                0,   0, 338},  // fsopen
    /* 431 */ routed_call(UF_USED, EVT_FSCONFIG_X, 335),  // fsconfig
    /* 432 */ {0,                                0,   0, 337},  // fsmount
    /* 433 */ {0,                                0,   0, 336},  // fspick
    /* 434 */ routed_call(UF_USED, EVT_PIDFD_OPEN_X, 347),  // pidfd_open
    /* 435 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_CLONE3_X, 328),  // clone3
    /* 436 */ {0,                                0,   0,   0},  // close_range
    /* 437 */ {0,                                0,   0,   0},  // openat2
    /* 438 */ {0,                                0,   0,   0},  // pidfd_getfd
    /* 439 */ {0,                                0,   0,   0},  // faccessat2
    /* 440 */ {0,                                0,   0,   0},  // process_madvise
    /* 441 */ {0,                                0,   0,   0},  // epoll_pwait2
    /* 442 */ {0,                                0,   0,   0},  // mount_setattr
    /* 443 */ {0,                                0,   0,   0},  // quotactl_fd
    /* 444 */ {0,                                0,   0,   0},  // landlock_create_ruleset
    /* 445 */ {0,                                0,   0,   0},  // landlock_add_rule
    /* 446 */ {0,                                0,   0,   0},  // landlock_restrict_self
    /* 447 */ {0,                                0,   0,   0},  // memfd_secret
    /* 448 */ {0,                                0,   0,   0},  // process_mrelease
    /* 449 */ {0,                                0,   0,   0},  // futex_waitv
    /* 450 */ {0,                                0,   0,   0},  // set_mempolicy_home_node
    /* 451 */ {0,                                0,   0,   0},
    /* 452 */ {0,                                0,   0,   0},
    /* 453 */ {0,                                0,   0,   0},
    /* 454 */ {0,                                0,   0,   0},
    /* 455 */ {0,                                0,   0,   0},
    /* 456 */ {0,                                0,   0,   0},
    /* 457 */ {0,                                0,   0,   0},
    /* 458 */ {0,                                0,   0,   0},
    /* 459 */ {0,                                0,   0,   0},
    /* 460 */ {0,                                0,   0,   0},
    /* 461 */ {0,                                0,   0,   0},
    /* 462 */ {0,                                0,   0,   0},
    /* 463 */ {0,                                0,   0,   0},
    /* 464 */ {0,                                0,   0,   0},
    /* 465 */ {0,                                0,   0,   0},
    /* 466 */ {0,                                0,   0,   0},
    /* 467 */ {0,                                0,   0,   0},
    /* 468 */ {0,                                0,   0,   0},
    /* 469 */ {0,                                0,   0,   0},
    /* 470 */ {0,                                0,   0,   0},
    /* 471 */ {0,                                0,   0,   0},
    /* 472 */ {0,                                0,   0,   0},
    /* 473 */ {0,                                0,   0,   0},
    /* 474 */ {0,                                0,   0,   0},
    /* 475 */ {0,                                0,   0,   0},
    /* 476 */ {0,                                0,   0,   0},
    /* 477 */ {0,                                0,   0,   0},
    /* 478 */ {0,                                0,   0,   0},
    /* 479 */ {0,                                0,   0,   0},
    /* 480 */ {0,                                0,   0,   0},
    /* 481 */ {0,                                0,   0,   0},
    /* 482 */ {0,                                0,   0,   0},
    /* 483 */ {0,                                0,   0,   0},
    /* 484 */ {0,                                0,   0,   0},
    /* 485 */ {0,                                0,   0,   0},
    /* 486 */ {0,                                0,   0,   0},
    /* 487 */ {0,                                0,   0,   0},
    /* 488 */ {0,                                0,   0,   0},
    /* 489 */ {0,                                0,   0,   0},
    /* 490 */ {0,                                0,   0,   0},
    /* 491 */ {0,                                0,   0,   0},
    /* 492 */ {0,                                0,   0,   0},
    /* 493 */ {0,                                0,   0,   0},
    /* 494 */ {0,                                0,   0,   0},
    /* 495 */ {0,                                0,   0,   0},
    /* 496 */ {0,                                0,   0,   0},
    /* 497 */ {0,                                0,   0,   0},
    /* 498 */ {0,                                0,   0,   0},
    /* 499 */ {0,                                0,   0,   0},
    /* 500 */ {0,                                0,   0,   0},
    /* 501 */ {0,                                0,   0,   0},
    /* 502 */ {0,                                0,   0,   0},
    /* 503 */ {0,                                0,   0,   0},
    /* 504 */ {0,                                0,   0,   0},
    /* 505 */ {0,                                0,   0,   0},
    /* 506 */ {0,                                0,   0,   0},
    /* 507 */ {0,                                0,   0,   0},
    /* 508 */ {0,                                0,   0,   0},
    /* 509 */ {0,                                0,   0,   0},
    /* 510 */ {0,                                0,   0,   0},
    /* 511 */ {0,                                0,   0,   0},
};

namespace {

constexpr size_t count_routed() {
  size_t n = 0;
  for (const syscall_route& r : g_syscall_table_x86_64) n += (r.flags & UF_USED) != 0;
  return n;
}

constexpr size_t count_coded() {
  size_t n = 0;
  for (const syscall_route& r : g_syscall_table_x86_64) n += !(r.flags & UF_USED) && r.sc_code != 0;
  return n;
}

// The same shape as the AArch64 table: known flag sets only, an even enter
// code and the odd exit code after it for a routed entry, nothing else in an
// unrouted one, and every non-zero portable code used once.
constexpr bool entries_are_well_formed() {
  for (const syscall_route& r : g_syscall_table_x86_64) {
    if (r.flags != 0 && r.flags != UF_USED && r.flags != (UF_USED | UF_SAMPLING_EXEMPT) &&
        r.flags != (UF_USED | UF_DROPPING_DISCARD))
      return false;
    if (r.flags & UF_USED) {
      if (r.enter_event % 2 != 0 || r.exit_event != r.enter_event + 1 || r.exit_event >= PPM_EVENT_MAX)
        return false;
    } else if (r.enter_event != 0 || r.exit_event != 0) {
      return false;
    }
  }
  return true;
}

constexpr bool codes_are_unique() {
  for (size_t i = 0; i < SYSCALL_TABLE_SIZE; ++i)
    for (size_t j = i + 1; j < SYSCALL_TABLE_SIZE; ++j)
      if (g_syscall_table_x86_64[i].sc_code != 0 &&
          g_syscall_table_x86_64[i].sc_code == g_syscall_table_x86_64[j].sc_code)
        return false;
  return true;
}

// The names ascend and stay below the table's size, and every number the table
// routes or gives a code is named.
constexpr bool names_cover_the_table() {
  size_t k = 0;
  for (uint32_t nr = 0; nr < SYSCALL_TABLE_SIZE; ++nr) {
    const syscall_route& r = g_syscall_table_x86_64[nr];
    const bool named = syscall_names_x86_64[k].name && syscall_names_x86_64[k].value == nr;
    if ((r.flags != 0 || r.sc_code != 0) && !named) return false;
    k += named;
  }
  return syscall_names_x86_64[k].name == nullptr;
}

static_assert(count_routed() == 151);
static_assert(count_coded() == 167);
static_assert(entries_are_well_formed());
static_assert(codes_are_unique());
static_assert(names_cover_the_table());

// The calls the enter probe records an enter event for must be routed to rows
// that have one: openat, connect, open and creat.
static_assert(g_syscall_table_x86_64[257].enter_event == EVT_OPENAT_E);
static_assert(g_syscall_table_x86_64[42].enter_event == EVT_CONNECT_E);
static_assert(g_syscall_table_x86_64[2].enter_event == EVT_OPEN_E);
static_assert(g_syscall_table_x86_64[85].enter_event == EVT_CREAT_E);

constexpr std::array<const char*, SYSCALL_TABLE_SIZE> by_number() {
  std::array<const char*, SYSCALL_TABLE_SIZE> a{};
  for (const name_value* n = syscall_names_x86_64; n->name; ++n) a[n->value] = n->name;
  return a;
}

constexpr auto g_names_by_nr = by_number();

}  // namespace

const char* syscall_name_x86_64(uint64_t native_nr) {
  return native_nr < SYSCALL_TABLE_SIZE ? g_names_by_nr[native_nr] : nullptr;
}
