// The file-open and path fillers and the read, write and descriptor fillers
// on their real rows: the open-flag conversion and the flags an open adds
// (created, overlay layer), devices and inodes of descriptors, paths, modes,
// owners and mount flags, payloads under the snapshot length, vectored
// buffers, pipes, descriptor conversions and poll lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "capture/fillers.h"
#include "fillers/files.h"
#include "kernel/sim/files.h"
#include "kernel/sim/task.h"
#include "module/consumer.h"
#include "schema/event_codes.h"
#include "tests/support/proc_harness.h"

namespace {

using pt::record;

// Strings have room for 496 pages before they would reach BUF (0x1f0000 / 0x1000). The four
// regions must stay apart, because a test that writes into a neighbour's region would change what
// a filler reads there.
constexpr uint64_t STR = 0x10000;     // user strings start here, one page each
constexpr uint64_t BUF = 0x200000;    // data buffers
constexpr uint64_t IOV = 0x300000;    // iovec arrays
// Page-aligned on purpose: the pipe test writes the four bytes just below it to build an array
// that runs into the hole. Writing anything at this address would break each case that expects an
// unreadable pointer.
constexpr uint64_t HOLE = 0x7000000;  // never mapped
// AT_FDCWD sign-extended to the full register, 0xffffffffffffff9c.
constexpr uint64_t CWD = static_cast<uint64_t>(int64_t{-100});

// Runs a single filler at a time against a simulated task and file table, without a real system
// call. A test puts the call's after-effects in place first (strings, buffers, descriptors), then
// hands `call` the return value and arguments the filler should see, and reads the record back by
// parameter name.
class FileFillers : public pt::proc_test {
 protected:
  sim::vfs fs;
  task_struct* sh = nullptr;
  // Fillers get a pointer to this object, so it has to live as long as the fixture.
  capture_consumer consumer{};
  uint64_t next_str = STR;

