// Descriptor tables and open files as the file and descriptor fillers read
// them: a task's table (`files`) with its spin lock and its array of open
// files, an open file's mode and inode, an inode's super block and a super
// block's device, and fget. Each read is one small free function on opaque
// pointers; kernel/sim/files.cpp implements them. The reference counting
// (file_count, fput), the path of a file and d_path are in kernel/proc.h.
//
// fdt_fd is read under files_file_lock, and fget takes its reference under
// it (drop it with fput).
#pragma once

#include <cstdint>

#include "kernel/platform.h"
#include "kernel/proc.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

struct fdtable;     // a descriptor table's current array of open files
struct spinlock_t;  // a spin lock; never held across a sleep

void spin_lock(spinlock_t* lock);
void spin_unlock(spinlock_t* lock);

// The table's lock (&files->file_lock). While it is held no descriptor of the
// table can be installed or closed, so an open file read from the array
// cannot be freed under the reader.
spinlock_t* files_file_lock(files_struct* files);
// The table's current array (files_fdtable); read it and its slots under
// file_lock.
fdtable* files_fdtable(files_struct* files);
unsigned fdt_max_fds(const fdtable* fdt);
// The open file installed at fd (which must be below max_fds), or null for
// an empty slot.
file* fdt_fd(const fdtable* fdt, unsigned fd);

// f_mode of an open file (FMODE_ bits, abi::FMODE_CREATED among them).
uint32_t file_f_mode(const file* f);
// i_sb of an inode, null when it has none.
super_block* inode_sb(const inode* in);
// s_dev of a super block: the kernel's internal device number.
kdev_t sb_dev(const super_block* sb);

// The current task's open file at fd with one reference taken (drop it with
// fput), or null when the slot is empty, fd is out of range, the task has no
// table, or the file is being released.
file* fget(unsigned fd);

ZERKA_TARGET_END
