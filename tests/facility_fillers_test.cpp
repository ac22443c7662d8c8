// The kernel-facility fillers on their real rows: the flag conversions of the
// descriptor-creating calls, futex operations, the io_uring parameters read
// back after the call, the value fsconfig records by command, the semaphore
// operations semop reads, the semctl commands, the module image, the quota
// blocks quotactl reads (and the event it gives up when it cannot), and the
// number-or-string choice of keyctl.
#include <gtest/gtest.h>

#include <string>

#include "capture/fillers.h"
#include "fillers/facility.h"
#include "kernel/abi.h"
#include "schema/event_codes.h"
#include "tests/support/syscall_fillers.h"

namespace {

using pt::record;
using pt::want_list;

// Calls the fillers directly with chosen arguments and a chosen return value, then compares the
// decoded record with the wanted values by parameter name. Tests first write strings and
// structures into the simulated user memory behind mem(), since the fillers read from there.
// Tables of plain values go through check(), while call() hands back the record where strings, raw
// bytes or the filler's result code matter too. A wanted list may name just some of the
// parameters, so a value left out of it is not compared by that row.
constexpr uint64_t STR = 0x10000;     // a string
constexpr uint64_t STR2 = 0x11000;    // another string
constexpr uint64_t BLOCK = 0x20000;   // a structure the call reads or fills
// An address of EDGE - n leaves exactly n readable bytes before the fault, which is how the tests
// build structures that are cut short.
constexpr uint64_t EDGE = 0x31000;    // the first byte of an unmapped page
constexpr uint64_t HOLE = 0x7000000;  // never mapped
// Held in 64 bits this is 4294967295, and it turns into -1 only when a filler narrows the argument
// to a signed 32-bit value. A wanted -1 therefore proves the narrowing, and a wanted 0xffffffff
// proves an unsigned reading.
constexpr int64_t NEG = 0xffffffff;   // -1 as a 32-bit argument

class FacilityFillers : public pt::syscall_filler_test {
 protected:
  void SetUp() override {
    pt::syscall_filler_test::SetUp();
    // Mapping the page below and unmapping the one at EDGE fixes the boundary for every test,
    // whatever the base class has mapped there.
    mem().map(EDGE - 4096, 4096);
    mem().unmap(EDGE, 4096);
  }
};

// The same flags word goes to three calls that take it in different places: second argument of
// eventfd2, first of inotify_init1, fourth of signalfd4. All must convert it alike. Non-blocking
// becomes 0x40 and close-on-exec 0x1000, so both give 0x1040, but a word whose bit 31 is set gives
// 0 even with both flags present. The signal mask is wanted as 0 although an address is passed for
// it.
TEST_F(FacilityFillers, DescriptorFlags) {
  using namespace abi;
  struct tcase {
    const char* what;
    uint64_t flags;
    int64_t want;
  } cases[] = {
      {"non-blocking and close-on-exec", O_NONBLOCK_ | O_CLOEXEC_, 0x1040},
      {"non-blocking", O_NONBLOCK_, 0x40},
      {"close-on-exec", O_CLOEXEC_, 0x1000},
      {"a negative flags word", NEG, 0},
      {"negative as 32 bits with both bits", 0x80000000 | O_NONBLOCK_ | O_CLOEXEC_, 0},
      {"high bits are not looked at", 0xffffffff00000000ull | O_NONBLOCK_, 0x40},
      {"other bits are dropped", 0x1 | O_TRUNC_ | O_CREAT_, 0},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    check({
        {"eventfd2", f_sys_eventfd2_x, EVT_EVENTFD2_X, 3, {9, c.flags}, {{"res", 3}, {"flags", c.want}, {"initval", 9}}},
        {"inotify_init1", f_sys_inotify_init1_x, EVT_INOTIFY_INIT1_X, 4, {c.flags}, {{"res", 4}, {"flags", c.want}}},
        {"signalfd4", f_sys_signalfd4_x, EVT_SIGNALFD4_X, 5, {NEG, 0x7000, 8, c.flags},
         {{"res", 5}, {"flags", c.want}, {"fd", -1}, {"mask", 0}}},
    });
  }
}

TEST_F(FacilityFillers, TimerEpollAndMemfdFlags) {
  using namespace abi;
  mem().write_string(STR, "jit-code");
  // A huge page size is passed as its base-two logarithm from bit 26 up, and 2 to the power 21 is
  // 2 MiB. The wanted flags of 7 and 4 show that these high bits do not reach the record.
  constexpr uint64_t huge_2mb = 21ull << 26;
  // These calls do not share the conversion of the previous test. timerfd_create records 0x40 for
  // non-blocking and nothing for close-on-exec, while epoll_create1 records close-on-exec as 1.
  // Results are cut to 32 bits before they are widened, so 0x100000007 becomes 7, and clock id
  // 0x109 keeps only its low byte, 9.
  check({
      {"timerfd non-blocking", f_sys_timerfd_create_x, EVT_TIMERFD_CREATE_X, 3, {1, O_NONBLOCK_},
       {{"res", 3}, {"clockid", 1}, {"flags", 0x40}}},
      {"timerfd close-on-exec alone", f_sys_timerfd_create_x, EVT_TIMERFD_CREATE_X, 3, {0, O_CLOEXEC_},
       {{"flags", 0}}},
      {"timerfd with both keeps only non-blocking", f_sys_timerfd_create_x, EVT_TIMERFD_CREATE_X, 3,
       {0, O_CLOEXEC_ | O_NONBLOCK_}, {{"flags", 0x40}}},
      {"timerfd with a negative flags word", f_sys_timerfd_create_x, EVT_TIMERFD_CREATE_X, -22, {0, NEG},
       {{"res", -22}, {"flags", 0}}},
      {"timerfd clock id is the low byte, result widened", f_sys_timerfd_create_x, EVT_TIMERFD_CREATE_X,
       0x100000007, {0x109, 0}, {{"res", 7}, {"clockid", 9}}},
      {"epoll_create1 close-on-exec", f_sys_epoll_create1_x, EVT_EPOLL_CREATE1_X, 4, {EPOLL_CLOEXEC_},
       {{"res", 4}, {"flags", 1}}},
      {"epoll_create1 without", f_sys_epoll_create1_x, EVT_EPOLL_CREATE1_X, 4, {O_NONBLOCK_}, {{"flags", 0}}},
      {"signalfd4 result widened", f_sys_signalfd4_x, EVT_SIGNALFD4_X, 0x100000009, {3, 0x7000, 8, 0},
       {{"res", 9}, {"fd", 3}, {"flags", 0}}},
      {"memfd with its three flags", f_sys_memfd_create_x, EVT_MEMFD_CREATE_X, 5,
       {STR, MFD_CLOEXEC_ | MFD_ALLOW_SEALING_ | MFD_HUGETLB_ | huge_2mb}, {{"fd", 5}, {"flags", 7}}},
      {"memfd huge pages", f_sys_memfd_create_x, EVT_MEMFD_CREATE_X, 5, {STR, MFD_HUGETLB_ | huge_2mb},
       {{"flags", 4}}},
  });
  const record named = call(f_sys_memfd_create_x, EVT_MEMFD_CREATE_X, 5, {STR, 0});
  EXPECT_EQ(named.str("name"), "jit-code");
  // An unreadable name does not cost the event: the filler still succeeds and the parameter is
  // empty.
  const record unnamed = call(f_sys_memfd_create_x, EVT_MEMFD_CREATE_X, -14, {HOLE, 0});
  ASSERT_EQ(unnamed.result, FILL_OK);
  EXPECT_TRUE(unnamed["name"].empty());
}

// The five events no system call of this target is routed to keep their
// fillers and rows.
TEST_F(FacilityFillers, RowsWithoutARoutedCall) {
  // The older calls take no flags, so their rows want 0. The eventfd row passes a non-blocking bit
  // as a second argument to show that it is not picked up. Descriptor and size arguments given as
  // NEG must come out as -1.
  check({
      {"eventfd", f_sys_eventfd_x, EVT_EVENTFD_X, 3, {42, abi::O_NONBLOCK_}, {{"res", 3}, {"initval", 42}, {"flags", 0}}},
      {"inotify_init", f_sys_inotify_init_x, EVT_INOTIFY_INIT_X, 0x100000004, {}, {{"res", 4}, {"flags", 0}}},
      {"signalfd", f_sys_signalfd_x, EVT_SIGNALFD_X, 0x100000006, {NEG, 0x7000, 8},
       {{"res", 6}, {"fd", -1}, {"mask", 0}, {"flags", 0}}},
      {"epoll_create", f_sys_epoll_create_x, EVT_EPOLL_CREATE_X, 7, {NEG}, {{"res", 7}, {"size", -1}}},
      {"epoll_wait", f_sys_epoll_wait_x, EVT_EPOLL_WAIT_X, 2, {3, 0x7000, NEG}, {{"res", 2}, {"maxevents", -1}}},
  });
}

TEST_F(FacilityFillers, FutexOperations) {
  using namespace abi;
  // The low seven bits are the command, and the private bit 0x80 and clock bit 0x100 are kept
  // beside it. Command 12 with both gives 0x0c + 0x80 + 0x100 = 0x18c. A command above 12 is
  // recorded as 0 without losing the other bits, so 13 with the private bit gives 0x80.
  struct tcase {
    const char* what;
    uint64_t op;
    int64_t want;
  } cases[] = {
      {"wake, private", FUTEX_WAKE_ | FUTEX_PRIVATE_FLAG_, 0x81},
      {"wait", FUTEX_WAIT_, 0},
      {"wake-op with the real-time clock", FUTEX_WAKE_OP_ | FUTEX_CLOCK_REALTIME_, 0x105},
      {"the last command", FUTEX_CMP_REQUEUE_PI_ | FUTEX_PRIVATE_FLAG_ | FUTEX_CLOCK_REALTIME_, 0x18c},
      {"command 13, private", 13 | FUTEX_PRIVATE_FLAG_, 0x80},
      {"command 0x7f", 0x7f, 0},
      {"bits above the clock bit are dropped", FUTEX_WAKE_ | 0x200 | 0x10000, 0x1},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    check({{"futex", f_sys_futex_x, EVT_FUTEX_X, 1, {0x7f00deadbee0, c.op, 9},
            {{"res", 1}, {"addr", 0x7f00deadbee0}, {"op", c.want}, {"val", 9}}}});
  }
}

TEST_F(FacilityFillers, NanosleepInterval) {
  // The interval is recorded in nanoseconds as one number: 2 * 1000000000 + 500 = 2000000500.
  mem().write_struct(BLOCK, abi::kernel_timespec{2, 500});
  // The eight readable bytes hold the seconds alone. The wanted interval is 0 and not 3000000000,
  // so a time that can be read only in part counts as not read.
  mem().write_struct(EDGE - 8, int64_t{3});  // the nanoseconds lie on the unmapped page
  check({
      {"the requested time", f_sys_nanosleep_x, EVT_NANOSLEEP_X, 0, {BLOCK, 0}, {{"res", 0}, {"interval", 2000000500}}},
      {"interrupted: still the requested time", f_sys_nanosleep_x, EVT_NANOSLEEP_X, -4, {BLOCK, BLOCK},
       {{"res", -4}, {"interval", 2000000500}}},
      {"unreadable", f_sys_nanosleep_x, EVT_NANOSLEEP_X, -14, {HOLE, 0}, {{"interval", 0}}},
      {"half readable", f_sys_nanosleep_x, EVT_NANOSLEEP_X, -14, {EDGE - 8, 0}, {{"interval", 0}}},
      {"null", f_sys_nanosleep_x, EVT_NANOSLEEP_X, -14, {0, 0}, {{"interval", 0}}},
  });
}

TEST_F(FacilityFillers, IoUringSetupReadsTheParametersBack) {
  using namespace abi;
  // Stands in for the kernel filling the block during the call. The counts and thread settings
  // stay fixed while the flags vary, so the flag table also shows that a flag does not disturb its
  // neighbours.
  const auto params = [&](uint64_t at, uint32_t flags) {
    io_uring_params p{};
    p.sq_entries = 64;
    p.cq_entries = 128;
    p.flags = flags;
    p.sq_thread_cpu = 3;
    p.sq_thread_idle = 1000;
    p.features = 0x1fff;  // not recorded
    mem().write_struct(at, p);
  };
  // The wanted flags are the record's own bits, not the kernel's: the affinity flag comes out as
  // 0x8, for instance. With all three flags set the parts add up as 0x5 + 0x2 + 0x8 = 0xf.
  struct tcase {
    const char* what;
    uint32_t flags;
    int64_t want;
  } flag_cases[] = {
      {"polling sets the need-wakeup bit too", IORING_SETUP_IOPOLL_, 0x5},
      {"submission thread", IORING_SETUP_SQPOLL_, 0x2},
      {"its affinity", IORING_SETUP_SQ_AFF_, 0x8},
      {"all three", IORING_SETUP_IOPOLL_ | IORING_SETUP_SQPOLL_ | IORING_SETUP_SQ_AFF_, 0xf},
      {"completion size alone", IORING_SETUP_CQSIZE_, 0},
      {"clamp and higher bits", IORING_SETUP_CLAMP_ | 0x20 | 0x40 | 0x80 | 0x10000, 0},
  };
  for (const tcase& c : flag_cases) {
    SCOPED_TRACE(c.what);
    params(BLOCK, c.flags);
    check({{"setup", f_sys_io_uring_setup_x, EVT_IO_URING_SETUP_X, 5, {32, BLOCK},
            {{"res", 5}, {"entries", 32}, {"sq_entries", 64}, {"cq_entries", 128}, {"flags", c.want},
             {"sq_thread_cpu", 3}, {"sq_thread_idle", 1000}, {"features", 0}}}});
  }
  // The order matters here: the whole block is written first, and the unmapping then takes its
  // tail away. All the recorded fields lie within the first 100 bytes, which stay readable, so the
  // wanted zeros show that the block is taken whole or not at all.
  params(EDGE - 100, IORING_SETUP_IOPOLL_);
  mem().unmap(EDGE, 4096);  // its last 20 bytes lie on the unmapped page
  // The entries value stays 32 because it comes from the system call's argument and not from the
  // block.
  const want_list zeros = {{"entries", 32},       {"sq_entries", 0},     {"cq_entries", 0}, {"flags", 0},
                           {"sq_thread_cpu", 0}, {"sq_thread_idle", 0}, {"features", 0}};
  check({
      {"a bad parameter address", f_sys_io_uring_setup_x, EVT_IO_URING_SETUP_X, -14, {32, HOLE}, zeros},
      {"a block that runs onto an unmapped page", f_sys_io_uring_setup_x, EVT_IO_URING_SETUP_X, -14,
       {32, EDGE - 100}, zeros},
  });
}

TEST_F(FacilityFillers, IoUringEnterAndRegister) {
  using namespace abi;
  // Widths differ by parameter. The signal-set address is cut to its low 32 bits, 0x7f0012345678
  // to 0x12345678, while the address given to register is kept whole. Descriptors are narrowed as
  // well, so 0x100000004 becomes 4. Of the enter flags used here, the first two add up to 3 and
  // the rest are dropped.
  check({
      {"enter", f_sys_io_uring_enter_x, EVT_IO_URING_ENTER_X, 8,
       {NEG, 8, 1, IORING_ENTER_GETEVENTS_ | IORING_ENTER_SQ_WAKEUP_, 0x7f0012345678, 8},
       {{"res", 8}, {"fd", -1}, {"to_submit", 8}, {"min_complete", 1}, {"flags", 3}, {"sig", 0x12345678}}},
      {"enter drops the wait and argument flags", f_sys_io_uring_enter_x, EVT_IO_URING_ENTER_X, 0,
       {4, 0, 0, IORING_ENTER_SQ_WAIT_ | IORING_ENTER_EXT_ARG_ | 0x100, 0, 0}, {{"flags", 0}, {"sig", 0}}},
      {"register", f_sys_io_uring_register_x, EVT_IO_URING_REGISTER_X, -9, {0x100000004, 13, 0x7f0000001000, 2},
       {{"res", -9}, {"fd", 4}, {"opcode", 13}, {"arg", 0x7f0000001000}, {"nr_args", 2}}},
  });
}

TEST_F(FacilityFillers, FsconfigValueByCommand) {
  using namespace abi;
  mem().write_string(STR, "source");
  mem().write_string(STR2, "/dev/vdb1");
  // The zero in the middle shows that binary values are copied by length and do not stop as a
  // string would. With aux 5 the sixth byte, 0x06, must stay out of the record.
  mem().write(BLOCK, "\x01\x02\x00\x04\x05\x06", 6);
  struct tcase {
    const char* what;
    int64_t res;
    uint64_t cmd, value, aux;
    // Wanted contents of the two value parameters. The command decides which one is filled, and no
    // row fills both. When the call fails, both stay empty even if the value could be read, as the
    // two rows with -22 show.
    std::string bytes, chars;
  } cases[] = {
      {"a string", 0, FSCONFIG_SET_STRING_, STR2, 0, "", "/dev/vdb1"},
      {"a path", 0, FSCONFIG_SET_PATH_, STR2, NEG, "", "/dev/vdb1"},
      {"a path that may be empty", 0, FSCONFIG_SET_PATH_EMPTY_, STR2, 3, "", "/dev/vdb1"},
      {"binary: aux bytes of the value", 0, FSCONFIG_SET_BINARY_, BLOCK, 5, std::string("\x01\x02\x00\x04\x05", 5), ""},
      {"binary with aux 0", 0, FSCONFIG_SET_BINARY_, BLOCK, 0, "", ""},
      {"binary that cannot be read", 0, FSCONFIG_SET_BINARY_, HOLE, 6, "", ""},
      {"a flag has no value", 0, FSCONFIG_SET_FLAG_, STR2, 0, "", ""},
      {"a descriptor has no value", 0, FSCONFIG_SET_FD_, STR2, 3, "", ""},
      {"create", 0, FSCONFIG_CMD_CREATE_, STR2, 0, "", ""},
      {"a string that cannot be read", 0, FSCONFIG_SET_STRING_, HOLE, 0, "", ""},
      {"failed string", -22, FSCONFIG_SET_STRING_, STR2, 0, "", ""},
      {"failed binary", -22, FSCONFIG_SET_BINARY_, BLOCK, 5, "", ""},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    const record r = call(f_sys_fsconfig_x, EVT_FSCONFIG_X, c.res, {NEG, c.cmd, STR, c.value, c.aux});
    ASSERT_EQ(r.result, FILL_OK);
    // The low 32 bits of aux are read as signed, so the row that passes NEG wants -1.
    expect(r, {{"res", c.res}, {"fd", -1}, {"cmd", static_cast<int64_t>(c.cmd)}, {"aux", static_cast<int32_t>(c.aux)}});
    EXPECT_EQ(r.str("key"), "source");
    EXPECT_EQ(r.raw("value_bytebuf"), c.bytes);
    EXPECT_EQ(r.str("value_charbuf"), c.chars);
    if (c.chars.empty()) {
      EXPECT_TRUE(r["value_charbuf"].empty());
    }
  }
}

TEST_F(FacilityFillers, SemopEntries) {
  using namespace abi;
  // The first two entries have a place in the record; the third is there to be ignored. The
  // recorded flags are translated: undo becomes 0x2 and no-wait 0x1, so the second entry wants
  // 0x3.
  const sembuf three[] = {
      {0, -1, static_cast<int16_t>(SEM_UNDO_)},
      {4, 2, static_cast<int16_t>(IPC_NOWAIT_ | SEM_UNDO_ | 0x1)},
      {9, 9, 0},
  };
  mem().write(BLOCK, three, sizeof three);
  // One entry takes six bytes, so exactly one fits before EDGE. Asking for one operation succeeds,
  // while asking for two needs twelve bytes and fails as a whole: the first entry is then zero as
  // well, although it could be read.
  mem().write_struct(EDGE - 6, three[0]);  // a second entry would lie on the unmapped page
  const want_list first_two = {{"sem_num_0", 0}, {"sem_op_0", -1}, {"sem_flg_0", 0x2},
                               {"sem_num_1", 4}, {"sem_op_1", 2},  {"sem_flg_1", 0x3}};
  const want_list zeros = {{"sem_num_0", 0}, {"sem_op_0", 0}, {"sem_flg_0", 0},
                           {"sem_num_1", 0}, {"sem_op_1", 0}, {"sem_flg_1", 0}};
  // Results and counts vary along with the address because each can stop the read: a failed call,
  // a count of 0 and an array that cannot be read all want zeros. The record itself is still made,
  // with the count as it was passed.
  struct tcase {
    const char* what;
    int64_t res;
    uint64_t addr, nsops;
    want_list want;
  } cases[] = {
      {"three operations record the first two", 0, BLOCK, 3, first_two},
      {"two", 0, BLOCK, 2, first_two},
      {"one: the second entry stays zero", 0, BLOCK, 1,
       {{"sem_num_0", 0}, {"sem_op_0", -1}, {"sem_flg_0", 0x2}, {"sem_num_1", 0}, {"sem_op_1", 0}, {"sem_flg_1", 0}}},
      {"one entry before an unmapped page", 0, EDGE - 6, 1, {{"sem_op_0", -1}, {"sem_flg_0", 0x2}}},
      {"two entries across it: both zero", 0, EDGE - 6, 2, zeros},
      {"failed", -11, BLOCK, 3, zeros},
      {"no operations", 0, BLOCK, 0, zeros},
      {"null array", 0, 0, 2, zeros},
      {"unreadable array", 0, HOLE, 2, zeros},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    const record r = call(f_sys_semop_x, EVT_SEMOP_X, c.res, {NEG, c.addr, c.nsops});
    ASSERT_EQ(r.result, FILL_OK);
    expect(r, {{"res", c.res}, {"nsops", static_cast<int64_t>(c.nsops)}, {"semid", -1}});
    expect(r, c.want);
  }
}

TEST_F(FacilityFillers, SemgetAndSemctl) {
  using namespace abi;
  // Permission bits are not recorded: create and exclusive together give 0x6000, whereas 0777 with
  // no-wait gives 0. A key of NEG is read as signed, giving -1.
  check({
      {"semget create exclusive", f_sys_semget_x, EVT_SEMGET_X, 3, {0x1234abcd, 4, IPC_CREAT_ | IPC_EXCL_ | 0600},
       {{"res", 3}, {"key", 0x1234abcd}, {"nsems", 4}, {"semflg", 0x6000}}},
      {"semget permission bits only", f_sys_semget_x, EVT_SEMGET_X, -2, {NEG, 1, 0777 | IPC_NOWAIT_},
       {{"res", -2}, {"key", -1}, {"semflg", 0}}},
  });
  // Every row passes 7 as the last argument, but only SETVAL is meant to record it, so any other
  // command that wants a value of 0 proves that the argument is ignored. Commands without a code
  // of their own, such as 4, 10 and 20, are recorded as 0.
  struct tcase {
    const char* what;
    uint64_t cmd;
    int64_t want_cmd, want_val;
  } cases[] = {
      {"SETVAL carries its value", SEM_SETVAL_, 0x1000, 7},
      {"GETVAL", SEM_GETVAL_, 0x200, 0},
      {"command 20", 20, 0, 0},
      {"command 4", 4, 0, 0},
      {"command 10", 10, 0, 0},
      {"IPC_RMID", IPC_RMID_, 0x4, 0},
      {"IPC_SET", IPC_SET_, 0x2, 0},
      {"IPC_STAT", IPC_STAT_, 0x1, 0},
      {"IPC_INFO", IPC_INFO_, 0x8, 0},
      {"GETPID", SEM_GETPID_, 0x100, 0},
      {"GETALL", SEM_GETALL_, 0x40, 0},
      {"GETNCNT", SEM_GETNCNT_, 0x80, 0},
      {"GETZCNT", SEM_GETZCNT_, 0x400, 0},
      {"SETALL", SEM_SETALL_, 0x800, 0},
      {"SEM_STAT", SEM_STAT_, 0x20, 0},
      {"SEM_INFO", SEM_INFO_, 0x10, 0},
      {"the command is its low 32 bits", 0x100000000ull | SEM_SETVAL_, 0x1000, 7},
      {"a command negative as 32 bits", NEG, 0, 0},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    check({{"semctl", f_sys_semctl_x, EVT_SEMCTL_X, 0, {5, 2, c.cmd, 7},
            {{"res", 0}, {"semid", 5}, {"semnum", 2}, {"cmd", c.want_cmd}, {"val", c.want_val}}}});
  }
}

TEST_F(FacilityFillers, BpfAndModules) {
  using namespace abi;
  mem().write_string(STR, "debug=1");
  mem().write_string(STR2, "dummy");
  // The literal is split because a hex escape takes as many hex digits as follow it, and the E of
  // ELF is one. Joined, the escape would no longer be the single byte 0x7f.
  const std::string image = "\x7f" "ELF\x02\x01\x01";
  mem().write(BLOCK, image.data(), image.size());
  // A bpf command is cut to 32 bits but stays unsigned, so NEG is wanted as 0xffffffff and not -1.
  // For finit_module the two ignore flags add up to 3 and the compressed-file flag is dropped. For
  // delete_module non-blocking becomes 0x2 and truncate, which forces the removal, 0x1.
  check({
      {"bpf", f_sys_bpf_x, EVT_BPF_X, 6, {0x100000005, 0x7000, 120}, {{"fd", 6}, {"cmd", 5}}},
      {"bpf command widened", f_sys_bpf_x, EVT_BPF_X, -1, {NEG}, {{"fd", -1}, {"cmd", 0xffffffff}}},
      {"finit_module", f_sys_finit_module_x, EVT_FINIT_MODULE_X, 0,
       {NEG, STR, MODULE_INIT_IGNORE_MODVERSIONS_ | MODULE_INIT_IGNORE_VERMAGIC_ | MODULE_INIT_COMPRESSED_FILE_},
       {{"res", 0}, {"fd", -1}, {"flags", 3}}},
      {"delete_module non-blocking", f_sys_delete_module_x, EVT_DELETE_MODULE_X, 0, {STR2, O_NONBLOCK_},
       {{"res", 0}, {"flags", 0x2}}},
      {"delete_module forced", f_sys_delete_module_x, EVT_DELETE_MODULE_X, -16, {STR2, O_TRUNC_ | O_NONBLOCK_ | 0x1},
       {{"res", -16}, {"flags", 0x3}}},
  });
  const record fin = call(f_sys_finit_module_x, EVT_FINIT_MODULE_X, 0, {3, STR, 0});
  EXPECT_EQ(fin.str("uargs"), "debug=1");
  const record del = call(f_sys_delete_module_x, EVT_DELETE_MODULE_X, 0, {STR2, 0});
  EXPECT_EQ(del.str("name"), "dummy");

  // Setting bit 32 of the length separates its two uses: the copy takes the low 32 bits, here 7
  // bytes, while the length parameter keeps all 64 bits.
  const record init = call(f_sys_init_module_x, EVT_INIT_MODULE_X, 0, {BLOCK, 0x100000000ull | image.size(), STR});
  ASSERT_EQ(init.result, FILL_OK);
  EXPECT_EQ(init.raw("img"), image) << "the low 32 bits of the length";
  EXPECT_EQ(init.u("length"), 0x100000000ull | image.size());
  EXPECT_EQ(init.str("uargs"), "debug=1");
  // Neither the image nor the argument string can be read, yet the event is kept with both
  // parameters empty.
  const record bad = call(f_sys_init_module_x, EVT_INIT_MODULE_X, -14, {HOLE, 4096, HOLE});
  ASSERT_EQ(bad.result, FILL_OK);
  EXPECT_TRUE(bad["img"].empty());
  EXPECT_TRUE(bad["uargs"].empty());
  // A large image is cut at the parameter limit.
  mem().map(0x1000000, 70000);
  // Of the 70000 readable bytes 65000 are recorded, and the filler still reports success. The null
  // argument string does not change that.
  const record big = call(f_sys_init_module_x, EVT_INIT_MODULE_X, 0, {0x1000000, 70000, 0});
  ASSERT_EQ(big.result, FILL_OK);
  EXPECT_EQ(big["img"].len, 65000u);
}

// --- quotactl ---

class Quotactl : public FacilityFillers {
 protected:
  static constexpr uint64_t DEV = STR;
  static constexpr uint64_t QFILE = STR2;
  void SetUp() override {
    FacilityFillers::SetUp();
    mem().write_string(DEV, "/dev/sda1");
    mem().write_string(QFILE, "/aquota.group");
  }
  // Joins the subcommand and quota type into the one command word the system call takes, and
  // always passes the device name. The meaning of id and data depends on the subcommand: data may
  // be a block, a file name or unused.
  record quotactl(uint32_t sub, uint32_t type, uint64_t id, uint64_t data, int64_t res = 0) {
    return call(f_sys_quotactl_x, EVT_QUOTACTL_X, res, {abi::qcmd(sub, type), DEV, id, data});
  }
  // Every recorded field holds a different non-zero value, so a field copied without its valid
  // bit, or into the wrong parameter, shows up at once.
  static abi::if_dqblk full_block(uint32_t valid) {
    return abi::if_dqblk{1000, 800, 4096, 50, 40, 7, 1700000100, 1700000200, valid, 0};
  }
};

TEST_F(Quotactl, GetQuotaTakesWhatItsValidBitsName) {
  using namespace abi;
  // Each row changes only the valid bits; the block's contents stay the same. A wanted 0 therefore
  // means that the value was present but not marked valid. The limit bits cover a hard and soft
  // pair each, while the two time bits work separately.
  struct tcase {
    const char* what;
    uint32_t valid;
    want_list want;
  } cases[] = {
      {"block limits and space", QIF_BLIMITS_ | QIF_SPACE_,
       {{"dqb_bhardlimit", 1000}, {"dqb_bsoftlimit", 800}, {"dqb_curspace", 4096}, {"dqb_ihardlimit", 0},
        {"dqb_isoftlimit", 0}, {"dqb_btime", 0}, {"dqb_itime", 0}}},
      {"inode limits and both times", QIF_ILIMITS_ | QIF_BTIME_ | QIF_ITIME_ | QIF_INODES_,
       {{"dqb_bhardlimit", 0}, {"dqb_bsoftlimit", 0}, {"dqb_curspace", 0}, {"dqb_ihardlimit", 50},
        {"dqb_isoftlimit", 40}, {"dqb_btime", 1700000100}, {"dqb_itime", 1700000200}}},
      {"block time alone", QIF_BTIME_, {{"dqb_btime", 1700000100}, {"dqb_itime", 0}}},
      {"inode time alone", QIF_ITIME_, {{"dqb_btime", 0}, {"dqb_itime", 1700000200}}},
      {"nothing valid", 0,
       {{"dqb_bhardlimit", 0}, {"dqb_bsoftlimit", 0}, {"dqb_curspace", 0}, {"dqb_ihardlimit", 0},
        {"dqb_isoftlimit", 0}, {"dqb_btime", 0}, {"dqb_itime", 0}}},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    mem().write_struct(BLOCK, full_block(c.valid));
    const record r = quotactl(Q_GETQUOTA_, USRQUOTA_, 1000, BLOCK);
    ASSERT_EQ(r.result, FILL_OK);
    expect(r, c.want);
    // Parameters that belong to other subcommands keep their defaults: 0 for the grace times and
    // info flags, but 1 for both quota formats. The recorded quota type is 1 for user quotas.
    expect(r, {{"res", 0}, {"dqi_bgrace", 0}, {"dqi_igrace", 0}, {"dqi_flags", 0}, {"quota_fmt_out", 1},
               {"cmd", 0x20}, {"type", 1}, {"id", 1000}, {"quota_fmt", 1}});
    EXPECT_EQ(r.str("special"), "/dev/sda1");
    EXPECT_TRUE(r["quotafilepath"].empty());
  }
  // SETQUOTA reads the block it was given, even when refused.
  mem().write_struct(BLOCK, full_block(QIF_SPACE_));
  // A refused call still has its block read, because SETQUOTA's block is input from the caller and
  // does not depend on the result. Group quotas are recorded as type 2.
  const record set = quotactl(Q_SETQUOTA_, GRPQUOTA_, 33, BLOCK, -1);
  ASSERT_EQ(set.result, FILL_OK);
  expect(set, {{"res", -1}, {"dqb_curspace", 4096}, {"dqb_bhardlimit", 0}, {"cmd", 0x40}, {"type", 2}, {"id", 33}});
}

TEST_F(Quotactl, UnreadableBlocksLoseTheEvent) {
  using namespace abi;
  // Makes the start of the block readable, so the half-block rows fail only when the read runs
  // onto the next page.
  mem().write_struct(EDGE - 8, uint64_t{1});
  struct tcase {
    const char* what;
    uint32_t sub;
    uint64_t data;
  } cases[] = {
      {"GETQUOTA, no block", Q_GETQUOTA_, HOLE},
      {"GETQUOTA, half a block", Q_GETQUOTA_, EDGE - 8},
      {"SETQUOTA", Q_SETQUOTA_, HOLE},
      {"GETINFO", Q_GETINFO_, HOLE},
      {"SETINFO, half a block", Q_SETINFO_, EDGE - 8},
      {"GETFMT", Q_GETFMT_, HOLE},
      {"GETFMT, null", Q_GETFMT_, 0},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    // Unlike the io_uring parameters or a semaphore array, an unreadable quota block is reported
    // as a fault and not recorded as zeros. The null address is treated the same way.
    EXPECT_EQ(quotactl(c.sub, USRQUOTA_, 1000, c.data).result, FILL_USER_FAULT);
  }
  // Commands that read nothing do not care where the address points.
  for (uint32_t sub : {Q_SYNC_, Q_QUOTAOFF_, Q_XGETQUOTA_, Q_XGETQSTAT_, 0x800009u}) {
    SCOPED_TRACE(sub);
    EXPECT_EQ(quotactl(sub, USRQUOTA_, 1000, HOLE).result, FILL_OK);
  }
}

TEST_F(Quotactl, QuotaOnInfoAndFormat) {
  using namespace abi;
  // For this command the id argument carries the quota format, so it goes to quota_fmt, translated
  // to 0x8, and the id itself is recorded as 0. quota_fmt_out keeps its default of 1, since only
  // GETFMT fills it.
  const record on = quotactl(Q_QUOTAON_, GRPQUOTA_, QFMT_VFS_V1_, QFILE);
  ASSERT_EQ(on.result, FILL_OK);
  EXPECT_EQ(on.str("quotafilepath"), "/aquota.group");
  expect(on, {{"cmd", 0x1}, {"type", 2}, {"id", 0}, {"quota_fmt", 0x8}, {"quota_fmt_out", 1}, {"dqb_bhardlimit", 0}});
  const record on_bad = quotactl(Q_QUOTAON_, USRQUOTA_, QFMT_VFS_OLD_, HOLE, -14);
  ASSERT_EQ(on_bad.result, FILL_OK) << "the quota file is a string: unreadable is empty";
  EXPECT_TRUE(on_bad["quotafilepath"].empty());
  expect(on_bad, {{"res", -14}, {"quota_fmt", 0x2}});

  // All three valid bits are set, so both grace times and the flags are recorded. The id of 5 is
  // not: info commands want 0 there.
  mem().write_struct(BLOCK, if_dqinfo{604800, 86400, 0x1, IIF_BGRACE_ | IIF_IGRACE_ | IIF_FLAGS_});
  const record info = quotactl(Q_GETINFO_, USRQUOTA_, 5, BLOCK);
  ASSERT_EQ(info.result, FILL_OK);
  expect(info, {{"dqi_bgrace", 604800}, {"dqi_igrace", 86400}, {"dqi_flags", 1}, {"cmd", 0x8}, {"id", 0},
                {"dqb_bhardlimit", 0}});
  // Without its valid bit the block grace time must be 0 although the structure holds 604800. The
  // flags are valid, but of 0x301 only the lowest bit is kept.
  mem().write_struct(BLOCK, if_dqinfo{604800, 86400, 0x301, IIF_IGRACE_ | IIF_FLAGS_});
  const record set = quotactl(Q_SETINFO_, USRQUOTA_, 5, BLOCK);
  ASSERT_EQ(set.result, FILL_OK);
  expect(set, {{"dqi_bgrace", 0}, {"dqi_igrace", 86400}, {"dqi_flags", 1}, {"cmd", 0x10}});
  mem().write_struct(BLOCK, if_dqinfo{604800, 86400, 0x2, IIF_BGRACE_});
  expect(quotactl(Q_GETINFO_, USRQUOTA_, 5, BLOCK), {{"dqi_bgrace", 604800}, {"dqi_igrace", 0}, {"dqi_flags", 0}});

  struct fmt_case {
    uint32_t fmt;
    int64_t want;
  } fmts[] = {{QFMT_VFS_OLD_, 0x2}, {QFMT_VFS_V0_, 0x4}, {QFMT_OCFS2_, 0x1}, {QFMT_VFS_V1_, 0x8}, {0, 0x1}, {5, 0x1}};
  // Each format takes two routes: GETFMT reads it from the block into quota_fmt_out, and QUOTAON
  // takes it from the id argument into quota_fmt. The parameter not in use stays at 1. Unknown
  // formats such as 0 and 5 also give 1, the same value as OCFS2, so a recorded 1 does not tell
  // these cases apart.
  for (const fmt_case& f : fmts) {
    SCOPED_TRACE(f.fmt);
    mem().write_struct(BLOCK, f.fmt);
    expect(quotactl(Q_GETFMT_, USRQUOTA_, 0, BLOCK), {{"quota_fmt_out", f.want}, {"cmd", 0x4}, {"quota_fmt", 1}});
    expect(quotactl(Q_QUOTAON_, USRQUOTA_, f.fmt, QFILE), {{"quota_fmt", f.want}, {"quota_fmt_out", 1}});
  }
}

TEST_F(Quotactl, CommandTypeAndId) {
  using namespace abi;
  // An id that is also a format number: only Q_QUOTAON reads it as one.
  constexpr int64_t ID = QFMT_VFS_V1_;
  // If a command other than QUOTAON took the id for a format, quota_fmt would be 0x8 and not the
  // wanted 1. Only the XFS get-quota and set-limits rows want the id recorded. Project quotas
  // share type 0 with no type at all.
  struct tcase {
    const char* what;
    uint64_t cmd_word;
    int64_t want_cmd, want_type, want_id;
  } cases[] = {
      {"sync", qcmd(Q_SYNC_, USRQUOTA_), 0x80, 1, 0},
      {"off", qcmd(Q_QUOTAOFF_, GRPQUOTA_), 0x2, 2, 0},
      {"project quotas have no type", qcmd(Q_SYNC_, PRJQUOTA_), 0x80, 0, 0},
      {"XFS on", qcmd(Q_XQUOTAON_, USRQUOTA_), 0x100, 1, 0},
      {"XFS off", qcmd(Q_XQUOTAOFF_, USRQUOTA_), 0x200, 1, 0},
      {"XFS get quota has an id", qcmd(Q_XGETQUOTA_, GRPQUOTA_), 0x400, 2, ID},
      {"XFS set limits has an id", qcmd(Q_XSETQLIM_, USRQUOTA_), 0x800, 1, ID},
      {"XFS state", qcmd(Q_XGETQSTAT_, USRQUOTA_), 0x1000, 1, 0},
      {"XFS remove", qcmd(Q_XQUOTARM_, USRQUOTA_), 0x2000, 1, 0},
      {"XFS sync", qcmd(Q_XQUOTASYNC_, USRQUOTA_), 0x4000, 1, 0},
      {"an unknown command", qcmd(0x800009, USRQUOTA_), 0, 1, 0},
      {"high bits of the word are not looked at", 0x500000000ull | qcmd(Q_XGETQUOTA_, USRQUOTA_), 0x400, 1, ID},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    // The data address is unmapped on purpose: success shows that none of these commands tries to
    // read a block through it.
    const record r = call(f_sys_quotactl_x, EVT_QUOTACTL_X, 0, {c.cmd_word, DEV, ID, HOLE});
    ASSERT_EQ(r.result, FILL_OK);
    expect(r, {{"cmd", c.want_cmd}, {"type", c.want_type}, {"id", c.want_id}, {"quota_fmt", 1}, {"quota_fmt_out", 1},
               {"dqb_curspace", 0}, {"dqi_igrace", 0}});
    EXPECT_TRUE(r["quotafilepath"].empty());
  }
}

// --- keyctl ---

TEST_F(FacilityFillers, KeyctlNumberOrStringByOperation) {
  using namespace abi;
  mem().write_string(STR, "user");
  mem().write_string(STR2, "my:secret");
  // N: the argument as a number; S: the string at it; 0: the number 0.
  struct tcase {
    const char* what;
    uint64_t op;
    // One letter for each of arg2 to arg5, in order. SEARCH is "NSSN": arg2 and arg5 are numbers,
    // arg3 and arg4 strings. An unknown operation wants four zeros although all four arguments are
    // set.
    const char* kinds;
  } cases[] = {
      {"search", KEYCTL_SEARCH_, "NSSN"},
      {"get keyring id", KEYCTL_GET_KEYRING_ID_, "NN00"},
      {"join session keyring", KEYCTL_JOIN_SESSION_KEYRING_, "S000"},
      {"update: the payload address is a number", KEYCTL_UPDATE_, "NNN0"},
      {"revoke", KEYCTL_REVOKE_, "N000"},
      {"instantiate", KEYCTL_INSTANTIATE_, "NNNN"},
      {"pkey query", KEYCTL_PKEY_QUERY_, "NNS0"},
      {"pkey sign", KEYCTL_PKEY_SIGN_, "NSNN"},
      {"restrict keyring", KEYCTL_RESTRICT_KEYRING_, "NSS0"},
      {"session to parent", KEYCTL_SESSION_TO_PARENT_, "0000"},
      {"watch key, the last operation", KEYCTL_WATCH_KEY_, "NNN0"},
      {"capabilities", KEYCTL_CAPABILITIES_, "NN00"},
      {"operation 33", 33, "0000"},
      {"operation 99", 99, "0000"},
      {"the operation is its low 32 bits", 0x100000000ull | KEYCTL_SEARCH_, "NSSN"},
  };
  // Each argument points at a string, so a number and a string differ.
  const uint64_t args[] = {STR2, STR, STR2, STR};
  const char* const names[] = {"arg2", "arg3", "arg4", "arg5"};
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    // The result has more than 32 bits set: its low half is 0xffffffff, which read as signed gives
    // the wanted -1.
    const record r = call(f_sys_keyctl_x, EVT_KEYCTL_X, 0x1ffffffff, {c.op, args[0], args[1], args[2], args[3]});
    ASSERT_EQ(r.result, FILL_OK);
    EXPECT_EQ(r.i("res"), -1) << "the result widened";
    EXPECT_EQ(r.u("operation"), static_cast<uint32_t>(c.op));
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(names[k]);
      const auto& p = r[names[k]];
      switch (c.kinds[k]) {
        case 'N':
          // dyn_index says which form the parameter was stored in, 0 for a number and 1 for a
          // string. It is asserted first because reading the value in the other form would make
          // the next comparison meaningless.
          ASSERT_EQ(p.dyn_index, 0);
          EXPECT_EQ(p.as_uint(), args[k]);
          break;
        case 'S':
          ASSERT_EQ(p.dyn_index, 1);
          EXPECT_EQ(p.as_string(), args[k] == STR ? "user" : "my:secret");
          break;
        default:
          ASSERT_EQ(p.dyn_index, 0);
          EXPECT_EQ(p.as_int(), 0);
      }
    }
  }
  // KEYCTL_SEARCH with a keyring, a type, a description and no destination.
  const record s = call(f_sys_keyctl_x, EVT_KEYCTL_X, 912345, {KEYCTL_SEARCH_, static_cast<uint64_t>(-4), STR, STR2, 0});
  ASSERT_EQ(s.result, FILL_OK);
  EXPECT_EQ(s.i("res"), 912345);
  // Special keyrings have negative ids, so the number must keep its sign.
  EXPECT_EQ(s["arg2"].as_int(), -4);
  EXPECT_EQ(s["arg3"].as_string(), "user");
  EXPECT_EQ(s["arg4"].as_string(), "my:secret");
  EXPECT_EQ(s["arg5"].as_int(), 0);
  // A string that cannot be read is an empty string entry.
  const record bad = call(f_sys_keyctl_x, EVT_KEYCTL_X, -14, {KEYCTL_JOIN_SESSION_KEYRING_, HOLE});
  ASSERT_EQ(bad.result, FILL_OK);
  // The choice of form follows the operation and not whether the read worked, so a failed string
  // is still marked as a string and does not turn into a number.
  EXPECT_EQ(bad["arg2"].dyn_index, 1);
  EXPECT_TRUE(bad["arg2"].as_string().empty());
}

