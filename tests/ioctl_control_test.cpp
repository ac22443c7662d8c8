// The control interface: each command's argument rules, effects, errors and
// log lines, the queries that need no consumer, the process list and the
// namespace-relative id queries.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "capture/probes.h"
#include "kernel/sim/events.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/pid.h"
#include "kernel/sim/state.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "module/consumer.h"
#include "module/ioctl.h"
#include "module/module.h"
#include "schema/uapi.h"
#include "tests/support/fixture.h"

namespace {

// SetUp maps 4 * PAGE_SIZE bytes from here. Tests place replies at small offsets, or against the
// end of the map to make a copy fail partway; 0x900000 serves as an address outside it.
constexpr uint64_t UBUF = 0x500000;  // a user buffer in the consumer's memory

// Runs each test with process 500 holding the devices open. Commands go in through io(), and their
// effect is read straight from the fields of c, the first registered consumer, or from the log.
class ioctl_test : public zt::module_test {
 protected:
  zt::machine_options options() override {
    zt::machine_options o;
    o.params = "g_buffer_bytes_dim=16384";
    return o;
  }
  // The base fixture comes first, then the user, then c, which exists only once the devices are
  // open. The log is cleared last so that lines from loading and opening cannot satisfy a test's
  // log checks.
  void SetUp() override {
    zt::module_test::SetUp();
    u = std::make_unique<zt::user>(500);
    ASSERT_EQ(u->open_all(), 0);
    c = zt::consumers().at(0);
    u->task()->mm_space->map(UBUF, 4 * PAGE_SIZE);
    sim::clear_log();
  }
  // Undoes SetUp in reverse: the user goes before the base fixture is torn down. c is not owned
  // here and must not be used after this.
  void TearDown() override {
    u.reset();
    zt::module_test::TearDown();
  }
  long io(unsigned int cmd, unsigned long arg = 0) { return u->ioctl(0, cmd, arg); }
  template <class T>
  T read_user(uint64_t addr) {
    // Zeroed first, so a failed read yields zeros along with a recorded failure. EXPECT is used
    // because gtest's ASSERT macros need a function returning void.
    T v{};
    EXPECT_TRUE(u->task()->mm_space->read(&v, addr, sizeof v));
    return v;
  }
  // ppm_ioctl on a file whose consumer is not registered.
  long io_unregistered(unsigned int cmd, unsigned long arg) {
    file f{};
    // A made-up key that matches no registered consumer; it is also the value expected in the
    // "unknown consumer" log line. The call bypasses the device's open, and run_as makes the
    // user's task current so that UBUF still refers to its memory.
    f.private_data = reinterpret_cast<void*>(0xdead000);
    sim::run_as as(u->task(), 0);
    return ppm_ioctl(&f, cmd, arg);
  }

