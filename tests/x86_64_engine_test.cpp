// The x86_64 flavour of the engine and the simulated kernel, end to end: x86_64
// system-call numbers, registers and flag values go in, the consumer's rings
// hold the records of the rows the x86_64 routing table names. Runs on any
// host (it is all simulated).
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "capture/probes.h"
#include "fillers/files.h"
#include "kernel/abi.h"
#include "kernel/sim/events.h"
#include "kernel/sim/files.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "schema/event_codes.h"
#include "schema/event_schema.h"
#include "schema/syscall_table_x86_64.h"
#include "tests/support/capture_user.h"

namespace {

static_assert(std::is_same_v<abi::pt_regs, zk_x86_64::abi::pt_regs>, "built for the x86_64 target");

constexpr int CPU = 1;
constexpr uint64_t U = 0x500000;  // the user area every pointer argument points into
constexpr uint16_t STAT_X = 67, LSTAT_X = 69;  // rows only x86_64 routes to

// An x86_64 system-call number by name.
long nr(std::string_view name) {
  for (const name_value* n = syscall_names_x86_64; n->name; ++n)
    if (name == n->name) return n->value;
  throw std::invalid_argument("no x86_64 call " + std::string(name));
}

struct param_reader {
  reader::decoded_event ev;
  const reader::param_view& p(std::string_view name) const {
    for (uint32_t i = 0; i < ev.nparams; ++i)
      if (name == ev.desc->params[i].name) return ev.params[i];
    throw std::invalid_argument("no such parameter");
  }
  int64_t i(std::string_view n) const { return p(n).as_int(); }
  uint64_t u(std::string_view n) const { return p(n).as_uint(); }
  std::string s(std::string_view n) const { return std::string(p(n).as_string()); }
};

class X86_64Engine : public zt::capture_test {
 protected:
  void SetUp() override {
    zt::capture_test::SetUp();
    objs = std::make_unique<sim::kernel_objects>();
    fs = std::make_unique<sim::vfs>();
    app = sim::create_task(100, 100, "app");
    app->real_parent = sim::boot_task();
    objs->setup_process(app, sim::process_def{});
    // Two iovecs over readable bytes, which also read as a poll list; a path.
    const abi::iovec v[2] = {{U + 0x200, 8}, {U + 0x300, 8}};
    app->mm_space->write(U, v, sizeof v);
    app->mm_space->write_string(U + 0x100, "/etc/hosts");
    sim::fd_install(app->files, 3, fs->open("/var/log/app.log"));
    sim::clear_log();
  }
  void TearDown() override {
    cap.reset();
    fs.reset();
    objs.reset();
    zt::capture_test::TearDown();
  }
  static std::vector<zt::ring_record> of_thread(std::vector<zt::ring_record>& all, int64_t tid) {
    std::vector<zt::ring_record> out;
    for (zt::ring_record& r : all)
      if (r.tid == tid) out.push_back(std::move(r));
    return out;
  }

  std::unique_ptr<sim::kernel_objects> objs;
  std::unique_ptr<sim::vfs> fs;
  task_struct* app = nullptr;
};

// Each call only x86_64 has reaches the consumer as the record of its own row
// (open and creat first as their enter event), decoding against that row.
TEST_F(X86_64Engine, EveryCallOnlyX86_64HasGivesTheRecordOfItsRow) {
  int made = 0;
  for (const name_value* n = syscall_names_x86_64; n->name; ++n) {
    const syscall_route& route = abi::syscall_table[n->value];
    if (!(route.flags & UF_USED) || route.sc_code != 0) continue;
    SCOPED_TRACE(n->name);
    // Descriptor 3, a path, then a count of 2; poll lists come first.
    const sim::syscall_args args =
        n->value == nr("poll") ? sim::syscall_args{U, 2, 0, 0, 0, 0} : sim::syscall_args{3, U + 0x100, 2, U, 0, 0};
    sim::do_syscall(app, CPU, n->value, args, 3);
    std::vector<uint32_t> want = {route.exit_event};
    if (records_enter_event(n->value)) want.insert(want.begin(), route.enter_event);
    const std::vector<zt::ring_record> got = cap->drain();
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].type, want[k]);
      EXPECT_EQ(got[k].decode().nparams, g_event_info[want[k]].nparams);
      EXPECT_EQ(got[k].tid, 100);
    }
    EXPECT_EQ(cap->info(CPU)->n_drops_buffer + cap->info(CPU)->n_drops_pf, 0u);
    ++made;
  }
  EXPECT_EQ(made, 27);
}

