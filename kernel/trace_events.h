// The argument lists of the kernel tracepoints the engine hooks. A probe is a
// function taking the registration's data pointer and then the tracepoint's
// arguments; the backend fires every tracepoint with exactly these types.
#pragma once

#include "kernel/abi.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

struct task_struct;
struct linux_binprm;  // the exec context of a program start
struct k_sigaction;   // a signal's handler (probes never read it)

using trace_sys_enter_fn = void (*)(void* data, abi::pt_regs* regs, long id);
using trace_sys_exit_fn = void (*)(void* data, abi::pt_regs* regs, long ret);
using trace_sched_process_exit_fn = void (*)(void* data, task_struct* p);
using trace_sched_switch_fn = void (*)(void* data, bool preempt, task_struct* prev, task_struct* next);
// info is a kernel_siginfo, or one of the special values below.
using trace_signal_deliver_fn = void (*)(void* data, int sig, abi::kernel_siginfo* info, k_sigaction* ka);
using trace_sched_process_fork_fn = void (*)(void* data, task_struct* parent, task_struct* child);
using trace_sched_process_exec_fn = void (*)(void* data, task_struct* p, int32_t old_pid, linux_binprm* bprm);

// The kernel's special signal-information values: not addresses.
inline abi::kernel_siginfo* const SEND_SIG_NOINFO = nullptr;  // sent from user space, no information
inline abi::kernel_siginfo* const SEND_SIG_PRIV = reinterpret_cast<abi::kernel_siginfo*>(1);  // sent by the kernel

ZERKA_TARGET_END