  std::unique_ptr<zt::user> u;
  capture_consumer* c = nullptr;
};

TEST_F(ioctl_test, SnaplenTakesTheLow32BitsAndRefusesAbove65000) {
  // The rows run in order on one consumer, so a refused row expects the value left by the row
  // before: 65001 leaves 65000, and 0xffffffff leaves 0. In 0x100000050 the upper bit is dropped
  // and 0x50, or 80, is stored.
  struct {
    unsigned long arg;
    long res;
    uint32_t snaplen;
  } const cases[] = {
      {65000, 0, 65000}, {65001, -EINVAL, 65000}, {0x100000050ul, 0, 80}, {0, 0, 0}, {0xffffffffu, -EINVAL, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.arg);
    EXPECT_EQ(io(PPM_IOCTL_SET_SNAPLEN, k.arg), k.res);
    EXPECT_EQ(c->snaplen.load(), k.snaplen);
  }
  EXPECT_TRUE(sim::log_has("zerka: invalid snaplen 65001"));
  EXPECT_TRUE(sim::log_has("zerka: invalid snaplen 4294967295"));
}

TEST_F(ioctl_test, DroppingModeRatios) {
  // An accepted ratio sets the interval to one second in nanoseconds divided by it: 1000000000 /
  // 128 = 7812500. A refused one keeps both values of the previous row, and 0x100000001 is cut to
  // 1 before it is checked.
  struct {
    unsigned long ratio;
    long res;
    uint32_t sampling_ratio, interval;
  } const cases[] = {
      {128, 0, 128, 7812500},     {3, -EINVAL, 128, 7812500}, {2, 0, 2, 500000000},
      {256, -EINVAL, 2, 500000000}, {0, -EINVAL, 2, 500000000}, {0x100000001ul, 0, 1, 1000000000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.ratio);
    // Switched off before each row, so that the 1 seen afterwards was set by this very command and
    // not left by an earlier row.
    c->dropping_mode.store(0);
    EXPECT_EQ(io(PPM_IOCTL_ENABLE_DROPPING_MODE, k.ratio), k.res);
    EXPECT_EQ(c->dropping_mode.load(), 1u) << "dropping mode is on even when the ratio is refused";
    EXPECT_EQ(c->sampling_ratio.load(), k.sampling_ratio);
    EXPECT_EQ(c->sampling_interval.load(), k.interval);
  }
  EXPECT_TRUE(sim::log_has("zerka: invalid sampling ratio 3"));
  EXPECT_TRUE(sim::log_has("zerka: invalid sampling ratio 256"));

  // Set by hand to show that the disable command leaves this flag alone while it resets the mode,
  // ratio and interval.
  c->is_dropping.store(1);
  EXPECT_EQ(io(PPM_IOCTL_DISABLE_DROPPING_MODE), 0);
  EXPECT_EQ(c->dropping_mode.load(), 0u);
  EXPECT_EQ(c->sampling_ratio.load(), 1u);
  EXPECT_EQ(c->sampling_interval.load(), 1000000000u);
  EXPECT_EQ(c->is_dropping.load(), 1u) << "the window state is the recorder's";
}

// A call's bit is bit nr % 64 of word nr / 64: 511 is bit 63 of word 7, and 64 is bit 0 of word 1.
// The first number past the eight words, 512, is refused for both enabling and disabling.
TEST_F(ioctl_test, SystemCallMaskBits) {
  EXPECT_EQ(io(PPM_IOCTL_ENABLE_SYSCALL, 511), 0);
  EXPECT_EQ(c->syscalls_mask[7].load(), 1ull << 63);
  EXPECT_EQ(io(PPM_IOCTL_ENABLE_SYSCALL, 0x100000000ul | 64), 0) << "low 32 bits: 64";
  EXPECT_EQ(c->syscalls_mask[1].load(), 1ull);
  EXPECT_EQ(io(PPM_IOCTL_ENABLE_SYSCALL, 512), -EINVAL);
  EXPECT_TRUE(sim::log_has("zerka: invalid syscall 512"));
  EXPECT_EQ(io(PPM_IOCTL_DISABLE_SYSCALL, 512), -EINVAL);
  EXPECT_EQ(io(PPM_IOCTL_DISABLE_SYSCALL, 511), 0);
  EXPECT_EQ(c->syscalls_mask[7].load(), 0u);
  // Only call 64 is still enabled. The sweep over all words also shows that the refused 512 set no
  // bit elsewhere.
  for (int w = 0; w < SYSCALL_MASK_WORDS; ++w) EXPECT_EQ(c->syscalls_mask[w].load(), w == 1 ? 1u : 0u);
}

TEST_F(ioctl_test, PortsAndFlags) {
  // One argument carries both ports: the low 16 bits are the start (0x1f90 = 8080) and the high 16
  // the end (0x0050 = 80). A start above the end is accepted, so code using the range cannot count
  // on their order.
  EXPECT_EQ(io(PPM_IOCTL_SET_FULLCAPTURE_PORT_RANGE, 0x00501f90), 0);
  EXPECT_EQ(c->fullcapture_port_range_start.load(), 8080);
  EXPECT_EQ(c->fullcapture_port_range_end.load(), 80);
  EXPECT_TRUE(sim::log_has("zerka: new fullcapture_port_range_start: 8080"));
  EXPECT_TRUE(sim::log_has("zerka: new fullcapture_port_range_end: 80"));

  EXPECT_EQ(io(PPM_IOCTL_SET_STATSD_PORT, 0x7001f90), 0);
  EXPECT_EQ(c->statsd_port.load(), 8080) << "low 16 bits";
  EXPECT_TRUE(sim::log_has("zerka: new statsd_port: 8080"));

  // Each enabling row stands before its disabling row, so the 0 expected from the second is a real
  // change from 1.
  struct {
    unsigned int cmd;
    std::atomic<uint8_t>* field;
    uint8_t want;
  } const flags[] = {
      {PPM_IOCTL_ENABLE_DYNAMIC_SNAPLEN, &c->do_dynamic_snaplen, 1},
      {PPM_IOCTL_DISABLE_DYNAMIC_SNAPLEN, &c->do_dynamic_snaplen, 0},
      {PPM_IOCTL_ENABLE_DROPFAILED, &c->drop_failed, 1},
      {PPM_IOCTL_DISABLE_DROPFAILED, &c->drop_failed, 0},
  };
  for (const auto& f : flags) {
    EXPECT_EQ(io(f.cmd), 0);
    EXPECT_EQ(f.field->load(), f.want) << std::hex << f.cmd;
  }
}

TEST_F(ioctl_test, TracepointIndexAbove8IsRefused) {
  EXPECT_EQ(io(PPM_IOCTL_ENABLE_TP, 9), -EINVAL);
  EXPECT_EQ(io(PPM_IOCTL_DISABLE_TP, 0x7fffffff), -EINVAL);
  EXPECT_TRUE(sim::log_has("zerka: invalid tp 9"));
  EXPECT_TRUE(sim::log_has("zerka: invalid tp 2147483647"));
  // The mask is still empty, so neither refused index was turned into a bit; the accepted one
  // below then sets bit 4 alone.
  EXPECT_EQ(c->tracepoints_attached.load(), 0u);
  EXPECT_EQ(io(PPM_IOCTL_ENABLE_TP, 0x100000004ul), 0) << "low 32 bits: 4";
  EXPECT_EQ(c->tracepoints_attached.load(), 1u << 4);
}

// Each command's log lines, their levels, and which appear only when verbose.
TEST_F(ioctl_test, LogLines) {
  char key[32];
  // Log lines name a consumer by the address of its task, so the expected text is built at run
  // time with the same kind of pointer formatting.
  std::snprintf(key, sizeof key, "%p", static_cast<const void*>(u->task()));
  const std::string k = key;
  // The first number of each pair is the kernel log level, 6 for information and 3 for errors.
  // Lines under always_lines are expected in both passes; a row with two empty lists must log
  // nothing, even when verbose.
  struct {
    unsigned int cmd;
    unsigned long arg;
    std::vector<std::pair<int, std::string>> verbose_lines, always_lines;
  } const cases[] = {
      {PPM_IOCTL_DISABLE_DROPPING_MODE, 0, {{6, "zerka: PPM_IOCTL_DISABLE_DROPPING_MODE, consumer " + k}}, {}},
      {PPM_IOCTL_ENABLE_DROPPING_MODE, 4,
       {{6, "zerka: PPM_IOCTL_ENABLE_DROPPING_MODE, consumer " + k}, {6, "zerka: new sampling ratio: 4"}}, {}},
      {PPM_IOCTL_ENABLE_DROPPING_MODE, 5,
       {{6, "zerka: PPM_IOCTL_ENABLE_DROPPING_MODE, consumer " + k}}, {{3, "zerka: invalid sampling ratio 5"}}},
      {PPM_IOCTL_SET_SNAPLEN, 100, {{6, "zerka: PPM_IOCTL_SET_SNAPLEN, consumer " + k}, {6, "zerka: new snaplen: 100"}}, {}},
      {PPM_IOCTL_SET_SNAPLEN, 70000, {{6, "zerka: PPM_IOCTL_SET_SNAPLEN, consumer " + k}}, {{3, "zerka: invalid snaplen 70000"}}},
      {PPM_IOCTL_SET_FULLCAPTURE_PORT_RANGE, 0x00500050,
       {{6, "zerka: PPM_IOCTL_SET_FULLCAPTURE_PORT_RANGE, consumer " + k}},
       {{6, "zerka: new fullcapture_port_range_start: 80"}, {6, "zerka: new fullcapture_port_range_end: 80"}}},
      {PPM_IOCTL_SET_STATSD_PORT, 9125, {}, {{6, "zerka: new statsd_port: 9125"}}},
      {PPM_IOCTL_ENABLE_SYSCALL, 5, {{6, "zerka: PPM_IOCTL_ENABLE_SYSCALL (5), consumer " + k}}, {}},
      {PPM_IOCTL_DISABLE_SYSCALL, 600,
       {{6, "zerka: PPM_IOCTL_DISABLE_SYSCALL (600), consumer " + k}}, {{3, "zerka: invalid syscall 600"}}},
      {PPM_IOCTL_ENABLE_TP, 10, {}, {{3, "zerka: invalid tp 10"}}},
      {PPM_IOCTL_ENABLE_DYNAMIC_SNAPLEN, 0, {}, {}},
      {PPM_IOCTL_ENABLE_DROPFAILED, 0, {}, {}},
  };
  for (bool v : {false, true}) {
    // Within this loop c is a table row and hides the fixture's consumer pointer.
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << c.cmd << " verbose " << v);
      // The module's verbose switch is global, so it is on only around the one command and off
      // again before any check can fail. Clearing the log here limits the comparison to that
      // command's lines.
      verbose = v;
      sim::clear_log();
      io(c.cmd, c.arg);
      verbose = false;
      std::vector<std::pair<int, std::string>> want;
      if (v) want = c.verbose_lines;
      // The error line of a refused value follows the verbose line of the command.
      want.insert(want.end(), c.always_lines.begin(), c.always_lines.end());
      std::vector<std::pair<int, std::string>> got;
      for (const auto& l : sim::log()) got.emplace_back(l.level, l.text);
      // Comparing whole lists, not searching for a line, also catches extra lines, a wrong level
      // and a wrong order.
      EXPECT_EQ(got, want);
    }
  }
}