  void SetUp() override {
    proc_test::SetUp();
    sh = sim::create_task(100, 100, "sh");
    objs.setup_process(sh, sim::process_def{});
    // The payload tests depend on this value: every expected length of 80 below is this cut.
    consumer.snaplen = 80;
  }
  sim::user_memory& mem() { return *sh->mm_space; }
  // A user string; its address.
  uint64_t ustr(const std::string& s) {
    // Addresses only move forward, so strings made earlier in a test stay valid. A string plus its
    // terminator has to fit in 4096 bytes, or the next one would overwrite its tail.
    const uint64_t at = next_str;
    next_str += 4096;
    mem().write_string(at, s);
    return at;
  }
  // The system call's exit (or enter) event written by fn for sh.
  record call(filler_fn fn, uint32_t type, int64_t ret, std::vector<uint64_t> args, uint32_t room = 70000) {
    // The registers are cleared so that nothing from an earlier call in the same test is left
    // over. Slot 0 then holds the return value, as x0 does on arm64 when a system call returns.
    regs = abi::pt_regs{};
    regs.regs[0] = static_cast<uint64_t>(ret);
    return run(
        fn, type, sh,
        [&](filler_args& a) {
          a.sc_regs = &regs;
          a.rec_consumer = &consumer;
          // Arguments the caller leaves out are not set here, and ones past SYSCALL_ARGS are
          // ignored, so a case lists only what its filler reads.
          for (size_t k = 0; k < args.size() && k < abi::SYSCALL_ARGS; ++k) a.sc_args[k] = args[k];
        },
        room);
  }
  // Installs an open file of path at fd of sh's table.
  file* install(unsigned fd, const std::string& p, bool created = false) {
    // `created` marks the file as one the open made, which the fillers report as PPM_O_F_CREATED.
    // The pointer is returned for tests that check the reference count afterwards.
    file* f = fs.open(p, created);
    sim::fd_install(sh->files, fd, f);
    return f;
  }
};

// ---------------------------------------------------------------------------
// The open family.

TEST_F(FileFillers, OpenatFlagsAndMode) {
  using namespace abi;
  // The mode is expected only where the flags can create a file, O_CREAT or O_TMPFILE, and then
  // only its low 12 bits: 0170777 & 0xfff is 0777. O_RDONLY with 0777 passed must give 0.
  struct tcase {
    const char* what;
    uint64_t flags, mode;
    bool created;
    // In the record's encoding the access modes count from 1 (read 1, write 2, both 3), so even a
    // plain read-only open has a bit set. The first case adds up as 0x2 write + 0x4 create + 0x100
    // truncate + 0x4000 created = 0x4106, and without the created file it is 0x106.
    uint32_t exit_flags, want_mode;
  } cases[] = {
      {"new file, write, create, truncate", O_WRONLY_ | O_CREAT_ | O_TRUNC_, 0644, true, 0x4106, 0644},
      {"the same on an existing file", O_WRONLY_ | O_CREAT_ | O_TRUNC_, 0644, false, 0x106, 0644},
      {"no creation: mode 0", O_RDONLY_, 0777, false, 0x1, 0},
      {"O_DIRECTORY alone", O_DIRECTORY_, 0, false, 0x401, 0},
      {"O_TMPFILE records the mode", O_TMPFILE_ | O_RDWR_, 0600, false, 0x2403, 0600},
      {"access mode 3 reads as O_RDONLY", 3, 0, false, 0x1, 0},
      {"O_SYNC sets O_DSYNC and O_SYNC", O_SYNC_, 0, false, 0x91, 0},
      {"O_DSYNC alone", O_DSYNC_, 0, false, 0x11, 0},
      {"flags the encoding does not carry", O_NOCTTY_ | FASYNC_ | O_NOFOLLOW_ | O_NOATIME_ | O_PATH_, 0, false, 0x1, 0},
      {"the rest, one bit each", O_EXCL_ | O_APPEND_ | O_NONBLOCK_ | O_DIRECT_ | O_LARGEFILE_ | O_CLOEXEC_, 0, false,
       0x1a69, 0},
      {"mode bits above 0xfff are dropped", O_CREAT_ | O_RDWR_, 0170777, true, 0x4007, 0777},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    // The slot is emptied and filled again on each pass, so the created mark of one case can't
    // carry over into the next.
    sim::close_fd(sh->files, 3);
    install(3, "/home/u/out.txt", c.created);
    const uint64_t name = ustr("out.txt");
    const record x = call(f_sys_openat_x, EVT_OPENAT_X, 3, {CWD, name, c.flags, c.mode});
    ASSERT_EQ(x.result, FILL_OK);
    EXPECT_EQ(x.i("fd"), 3);
    EXPECT_EQ(x.i("dirfd"), -100);
    EXPECT_EQ(x.str("name"), "out.txt");
    EXPECT_EQ(x.u("flags"), c.exit_flags);
    EXPECT_EQ(x.u("mode"), c.want_mode);
    EXPECT_EQ(x.u("dev"), 0x801u);
    // Looked up again rather than fixed, since the simulated file system picks the inode number
    // here.
    EXPECT_EQ(x.u("ino"), inode_ino(fs.lookup("/home/u/out.txt")));
    const record e = call(f_sys_openat_e, EVT_OPENAT_E, 0, {CWD, name, c.flags, c.mode});
    ASSERT_EQ(e.result, FILL_OK);
    EXPECT_EQ(e.i("dirfd"), -100);
    EXPECT_EQ(e.str("name"), "out.txt");
    // Created is a fact about the finished call, known only from the descriptor, so it is masked
    // out of the expected enter flags. The rest of the conversion has to agree between the two
    // events.
    EXPECT_EQ(e.u("flags"), c.exit_flags & ~PPM_O_F_CREATED) << "the enter event adds nothing";
    EXPECT_EQ(e.u("mode"), c.want_mode);
  }
}

// Whatever the descriptor cannot tell is left at 0 and adds no flag.
TEST_F(FileFillers, OpenWithoutADescribableDescriptor) {
  // Slot 3 holds a good, created file in sh's table. The last case returns 3 for a task without a
  // table, so a filler that looked in the wrong task would report a device and the created flag.
  install(3, "/etc/hosts", true);
  sim::fd_install(sh->files, 4, fs.open("/gone"));
  // The node is on the upper overlay layer, yet the case expects no layer flag: without an inode,
  // the created mark is all that can be reported.
  fs.create("/nodentry", sim::node_def{0, abi::S_IFREG_, sim::overlay_layer::upper, true});
  install(5, "/nodentry", true);
  struct tcase {
    const char* what;
    // Kept as 64 bits because the record must return the value whole. In 1ll << 40 the low half is
    // 0, so a result cut to 32 bits would turn into descriptor 0.
    int64_t res;
    task_struct* as;
    uint32_t want_flags;
  } cases[] = {
      {"failed open", -2, nullptr, PPM_O_RDONLY},
      {"empty slot", 7, nullptr, PPM_O_RDONLY},
      {"at max_fds", NR_OPEN_DEFAULT, nullptr, PPM_O_RDONLY},
      {"far beyond", 1ll << 40, nullptr, PPM_O_RDONLY},
      {"a file without inode, still created", 5, nullptr, PPM_O_RDONLY | PPM_O_F_CREATED},
      {"a task without table", 3, sim::create_task(300, 300, "kworker"), PPM_O_RDONLY},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    task_struct* as = c.as ? c.as : sh;
    regs = abi::pt_regs{};
    regs.regs[0] = static_cast<uint64_t>(c.res);
    // Uses `run` directly because the task changes between cases. Argument 1, the name, is left
    // out, which is the null name checked at the end of the loop.
    const record x = run(f_sys_openat_x, EVT_OPENAT_X, as, [&](filler_args& a) {
      a.sc_regs = &regs;
      a.sc_args[0] = CWD;
      a.sc_args[2] = abi::O_RDONLY_;
    });
    ASSERT_EQ(x.result, FILL_OK);
    EXPECT_EQ(x.i("fd"), c.res);
    EXPECT_EQ(x.u("dev"), 0u);
    EXPECT_EQ(x.u("ino"), 0u);
    EXPECT_EQ(x.u("flags"), c.want_flags);
    EXPECT_TRUE(x["name"].empty()) << "a null name";
  }
}

TEST_F(FileFillers, DevicesAndOverlayLayersOfTheOpenFamily) {
  fs.mount({"/", MKDEV(8, 1)});
  fs.mount({"/nvme", MKDEV(259, 300)});
  // Both files under /ctr report this mount's device; what tells them apart is the layer each one
  // is created with.
  fs.mount({"/ctr", MKDEV(0, 60), sim::EXT4_SUPER_MAGIC, true});
  fs.create("/ctr/up", sim::node_def{900, abi::S_IFREG_ | 0644, sim::overlay_layer::upper});
  fs.create("/ctr/low", sim::node_def{901, abi::S_IFREG_ | 0644, sim::overlay_layer::lower});
  struct tcase {
    const char* path;
    // The encoding puts the low 8 bits of the minor at the bottom, the major above them, and the
    // rest of the minor from bit 20. For 259:300 the minor is 0x12c, giving 0x2c + 0x10300 +
    // 0x100000 = 0x11032c; for 8:1 it is 0x801.
    uint32_t dev;
    uint32_t layer_flag;
    // creat has no flags argument and its row has no open flags, so the layer goes into a
    // parameter of its own with its own constants.
    uint16_t creat_flags;
  } cases[] = {
      {"/etc/passwd", 0x801, 0, 0},
      {"/nvme/db", 0x11032c, 0, 0},
      {"/ctr/up", ppm_encode_dev(MKDEV(0, 60)), PPM_FD_UPPER_LAYER, PPM_FD_UPPER_LAYER_CREAT},
      {"/ctr/low", ppm_encode_dev(MKDEV(0, 60)), PPM_FD_LOWER_LAYER, PPM_FD_LOWER_LAYER_CREAT},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.path);
    // Descriptor 6 is reused for every path, so the old file has to leave the slot before the next
    // is installed.
    sim::close_fd(sh->files, 6);
    install(6, c.path);
    const uint64_t ino = inode_ino(fs.lookup(c.path));
    const uint64_t name = ustr(c.path);
    const record at = call(f_sys_openat_x, EVT_OPENAT_X, 6, {CWD, name, abi::O_RDONLY_, 0});
    EXPECT_EQ(at.u("dev"), c.dev);
    EXPECT_EQ(at.u("ino"), ino);
    EXPECT_EQ(at.u("flags"), PPM_O_RDONLY | c.layer_flag);
    const record op = call(f_sys_open_x, EVT_OPEN_X, 6, {name, abi::O_WRONLY_ | abi::O_CREAT_, 0640});
    EXPECT_EQ(op.str("name"), c.path);
    EXPECT_EQ(op.u("flags"), PPM_O_WRONLY | PPM_O_CREAT | c.layer_flag);
    EXPECT_EQ(op.u("mode"), 0640u);
    EXPECT_EQ(op.u("dev"), c.dev);
    // The file type bits are dropped from the mode: 0100644 & 0xfff is 0644.
    const record cr = call(f_sys_creat_x, EVT_CREAT_X, 6, {name, 0100644});
    EXPECT_EQ(cr.u("mode"), 0644u);
    EXPECT_EQ(cr.u("ino"), ino);
    EXPECT_EQ(cr.u("creat_flags"), c.creat_flags);
    // The third argument of openat2 is the address of a structure, not a flags word, and this test
    // writes nothing at 0x1000. The expected flags therefore lack even the access mode bit that
    // openat gives for a read-only open.
    const record o2 = call(f_sys_openat2_x, EVT_OPENAT2_X, 6, {CWD, name, 0x1000, 24});
    EXPECT_EQ(o2.u("flags"), c.layer_flag) << "only what the descriptor tells";
    EXPECT_EQ(o2.u("mode"), 0u);
    EXPECT_EQ(o2.u("resolve"), 0u);
    EXPECT_EQ(o2.u("dev"), c.dev);
  }
}

