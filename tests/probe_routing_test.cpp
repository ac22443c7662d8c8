// The probes end to end: events made in the simulated machine reach a
// consumer with the right event types, on the right CPU, with the right hit
// counts. The tasks are whole processes (memory, credentials, executable),
// so the process fillers can write their records. An event whose filler is
// not written yet still reaches the ring: the recorder then logs "NULL
// callback" for its type and drops it, and the tests count that as the event
// having reached the consumer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "capture/fillers_table.h"
#include "capture/probes.h"
#include "kernel/sim/events.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "kernel/tasks.h"
#include "schema/event_codes.h"
#include "schema/event_schema.h"
#include "tests/support/capture_user.h"

namespace {

constexpr size_t RING = 65536;
constexpr int CPU = 2;

class probe_test : public zt::module_test {
 protected:
  zt::machine_options options() override {
    zt::machine_options o;
    o.params = "g_buffer_bytes_dim=65536";
    return o;
  }
  void SetUp() override {
    zt::module_test::SetUp();
    cap = std::make_unique<zt::capture_user>(500, RING);
    cap->enable_all_syscalls();
    cap->enable_all_tps();
    objs = std::make_unique<sim::kernel_objects>();
    app = process(100, "app");
    sim::clear_log();
  }
  void TearDown() override {
    cap.reset();
    objs.reset();
    zt::module_test::TearDown();
  }

  task_struct* process(int32_t pid, const std::string& comm) {
    task_struct* t = sim::create_task(pid, pid, comm);
    sim::process_def ps;
    ps.argv = {comm, "--flag"};
    sim::file_def exe;
    exe.path = "/usr/bin/" + comm;
    ps.exe = exe;
    objs->setup_process(t, ps);
    return t;
  }
  // A child of app with what fork or clone(CLONE_THREAD) gives it.
  sim::fork_def child_of_app(sim::fork_def def) {
    def.objs = objs.get();
    return def;
  }

  uint64_t hits() {
    uint64_t n = 0;
    int cpu;
    for_each_possible_cpu(cpu) n += per_cpu(g_n_tracepoint_hit, cpu).load();
    return n;
  }

  // The event types that reached the consumer since the last call, sorted:
  // published records plus events dropped for want of a filler.
  std::vector<int> reached() {
    std::vector<int> types;
    records = cap->drain();
    for (auto& r : records) {
      EXPECT_EQ(r.cpu, CPU) << "event " << r.type << " written into another CPU's ring";
      types.push_back(r.type);
    }
    for (auto& line : sim::log_texts()) {
      int t;
      char tail[16] = {};
      if (std::sscanf(line.c_str(), "zerka: corrupted filler for event type %d: %15[A-Za-z ]", &t, tail) == 2 &&
          std::string(tail) == "NULL callback")
        types.push_back(t);
    }
    sim::clear_log();
    std::sort(types.begin(), types.end());
    return types;
  }
  const zt::ring_record* record_of(int type) {
    for (auto& r : records)
      if (r.type == type) return &r;
    return nullptr;
  }
  static bool has_filler(int type) { return g_ppm_events[static_cast<size_t>(type)].callback != nullptr; }

