// Names of the values a reader shows beside a number: error numbers of
// negative system-call results, signal numbers, and the target's system calls
// (by native number, and by the portable code the generic event carries).
// The numbering is the target's (AArch64 Linux); tables are one entry a line.
#pragma once

#include <cstdint>

#include "schema/event_schema.h"

// The three name tables here pair numbers with names, and the lookups declared at the end of the
// header answer from them. At compile time value_names.cpp spreads each table into an array
// indexed by number, so a lookup is a bounds check and one load. Static assertions there demand
// strictly ascending values, no null name before the closing {nullptr, 0}, and values under a
// limit, 520 for this table. A second name for a number, such as EWOULDBLOCK for 11, therefore
// does not compile. Skipped numbers are allowed: 41 and 58 have no entry, so errno_name returns
// nullptr for them.
inline constexpr name_value errno_names[] = {
    {"EPERM", 1},          {"ENOENT", 2},          {"ESRCH", 3},            {"EINTR", 4},
    {"EIO", 5},            {"ENXIO", 6},           {"E2BIG", 7},            {"ENOEXEC", 8},
    {"EBADF", 9},          {"ECHILD", 10},         {"EAGAIN", 11},          {"ENOMEM", 12},
    {"EACCES", 13},        {"EFAULT", 14},         {"ENOTBLK", 15},         {"EBUSY", 16},
    {"EEXIST", 17},        {"EXDEV", 18},          {"ENODEV", 19},          {"ENOTDIR", 20},
    {"EISDIR", 21},        {"EINVAL", 22},         {"ENFILE", 23},          {"EMFILE", 24},
    {"ENOTTY", 25},        {"ETXTBSY", 26},        {"EFBIG", 27},           {"ENOSPC", 28},
    {"ESPIPE", 29},        {"EROFS", 30},          {"EMLINK", 31},          {"EPIPE", 32},
    {"EDOM", 33},          {"ERANGE", 34},         {"EDEADLK", 35},         {"ENAMETOOLONG", 36},
    {"ENOLCK", 37},        {"ENOSYS", 38},         {"ENOTEMPTY", 39},       {"ELOOP", 40},
    {"ENOMSG", 42},        {"EIDRM", 43},          {"ECHRNG", 44},          {"EL2NSYNC", 45},
    {"EL3HLT", 46},        {"EL3RST", 47},         {"ELNRNG", 48},          {"EUNATCH", 49},
    {"ENOCSI", 50},        {"EL2HLT", 51},         {"EBADE", 52},           {"EBADR", 53},
    {"EXFULL", 54},        {"ENOANO", 55},         {"EBADRQC", 56},         {"EBADSLT", 57},
    {"EBFONT", 59},        {"ENOSTR", 60},         {"ENODATA", 61},         {"ETIME", 62},
    {"ENOSR", 63},         {"ENONET", 64},         {"ENOPKG", 65},          {"EREMOTE", 66},
    {"ENOLINK", 67},       {"EADV", 68},           {"ESRMNT", 69},          {"ECOMM", 70},
    {"EPROTO", 71},        {"EMULTIHOP", 72},      {"EDOTDOT", 73},         {"EBADMSG", 74},
    {"EOVERFLOW", 75},     {"ENOTUNIQ", 76},       {"EBADFD", 77},          {"EREMCHG", 78},
    {"ELIBACC", 79},       {"ELIBBAD", 80},        {"ELIBSCN", 81},         {"ELIBMAX", 82},
    {"ELIBEXEC", 83},      {"EILSEQ", 84},         {"ERESTART", 85},        {"ESTRPIPE", 86},
    {"EUSERS", 87},        {"ENOTSOCK", 88},       {"EDESTADDRREQ", 89},    {"EMSGSIZE", 90},
    {"EPROTOTYPE", 91},    {"ENOPROTOOPT", 92},    {"EPROTONOSUPPORT", 93}, {"ESOCKTNOSUPPORT", 94},
    {"EOPNOTSUPP", 95},    {"EPFNOSUPPORT", 96},   {"EAFNOSUPPORT", 97},    {"EADDRINUSE", 98},
    {"EADDRNOTAVAIL", 99}, {"ENETDOWN", 100},      {"ENETUNREACH", 101},    {"ENETRESET", 102},
    {"ECONNABORTED", 103}, {"ECONNRESET", 104},    {"ENOBUFS", 105},        {"EISCONN", 106},
    {"ENOTCONN", 107},     {"ESHUTDOWN", 108},     {"ETOOMANYREFS", 109},   {"ETIMEDOUT", 110},
    {"ECONNREFUSED", 111}, {"EHOSTDOWN", 112},     {"EHOSTUNREACH", 113},   {"EALREADY", 114},
    {"EINPROGRESS", 115},  {"ESTALE", 116},        {"EUCLEAN", 117},        {"ENOTNAM", 118},
    {"ENAVAIL", 119},      {"EISNAM", 120},        {"EREMOTEIO", 121},      {"EDQUOT", 122},
    {"ENOMEDIUM", 123},    {"EMEDIUMTYPE", 124},   {"ECANCELED", 125},      {"ENOKEY", 126},
    {"EKEYEXPIRED", 127},  {"EKEYREVOKED", 128},   {"EKEYREJECTED", 129},   {"EOWNERDEAD", 130},
    {"ENOTRECOVERABLE", 131}, {"ERFKILL", 132},    {"EHWPOISON", 133},
    // Kernel-internal results a system call can leave before the signal
    // code restarts it or turns it into EINTR.
    {"ERESTARTSYS", 512},  {"ERESTARTNOINTR", 513}, {"ERESTARTNOHAND", 514}, {"ENOIOCTLCMD", 515},
    {"ERESTART_RESTARTBLOCK", 516}, {"EPROBE_DEFER", 517}, {"EOPENSTALE", 518},
    {nullptr, 0},
};