TEST_F(FileFillers, EnterEventsOfTheOpenFamily) {
  const uint64_t name = ustr("/tmp/x");
  // No descriptor is installed in this test, so the flags can come only from the arguments.
  const record o = call(f_sys_open_e, EVT_OPEN_E, 0, {name, abi::O_RDWR_ | abi::O_CREAT_, 0600});
  EXPECT_EQ(o.str("name"), "/tmp/x");
  EXPECT_EQ(o.u("flags"), PPM_O_RDWR | PPM_O_CREAT);
  EXPECT_EQ(o.u("mode"), 0600u);
  const record c = call(f_sys_creat_e, EVT_CREAT_E, 0, {name, 0644});
  EXPECT_EQ(c.u("mode"), 0644u);
  const record o2 = call(f_sys_openat2_e, EVT_OPENAT2_E, 0, {5, name, 0x2000, 24});
  EXPECT_EQ(o2.i("dirfd"), 5);
  EXPECT_EQ(o2.str("name"), "/tmp/x");
  // All three are unsigned, so a zero sum checks them together.
  EXPECT_EQ(o2.u("flags") + o2.u("mode") + o2.u("resolve"), 0u);
}

TEST_F(FileFillers, OpenByHandleAtNamesTheOpenedFile) {
  fs.mount({"/srv", MKDEV(8, 17)});
  // Descriptor 0 is used deliberately: it is a successful result, and a filler that tested for `>
  // 0` would lose its path.
  file* f = install(0, "/srv/www/index.html", true);
  // Descriptor 1 is open but its file gives no path, which separates this case from a failed call
  // (-9) and from an empty slot (2). All three must still write a good record with an empty path.
  fs.create("/srv/hidden", sim::node_def{0, abi::S_IFREG_, sim::overlay_layer::upper, false, true});
  install(1, "/srv/hidden");
  struct tcase {
    int64_t res;
    const char* path;  // null: empty
  } cases[] = {{0, "/srv/www/index.html"}, {1, nullptr}, {-9, nullptr}, {2, nullptr}};
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.res);
    const record r = call(f_sys_open_by_handle_at_x, EVT_OPEN_BY_HANDLE_AT_X, c.res, {4, 0x9000, abi::O_RDONLY_});
    ASSERT_EQ(r.result, FILL_OK);
    EXPECT_EQ(r.i("mountfd"), 4);
    if (c.path)
      EXPECT_EQ(r.str("path"), c.path);
    else
      EXPECT_TRUE(r["path"].empty());
  }
  // Run a second time for the parameters the loop leaves out. 0x811 is major 8 with minor 17
  // (0x11).
  const record r = call(f_sys_open_by_handle_at_x, EVT_OPEN_BY_HANDLE_AT_X, 0, {4, 0x9000, abi::O_RDONLY_});
  EXPECT_EQ(r.u("flags"), PPM_O_RDONLY | PPM_O_F_CREATED);
  EXPECT_EQ(r.u("dev"), 0x811u);
  // The one reference left is the descriptor table's. The path was built twice from this file by
  // now, so a reference leaked per call would show here as 3.
  EXPECT_EQ(file_count(f), 1) << "the reference taken for the path was dropped";
}

// ---------------------------------------------------------------------------
// Paths, links, modes, owners, mounts.

using value = std::variant<int64_t, std::string>;
// One parameter to compare by name. Parameters a case does not list go unchecked, so a short list
// says nothing about the rest of the row.
struct expect_param {
  const char* name;
  value want;
};