  std::unique_ptr<zt::capture_user> cap;
  std::unique_ptr<sim::kernel_objects> objs;
  task_struct* app = nullptr;
  std::vector<zt::ring_record> records;
};

struct syscall_case {
  const char* what;
  long nr;
  int64_t ret;
  std::vector<int> types;  // sorted
  uint64_t hits;
};

TEST_F(probe_test, SystemCallsRouteByNumberAndResult) {
  const syscall_case cases[] = {
      {"read: exit event only", abi::NR_read, 5, {7}, 1},
      {"openat: enter and exit", abi::NR_openat, 3, {306, 307}, 2},
      {"connect: enter and exit", abi::NR_connect, 0, {22, 23}, 2},
      {"getsockname: no enter event", abi::NR_getsockname, 0, {39}, 1},
      {"unrouted number 0: generic", abi::NR_io_setup, 0, {1}, 1},
      {"no system call at all: generic", 300, -38, {1}, 1},
      {"clone returning 0: the child's return", abi::NR_clone, 0, {}, 1},
      {"clone3 returning 0", abi::NR_clone3, 0, {}, 1},
      {"successful execve: from the exec tracepoint", abi::NR_execve, 0, {}, 1},
      {"successful execveat", abi::NR_execveat, 0, {}, 1},
      {"failed execve", abi::NR_execve, -2, {293}, 1},
      {"clone returning the child", abi::NR_clone, 101, {223}, 1},
      {"number 511: generic", 511, 0, {1}, 1},
      {"number 512: counted, never recorded", 512, 0, {}, 1},
      {"negative number", -1, 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = hits();
    sim::do_syscall(app, CPU, c.nr, {3, 0x1000, 8, 0, 0, 0}, c.ret);
    EXPECT_EQ(reached(), c.types);
    EXPECT_EQ(hits() - before, c.hits);
  }
}

TEST_F(probe_test, GenericEventCarriesPortableCodeAndNumber) {
  struct {
    long nr;
    uint64_t id;
  } const cases[] = {{abi::NR_io_setup, 159}, {300, 0}, {511, 0}, {128, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nr);
    sim::do_syscall(app, CPU, c.nr, {}, 0);
    ASSERT_EQ(reached(), std::vector<int>{1});
    const zt::ring_record* r = record_of(1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->tid, 100);
    EXPECT_EQ(r->param_uint(0), c.id);
    EXPECT_EQ(r->param_uint(1), static_cast<uint64_t>(c.nr));
  }
}

TEST_F(probe_test, ReadCountsOneHitAndGivesOnlyItsExitEvent) {
  app->mm_space->write_string(0x1000, "payload");
  sim::do_syscall(app, CPU, abi::NR_read, {3, 0x1000, 64, 0, 0, 0}, 7);
  EXPECT_EQ(hits(), 1u);
  EXPECT_EQ(per_cpu(g_n_tracepoint_hit, CPU).load(), 1u) << "counted on the CPU of the call";
  ASSERT_EQ(reached(), std::vector<int>{7});
  const zt::ring_record* r = record_of(7);
  ASSERT_NE(r, nullptr) << "the read filler exists";
  EXPECT_EQ(r->tid, 100);
  EXPECT_EQ(r->param_int(0), 7);
  EXPECT_EQ(r->decode().params[1].as_bytes(), "payload");
  EXPECT_EQ(r->param_int(2), 3);
}

TEST_F(probe_test, ThirtyTwoBitTasksProduceNothingAndCountNoHit) {
  app->thread_flags |= 1ull << TIF_32BIT;
  for (long nr : {abi::NR_read, abi::NR_openat, abi::NR_connect, abi::NR_io_setup}) {
    SCOPED_TRACE(nr);
    sim::do_syscall(app, CPU, nr, {}, 0);
    EXPECT_EQ(reached(), std::vector<int>{});
  }
  EXPECT_EQ(hits(), 0u);
  EXPECT_EQ(cap->events_reached(), 0u);
}

TEST_F(probe_test, CloneGivesParentExitAndForkEventButNothingForTheChildReturn) {
  const uint64_t before = hits();
  task_struct* child = sim::clone_task(app, CPU, child_of_app(sim::new_process(101)));
  // sys_enter of clone: no hit; the fork, the parent's exit, the child's exit.
  EXPECT_EQ(hits() - before, 3u);
  EXPECT_EQ(reached(), (std::vector<int>{223, 223}));
  EXPECT_EQ(task_real_parent(child), app);
  EXPECT_EQ(task_tgid_nr(child), 101);
  if (has_filler(223)) {
    std::vector<int64_t> tids;
    for (auto& r : records) tids.push_back(r.tid);
    std::sort(tids.begin(), tids.end());
    EXPECT_EQ(tids, (std::vector<int64_t>{100, 101})) << "the fork event is the child's";
  }
}

TEST_F(probe_test, NewThreadJoinsItsParentsGroup) {
  task_struct* t = sim::clone_task(app, CPU, child_of_app(sim::new_thread(102)));
  EXPECT_EQ(task_tgid_nr(t), 100);
  EXPECT_EQ(task_group_leader(t), app);
  EXPECT_EQ(reached(), (std::vector<int>{223, 223}));
}

TEST_F(probe_test, ExecRecordsFromTheRightPlace) {
  // A failed execve: the exit probe records 293 with the result.
  sim::do_syscall(app, CPU, abi::NR_execve, {0x2000, 0, 0, 0, 0, 0}, -2);
  EXPECT_EQ(reached(), std::vector<int>{293});
  // A successful one: 293 from the exec tracepoint only.
  sim::syscall_enter(app, CPU, abi::NR_execve, {0x2000, 0, 0, 0, 0, 0});
  sim::exec_task(app, CPU, "/bin/true");
  sim::syscall_exit(app, CPU, 0);
  EXPECT_EQ(reached(), std::vector<int>{293});
}

TEST_F(probe_test, KernelThreadsCountHitsButRecordNothing) {
  task_struct* kt = sim::create_task(2, 2, "kthreadd");
  kt->flags |= PF_KTHREAD;
  const uint64_t before = hits();
  task_struct* child = sim::fork_task(kt, CPU, sim::new_process(3));
  sim::exec_task(kt, CPU, "/sbin/modprobe");
  sim::exit_task(child, CPU);
  EXPECT_EQ(hits() - before, 3u);
  EXPECT_EQ(reached(), std::vector<int>{});
  EXPECT_EQ(cap->events_reached(), 0u);
  EXPECT_TRUE(task_is_kthread(child)) << "a kernel thread's child is a kernel thread";
}

TEST_F(probe_test, SchedulerSignalAndExitEvents) {
  task_struct* other = process(200, "other");
  sim::context_switch(CPU, app, other);
  EXPECT_EQ(reached(), std::vector<int>{152});
  EXPECT_EQ(read_once(cap->info(CPU)->n_context_switches), 1u);

  abi::kernel_siginfo info{};
  info.signo = abi::SIGNO_TERM;
  info.code = 0;  // sent by a process
  info.pid = 200;
  sim::deliver_signal(app, CPU, abi::SIGNO_TERM, &info);
  // Without information, and sent by the kernel: the special values are no
  // addresses and must not be read.
  sim::deliver_signal(app, CPU, abi::SIGNO_TERM, SEND_SIG_NOINFO);
  sim::deliver_signal(app, CPU, abi::SIGNO_KILL, SEND_SIG_PRIV);
  EXPECT_EQ(reached(), (std::vector<int>{232, 232, 232}));
  if (has_filler(232)) {
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].param_int(0), 200) << "sender named by the information";
    EXPECT_EQ(records[1].param_int(0), 0) << "no information: sender 0";
    EXPECT_EQ(records[2].param_int(0), 0) << "sent by the kernel: sender 0";
  }

