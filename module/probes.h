// The seven tracepoint probes the module attaches and their per-CPU hit
// counter. The capture engine defines them (capture/probes.cpp); the module
// only registers them and reports the hits. Each probe has its tracepoint's
// argument list (kernel/trace_events.h) after the registration's data
// pointer, which it does not use.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "kernel/abi.h"
#include "kernel/platform.h"
#include "kernel/target.h"
#include "kernel/trace_events.h"

ZERKA_TARGET_BEGIN

// Hits the probes handled on each CPU; read by PPM_IOCTL_GET_N_TRACEPOINT_HIT,
// zeroed when the module has no tracepoint attached any more.
extern per_cpu_var<std::atomic<uint64_t>> g_n_tracepoint_hit;
void reset_tracepoint_hits();

void syscall_enter_probe(void* data, abi::pt_regs* regs, long id);
void syscall_exit_probe(void* data, abi::pt_regs* regs, long ret);
void syscall_procexit_probe(void* data, task_struct* p);
void sched_switch_probe(void* data, bool preempt, task_struct* prev, task_struct* next);
void signal_deliver_probe(void* data, int sig, abi::kernel_siginfo* info, k_sigaction* ka);
void sched_proc_fork_probe(void* data, task_struct* parent, task_struct* child);
void sched_proc_exec_probe(void* data, task_struct* p, int32_t old_pid, linux_binprm* bprm);

// The probes have exactly the types the tracepoints are fired with.
static_assert(std::is_same_v<decltype(&syscall_enter_probe), trace_sys_enter_fn>);
static_assert(std::is_same_v<decltype(&syscall_exit_probe), trace_sys_exit_fn>);
static_assert(std::is_same_v<decltype(&syscall_procexit_probe), trace_sched_process_exit_fn>);
static_assert(std::is_same_v<decltype(&sched_switch_probe), trace_sched_switch_fn>);
static_assert(std::is_same_v<decltype(&signal_deliver_probe), trace_signal_deliver_fn>);
static_assert(std::is_same_v<decltype(&sched_proc_fork_probe), trace_sched_process_fork_fn>);
static_assert(std::is_same_v<decltype(&sched_proc_exec_probe), trace_sched_process_exec_fn>);

ZERKA_TARGET_END