TEST_F(FileFillers, PathFillersWriteTheirRows) {
  const uint64_t a = ustr("old"), b = ustr("new"), t = ustr("/target");
  const uint64_t dev = ustr("/dev/sda1"), dir = ustr("/mnt"), type = ustr("ext4");
  // A negative descriptor with its sign in all 64 bits, to be read back as -9.
  const uint64_t neg = static_cast<uint64_t>(int64_t{-9});
  struct tcase {
    const char* what;
    filler_fn fn;
    // Modes differ by call: mkdir keeps 0x1c1ff whole while chmod cuts 0107755 to 07755. mknod
    // keeps the permissions and adds a type only for some kinds of file: type 0 counts as regular
    // and gives 0x8000, a socket gives 0xc000, and a directory or symbolic link adds nothing.
    uint32_t type;
    int64_t res;
    // Many arguments carry extra bits to show what a filler drops. 0xffffffff00000003 must read as
    // descriptor 3, and access mode 0xff as 7. In linkat a directory counts as AT_FDCWD by its low
    // 32 bits alone, but any other value is kept at full width, so 0x100000005 does not become 5.
    std::vector<uint64_t> args;
    // Flags are translated, not copied. fchownat records AT_SYMLINK_NOFOLLOW, 0x100, as 0x400, yet
    // an incoming 0x400 must vanish: 0x6ff has that bit but neither 0x100 nor 0x1000, so 0 is
    // expected. mount removes the high half only when it is exactly 0xc0ed; with 0xc0ec the whole
    // value stays.
    std::vector<expect_param> want;
  } cases[] = {
      {"renameat", f_sys_renameat_x, EVT_RENAMEAT_X, 0, {0xffffffff00000003, a, CWD, b},
       {{"res", 0}, {"olddirfd", 3}, {"oldpath", "old"}, {"newdirfd", -100}, {"newpath", "new"}}},
      {"renameat2 keeps its flags", f_sys_renameat2_x, EVT_RENAMEAT2_X, -17, {3, a, 4, b, 5},
       {{"res", -17}, {"newdirfd", 4}, {"flags", 5}}},
      {"linkat: AT_FDCWD by its low half", f_sys_linkat_x, EVT_LINKAT_X, 0, {0x12345678ffffff9c, a, CWD, b, 0x1fff},
       {{"olddir", -100}, {"oldpath", "old"}, {"newdir", -100}, {"newpath", "new"}, {"flags", 0x1400}}},
      {"linkat: other directories whole", f_sys_linkat_x, EVT_LINKAT_X, 0, {0x100000005, a, 7, b, 0x400},
       {{"olddir", 0x100000005}, {"newdir", 7}, {"flags", 0x400}}},
      {"unlinkat", f_sys_unlinkat_x, EVT_UNLINKAT_X, 0, {CWD, a, 0x3ff}, {{"dirfd", -100}, {"name", "old"}, {"flags", 0x200}}},
      {"symlinkat", f_sys_symlinkat_x, EVT_SYMLINKAT_X, 0, {t, 0xffffffff, b},
       {{"target", "/target"}, {"linkdirfd", -1}, {"linkpath", "new"}}},
      {"mkdir: mode unconverted", f_sys_mkdir_x, EVT_MKDIR_X, 0, {a, 0x1c1ff}, {{"path", "old"}, {"mode", 0x1c1ff}}},
      {"mkdirat", f_sys_mkdirat_x, EVT_MKDIRAT_X, 0, {CWD, a, 0755}, {{"dirfd", -100}, {"path", "old"}, {"mode", 0755}}},
      {"chmod", f_sys_chmod_x, EVT_CHMOD_X, 0, {a, 0107755}, {{"filename", "old"}, {"mode", 07755}}},
      {"fchmod", f_sys_fchmod_x, EVT_FCHMOD_X, 0, {3, 0170644}, {{"fd", 3}, {"mode", 0644}}},
      {"fchmodat", f_sys_fchmodat_x, EVT_FCHMODAT_X, 0, {CWD, a, 04711}, {{"dirfd", -100}, {"filename", "old"}, {"mode", 04711}}},
      {"chown", f_sys_chown_x, EVT_CHOWN_X, 0, {a, 1000, 0xffffffff}, {{"path", "old"}, {"uid", 1000}, {"gid", 0xffffffff}}},
      {"lchown", f_sys_lchown_x, EVT_LCHOWN_X, 0, {a, 1, 2}, {{"path", "old"}, {"uid", 1}, {"gid", 2}}},
      {"fchown", f_sys_fchown_x, EVT_FCHOWN_X, 0, {3, 5, 6}, {{"fd", 3}, {"uid", 5}, {"gid", 6}}},
      {"fchownat AT_SYMLINK_NOFOLLOW", f_sys_fchownat_x, EVT_FCHOWNAT_X, 0, {CWD, a, 1, 2, 0x100},
       {{"pathname", "old"}, {"flags", 0x400}}},
      {"fchownat AT_EMPTY_PATH", f_sys_fchownat_x, EVT_FCHOWNAT_X, 0, {CWD, a, 1, 2, 0x1000}, {{"flags", 0x1000}}},
      {"fchownat carries nothing else", f_sys_fchownat_x, EVT_FCHOWNAT_X, 0, {CWD, a, 1, 2, 0x6ff}, {{"flags", 0}}},
      {"access", f_sys_access_x, EVT_ACCESS_X, -13, {a, 0xff}, {{"res", -13}, {"name", "old"}, {"mode", 7}}},
      {"newfstatat", f_sys_newfstatat_x, EVT_NEWFSTATAT_X, 0, {CWD, a, 0x5000, 0xffff},
       {{"dirfd", -100}, {"path", "old"}, {"flags", 0x1900}}},
      {"mknod: type 0 is a regular file", f_sys_mknod_x, EVT_MKNOD_X, 0, {a, 0644, 0}, {{"mode", 0x8000 | 0644}}},
      {"mknod: a directory type adds nothing", f_sys_mknod_x, EVT_MKNOD_X, 0, {a, abi::S_IFDIR_ | 0755, 0},
       {{"mode", 0755}}},
      {"mknodat: a character device", f_sys_mknodat_x, EVT_MKNODAT_X, 0, {CWD, a, abi::S_IFCHR_ | 0600, 0x801},
       {{"dirfd", -100}, {"path", "old"}, {"mode", 0x2000 | 0600}, {"dev", 0x801}}},
      {"mknodat: a socket", f_sys_mknodat_x, EVT_MKNODAT_X, 0, {CWD, a, abi::S_IFSOCK_ | 0777, 0}, {{"mode", 0xc1ff}}},
      {"mknodat: a symbolic link type", f_sys_mknodat_x, EVT_MKNODAT_X, 0, {CWD, a, abi::S_IFLNK_ | 0777, 0},
       {{"mode", 0777}}},
      {"mount with the old magic", f_sys_mount_x, EVT_MOUNT_X, 0, {dev, dir, type, 0xc0ed0001},
       {{"dev", "/dev/sda1"}, {"dir", "/mnt"}, {"type", "ext4"}, {"flags", 1}}},
      {"mount without", f_sys_mount_x, EVT_MOUNT_X, 0, {dev, dir, type, 0x1}, {{"flags", 1}}},
      {"mount with another high half", f_sys_mount_x, EVT_MOUNT_X, 0, {dev, dir, type, 0xc0ec0001},
       {{"flags", 0xc0ec0001}}},
      {"umount", f_sys_umount_x, EVT_UMOUNT_X, 0, {dir}, {{"name", "/mnt"}}},
      {"umount2", f_sys_umount2_x, EVT_UMOUNT2_X, 0, {dir, 0x1b}, {{"name", "/mnt"}, {"flags", 0xb}}},
      {"flock", f_sys_flock_x, EVT_FLOCK_X, 0, {3, 0x16}, {{"fd", 3}, {"operation", 6}}},
      {"fstat", f_sys_fstat_x, EVT_FSTAT_X, 0, {neg}, {{"fd", -9}}},
      {"fchdir", f_sys_fchdir_x, EVT_FCHDIR_X, 0, {3}, {{"fd", 3}}},
      {"getdents", f_sys_getdents_x, EVT_GETDENTS_X, 48, {3}, {{"res", 48}, {"fd", 3}}},
      {"getdents64", f_sys_getdents64_x, EVT_GETDENTS64_X, 48, {3}, {{"res", 48}, {"fd", 3}}},
      {"an unreadable name is empty", f_sys_unlinkat_x, EVT_UNLINKAT_X, 0, {CWD, HOLE, 0}, {{"name", ""}}},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    const record r = call(c.fn, c.type, c.res, c.args);
    ASSERT_EQ(r.result, FILL_OK);
    for (const expect_param& p : c.want) {
      if (const int64_t* n = std::get_if<int64_t>(&p.want)) {
        const reader::param_view& v = r[p.name];
        // Eight-byte parameters are read as signed, so -100 compares as written. Narrower ones are
        // zero-extended, which is why an owner of all ones is expected as 0xffffffff and not -1.
        const int64_t got = v.as_bytes().size() == 8 ? v.as_int() : static_cast<int64_t>(v.as_uint());
        EXPECT_EQ(got, *n) << p.name;
      } else {
        EXPECT_EQ(r.str(p.name), std::get<std::string>(p.want)) << p.name;
      }
    }
  }
}

