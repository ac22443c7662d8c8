// Fillers of the calls that create and drive kernel facilities other than
// files and sockets: event, timer, inotify and signal descriptors, epoll
// instances, futexes and sleeps, io_uring instances, file-system
// configuration contexts, System V semaphores, BPF objects, memory files and
// kernel modules. Most copy the result and arguments and convert flag words;
// io_uring_setup reads back the parameters the kernel filled in, semop the
// first two operations it was given, fsconfig the value its command names.
// A user structure that cannot be read gives zeros, never a lost event.
#include "fillers/facility.h"

#include <cstring>

#include "capture/fillers.h"
#include "capture/row_writer.h"
#include "fillers/files.h"
#include "kernel/abi.h"
#include "kernel/target.h"
#include "kernel/usermem.h"
#include "schema/event_codes.h"

// Each filler runs at the exit of its system call: it takes the result from the saved registers
// and the arguments from sc_args, then appends them to a row_writer for its event, one parameter
// after another, and returns what done() gives. The order of the chained calls is therefore the
// layout of the row. The *_to_scap converters are pure functions of one flag or command word, and
// the fillers call them while building the row. User memory is read within the same call, and
// nothing is kept between events.
ZERKA_TARGET_BEGIN

uint32_t descriptor_flags_to_scap(uint64_t flags) {
  // With bit 31 set the answer is 0 even when O_NONBLOCK or O_CLOEXEC is also set; bits above 31
  // play no part in this test.
  if (static_cast<int32_t>(flags) < 0) return 0;
  uint32_t r = 0;
  if (flags & abi::O_NONBLOCK_) r |= PPM_O_NONBLOCK;
  if (flags & abi::O_CLOEXEC_) r |= PPM_O_CLOEXEC;
  return r;
}

uint8_t timerfd_flags_to_scap(uint64_t flags) {
  return static_cast<int32_t>(flags) >= 0 && (flags & abi::O_NONBLOCK_) ? PPM_O_NONBLOCK : 0;
}

// There is no sign test here, unlike in descriptor_flags_to_scap: close-on-exec is carried even
// when bit 31 is set.
uint32_t epoll_create1_flags_to_scap(uint64_t flags) { return (flags & abi::EPOLL_CLOEXEC_) ? PPM_EPOLL_CLOEXEC : 0; }

uint16_t futex_op_to_scap(uint64_t op) {
  const uint64_t cmd = op & abi::FUTEX_CMD_BITS_;
  // Private FUTEX_WAIT_BITSET, 9 | 128 = 137, gives 9 | 0x80 = 0x89. An unknown command becomes 0,
  // which is also the number of FUTEX_WAIT, so a reader cannot tell the two apart.
  uint16_t r = cmd <= abi::FUTEX_CMP_REQUEUE_PI_ ? static_cast<uint16_t>(cmd) : 0;
  if (op & abi::FUTEX_PRIVATE_FLAG_) r |= PPM_FU_FUTEX_PRIVATE_FLAG;
  if (op & abi::FUTEX_CLOCK_REALTIME_) r |= PPM_FU_FUTEX_CLOCK_REALTIME;
  return r;
}

uint32_t io_uring_setup_flags_to_scap(uint32_t flags) {
  uint32_t r = 0;
  // IOPOLL sets two encoded bits, so IOPOLL with SQPOLL, kernel value 0x3, gives 0x1 | 0x4 | 0x2 =
  // 0x7.
  if (flags & abi::IORING_SETUP_IOPOLL_) r |= PPM_IORING_SETUP_IOPOLL | PPM_IORING_SQ_NEED_WAKEUP;
  if (flags & abi::IORING_SETUP_SQPOLL_) r |= PPM_IORING_SETUP_SQPOLL;
  if (flags & abi::IORING_SETUP_SQ_AFF_) r |= PPM_IORING_SETUP_SQ_AFF;
  return r;
}

// The 16-bit sem_flg of an operation arrives here sign-extended, which leaves the two tested bits
// as they were.
uint16_t semop_flags_to_scap(int64_t flags) {
  uint16_t r = 0;
  if (flags & static_cast<int64_t>(abi::IPC_NOWAIT_)) r |= PPM_IPC_NOWAIT;
  if (flags & static_cast<int64_t>(abi::SEM_UNDO_)) r |= PPM_SEM_UNDO;
  return r;
}

