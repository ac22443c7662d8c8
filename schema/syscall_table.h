// The system-call routing table as compile-time data: for every AArch64
// system-call number, the pair of events it is recorded as (if routed), its
// drop flags, and the portable code the generic event carries. It is the
// generic table: the x86_64 table takes the route of every call of the same
// name from it (schema/syscall_table_x86_64.cpp). g_syscall_table is the same
// array under its run-time name; schema/syscall_table.cpp checks it.
#pragma once

#include <cstddef>

#include "schema/event_codes.h"
#include "schema/event_schema.h"

// A routed call names its exit event (routed_call); an unrouted one is
// {0, 0, 0, portable code}.
inline constexpr syscall_route g_syscall_table_data[SYSCALL_TABLE_SIZE] = {
    /*   0 */ {0,                                0,   0, 159},
    /*   1 */ {0,                                0,   0, 160},
    /*   2 */ {0,                                0,   0, 162},
    /*   3 */ {0,                                0,   0, 163},
    /*   4 */ {0,                                0,   0, 161},
    /*   5 */ {0,                                0,   0, 141},
    /*   6 */ {0,                                0,   0, 142},
    /*   7 */ {0,                                0,   0, 143},
    /*   8 */ {0,                                0,   0, 144},
    /*   9 */ {0,                                0,   0, 145},
    /*  10 */ {0,                                0,   0, 146},
    /*  11 */ {0,                                0,   0, 147},
    /*  12 */ {0,                                0,   0, 148},
    /*  13 */ {0,                                0,   0, 149},
    /*  14 */ {0,                                0,   0, 150},
    /*  15 */ {0,                                0,   0, 151},
    /*  16 */ {0,                                0,   0, 152},
    /*  17 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_GETCWD_X, 113),  // getcwd
    /*  18 */ {0,                                0,   0, 365},
    /*  19 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_EVENTFD2_X, 226),  // eventfd2
    /*  20 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_EPOLL_CREATE1_X, 227),  // epoll_create1
    /*  21 */ {0,                                0,   0, 166},
    /*  22 */ {0,                                0,   0, 218},
    /*  23 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_DUP_X, 29),  // dup
    /*  24 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_DUP3_X, 228),  // dup3
    /*  25 */ routed_call(UF_USED, EVT_FCNTL_X, 35),  // fcntl
    /*  26 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_INOTIFY_INIT1_X, 230),  // inotify_init1
    /*  27 */ {0,                                0,   0, 195},
    /*  28 */ {0,                                0,   0, 196},
    /*  29 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_IOCTL_X, 34),  // ioctl
    /*  30 */ {0,                                0,   0, 192},
    /*  31 */ {0,                                0,   0, 193},
    /*  32 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_FLOCK_X, 85),  // flock
    /*  33 */ routed_call(UF_USED, EVT_MKNODAT_X, 199),  // mknodat
    /*  34 */ routed_call(UF_USED, EVT_MKDIRAT_X, 198),  // mkdirat
    /*  35 */ routed_call(UF_USED, EVT_UNLINKAT_X, 202),  // unlinkat
    /*  36 */ routed_call(UF_USED, EVT_SYMLINKAT_X, 205),  // symlinkat
    /*  37 */ routed_call(UF_USED, EVT_LINKAT_X, 204),  // linkat
    /*  38 */ routed_call(UF_USED, EVT_RENAMEAT_X, 203),  // renameat
    /*  39 */ routed_call(UF_USED, EVT_UMOUNT2_X, 323),  // umount2
    /*  40 */ routed_call(UF_USED, EVT_MOUNT_X, 17),  // mount
    /*  41 */ {0,                                0,   0, 137},
    /*  42 */ {0,                                0,   0, 378},
    /*  43 */ {0,                                0,   0,  62},
    /*  44 */ {0,                                0,   0,  63},
    /*  45 */ {0,                                0,   0,  57},
    /*  46 */ {0,                                0,   0,  58},
    /*  47 */ {0,                                0,   0, 299},
    /*  48 */ {0,                                0,   0, 208},
    /*  49 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_CHDIR_X, 10),  // chdir
    /*  50 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_FCHDIR_X, 80),  // fchdir
    /*  51 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_CHROOT_X, 38),  // chroot
    /*  52 */ routed_call(UF_USED, EVT_FCHMOD_X, 59),  // fchmod
    /*  53 */ routed_call(UF_USED, EVT_FCHMODAT_X, 207),  // fchmodat
    /*  54 */ routed_call(UF_USED, EVT_FCHOWNAT_X, 200),  // fchownat
    /*  55 */ routed_call(UF_USED, EVT_FCHOWN_X, 127),  // fchown
    /*  56 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_OPENAT_X, 197),  // openat
    /*  57 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_CLOSE_X, 6),  // close
    /*  58 */ {0,                                0,   0,  68},
    /*  59 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_PIPE2_X, 229),  // pipe2
    /*  60 */ routed_call(UF_USED, EVT_QUOTACTL_X, 78),  // quotactl
    /*  61 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_GETDENTS64_X, 240),  // getdents64
    /*  62 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_LSEEK_X, 15),  // lseek
    /*  63 */ routed_call(UF_USED, EVT_READ_X, 3),  // read
    /*  64 */ routed_call(UF_USED, EVT_WRITE_X, 4),  // write
    /*  65 */ routed_call(UF_USED, EVT_READV_X, 87),  // readv
    /*  66 */ routed_call(UF_USED, EVT_WRITEV_X, 88),  // writev
    /*  67 */ routed_call(UF_USED, EVT_PREAD_X, 294),  // pread
    /*  68 */ routed_call(UF_USED, EVT_PWRITE_X, 295),  // pwrite
    /*  69 */ routed_call(UF_USED, EVT_PREADV_X, 231),  // preadv
    /*  70 */ routed_call(UF_USED, EVT_PWRITEV_X, 232),  // pwritev
    /*  71 */ routed_call(UF_USED, EVT_SENDFILE_X, 116),  // sendfile
    /*  72 */ {0,                                0,   0, 209},
    /*  73 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_PPOLL_X, 210),  // ppoll
    /*  74 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_SIGNALFD4_X, 225),  // signalfd4
    /*  75 */ {0,                                0,   0, 216},
    /*  76 */ routed_call(UF_USED, EVT_SPLICE_X, 214),  // splice
    /*  77 */ {0,                                0,   0, 215},
    /*  78 */ {0,                                0,   0, 206},
    /*  79 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_NEWFSTATAT_X, 300),  // newfstatat
    /*  80 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_FSTAT_X, 20),  // fstat
    /*  81 */ {0,                                0,   0,  24},
    /*  82 */ {0,                                0,   0,  72},
    /*  83 */ {0,                                0,   0,  90},
    /*  84 */ {0,                                0,   0, 388},
    /*  85 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_TIMERFD_CREATE_X, 221),  // timerfd_create
    /*  86 */ {0,                                0,   0, 223},
    /*  87 */ {0,                                0,   0, 224},
    /*  88 */ {0,                                0,   0, 219},
    /*  89 */ {0,                                0,   0,  33},
    /*  90 */ {0,                                0,   0, 114},
    /*  91 */ routed_call(UF_USED, EVT_CAPSET_X, 115),  // capset
    /*  92 */ {0,                                0,   0,  82},
    /*  93 */ {0,                                0,   0,   2},
    /*  94 */ {0,                                0,   0, 164},
    /*  95 */ {0,                                0,   0, 188},
    /*  96 */ {0,                                0,   0, 169},
    /*  97 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_UNSHARE_X, 211),  // unshare
    /*  98 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_FUTEX_X, 154),  // futex
    /*  99 */ {0,                                0,   0, 212},
    /* 100 */ {0,                                0,   0, 213},
    /* 101 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_NANOSLEEP_X, 103),  // nanosleep
    /* 102 */ {0,                                0,   0,  66},
    /* 103 */ {0,                                0,   0,  65},
    /* 104 */ {0,                                0,   0, 187},
    /* 105 */ routed_call(UF_USED, EVT_INIT_MODULE_X, 76),  // init_module
    /* 106 */ routed_call(UF_USED, EVT_DELETE_MODULE_X, 77),  // delete_module
    /* 107 */ {0,                                0,   0, 170},
    /* 108 */ {0,                                0,   0, 172},
    /* 109 */ {0,                                0,   0, 173},
    /* 110 */ {0,                                0,   0, 171},
    /* 111 */ {0,                                0,   0, 174},
    /* 112 */ {0,                                0,   0, 175},
    /* 113 */ {0,                                0,   0, 176},
    /* 114 */ {0,                                0,   0, 177},
    /* 115 */ {0,                                0,   0, 178},
    /* 116 */ {0,                                0,   0,  64},
    /* 117 */ routed_call(UF_USED, EVT_PTRACE_X, 18),  // ptrace
    /* 118 */ {0,                                0,   0,  95},
    /* 119 */ {0,                                0,   0,  97},
    /* 120 */ {0,                                0,   0,  98},
    /* 121 */ {0,                                0,   0,  96},
    /* 122 */ {0,                                0,   0, 155},
    /* 123 */ {0,                                0,   0, 156},
    /* 124 */ {0,                                0,   0,  99},
    /* 125 */ {0,                                0,   0, 100},
    /* 126 */ {0,                                0,   0, 101},
    /* 127 */ {0,                                0,   0, 102},
    /* 128 */ {0,                                0,   0,   1},
    /* 129 */ routed_call(UF_USED, EVT_KILL_X, 25),  // kill
    /* 130 */ routed_call(UF_USED, EVT_TKILL_X, 153),  // tkill
    /* 131 */ routed_call(UF_USED, EVT_TGKILL_X, 179),  // tgkill
    /* 132 */ {0,                                0,   0, 317},
    /* 133 */ {0,                                0,   0, 112},
    /* 134 */ {0,                                0,   0, 107},
    /* 135 */ {0,                                0,   0, 108},
    /* 136 */ {0,                                0,   0, 109},
    /* 137 */ {0,                                0,   0, 110},
    /* 138 */ {0,                                0,   0, 111},
    /* 139 */ {0,                                0,   0, 298},
    /* 140 */ {0,                                0,   0,  61},
    /* 141 */ {0,                                0,   0,  60},
    /* 142 */ {0,                                0,   0,  54},
    /* 143 */ routed_call(UF_USED, EVT_SETREGID_X, 124),  // setregid
    /* 144 */ routed_call(UF_USED, EVT_SETGID_X, 134),  // setgid
    /* 145 */ routed_call(UF_USED, EVT_SETREUID_X, 123),  // setreuid
    /* 146 */ routed_call(UF_USED, EVT_SETUID_X, 133),  // setuid
    /* 147 */ routed_call(UF_USED, EVT_SETRESUID_X, 128),  // setresuid
    /* 148 */ routed_call(UF_USED, EVT_GETRESUID_X, 129),  // getresuid
    /* 149 */ routed_call(UF_USED, EVT_SETRESGID_X, 130),  // setresgid
    /* 150 */ routed_call(UF_USED, EVT_GETRESGID_X, 131),  // getresgid
    /* 151 */ {0,                                0,   0, 135},
    /* 152 */ {0,                                0,   0, 136},
    /* 153 */ {0,                                0,   0,  31},
    /* 154 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_SETPGID_X, 36),  // setpgid
    /* 155 */ {0,                                0,   0,  79},
    /* 156 */ {0,                                0,   0,  89},
    /* 157 */ routed_call(UF_USED, EVT_SETSID_X, 43),  // setsid
    /* 158 */ {0,                                0,   0, 125},
    /* 159 */ {0,                                0,   0, 126},
    /* 160 */ {0,                                0,   0,  67},
    /* 161 */ {0,                                0,   0,  44},
    /* 162 */ {0,                                0,   0,  73},
    /* 163 */ routed_call(UF_USED, EVT_GETRLIMIT_X, 117),  // getrlimit
    /* 164 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_SETRLIMIT_X, 45),  // setrlimit
    /* 165 */ {0,                                0,   0,  46},
    /* 166 */ {0,                                0,   0,  37},
    /* 167 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_PRCTL_X, 106),  // prctl
    /* 168 */ {0,                                0,   0, 217},
    /* 169 */ {0,                                0,   0,  47},
    /* 170 */ {0,                                0,   0,  48},
    /* 171 */ {0,                                0,   0,  74},
    /* 172 */ {0,                                0,   0,  16},
    /* 173 */ {0,                                0,   0,  41},
    /* 174 */ routed_call(UF_USED, EVT_GETUID_X, 119),  // getuid
    /* 175 */ routed_call(UF_USED, EVT_GETEUID_X, 121),  // geteuid
    /* 176 */ routed_call(UF_USED, EVT_GETGID_X, 120),  // getgid
    /* 177 */ routed_call(UF_USED, EVT_GETEGID_X, 122),  // getegid
    /* 178 */ {0,                                0,   0, 140},
    /* 179 */ {0,                                0,   0,  71},
    /* 180 */ {0,                                0,   0, 181},
    /* 181 */ {0,                                0,   0, 182},
    /* 182 */ {0,                                0,   0, 183},
    /* 183 */ {0,                                0,   0, 184},
    /* 184 */ {0,                                0,   0, 185},
    /* 185 */ {0,                                0,   0, 186},
    /* 186 */ {0,                                0,   0, 264},
    /* 187 */ {0,                                0,   0, 265},
    /* 188 */ {0,                                0,   0, 263},
    /* 189 */ {0,                                0,   0, 262},
    /* 190 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_SEMGET_X, 260),  // semget
    /* 191 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_SEMCTL_X, 261),  // semctl
    /* 192 */ {0,                                0,   0, 371},
    /* 193 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_SEMOP_X, 259),  // semop
    /* 194 */ {0,                                0,   0, 267},
    /* 195 */ {0,                                0,   0, 268},
    /* 196 */ {0,                                0,   0, 297},
    /* 197 */ {0,                                0,   0, 266},
    /* 198 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_SOCKET_X, 241),  // socket
    /* 199 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_SOCKETPAIR_X, 248),  // socketpair
    /* 200 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_BIND_X, 242),  // bind
    /* 201 */ routed_call(UF_USED, EVT_LISTEN_X, 244),  // listen
    /* 202 */ routed_call(UF_USED, EVT_ACCEPT_X, 245),  // accept
    /* 203 */ routed_call(UF_USED, EVT_CONNECT_X, 243),  // connect
    /* 204 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_GETSOCKNAME_X, 246),  // getsockname
    /* 205 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_GETPEERNAME_X, 247),  // getpeername
    /* 206 */ routed_call(UF_USED, EVT_SENDTO_X, 249),  // sendto
    /* 207 */ routed_call(UF_USED, EVT_RECVFROM_X, 250),  // recvfrom
    /* 208 */ routed_call(UF_USED, EVT_SETSOCKOPT_X, 252),  // setsockopt
    /* 209 */ routed_call(UF_USED, EVT_GETSOCKOPT_X, 253),  // getsockopt
    /* 210 */ routed_call(UF_USED, EVT_SHUTDOWN_X, 251),  // shutdown
    /* 211 */ routed_call(UF_USED, EVT_SENDMSG_X, 254),  // sendmsg
    /* 212 */ routed_call(UF_USED, EVT_RECVMSG_X, 256),  // recvmsg
    /* 213 */ {0,                                0,   0, 373},
    /* 214 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_BRK_X, 32),  // brk
    /* 215 */ routed_call(UF_USED | UF_DROPPING_DISCARD, EVT_MUNMAP_X, 56),  // munmap
    /* 216 */ {0,                                0,   0, 104},
    /* 217 */ {0,                                0,   0, 189},
    /* 218 */ {0,                                0,   0, 190},
    /* 219 */ routed_call(UF_USED, EVT_KEYCTL_X, 191),  // keyctl
    /* 220 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_CLONE_X, 327),  // clone
    /* 221 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_EXECVE_X, 324),  // execve
    /* 222 */ routed_call(UF_USED, EVT_MMAP_X, 55),  // mmap
    /* 223 */ {0,                                0,   0, 319},
    /* 224 */ {0,                                0,   0,  53},
    /* 225 */ {0,                                0,   0,  70},
    /* 226 */ routed_call(UF_USED, EVT_MPROTECT_X, 75),  // mprotect
    /* 227 */ {0,                                0,   0,  86},
    /* 228 */ routed_call(UF_USED, EVT_MLOCK_X, 91),  // mlock
    /* 229 */ routed_call(UF_USED, EVT_MUNLOCK_X, 92),  // munlock
    /* 230 */ routed_call(UF_USED, EVT_MLOCKALL_X, 93),  // mlockall
    /* 231 */ routed_call(UF_USED, EVT_MUNLOCKALL_X, 94),  // munlockall
    /* 232 */ {0,                                0,   0, 138},
    /* 233 */ {0,                                0,   0, 139},
    /* 234 */ {0,                                0,   0, 168},
    /* 235 */ {0,                                0,   0, 363},
    /* 236 */ {0,                                0,   0, 387},
    /* 237 */ {0,                                0,   0, 368},
    /* 238 */ {0,                                0,   0, 357},
    /* 239 */ {0,                                0,   0, 358},
    /* 240 */ {0,                                0,   0, 233},
    /* 241 */ {0,                                0,   0, 234},
    /* 242 */ routed_call(UF_USED, EVT_ACCEPT4_X, 258),  // accept4
    /* 243 */ routed_call(UF_USED, EVT_RECVMMSG_X, 257),  // recvmmsg
    /* 244 */ {0,                                0,   0,   0},
    /* 245 */ {0,                                0,   0,   0},
    /* 246 */ {0,                                0,   0,   0},
    /* 247 */ {0,                                0,   0,   0},
    /* 248 */ {0,                                0,   0,   0},
    /* 249 */ {0,                                0,   0,   0},
    /* 250 */ {0,                                0,   0,   0},
    /* 251 */ {0,                                0,   0,   0},
    /* 252 */ {0,                                0,   0,   0},
    /* 253 */ {0,                                0,   0,   0},
    /* 254 */ {0,                                0,   0,   0},
    /* 255 */ {0,                                0,   0,   0},
    /* 256 */ {0,                                0,   0,   0},
    /* 257 */ {0,                                0,   0,   0},
    /* 258 */ {0,                                0,   0,   0},
    /* 259 */ {0,                                0,   0,   0},
    /* 260 */ {0,                                0,   0,  69},
    /* 261 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_PRLIMIT_X, 236),  // prlimit
    /* 262 */ {0,                                0,   0, 235},
    /* 263 */ {0,                                0,   0, 393},
    /* 264 */ {0,                                0,   0, 376},
    /* 265 */ routed_call(UF_USED, EVT_OPEN_BY_HANDLE_AT_X, 329),  // open_by_handle_at
    /* 266 */ {0,                                0,   0, 237},
    /* 267 */ {0,                                0,   0, 238},
    /* 268 */ routed_call(UF_USED, EVT_SETNS_X, 239),  // setns
    /* 269 */ routed_call(UF_USED, EVT_SENDMMSG_X, 255),  // sendmmsg
    /* 270 */ routed_call(UF_USED, EVT_PROCESS_VM_READV_X, 301),  // process_vm_readv
    /* 271 */ routed_call(UF_USED, EVT_PROCESS_VM_WRITEV_X, 302),  // process_vm_writev
    /* 272 */ {0,                                0,   0, 361},
    /* 273 */ routed_call(UF_USED, EVT_FINIT_MODULE_X, 314),  // finit_module
    /* 274 */ {0,                                0,   0, 362},
    /* 275 */ {0,                                0,   0, 383},
    /* 276 */ routed_call(UF_USED, EVT_RENAMEAT2_X, 320),  // renameat2
    /* 277 */ routed_call(UF_USED, EVT_SECCOMP_X, 316),  // seccomp
    /* 278 */ {0,                                0,   0, 318},
    /* 279 */ routed_call(UF_USED, EVT_MEMFD_CREATE_X, 342),  // memfd_create
    /* 280 */ routed_call(UF_USED, EVT_BPF_X, 315),  // bpf
    /* 281 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_EXECVEAT_X, 325),  // execveat
    /* 282 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_USERFAULTFD_X, 321),  // userfaultfd
    /* 283 */ {0,                                0,   0, 390},
    /* 284 */ routed_call(UF_USED, EVT_MLOCK2_X, 333),  // mlock2
    /* 285 */ routed_call(UF_USED, EVT_COPY_FILE_RANGE_X, 326),  // copy_file_range
    /* 286 */ {0,                                0,   0, 359},
    /* 287 */ {0,                                0,   0, 360},
    /* 288 */ {0,                                0,   0, 350},
    /* 289 */ {0,                                0,   0, 349},
    /* 290 */ {0,                                0,   0, 351},
    /* 291 */ {0,                                0,   0, 367},
    /* 292 */ {0,                                0,   0, 369},
    /* 293 */ {0,                                0,   0, 380},
    /* 294 */ {0,                                0,   0, 345},
    /* 295 */ {0,                                0,   0,   0},
    /* 296 */ {0,                                0,   0,   0},
    /* 297 */ {0,                                0,   0,   0},
    /* 298 */ {0,                                0,   0,   0},
    /* 299 */ {0,                                0,   0,   0},
    /* 300 */ {0,                                0,   0,   0},
    /* 301 */ {0,                                0,   0,   0},
    /* 302 */ {0,                                0,   0,   0},
    /* 303 */ {0,                                0,   0,   0},
    /* 304 */ {0,                                0,   0,   0},
    /* 305 */ {0,                                0,   0,   0},
    /* 306 */ {0,                                0,   0,   0},
    /* 307 */ {0,                                0,   0,   0},
    /* 308 */ {0,                                0,   0,   0},
    /* 309 */ {0,                                0,   0,   0},
    /* 310 */ {0,                                0,   0,   0},
    /* 311 */ {0,                                0,   0,   0},
    /* 312 */ {0,                                0,   0,   0},
    /* 313 */ {0,                                0,   0,   0},
    /* 314 */ {0,                                0,   0,   0},
    /* 315 */ {0,                                0,   0,   0},
    /* 316 */ {0,                                0,   0,   0},
    /* 317 */ {0,                                0,   0,   0},
    /* 318 */ {0,                                0,   0,   0},
    /* 319 */ {0,                                0,   0,   0},
    /* 320 */ {0,                                0,   0,   0},
    /* 321 */ {0,                                0,   0,   0},
    /* 322 */ {0,                                0,   0,   0},
    /* 323 */ {0,                                0,   0,   0},
    /* 324 */ {0,                                0,   0,   0},
    /* 325 */ {0,                                0,   0,   0},
    /* 326 */ {0,                                0,   0,   0},
    /* 327 */ {0,                                0,   0,   0},
    /* 328 */ {0,                                0,   0,   0},
    /* 329 */ {0,                                0,   0,   0},
    /* 330 */ {0,                                0,   0,   0},
    /* 331 */ {0,                                0,   0,   0},
    /* 332 */ {0,                                0,   0,   0},
    /* 333 */ {0,                                0,   0,   0},
    /* 334 */ {0,                                0,   0,   0},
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
    /* 424 */ {0,                                0,   0, 348},
    /* 425 */ routed_call(UF_USED, EVT_IO_URING_SETUP_X, 330),  // io_uring_setup
    /* 426 */ routed_call(UF_USED, EVT_IO_URING_ENTER_X, 331),  // io_uring_enter
    /* 427 */ routed_call(UF_USED, EVT_IO_URING_REGISTER_X, 332),  // io_uring_register
    /* 428 */ {0,                                0,   0, 339},
    /* 429 */ {0,                                0,   0, 340},
    /* 430 */ {0,                                0,   0, 338},
    /* 431 */ routed_call(UF_USED, EVT_FSCONFIG_X, 335),  // fsconfig
    /* 432 */ {0,                                0,   0, 337},
    /* 433 */ {0,                                0,   0, 336},
    /* 434 */ routed_call(UF_USED, EVT_PIDFD_OPEN_X, 347),  // pidfd_open
    /* 435 */ routed_call(UF_USED | UF_SAMPLING_EXEMPT, EVT_CLONE3_X, 328),  // clone3
    /* 436 */ {0,                                0,   0,   0},
    /* 437 */ {0,                                0,   0,   0},
    /* 438 */ {0,                                0,   0,   0},
    /* 439 */ {0,                                0,   0,   0},
    /* 440 */ {0,                                0,   0,   0},
    /* 441 */ {0,                                0,   0,   0},
    /* 442 */ {0,                                0,   0,   0},
    /* 443 */ {0,                                0,   0,   0},
    /* 444 */ {0,                                0,   0,   0},
    /* 445 */ {0,                                0,   0,   0},
    /* 446 */ {0,                                0,   0,   0},
    /* 447 */ {0,                                0,   0,   0},
    /* 448 */ {0,                                0,   0,   0},
    /* 449 */ {0,                                0,   0,   0},
    /* 450 */ {0,                                0,   0,   0},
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

// The checks that hold for a routing table of either target; each target's
// file asserts them of its own.
namespace route_checks {

using table = syscall_route[SYSCALL_TABLE_SIZE];

// Result of count(): how the table's entries divide into three kinds that don't overlap. The
// default values keep it usable inside a constexpr function, where c is declared without an
// initializer. The AArch64 table gives 124 routed, 167 coded and 221 empty, and
// schema/syscall_table.cpp asserts these figures, so routing one more call means changing them
// there too.
struct census {
  // Entries with UF_USED set, whatever portable code they hold. Routed entries have a portable
  // code as well, for instance 113 for getcwd, but they are counted here and not under coded, so
  // the number of calls that have a code is the sum of both fields.
  size_t routed = 0;
  size_t coded = 0;  // not routed, with a portable code
  // Numbers with all four fields 0. In the AArch64 table these are 244 to 259, 295 to 423 and 436
  // to 511, which is 16 + 129 + 76 = 221 entries.
  size_t empty = 0;
};

// Takes the array by reference, so its length is part of the parameter's type: an array of another
// size doesn't compile, and the loop needs no separate count. The function is constexpr so that a
// target's file can store the result in a constant and assert on it, which makes a wrong table
// stop the build before anything runs.
constexpr census count(const table& t) {
  // Starts with all three counters at 0 through the default values in census. Without those, the
  // increments below would read indeterminate values, which a constant expression may not do.
  census c;
  // Puts each entry under at most one counter, and the order of the tests decides which. Entry 17
  // has UF_USED and is routed, although its code 113 would also fit the second test. Entry 0 has
  // no flags and code 159, so it is coded. Entry 244 is zero throughout, so it is empty.
  for (const syscall_route& r : t) {
    // UF_USED has to be tested before the code, because a routed call has both. With the two tests
    // swapped, getcwd and the other routed calls would be counted as coded, and the asserted
    // figures would no longer hold.
    if (r.flags & UF_USED)
      ++c.routed;
    else if (r.sc_code != 0)
      ++c.coded;
    else if (r.enter_event == 0 && r.exit_event == 0 && r.flags == 0)
      ++c.empty;
  }
  // The three counters can add up to less than the size of the table. An entry that lacks UF_USED
  // and has code 0, but still has a stray flag or event number, falls through all the tests and is
  // counted nowhere. The caller finds it by asserting that the sum equals SYSCALL_TABLE_SIZE: for
  // AArch64, 124 + 167 + 221 = 512. A stray event beside a non-zero code is still counted as
  // coded, and well_formed is what rejects that one.
  return c;
}

// Known flag sets only (never sampling-exempt and discarded at once); a
// routed entry names an even enter code and the odd exit code after it, both
// inside the event table; an unrouted one names no event and carries no flags.
constexpr bool well_formed(const table& t) {
  // Judges each entry by itself and stops at the first one that breaks a rule. The result is a
  // plain bool, so a failed assertion says that some entry is wrong but not which. The portable
  // code isn't looked at here: codes_are_unique compares codes between entries, and names_cover
  // ties them to names.
  for (const syscall_route& r : t) {
    // Compares the whole flag word and not single bits, so exactly four values pass: none, UF_USED
    // alone, and UF_USED with one of the two drop flags. A drop flag without UF_USED fails, and so
    // do both drop flags together, since they ask for opposite treatment. A newly introduced flag
    // also fails until its permitted combinations are added to this list.
    if (r.flags != 0 && r.flags != UF_USED && r.flags != (UF_USED | UF_SAMPLING_EXEMPT) &&
        r.flags != (UF_USED | UF_DROPPING_DISCARD))
      return false;
    // Once the test above has passed, the flags are either 0 or one of three values that include
    // UF_USED, so this one bit separates routed entries from unrouted ones completely. Each side
    // then has its own rule for the event numbers.
    if (r.flags & UF_USED) {
      // Rows of the table name only the exit event, so this is where the enter code that goes with
      // it is checked. As an example, enter 306 with exit 307 has the right shape, 307 with 308
      // fails because the enter code is odd, and 306 with 309 fails because the two aren't
      // neighbours. Only the exit code is compared with PPM_EVENT_MAX: the enter code is one less,
      // so it is inside the event table whenever the exit code is.
      if (r.enter_event % 2 != 0 || r.exit_event != r.enter_event + 1 || r.exit_event >= PPM_EVENT_MAX)
        return false;
    } else if (r.flags != 0 || r.enter_event != 0 || r.exit_event != 0) {
      // For an unrouted entry the portable code is the only field that may be non-zero. Entry 0,
      // {0, 0, 0, 159}, passes, and so does an entry of four zeros. Clearing the flags of a routed
      // call while leaving its event numbers in place would end up here, so a call has to be taken
      // out of routing as a whole, with its code kept in the last field.
      return false;
    }
  }
  // Reached only when all entries have passed. It says nothing about how many calls are routed,
  // and a table of nothing but zeros would be well formed too, which is why the target's file
  // asserts the census figures alongside it.
  return true;
}

// Every non-zero portable code is used once.
constexpr bool codes_are_unique(const table& t) {
  // Compares each pair of entries once: j starts at i + 1, so an entry is not compared with
  // itself, which would report every non-zero code as a duplicate. For 512 entries that is 512 *
  // 511 / 2 = 130816 pairs. They are evaluated while compiling, where compilers limit the work
  // spent on one constant expression, so a larger table raises that cost with the square of its
  // size.
  for (size_t i = 0; i < SYSCALL_TABLE_SIZE; ++i)
    for (size_t j = i + 1; j < SYSCALL_TABLE_SIZE; ++j)
      if (t[i].sc_code != 0 && t[i].sc_code == t[j].sc_code) return false;
  // Code 0 stands for having no code and may repeat, as it does in entries 244 and 245. Testing
  // only t[i] for zero is enough, because an equal t[j] is then non-zero as well. Routed and
  // unrouted entries share one set of codes: entry 17 uses 113 for getcwd, so an unrouted entry
  // given 113 would make the function return false.
  return true;
}

// The names ascend, stay below the table's size and name every number the
// table routes or gives a code; with exactly, they name no other number.
constexpr bool names_cover(const table& t, const name_value* names, bool exactly) {
  // Position in names, which is walked side by side with the table in a single pass. It moves
  // forward only when the current name belongs to the current number, so k is also the count of
  // names matched so far. The list has to end with an entry whose name is null, because no length
  // is passed and that entry is what stops the walk.
  size_t k = 0;
  // Goes through all the numbers, including empty ones, since a name might wrongly sit on one. For
  // AArch64, numbers 0 to 243 are all known, so k is 244 when nr reaches 244. The numbers 244 to
  // 259 are empty, and k stays there until nr is 260, which has code 69: names[244] must therefore
  // have the value 260. In the same way names[279] must have the value 424, after the gap from 295
  // to 423.
  for (uint32_t nr = 0; nr < SYSCALL_TABLE_SIZE; ++nr) {
    // Either field makes a number known. Unrouted calls have flags 0 and are recognized by their
    // code, as number 0 is by 159. A routed call is recognized by its flags, so it would need a
    // name even if its portable code were 0.
    const bool known = t[nr].flags != 0 || t[nr].sc_code != 0;
    // The null test comes first so that the value of the end marker is not taken for a system-call
    // number. If the marker's value were 0, for example, it could otherwise pass for a name of
    // call 0. At the marker named is false, so k stops there and doesn't run past the end of the
    // list.
    const bool named = names[k].name && names[k].value == nr;
    // Reads as known ? !named : (named && exactly). A known number without a name fails in either
    // mode. An empty number with a name fails only when exactly is set; otherwise the extra name
    // is accepted and the walk goes on. Suppose the list had a name for 244, which the AArch64
    // table leaves empty: with exactly true the function returns false there, with exactly false
    // it steps past that name and next expects 260.
    if (known ? !named : named && exactly) return false;
    // Adds 1 when the name was used and 0 when it wasn't, by the conversion of bool to an integer.
    // At most one name is consumed for each number, so a second name with the same value stays in
    // place: nr has moved on and can't match it again, and k remains stuck on it.
    k += named;
  }
  // True only if the walk has consumed the whole list. This is what catches names that no number
  // could match: one with a value of 512 or more, a duplicate, or one that is out of order. With
  // the values 5, 3 at the end of a list, for example, 5 is matched at nr 5, and 3 is then behind
  // the walk and left over. For the AArch64 table the walk matches 124 + 167 = 291 names, so
  // names[291] has to be the end marker.
  return names[k].name == nullptr;
}

}  // namespace route_checks

// A C array takes no computed initializer: ZERKA_ROUTE_ENTRIES(t) spells out
// the entries of the table t (anything indexed by system-call number), for
// the arrays the targets' files define.
#define ZERKA_ROUTES_4(t, n) t[n], t[n + 1], t[n + 2], t[n + 3]
// Expands to eight groups of four, at offsets 0, 4 and so on up to 28, which gives the entries
// t[n] to t[n + 31]. The argument n is pasted in without parentheses, so it has to be a constant
// or a sum: nested calls then build indexes such as t[0 + 32 + 4 + 1], which is t[37]. An operator
// that binds more loosely than + would group differently and pick the wrong entries.
#define ZERKA_ROUTES_32(t, n)                                                                       \
  ZERKA_ROUTES_4(t, n), ZERKA_ROUTES_4(t, n + 4), ZERKA_ROUTES_4(t, n + 8), ZERKA_ROUTES_4(t, n + 12), \
      ZERKA_ROUTES_4(t, n + 16), ZERKA_ROUTES_4(t, n + 20), ZERKA_ROUTES_4(t, n + 24), ZERKA_ROUTES_4(t, n + 28)
// Eight groups of 32, with offsets from 0 to 224 in steps of 32, give the entries t[n] to t[n +
// 255]. The offsets have to follow each other without a gap or a swap: the result fills an array
// by position, so two exchanged groups would give 64 system calls the entries of other numbers,
// and the code would still compile.
#define ZERKA_ROUTES_256(t, n)                                                                           \
  ZERKA_ROUTES_32(t, n), ZERKA_ROUTES_32(t, n + 32), ZERKA_ROUTES_32(t, n + 64), ZERKA_ROUTES_32(t, n + 96), \
      ZERKA_ROUTES_32(t, n + 128), ZERKA_ROUTES_32(t, n + 160), ZERKA_ROUTES_32(t, n + 192),                 \
      ZERKA_ROUTES_32(t, n + 224)
// Two halves of 256 make the full table. The last entry comes from n = 256, plus 224 in the macro
// for 256, plus 28 in the macro for 32, plus 3 in the macro for four: 256 + 224 + 28 + 3 = 511.
// The expansion has neither braces nor a final comma, so the user writes them around it, as
// g_syscall_table does. The argument t is repeated 512 times and should be a plain name or another
// expression without side effects; for a constexpr array it must be usable in constant
// expressions.
#define ZERKA_ROUTE_ENTRIES(t) ZERKA_ROUTES_256(t, 0), ZERKA_ROUTES_256(t, 256)
// Guards the macros against a change of the table's size. A smaller array would refuse the surplus
// initializers by itself, but a larger one would compile: with 600 entries, numbers 512 to 599
// would silently be zero-initialized and look like empty ones, even if the source table had routes
// there. Whoever changes the size has to extend ZERKA_ROUTE_ENTRIES first and then this number.
static_assert(SYSCALL_TABLE_SIZE == 512, "ZERKA_ROUTE_ENTRIES spells out 512 entries");