TEST_F(FileFillers, GetcwdPathOnlyWhenTheCallSucceeded) {
  // The result 8 is the length of "/home/u" with its terminator. The failing call below points at
  // the same readable string, so the empty path must come from the negative result and not from a
  // failed read.
  const uint64_t buf = ustr("/home/u");
  EXPECT_EQ(call(f_sys_getcwd_x, EVT_GETCWD_X, 8, {buf, 4096}).str("path"), "/home/u");
  const record failed = call(f_sys_getcwd_x, EVT_GETCWD_X, -34, {buf, 4});
  EXPECT_EQ(failed.i("res"), -34);
  EXPECT_TRUE(failed["path"].empty());
}

// ---------------------------------------------------------------------------
// Reads and writes.

class DataFillers : public FileFillers {
 protected:
  void SetUp() override {
    FileFillers::SetUp();
    std::string bytes(5000, 0);
    // A repeating alphabet makes a wrong offset visible. The second iovec starts at byte 1000, and
    // 1000 % 26 is 12, so its data begins with 'm' where the buffer begins with 'a'.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    mem().write(BUF, bytes.data(), bytes.size());
    payload = bytes;
  }
  std::string payload;
  // Two iovecs of 50 bytes at BUF and BUF + 1000.
  void two_iovecs() {
    // 100 bytes in total, more than the snapshot length of 80, so the cut falls inside the second
    // buffer: 50 bytes from the first and 30 from the second.
    const abi::iovec v[2] = {{BUF, 50}, {BUF + 1000, 50}};
    mem().write(IOV, v, sizeof v);
  }
};

TEST_F(DataFillers, ReadAndWritePayloads) {
  struct tcase {
    const char* what;
    filler_fn fn;
    uint32_t type;
    int64_t res;
    uint64_t addr, size;
    // For a call that succeeded this is the smaller of the result and the snapshot length: 1000
    // gives 80, 7 gives 7. A failed write falls back to the requested size, so 50 gives 50 and 500
    // gives 80, while a failed read has no data to show. Unreadable memory also gives 0, without
    // failing the event.
    size_t want_len;  // bytes of data from the start of the buffer
  } cases[] = {
      {"read 1000 under snaplen 80", f_sys_read_x, EVT_READ_X, 1000, BUF, 1000, 80},
      {"short read", f_sys_read_x, EVT_READ_X, 7, BUF, 1000, 7},
      {"failed read: empty", f_sys_read_x, EVT_READ_X, -11, BUF, 1000, 0},
      {"read of nothing", f_sys_read_x, EVT_READ_X, 0, BUF, 1000, 0},
      {"read into unreadable memory", f_sys_read_x, EVT_READ_X, 100, HOLE, 100, 0},
      {"pread", f_sys_pread64_x, EVT_PREAD_X, 30, BUF, 64, 30},
      {"write", f_sys_write_x, EVT_WRITE_X, 20, BUF, 64, 20},
      {"failed write: what it was asked to write", f_sys_write_x, EVT_WRITE_X, -32, BUF, 50, 50},
      {"failed write, cut at the snapshot length", f_sys_write_x, EVT_WRITE_X, -32, BUF, 500, 80},
      {"pwrite of nothing", f_sys_pwrite64_x, EVT_PWRITE_X, 0, BUF, 0, 0},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    // The descriptor's high half is filled with ones and must be ignored. The fourth argument is
    // the position, which only the pread and pwrite rows carry.
    const record r = call(c.fn, c.type, c.res, {0xffffffff00000004, c.addr, c.size, 777});
    ASSERT_EQ(r.result, FILL_OK);
    EXPECT_EQ(r.i("res"), c.res);
    EXPECT_EQ(r.raw("data"), payload.substr(0, c.want_len));
    EXPECT_EQ(r.i("fd"), 4);
    EXPECT_EQ(r.u("size"), c.size);
    if (c.type == EVT_PREAD_X || c.type == EVT_PWRITE_X) {
      EXPECT_EQ(r.u("pos"), 777u);
    }
  }
}

