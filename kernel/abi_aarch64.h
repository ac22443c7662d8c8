// The target's kernel ABI: AArch64 with the generic system-call numbering.
// Every number the engine shares with the kernel (system-call numbers, flag
// values, request codes, layouts read from user memory) lives here, by name.
// A backend for another architecture adds a header like this one.
#pragma once

#include <cstdint>

namespace abi {

// Saved user registers at system-call entry.
struct pt_regs {
  uint64_t regs[31];
  uint64_t sp;
  uint64_t pc;
  uint64_t pstate;
  uint64_t orig_x0;
  int32_t syscallno;
  uint32_t unused2;
};

inline constexpr int SYSCALL_ARGS = 6;

// System-call numbers (generic numbering).
inline constexpr long NR_openat = 56;
inline constexpr long NR_read = 63;
inline constexpr long NR_connect = 203;

}  // namespace abi

// --- system calls the probes, the control interface and their tests name ---
namespace abi {

inline constexpr long NR_io_setup = 0;
inline constexpr long NR_close = 57;
inline constexpr long NR_lseek = 62;
inline constexpr long NR_write = 64;
inline constexpr long NR_getsockname = 204;
inline constexpr long NR_clone = 220;
inline constexpr long NR_execve = 221;
inline constexpr long NR_recvmmsg = 243;
inline constexpr long NR_sendmmsg = 269;
inline constexpr long NR_execveat = 281;
inline constexpr long NR_clone3 = 435;

}  // namespace abi
