// The filler table is complete: every event code the module records has its
// filler, by name, and no other code has one; and every system call the
// routing table sends to an event of its own, made in the simulated machine,
// reaches a consumer as the records its route names (none for a successful
// clone or exec, which the scheduler tracepoints record), each written by
// its filler and decoding against its row, while every other number gives the
// generic event.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture/filler_names.h"
#include "capture/fillers_table.h"
#include "kernel/sim/events.h"
#include "kernel/sim/files.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/net.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "schema/event_codes.h"
#include "schema/event_schema.h"
#include "tests/support/capture_user.h"

namespace {

TEST(FillerTableComplete, EveryRecordedEventHasItsFillerAndNoOtherHasOne) {
  // The list stands apart from g_ppm_events, so a row lost, added or swapped there shows up as a
  // difference. The odd codes are mostly exit events, with names ending in _x; even ones such as
  // 2, 22 and 306 are enter events that have a filler too. Codes may share a filler, as 67 and 69
  // share f_sys_autofill.
  const std::map<uint32_t, std::string> want = {
      {1, "f_sys_generic"}, {2, "f_sys_open_e"}, {3, "f_sys_open_x"}, {5, "f_sys_close_x"}, {7, "f_sys_read_x"},
      {9, "f_sys_write_x"}, {19, "f_sys_socket_x"}, {21, "f_sys_socket_bind_x"}, {22, "f_sys_connect_e"},
      {23, "f_sys_connect_x"}, {25, "f_sys_listen_x"}, {29, "f_sys_send_x"}, {31, "f_sys_sendto_x"},
      {33, "f_sys_recv_x"}, {35, "f_sys_recvfrom_x"}, {37, "f_sys_shutdown_x"}, {39, "f_sys_empty"},
      {41, "f_sys_empty"}, {43, "f_sys_socketpair_x"}, {45, "f_sys_setsockopt_x"}, {47, "f_sys_getsockopt_x"},
      {49, "f_sys_sendmsg_x"}, {51, "f_sys_sendmmsg_x"}, {53, "f_sys_recvmsg_x"}, {55, "f_sys_recvmmsg_x"},
      {58, "f_sys_creat_e"}, {59, "f_sys_creat_x"}, {61, "f_sys_pipe_x"}, {63, "f_sys_eventfd_x"},
      {65, "f_sys_futex_x"}, {67, "f_sys_autofill"}, {69, "f_sys_autofill"}, {71, "f_sys_fstat_x"},
      {73, "f_sys_autofill"}, {75, "f_sys_autofill"}, {77, "f_sys_single_x"}, {79, "f_sys_epoll_wait_x"},
      {81, "f_sys_poll_x"}, {83, "f_sys_single_x"}, {87, "f_sys_lseek_x"}, {89, "f_sys_llseek_x"},
      {93, "f_sys_getcwd_x"}, {95, "f_sys_autofill"}, {97, "f_sys_fchdir_x"}, {109, "f_sys_single_x"},
      {111, "f_sys_single_x"}, {113, "f_sys_pread64_x"}, {115, "f_sys_pwrite64_x"}, {117, "f_sys_readv_x"},
      {119, "f_sys_writev_x"}, {121, "f_sys_preadv_x"}, {123, "f_sys_pwritev_x"}, {127, "f_sys_signalfd_x"},
      {129, "f_sys_kill_x"}, {131, "f_sys_tkill_x"}, {133, "f_sys_tgkill_x"}, {135, "f_sys_nanosleep_x"},
      {137, "f_sys_timerfd_create_x"}, {139, "f_sys_inotify_init_x"}, {141, "f_sys_getrlimit_x"},
      {143, "f_sys_setrlimit_x"}, {145, "f_sys_prlimit_x"}, {148, "f_sched_drop"}, {149, "f_sched_drop"},
      {151, "f_sys_fcntl_x"}, {152, "f_sched_switch_e"}, {159, "f_sys_brk_x"}, {161, "f_sys_mmap_x"},
      {163, "f_sys_mmap2_x"}, {165, "f_sys_munmap_x"}, {167, "f_sys_splice_x"}, {169, "f_sys_ptrace_x"},
      {171, "f_sys_ioctl_x"}, {175, "f_sys_autofill"}, {177, "f_sys_renameat_x"}, {179, "f_sys_autofill"},
      {181, "f_sys_symlinkat_x"}, {186, "f_sys_procexit_e"}, {189, "f_sys_sendfile_x"}, {191, "f_sys_quotactl_x"},
      {193, "f_sys_setresuid_x"}, {195, "f_sys_setresgid_x"}, {199, "f_sys_setuid_x"}, {201, "f_sys_setgid_x"},
      {203, "f_sys_autofill"}, {205, "f_sys_autofill"}, {207, "f_sys_autofill"}, {209, "f_sys_autofill"},
      {211, "f_sys_getresuid_and_gid_x"}, {213, "f_sys_getresuid_and_gid_x"}, {223, "f_proc_startupdate"},
      {225, "f_proc_startupdate"}, {227, "f_proc_startupdate"}, {232, "f_sys_signaldeliver_e"},
      {237, "f_sys_getdents_x"}, {239, "f_sys_getdents64_x"}, {241, "f_sys_setns_x"}, {243, "f_sys_flock_x"},
      {244, "f_cpu_hotplug_e"}, {247, "f_sys_accept_x"}, {251, "f_sys_semop_x"}, {253, "f_sys_semctl_x"},
      {255, "f_sys_ppoll_x"}, {257, "f_sys_mount_x"}, {263, "f_sys_semget_x"}, {265, "f_sys_access_x"},
      {267, "f_sys_autofill"}, {275, "f_sys_autofill"}, {277, "f_sys_mkdir_x"}, {279, "f_sys_autofill"},
      {285, "f_sys_unshare_x"}, {293, "f_proc_startupdate"}, {295, "f_sys_setpgid_x"}, {299, "f_sys_seccomp_x"},
      {301, "f_sys_autofill"}, {303, "f_sys_unlinkat_x"}, {305, "f_sys_mkdirat_x"}, {306, "f_sys_openat_e"},
      {307, "f_sys_openat_x"}, {309, "f_sys_autofill"}, {311, "f_sys_linkat_x"}, {313, "f_sys_fchmodat_x"},
      {315, "f_sys_chmod_x"}, {317, "f_sys_fchmod_x"}, {319, "f_sys_renameat2_x"}, {321, "f_sys_autofill"},
      {326, "f_sys_openat2_e"}, {327, "f_sys_openat2_x"}, {329, "f_sys_mprotect_x"}, {331, "f_proc_startupdate"},
      {333, "f_sys_copy_file_range_x"}, {335, "f_proc_startupdate"}, {337, "f_sys_open_by_handle_at_x"},
      {339, "f_sys_io_uring_setup_x"}, {341, "f_sys_io_uring_enter_x"}, {343, "f_sys_io_uring_register_x"},
      {345, "f_sys_mlock_x"}, {347, "f_sys_munlock_x"}, {349, "f_sys_mlockall_x"}, {351, "f_sys_munlockall_x"},
      {353, "f_sys_capset_x"}, {363, "f_sys_dup2_x"}, {365, "f_sys_dup3_x"}, {367, "f_sys_dup_x"},
      {369, "f_sys_bpf_x"}, {371, "f_sys_mlock2_x"}, {373, "f_sys_fsconfig_x"}, {375, "f_sys_epoll_create_x"},
      {377, "f_sys_epoll_create1_x"}, {379, "f_sys_chown_x"}, {381, "f_sys_lchown_x"}, {383, "f_sys_fchown_x"},
      {385, "f_sys_fchownat_x"}, {387, "f_sys_umount_x"}, {389, "f_sys_accept4_x"}, {391, "f_sys_umount2_x"},
      {393, "f_sys_pipe2_x"}, {395, "f_sys_inotify_init1_x"}, {397, "f_sys_eventfd2_x"}, {399, "f_sys_signalfd4_x"},
      {401, "f_sys_prctl_x"}, {405, "f_sys_memfd_create_x"}, {407, "f_sys_pidfd_getfd_x"},
      {409, "f_sys_pidfd_open_x"}, {411, "f_sys_init_module_x"}, {413, "f_sys_finit_module_x"},
      {415, "f_sys_mknod_x"}, {417, "f_sys_mknodat_x"}, {419, "f_sys_newfstatat_x"},
      {421, "f_sys_process_vm_readv_x"}, {423, "f_sys_process_vm_writev_x"}, {425, "f_sys_delete_module_x"},
      {427, "f_sys_autofill"}, {429, "f_sys_autofill"}, {451, "f_sys_close_range_x"}, {453, "f_sys_keyctl_x"},
  };
  // Walks the codes rather than the list, so that a filler missing from the table and one it
  // should not have are both found.
  for (uint32_t code = 0; code < PPM_EVENT_MAX; ++code) {
    const auto it = want.find(code);
    const char* got = ppm_filler_name(code);
    if (it == want.end()) {
      EXPECT_EQ(got, nullptr) << code << " (" << g_event_info[code].name << ") has a filler it should not have";
      EXPECT_EQ(g_ppm_events[code].callback, nullptr) << code;
      continue;
    }
    // Ends the test here because the next comparison reads got as a string, which must not be done
    // with a null pointer.
    ASSERT_NE(got, nullptr) << code << " (" << g_event_info[code].name << ") has no filler";
    EXPECT_EQ(got, it->second) << code << " (" << g_event_info[code].name << ")";
  }
}

constexpr int CPU = 1;
constexpr uint64_t U = 0x500000;     // the user area pointer arguments point into
constexpr uint64_t PAIR = U + 0x400;  // the descriptors of a socket pair

// Exit events whose successful return is recorded from the fork and exec
// tracepoints instead.
bool from_scheduler_on_success(uint32_t exit_event) {
  // These are the six codes the list above gives to f_proc_startupdate. Another event recorded
  // from the scheduler tracepoints has to be added here too, or its successful call would be
  // expected to leave an exit record.
  for (uint32_t c : {223u, 225u, 227u, 293u, 331u, 335u})
    if (c == exit_event) return true;
  return false;
}

class RoutedCalls : public zt::capture_test {
 protected:
  void SetUp() override {
    zt::capture_test::SetUp();
    objs = std::make_unique<sim::kernel_objects>();
    app = sim::create_task(100, 100, "app");
    objs->setup_process(app, sim::process_def{});
    // Two iovecs over readable bytes, which also read as poll records and
    // as a short string.
    const abi::iovec v[2] = {{U + 0x100, 8}, {U + 0x200, 8}};
    app->mm_space->write(U, v, sizeof v);
    app->mm_space->write_string(U + 0x100, "payload");
    // The two ends a socketpair call installed, and where it stored them.
    net = std::make_unique<sim::net>();
    sim::socket_def unix_end;
    unix_end.family = abi::AF_UNIX_;
    file* ends[2] = {net->make(unix_end), net->make(unix_end)};
    sim::net::pair(ends[0], ends[1]);
    sim::fd_install(app->files, 5, ends[0]);
    sim::fd_install(app->files, 6, ends[1]);
    const int32_t fds[2] = {5, 6};
    app->mm_space->write(PAIR, fds, sizeof fds);
    sim::clear_log();
  }
  void TearDown() override {
    cap.reset();
    net.reset();
    objs.reset();
    zt::capture_test::TearDown();
  }

