// Conversions of the memory and resource-limit fillers, and of the process
// control fillers, to the encodings of the event stream.
//
// The fillers (fillers/memory.cpp, fillers/creds.cpp) take their parameters
// from the call's arguments and result, the caller's memory figures and
// capability sets, and the user memory the call filled in (limits, ids, the
// peeked word), with the constants of the target's ABI header (kernel/abi.h).
// What these calls change in a simulated task is kernel/sim/task_calls.h; a
// scenario's calls apply it through scenario/call_effects.h.
#pragma once

#include <cstdint>

#include "kernel/target.h"

ZERKA_TARGET_BEGIN

// Encoded resource number for a number the kernel does not have.
inline constexpr uint8_t PPM_RLIMIT_UNKNOWN = 0xff;
// Encoded protection bits beyond the four the kernel shares.
inline constexpr uint32_t PPM_PROT_GROWSDOWN = 0x10;
inline constexpr uint32_t PPM_PROT_GROWSUP = 0x20;

// rlimit_resources: the kernel's numbering below 16 (low 32 bits), else
// PPM_RLIMIT_UNKNOWN.
uint8_t rlimit_resource_to_scap(uint64_t resource);
// prot_flags: the four low bits, and the two growth bits moved down.
uint32_t prot_flags_to_scap(uint64_t prot);
// mmap_flags: shared and private as they stand, the others one by one; bits
// the encoding does not carry are dropped.
uint32_t mmap_flags_to_scap(uint64_t flags);

// Encoded pidfd_open flag.
inline constexpr uint32_t PPM_PIDFD_NONBLOCK = 0x1;

// ptrace_requests: the like-named encoded request, PTRACE_UNKNOWN (0) for any
// request the encoding does not name.
uint16_t ptrace_request_to_scap(uint64_t request);
// pidfd_open_flags: PIDFD_NONBLOCK alone.
uint32_t pidfd_open_flags_to_scap(uint64_t flags);

ZERKA_TARGET_END