// Only signals 1 to 31 belong here: the dense array built from this table has 32 slots, and an
// entry of 32 or more fails its static assertion. signal_name reads that array below SIGNAL_RTMIN
// and makes the names from 32 to 64 itself, so 32 gives "SIGRTMIN", 35 gives "SIGRTMIN+3" and 65
// gives nullptr. Signal 0 has no entry and also gives nullptr. Values must ascend strictly, so a
// second name for a number, such as SIGPOLL beside SIGIO for 29, cannot be added. The closing null
// entry must stay last, because the array is filled from the entries before it.
inline constexpr name_value signal_names[] = {
    {"SIGHUP", 1},     {"SIGINT", 2},     {"SIGQUIT", 3},    {"SIGILL", 4},     {"SIGTRAP", 5},
    {"SIGABRT", 6},    {"SIGBUS", 7},     {"SIGFPE", 8},     {"SIGKILL", 9},    {"SIGUSR1", 10},
    {"SIGSEGV", 11},   {"SIGUSR2", 12},   {"SIGPIPE", 13},   {"SIGALRM", 14},   {"SIGTERM", 15},
    {"SIGSTKFLT", 16}, {"SIGCHLD", 17},   {"SIGCONT", 18},   {"SIGSTOP", 19},   {"SIGTSTP", 20},
    {"SIGTTIN", 21},   {"SIGTTOU", 22},   {"SIGURG", 23},    {"SIGXCPU", 24},   {"SIGXFSZ", 25},
    {"SIGVTALRM", 26}, {"SIGPROF", 27},   {"SIGWINCH", 28},  {"SIGIO", 29},     {"SIGPWR", 30},
    {"SIGSYS", 31},
    {nullptr, 0},
};
// Real-time signals run from 32 to 64 and are named SIGRTMIN, SIGRTMIN+1, ...
inline constexpr uint32_t SIGNAL_RTMIN = 32, SIGNAL_RTMAX = 64;