TEST_F(DataFillers, VectoredReadsAndWrites) {
  two_iovecs();
  const std::string gathered = payload.substr(0, 50) + payload.substr(1000, 50);
  const record wv = call(f_sys_writev_x, EVT_WRITEV_X, 60, {3, IOV, 2});
  // For a write, size is the sum of the iovec lengths, 50 + 50, even though the call returned 60.
  EXPECT_EQ(wv.u("size"), 100u);
  EXPECT_EQ(wv.raw("data"), gathered.substr(0, 80));
  const record rv = call(f_sys_readv_x, EVT_READV_X, 60, {3, IOV, 2});
  // For a read, size is the result instead, and the data stops there too: 60 bytes are the first
  // buffer and 10 from the second.
  EXPECT_EQ(rv.u("size"), 60u);
  EXPECT_EQ(rv.raw("data"), gathered.substr(0, 60));
  EXPECT_EQ(rv.i("fd"), 3);
  const record prv = call(f_sys_preadv_x, EVT_PREADV_X, 60, {3, IOV, 2, 4096});
  EXPECT_EQ(prv.u("pos"), 4096u);
  const record pwv = call(f_sys_pwritev_x, EVT_PWRITEV_X, -5, {3, IOV, 2, 4096});
  EXPECT_EQ(pwv.raw("data"), gathered.substr(0, 80)) << "a write's buffers whatever R is";
  EXPECT_EQ(pwv.u("pos"), 4096u);
  // A failed read moved nothing, so its size is 0 and not the -4 it returned.
  const record rv0 = call(f_sys_readv_x, EVT_READV_X, -4, {3, IOV, 2});
  EXPECT_EQ(rv0.u("size"), 0u);
  EXPECT_TRUE(rv0["data"].empty());

  // Unreadable arrays: a read fails the event, a write writes nothing.
  EXPECT_EQ(call(f_sys_readv_x, EVT_READV_X, 60, {3, HOLE, 2}).result, FILL_USER_FAULT);
  const record wbad = call(f_sys_writev_x, EVT_WRITEV_X, 60, {3, HOLE, 2});
  ASSERT_EQ(wbad.result, FILL_OK);
  EXPECT_TRUE(wbad["data"].empty());
  EXPECT_EQ(wbad.u("size"), 0u);
  // 256 iovecs of 16 bytes each fill 4096 bytes, a whole page, and the filler must refuse the
  // count. Only two entries were ever written, so the refusal is about the size of the array.
  EXPECT_EQ(call(f_sys_readv_x, EVT_READV_X, 60, {3, IOV, 256}).result, FILL_NO_ROOM);
}

TEST_F(DataFillers, SendfileSpliceAndCopyFileRange) {
  const uint64_t off = 0x400000;
  mem().write_struct(off, uint64_t{4096});
  struct tcase {
    // sendfile passes a pointer to its offset, and the record carries the value behind it. A null
    // pointer and an unreadable one both read as 0.
    uint64_t offset_arg, want;
  } cases[] = {{0, 0}, {off, 4096}, {HOLE, 0}};
  for (const tcase& c : cases) {
    const record r = call(f_sys_sendfile_x, EVT_SENDFILE_X, 100, {0xffffffff00000005, 6, c.offset_arg, 100});
    EXPECT_EQ(r.u("offset"), c.want);
    EXPECT_EQ(r.i("out_fd"), 5);
    EXPECT_EQ(r.i("in_fd"), 6);
    EXPECT_EQ(r.u("size"), 100u);
  }
  // The two zeros are the offset pointers of splice, which sit between the descriptors. Of the
  // flags 0xff only the low four bits are kept.
  const record s = call(f_sys_splice_x, EVT_SPLICE_X, 10, {3, 0, 4, 0, 65536, 0xff});
  EXPECT_EQ(s.i("fd_in"), 3);
  EXPECT_EQ(s.i("fd_out"), 4);
  EXPECT_EQ(s.u("size"), 65536u);
  EXPECT_EQ(s.u("flags"), 0xfu);
  const record c = call(f_sys_copy_file_range_x, EVT_COPY_FILE_RANGE_X, 10, {3, off, 4, off + 8, 10});
  EXPECT_EQ(c.i("fdin"), 3);
  EXPECT_EQ(c.u("offin"), off) << "the address, not the value";
  EXPECT_EQ(c.i("fdout"), 4);
  EXPECT_EQ(c.u("offout"), off + 8);
  EXPECT_EQ(c.u("len"), 10u);
}

// ---------------------------------------------------------------------------
// Descriptors.