  sim::exit_task(app, CPU);
  EXPECT_EQ(reached(), std::vector<int>{186});
  EXPECT_EQ(read_once(cap->info(CPU)->n_context_switches), 2u) << "process exit counts as a switch";
  EXPECT_EQ(hits(), 5u);
}

// The multi-message walk asks the filler for one message after another until
// the count it reports. Without the sendmmsg filler the count comes back 0, so
// the walk stops after the first message; a round in which no filler ran at
// all (here: the ring is full) leaves the count unknown and also ends the
// walk, so one call reaches the consumer once, not once per possible message.
TEST_F(probe_test, MultiMessageWalkFollowsTheCountTheFillerGives) {
  for (long nr : {abi::NR_sendmmsg, abi::NR_recvmmsg}) {
    SCOPED_TRACE(nr);
    const uint32_t event = g_syscall_table[nr].exit_event;
    ring_info* info = cap->info(CPU);
    const uint64_t before = read_once(info->n_evts);
    sim::do_syscall(app, CPU, nr, {3, 0x3000, 3, 0, 0, 0}, 3);
    std::vector<int> types = reached();
    if (!has_filler(event)) {
      EXPECT_EQ(types, std::vector<int>{static_cast<int>(event)});
      EXPECT_EQ(read_once(info->n_evts) - before, 1u);
    }

    // A full ring: the user-written tail sits one byte after head.
    write_once(info->tail, (read_once(info->head) + 1) % static_cast<uint32_t>(RING));
    const uint64_t evts = read_once(info->n_evts), drops = read_once(info->n_drops_buffer);
    sim::do_syscall(app, CPU, nr, {3, 0x3000, 3, 0, 0, 0}, 3);
    EXPECT_EQ(read_once(info->n_evts) - evts, 1u);
    EXPECT_EQ(read_once(info->n_drops_buffer) - drops, 1u);
    write_once(info->tail, read_once(info->head));
  }
  EXPECT_EQ(hits(), 4u);
}

TEST_F(probe_test, ConsumerGetsOnlyTheTracepointsAndSystemCallsItAsked) {
  zt::capture_user other(501, RING);
  other.enable_syscall(abi::NR_read);
  other.enable_tp(1);  // sys_exit only
  sim::do_syscall(app, CPU, abi::NR_openat, {}, 3);  // enter not wanted, exit not in the mask
  sim::do_syscall(app, CPU, abi::NR_read, {3, 0x1000, 0, 0, 0, 0}, 0);
  sim::context_switch(CPU, app, app);  // tracepoint not wanted
  EXPECT_EQ(other.drain_types(), std::vector<uint16_t>{7});
  EXPECT_EQ(other.events_reached(), 1u);
  EXPECT_EQ(reached(), (std::vector<int>{7, 152, 306, 307}));
}

TEST_F(probe_test, EventsLandInTheRingOfTheirCpu) {
  for (int cpu = 0; cpu < nr_cpu_ids(); ++cpu) sim::do_syscall(app, cpu, abi::NR_io_setup, {}, 0);
  auto recs = cap->drain();
  ASSERT_EQ(recs.size(), static_cast<size_t>(nr_cpu_ids()));
  for (int cpu = 0; cpu < nr_cpu_ids(); ++cpu) {
    EXPECT_EQ(recs[static_cast<size_t>(cpu)].cpu, cpu);
    EXPECT_EQ(per_cpu(g_n_tracepoint_hit, cpu).load(), 1u);
  }
}

}  // namespace

