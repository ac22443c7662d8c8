// Operations the process-event fillers share with other filler families: the
// control-group list, the argv/envp walk, the controlling terminal, the
// executable file, the overlay layer of a file and the clone-flag conversion.
// The memory figures of a task are capture/hot_fillers.h's: the context
// switch, a hot row, writes them inline.
#pragma once

#include <cstdint>

#include "capture/serializer.h"
#include "kernel/target.h"
#include "schema/event_codes.h"

ZERKA_TARGET_BEGIN

struct file;
struct mm_struct;


// Encoded clone flags (the clone_flags table of the schema).
inline constexpr uint32_t PPM_CL_CLONE_FILES = 0x1;
inline constexpr uint32_t PPM_CL_CLONE_FS = 0x2;
inline constexpr uint32_t PPM_CL_CLONE_IO = 0x4;
inline constexpr uint32_t PPM_CL_CLONE_NEWIPC = 0x8;
inline constexpr uint32_t PPM_CL_CLONE_NEWNET = 0x10;
inline constexpr uint32_t PPM_CL_CLONE_NEWNS = 0x20;
inline constexpr uint32_t PPM_CL_CLONE_NEWPID = 0x40;
inline constexpr uint32_t PPM_CL_CLONE_NEWUTS = 0x80;
inline constexpr uint32_t PPM_CL_CLONE_PARENT = 0x100;
inline constexpr uint32_t PPM_CL_CLONE_PARENT_SETTID = 0x200;
inline constexpr uint32_t PPM_CL_CLONE_PTRACE = 0x400;
inline constexpr uint32_t PPM_CL_CLONE_SIGHAND = 0x800;
inline constexpr uint32_t PPM_CL_CLONE_SYSVSEM = 0x1000;
inline constexpr uint32_t PPM_CL_CLONE_THREAD = 0x2000;
inline constexpr uint32_t PPM_CL_CLONE_UNTRACED = 0x4000;
inline constexpr uint32_t PPM_CL_CLONE_VM = 0x8000;
inline constexpr uint32_t PPM_CL_CLONE_NEWUSER = 0x100000;
inline constexpr uint32_t PPM_CL_CLONE_CHILD_CLEARTID = 0x800000;
inline constexpr uint32_t PPM_CL_CLONE_CHILD_SETTID = 0x1000000;
inline constexpr uint32_t PPM_CL_CLONE_SETTLS = 0x2000000;
inline constexpr uint32_t PPM_CL_CLONE_VFORK = 0x8000000;
inline constexpr uint32_t PPM_CL_CLONE_NEWCGROUP = 0x10000000;
inline constexpr uint32_t PPM_CL_CHILD_IN_PIDNS = 0x20000000;

// Encoded executable-file flags (the execve_flags table).
inline constexpr uint32_t PPM_EXE_WRITABLE = 0x1;
inline constexpr uint32_t PPM_EXE_UPPER_LAYER = 0x2;
inline constexpr uint32_t PPM_EXE_FROM_MEMFD = 0x4;
inline constexpr uint32_t PPM_EXE_LOWER_LAYER = 0x8;

// Layer of a file on an overlay file system.
inline constexpr int OVERLAY_NONE = 0;
inline constexpr int OVERLAY_UPPER = 1;
inline constexpr int OVERLAY_LOWER = 2;

// The like-named encoded flag for each kernel clone flag of the low 32 bits;
// the exit signal and every other bit are dropped.
uint32_t clone_flags_to_scap(uint64_t flags);

// Appends "name=path\0" for the current task's group of controller subsys_id
// at dst, which has *available bytes. 0 when appended (and *available
// reduced), 1 when the list must stop here (state missing, or no room).
int append_cgroup(const char* subsys_name, int subsys_id, char* dst, int* available);

// Gathers the strings of the user pointer array at array into page, each with
// its NUL: the number of bytes written, 0 to 4096; the last byte written is
// always a NUL.
uint32_t accumulate_argv_or_env(uint64_t array, char* page);
// The same over 4-byte pointers (32-bit tasks; never used in this system).
uint32_t compat_accumulate_argv_or_env(uint32_t array, char* page);

// The current task's controlling terminal in the 32-bit user-space device
// encoding, or 0.
uint32_t ppm_get_tty();

// The descriptor's executable file with one reference taken (drop it with
// fput), or null when there is none or it is being released.
file* ppm_get_mm_exe_file(mm_struct* mm);

// OVERLAY_NONE, OVERLAY_UPPER or OVERLAY_LOWER; null counts as OVERLAY_NONE.
int ppm_get_overlay_layer(file* f);

// The current task's capability sets, each masked to the capabilities the
// kernel has; read under a reference to its credentials.
struct cap_sets {
  uint64_t inheritable;
  uint64_t permitted;
  uint64_t effective;
};
cap_sets ppm_get_cap_sets();

ZERKA_TARGET_END