TEST_F(FileFillers, PipesWithTheirInode) {
  // Both ends share inode 5150, so the record has a single inode parameter for the pair.
  auto [r, w] = fs.pipe(5150);
  sim::fd_install(sh->files, 3, r);
  sim::fd_install(sh->files, 4, w);
  const int32_t fds[2] = {3, 4};
  mem().write(BUF, fds, sizeof fds);
  const int32_t far[2] = {1000, 1001};
  mem().write(BUF + 64, far, sizeof far);
  // An array whose second descriptor is on a page that is not there.
  const uint64_t split = HOLE - 4;
  // Only the first four bytes of the eight-byte array exist. The expected result is -1 for both
  // descriptors, not 3 and -1: half an array counts as none.
  mem().write_struct(split, int32_t{3});
  using namespace abi;
  struct tcase {
    const char* what;
    int64_t res;
    uint64_t addr, flags;
    // The descriptors are read from the array even when the call failed, so -24 still gives 3 and
    // 4, but the inode is looked up only on success. Descriptors 1000 and 1001 are reported as
    // they are, with inode 0 because the table has no such slots.
    int64_t fd1, fd2;
    uint64_t ino;
    // 0x1040 is 0x1000 for close-on-exec plus 0x40 for non-blocking. With bit 31 set the flags are
    // negative as an int, and the whole word becomes 0, close-on-exec included.
    uint32_t want_flags;
  } cases[] = {
      {"O_CLOEXEC | O_NONBLOCK", 0, BUF, O_CLOEXEC_ | O_NONBLOCK_, 3, 4, 5150, 0x1040},
      {"O_DIRECT, other bits dropped", 0, BUF, O_DIRECT_ | O_RDWR_ | O_CREAT_, 3, 4, 5150, 0x200},
      {"negative flags", 0, BUF, 0x80000000 | O_CLOEXEC_, 3, 4, 5150, 0},
      {"failed: no inode", -24, BUF, 0, 3, 4, 0, 0},
      {"unreadable array", 0, HOLE, 0, -1, -1, 0, 0},
      {"half of the array readable", 0, split, 0, -1, -1, 0, 0},
      {"descriptors past the table", 0, BUF + 64, 0, 1000, 1001, 0, 0},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    const record p = call(f_sys_pipe2_x, EVT_PIPE2_X, c.res, {c.addr, c.flags});
    ASSERT_EQ(p.result, FILL_OK);
    EXPECT_EQ(p.i("res"), c.res);
    EXPECT_EQ(p.i("fd1"), c.fd1);
    EXPECT_EQ(p.i("fd2"), c.fd2);
    EXPECT_EQ(p.u("ino"), c.ino);
    EXPECT_EQ(p.u("flags"), c.want_flags);
    const record old = call(f_sys_pipe_x, EVT_PIPE_X, c.res, {c.addr});
    EXPECT_EQ(old.u("ino"), c.ino);
  }
}

TEST_F(FileFillers, DescriptorConversions) {
  const uint64_t m1 = 0xffffffffffffffff;
  struct tcase {
    const char* what;
    filler_fn fn;
    uint32_t type;
    // The dup result is cut to 32 bits, so 0x100000007 must read as 7.
    int64_t res;
    std::vector<uint64_t> args;
    // fcntl commands get numbers of their own, and one the conversion doesn't know becomes 0, as
    // 12 and 17 do. llseek joins its halves, 1 << 32 | 2 = 0x100000002, and takes whence from the
    // fifth argument. close_range keeps two bits of its flags, so 0xff gives 6.
    std::vector<expect_param> want;
  } cases[] = {
      {"dup: 32-bit result", f_sys_dup_x, EVT_DUP_X, 0x100000007, {0xffffffff00000003}, {{"res", 7}, {"oldfd", 3}}},
      {"dup2", f_sys_dup2_x, EVT_DUP2_X, 9, {3, 9}, {{"res", 9}, {"oldfd", 3}, {"newfd", 9}}},
      {"dup3 O_CLOEXEC", f_sys_dup3_x, EVT_DUP3_X, 9, {3, 9, abi::O_CLOEXEC_}, {{"flags", 0x1000}}},
      {"dup3 without", f_sys_dup3_x, EVT_DUP3_X, -9, {3, 9, abi::O_NONBLOCK_}, {{"res", -9}, {"flags", 0}}},
      {"fcntl F_DUPFD_CLOEXEC", f_sys_fcntl_x, EVT_FCNTL_X, 5, {3, abi::FCNTL_DUPFD_CLOEXEC, 10},
       {{"res", 5}, {"fd", 3}, {"cmd", 0x1a}, {"arg", 10}}},
      {"fcntl F_SETFD", f_sys_fcntl_x, EVT_FCNTL_X, 0, {3, abi::FCNTL_SETFD, 1}, {{"cmd", 3}}},
      {"fcntl F_GETPIPE_SZ", f_sys_fcntl_x, EVT_FCNTL_X, 0, {3, abi::FCNTL_GETPIPE_SZ, 0}, {{"cmd", 0x1d}}},
      {"fcntl F_OFD_SETLKW", f_sys_fcntl_x, EVT_FCNTL_X, 0, {3, abi::FCNTL_OFD_SETLKW, 0}, {{"cmd", 0x20}}},
      {"fcntl 12 is unknown", f_sys_fcntl_x, EVT_FCNTL_X, 0, {3, 12, 0}, {{"cmd", 0}}},
      {"fcntl 17 is unknown", f_sys_fcntl_x, EVT_FCNTL_X, 0, {3, 17, 0}, {{"cmd", 0}}},
      {"lseek SEEK_END", f_sys_lseek_x, EVT_LSEEK_X, 100, {3, 5, abi::SEEK_END_},
       {{"res", 100}, {"fd", 3}, {"offset", 5}, {"whence", 2}}},
      {"lseek SEEK_DATA is SEEK_SET", f_sys_lseek_x, EVT_LSEEK_X, 100, {3, 5, abi::SEEK_DATA_}, {{"whence", 0}}},
      {"llseek halves", f_sys_llseek_x, EVT_LLSEEK_X, 0, {3, 1, 2, 0, abi::SEEK_CUR_},
       {{"offset", 0x100000002}, {"whence", 1}}},
      {"close", f_sys_close_x, EVT_CLOSE_X, -9, {m1}, {{"res", -9}, {"fd", -1}}},
      {"close_range", f_sys_close_range_x, EVT_CLOSE_RANGE_X, 0, {3, 0xffffffff, 0xff},
       {{"first", 3}, {"last", 0xffffffff}, {"flags", 6}}},
      {"ioctl", f_sys_ioctl_x, EVT_IOCTL_X, 0, {3, 0x5401, 0x7000}, {{"fd", 3}, {"request", 0x5401}, {"argument", 0x7000}}},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    const record r = call(c.fn, c.type, c.res, c.args);
    ASSERT_EQ(r.result, FILL_OK);
    for (const expect_param& p : c.want) {
      const reader::param_view& v = r[p.name];
      const int64_t got = v.as_bytes().size() == 8 ? v.as_int() : static_cast<int64_t>(v.as_uint());
      // std::get throws if a case holds a string, so this table can list numeric parameters only.
      EXPECT_EQ(got, std::get<int64_t>(p.want)) << p.name;
    }
  }
}

