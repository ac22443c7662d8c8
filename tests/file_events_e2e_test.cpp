// Every system call the routing table sends to a file, path, read, write or
// descriptor filler, made in the simulated machine: each reaches the
// consumer as one record of its exit event (openat also as its enter event)
// that decodes against its row. And one open that created a file, seen
// through the probes with the descriptor the call installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "capture/fillers_table.h"
#include "fillers/files.h"
#include "kernel/sim/events.h"
#include "kernel/sim/files.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "schema/event_codes.h"
#include "schema/event_schema.h"
#include "tests/support/capture_user.h"

namespace {

constexpr int CPU = 1;
constexpr uint64_t U = 0x500000;  // the user area every pointer argument points into

// The events of the file, path and descriptor families and their fillers.
struct family_event {
  uint32_t code;
  filler_fn fn;
};
const family_event k_family[] = {
    {EVT_OPEN_E, f_sys_open_e},
    {EVT_OPEN_X, f_sys_open_x},
    {EVT_CLOSE_X, f_sys_close_x},
    {EVT_READ_X, f_sys_read_x},
    {EVT_WRITE_X, f_sys_write_x},
    {EVT_CREAT_E, f_sys_creat_e},
    {EVT_CREAT_X, f_sys_creat_x},
    {EVT_PIPE_X, f_sys_pipe_x},
    {EVT_FSTAT_X, f_sys_fstat_x},
    {EVT_POLL_X, f_sys_poll_x},
    {EVT_LSEEK_X, f_sys_lseek_x},
    {EVT_LLSEEK_X, f_sys_llseek_x},
    {EVT_GETCWD_X, f_sys_getcwd_x},
    {EVT_FCHDIR_X, f_sys_fchdir_x},
    {EVT_PREAD_X, f_sys_pread64_x},
    {EVT_PWRITE_X, f_sys_pwrite64_x},
    {EVT_READV_X, f_sys_readv_x},
    {EVT_WRITEV_X, f_sys_writev_x},
    {EVT_PREADV_X, f_sys_preadv_x},
    {EVT_PWRITEV_X, f_sys_pwritev_x},
    {EVT_FCNTL_X, f_sys_fcntl_x},
    {EVT_SPLICE_X, f_sys_splice_x},
    {EVT_IOCTL_X, f_sys_ioctl_x},
    {EVT_RENAMEAT_X, f_sys_renameat_x},
    {EVT_SYMLINKAT_X, f_sys_symlinkat_x},
    {EVT_SENDFILE_X, f_sys_sendfile_x},
    {EVT_GETDENTS_X, f_sys_getdents_x},
    {EVT_GETDENTS64_X, f_sys_getdents64_x},
    {EVT_FLOCK_X, f_sys_flock_x},
    {EVT_PPOLL_X, f_sys_ppoll_x},
    {EVT_MOUNT_X, f_sys_mount_x},
    {EVT_ACCESS_X, f_sys_access_x},
    {EVT_MKDIR_X, f_sys_mkdir_x},
    {EVT_UNLINKAT_X, f_sys_unlinkat_x},
    {EVT_MKDIRAT_X, f_sys_mkdirat_x},
    {EVT_OPENAT_E, f_sys_openat_e},
    {EVT_OPENAT_X, f_sys_openat_x},
    {EVT_LINKAT_X, f_sys_linkat_x},
    {EVT_FCHMODAT_X, f_sys_fchmodat_x},
    {EVT_CHMOD_X, f_sys_chmod_x},
    {EVT_FCHMOD_X, f_sys_fchmod_x},
    {EVT_RENAMEAT2_X, f_sys_renameat2_x},
    {EVT_OPENAT2_E, f_sys_openat2_e},
    {EVT_OPENAT2_X, f_sys_openat2_x},
    {EVT_COPY_FILE_RANGE_X, f_sys_copy_file_range_x},
    {EVT_OPEN_BY_HANDLE_AT_X, f_sys_open_by_handle_at_x},
    {EVT_DUP2_X, f_sys_dup2_x},
    {EVT_DUP3_X, f_sys_dup3_x},
    {EVT_DUP_X, f_sys_dup_x},
    {EVT_CHOWN_X, f_sys_chown_x},
    {EVT_LCHOWN_X, f_sys_lchown_x},
    {EVT_FCHOWN_X, f_sys_fchown_x},
    {EVT_FCHOWNAT_X, f_sys_fchownat_x},
    {EVT_UMOUNT_X, f_sys_umount_x},
    {EVT_UMOUNT2_X, f_sys_umount2_x},
    {EVT_PIPE2_X, f_sys_pipe2_x},
    {EVT_MKNOD_X, f_sys_mknod_x},
    {EVT_MKNODAT_X, f_sys_mknodat_x},
    {EVT_NEWFSTATAT_X, f_sys_newfstatat_x},
    {EVT_CLOSE_RANGE_X, f_sys_close_range_x},
};

bool in_family(uint32_t code) {
  return std::any_of(std::begin(k_family), std::end(k_family), [code](const family_event& e) { return e.code == code; });
}

class FileEvents : public zt::capture_test {
 protected:
  void SetUp() override {
    zt::capture_test::SetUp();
    objs = std::make_unique<sim::kernel_objects>();
    fs = std::make_unique<sim::vfs>();
    app = sim::create_task(100, 100, "app");
    objs->setup_process(app, sim::process_def{});
    // Two iovecs over readable bytes, which also read as poll records and
    // as a short string.
    const abi::iovec v[2] = {{U + 0x100, 8}, {U + 0x200, 8}};
    app->mm_space->write(U, v, sizeof v);
    app->mm_space->write_string(U + 0x100, "payload");
    sim::fd_install(app->files, 3, fs->open("/var/log/app.log"));
    sim::clear_log();
  }
  void TearDown() override {
    cap.reset();
    fs.reset();
    objs.reset();
    zt::capture_test::TearDown();
  }