// open takes x86_64's open flags (O_DIRECTORY, O_NOFOLLOW, O_DIRECT and
// O_LARGEFILE sit elsewhere than on AArch64) and records them encoded; the
// path stays in argument 0 while the result comes back in its own register.
TEST_F(X86_64Engine, OpenRecordsX86_64FlagsPathAndDescriptor) {
  fs->mount({"/data", MKDEV(259, 300)});
  fs->create("/data/db", sim::node_def{4711});
  app->mm_space->write_string(U + 0x800, "/data/db");
  struct flag_case {
    const char* what;
    uint64_t flags;
    uint32_t encoded;
  } cases[] = {
      {"O_DIRECTORY", abi::O_RDONLY_ | 0200000, PPM_O_RDONLY | PPM_O_DIRECTORY},
      {"O_DIRECT", abi::O_RDWR_ | 040000, PPM_O_RDWR | PPM_O_DIRECT},
      {"O_LARGEFILE", abi::O_WRONLY_ | 0100000, PPM_O_WRONLY | PPM_O_LARGEFILE},
      {"O_CREAT | O_EXCL", abi::O_RDWR_ | abi::O_CREAT_ | abi::O_EXCL_, PPM_O_RDWR | PPM_O_CREAT | PPM_O_EXCL},
  };
  for (const flag_case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::syscall_enter(app, CPU, nr("open"), {U + 0x800, c.flags, 0640, 0, 0, 0});
    sim::fd_install(app->files, 4, fs->open("/data/db"));
    sim::syscall_exit(app, CPU, 4);
    const std::vector<zt::ring_record> got = cap->drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, EVT_OPEN_E);
    EXPECT_EQ(got[1].type, EVT_OPEN_X);
    const param_reader e{got[0].decode()};
    EXPECT_EQ(e.s("name"), "/data/db");
    EXPECT_EQ(e.u("flags"), c.encoded);
    EXPECT_EQ(e.u("mode"), c.flags & abi::O_CREAT_ ? 0640u : 0u);
    const param_reader x{got[1].decode()};
    EXPECT_EQ(x.i("fd"), 4);
    EXPECT_EQ(x.s("name"), "/data/db");
    EXPECT_EQ(x.u("flags") & ~PPM_O_F_CREATED, c.encoded);
    EXPECT_EQ(x.u("dev"), 0x11032cu);
    EXPECT_EQ(x.u("ino"), 4711u);
    sim::close_fd(app->files, 4);
  }
}

// stat and lstat name their path; a failed call keeps its error.
TEST_F(X86_64Engine, StatAndLstatNameThePath) {
  struct stat_case {
    const char* call;
    uint16_t event;
    int64_t res;
  } cases[] = {
      {"stat", STAT_X, 0},
      {"lstat", LSTAT_X, 0},
      {"stat", STAT_X, -2},
  };
  for (const stat_case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.res));
    sim::do_syscall(app, CPU, nr(c.call), {U + 0x100, U + 0x1000, 0, 0, 0, 0}, c.res);
    const std::vector<zt::ring_record> got = cap->drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, c.event);
    const param_reader r{got[0].decode()};
    EXPECT_EQ(r.i("res"), c.res);
    EXPECT_EQ(r.s("path"), "/etc/hosts");
  }
}

