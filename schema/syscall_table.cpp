// The system-call routing table: for every AArch64 system-call number, the
// pair of events it is recorded as (if routed), its drop flags, and the
// portable code the generic event carries. Checked at compile time below.
#include <cstddef>
#include <iterator>

#include "schema/event_schema.h"
#include "schema/value_names.h"

// Defined constexpr so the invariants can be checked right here; readers see
// the plain extern declaration of event_schema.h.
//             flags                         enter exit code
constexpr syscall_route g_syscall_table[SYSCALL_TABLE_SIZE] = {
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
    /*  17 */ {UF_USED | UF_DROPPING_DISCARD,   92,  93, 113},  // getcwd
    /*  18 */ {0,                                0,   0, 365},
    /*  19 */ {UF_USED | UF_SAMPLING_EXEMPT,   396, 397, 226},  // eventfd2
    /*  20 */ {UF_USED | UF_SAMPLING_EXEMPT,   376, 377, 227},  // epoll_create1
    /*  21 */ {0,                                0,   0, 166},
    /*  22 */ {0,                                0,   0, 218},
    /*  23 */ {UF_USED | UF_SAMPLING_EXEMPT,   366, 367,  29},  // dup
    /*  24 */ {UF_USED | UF_SAMPLING_EXEMPT,   364, 365, 228},  // dup3
    /*  25 */ {UF_USED,                        150, 151,  35},  // fcntl
    /*  26 */ {UF_USED | UF_SAMPLING_EXEMPT,   394, 395, 230},  // inotify_init1
    /*  27 */ {0,                                0,   0, 195},
    /*  28 */ {0,                                0,   0, 196},
    /*  29 */ {UF_USED | UF_DROPPING_DISCARD,  170, 171,  34},  // ioctl
    /*  30 */ {0,                                0,   0, 192},
    /*  31 */ {0,                                0,   0, 193},
    /*  32 */ {UF_USED | UF_DROPPING_DISCARD,  242, 243,  85},  // flock
    /*  33 */ {UF_USED,                        416, 417, 199},  // mknodat
    /*  34 */ {UF_USED,                        304, 305, 198},  // mkdirat
    /*  35 */ {UF_USED,                        302, 303, 202},  // unlinkat
    /*  36 */ {UF_USED,                        180, 181, 205},  // symlinkat
    /*  37 */ {UF_USED,                        310, 311, 204},  // linkat
    /*  38 */ {UF_USED,                        176, 177, 203},  // renameat
    /*  39 */ {UF_USED,                        390, 391, 323},  // umount2
    /*  40 */ {UF_USED,                        256, 257,  17},  // mount
    /*  41 */ {0,                                0,   0, 137},
    /*  42 */ {0,                                0,   0, 378},
    /*  43 */ {0,                                0,   0,  62},
    /*  44 */ {0,                                0,   0,  63},
    /*  45 */ {0,                                0,   0,  57},
    /*  46 */ {0,                                0,   0,  58},
    /*  47 */ {0,                                0,   0, 299},
    /*  48 */ {0,                                0,   0, 208},
    /*  49 */ {UF_USED | UF_SAMPLING_EXEMPT,    94,  95,  10},  // chdir
    /*  50 */ {UF_USED | UF_SAMPLING_EXEMPT,    96,  97,  80},  // fchdir
    /*  51 */ {UF_USED | UF_SAMPLING_EXEMPT,   266, 267,  38},  // chroot
    /*  52 */ {UF_USED,                        316, 317,  59},  // fchmod
    /*  53 */ {UF_USED,                        312, 313, 207},  // fchmodat
    /*  54 */ {UF_USED,                        384, 385, 200},  // fchownat
    /*  55 */ {UF_USED,                        382, 383, 127},  // fchown
    /*  56 */ {UF_USED | UF_SAMPLING_EXEMPT,   306, 307, 197},  // openat
    /*  57 */ {UF_USED | UF_SAMPLING_EXEMPT,     4,   5,   6},  // close
    /*  58 */ {0,                                0,   0,  68},
    /*  59 */ {UF_USED | UF_SAMPLING_EXEMPT,   392, 393, 229},  // pipe2
    /*  60 */ {UF_USED,                        190, 191,  78},  // quotactl
    /*  61 */ {UF_USED | UF_DROPPING_DISCARD,  238, 239, 240},  // getdents64
    /*  62 */ {UF_USED | UF_DROPPING_DISCARD,   86,  87,  15},  // lseek
    /*  63 */ {UF_USED,                          6,   7,   3},  // read
    /*  64 */ {UF_USED,                          8,   9,   4},  // write
    /*  65 */ {UF_USED,                        116, 117,  87},  // readv
    /*  66 */ {UF_USED,                        118, 119,  88},  // writev
    /*  67 */ {UF_USED,                        112, 113, 294},  // pread
    /*  68 */ {UF_USED,                        114, 115, 295},  // pwrite
    /*  69 */ {UF_USED,                        120, 121, 231},  // preadv
    /*  70 */ {UF_USED,                        122, 123, 232},  // pwritev
    /*  71 */ {UF_USED,                        188, 189, 116},  // sendfile
    /*  72 */ {0,                                0,   0, 209},
    /*  73 */ {UF_USED | UF_DROPPING_DISCARD,  254, 255, 210},  // ppoll
    /*  74 */ {UF_USED | UF_SAMPLING_EXEMPT,   398, 399, 225},  // signalfd4
    /*  75 */ {0,                                0,   0, 216},
    /*  76 */ {UF_USED,                        166, 167, 214},  // splice
    /*  77 */ {0,                                0,   0, 215},
    /*  78 */ {0,                                0,   0, 206},
    /*  79 */ {UF_USED | UF_DROPPING_DISCARD,  418, 419, 300},  // newfstatat
    /*  80 */ {UF_USED | UF_DROPPING_DISCARD,   70,  71,  20},  // fstat
    /*  81 */ {0,                                0,   0,  24},
    /*  82 */ {0,                                0,   0,  72},
    /*  83 */ {0,                                0,   0,  90},
    /*  84 */ {0,                                0,   0, 388},
    /*  85 */ {UF_USED | UF_SAMPLING_EXEMPT,   136, 137, 221},  // timerfd_create
    /*  86 */ {0,                                0,   0, 223},
    /*  87 */ {0,                                0,   0, 224},
    /*  88 */ {0,                                0,   0, 219},
    /*  89 */ {0,                                0,   0,  33},
    /*  90 */ {0,                                0,   0, 114},
    /*  91 */ {UF_USED,                        352, 353, 115},  // capset
    /*  92 */ {0,                                0,   0,  82},
    /*  93 */ {0,                                0,   0,   2},
    /*  94 */ {0,                                0,   0, 164},
    /*  95 */ {0,                                0,   0, 188},
    /*  96 */ {0,                                0,   0, 169},
    /*  97 */ {UF_USED | UF_DROPPING_DISCARD,  284, 285, 211},  // unshare
    /*  98 */ {UF_USED | UF_DROPPING_DISCARD,   64,  65, 154},  // futex
    /*  99 */ {0,                                0,   0, 212},
    /* 100 */ {0,                                0,   0, 213},
    /* 101 */ {UF_USED | UF_DROPPING_DISCARD,  134, 135, 103},  // nanosleep
    /* 102 */ {0,                                0,   0,  66},
    /* 103 */ {0,                                0,   0,  65},
    /* 104 */ {0,                                0,   0, 187},
    /* 105 */ {UF_USED,                        410, 411,  76},  // init_module
    /* 106 */ {UF_USED,                        424, 425,  77},  // delete_module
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
    /* 117 */ {UF_USED,                        168, 169,  18},  // ptrace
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
    /* 129 */ {UF_USED,                        128, 129,  25},  // kill
    /* 130 */ {UF_USED,                        130, 131, 153},  // tkill
    /* 131 */ {UF_USED,                        132, 133, 179},  // tgkill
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
    /* 143 */ {UF_USED,                        428, 429, 124},  // setregid
    /* 144 */ {UF_USED,                        200, 201, 134},  // setgid
    /* 145 */ {UF_USED,                        426, 427, 123},  // setreuid
    /* 146 */ {UF_USED,                        198, 199, 133},  // setuid
    /* 147 */ {UF_USED,                        192, 193, 128},  // setresuid
    /* 148 */ {UF_USED,                        210, 211, 129},  // getresuid
    /* 149 */ {UF_USED,                        194, 195, 130},  // setresgid
    /* 150 */ {UF_USED,                        212, 213, 131},  // getresgid
    /* 151 */ {0,                                0,   0, 135},
    /* 152 */ {0,                                0,   0, 136},
    /* 153 */ {0,                                0,   0,  31},
    /* 154 */ {UF_USED | UF_DROPPING_DISCARD,  294, 295,  36},  // setpgid
    /* 155 */ {0,                                0,   0,  79},
    /* 156 */ {0,                                0,   0,  89},
    /* 157 */ {UF_USED,                        274, 275,  43},  // setsid
    /* 158 */ {0,                                0,   0, 125},
    /* 159 */ {0,                                0,   0, 126},
    /* 160 */ {0,                                0,   0,  67},
    /* 161 */ {0,                                0,   0,  44},
    /* 162 */ {0,                                0,   0,  73},
    /* 163 */ {UF_USED,                        140, 141, 117},  // getrlimit
    /* 164 */ {UF_USED | UF_SAMPLING_EXEMPT,   142, 143,  45},  // setrlimit
    /* 165 */ {0,                                0,   0,  46},
    /* 166 */ {0,                                0,   0,  37},
    /* 167 */ {UF_USED | UF_SAMPLING_EXEMPT,   400, 401, 106},  // prctl
    /* 168 */ {0,                                0,   0, 217},
    /* 169 */ {0,                                0,   0,  47},
    /* 170 */ {0,                                0,   0,  48},
    /* 171 */ {0,                                0,   0,  74},
    /* 172 */ {0,                                0,   0,  16},
    /* 173 */ {0,                                0,   0,  41},
    /* 174 */ {UF_USED,                        202, 203, 119},  // getuid
    /* 175 */ {UF_USED,                        204, 205, 121},  // geteuid
    /* 176 */ {UF_USED,                        206, 207, 120},  // getgid
    /* 177 */ {UF_USED,                        208, 209, 122},  // getegid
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
    /* 190 */ {UF_USED | UF_DROPPING_DISCARD,  262, 263, 260},  // semget
    /* 191 */ {UF_USED | UF_DROPPING_DISCARD,  252, 253, 261},  // semctl
    /* 192 */ {0,                                0,   0, 371},
    /* 193 */ {UF_USED | UF_DROPPING_DISCARD,  250, 251, 259},  // semop
    /* 194 */ {0,                                0,   0, 267},
    /* 195 */ {0,                                0,   0, 268},
    /* 196 */ {0,                                0,   0, 297},
    /* 197 */ {0,                                0,   0, 266},
    /* 198 */ {UF_USED | UF_SAMPLING_EXEMPT,    18,  19, 241},  // socket
    /* 199 */ {UF_USED | UF_SAMPLING_EXEMPT,    42,  43, 248},  // socketpair
    /* 200 */ {UF_USED | UF_SAMPLING_EXEMPT,    20,  21, 242},  // bind
    /* 201 */ {UF_USED,                         24,  25, 244},  // listen
    /* 202 */ {UF_USED,                        246, 247, 245},  // accept
    /* 203 */ {UF_USED,                         22,  23, 243},  // connect
    /* 204 */ {UF_USED | UF_DROPPING_DISCARD,   38,  39, 246},  // getsockname
    /* 205 */ {UF_USED | UF_DROPPING_DISCARD,   40,  41, 247},  // getpeername
    /* 206 */ {UF_USED,                         30,  31, 249},  // sendto
    /* 207 */ {UF_USED,                         34,  35, 250},  // recvfrom
    /* 208 */ {UF_USED,                         44,  45, 252},  // setsockopt
    /* 209 */ {UF_USED,                         46,  47, 253},  // getsockopt
    /* 210 */ {UF_USED,                         36,  37, 251},  // shutdown
    /* 211 */ {UF_USED,                         48,  49, 254},  // sendmsg
    /* 212 */ {UF_USED,                         52,  53, 256},  // recvmsg
    /* 213 */ {0,                                0,   0, 373},
    /* 214 */ {UF_USED | UF_DROPPING_DISCARD,  158, 159,  32},  // brk
    /* 215 */ {UF_USED | UF_DROPPING_DISCARD,  164, 165,  56},  // munmap
    /* 216 */ {0,                                0,   0, 104},
    /* 217 */ {0,                                0,   0, 189},
    /* 218 */ {0,                                0,   0, 190},
    /* 219 */ {UF_USED,                        452, 453, 191},  // keyctl
    /* 220 */ {UF_USED | UF_SAMPLING_EXEMPT,   222, 223, 327},  // clone
    /* 221 */ {UF_USED | UF_SAMPLING_EXEMPT,   292, 293, 324},  // execve
    /* 222 */ {UF_USED,                        160, 161,  55},  // mmap
    /* 223 */ {0,                                0,   0, 319},
    /* 224 */ {0,                                0,   0,  53},
    /* 225 */ {0,                                0,   0,  70},
    /* 226 */ {UF_USED,                        328, 329,  75},  // mprotect
    /* 227 */ {0,                                0,   0,  86},
    /* 228 */ {UF_USED,                        344, 345,  91},  // mlock
    /* 229 */ {UF_USED,                        346, 347,  92},  // munlock
    /* 230 */ {UF_USED,                        348, 349,  93},  // mlockall
    /* 231 */ {UF_USED,                        350, 351,  94},  // munlockall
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
    /* 242 */ {UF_USED,                        388, 389, 258},  // accept4
    /* 243 */ {UF_USED,                         54,  55, 257},  // recvmmsg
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
    /* 261 */ {UF_USED | UF_SAMPLING_EXEMPT,   144, 145, 236},  // prlimit
    /* 262 */ {0,                                0,   0, 235},
    /* 263 */ {0,                                0,   0, 393},
    /* 264 */ {0,                                0,   0, 376},
    /* 265 */ {UF_USED,                        336, 337, 329},  // open_by_handle_at
    /* 266 */ {0,                                0,   0, 237},
    /* 267 */ {0,                                0,   0, 238},
    /* 268 */ {UF_USED,                        240, 241, 239},  // setns
    /* 269 */ {UF_USED,                         50,  51, 255},  // sendmmsg
    /* 270 */ {UF_USED,                        420, 421, 301},  // process_vm_readv
    /* 271 */ {UF_USED,                        422, 423, 302},  // process_vm_writev
    /* 272 */ {0,                                0,   0, 361},
    /* 273 */ {UF_USED,                        412, 413, 314},  // finit_module
    /* 274 */ {0,                                0,   0, 362},
    /* 275 */ {0,                                0,   0, 383},
    /* 276 */ {UF_USED,                        318, 319, 320},  // renameat2
    /* 277 */ {UF_USED,                        298, 299, 316},  // seccomp
    /* 278 */ {0,                                0,   0, 318},
    /* 279 */ {UF_USED,                        404, 405, 342},  // memfd_create
    /* 280 */ {UF_USED,                        368, 369, 315},  // bpf
    /* 281 */ {UF_USED | UF_SAMPLING_EXEMPT,   330, 331, 325},  // execveat
    /* 282 */ {UF_USED | UF_SAMPLING_EXEMPT,   320, 321, 321},  // userfaultfd
    /* 283 */ {0,                                0,   0, 390},
    /* 284 */ {UF_USED,                        370, 371, 333},  // mlock2
    /* 285 */ {UF_USED,                        332, 333, 326},  // copy_file_range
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
    /* 425 */ {UF_USED,                        338, 339, 330},  // io_uring_setup
    /* 426 */ {UF_USED,                        340, 341, 331},  // io_uring_enter
    /* 427 */ {UF_USED,                        342, 343, 332},  // io_uring_register
    /* 428 */ {0,                                0,   0, 339},
    /* 429 */ {0,                                0,   0, 340},
    /* 430 */ {0,                                0,   0, 338},
    /* 431 */ {UF_USED,                        372, 373, 335},  // fsconfig
    /* 432 */ {0,                                0,   0, 337},
    /* 433 */ {0,                                0,   0, 336},
    /* 434 */ {UF_USED,                        408, 409, 347},  // pidfd_open
    /* 435 */ {UF_USED | UF_SAMPLING_EXEMPT,   334, 335, 328},  // clone3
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

namespace {

// Tally of the routing table in three kinds that exclude each other. An entry that fits none of
// them is counted nowhere, and the check of the sum against SYSCALL_TABLE_SIZE below brings it to
// light. The zero defaults are needed: they start the counts from nothing and let count_routes
// declare its local tally without an initializer inside a constexpr function.
struct route_census {
  // Entries with UF_USED set, whether or not they have a portable code. Number 17 (getcwd) has
  // code 113 as well, yet it adds to this count alone.
  size_t routed = 0;
  // Number 0 is such an entry: its flags and both event codes are 0, and its code is 159.
  size_t coded = 0;  // not routed, with a portable code
  // Entries with all four fields zero, such as number 244. The table is declared with a fixed
  // size, so rows missing from the end of its initializer would be filled with zeros by the
  // language and be counted here.
  size_t empty = 0;
};

// Sorts every entry into one of the three counts in a single pass. It counts kinds and does not
// look at which number an entry stands at; the position of entries is the concern of
// names_cover_the_table and of the asserts on numbers 56 and 203.
constexpr route_census count_routes() {
  route_census c;
  for (const syscall_route& r : g_syscall_table) {
    // The order of the tests defines the kinds. UF_USED comes first, so a routed entry with a code
    // is not counted twice. The code comes next, so the last branch sees only unrouted entries
    // without one. That branch still tests the other three fields: a row with code 0 and a
    // leftover event code or drop flag but no UF_USED is added to no count, and the total then
    // falls short of the table size.
    if (r.flags & UF_USED)
      ++c.routed;
    else if (r.sc_code != 0)
      ++c.coded;
    else if (r.enter_event == 0 && r.exit_event == 0 && r.flags == 0)
      ++c.empty;
  }
  return c;
}

// Accepts exactly four flag values: none, UF_USED alone, and UF_USED with one of the two drop
// flags. Number 0 has none, number 25 (fcntl) has UF_USED alone, number 19 (eventfd2) adds
// UF_SAMPLING_EXEMPT and number 17 (getcwd) adds UF_DROPPING_DISCARD.
constexpr bool flags_are_known() {
  // Whole values are compared, not single bits. That also rejects a bit outside these three flags,
  // and a drop flag on an entry that lacks UF_USED. A new flag, or a new combination of the
  // present ones, has to be added to this condition before any row can use it.
  for (const syscall_route& r : g_syscall_table)
    if (r.flags != 0 && r.flags != UF_USED && r.flags != (UF_USED | UF_SAMPLING_EXEMPT) &&
        r.flags != (UF_USED | UF_DROPPING_DISCARD))
      return false;
  return true;
}

// The two drop flags exclude each other: an entry may carry either or neither. The test ignores
// UF_USED, so the rule holds for unrouted entries as well, and a row that breaks it is reported by
// an assert that bears the rule's name.
constexpr bool no_exempt_and_discard() {
  // Each flag is masked on its own and both results must be nonzero. Number 56 (openat) has only
  // the exempt flag and number 61 (getdents64) only the discard flag, so the first passes on its
  // second test and the other on its first.
  for (const syscall_route& r : g_syscall_table)
    if ((r.flags & UF_SAMPLING_EXEMPT) && (r.flags & UF_DROPPING_DISCARD)) return false;
  return true;
}

// A routed entry names an even enter code and the odd exit code after it, both
// inside the event table; an unrouted one names no event and carries no flags.
constexpr bool events_are_paired() {
  // Each row is judged on its own. Nothing here compares the event pair of one row with that of
  // another; only the portable codes are compared across rows, in codes_are_unique.
  for (const syscall_route& r : g_syscall_table) {
    // The flag decides which rule applies, not the event codes. Zero is an even number, so it
    // would pass as an enter code, and a zero event field alone cannot tell an unrouted entry from
    // one routed to the first pair.
    if (r.flags & UF_USED) {
      // Number 17 has 92 and 93: 92 is even, 93 is 92 + 1, so the pair passes. A pair of 93 and 94
      // would fail on the first test, and 92 with 95 on the second. Checking only the exit code
      // against PPM_EVENT_MAX is enough, because the enter code is one lower. The highest pair in
      // the table is 452 and 453 (keyctl), so PPM_EVENT_MAX has to be at least 454.
      if (r.enter_event % 2 != 0 || r.exit_event != r.enter_event + 1 || r.exit_event >= PPM_EVENT_MAX)
        return false;
    } else if (r.flags != 0 || r.enter_event != 0 || r.exit_event != 0) {
      // The portable code is left out of this test on purpose of the rule: an unrouted entry may
      // well have one, as number 0 does with 159. What it may not have is a flag or an event code,
      // so taking a route out means clearing the flags and both event fields together. Clearing
      // UF_USED alone ends here.
      return false;
    }
  }
  // Reached only when every row has passed. From then on, a reader of this table that has seen
  // UF_USED can use either event code as an index below PPM_EVENT_MAX, and can get from the enter
  // code to the exit code by adding one.
  return true;
}

// No two system calls may share a portable code, because a generic event that carries the code
// would otherwise not tell which of them was made. The rule covers routed and unrouted entries
// alike: code 197 belongs to the routed openat at number 56, and no other row may use it.
constexpr bool codes_are_unique() {
  // The inner loop starts after i, so each pair is compared once and no entry is compared with
  // itself. For 512 entries that makes 512 * 511 / 2 = 130816 pairs. A table twice as long would
  // need about four times as many, and this work counts toward the compiler's limit on constant
  // evaluation.
  for (size_t i = 0; i < SYSCALL_TABLE_SIZE; ++i)
    for (size_t j = i + 1; j < SYSCALL_TABLE_SIZE; ++j)
      if (g_syscall_table[i].sc_code != 0 && g_syscall_table[i].sc_code == g_syscall_table[j].sc_code)
        return false;
  // Zero stands for "no code" and is skipped by the condition above. Without that exception the
  // rows of zeros, from number 244 on, would count as duplicates of each other and the check could
  // not pass.
  return true;
}

// The kernel names (syscall_names) cover exactly the numbers that are routed
// or carry a code, in ascending order.
constexpr bool names_cover_the_table() {
  // Index of the next name that has not been matched. It moves forward only on a match, so it
  // equals the number of known calls seen so far and stops at the null entry instead of running
  // past it. One pass over the table is enough because both lists are in ascending order.
  size_t k = 0;
  // Walks all the numbers, not just the known ones, so gaps are checked too. Numbers 0 to 243 are
  // all known and use up the first 244 names. The next name must then wait through 244 to 259 and
  // match number 260. Numbers 260 to 294 take 35 more names and 424 to 435 the last 12, which
  // makes 291 in all.
  for (uint32_t nr = 0; nr < SYSCALL_TABLE_SIZE; ++nr) {
    const syscall_route& r = g_syscall_table[nr];
    // A call is known if it is routed or has a portable code, the same split that the census makes
    // between its first two counts and the empty entries. The event fields need no test here,
    // since events_are_paired rejects an event code on an entry without flags.
    const bool known = r.flags != 0 || r.sc_code != 0;
    // The name is tested before the value. Once the names have run out, the null entry makes this
    // false for every remaining number, as it does for 436 to 511, whatever value that entry
    // holds.
    const bool named = syscall_names[k].name && syscall_names[k].value == nr;
    // Fails in both directions: a known call without a name, and a name for an entry of zeros. If
    // the name for 260 were missing, the next name would be that of 261, so number 260 would be
    // known but not named. If there were a name for 250, that number would be named but not known.
    if (known != named) return false;
    // Adds 1 on a match and 0 otherwise, so the same name is offered again to the next number
    // until its own number comes up.
    k += named;
  }
  // Names left over at this point never met their number. That happens when a name's value lies
  // beyond the table, or when it repeats or falls below a value already passed, since the walk
  // does not go back. Such a name can go unnoticed inside the loop when only empty numbers follow
  // it, so this last test is needed.
  return syscall_names[k].name == nullptr;
}

// Being constexpr, the count is made during compilation, which is what allows the asserts below to
// read its members. The table has to be constexpr for the same reason.
constexpr route_census census = count_routes();
// Routing another call changes two of these three numbers. If the call had a code before, routed
// becomes 125 and coded 166; if its row was all zeros, routed becomes 125 and empty 220, and the
// call also needs an entry in syscall_names.
static_assert(census.routed == 124);
// Calls without an event pair of their own but with a code. Together with the 124 routed ones they
// make the 291 calls that syscall_names has to list.
static_assert(census.coded == 167);
// The zero rows lie in three runs: 244 to 259 (16 numbers), 295 to 423 (129) and 436 to 511 (76),
// together 221. Giving a number in one of these runs a code lowers this count and raises the one
// above.
static_assert(census.empty == 221);
// 124 + 167 + 221 = 512. The three asserts above pin each count; this one proves that no entry
// fell outside the three kinds, and it ties the numbers to SYSCALL_TABLE_SIZE, so changing the
// size alone cannot pass.
static_assert(census.routed + census.coded + census.empty == SYSCALL_TABLE_SIZE);
// Every row has one of the four accepted flag values, so UF_USED is set wherever a drop flag is.
// Code that finds a drop flag in this table may take it that the call is routed.
static_assert(flags_are_known());
// Makes the order in which a reader tests the two drop flags irrelevant for this table, since at
// most one of them is ever set.
static_assert(no_exempt_and_discard());
// Covers g_syscall_table only. The name lookup in syscall_names.cpp also runs over the x86_64
// table and tests the exit code against PPM_EVENT_MAX itself.
static_assert(events_are_paired());
// With this, a nonzero portable code leads back to exactly one AArch64 number.
static_assert(codes_are_unique());
// Ties this table to the name table of schema/value_names.h: a row that gains its first code or
// route, or loses its last, needs the matching change there in the same step. It also makes every
// known call reachable by its kernel name in syscall_nr_of_name.
static_assert(names_cover_the_table());

// The enter probe produces events only for these two; both must be routed.
static_assert(g_syscall_table[56].flags & UF_USED);
// Number 56 is openat, recorded as 306 on enter and, by the pairing rule, 307 on exit. The numbers
// in front of the rows are only comments; the position in the array is what counts. If a row
// before this one were lost, close would move up to 56 with enter code 4, and this assert would
// fail.
static_assert(g_syscall_table[56].enter_event == 306);
// Number 203 is connect. The flag is tested apart from the event code, so a route that was
// switched off and a route that was changed fail at different asserts.
static_assert(g_syscall_table[203].flags & UF_USED);
// Connect is recorded as 22 on enter and 23 on exit. Sitting far down the table, this row also
// guards the positions between 56 and 203: a row lost there would bring getsockname, with enter
// code 38, to this place.
static_assert(g_syscall_table[203].enter_event == 22);

}  // namespace