TEST_F(ioctl_test, UnsupportedNumbersAndUnknownConsumers) {
  // The whole command number has to match: 0x40087304 has size and direction bits above its low
  // 16, and 0x7401 has a different type byte.
  for (unsigned int cmd : {0x7301u, 0x7300u, 0x7305u, 0x730eu, 0x731au, 0x7323u, 0x7401u, 0x40087304u}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(io(cmd), -ENOTTY);
  }
  // The same number gave -ENOTTY on a registered file, so the consumer is looked up before an
  // unsupported command is refused. The id query below needs a consumer too, unlike the version
  // queries.
  EXPECT_EQ(io_unregistered(0x7301, 0), -EBUSY);
  EXPECT_EQ(io_unregistered(PPM_IOCTL_SET_SNAPLEN, 100), -EBUSY);
  EXPECT_EQ(io_unregistered(PPM_IOCTL_GET_CURRENT_TID, 0), -EBUSY);
  EXPECT_TRUE(sim::log_has("zerka: ioctl: unknown consumer 0xdead000"));
  // The refused SET_SNAPLEN of 100 did not fall through to the consumer that is registered.
  EXPECT_EQ(c->snaplen.load(), DEFAULT_SNAPLEN);
}

TEST_F(ioctl_test, VersionsWorkWithoutAConsumer) {
  for (bool registered : {true, false}) {
    SCOPED_TRACE(registered);
    // The filler makes an overlong copy visible: the version text has 13 characters and a NUL, so
    // byte 15 must still be 'x'. memcmp is needed below because a string comparison would stop at
    // the NUL.
    u->task()->mm_space->write(UBUF, std::string(32, 'x').data(), 32);
    auto call = [&](unsigned int cmd, unsigned long arg) {
      return registered ? io(cmd, arg) : io_unregistered(cmd, arg);
    };
    EXPECT_EQ(call(PPM_IOCTL_GET_DRIVER_VERSION, UBUF), 0);
    char text[15] = {};
    ASSERT_TRUE(u->task()->mm_space->read(text, UBUF, sizeof text));
    EXPECT_EQ(std::memcmp(text, "10.1.0+driver\0x", 15), 0) << "14 bytes with the NUL, nothing more";
    EXPECT_EQ(call(PPM_IOCTL_GET_API_VERSION, UBUF + 64), 0);
    EXPECT_EQ(read_user<uint64_t>(UBUF + 64), 0xa00000000000ull);
    EXPECT_EQ(call(PPM_IOCTL_GET_SCHEMA_VERSION, UBUF + 72), 0);
    EXPECT_EQ(read_user<uint64_t>(UBUF + 72), 0x400005000000ull);
    // A failed copy to user memory is reported as -EINVAL, not -EFAULT, whether or not the
    // consumer is registered.
    for (unsigned int cmd : {PPM_IOCTL_GET_DRIVER_VERSION, PPM_IOCTL_GET_API_VERSION, PPM_IOCTL_GET_SCHEMA_VERSION})
      EXPECT_EQ(call(cmd, 0x900000), -EINVAL) << "unmapped user memory";
  }
}

