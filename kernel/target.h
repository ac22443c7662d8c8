// The target a build of the engine and the simulated kernel is for. Each
// target's declarations live in an inline namespace of their own, so one
// program can link the AArch64 flavour and the x86_64 one side by side while
// the code built for one target keeps naming everything unqualified. A build
// for x86_64 defines ZERKA_TARGET_X86_64; AArch64 is the default.
#pragma once

#if defined(ZERKA_TARGET_X86_64)
#define ZERKA_TARGET_BEGIN inline namespace zk_x86_64 {
#else
#define ZERKA_TARGET_BEGIN inline namespace zk_aarch64 {
#endif
#define ZERKA_TARGET_END }