// pipe reports the two descriptors the kernel wrote to the caller's array
// and the pipe's inode.
TEST_F(X86_64Engine, PipeReportsItsDescriptorsAndInode) {
  auto [r, w] = fs->pipe(5150);
  sim::fd_install(app->files, 5, r);
  sim::fd_install(app->files, 6, w);
  const int32_t fds[2] = {5, 6};
  app->mm_space->write(U + 0x400, fds, sizeof fds);
  sim::do_syscall(app, CPU, nr("pipe"), {U + 0x400, 0, 0, 0, 0, 0}, 0);
  const std::vector<zt::ring_record> got = cap->drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, EVT_PIPE_X);
  const param_reader p{got[0].decode()};
  EXPECT_EQ(p.i("res"), 0);
  EXPECT_EQ(p.i("fd1"), 5);
  EXPECT_EQ(p.i("fd2"), 6);
  EXPECT_EQ(p.u("ino"), 5150u);
}

// fork and vfork: the child's first view comes from the fork tracepoint (as a
// clone), the parent's return from its own row with the child's id.
TEST_F(X86_64Engine, ForkAndVforkRecordTheParentsReturn) {
  struct fork_case {
    const char* call;
    uint16_t event;
    int32_t child;
  } cases[] = {
      {"fork", EVT_FORK_X, 101},
      {"vfork", EVT_VFORK_X, 102},
  };
  for (const fork_case& c : cases) {
    SCOPED_TRACE(c.call);
    sim::fork_def def = sim::new_process(c.child);
    def.objs = objs.get();
    sim::clone_task(app, CPU, def, nr(c.call));
    sim::do_syscall(app, CPU, nr("getpid"), {}, 100);  // a call after, routed to the generic event
    std::vector<zt::ring_record> all = cap->drain();
    const std::vector<zt::ring_record> child = of_thread(all, c.child);
    ASSERT_EQ(child.size(), 1u);
    EXPECT_EQ(child[0].type, EVT_CLONE_X);
    EXPECT_EQ(param_reader{child[0].decode()}.i("res"), 0);
    const std::vector<zt::ring_record> parent = of_thread(all, 100);
    ASSERT_EQ(parent.size(), 2u);
    EXPECT_EQ(parent[0].type, c.event);
    const param_reader p{parent[0].decode()};
    EXPECT_EQ(p.i("res"), c.child);
    EXPECT_EQ(p.i("tid"), 100);
    EXPECT_EQ(p.i("pid"), 100);
    EXPECT_EQ(p.s("comm"), "app");
    EXPECT_EQ(p.u("flags"), 0u);
    EXPECT_EQ(parent[1].type, EVT_GENERIC_X);
    const param_reader g{parent[1].decode()};
    EXPECT_EQ(g.u("ID"), 16u);  // getpid's portable code
    EXPECT_EQ(g.u("nativeID"), static_cast<uint64_t>(nr("getpid")));
  }
}

// The six arguments travel in di, si, dx, r10, r8 and r9 and the result in
// ax: mmap's record has every one of them.
TEST_F(X86_64Engine, AllSixArgumentsAndTheResultComeFromTheirRegisters) {
  sim::do_syscall(app, CPU, abi::NR_mmap,
                  {0x7f0000000000, 8192, abi::PROT_READ_, abi::MAP_PRIVATE_, 3, 4096}, 0x7f0000001000);
  const std::vector<zt::ring_record> got = cap->drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, EVT_MMAP_X);
  const param_reader m{got[0].decode()};
  EXPECT_EQ(m.u("res"), 0x7f0000001000u);
  EXPECT_EQ(m.u("addr"), 0x7f0000000000u);
  EXPECT_EQ(m.u("length"), 8192u);
  EXPECT_EQ(m.u("prot"), 1u);   // PROT_READ
  EXPECT_EQ(m.u("flags"), 2u);  // MAP_PRIVATE
  EXPECT_EQ(m.i("fd"), 3);
  EXPECT_EQ(m.u("offset"), 4096u);
}

}  // namespace
