// The filler table, built at compile time from the list of event codes that
// have a filler. Codes not listed have no callback: the recorder reports them
// if they are ever recorded.
#include "capture/fillers_table.h"

#include "kernel/target.h"

#include <initializer_list>

// Turns a sparse, hand-written list of rows into a dense array indexed by event code, entirely
// during compilation. Two constexpr helpers build the entries: one for a dedicated filler
// function, one for f_sys_autofill together with its parameter sources. build_table then copies
// each row into the slot of its code, and the result becomes g_ppm_events, which
// capture/filler_names.cpp also reads to find a code's filler. A bad row therefore shows up as a
// failed build and not as a fault at run time.
ZERKA_TARGET_BEGIN

namespace {

// Used only while compiling: the code picks the slot and the entry is copied into it whole.
struct table_row {
  uint16_t code;
  filler_entry entry;
};

// Builds an entry for a filler that picks its own parameters, so n_autofill stays 0 and the
// autofill array stays zeroed.
constexpr filler_entry filler(filler_fn fn, uint32_t num) { return filler_entry{fn, num, 0, 0, {}}; }
// Derives pointer and number from one name so that the two cannot disagree: FILLER(f_sys_read_x)
// becomes filler(f_sys_read_x, FILLER_f_sys_read_x), an entry with number 6.
#define FILLER(name) filler(name, FILLER_##name)

// The order of ids is the order of the sources in the entry. For {AF_ID_RETVAL, 0, 1} the arg_id
// values become -1, 0, 1 and n_autofill ends at 3, leaving the fourth slot unused.
constexpr filler_entry autofill(std::initializer_list<int16_t> ids) {
  filler_entry e{f_sys_autofill, FILLER_f_sys_autofill, 0, 0, {}};
  // n_autofill serves as both write index and final count. At most PPM_MAX_AUTOFILL_ARGS ids fit,
  // which is 4; a fifth would write past the array, which constant evaluation rejects, so such a
  // row does not compile.
  for (int16_t id : ids) e.autofill[e.n_autofill++] = autofill_arg{id, 0};
  return e;
}

// Row order has no effect, since build_table places each row by its code; the grouping is for
// readers. Several codes may share one filler, as 211 and 213 do, but a code may appear only once.
// capture/plan.cpp keeps its own line for each code with a filler, stating what that filler reads
// of the task, so a change of filler here may need a change there.
constexpr table_row k_rows[] = {
    {1, FILLER(f_sys_generic)},
    {7, FILLER(f_sys_read_x)},
    // files, paths and descriptors
    {2, FILLER(f_sys_open_e)},
    {3, FILLER(f_sys_open_x)},
    {5, FILLER(f_sys_close_x)},
    {9, FILLER(f_sys_write_x)},
    {58, FILLER(f_sys_creat_e)},
    {59, FILLER(f_sys_creat_x)},
    {61, FILLER(f_sys_pipe_x)},
    {71, FILLER(f_sys_fstat_x)},
    {81, FILLER(f_sys_poll_x)},
    {87, FILLER(f_sys_lseek_x)},
    {89, FILLER(f_sys_llseek_x)},
    {93, FILLER(f_sys_getcwd_x)},
    {97, FILLER(f_sys_fchdir_x)},
    {113, FILLER(f_sys_pread64_x)},
    {115, FILLER(f_sys_pwrite64_x)},
    {117, FILLER(f_sys_readv_x)},
    {119, FILLER(f_sys_writev_x)},
    {121, FILLER(f_sys_preadv_x)},
    {123, FILLER(f_sys_pwritev_x)},
    {151, FILLER(f_sys_fcntl_x)},
    {167, FILLER(f_sys_splice_x)},
    {171, FILLER(f_sys_ioctl_x)},
    {177, FILLER(f_sys_renameat_x)},
    {181, FILLER(f_sys_symlinkat_x)},
    {189, FILLER(f_sys_sendfile_x)},
    {237, FILLER(f_sys_getdents_x)},
    {239, FILLER(f_sys_getdents64_x)},
    {243, FILLER(f_sys_flock_x)},
    {255, FILLER(f_sys_ppoll_x)},
    {257, FILLER(f_sys_mount_x)},
    {265, FILLER(f_sys_access_x)},
    {277, FILLER(f_sys_mkdir_x)},
    {303, FILLER(f_sys_unlinkat_x)},
    {305, FILLER(f_sys_mkdirat_x)},
    {306, FILLER(f_sys_openat_e)},
    {307, FILLER(f_sys_openat_x)},
    {311, FILLER(f_sys_linkat_x)},
    {313, FILLER(f_sys_fchmodat_x)},
    {315, FILLER(f_sys_chmod_x)},
    {317, FILLER(f_sys_fchmod_x)},
    {319, FILLER(f_sys_renameat2_x)},
    {326, FILLER(f_sys_openat2_e)},
    {327, FILLER(f_sys_openat2_x)},
    {333, FILLER(f_sys_copy_file_range_x)},
    {337, FILLER(f_sys_open_by_handle_at_x)},
    {363, FILLER(f_sys_dup2_x)},
    {365, FILLER(f_sys_dup3_x)},
    {367, FILLER(f_sys_dup_x)},
    {379, FILLER(f_sys_chown_x)},
    {381, FILLER(f_sys_lchown_x)},
    {383, FILLER(f_sys_fchown_x)},
    {385, FILLER(f_sys_fchownat_x)},
    {387, FILLER(f_sys_umount_x)},
    {391, FILLER(f_sys_umount2_x)},
    {393, FILLER(f_sys_pipe2_x)},
    {415, FILLER(f_sys_mknod_x)},
    {417, FILLER(f_sys_mknodat_x)},
    {419, FILLER(f_sys_newfstatat_x)},
    {451, FILLER(f_sys_close_range_x)},
    // memory and resource limits
    {141, FILLER(f_sys_getrlimit_x)},
    {143, FILLER(f_sys_setrlimit_x)},
    {145, FILLER(f_sys_prlimit_x)},
    {159, FILLER(f_sys_brk_x)},
    {161, FILLER(f_sys_mmap_x)},
    {163, FILLER(f_sys_mmap2_x)},
    {165, FILLER(f_sys_munmap_x)},
    {329, FILLER(f_sys_mprotect_x)},
    {345, FILLER(f_sys_mlock_x)},
    {347, FILLER(f_sys_munlock_x)},
    {349, FILLER(f_sys_mlockall_x)},
    {351, FILLER(f_sys_munlockall_x)},
    {371, FILLER(f_sys_mlock2_x)},
    // credentials, namespaces and process control
    {129, FILLER(f_sys_kill_x)},
    {131, FILLER(f_sys_tkill_x)},
    {133, FILLER(f_sys_tgkill_x)},
    {169, FILLER(f_sys_ptrace_x)},
    {193, FILLER(f_sys_setresuid_x)},
    {195, FILLER(f_sys_setresgid_x)},
    {199, FILLER(f_sys_setuid_x)},
    {201, FILLER(f_sys_setgid_x)},
    {211, FILLER(f_sys_getresuid_and_gid_x)},
    {213, FILLER(f_sys_getresuid_and_gid_x)},
    {241, FILLER(f_sys_setns_x)},
    {285, FILLER(f_sys_unshare_x)},
    {295, FILLER(f_sys_setpgid_x)},
    {299, FILLER(f_sys_seccomp_x)},
    {353, FILLER(f_sys_capset_x)},
    {401, FILLER(f_sys_prctl_x)},
    {407, FILLER(f_sys_pidfd_getfd_x)},
    {409, FILLER(f_sys_pidfd_open_x)},
    {421, FILLER(f_sys_process_vm_readv_x)},
    {423, FILLER(f_sys_process_vm_writev_x)},
    // sockets
    {19, FILLER(f_sys_socket_x)},
    {21, FILLER(f_sys_socket_bind_x)},
    {22, FILLER(f_sys_connect_e)},
    {23, FILLER(f_sys_connect_x)},
    {25, FILLER(f_sys_listen_x)},
    {29, FILLER(f_sys_send_x)},
    {31, FILLER(f_sys_sendto_x)},
    {33, FILLER(f_sys_recv_x)},
    {35, FILLER(f_sys_recvfrom_x)},
    {37, FILLER(f_sys_shutdown_x)},
    {43, FILLER(f_sys_socketpair_x)},
    {45, FILLER(f_sys_setsockopt_x)},
    {47, FILLER(f_sys_getsockopt_x)},
    {49, FILLER(f_sys_sendmsg_x)},
    {51, FILLER(f_sys_sendmmsg_x)},
    {53, FILLER(f_sys_recvmsg_x)},
    {55, FILLER(f_sys_recvmmsg_x)},
    {247, FILLER(f_sys_accept_x)},
    {389, FILLER(f_sys_accept4_x)},
    // kernel facilities
    {63, FILLER(f_sys_eventfd_x)},
    {65, FILLER(f_sys_futex_x)},
    {79, FILLER(f_sys_epoll_wait_x)},
    {127, FILLER(f_sys_signalfd_x)},
    {135, FILLER(f_sys_nanosleep_x)},
    {137, FILLER(f_sys_timerfd_create_x)},
    {139, FILLER(f_sys_inotify_init_x)},
    {191, FILLER(f_sys_quotactl_x)},
    {251, FILLER(f_sys_semop_x)},
    {253, FILLER(f_sys_semctl_x)},
    {263, FILLER(f_sys_semget_x)},
    {339, FILLER(f_sys_io_uring_setup_x)},
    {341, FILLER(f_sys_io_uring_enter_x)},
    {343, FILLER(f_sys_io_uring_register_x)},
    {369, FILLER(f_sys_bpf_x)},
    {373, FILLER(f_sys_fsconfig_x)},
    {375, FILLER(f_sys_epoll_create_x)},
    {377, FILLER(f_sys_epoll_create1_x)},
    {395, FILLER(f_sys_inotify_init1_x)},
    {397, FILLER(f_sys_eventfd2_x)},
    {399, FILLER(f_sys_signalfd4_x)},
    {405, FILLER(f_sys_memfd_create_x)},
    {411, FILLER(f_sys_init_module_x)},
    {413, FILLER(f_sys_finit_module_x)},
    {425, FILLER(f_sys_delete_module_x)},
    {453, FILLER(f_sys_keyctl_x)},
    {39, FILLER(f_sys_empty)},
    {41, FILLER(f_sys_empty)},
    // result, then the path at argument 0
    {67, autofill({AF_ID_RETVAL, 0})},
    {69, autofill({AF_ID_RETVAL, 0})},
    {73, autofill({AF_ID_RETVAL, 0})},
    {75, autofill({AF_ID_RETVAL, 0})},
    {95, autofill({AF_ID_RETVAL, 0})},
    {267, autofill({AF_ID_RETVAL, 0})},
    {279, autofill({AF_ID_RETVAL, 0})},
    {301, autofill({AF_ID_RETVAL, 0})},
    {321, autofill({AF_ID_RETVAL, 0})},
    // result, then arguments 0 and 1
    {175, autofill({AF_ID_RETVAL, 0, 1})},
    {179, autofill({AF_ID_RETVAL, 0, 1})},
    {309, autofill({AF_ID_RETVAL, 0, 1})},
    {427, autofill({AF_ID_RETVAL, 0, 1})},
    {429, autofill({AF_ID_RETVAL, 0, 1})},
    // the result alone
    {203, autofill({AF_ID_RETVAL})},
    {205, autofill({AF_ID_RETVAL})},
    {207, autofill({AF_ID_RETVAL})},
    {209, autofill({AF_ID_RETVAL})},
    {275, autofill({AF_ID_RETVAL})},
    {77, FILLER(f_sys_single_x)},
    {83, FILLER(f_sys_single_x)},
    {109, FILLER(f_sys_single_x)},
    {111, FILLER(f_sys_single_x)},
    {148, FILLER(f_sched_drop)},
    {149, FILLER(f_sched_drop)},
    {244, FILLER(f_cpu_hotplug_e)},
    {152, FILLER(f_sched_switch_e)},
    {186, FILLER(f_sys_procexit_e)},
    {223, FILLER(f_proc_startupdate)},
    {225, FILLER(f_proc_startupdate)},
    {227, FILLER(f_proc_startupdate)},
    {232, FILLER(f_sys_signaldeliver_e)},
    {293, FILLER(f_proc_startupdate)},
    {331, FILLER(f_proc_startupdate)},
    {335, FILLER(f_proc_startupdate)},
};

constexpr std::array<filler_entry, PPM_EVENT_MAX> build_table() {
  // Value-initialization matters here: the null callbacks it leaves mark both codes without a row,
  // such as 4, and slots not yet taken, which the duplicate check below relies on.
  std::array<filler_entry, PPM_EVENT_MAX> t{};
  for (const table_row& r : k_rows) {
    // The range test must come first, because it keeps the second test from indexing past the
    // array. A throw reached during constant evaluation makes the initializer non-constant, so the
    // compiler stops at this line. Listing code 7 twice would find the callback set by the first
    // row and fail here.
    if (r.code >= PPM_EVENT_MAX || t[r.code].callback) throw "event code out of range or listed twice";
    t[r.code] = r.entry;
  }
  return t;
}

}  // namespace

// constinit insists on constant initialization, so the table is complete before any dynamic
// initializer runs and build_table is never called at startup. The extern declaration in the
// header gives this const object external linkage; without it the name would be local to this
// source and other users would fail to link.
constinit const std::array<filler_entry, PPM_EVENT_MAX> g_ppm_events = build_table();

ZERKA_TARGET_END