TEST_F(ioctl_test, TracepointHitsPerCpu) {
  // A different value for each CPU, 10 to 13, shows a counter stored in the wrong slot. The reply
  // is an array of 64-bit counts in CPU order, with no length passed in, so the caller must have
  // room for all CPUs.
  for (int cpu = 0; cpu < 4; ++cpu) per_cpu(g_n_tracepoint_hit, cpu).store(10u + static_cast<unsigned>(cpu));
  EXPECT_EQ(io(PPM_IOCTL_GET_N_TRACEPOINT_HIT, UBUF), 0);
  for (int cpu = 0; cpu < 4; ++cpu) EXPECT_EQ(read_user<uint64_t>(UBUF + 8 * cpu), 10u + cpu);
  // Room for two CPUs only: the first two stores stay, then -EINVAL.
  u->task()->mm_space->write(UBUF + 4 * PAGE_SIZE - 16, std::string(16, '\0').data(), 16);
  // The third store would begin exactly at the end of the map. A caller that gets -EINVAL may thus
  // find its buffer partly filled, here with 10 and 11.
  EXPECT_EQ(io(PPM_IOCTL_GET_N_TRACEPOINT_HIT, UBUF + 4 * PAGE_SIZE - 16), -EINVAL);
  EXPECT_EQ(read_user<uint64_t>(UBUF + 4 * PAGE_SIZE - 8), 11u);
  EXPECT_EQ(io_unregistered(PPM_IOCTL_GET_N_TRACEPOINT_HIT, UBUF), 0);
  // The counts were planted by hand, so they are cleared before the test ends.
  reset_tracepoint_hits();
}