  std::unique_ptr<sim::kernel_objects> objs;
  std::unique_ptr<sim::vfs> fs;
  task_struct* app = nullptr;
};

TEST_F(FileEvents, EveryRoutedCallOfTheFamilyGivesARecordOfItsRow) {
  std::set<uint32_t> seen;
  for (uint32_t nr = 0; nr < SYSCALL_TABLE_SIZE; ++nr) {
    const syscall_route& route = g_syscall_table[nr];
    if (!(route.flags & UF_USED) || !in_family(route.exit_event)) continue;
    SCOPED_TRACE(std::string(g_event_info[route.exit_event].name) + " (" + std::to_string(nr) + ")");
    // Descriptor 3, then the user area and a count of 2; poll lists come
    // first with their count.
    const sim::syscall_args args =
        nr == abi::NR_ppoll ? sim::syscall_args{U, 2, 0, U, 8, 0} : sim::syscall_args{3, U, 2, U, 0, 0};
    sim::do_syscall(app, CPU, nr, args, 3);
    std::vector<uint32_t> want = {route.exit_event};
    if (nr == abi::NR_openat) want.insert(want.begin(), route.enter_event);
    const std::vector<zt::ring_record> got = cap->drain();
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].type, want[k]);
      const reader::decoded_event ev = got[k].decode();
      EXPECT_EQ(ev.nparams, g_event_info[want[k]].nparams);
      EXPECT_EQ(ev.tid, 100);
    }
    EXPECT_EQ(cap->info(CPU)->n_drops_buffer + cap->info(CPU)->n_drops_pf, 0u);
    seen.insert(route.exit_event);
  }
  // Each event has its filler in the table; the exit events a system call
  // routes to were all made above.
  for (const family_event& e : k_family) {
    EXPECT_EQ(g_ppm_events[e.code].callback, e.fn) << g_event_info[e.code].name;
    bool routed = false;
    for (uint32_t nr = 0; nr < SYSCALL_TABLE_SIZE; ++nr)
      routed |= (g_syscall_table[nr].flags & UF_USED) && g_syscall_table[nr].exit_event == e.code;
    EXPECT_EQ(seen.count(e.code) == 1, routed) << g_event_info[e.code].name;
  }
}

TEST_F(FileEvents, OpenatThatCreatedAFile) {
  const uint64_t name = U + 0x800;
  app->mm_space->write_string(name, "/data/new.db");
  fs->mount({"/data", MKDEV(259, 300)});
  // What the call leaves behind: the file, and a descriptor for it.
  sim::syscall_enter(app, CPU, abi::NR_openat,
                     {static_cast<uint64_t>(int64_t{-100}), name, abi::O_RDWR_ | abi::O_CREAT_ | abi::O_EXCL_, 0640});
  fs->create("/data/new.db", sim::node_def{4711});
  sim::fd_install(app->files, 4, fs->open("/data/new.db", true));
  sim::syscall_exit(app, CPU, 4);
  const std::vector<zt::ring_record> got = cap->drain();
  ASSERT_EQ(got.size(), 2u);
  const reader::decoded_event e = got[0].decode();
  const reader::decoded_event x = got[1].decode();
  EXPECT_EQ(e.params[2].as_uint(), PPM_O_RDWR | PPM_O_CREAT | PPM_O_EXCL);
  EXPECT_EQ(x.params[0].as_int(), 4);
  EXPECT_EQ(x.params[2].as_string(), "/data/new.db");
  EXPECT_EQ(x.params[3].as_uint(), PPM_O_RDWR | PPM_O_CREAT | PPM_O_EXCL | PPM_O_F_CREATED);
  EXPECT_EQ(x.params[4].as_uint(), 0640u);
  EXPECT_EQ(x.params[5].as_uint(), 0x11032cu);
  EXPECT_EQ(x.params[6].as_uint(), 4711u);
}

}  // namespace
