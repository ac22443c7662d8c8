// The parameter serializer: the filler context `filler_args`, the one write
// operation for every parameter (`val_to_ring`, `push_empty_param`), the safe
// user-memory reads a probe may make, and the helpers that gather scattered
// user buffers and convert user time structures and descriptors into
// parameters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/abi.h"
#include "kernel/target.h"
#include "schema/event_schema.h"

ZERKA_TARGET_BEGIN

struct capture_consumer;
struct task_struct;
struct linux_binprm;

// Results of the serializer and of fillers.
inline constexpr int FILL_OK = 0;
inline constexpr int FILL_NO_ROOM = -1;     // not enough room in the ring
inline constexpr int FILL_USER_FAULT = -2;  // a user read the event cannot do without failed
inline constexpr int FILL_CORRUPT = -3;     // the event cannot be built as its row says
inline constexpr int FILL_SKIP = -4;        // the filler chose not to record the event

// The filler context, one per event being written. The recorder builds it on
// its stack, zero-filled; the serializer advances curarg, data_off and
// data_left. While a filler runs: data_off + data_left == rec_room, length
// entries 0 to curarg - 1 are written, and parameter curarg starts at
// rec_lens + data_off.
struct filler_args {
  capture_consumer* rec_consumer;  // the consumer the record is written for
  uint8_t* rec_lens;               // start of the length table, right after the header
  uint32_t rec_room;               // bytes writable from rec_lens on
  int32_t sc_nr;                   // native system-call number, -1 for other events
  uint32_t ring_seq;               // the ring's nevents before this event (log lines)
  uint32_t curarg;                 // next parameter to write
  uint32_t nargs;                  // the row's nparams
  uint32_t data_off;               // offset from rec_lens of the next parameter's bytes
  uint32_t data_left;              // bytes left for parameter data
  uint32_t evt_type;               // event code
  const abi::pt_regs* sc_regs;     // saved registers of the system call, or null
  task_struct* prev_task;          // task pair: previous/exiting task; CPU number for hotplug
  task_struct* next_task;          // task pair: next/exiting task; 0 for hotplug
  task_struct* child_task;         // fork: the new task
  linux_binprm* exec_ctx;          // exec: the exec context
  uint8_t* scratch;                // the ring's one-page scratch area (4096 bytes)
  uint64_t sc_args[abi::SYSCALL_ARGS];  // system-call arguments 0 to 5
  uint8_t is_compat;               // 32-bit task; never set, such tasks are not captured
  int32_t snaplen_fd;              // descriptor the dynamic snapshot length examines
  uint8_t apply_snaplen;           // byte buffers written from now on obey the snapshot length
  uint32_t sig;                    // signal delivery: signal number
  int32_t sig_src_pid;             // signal delivery: sender, 0 when unnamed
  int32_t sig_dst_pid;             // thread id of the current task
  uint64_t mmsg_index;             // events 51 and 55: index of the message recorded
  uint64_t mmsg_count;             // events 51 and 55: message count, set by the filler
  // The row of evt_type (g_event_info[evt_type]), cached by the recorder so
  // the serializer does not index the table for every parameter.
  const event_desc* evt;
};

inline constexpr uint32_t SCRATCH_SIZE = 4096;

// Writes parameter curarg of the row of evt_type. value is the number to
// write or the address of the bytes; len the byte count of byte buffers and
// filler-built types (ignored otherwise); from_user says value is an address
// in the current task's user memory; dyn_idx selects the entry of a dynamic
// parameter. Returns FILL_OK, FILL_NO_ROOM or FILL_CORRUPT; on failure the
// context is left as it was (a dynamic parameter's index byte excepted).
// A user string or buffer that cannot be read becomes an empty parameter.
inline int val_to_ring(filler_args* args, uint64_t value, uint32_t len, bool from_user, uint8_t dyn_idx);

// Every case but a number that fits its width; called by val_to_ring only.
int val_to_ring_other(filler_args* args, uint64_t value, uint32_t len, bool from_user, uint8_t dyn_idx);

namespace serializer_detail {
// Width on the ring of the fixed-size types, 0 for the others (and for
// values outside the type range).
inline constexpr uint32_t WIDTH_TABLE_SIZE = 64;
constexpr std::array<uint8_t, WIDTH_TABLE_SIZE> build_widths() {
  std::array<uint8_t, WIDTH_TABLE_SIZE> t{};
  for (uint32_t type : {PARAM_INT8, PARAM_UINT8, PARAM_SIGNAL, PARAM_FLAGS8, PARAM_ENUMFLAGS8}) t[type] = 1;
  for (uint32_t type : {PARAM_INT16, PARAM_UINT16, PARAM_SYSCALL_ID, PARAM_FLAGS16, PARAM_ENUMFLAGS16}) t[type] = 2;
  for (uint32_t type : {PARAM_INT32, PARAM_UINT32, PARAM_FLAGS32, PARAM_UID, PARAM_GID, PARAM_SIGSET, PARAM_MODE,
                        PARAM_ENUMFLAGS32})
    t[type] = 4;
  for (uint32_t type : {PARAM_INT64, PARAM_UINT64, PARAM_ERRNO, PARAM_FD, PARAM_PID, PARAM_RELTIME, PARAM_ABSTIME})
    t[type] = 8;
  return t;
}
inline constexpr std::array<uint8_t, WIDTH_TABLE_SIZE> k_width = build_widths();
}  // namespace serializer_detail