// A row that does not fit ends with the serializer's result.
TEST_F(FacilityFillers, NoRoom) {
  mem().write_string(STR, "source");
  // The block has to be readable, or quotactl would end with a user fault before the lack of room
  // could show.
  mem().write_struct(BLOCK, abi::if_dqblk{});
  // The last argument of call() limits the room for the record. It is written as two bytes for
  // each parameter of the row plus some bytes for values: futex has four parameters, so 2 * 4 + 20
  // = 28. The second part is too small for the values in each of these calls. When a row gains or
  // loses a parameter, the first factor has to follow.
  EXPECT_EQ(call(f_sys_futex_x, EVT_FUTEX_X, 0, {1, 2, 3}, 2 * 4 + 20).result, FILL_NO_ROOM);
  EXPECT_EQ(call(f_sys_fsconfig_x, EVT_FSCONFIG_X, 0, {1, abi::FSCONFIG_SET_STRING_, STR, STR, 0}, 2 * 7 + 18).result,
            FILL_NO_ROOM);
  EXPECT_EQ(call(f_sys_quotactl_x, EVT_QUOTACTL_X, 0, {abi::qcmd(abi::Q_GETQUOTA_, 0), STR, 1, BLOCK}, 2 * 18 + 40)
                .result,
            FILL_NO_ROOM);
  EXPECT_EQ(call(f_sys_keyctl_x, EVT_KEYCTL_X, 0, {abi::KEYCTL_SEARCH_, 1, STR, STR, 0}, 2 * 6 + 20).result,
            FILL_NO_ROOM);
}

}  // namespace
