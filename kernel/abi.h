// The kernel ABI of the target this build is for: AArch64 by default, x86_64
// when ZERKA_TARGET_X86_64 is defined (kernel/target.h). The engine and the
// simulated kernel include this header, never a target's own, so the same
// sources build for either target.
#pragma once

#include "kernel/target.h"

#if defined(ZERKA_TARGET_X86_64)
#include "kernel/abi_x86_64.h"
#else
#include "kernel/abi_aarch64.h"
#endif