namespace {

// Dropping mode through the control interface, with the clock fixed: the
// kept part of each second is its first 1/ratio.
TEST_F(probe_test, DroppingModeSamplesSystemCallsAndMarksTheWindow) {
  ASSERT_EQ(cap->ioctl(PPM_IOCTL_ENABLE_DROPPING_MODE, 2), 0);
  constexpr ktime_t SEC = 1000000000;
  const struct {
    ktime_t at;
    long nr;
    std::vector<int> types;  // in ring order
  } steps[] = {
      {10 * SEC + SEC / 10, abi::NR_read, {7}},
      {10 * SEC + SEC / 10, abi::NR_lseek, {}},     // discarded in dropping mode
      {10 * SEC + SEC / 10, abi::NR_io_setup, {}},  // the generic event too
      {10 * SEC + 6 * SEC / 10, abi::NR_read, {148}},  // the window opens
      {10 * SEC + 7 * SEC / 10, abi::NR_read, {}},
      {11 * SEC + SEC / 10, abi::NR_read, {149, 7}},  // and closes
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    sim::set_time(s.at);
    sim::do_syscall(app, CPU, s.nr, {3, 0x1000, 0, 0, 0, 0}, 0);
    std::vector<int> types;
    for (auto& r : cap->drain()) {
      types.push_back(r.type);
      if (r.type == EVT_DROP_E || r.type == EVT_DROP_X) {
        EXPECT_EQ(r.param_uint(0), 2u) << "the sampling ratio";
      }
    }
    EXPECT_EQ(types, s.types);
  }
  ASSERT_EQ(cap->ioctl(PPM_IOCTL_DISABLE_DROPPING_MODE), 0);
  sim::set_time(12 * SEC + 9 * SEC / 10);
  sim::do_syscall(app, CPU, abi::NR_io_setup, {}, 0);
  EXPECT_EQ(cap->drain_types(), std::vector<uint16_t>{1});
  sim::use_real_time();
}

// A CPU that comes online after the consumer was made has no ring: its events
// are lost, and from then on the consumer's events on CPU 0 become hotplug
// notices naming that CPU.
class hotplug_test : public probe_test {
 protected:
  zt::machine_options options() override {
    zt::machine_options o = probe_test::options();
    o.offline_cpus = {3};
    return o;
  }
};

TEST_F(hotplug_test, EventsOnANewCpuTurnCpuZeroEventsIntoHotplugNotices) {
  sim::set_cpu_online(3, true);
  sim::do_syscall(app, 3, abi::NR_io_setup, {}, 0);
  EXPECT_EQ(per_cpu(g_n_tracepoint_hit, 3).load(), 1u);
  sim::do_syscall(app, 1, abi::NR_io_setup, {}, 0);
  EXPECT_EQ(cap->drain_types(), std::vector<uint16_t>{1}) << "other CPUs go on as before";
  for (int i = 0; i < 2; ++i) {
    sim::do_syscall(app, 0, abi::NR_read, {3, 0x1000, 0, 0, 0, 0}, 0);
    auto recs = cap->drain();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, 244);
    EXPECT_EQ(recs[0].cpu, 0);
    EXPECT_EQ(recs[0].param_uint(0), 3u) << "the CPU";
    EXPECT_EQ(recs[0].param_uint(1), 0u) << "the action";
  }
}

}  // namespace


namespace {

// A CPU that came online after the consumer: its events on CPU 0 become
// hotplug notices, which run no filler, so the multi-message walk learns no
// count and a call gives one notice (not a ring full of them).
class probe_hotplug_test : public probe_test {
 protected:
  zt::machine_options options() override {
    zt::machine_options o = probe_test::options();
    o.offline_cpus = {3};
    return o;
  }
};

TEST_F(probe_hotplug_test, MultiMessageCallOnCpu0GivesOneHotplugNotice) {
  sim::set_cpu_online(3, true);
  sim::do_syscall(app, 3, abi::NR_read, {3, 0x1000, 0, 0, 0, 0}, 0);
  ring_info* info = cap->info(0);
  for (long nr : {abi::NR_sendmmsg, abi::NR_recvmmsg}) {
    SCOPED_TRACE(nr);
    const uint64_t evts = read_once(info->n_evts);
    sim::do_syscall(app, 0, nr, {3, 0x3000, 3, 0, 0, 0}, 3);
    EXPECT_EQ(read_once(info->n_evts) - evts, 1u);
    EXPECT_EQ(cap->drain_types(), std::vector<uint16_t>{244});
  }
}

}  // namespace