TEST_F(ioctl_test, CurrentIdsAreTheCallersInTheInitialNamespace) {
  // A thread that is not its group's leader, so that its thread id 702 and group id 700 differ and
  // a mix-up of the two queries shows. It opens a device itself because these queries need a
  // registered consumer.
  task_struct* t = sim::create_task(702, 700, "worker");
  zt::user w(t);
  ASSERT_GE(w.open(0), 0);
  EXPECT_EQ(w.ioctl(0, PPM_IOCTL_GET_CURRENT_TID, 0), 702);
  EXPECT_EQ(w.ioctl(0, PPM_IOCTL_GET_CURRENT_PID, 0), 700);
}

TEST_F(ioctl_test, VirtualIdsAreThoseOfTheInnermostNamespace) {
  // Namespaces nest as initial, ns1, ns2, and a task has an id in its own namespace and in each
  // one above. Task 650 is thus 1 in ns2, 8 in ns1 (after the 7 given to 601) and 650 at the top.
  pid_namespace* ns1 = sim::create_pid_namespace(&init_pid_ns);
  pid_namespace* ns2 = sim::create_pid_namespace(ns1);
  task_struct* host = sim::create_task(200, 200, "host");
  task_struct* leader = sim::create_task(600, 600, "containerd");
  sim::set_task_pid_ns(leader, ns1, 1);
  task_struct* thr = sim::create_task(601, 600, "containerd");
  sim::set_task_pid_ns(thr, ns1, 7);
  task_struct* deep = sim::create_task(650, 650, "nested");
  sim::set_task_pid_ns(deep, ns2, 1);
  task_struct* gone = sim::create_task(660, 660, "gone");
  sim::exit_task(gone, 1);
  sim::reap_task(gone);
  // A zombie keeps its ids until its parent's wait reaps it.
  task_struct* zombie = sim::create_task(670, 670, "zombie");
  sim::set_task_pid_ns(zombie, ns1, 3);
  sim::exit_task(zombie, 1);

  // Tasks are looked up by their id in the initial namespace. vtid is the thread's own innermost
  // id and vpid its group leader's: 601 gives 7 and 1, as its leader 600 is 1 in ns1. An id with
  // no task, including one already reaped, gives -EINVAL.
  struct {
    unsigned long tid;
    long vtid, vpid;
  } const cases[] = {
      {200, 200, 200},  // initial namespace: its own ids
      {600, 1, 1},      {601, 7, 1}, {650, 1, 1},
      {0x100000000ul | 601, 7, 1},  // low 32 bits
      {670, 3, 3},  // a zombie
      {9999, -EINVAL, -EINVAL},     {660, -EINVAL, -EINVAL}, {0, -EINVAL, -EINVAL},
      {0xffffffffu, -EINVAL, -EINVAL},  // -1
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.tid);
    EXPECT_EQ(io(PPM_IOCTL_GET_VTID, k.tid), k.vtid);
    EXPECT_EQ(io(PPM_IOCTL_GET_VPID, k.tid), k.vpid);
  }
  // These call the lookup directly with a chosen namespace, which the ioctl does not offer, to
  // check the ids of the levels between.
  EXPECT_EQ(task_pid_nr_ns(deep, PIDTYPE_PID, ns1), 8) << "the next free id of the middle namespace";
  EXPECT_EQ(task_pid_nr_ns(deep, PIDTYPE_PID, &init_pid_ns), 650);
  EXPECT_EQ(task_pid_nr_ns(host, PIDTYPE_PID, ns1), 0) << "a child namespace does not see its parent's tasks";
  EXPECT_EQ(pid_ns_level(task_active_pid_ns(deep)), 2u);
  EXPECT_EQ(io_unregistered(PPM_IOCTL_GET_VTID, 200), -EBUSY);
}

