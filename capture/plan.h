// The capture plan: for every event row a system call is recorded as, what
// its filler reads of the calling task (user memory and descriptors), as a
// short list of zk_plan_items in terms of the call's own arguments. Live
// capture hands it to the BPF programs (live/plan_map.h), which take exactly
// these facts (zk_run_regions and zk_run_fds of live/bpf/zerka.bpf.c, at the
// call's entry and exit); a filler that reads anything else would see an
// unreadable page there. The table is by event code and does not depend on the target;
// the sizes of the user structures it names are the target's.
//
// How each item kind is taken (value(k) is argument k, or the result when k
// is ZK_ARG_RESULT, a negative result counting as 0):
// - STRING: the NUL-terminated string at arg[arg], up to cap bytes.
// - BUFFER: value(len) * scale bytes at arg[arg], at most cap.
// - BUFFER_ULEN: the 32-bit length the task holds at arg[len], then that
//   many bytes at arg[arg], at most cap.
// - FIXED: cap bytes at arg[arg].
// - IOVEC: the iovec array at arg[arg] of arg[len2] entries (at most
//   PLAN_IOV_MAX), then its buffers in order, value(len) bytes in all (every
//   byte for ZK_ARG_NONE), at most cap.
// - MSGHDR: the message header at arg[arg]; its name (msg_namelen bytes, at
//   most PLAN_SOCKADDR_CAP); its iovec array and buffers as IOVEC with
//   value(len); its control data (at most cap).
// - MMSGHDR: the vector at arg[arg] of value(len2) mmsghdr entries (at least
//   one, at most PLAN_MMSG_MAX); each entry's header and what it points to as
//   MSGHDR, its buffers up to the entry's msg_len unless len is ZK_ARG_NONE.
//   A taker with a bound on its room takes a message whole or not at all, and
//   no message after one it left out.
// - FD: the facts of descriptor value(arg); FD_PAIR: the two ints at arg[arg]
//   and the facts of both descriptors.
// - STRINGS: the NULL-ended array of string pointers at
//   arg[arg] (an argv or envp; at most PLAN_ARGV_MAX pointers, the NULL
//   included), then its strings in order, up to cap bytes of strings in all,
//   each NUL counted; a string that cannot be read counts nothing. Taken only
//   when the call failed (a program start that succeeded replaced them).
// Every region stops at the first unreadable byte. Items may overlap; the
// taker merges them.
#pragma once

#include <array>
#include <cstdint>

#include "capture/serializer.h"
#include "kernel/abi.h"
#include "kernel/plan_items.h"
#include "schema/event_schema.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

// Caps. A string path or name is read up to the kernel's PATH_MAX.
inline constexpr uint32_t PLAN_STRING_CAP = 4096;
// A buffer the fillers cut at the snapshot length: the live side replaces
// this cap by the largest snapshot length a consumer can keep
// (plan_buffer_cap).
inline constexpr uint32_t PLAN_CAP_SNAPLEN = 0xffffffff;
// Gathered buffers (iovec arrays, messages) are copied whole into the
// ring's scratch page before the snapshot length cuts them.
inline constexpr uint32_t PLAN_GATHER_CAP = SCRATCH_SIZE - 1;
inline constexpr uint32_t PLAN_IOV_MAX = PLAN_GATHER_CAP / sizeof(abi::iovec);
inline constexpr uint32_t PLAN_SOCKADDR_CAP = 128;
inline constexpr uint32_t PLAN_ARGV_MAX = ZK_ARGV_MAX;
inline constexpr uint32_t PLAN_MMSG_MAX = ZK_MMSG_MAX;
// A socket option's value: read as bytes up to its length, or as a number
// or time structure of up to 16 bytes whatever the length says.
inline constexpr uint32_t PLAN_OPTVAL_CAP = 256;
// The descriptor list of poll and ppoll fits the scratch page.
inline constexpr uint32_t PLAN_POLL_CAP = (SCRATCH_SIZE - 2) / 18 * sizeof(abi::pollfd);

// A descriptor item takes the file's path only with the cap ZK_FD_WITH_PATH:
// a filler that renders a descriptor's path (d_path) needs its item so.
// A descriptor item whose cap is PLAN_FD_SNAPLEN is looked up by the
// dynamic snapshot length alone (a payload's socket, for its ports): a
// taker whose consumers all have it off may leave the item out.
inline constexpr uint32_t PLAN_FD_SNAPLEN = 1;

// The bytes a buffer capped at the snapshot length needs, for consumers
// whose largest snapshot length is snaplen: the fillers always read a
// payload's first 16 bytes (the dynamic snapshot length looks at them), and
// with the dynamic snapshot length a payload may be raised to the full
// capture length.
uint32_t plan_buffer_cap(uint32_t snaplen, bool dynamic_snaplen);

// What the plan knows of an event row.
enum class plan_status : uint8_t {
  none,          // no filler: the row is never written
  planned,       // its items are all the filler reads (possibly none)
  not_a_call,    // written from kernel state alone (switch, signal, exit, notices)
  not_planned,   // its reads are not planned (no row is so now)
};

struct event_plan {
  plan_status status;
  zk_plan plan;  // items for the enter or the exit record of the row
};

// By event code; built at compile time in capture/plan.cpp.
extern const std::array<event_plan, PPM_EVENT_MAX> g_capture_plan;


ZERKA_TARGET_END