// Numbers are most parameters: their write is inline and straight-line.
inline int val_to_ring(filler_args* args, uint64_t value, uint32_t len, bool from_user, uint8_t dyn_idx) {
  const uint32_t cur = args->curarg;
  if (cur < args->nargs) {
    const uint32_t type = args->evt->params[cur].type;
    const uint32_t w = type < serializer_detail::WIDTH_TABLE_SIZE ? serializer_detail::k_width[type] : 0;
    const uint32_t left = args->data_left;
    if (w != 0 && left >= w) {  // w is at most 8: the 65000-byte cap cannot bind
      // Little-endian: the low-order bytes, one store per width; 8 bytes is
      // the most common width, so it is tested first.
      uint8_t* const lens = args->rec_lens;
      uint8_t* const dst = lens + args->data_off;
      if (w == 8) {
        std::memcpy(dst, &value, 8);
      } else if (w == 4) {
        const uint32_t v = static_cast<uint32_t>(value);
        std::memcpy(dst, &v, 4);
      } else if (w == 2) {
        const uint16_t v = static_cast<uint16_t>(value);
        std::memcpy(dst, &v, 2);
      } else {
        *dst = static_cast<uint8_t>(value);
      }
      const uint16_t w16 = static_cast<uint16_t>(w);
      std::memcpy(lens + 2 * cur, &w16, 2);  // the length table is not aligned
      args->data_off += w;
      args->data_left = left - w;
      args->curarg = cur + 1;
      return FILL_OK;
    }
  }
  return val_to_ring_other(args, value, len, from_user, dyn_idx);
}

// Writes parameter curarg with length 0; needs no room.
int push_empty_param(filler_args* args);

// Copies n bytes from user address src with page faults disabled. Returns the
// number of bytes not copied (n for a range outside user memory); the copy
// stops at the first unreadable page and the rest of dst keeps its contents.
size_t ppm_copy_from_user(void* dst, uint64_t src, size_t n);

// Copies a NUL-terminated user string of at most n bytes, in pieces of at
// most 4 bytes, with page faults disabled. Returns the bytes copied including
// the NUL, n when no NUL was met in n bytes, -1 on a fault or a bad range,
// 0 when n is 0.
int64_t ppm_strncpy_from_user(char* dst, uint64_t src, size_t n);

// The six system-call arguments of the saved registers, from where the
// target keeps them.
inline void ppm_syscall_get_arguments(task_struct*, const abi::pt_regs* regs, uint64_t out[abi::SYSCALL_ARGS]) {
  static_assert(abi::SYSCALL_ARGS == 6);
  out[0] = abi::regs_arg(*regs, 0);
  out[1] = abi::regs_arg(*regs, 1);
  out[2] = abi::regs_arg(*regs, 2);
  out[3] = abi::regs_arg(*regs, 3);
  out[4] = abi::regs_arg(*regs, 4);
  out[5] = abi::regs_arg(*regs, 5);
}

// A descriptor argument as a signed 32-bit value widened to 64 bits.
inline constexpr uint64_t signed_fd(uint64_t arg) {
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(arg)));
}

// Flags of parse_readv_writev_bufs.
inline constexpr uint32_t IOV_PUSH_SIZE = 1;  // write the total size parameter
inline constexpr uint32_t IOV_PUSH_DATA = 2;  // write the gathered bytes parameter
inline constexpr uint32_t IOV_IS_WRITE = 4;   // buffers were read by the kernel: result does not limit them

// Gathers the iovcnt records at user address iov (base, length; 16 bytes each)
// into the scratch page and writes the size and/or data parameters. retval is
// the system call's result, sfd the descriptor for the snapshot length.
// An array over 4095 bytes gives FILL_NO_ROOM; an unreadable array or buffer
// FILL_USER_FAULT.
int parse_readv_writev_bufs(filler_args* args, uint64_t iov, uint64_t iovcnt, int64_t retval, uint32_t flags,
                            int32_t sfd);
// The same for 8-byte records (32-bit tasks; never used in this system).
int compat_parse_readv_writev_bufs(filler_args* args, uint64_t iov, uint64_t iovcnt, int64_t retval,
                                   uint32_t flags, int32_t sfd);

// Writes the user time structure at address ts as nanoseconds; 0 when it
// cannot be read.
int timespec_parse(filler_args* args, uint64_t ts);

ZERKA_TARGET_END