// The process list: boot task 1 and consumer 500 exist from the fixture.
class proclist_test : public ioctl_test {
 protected:
  // Leaves six live tasks: the two from the base fixture and the four below, in creation order.
  // Task 400 has exited and been reaped, so it must not appear or be counted in any reply.
  void SetUp() override {
    ioctl_test::SetUp();
    struct {
      int32_t pid, tgid;
      uint64_t utime_ns, stime_ns;
    } const tasks[] = {
        {200, 200, 25000000, 9999999},
        {201, 200, 10000000, 19999999999},
        {202, 200, 0, 0},
        {300, 300, 123456789012, 5},
    };
    for (const auto& k : tasks) {
      task_struct* t = sim::create_task(k.pid, k.tgid, "p");
      t->utime_ns = k.utime_ns;
      t->stime_ns = k.stime_ns;
    }
    task_struct* gone = sim::create_task(400, 400, "exited");
    sim::exit_task(gone, 0);
    sim::reap_task(gone);
  }
  // Writes a fresh header, the entry count and then the room offered, before each request. The
  // count starts as 0xffff, so finding that value afterwards means the command never wrote the
  // header back.
  long request(uint64_t max, uint64_t addr = UBUF) {
    proclist_info head{0xffff, max};
    u->task()->mm_space->write_struct(addr, head);
    return io(PPM_IOCTL_GET_PROCLIST, addr);
  }
};

TEST_F(proclist_test, ListsEveryLiveThreadInListOrder) {
  ASSERT_EQ(request(6), 0);
  EXPECT_EQ(read_user<uint64_t>(UBUF), 6u);
  EXPECT_EQ(read_user<uint64_t>(UBUF + 8), 6u);
  // Times come back in units of 10 ms, rounded down: 25000000 ns is 2, 9999999 ns is 0 and
  // 19999999999 ns is 1999.
  struct {
    int64_t pid;
    uint64_t utime, stime;
  } const want[] = {{1, 0, 0}, {500, 0, 0}, {200, 2, 0}, {201, 1, 1999}, {202, 0, 0}, {300, 12345, 0}};
  for (size_t i = 0; i < 6; ++i) {
    // Entries follow the 16-byte header and take 24 bytes each, three 64-bit fields.
    auto e = read_user<proclist_entry>(UBUF + 16 + 24 * i);
    EXPECT_EQ(e.pid, want[i].pid) << i;
    EXPECT_EQ(e.utime, want[i].utime) << i;
    EXPECT_EQ(e.stime, want[i].stime) << i;
  }
}

