// The simulated file objects the file fillers read: descriptor tables shared
// and copied, fget/fput and the release of a file at its last reference, the
// misuse the sim reports (a released file used, a table read without its
// lock), mounts with their devices, overlay layers, paths and pipes.
#include <gtest/gtest.h>

#include <algorithm>

#include "capture/fillers.h"
#include "fillers/proc.h"
#include "kernel/files.h"
#include "kernel/sim/files.h"
#include "schema/event_codes.h"
#include "tests/support/proc_harness.h"

namespace {

using pt::record;

// A test starts with one task, shell, whose descriptor table is ready to use. fget takes no task
// argument, so a test that calls it first has to make a task current with run_as.
class Files : public pt::proc_test {
 protected:
  sim::vfs fs;
  task_struct* shell = nullptr;
  void SetUp() override {
    proc_test::SetUp();
    shell = sim::create_task(100, 100, "sh");
    objs.setup_process(shell, sim::process_def{});
  }
  // d_path returns a pointer into buf, not necessarily its start, or an error pointer. The
  // std::string is built before buf goes out of scope, and a failure becomes a text that equals
  // none of the expected paths.
  std::string path_of(file* f) {
    char buf[256];
    const path p = file_path(f);
    char* s = d_path(&p, buf, sizeof buf);
    return IS_ERR(s) ? "<error>" : s;
  }
};

// Matches part of a report. Where two reports share their wording, the text searched for needs the
// function name: "the file was released" alone would fit both file_path and file_inode.
bool misuse_has(const std::string& what) {
  const auto m = sim::misuse();
  return std::any_of(m.begin(), m.end(), [&](const std::string& s) { return s.find(what) != std::string::npos; });
}

TEST_F(Files, FgetHoldsAFileItsDescriptorNoLongerDoes) {
  file* f = fs.open("/etc/passwd");
  sim::fd_install(shell->files, 3, f);
  sim::run_as as(shell, 0);
  file* got = fget(3);
  ASSERT_EQ(got, f);
  // One reference came from open and passed to slot 3 with fd_install, the other from fget: 1 + 1
  // = 2. The close takes the count to 1 and the fput below to 0.
  EXPECT_EQ(file_count(f), 2);
  EXPECT_EQ(sim::close_fd(shell->files, 3), 0);
  EXPECT_FALSE(sim::file_released(f)) << "the reference fget took keeps it";
  EXPECT_EQ(fget(3), nullptr);
  EXPECT_EQ(path_of(f), "/etc/passwd");
  fput(got);
  EXPECT_TRUE(sim::file_released(f));
  EXPECT_EQ(sim::close_fd(shell->files, 3), -EBADF);
  EXPECT_EQ(fget(100000), nullptr) << "far past max_fds";
}

TEST_F(Files, ThreadsShareATableAForkCopiesIt) {
  file* f = fs.open("/tmp/log");
  sim::fd_install(shell->files, 5, f);
  task_struct* thread = sim::create_task(101, 100, "sh");
  sim::share_as_thread(thread, shell);
  task_struct* child = sim::create_task(102, 102, "sh");
  sim::copy_as_fork(objs, child, shell);
  EXPECT_EQ(file_count(f), 2) << "the child's copy of the slot holds one";
  {
    sim::run_as as(thread, 0);
    file* got = fget(5);
    EXPECT_EQ(got, f);
    // Gives back what fget took. After the close below, the child's slot is then the one reference
    // left, which the last two checks rely on.
    fput(got);
  }
  EXPECT_EQ(sim::close_fd(shell->files, 5), 0);
  {
    sim::run_as as(thread, 0);
    EXPECT_EQ(fget(5), nullptr) << "closed for every thread of the table";
  }
  EXPECT_EQ(sim::fd_file(child->files, 5), f);
  EXPECT_FALSE(sim::file_released(f));
}

// An exec event pins the executable while it reads it; another holder may let
// go at that very moment (a concurrent exec replacing it), after which only
// the event's reference keeps the file and its name alive.
TEST_F(Files, ExecutableReleasedByItsOwnerWhileTheEventHoldsIt) {
  task_struct* t = sim::create_task(200, 200, "ls");
  sim::process_def def;
  def.exe = sim::file_def{};
  def.exe->path = "/usr/bin/ls";
  def.exe->ino = 31;
  objs.setup_process(t, def);
  file* exe = mm_exe_file(task_mm(t));
  // The hook has to be set before the filler runs. When the event takes its reference the count
  // goes from 1 to 2, the fput in the hook brings it to 1, and the filler's own put ends it at 0.
  // The pointer is cleared first, so the memory descriptor does not point at a file it no longer
  // holds.
  sim::after_next_get(exe, [&] {
    t->mm->exe_file.store(nullptr);
    fput(exe);  // the memory descriptor's reference
  });
  linux_binprm* b = objs.make_bprm("/usr/bin/ls");
  const record r = run(f_sched_prog_exec, EVT_EXECVE_X, t, [b](filler_args& a) { a.exec_ctx = b; });
  ASSERT_EQ(r.result, FILL_OK);
  EXPECT_EQ(r.str("trusted_exepath"), "/usr/bin/ls");
  EXPECT_EQ(r.u("exe_ino"), 31u);
  EXPECT_TRUE(sim::file_released(exe)) << "the event's reference was the last";
}

TEST_F(Files, MountsGiveDevicesAndOverlayLayers) {
  // The longer mount point wins: /boot/vmlinuz lies under both / and /boot and is expected on
  // device 8:1, while /etc/hosts falls back to 259:300.
  fs.mount({"/", MKDEV(259, 300)});
  fs.mount({"/boot", MKDEV(8, 1)});
  fs.mount({"/merged", MKDEV(0, 51), sim::EXT4_SUPER_MAGIC, true});
  fs.create("/merged/up", sim::node_def{77, abi::S_IFREG_ | 0644, sim::overlay_layer::upper});
  fs.create("/merged/low", sim::node_def{78, abi::S_IFREG_ | 0644, sim::overlay_layer::lower});
  struct tcase {
    const char* path;
    kdev_t dev;
    int layer;
  } cases[] = {
      {"/etc/hosts", MKDEV(259, 300), OVERLAY_NONE},
      {"/boot/vmlinuz", MKDEV(8, 1), OVERLAY_NONE},
      {"/merged/up", MKDEV(0, 51), OVERLAY_UPPER},
      {"/merged/low", MKDEV(0, 51), OVERLAY_LOWER},
  };
  for (const tcase& c : cases) {
    file* f = fs.open(c.path);
    EXPECT_EQ(sb_dev(inode_sb(file_inode(f))), c.dev) << c.path;
    EXPECT_EQ(ppm_get_overlay_layer(f), c.layer) << c.path;
    EXPECT_EQ(path_of(f), c.path);
    fput(f);
  }
  EXPECT_EQ(inode_ino(fs.lookup("/merged/up")), 77u);
}

TEST_F(Files, PipeEndsShareOneInode) {
  auto [r, w] = fs.pipe(4242);
  EXPECT_EQ(file_inode(r), file_inode(w));
  EXPECT_EQ(inode_ino(file_inode(r)), 4242u);
  EXPECT_EQ(sb_magic(inode_sb(file_inode(r))), abi::PIPEFS_MAGIC_);
  EXPECT_EQ(path_of(w), "pipe:[4242]");
  fput(r);
  EXPECT_FALSE(sim::file_released(w));
  fput(w);
}

// What a careless engine would do, and what the sim says about it.
class FileMisuse : public ::testing::Test {
 protected:
  // Members are built in declaration order and destroyed in reverse, so machine_ outlives objs and
  // fs.
  sim::machine machine_{};
  sim::kernel_objects objs;
  sim::vfs fs;
};

TEST_F(FileMisuse, EachMisuseIsReported) {
  struct tcase {
    const char* name;
    std::function<void(sim::vfs&, files_struct*)> act;
    const char* report;
  } cases[] = {
      {"path of a released file",
       [](sim::vfs& v, files_struct*) {
         file* f = v.open("/a");
         fput(f);
         (void)file_path(f);
       },
       "file_path: the file was released"},
      {"d_path after the last put",
       [](sim::vfs& v, files_struct*) {
         auto [r, w] = v.pipe(0);
         // The path is taken while r is still held, so the report has to come from d_path. p is a
         // plain copy that holds no reference of its own.
         const path p = file_path(r);
         fput(w);
         fput(r);
         char buf[64];
         (void)d_path(&p, buf, sizeof buf);
       },
       "d_path: the dentry was put"},
      {"inode of a released file",
       [](sim::vfs& v, files_struct*) {
         file* f = v.open("/b");
         fput(f);
         (void)file_inode(f);
       },
       "file_inode: the file was released"},
      {"a second put",
       [](sim::vfs& v, files_struct*) {
         file* f = v.open("/c");
         fput(f);
         fput(f);
       },
       "fput: the file was already released"},
      {"slot read without the lock",
       [](sim::vfs&, files_struct* t) { (void)fdt_fd(files_fdtable(t), 0); }, "fdt_fd: read without"},
      {"slot past max_fds",
       [](sim::vfs&, files_struct* t) {
         // The lock is held so that the index is the one thing wrong: valid slots end at max_fds -
         // 1.
         spin_lock(files_file_lock(t));
         (void)fdt_fd(files_fdtable(t), fdt_max_fds(files_fdtable(t)));
         spin_unlock(files_file_lock(t));
       },
       "past max_fds"},
      {"lock taken twice",
       [](sim::vfs&, files_struct* t) {
         spin_lock(files_file_lock(t));
         // A kernel spinlock would spin forever here; the sim reports the second lock and returns,
         // so the case can go on to its unlock.
         spin_lock(files_file_lock(t));
         spin_unlock(files_file_lock(t));
       },
       "already held"},
  };
  for (const tcase& c : cases) {
    // A fresh table per case keeps a lock state left by one case from affecting the next; fs is
    // shared between the cases.
    files_struct* t = objs.make_files();
    c.act(fs, t);
    EXPECT_TRUE(misuse_has(c.report)) << c.name;
  }
}

}  // namespace