// Native AArch64 system-call numbers; numbers that are no system call on the
// target (244 to 259, 295 to 423) have no entry.
inline constexpr name_value syscall_names[] = {
    {"io_setup", 0},          {"io_destroy", 1},        {"io_submit", 2},          {"io_cancel", 3},
    {"io_getevents", 4},      {"setxattr", 5},          {"lsetxattr", 6},          {"fsetxattr", 7},
    {"getxattr", 8},          {"lgetxattr", 9},         {"fgetxattr", 10},         {"listxattr", 11},
    {"llistxattr", 12},       {"flistxattr", 13},       {"removexattr", 14},       {"lremovexattr", 15},
    {"fremovexattr", 16},     {"getcwd", 17},           {"lookup_dcookie", 18},    {"eventfd2", 19},
    {"epoll_create1", 20},    {"epoll_ctl", 21},        {"epoll_pwait", 22},       {"dup", 23},
    {"dup3", 24},             {"fcntl", 25},            {"inotify_init1", 26},     {"inotify_add_watch", 27},
    {"inotify_rm_watch", 28}, {"ioctl", 29},            {"ioprio_set", 30},        {"ioprio_get", 31},
    {"flock", 32},            {"mknodat", 33},          {"mkdirat", 34},           {"unlinkat", 35},
    {"symlinkat", 36},        {"linkat", 37},           {"renameat", 38},          {"umount2", 39},
    {"mount", 40},            {"pivot_root", 41},       {"nfsservctl", 42},        {"statfs", 43},
    {"fstatfs", 44},          {"truncate", 45},         {"ftruncate", 46},         {"fallocate", 47},
    {"faccessat", 48},        {"chdir", 49},            {"fchdir", 50},            {"chroot", 51},
    {"fchmod", 52},           {"fchmodat", 53},         {"fchownat", 54},          {"fchown", 55},
    {"openat", 56},           {"close", 57},            {"vhangup", 58},           {"pipe2", 59},
    {"quotactl", 60},         {"getdents64", 61},       {"lseek", 62},             {"read", 63},
    {"write", 64},            {"readv", 65},            {"writev", 66},            {"pread64", 67},
    {"pwrite64", 68},         {"preadv", 69},           {"pwritev", 70},           {"sendfile", 71},
    {"pselect6", 72},         {"ppoll", 73},            {"signalfd4", 74},         {"vmsplice", 75},
    {"splice", 76},           {"tee", 77},              {"readlinkat", 78},        {"newfstatat", 79},
    {"fstat", 80},            {"sync", 81},             {"fsync", 82},             {"fdatasync", 83},
    {"sync_file_range", 84},  {"timerfd_create", 85},   {"timerfd_settime", 86},   {"timerfd_gettime", 87},
    {"utimensat", 88},        {"acct", 89},             {"capget", 90},            {"capset", 91},
    {"personality", 92},      {"exit", 93},             {"exit_group", 94},        {"waitid", 95},
    {"set_tid_address", 96},  {"unshare", 97},          {"futex", 98},             {"set_robust_list", 99},
    {"get_robust_list", 100}, {"nanosleep", 101},       {"getitimer", 102},        {"setitimer", 103},
    {"kexec_load", 104},      {"init_module", 105},     {"delete_module", 106},    {"timer_create", 107},
    {"timer_gettime", 108},   {"timer_getoverrun", 109}, {"timer_settime", 110},   {"timer_delete", 111},
    {"clock_settime", 112},   {"clock_gettime", 113},   {"clock_getres", 114},     {"clock_nanosleep", 115},
    {"syslog", 116},          {"ptrace", 117},          {"sched_setparam", 118},   {"sched_setscheduler", 119},
    {"sched_getscheduler", 120}, {"sched_getparam", 121}, {"sched_setaffinity", 122}, {"sched_getaffinity", 123},
    {"sched_yield", 124},     {"sched_get_priority_max", 125}, {"sched_get_priority_min", 126},
    {"sched_rr_get_interval", 127}, {"restart_syscall", 128}, {"kill", 129},        {"tkill", 130},
    {"tgkill", 131},          {"sigaltstack", 132},     {"rt_sigsuspend", 133},    {"rt_sigaction", 134},
    {"rt_sigprocmask", 135},  {"rt_sigpending", 136},   {"rt_sigtimedwait", 137},  {"rt_sigqueueinfo", 138},
    {"rt_sigreturn", 139},    {"setpriority", 140},     {"getpriority", 141},      {"reboot", 142},
    {"setregid", 143},        {"setgid", 144},          {"setreuid", 145},         {"setuid", 146},
    {"setresuid", 147},       {"getresuid", 148},       {"setresgid", 149},        {"getresgid", 150},
    {"setfsuid", 151},        {"setfsgid", 152},        {"times", 153},            {"setpgid", 154},
    {"getpgid", 155},         {"getsid", 156},          {"setsid", 157},           {"getgroups", 158},
    {"setgroups", 159},       {"uname", 160},           {"sethostname", 161},      {"setdomainname", 162},
    {"getrlimit", 163},       {"setrlimit", 164},       {"getrusage", 165},        {"umask", 166},
    {"prctl", 167},           {"getcpu", 168},          {"gettimeofday", 169},     {"settimeofday", 170},
    {"adjtimex", 171},        {"getpid", 172},          {"getppid", 173},          {"getuid", 174},
    {"geteuid", 175},         {"getgid", 176},          {"getegid", 177},          {"gettid", 178},
    {"sysinfo", 179},         {"mq_open", 180},         {"mq_unlink", 181},        {"mq_timedsend", 182},
    {"mq_timedreceive", 183}, {"mq_notify", 184},       {"mq_getsetattr", 185},    {"msgget", 186},
    {"msgctl", 187},          {"msgrcv", 188},          {"msgsnd", 189},           {"semget", 190},
    {"semctl", 191},          {"semtimedop", 192},      {"semop", 193},            {"shmget", 194},
    {"shmctl", 195},          {"shmat", 196},           {"shmdt", 197},            {"socket", 198},
    {"socketpair", 199},      {"bind", 200},            {"listen", 201},           {"accept", 202},
    {"connect", 203},         {"getsockname", 204},     {"getpeername", 205},      {"sendto", 206},
    {"recvfrom", 207},        {"setsockopt", 208},      {"getsockopt", 209},       {"shutdown", 210},
    {"sendmsg", 211},         {"recvmsg", 212},         {"readahead", 213},        {"brk", 214},
    {"munmap", 215},          {"mremap", 216},          {"add_key", 217},          {"request_key", 218},
    {"keyctl", 219},          {"clone", 220},           {"execve", 221},           {"mmap", 222},
    {"fadvise64", 223},       {"swapon", 224},          {"swapoff", 225},          {"mprotect", 226},
    {"msync", 227},           {"mlock", 228},           {"munlock", 229},          {"mlockall", 230},
    {"munlockall", 231},      {"mincore", 232},         {"madvise", 233},          {"remap_file_pages", 234},
    {"mbind", 235},           {"get_mempolicy", 236},   {"set_mempolicy", 237},    {"migrate_pages", 238},
    {"move_pages", 239},      {"rt_tgsigqueueinfo", 240}, {"perf_event_open", 241}, {"accept4", 242},
    {"recvmmsg", 243},        {"wait4", 260},           {"prlimit64", 261},        {"fanotify_init", 262},
    {"fanotify_mark", 263},   {"name_to_handle_at", 264}, {"open_by_handle_at", 265}, {"clock_adjtime", 266},
    {"syncfs", 267},          {"setns", 268},           {"sendmmsg", 269},         {"process_vm_readv", 270},
    {"process_vm_writev", 271}, {"kcmp", 272},          {"finit_module", 273},     {"sched_setattr", 274},
    {"sched_getattr", 275},   {"renameat2", 276},       {"seccomp", 277},          {"getrandom", 278},
    {"memfd_create", 279},    {"bpf", 280},             {"execveat", 281},         {"userfaultfd", 282},
    {"membarrier", 283},      {"mlock2", 284},          {"copy_file_range", 285},  {"preadv2", 286},
    {"pwritev2", 287},        {"pkey_mprotect", 288},   {"pkey_alloc", 289},       {"pkey_free", 290},
    {"statx", 291},           {"io_pgetevents", 292},   {"rseq", 293},             {"kexec_file_load", 294},
    {"pidfd_send_signal", 424}, {"io_uring_setup", 425}, {"io_uring_enter", 426},  {"io_uring_register", 427},
    {"open_tree", 428},       {"move_mount", 429},      {"fsopen", 430},           {"fsconfig", 431},
    {"fsmount", 432},         {"fspick", 433},         {"pidfd_open", 434},       {"clone3", 435},
    {nullptr, 0},
};

// Lookups by number; nullptr where the number has no name.
// errno_name(11) is "EAGAIN" (the number without its sign).
const char* errno_name(uint64_t err);
// signal_name(17) is "SIGCHLD"; real-time signals are written into buf
// ("SIGRTMIN+3"), which must hold 16 bytes.
const char* signal_name(uint64_t sig, char (&buf)[16]);
// Takes the target's own number, not the portable code, which goes to syscall_code_name; the same
// number can mean different calls in the two numberings. syscall_name(63) is "read", while 250
// lies in a gap of the table and gives nullptr, as does any number from SYSCALL_TABLE_SIZE up. The
// comparison is made on all 64 bits before indexing, so a negative number converted to uint64_t
// becomes huge and gives nullptr too. Callers must check for nullptr before printing. The returned
// name is a string literal: it stays valid for the whole run and must not be freed.
const char* syscall_name(uint64_t native_nr);
// The generic event's portable code, named by the native system call the
// routing table gives that code; nullptr for code 0 and unknown codes.
const char* syscall_code_name(uint64_t code);