  // The types of the records the call gave, each checked against its row,
  // and nothing lost or reported on the way.
  std::vector<uint32_t> made(long nr, int64_t ret) {
    const ring_info* ri = cap->info(CPU);
    // The drop counters are taken before the call and compared after it, so that a record that was
    // never written can be told from one that was dropped.
    const uint64_t lost = ri->n_drops_buffer + ri->n_drops_pf;
    // Descriptor 3, then the user area and a count of 2; poll lists come
    // first with their count, the ids getresuid and getresgid store are
    // three readable words, a socket pair's descriptors name sockets.
    sim::syscall_args args{3, U, 2, U, 0, 0};
    // ppoll takes the list, its count, a timeout, a signal mask and the mask's size. The timeout
    // is null and the 8-byte mask is read at U; two poll records of 8 bytes span just the first
    // iovec.
    if (nr == abi::NR_ppoll) args = {U, 2, 0, U, 8, 0};
    if (nr == abi::NR_socketpair) args = {abi::AF_UNIX_, abi::SOCK_STREAM_, 0, PAIR, 0, 0};
    if (nr == abi::NR_getresuid || nr == abi::NR_getresgid) args = {U + 0x300, U + 0x304, U + 0x308, 0, 0, 0};
    sim::do_syscall(app, CPU, nr, args, ret);
    std::vector<uint32_t> types;
    // drain() has to leave the ring empty, or the next call's list would start with records of
    // this one. The types keep the order of the records, so an enter event comes before its exit
    // event.
    for (const zt::ring_record& r : cap->drain()) {
      const reader::decoded_event ev = r.decode();
      EXPECT_EQ(ev.nparams, g_event_info[r.type].nparams) << g_event_info[r.type].name;
      EXPECT_EQ(ev.tid, 100);
      types.push_back(r.type);
    }
    EXPECT_EQ(ri->n_drops_buffer + ri->n_drops_pf, lost);
    for (const std::string& line : sim::log_texts()) ADD_FAILURE() << line;
    // Cleared so that a line is reported under the call that caused it and not again under the
    // next.
    sim::clear_log();
    return types;
  }