// Octal 03600 (create, exclusive, mode 0600) gives 0x2000 | 0x4000 = 0x6000.
uint32_t semget_flags_to_scap(uint64_t flags) {
  uint32_t r = 0;
  if (flags & abi::IPC_CREAT_) r |= PPM_IPC_CREAT;
  if (flags & abi::IPC_EXCL_) r |= PPM_IPC_EXCL;
  return r;
}

namespace {

struct cmd_map {
  uint32_t kernel;
  uint16_t encoded;
};
// The semctl_commands encoding of each kernel command it names.
constexpr cmd_map k_semctl_cmds[] = {
    {abi::IPC_RMID_, 0x4},       {abi::IPC_SET_, 0x2},       {abi::IPC_STAT_, 0x1},
    {abi::IPC_INFO_, 0x8},       {abi::SEM_GETPID_, 0x100},  {abi::SEM_GETVAL_, 0x200},
    {abi::SEM_GETALL_, 0x40},    {abi::SEM_GETNCNT_, 0x80},  {abi::SEM_GETZCNT_, 0x400},
    {abi::SEM_SETVAL_, 0x1000},  {abi::SEM_SETALL_, 0x800},  {abi::SEM_STAT_, 0x20},
    {abi::SEM_INFO_, 0x10},
};

}  // namespace

// Scans the table linearly and compares only the low 32 bits. SETVAL gives 0x1000; a command
// without an entry gives 0, a value no entry uses.
uint16_t semctl_cmd_to_scap(uint64_t cmd) {
  const uint32_t c = static_cast<uint32_t>(cmd);
  for (const cmd_map& m : k_semctl_cmds)
    if (m.kernel == c) return m.encoded;
  return 0;
}

// The encoded bits have their own numbering: O_NONBLOCK alone gives 0x2, O_TRUNC alone 0x1, both
// 0x3.
uint32_t delete_module_flags_to_scap(uint64_t flags) {
  uint32_t r = 0;
  if (flags & abi::O_NONBLOCK_) r |= PPM_DELETE_MODULE_O_NONBLOCK;
  if (flags & abi::O_TRUNC_) r |= PPM_DELETE_MODULE_O_TRUNC;
  return r;
}

namespace {

// Reinterprets a signed result for the writer's method of the same name; an error of -2 becomes
// 0xFFFFFFFFFFFFFFFE, so the sign survives in 64 bits.
uint64_t num(int64_t v) { return static_cast<uint64_t>(v); }
int64_t result(const filler_args* args) { return regs_return_value(args->sc_regs); }
uint64_t s32(uint64_t arg) { return signed_fd(arg); }
uint32_t u32(uint64_t arg) { return static_cast<uint32_t>(arg); }

// A user string at addr (null or unreadable: empty).
constexpr bool FROM_USER = true;

}  // namespace

// --- descriptor-creating calls ---

int f_sys_eventfd_x(filler_args* args) {
  // eventfd takes no flags, hence the constant 0. The initial count comes before the flags here
  // but after them in the eventfd2 row.
  return row_writer<EVT_EVENTFD_X>(args).num(num(result(args))).num(args->sc_args[0]).num(0).done();
}

int f_sys_eventfd2_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_EVENTFD2_X>(args).num(num(result(args))).num(descriptor_flags_to_scap(a[1])).num(a[0]).done();
}

int f_sys_timerfd_create_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_TIMERFD_CREATE_X>(args)
      .num(s32(num(result(args))))
      .num(static_cast<uint8_t>(a[0]))
      .num(timerfd_flags_to_scap(a[1]))
      .done();
}

// The call has no arguments, so its flags are recorded as 0.
int f_sys_inotify_init_x(filler_args* args) {
  return row_writer<EVT_INOTIFY_INIT_X>(args).num(s32(num(result(args)))).num(0).done();
}

int f_sys_inotify_init1_x(filler_args* args) {
  return row_writer<EVT_INOTIFY_INIT1_X>(args)
      .num(num(result(args)))
      .num(descriptor_flags_to_scap(args->sc_args[0]))
      .done();
}

// The signal mask is not read: both rows record it as 0.
int f_sys_signalfd_x(filler_args* args) {
  return row_writer<EVT_SIGNALFD_X>(args).num(s32(num(result(args)))).num(s32(args->sc_args[0])).num(0).num(0).done();
}

