// Every filler the module has: the functions that write an event's parameters
// through the serializer. FILLER_LIST is the one list of them; it gives each
// its declaration, its number in the filler table and its name. A filler is
// added here when it is written, never before.
#pragma once

#include <cstdint>

#include "capture/serializer.h"
#include "kernel/target.h"

// Declares the fillers and numbers them by expanding one macro list several ways. Inside this
// header the list becomes a prototype for each entry and then an enumerator for each entry;
// capture/filler_names.cpp expands it once more to pair each function pointer with its spelling.
// The table in capture/fillers_table.cpp takes both the pointer and the number from here, so a
// filler missing from the list cannot be named in a row. All entries share the filler_fn
// signature, which lets the table hold any of them as a plain callback.
ZERKA_TARGET_BEGIN

using filler_fn = int (*)(filler_args* args);

// X(name): one entry per filler. f_sys_autofill comes first: its number is 0.
#define FILLER_LIST(X) \
  X(f_sys_autofill)    \
  X(f_sys_generic)     \
  X(f_sys_empty)       \
  X(f_sys_single_x)    \
  X(f_sched_drop)      \
  X(f_cpu_hotplug_e)   \
  X(f_sys_read_x)         \
  X(f_proc_startupdate)   \
  X(f_sched_prog_fork)    \
  X(f_sched_prog_exec)    \
  X(f_sched_switch_e)     \
  X(f_sys_procexit_e)     \
  X(f_sys_signaldeliver_e) \
  X(f_sys_open_e) \
  X(f_sys_open_x) \
  X(f_sys_creat_e) \
  X(f_sys_creat_x) \
  X(f_sys_fstat_x) \
  X(f_sys_getcwd_x) \
  X(f_sys_fchdir_x) \
  X(f_sys_renameat_x) \
  X(f_sys_symlinkat_x) \
  X(f_sys_getdents_x) \
  X(f_sys_getdents64_x) \
  X(f_sys_flock_x) \
  X(f_sys_mount_x) \
  X(f_sys_access_x) \
  X(f_sys_mkdir_x) \
  X(f_sys_unlinkat_x) \
  X(f_sys_mkdirat_x) \
  X(f_sys_openat_e) \
  X(f_sys_openat_x) \
  X(f_sys_linkat_x) \
  X(f_sys_fchmodat_x) \
  X(f_sys_chmod_x) \
  X(f_sys_fchmod_x) \
  X(f_sys_renameat2_x) \
  X(f_sys_openat2_e) \
  X(f_sys_openat2_x) \
  X(f_sys_open_by_handle_at_x) \
  X(f_sys_chown_x) \
  X(f_sys_lchown_x) \
  X(f_sys_fchown_x) \
  X(f_sys_fchownat_x) \
  X(f_sys_umount_x) \
  X(f_sys_umount2_x) \
  X(f_sys_mknod_x) \
  X(f_sys_mknodat_x) \
  X(f_sys_newfstatat_x) \
  X(f_sys_close_x) \
  X(f_sys_write_x) \
  X(f_sys_pread64_x) \
  X(f_sys_pwrite64_x) \
  X(f_sys_readv_x) \
  X(f_sys_preadv_x) \
  X(f_sys_writev_x) \
  X(f_sys_pwritev_x) \
  X(f_sys_sendfile_x) \
  X(f_sys_splice_x) \
  X(f_sys_copy_file_range_x) \
  X(f_sys_pipe_x) \
  X(f_sys_pipe2_x) \
  X(f_sys_dup_x) \
  X(f_sys_dup2_x) \
  X(f_sys_dup3_x) \
  X(f_sys_close_range_x) \
  X(f_sys_fcntl_x) \
  X(f_sys_ioctl_x) \
  X(f_sys_lseek_x) \
  X(f_sys_llseek_x) \
  X(f_sys_poll_x) \
  X(f_sys_ppoll_x) \
  X(f_sys_getrlimit_x) \
  X(f_sys_setrlimit_x) \
  X(f_sys_prlimit_x) \
  X(f_sys_brk_x) \
  X(f_sys_mmap_x) \
  X(f_sys_mmap2_x) \
  X(f_sys_munmap_x) \
  X(f_sys_mprotect_x) \
  X(f_sys_mlock_x) \
  X(f_sys_munlock_x) \
  X(f_sys_mlockall_x) \
  X(f_sys_munlockall_x) \
  X(f_sys_mlock2_x) \
  X(f_sys_kill_x) \
  X(f_sys_tkill_x) \
  X(f_sys_tgkill_x) \
  X(f_sys_ptrace_x) \
  X(f_sys_setresuid_x) \
  X(f_sys_setresgid_x) \
  X(f_sys_setuid_x) \
  X(f_sys_setgid_x) \
  X(f_sys_getresuid_and_gid_x) \
  X(f_sys_setns_x) \
  X(f_sys_unshare_x) \
  X(f_sys_setpgid_x) \
  X(f_sys_seccomp_x) \
  X(f_sys_capset_x) \
  X(f_sys_prctl_x) \
  X(f_sys_pidfd_getfd_x) \
  X(f_sys_pidfd_open_x) \
  X(f_sys_process_vm_readv_x) \
  X(f_sys_process_vm_writev_x) \
  X(f_sys_socket_x) \
  X(f_sys_socket_bind_x) \
  X(f_sys_connect_e) \
  X(f_sys_connect_x) \
  X(f_sys_listen_x) \
  X(f_sys_send_x) \
  X(f_sys_sendto_x) \
  X(f_sys_recv_x) \
  X(f_sys_recvfrom_x) \
  X(f_sys_shutdown_x) \
  X(f_sys_socketpair_x) \
  X(f_sys_setsockopt_x) \
  X(f_sys_getsockopt_x) \
  X(f_sys_sendmsg_x) \
  X(f_sys_sendmmsg_x) \
  X(f_sys_recvmsg_x) \
  X(f_sys_recvmmsg_x) \
  X(f_sys_accept_x) \
  X(f_sys_accept4_x) \
  X(f_sys_eventfd_x) \
  X(f_sys_futex_x) \
  X(f_sys_epoll_wait_x) \
  X(f_sys_signalfd_x) \
  X(f_sys_nanosleep_x) \
  X(f_sys_timerfd_create_x) \
  X(f_sys_inotify_init_x) \
  X(f_sys_quotactl_x) \
  X(f_sys_semop_x) \
  X(f_sys_semctl_x) \
  X(f_sys_semget_x) \
  X(f_sys_io_uring_setup_x) \
  X(f_sys_io_uring_enter_x) \
  X(f_sys_io_uring_register_x) \
  X(f_sys_bpf_x) \
  X(f_sys_fsconfig_x) \
  X(f_sys_epoll_create_x) \
  X(f_sys_epoll_create1_x) \
  X(f_sys_inotify_init1_x) \
  X(f_sys_eventfd2_x) \
  X(f_sys_signalfd4_x) \
  X(f_sys_memfd_create_x) \
  X(f_sys_init_module_x) \
  X(f_sys_finit_module_x) \
  X(f_sys_delete_module_x) \
  X(f_sys_keyctl_x)

// Gives each listed name the filler_fn signature. A definition elsewhere with other parameters
// would be a separate overload, and the one declared here would stay undefined at link time.
#define FILLER_DECLARE(name) int name(filler_args* args);
FILLER_LIST(FILLER_DECLARE)
#undef FILLER_DECLARE

// The number naming each filler (filler_num of the table): FILLER_<name>.
enum filler_number : uint32_t {
// Numbers follow list position, counting from 0: f_sys_generic is 1 and f_sys_read_x, the seventh
// entry, is 6. Inserting or moving an entry renumbers those after it, so code that uses these
// numbers has to be rebuilt together; appending at the end leaves the existing ones as they are.
#define FILLER_NUMBER(name) FILLER_##name,
  // The expansion ends in a comma, so FILLER_COUNT can follow it directly and takes the next
  // value, which equals the number of entries in the list.
  FILLER_LIST(FILLER_NUMBER)
#undef FILLER_NUMBER
      FILLER_COUNT
};
// A value-initialized filler_entry also has filler_num 0, so 0 alone does not tell autofill from
// an empty slot; the callback does. The assertion stops the build if another entry is put first.
static_assert(FILLER_f_sys_autofill == 0);

ZERKA_TARGET_END