  std::unique_ptr<sim::kernel_objects> objs;
  std::unique_ptr<sim::net> net;
  task_struct* app = nullptr;
};

TEST_F(RoutedCalls, EveryNumberGivesTheRecordsItsRouteNames) {
  for (uint32_t nr = 0; nr < SYSCALL_TABLE_SIZE; ++nr) {
    const syscall_route& route = g_syscall_table[nr];
    SCOPED_TRACE("system call " + std::to_string(nr));
    if (!(route.flags & UF_USED)) {
      EXPECT_EQ(made(nr, 0), std::vector<uint32_t>{1}) << "the generic event";
      continue;
    }
    SCOPED_TRACE(g_event_info[route.exit_event].name);
    ASSERT_NE(g_ppm_events[route.exit_event].callback, nullptr);
    std::vector<uint32_t> failed = {route.exit_event};
    if (g_ppm_events[route.enter_event].callback && (route.exit_event == EVT_OPENAT_X || route.exit_event == EVT_CONNECT_X))
      failed.insert(failed.begin(), route.enter_event);
    EXPECT_EQ(made(nr, -22), failed) << "a failed call";
    std::vector<uint32_t> succeeded = failed;
    if (from_scheduler_on_success(route.exit_event)) succeeded.pop_back();
    EXPECT_EQ(made(nr, 0), succeeded) << "a call returning 0";
  }
}

}  // namespace
