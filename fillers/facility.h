// Conversions of the kernel-facility fillers (event, timer, signal and
// inotify descriptors, epoll, futexes, io_uring, semaphores, quotas, memory
// files, modules and keys) to the encodings of the event stream. Each takes a
// system-call argument as the call received it.
#pragma once

#include <cstdint>

#include "kernel/target.h"

ZERKA_TARGET_BEGIN

// Encoded epoll_create1 flag (epoll_create1_flags).
inline constexpr uint32_t PPM_EPOLL_CLOEXEC = 0x1;

// Encoded futex option bits (futex_operations); the command keeps its number.
inline constexpr uint16_t PPM_FU_FUTEX_PRIVATE_FLAG = 0x80;
inline constexpr uint16_t PPM_FU_FUTEX_CLOCK_REALTIME = 0x100;

// Encoded io_uring_setup flags (io_uring_setup_flags).
inline constexpr uint32_t PPM_IORING_SETUP_IOPOLL = 0x1;
inline constexpr uint32_t PPM_IORING_SETUP_SQPOLL = 0x2;
inline constexpr uint32_t PPM_IORING_SQ_NEED_WAKEUP = 0x4;
inline constexpr uint32_t PPM_IORING_SETUP_SQ_AFF = 0x8;

// Encoded semaphore flags (semop_flags, semget_flags).
inline constexpr uint16_t PPM_IPC_NOWAIT = 0x1;
inline constexpr uint16_t PPM_SEM_UNDO = 0x2;
inline constexpr uint32_t PPM_IPC_CREAT = 0x2000;
inline constexpr uint32_t PPM_IPC_EXCL = 0x4000;

// Encoded delete_module flags (delete_module_flags).
inline constexpr uint32_t PPM_DELETE_MODULE_O_TRUNC = 0x1;
inline constexpr uint32_t PPM_DELETE_MODULE_O_NONBLOCK = 0x2;

// Encoded quota commands, types and formats (quotactl_cmds, quotactl_types,
// quotactl_quota_fmts).
inline constexpr uint16_t PPM_Q_QUOTAON = 0x1;
inline constexpr uint16_t PPM_Q_QUOTAOFF = 0x2;
inline constexpr uint16_t PPM_Q_GETFMT = 0x4;
inline constexpr uint16_t PPM_Q_GETINFO = 0x8;
inline constexpr uint16_t PPM_Q_SETINFO = 0x10;
inline constexpr uint16_t PPM_Q_GETQUOTA = 0x20;
inline constexpr uint16_t PPM_Q_SETQUOTA = 0x40;
inline constexpr uint16_t PPM_Q_SYNC = 0x80;
inline constexpr uint16_t PPM_Q_XQUOTAON = 0x100;
inline constexpr uint16_t PPM_Q_XQUOTAOFF = 0x200;
inline constexpr uint16_t PPM_Q_XGETQUOTA = 0x400;
inline constexpr uint16_t PPM_Q_XSETQLIM = 0x800;
inline constexpr uint16_t PPM_Q_XGETQSTAT = 0x1000;
inline constexpr uint16_t PPM_Q_XQUOTARM = 0x2000;
inline constexpr uint16_t PPM_Q_XQUOTASYNC = 0x4000;
inline constexpr uint8_t PPM_USRQUOTA = 0x1;
inline constexpr uint8_t PPM_GRPQUOTA = 0x2;
inline constexpr uint8_t PPM_QFMT_NOT_USED = 0x1;
inline constexpr uint8_t PPM_QFMT_VFS_OLD = 0x2;
inline constexpr uint8_t PPM_QFMT_VFS_V0 = 0x4;
inline constexpr uint8_t PPM_QFMT_VFS_V1 = 0x8;

// file_flags of a new descriptor's flags (eventfd2, inotify_init1,
// signalfd4): the non-blocking and close-on-exec bits; 0 for a flags word
// negative as a 32-bit number.
uint32_t descriptor_flags_to_scap(uint64_t flags);
// timerfd_create: PPM_O_NONBLOCK when set (and the word is not negative as a
// 32-bit number), else 0; close-on-exec is not carried.
uint8_t timerfd_flags_to_scap(uint64_t flags);
// epoll_create1_flags: close-on-exec alone.
uint32_t epoll_create1_flags_to_scap(uint64_t flags);
// futex_operations: commands up to FUTEX_CMP_REQUEUE_PI keep their number,
// others become 0; the private and real-time clock bits are carried.
uint16_t futex_op_to_scap(uint64_t op);
// io_uring_setup_flags of the kernel's setup flags: polling (which also
// sets the need-wakeup bit of the same value), the submission thread and its
// affinity; every other flag is dropped.
uint32_t io_uring_setup_flags_to_scap(uint32_t flags);
// semop_flags of one operation's flags.
uint16_t semop_flags_to_scap(int64_t flags);
// semget_flags: create and exclusive; the permission bits are dropped.
uint32_t semget_flags_to_scap(uint64_t flags);
// semctl_commands of the kernel command number (low 32 bits); 0 for a
// command the encoding does not name.
uint16_t semctl_cmd_to_scap(uint64_t cmd);
// delete_module_flags: non-blocking and truncate.
uint32_t delete_module_flags_to_scap(uint64_t flags);
// quotactl_cmds of the sub-command of a quotactl command word; 0 for one the
// encoding does not name.
uint16_t quotactl_cmd_to_scap(uint64_t cmd);
// quotactl_types of the type in the command word's low byte.
uint8_t quotactl_type_to_scap(uint64_t cmd);
// quotactl_quota_fmts of a kernel format number; PPM_QFMT_NOT_USED for a
// number it does not name.
uint8_t quotactl_fmt_to_scap(uint64_t fmt);

ZERKA_TARGET_END
