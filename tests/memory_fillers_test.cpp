// The memory and resource-limit fillers on their real rows: limits read back
// or given (and what a failed call or an unreadable structure leaves), the
// resource numbering, the protection and mapping-flag conversions, the
// memory figures after the call, and the short rows of the lock calls.
#include <gtest/gtest.h>

#include "capture/fillers.h"
#include "fillers/memory.h"
#include "kernel/abi_aarch64.h"
#include "schema/event_codes.h"
#include "tests/support/syscall_fillers.h"

namespace {

using pt::record;
using pt::want_list;

constexpr uint64_t LIM = 0x10000;     // a struct rlimit
constexpr uint64_t OLD = 0x20000;     // the old limits of prlimit
// EDGE is the first byte of the page that Limits unmaps. The readable eight bytes are at EDGE - 8
// = 0x30ff8, so a 16-byte limit structure placed there has its first half readable and its second
// half not.
constexpr uint64_t EDGE = 0x31000;    // 8 bytes before an unmapped page
constexpr uint64_t HOLE = 0x7000000;  // never mapped
// All 64 bits set, read as a signed number: RLIM_INFINITY_ in user memory is expected to come out
// as -1. A failed call also leaves -1 in the limits it would have returned, so only the result
// tells the two apart.
constexpr int64_t UNLIMITED = -1;

class MemoryFillers : public pt::syscall_filler_test {
 protected:
  // The three resident counters add up to 10 + 20 + 2 = 32 pages, and swap is counted apart from
  // them. The expectations below multiply pages by 4, which gives kilobytes for 4096-byte pages,
  // so 300 pages read as 1200.
  sim::process_def def() override {
    sim::process_def d;
    d.total_vm = 300;  // pages
    d.rss_file = 10;
    d.rss_anon = 20;
    d.rss_shmem = 2;
    d.rss_swap = 5;
    return d;
  }
  // The soft limit comes first in the structure and the hard limit eight bytes later. The
  // half-readable cases depend on this order.
  void limits(uint64_t at, uint64_t cur, uint64_t max) { mem().write_struct(at, abi::rlimit64{cur, max}); }
};

// Limits that the call returns become -1 when the call fails, while limits that the caller passes
// in are shown even then. An unreadable structure gives 0 instead. If only the first half can be
// read, getrlimit gives 0 for both values, but setrlimit keeps the 77 it got.
TEST_F(MemoryFillers, Limits) {
  limits(LIM, 1024, 1048576);
  limits(OLD, 8388608, abi::RLIM_INFINITY_);
  // The soft limit is readable, the hard limit lies on a page that is not.
  mem().write_struct(EDGE - 8, uint64_t{77});
  mem().unmap(EDGE, 4096);
  // The columns are the description, filler, event type, call result, raw arguments and expected
  // parameters; a row names just the parameters its case is about. The resource is judged by its
  // low 32 bits: 0x100000007 gives 7, while 0x107 is 263, above the last known number 15, and
  // gives 0xff although its low byte is 7.
  check({
      {"getrlimit of the descriptor limit", f_sys_getrlimit_x, EVT_GETRLIMIT_X, 0, {abi::RLIMIT_NOFILE, LIM},
       {{"res", 0}, {"cur", 1024}, {"max", 1048576}, {"resource", 7}}},
      {"getrlimit failing with EFAULT", f_sys_getrlimit_x, EVT_GETRLIMIT_X, -14, {abi::RLIMIT_NOFILE, LIM},
       {{"res", -14}, {"cur", -1}, {"max", -1}, {"resource", 7}}},
      {"getrlimit whose structure cannot be read back", f_sys_getrlimit_x, EVT_GETRLIMIT_X, 0,
       {abi::RLIMIT_STACK_, HOLE}, {{"cur", 0}, {"max", 0}, {"resource", 3}}},
      {"getrlimit half readable reads as nothing", f_sys_getrlimit_x, EVT_GETRLIMIT_X, 0, {abi::RLIMIT_CPU_, EDGE - 8},
       {{"cur", 0}, {"max", 0}, {"resource", 0}}},
      {"resource 99", f_sys_getrlimit_x, EVT_GETRLIMIT_X, -22, {99, LIM}, {{"resource", 0xff}}},
      {"resource 16", f_sys_getrlimit_x, EVT_GETRLIMIT_X, -22, {16, LIM}, {{"resource", 0xff}}},
      {"the last resource", f_sys_getrlimit_x, EVT_GETRLIMIT_X, -22, {abi::RLIMIT_RTTIME_, LIM}, {{"resource", 15}}},
      {"high bits of the resource are not looked at", f_sys_getrlimit_x, EVT_GETRLIMIT_X, -22,
       {0x100000000ull | abi::RLIMIT_NOFILE, LIM}, {{"resource", 7}}},
      {"a low word of 16 or more is unknown whatever its low byte", f_sys_getrlimit_x, EVT_GETRLIMIT_X, -22,
       {0x107, LIM}, {{"resource", 0xff}}},
      {"setrlimit", f_sys_setrlimit_x, EVT_SETRLIMIT_X, 0, {abi::RLIMIT_NOFILE, LIM},
       {{"res", 0}, {"cur", 1024}, {"max", 1048576}, {"resource", 7}}},
      {"setrlimit refused still shows what was asked", f_sys_setrlimit_x, EVT_SETRLIMIT_X, -1,
       {abi::RLIMIT_NOFILE, LIM}, {{"res", -1}, {"cur", 1024}, {"max", 1048576}}},
      {"setrlimit unreadable", f_sys_setrlimit_x, EVT_SETRLIMIT_X, -14, {abi::RLIMIT_NOFILE, HOLE},
       {{"cur", 0}, {"max", 0}}},
      {"setrlimit keeps the part it could read", f_sys_setrlimit_x, EVT_SETRLIMIT_X, -14, {abi::RLIMIT_CPU_, EDGE - 8},
       {{"cur", 77}, {"max", 0}}},
      {"prlimit of the own stack, no new limits", f_sys_prlimit_x, EVT_PRLIMIT_X, 0, {0, abi::RLIMIT_STACK_, 0, OLD},
       {{"res", 0}, {"newcur", 0}, {"newmax", 0}, {"oldcur", 8388608}, {"oldmax", UNLIMITED}, {"pid", 0},
        {"resource", 3}}},
      {"prlimit setting and reading", f_sys_prlimit_x, EVT_PRLIMIT_X, 0, {4321, abi::RLIMIT_NOFILE, LIM, OLD},
       {{"newcur", 1024}, {"newmax", 1048576}, {"oldcur", 8388608}, {"oldmax", UNLIMITED}, {"pid", 4321}}},
      {"prlimit failing", f_sys_prlimit_x, EVT_PRLIMIT_X, -3, {0xffffffff, abi::RLIMIT_NOFILE, LIM, OLD},
       {{"res", -3}, {"newcur", 1024}, {"newmax", 1048576}, {"oldcur", -1}, {"oldmax", -1}, {"pid", -1}}},
      {"prlimit with unreadable structures", f_sys_prlimit_x, EVT_PRLIMIT_X, 0, {0, abi::RLIMIT_NOFILE, HOLE, HOLE},
       {{"newcur", 0}, {"newmax", 0}, {"oldcur", 0}, {"oldmax", 0}}},
      {"prlimit with no old limits asked for", f_sys_prlimit_x, EVT_PRLIMIT_X, 0, {0, abi::RLIMIT_NOFILE, LIM, 0},
       {{"oldcur", 0}, {"oldmax", 0}}},
      {"prlimit of resource 99", f_sys_prlimit_x, EVT_PRLIMIT_X, -22, {0, 99, LIM, OLD}, {{"resource", 0xff}}},
  });
}

TEST_F(MemoryFillers, ProtectionAndMappingFlags) {
  using namespace abi;
  // The field holds the base-two logarithm of the page size: 2 to the 21st is 2 MiB.
  constexpr uint64_t huge_2mb = 21ull << 26;  // the huge-page size field
  struct tcase {
    const char* what;
    uint64_t prot, flags;
    // These are bits of the event's own encoding, which differ from the kernel's for some flags.
    // The combined case is the sum of the single ones: 0x1 + 0x4 + 0x8 + 0x40 + 0x80 + 0x100 +
    // 0x200 + 0x400 + 0x800 + 0x4000 = 0x4fcd.
    uint32_t want_prot, want_flags;
  } cases[] = {
      {"anonymous private read-write", PROT_READ_ | PROT_WRITE_, MAP_PRIVATE_ | MAP_ANONYMOUS_, 0x3, 0xa},
      {"a stack mapping adds nothing", PROT_READ_ | PROT_WRITE_, MAP_PRIVATE_ | MAP_ANONYMOUS_ | MAP_STACK_, 0x3, 0xa},
      {"shared-validate shows as shared and private", PROT_READ_, MAP_SHARED_VALIDATE_, 0x1, 0x3},
      {"the four low protection bits", PROT_READ_ | PROT_WRITE_ | PROT_EXEC_ | PROT_SEM_, MAP_SHARED_, 0xf, 0x1},
      {"growth bits move down", PROT_READ_ | PROT_GROWSDOWN_, MAP_PRIVATE_, 0x11, 0x2},
      {"grows up", PROT_GROWSUP_, MAP_PRIVATE_, 0x20, 0x2},
      {"other protection bits are dropped", PROT_READ_ | 0x10 | 0x40 | 0x100, MAP_PRIVATE_, 0x1, 0x2},
      {"fixed", PROT_READ_, MAP_PRIVATE_ | MAP_FIXED_, 0x1, 0x6},
      {"every flag the encoding carries",
       0,
       MAP_SHARED_ | MAP_FIXED_ | MAP_ANONYMOUS_ | MAP_GROWSDOWN_ | MAP_DENYWRITE_ | MAP_EXECUTABLE_ | MAP_LOCKED_ |
           MAP_NORESERVE_ | MAP_POPULATE_ | MAP_NONBLOCK_,
       0x0, 0x4fcd},
      {"one at a time: denywrite", 0, MAP_DENYWRITE_, 0, 0x400},
      {"one at a time: executable", 0, MAP_EXECUTABLE_, 0, 0x800},
      {"one at a time: locked", 0, MAP_LOCKED_, 0, 0x4000},
      {"one at a time: noreserve", 0, MAP_NORESERVE_, 0, 0x40},
      {"one at a time: populate", 0, MAP_POPULATE_, 0, 0x80},
      {"one at a time: nonblock", 0, MAP_NONBLOCK_, 0, 0x100},
      {"one at a time: growsdown", 0, MAP_GROWSDOWN_, 0, 0x200},
      {"flags the encoding drops", 0,
       MAP_PRIVATE_ | MAP_STACK_ | MAP_HUGETLB_ | MAP_SYNC_ | MAP_FIXED_NOREPLACE_ | huge_2mb | (1ull << 40), 0, 0x2},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    // The two mapping calls are held to the same expectations and differ here only in the name of
    // their last parameter.
    struct row {
      filler_fn fn;
      uint32_t type;
      const char* last;
    };
    // The last argument is expected back as 0x3000 from both calls, so mmap2's page offset is
    // recorded as given and not scaled to bytes.
    for (const row& m : {row{f_sys_mmap_x, EVT_MMAP_X, "offset"}, row{f_sys_mmap2_x, EVT_MMAP2_X, "pgoffset"}}) {
      const auto [fn, type, last] = m;
      // The descriptor 0xffffffff has its upper 32 bits clear, so the filler must take the low
      // word as a signed 32-bit number to arrive at -1.
      const record r = call(fn, type, 0x7f0000001000, {0x7f0000000000, 4096, c.prot, c.flags, 0xffffffff, 0x3000});
      ASSERT_EQ(r.result, FILL_OK);
      EXPECT_EQ(r.u("prot"), c.want_prot);
      EXPECT_EQ(r.u("flags"), c.want_flags);
      expect(r, {{"res", 0x7f0000001000}, {"addr", 0x7f0000000000}, {"length", 4096}, {"fd", -1}, {last, 0x3000}});
    }
    const record p = call(f_sys_mprotect_x, EVT_MPROTECT_X, 0, {0x7f0000000000, 8192, c.prot});
    ASSERT_EQ(p.result, FILL_OK);
    EXPECT_EQ(p.u("prot"), c.want_prot) << "mprotect converts as mmap does";
    expect(p, {{"res", 0}, {"addr", 0x7f0000000000}, {"length", 8192}});
  }
}

TEST_F(MemoryFillers, MappingDescriptorAndFailure) {
  struct tcase {
    const char* what;
    int64_t res;
    // The raw 64-bit argument, of which the low word counts: 0xdead00000004 gives descriptor 4. In
    // the failed case the -1 comes from the argument 0xffffffff, not from the error.
    uint64_t fd;
    int64_t want_fd;
  } cases[] = {
      {"a file mapping", 0x7f0000000000, 3, 3},
      {"high bits of the descriptor are not looked at", 0x7f0000000000, 0xdead00000004, 4},
      {"failed mapping", -12, 0xffffffff, -1},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    const record r = call(f_sys_mmap_x, EVT_MMAP_X, c.res, {0, 4096, abi::PROT_READ_, abi::MAP_SHARED_, c.fd, 0});
    ASSERT_EQ(r.result, FILL_OK);
    expect(r, {{"res", c.res}, {"fd", c.want_fd}});
  }
}

// The figures are those of the caller's memory descriptor when the filler
// runs, after the call: an unmapping shows the smaller size.
TEST_F(MemoryFillers, MemoryFiguresAfterTheCall) {
  const record before = call(f_sys_mmap_x, EVT_MMAP_X, 0x7f0000000000,
                             {0, 1 << 20, abi::PROT_READ_, abi::MAP_PRIVATE_ | abi::MAP_ANONYMOUS_, 0xffffffff, 0});
  ASSERT_EQ(before.result, FILL_OK);
  expect(before, {{"vm_size", 300 * 4}, {"vm_rss", 32 * 4}, {"vm_swap", 5 * 4}});

  // One megabyte is 256 pages of 4096 bytes, which leaves 300 - 256 = 44.
  app->mm->total_vm -= 256;  // the kernel unmapped the megabyte before the exit
  // A negative counter must count as zero: the resident size is then 10 + 0 + 2 = 12 pages, where
  // adding the -3 would give 9.
  app->mm->rss_stat[MM_ANONPAGES] = -3;  // a per-CPU sum caught below zero
  const record after = call(f_sys_munmap_x, EVT_MUNMAP_X, 0, {0x7f0000000000, 1 << 20});
  ASSERT_EQ(after.result, FILL_OK);
  EXPECT_LT(after.u("vm_size"), before.u("vm_size"));
  expect(after, {{"res", 0}, {"vm_size", 44 * 4}, {"vm_rss", 12 * 4}, {"vm_swap", 5 * 4}, {"addr", 0x7f0000000000},
                 {"length", 1 << 20}});

  // The counters changed above still apply, so the size stays at 44 pages. The result and the
  // requested address differ, which would show up a filler that mixed them.
  const record brk = call(f_sys_brk_x, EVT_BRK_X, 0x5000000, {0x5001000});
  ASSERT_EQ(brk.result, FILL_OK);
  expect(brk, {{"res", 0x5000000}, {"vm_size", 44 * 4}, {"addr", 0x5001000}});

  task_struct* kthread = sim::create_task(2, 2, "kthreadd");  // no memory descriptor
  // The buffer size is spelled out here because the task argument comes after it. Without a memory
  // descriptor the row must still be complete, with zeros for the three figures.
  const record none = call(f_sys_brk_x, EVT_BRK_X, 0, {0}, 70000, kthread);
  ASSERT_EQ(none.result, FILL_OK);
  expect(none, {{"vm_size", 0}, {"vm_rss", 0}, {"vm_swap", 0}});
}

TEST_F(MemoryFillers, LockCalls) {
  struct tcase {
    const char* what;
    filler_fn fn;
    uint32_t type;
    std::vector<uint64_t> args;
    // The count includes the result, so mlock has 3 and munlockall, which records no argument, has
    // 1. It catches a parameter too many or too few, which the named expectations alone could
    // miss.
    uint32_t nparams;
    want_list want;
  } cases[] = {
      {"mlock", f_sys_mlock_x, EVT_MLOCK_X, {0x1000, 8192}, 3, {{"res", -12}, {"addr", 0x1000}, {"len", 8192}}},
      {"munlock", f_sys_munlock_x, EVT_MUNLOCK_X, {0x1000, 8192}, 3, {{"addr", 0x1000}, {"len", 8192}}},
      {"mlock2 on fault", f_sys_mlock2_x, EVT_MLOCK2_X, {0x1000, 8192, abi::MLOCK_ONFAULT_}, 4, {{"flags", 1}}},
      {"mlock2 keeps only the fault flag", f_sys_mlock2_x, EVT_MLOCK2_X, {0x1000, 8192, 0xfe}, 4, {{"flags", 0}}},
      {"mlockall", f_sys_mlockall_x, EVT_MLOCKALL_X, {abi::MCL_CURRENT_ | abi::MCL_FUTURE_}, 2, {{"flags", 3}}},
      {"mlockall keeps the three flags", f_sys_mlockall_x, EVT_MLOCKALL_X, {0xff}, 2, {{"flags", 7}}},
      {"munlockall: the result alone", f_sys_munlockall_x, EVT_MUNLOCKALL_X, {0xff}, 1, {{"res", -12}}},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case fails with -12, so the arguments and flags must be recorded whatever the result.
    // Unknown flag bits are masked off: 0xfe leaves 0 for mlock2, and 0xff leaves 7 for mlockall.
    const record r = call(c.fn, c.type, -12, c.args);
    ASSERT_EQ(r.result, FILL_OK);
    EXPECT_EQ(r.ev.nparams, c.nparams);
    expect(r, c.want);
  }
}

// A row that does not fit ends with the serializer's result.
TEST_F(MemoryFillers, NoRoom) {
  // The structure is readable, so the shortage of room is what ends the getrlimit row.
  limits(LIM, 1, 2);
  // The size allows two bytes for the length of each of the four parameters and 10 bytes for
  // values, too few for two 64-bit limits.
  EXPECT_EQ(call(f_sys_getrlimit_x, EVT_GETRLIMIT_X, 0, {7, LIM}, 2 * 4 + 10).result, FILL_NO_ROOM);
  // The same sum for the ten parameters of mmap, with 30 bytes left for their values.
  EXPECT_EQ(call(f_sys_mmap_x, EVT_MMAP_X, 0, {0, 1, 1, 2, 3, 0}, 2 * 10 + 30).result, FILL_NO_ROOM);
}

}  // namespace