// The flags are the fourth argument, after the mask and its size, and they precede the descriptor
// in this row. A descriptor argument of -1 asks for a new one.
int f_sys_signalfd4_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_SIGNALFD4_X>(args)
      .num(s32(num(result(args))))
      .num(descriptor_flags_to_scap(a[3]))
      .num(s32(a[0]))
      .num(0)
      .done();
}

int f_sys_epoll_create_x(filler_args* args) {
  return row_writer<EVT_EPOLL_CREATE_X>(args).num(num(result(args))).num(args->sc_args[0]).done();
}

int f_sys_epoll_create1_x(filler_args* args) {
  return row_writer<EVT_EPOLL_CREATE1_X>(args)
      .num(num(result(args)))
      .num(epoll_create1_flags_to_scap(args->sc_args[0]))
      .done();
}

int f_sys_memfd_create_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  constexpr uint64_t k_flags = abi::MFD_CLOEXEC_ | abi::MFD_ALLOW_SEALING_ | abi::MFD_HUGETLB_;
  // Kept flags retain their kernel values. Others are dropped, including the huge-page size bits
  // that may accompany MFD_HUGETLB.
  return row_writer<EVT_MEMFD_CREATE_X>(args).num(num(result(args))).value(a[0], 0, FROM_USER).num(a[1] & k_flags).done();
}

// --- waiting calls ---

int f_sys_futex_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  // The first argument is recorded as an address; the futex word it points to is not read.
  return row_writer<EVT_FUTEX_X>(args).num(num(result(args))).num(a[0]).num(futex_op_to_scap(a[1])).num(a[2]).done();
}

// Records the requested duration only; the remaining time that an interrupted sleep writes through
// the second argument is not read.
int f_sys_nanosleep_x(filler_args* args) {
  const uint64_t req = args->sc_args[0];
  return row_writer<EVT_NANOSLEEP_X>(args)
      .num(num(result(args)))
      .call<1>([req](filler_args* f) { return timespec_parse(f, req); })
      .done();
}

// The third argument is the capacity of the caller's array; the returned events themselves are not
// read.
int f_sys_epoll_wait_x(filler_args* args) {
  return row_writer<EVT_EPOLL_WAIT_X>(args).num(num(result(args))).num(s32(args->sc_args[2])).done();
}

// --- io_uring ---

int f_sys_io_uring_setup_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  // What the kernel filled in; a structure that cannot be read gives zeros.
  abi::io_uring_params p{};
  // The copy could fail after filling part of p, so p is cleared again as a whole.
  if (ppm_copy_from_user(&p, a[1], sizeof p) != 0) p = abi::io_uring_params{};
  // a[0] is the requested size and sq_entries the one in the structure after the call: a
  // successful request for 100 entries shows 128.
  return row_writer<EVT_IO_URING_SETUP_X>(args)
      .num(num(result(args)))
      .num(a[0])
      .num(p.sq_entries)
      .num(p.cq_entries)
      .num(io_uring_setup_flags_to_scap(p.flags))
      .num(p.sq_thread_cpu)
      .num(p.sq_thread_idle)
      .num(0)  // the features word is not recorded
      .done();
}

int f_sys_io_uring_enter_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  // Only these two bits pass: a flags word of 0x9 is recorded as 0x1.
  constexpr uint64_t k_flags = abi::IORING_ENTER_GETEVENTS_ | abi::IORING_ENTER_SQ_WAKEUP_;
  return row_writer<EVT_IO_URING_ENTER_X>(args)
      .num(num(result(args)))
      .num(s32(a[0]))
      .num(a[1])
      .num(a[2])
      .num(a[3] & k_flags)
      .num(a[4])  // the address of the mask, not the mask
      .done();
}

int f_sys_io_uring_register_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_IO_URING_REGISTER_X>(args).num(num(result(args))).num(s32(a[0])).num(a[1]).num(a[2]).num(a[3]).done();
}

// --- file-system configuration ---

