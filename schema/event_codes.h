// Event codes the engine treats by name (the index of the event's row in
// g_event_info). Enter events are even, their exit events the next odd code.
#pragma once

#include <cstdint>

// Each code here is an index into g_event_info, so it has to move together with its row;
// event_table.cpp asserts at compile time that the row at each code bears the expected name. The
// low bit gives the direction: 306 is the enter event of openat and 307 its exit, and both rows
// have the same name. The generic row carries two parameters, the first being the system call's
// id.
inline constexpr uint32_t EVT_GENERIC_X = 1;
inline constexpr uint32_t EVT_CLOSE_X = 5;
inline constexpr uint32_t EVT_READ_X = 7;
inline constexpr uint32_t EVT_BIND_X = 21;
inline constexpr uint32_t EVT_SENDMMSG_X = 51;
inline constexpr uint32_t EVT_RECVMMSG_X = 55;
inline constexpr uint32_t EVT_DROP_E = 148;
inline constexpr uint32_t EVT_DROP_X = 149;
inline constexpr uint32_t EVT_FCNTL_X = 151;
// Only the even code is named for switch, as for procexit, signaldeliver and cpu_hotplug below.
inline constexpr uint32_t EVT_SWITCH_E = 152;
inline constexpr uint32_t EVT_PROCEXIT_E = 186;
// The codes that create tasks are not one run: clone, fork and vfork are 223, 225 and 227, but
// clone3 is 335, so a range test would miss it.
inline constexpr uint32_t EVT_CLONE_X = 223;
inline constexpr uint32_t EVT_FORK_X = 225;
inline constexpr uint32_t EVT_VFORK_X = 227;
inline constexpr uint32_t EVT_SIGNALDELIVER_E = 232;
inline constexpr uint32_t EVT_CPU_HOTPLUG_E = 244;
inline constexpr uint32_t EVT_EXECVE_X = 293;
inline constexpr uint32_t EVT_EXECVEAT_X = 331;
inline constexpr uint32_t EVT_CLONE3_X = 335;

// Files, paths and descriptors (besides close, read and fcntl above).
inline constexpr uint32_t EVT_OPEN_E = 2;
inline constexpr uint32_t EVT_OPEN_X = 3;
inline constexpr uint32_t EVT_WRITE_X = 9;
inline constexpr uint32_t EVT_CREAT_E = 58;
inline constexpr uint32_t EVT_CREAT_X = 59;
inline constexpr uint32_t EVT_PIPE_X = 61;
inline constexpr uint32_t EVT_FSTAT_X = 71;
inline constexpr uint32_t EVT_POLL_X = 81;
inline constexpr uint32_t EVT_LSEEK_X = 87;
inline constexpr uint32_t EVT_LLSEEK_X = 89;
inline constexpr uint32_t EVT_GETCWD_X = 93;
inline constexpr uint32_t EVT_FCHDIR_X = 97;
// From here to pwritev the exit codes are the odd numbers 113 to 123; the even numbers between
// them are enter events, so a range test also needs the low bit.
inline constexpr uint32_t EVT_PREAD_X = 113;
inline constexpr uint32_t EVT_PWRITE_X = 115;
inline constexpr uint32_t EVT_READV_X = 117;
inline constexpr uint32_t EVT_WRITEV_X = 119;
inline constexpr uint32_t EVT_PREADV_X = 121;
inline constexpr uint32_t EVT_PWRITEV_X = 123;
inline constexpr uint32_t EVT_SPLICE_X = 167;
inline constexpr uint32_t EVT_IOCTL_X = 171;
inline constexpr uint32_t EVT_RENAMEAT_X = 177;
inline constexpr uint32_t EVT_SYMLINKAT_X = 181;
inline constexpr uint32_t EVT_SENDFILE_X = 189;
inline constexpr uint32_t EVT_GETDENTS_X = 237;
inline constexpr uint32_t EVT_GETDENTS64_X = 239;
inline constexpr uint32_t EVT_FLOCK_X = 243;
inline constexpr uint32_t EVT_PPOLL_X = 255;
inline constexpr uint32_t EVT_MOUNT_X = 257;
inline constexpr uint32_t EVT_ACCESS_X = 265;
inline constexpr uint32_t EVT_MKDIR_X = 277;
inline constexpr uint32_t EVT_UNLINKAT_X = 303;
inline constexpr uint32_t EVT_MKDIRAT_X = 305;
inline constexpr uint32_t EVT_OPENAT_E = 306;
inline constexpr uint32_t EVT_OPENAT_X = 307;
inline constexpr uint32_t EVT_LINKAT_X = 311;
inline constexpr uint32_t EVT_FCHMODAT_X = 313;
inline constexpr uint32_t EVT_CHMOD_X = 315;
inline constexpr uint32_t EVT_FCHMOD_X = 317;
inline constexpr uint32_t EVT_RENAMEAT2_X = 319;
inline constexpr uint32_t EVT_OPENAT2_E = 326;
inline constexpr uint32_t EVT_OPENAT2_X = 327;
inline constexpr uint32_t EVT_COPY_FILE_RANGE_X = 333;
inline constexpr uint32_t EVT_OPEN_BY_HANDLE_AT_X = 337;
// dup2 and dup3 come before dup in code order, and each has its own row.
inline constexpr uint32_t EVT_DUP2_X = 363;
inline constexpr uint32_t EVT_DUP3_X = 365;
inline constexpr uint32_t EVT_DUP_X = 367;
inline constexpr uint32_t EVT_CHOWN_X = 379;
inline constexpr uint32_t EVT_LCHOWN_X = 381;
inline constexpr uint32_t EVT_FCHOWN_X = 383;
inline constexpr uint32_t EVT_FCHOWNAT_X = 385;
inline constexpr uint32_t EVT_UMOUNT_X = 387;
inline constexpr uint32_t EVT_UMOUNT2_X = 391;
inline constexpr uint32_t EVT_PIPE2_X = 393;
inline constexpr uint32_t EVT_MKNOD_X = 415;
inline constexpr uint32_t EVT_MKNODAT_X = 417;
inline constexpr uint32_t EVT_NEWFSTATAT_X = 419;
// Must stay below PPM_EVENT_MAX (454) to be a valid index, as must any code added after it.
inline constexpr uint32_t EVT_CLOSE_RANGE_X = 451;