// ---------------------------------------------------------------------------
// Poll lists.

TEST_F(FileFillers, PollDescriptorLists) {
  // The middle entry asks for POLLOUT but got nothing back, so its expected 0 shows that the exit
  // event records the returned events. Its negative descriptor still takes a place in the list.
  // The 0x4000 in the last entry has no counterpart in the encoding and is dropped.
  const abi::pollfd three[3] = {
      {3, abi::POLLIN_, abi::POLLIN_ | abi::POLLRDNORM_},
      {-1, abi::POLLOUT_, 0},
      {7, abi::POLLIN_, abi::POLLHUP_ | abi::POLLERR_ | abi::POLLNVAL_ | abi::POLLRDHUP_ | abi::POLLWRBAND_ | 0x4000},
  };
  mem().write(BUF, three, sizeof three);
  const record r = call(f_sys_poll_x, EVT_POLL_X, 2, {BUF, 3, 1000});
  ASSERT_EQ(r.result, FILL_OK);
  const std::string list = r.raw("fds");
  // The list is a 2-byte count followed by 10 bytes per entry, 8 for the descriptor and 2 for the
  // events: 2 + 3 * 10 = 32.
  ASSERT_EQ(list.size(), 32u);
  uint16_t count;
  std::memcpy(&count, list.data(), 2);
  EXPECT_EQ(count, 3);
  const int64_t want_fd[3] = {3, -1, 7};
  const uint16_t want_ev[3] = {0x81, 0, 0x20 | 0x10 | 0x40 | 0x8 | 0x400};
  for (int j = 0; j < 3; ++j) {
    int64_t fd;
    uint16_t ev;
    // Copied out with memcpy because the entries start at offset 2, where an eight-byte value is
    // not aligned.
    std::memcpy(&fd, list.data() + 2 + 10 * j, 8);
    std::memcpy(&ev, list.data() + 10 + 10 * j, 2);
    EXPECT_EQ(fd, want_fd[j]) << j;
    EXPECT_EQ(ev, want_ev[j]) << j;
  }
  EXPECT_EQ(r.i("timeout"), 1000);

  // 227 entries take 1816 bytes as pollfds and 2272 as the finished list, 4088 together; 228 would
  // take 4106, more than a 4096-byte page. A change to the entry size moves this limit.
  std::vector<abi::pollfd> many(228, abi::pollfd{0, abi::POLLIN_, 0});
  mem().write(BUF, many.data(), many.size() * sizeof(abi::pollfd));
  EXPECT_EQ(call(f_sys_poll_x, EVT_POLL_X, 0, {BUF, 228, 0}).result, FILL_NO_ROOM);
  const record most = call(f_sys_poll_x, EVT_POLL_X, 0, {BUF, 227, 0});
  ASSERT_EQ(most.result, FILL_OK) << "the most that fit the scratch page";
  EXPECT_EQ(most.raw("fds").size(), 2u + 10 * 227);
  // The list for three entries takes 32 bytes, which leaves 8 of the 40 for everything else in the
  // record.
  EXPECT_EQ(call(f_sys_poll_x, EVT_POLL_X, 0, {BUF, 3, 0}, 40).result, FILL_NO_ROOM) << "the ring's room";

  const record bad = call(f_sys_poll_x, EVT_POLL_X, 0, {HOLE, 3, 0});
  ASSERT_EQ(bad.result, FILL_OK);
  // An unreadable array still gives a list, just its two count bytes set to 0, so a reader can
  // parse it like any other.
  EXPECT_EQ(bad.raw("fds"), std::string(2, '\0'));
}

TEST_F(FileFillers, PpollTimeoutAndSignalMask) {
  const abi::pollfd one{3, abi::POLLIN_, abi::POLLIN_};
  mem().write(BUF, &one, sizeof one);
  const uint64_t ts = 0x410000, mask = 0x420000;
  mem().write_struct(ts, abi::kernel_timespec{1, 5});
  // Only the low 32 bits of the mask are recorded, so the ones in the high half must not appear
  // and 5 is left.
  mem().write_struct(mask, uint64_t{0xffffffff00000005});
  struct tcase {
    uint64_t ts, mask;
    // The timeout is in nanoseconds: 1 second and 5 ns make 1000000005. A null pointer and an
    // unreadable one give 0 alike, for the timeout and for the mask.
    uint64_t want_timeout, want_mask;
  } cases[] = {{0, 0, 0, 0}, {ts, mask, 1000000005, 5}, {HOLE, HOLE, 0, 0}};
  for (const tcase& c : cases) {
    const record r = call(f_sys_ppoll_x, EVT_PPOLL_X, 1, {BUF, 1, c.ts, c.mask, 8});
    ASSERT_EQ(r.result, FILL_OK);
    EXPECT_EQ(r.raw("fds").size(), 12u);
    EXPECT_EQ(r.u("timeout"), c.want_timeout);
    EXPECT_EQ(r.u("sigmask"), c.want_mask);
  }
}

}  // namespace
