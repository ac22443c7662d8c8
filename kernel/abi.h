// The kernel ABI of the target this build is for: AArch64 by default, x86_64
// when ZERKA_TARGET_X86_64 is defined (kernel/target.h). The engine and the
// simulated kernel include this header, never a target's own, so the same
// sources build for either target. It also names the target's routing table
// of system-call numbers (schema/).
#pragma once

#include "kernel/target.h"
#include "schema/event_schema.h"

#if defined(ZERKA_TARGET_X86_64)
#include "kernel/abi_x86_64.h"
#include "schema/syscall_table_x86_64.h"
#else
#include "kernel/abi_aarch64.h"
#endif

ZERKA_TARGET_BEGIN

namespace abi {

// The routing table indexed by the target's system-call numbers.
#if defined(ZERKA_TARGET_X86_64)
inline constexpr const syscall_route (&syscall_table)[SYSCALL_TABLE_SIZE] = g_syscall_table_x86_64;
#else
inline constexpr const syscall_route (&syscall_table)[SYSCALL_TABLE_SIZE] = g_syscall_table;
#endif

}  // namespace abi

ZERKA_TARGET_END