TEST_F(proclist_test, AZombieIsListedUntilItIsReaped) {
  // A leader that exited before its thread stays on the list as the group's
  // first thread; a thread other than the leader goes as it exits.
  task_struct* leader = sim::create_task(800, 800, "z");
  task_struct* worker = sim::create_task(801, 800, "z");
  task_struct* other = sim::create_task(802, 800, "z");
  sim::exit_task(leader, 0);
  sim::exit_task(other, 0);
  // Skips the fixture's six tasks, which come first in the list, and returns the ids of those
  // created here. n must not exceed the count returned, or stale entries would be read.
  auto pids = [&](uint64_t n) {
    std::vector<int64_t> out;
    for (uint64_t i = 6; i < n; ++i) out.push_back(read_user<proclist_entry>(UBUF + 16 + 24 * i).pid);
    return out;
  };
  ASSERT_EQ(request(8), 0);
  EXPECT_EQ(pids(8), (std::vector<int64_t>{800, 801}));
  sim::exit_task(worker, 0);
  ASSERT_EQ(request(8), 0);
  EXPECT_EQ(read_user<uint64_t>(UBUF), 7u) << "the zombie leader alone";
  EXPECT_EQ(pids(7), (std::vector<int64_t>{800}));
  sim::reap_task(leader);
  // Room for 8 is offered again, so the 6 below is the number of tasks found and not an echo of
  // the request.
  ASSERT_EQ(request(8), 0);
  EXPECT_EQ(read_user<uint64_t>(UBUF), 6u);
}

TEST_F(proclist_test, RoomAndLimits) {
  // Too little room still stores the required count, 6, which a caller can use to size its next
  // request. Above the limit of 1000000 the request is refused before the header is written, so
  // 0xffff stays.
  struct {
    uint64_t max;
    long res;
    uint64_t n_entries;  // as stored back; 0xffff: untouched
  } const cases[] = {
      {0, -ENOSPC, 6}, {5, -ENOSPC, 6}, {6, 0, 6}, {100, 0, 6},
      {1000000, 0, 6},  // the largest request
      {1000001, -EINVAL, 0xffff},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.max);
    EXPECT_EQ(request(k.max), k.res);
    EXPECT_EQ(read_user<uint64_t>(UBUF), k.n_entries);
  }
  // Without room, only the header comes back.
  u->task()->mm_space->write_struct(UBUF + 16, proclist_entry{-7, 7, 7});
  // One entry would fit, yet the planted -7 must survive: the list is copied in full or not at all
  // when room is short.
  EXPECT_EQ(request(1), -ENOSPC);
  EXPECT_EQ(read_user<proclist_entry>(UBUF + 16).pid, -7);
}

TEST_F(proclist_test, VerboseLines) {
  // Both requests fail on purpose, one on the limit and one for room, as each has its own verbose
  // line. The switch is turned off before the checks so that it does not stay on for later tests.
  verbose = true;
  EXPECT_EQ(request(1000001), -EINVAL);
  EXPECT_EQ(request(2), -ENOSPC);
  verbose = false;
  EXPECT_TRUE(sim::log_has("zerka: PPM_IOCTL_GET_PROCLIST: invalid max_entries 1000001"));
  EXPECT_TRUE(sim::log_has("zerka: PPM_IOCTL_GET_PROCLIST, size=2"));
  EXPECT_TRUE(sim::log_has("zerka: PPM_IOCTL_GET_PROCLIST: not enough space (2 avail, 6 required)"));
}

TEST_F(proclist_test, BadMemoryAndNoMemory) {
  EXPECT_EQ(io(PPM_IOCTL_GET_PROCLIST, 0x900000), -EINVAL) << "header unreadable";
  // The reply does not fit the mapped memory: header at the end of the map.
  EXPECT_EQ(request(6, UBUF + 4 * PAGE_SIZE - 16), -EINVAL);
  // Makes the next vmalloc fail; the command reports this as -EINVAL, not -ENOMEM. That no fault
  // is pending afterwards proves the allocation was reached, and the last request shows that the
  // failure does not affect later ones.
  sim::fail_nth(sim::fault::vmalloc, 1);
  EXPECT_EQ(request(6), -EINVAL);
  EXPECT_FALSE(sim::fault_pending());
  EXPECT_EQ(request(6), 0);
}

}  // namespace