int f_sys_fsconfig_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t res = result(args);
  const uint32_t cmd = u32(a[1]);
  // w is the common start of the row. The lambda below continues it with two parameters, bytes
  // then string, and each of its branches must write both, or a[4] would land in the wrong place.
  const auto w = row_writer<EVT_FSCONFIG_X>(args).num(num(res)).num(s32(a[0])).num(cmd).value(a[2], 0, FROM_USER);
  const auto values = [&]() {
    // A failed call still fills both places, with empty values.
    if (res < 0) return w.empty().empty();
    switch (cmd) {
      case abi::FSCONFIG_SET_STRING_:
      case abi::FSCONFIG_SET_PATH_:
      case abi::FSCONFIG_SET_PATH_EMPTY_:
        return w.empty().value(a[3], 0, FROM_USER);
      case abi::FSCONFIG_SET_BINARY_:
        // For a binary value the last argument is its length, so it bounds the read here and is
        // also recorded below as a number.
        return w.user_bytes(a[3], u32(a[4])).empty();
      default:
        // Commands such as FSCONFIG_SET_FD end up here; the descriptor it passes is in a[4], which
        // is recorded anyway.
        return w.empty().empty();
    }
  };
  return values().num(a[4]).done();
}

// --- System V semaphores ---

int f_sys_semop_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t res = result(args);
  const uint64_t nsops = a[2];
  // The first two operations of a call that succeeded; zeros otherwise.
  abi::sembuf ops[2]{};
  if (a[1] != 0 && nsops != 0 && res == 0) {
    // Reading two entries when the caller passed one would run past its array. With nsops 1 the
    // second stays zero; with nsops 5 only the first two are read.
    const size_t n = nsops == 1 ? 1 : 2;
    if (ppm_copy_from_user(ops, a[1], n * sizeof(abi::sembuf)) != 0) std::memset(ops, 0, sizeof ops);
  }
  return row_writer<EVT_SEMOP_X>(args)
      .num(num(res))
      .num(nsops)
      .num(ops[0].sem_num)
      .num(static_cast<uint64_t>(ops[0].sem_op))
      .num(semop_flags_to_scap(ops[0].sem_flg))
      .num(ops[1].sem_num)
      .num(static_cast<uint64_t>(ops[1].sem_op))
      .num(semop_flags_to_scap(ops[1].sem_flg))
      .num(a[0])
      .done();
}

int f_sys_semget_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_SEMGET_X>(args).num(num(result(args))).num(a[0]).num(a[1]).num(semget_flags_to_scap(a[2])).done();
}

int f_sys_semctl_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  // The fourth argument is a union that holds a plain value only for SETVAL; for other commands it
  // may be a pointer or unset, so 0 is recorded. The comparison uses the low 32 bits, as
  // semctl_cmd_to_scap does.
  const uint64_t val = u32(a[2]) == abi::SEM_SETVAL_ ? a[3] : 0;
  return row_writer<EVT_SEMCTL_X>(args)
      .num(num(result(args)))
      .num(a[0])
      .num(a[1])
      .num(semctl_cmd_to_scap(a[2]))
      .num(val)
      .done();
}

// --- BPF ---

// The result, then the command widened: the row of the descriptor reads.
int f_sys_bpf_x(filler_args* args) {
  // The attribute block behind the second argument is not read.
  return row_writer<EVT_BPF_X>(args).num(num(result(args))).num(s32(args->sc_args[0])).done();
}

// --- kernel modules ---

int f_sys_init_module_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_INIT_MODULE_X>(args)
      .num(num(result(args)))
      .user_bytes(a[0], u32(a[1]))
      .num(a[1])
      .value(a[2], 0, FROM_USER)
      .done();
}

int f_sys_finit_module_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  // Other bits are dropped, so 0x5 is recorded as 0x1.
  constexpr uint64_t k_flags = abi::MODULE_INIT_IGNORE_MODVERSIONS_ | abi::MODULE_INIT_IGNORE_VERMAGIC_;
  return row_writer<EVT_FINIT_MODULE_X>(args)
      .num(num(result(args)))
      .num(s32(a[0]))
      .value(a[1], 0, FROM_USER)
      .num(a[2] & k_flags)
      .done();
}

// The name is read whatever the result, so a failed removal still shows which module was asked
// for.
int f_sys_delete_module_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_DELETE_MODULE_X>(args)
      .num(num(result(args)))
      .value(a[0], 0, FROM_USER)
      .num(delete_module_flags_to_scap(a[1]))
      .done();
}

ZERKA_TARGET_END
