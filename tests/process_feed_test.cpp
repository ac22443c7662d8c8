// The process player wired into the mirror: which process records the
// programs write for a tracepoint set; a clone of a task whose process was
// never captured comes out with its failure case, never dropped; a fork's
// child is the one task of its ids, whichever record named it first, in its
// own pid namespace; a long churn of processes leaves the simulated kernel
// holding no more than it did after the first of them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fillers/proc.h"
#include "kernel/sim/files.h"
#include "kernel/sim/machine.h"
#include "kernel/tasks.h"
#include "live/facts_proc.h"
#include "live/loader.h"
#include "live/mirror.h"
#include "live/process_feed.h"
#include "schema/event_codes.h"
#include "schema/uapi.h"
#include "tests/support/capture_user.h"
#include "tests/support/mirror_records.h"

namespace {

constexpr uint64_t ARGS = 0x7ffe00001000ull;
constexpr uint64_t NS_INUM = 0xf0000123;

// What a consumer of everything reads while body plays records through a
// mirror with the process feed; ring counters summed over the CPUs.
struct reading {
  std::vector<zt::ring_record> records;
  uint64_t drops = 0;
};
reading consumer_reads(const std::function<void(live::mirror&)>& body) {
  zt::capture_machine m;
  reading r;
  {
    live::mirror mir;
    live::process_feed feed(mir);
    body(mir);
  }
  r.records = m.cap.drain();
  for (int c = 0; c < nr_cpu_ids(); ++c)
    if (ring_info* i = m.cap.info(c)) r.drops += i->n_drops_buffer;
  return r;
}

void play(live::mirror& mir, const zt::raw_record& r) {
  const std::vector<uint8_t> b = r.bytes();
  EXPECT_EQ(mir.play(b.data(), b.size()), live::record_fault::none);
}

std::string param(const zt::ring_record& r, std::string_view name) {
  const reader::decoded_event ev = r.decode();
  for (uint32_t i = 0; i < ev.nparams; ++i)
    if (ev.params[i].name() == name) return std::string(ev.params[i].as_bytes());
  return "<no " + std::string(name) + ">";
}
int64_t int_param(const zt::ring_record& r, std::string_view name) {
  const reader::decoded_event ev = r.decode();
  for (uint32_t i = 0; i < ev.nparams; ++i)
    if (ev.params[i].name() == name) return ev.params[i].as_int();
  return INT64_MIN;
}

// A process block about thread tid of process pid: a memory descriptor with
// its argument area, ids in the namespace of inum (level 0: the initial one).
std::vector<uint8_t> block(uint32_t tid, uint32_t pid, const std::string& args, uint64_t inum = 0, uint32_t level = 0,
                           uint32_t vtid = 0) {
  zk_proc_facts f{};
  f.flags = ZK_PROCF_MM;
  f.tid = tid;
  f.pid = pid;
  f.vtid = level ? vtid : tid;
  f.vpid = level ? vtid : pid;
  f.pidns_level = level;
  f.pidns_inum = inum;
  std::strncpy(f.comm, "child", sizeof f.comm - 1);
  f.arg_start = ARGS;
  f.arg_end = ARGS + args.size();
  f.env_start = f.env_end = f.arg_end;
  f.total_vm = 100;
  f.args_len = static_cast<uint16_t>(args.size());
  std::vector<uint8_t> out((sizeof f + args.size() + 7) & ~size_t{7}, 0);
  f.size = static_cast<uint32_t>(out.size());
  std::memcpy(out.data(), &f, sizeof f);
  if (!args.empty()) std::memcpy(out.data() + sizeof f, args.data(), args.size());
  return out;
}

TEST(MirrorProcess, ProcessRecordsFollowTheTracepointsTheyTell) {
  struct tp_case {
    const char* name;
    uint32_t tracepoints;
    unsigned records;
  } const cases[] = {
      {"every tracepoint", (1u << KMOD_PROG_COUNT) - 1, live::PR_ALL},
      {"system calls alone", (1u << TP_SYS_ENTER) | (1u << TP_SYS_EXIT), 0},
      {"fork", 1u << TP_SCHED_PROC_FORK, live::PR_FORK},
      {"exec", 1u << TP_SCHED_PROC_EXEC, live::PR_EXEC},
      {"exit", 1u << TP_SCHED_PROCESS_EXIT, live::PR_EXIT},
      {"switch", 1u << TP_SCHED_SWITCH, live::PR_SWITCH},
      {"signal", 1u << TP_SIGNAL_DELIVER, live::PR_SIGNAL},
      {"page faults", (1u << TP_PAGE_FAULT_USER) | (1u << TP_PAGE_FAULT_KERNEL), 0},
  };
  for (const tp_case& c : cases) EXPECT_EQ(live::process_records_for(c.tracepoints), c.records) << c.name;
}

// The parent's return from clone (a result above 0): with the caller's
// block its command line is the block's; without one (it did not fit, or
// the task was never captured) the event is written with the failure case
// of what it reads of the process, never dropped.
TEST(MirrorProcess, ACloneIsWrittenWithWhatItsBlockSaysOrItsFailureCase) {
  const std::string args = std::string("/bin/app\0-v\0", 12);
  struct clone_case {
    const char* name;
    bool with_block;
    std::string exe, args;
    int64_t vm_size;
  } const cases[] = {
      {"with the caller's block", true, std::string("/bin/app\0", 9), std::string("-v\0", 3), 400},
      {"without facts", false, std::string(1, '\0'), "", 0},
  };
  for (const clone_case& c : cases) {
    SCOPED_TRACE(c.name);
    zt::raw_record r = zt::exit_record(500, abi::NR_clone, {0x11, 0, 0, 0, 0}, 501);
    if (c.with_block) {
      r.h.flags |= ZK_RECF_PROC;
      r.tail = block(500, 500, args);
    }
    const reading got = consumer_reads([&](live::mirror& mir) { play(mir, r); });
    EXPECT_EQ(got.drops, 0u);
    ASSERT_EQ(got.records.size(), 1u);
    const zt::ring_record& e = got.records[0];
    EXPECT_EQ(e.type, EVT_CLONE_X);
    EXPECT_EQ(int_param(e, "res"), 501);
    EXPECT_EQ(param(e, "exe"), c.exe);
    EXPECT_EQ(param(e, "args"), c.args);
    EXPECT_EQ(int_param(e, "vm_size"), c.vm_size);
    EXPECT_EQ(int_param(e, "tid"), 500);
  }
}

// A child in a new pid namespace (id 1 there): its fork record, played as
// the parent, and its own records (or a record of its child that names it
// as parent) may come in any order from different CPUs. However they come,
// the fork's clone record has the child's ids in its namespace, and the
// child is one task from then on.
TEST(MirrorProcess, AForksChildIsTheOneTaskOfItsIdsWhicheverRecordCameFirst) {
  constexpr uint32_t PARENT = 600, CHILD = 601, GRANDCHILD = 602;
  zt::raw_record fork = zt::syscall_record(ZK_REC_PROC_FORK, PARENT, PARENT, -1, {}, 0, 0);
  fork.h.ppid = 0;  // the parent's own parent is none of the test's
  fork.tail = block(CHILD, CHILD, std::string("sh\0", 3), NS_INUM, 1, 1);
  const auto in_ns = [](zt::raw_record r, uint32_t vtid, uint32_t ppid) {
    r.h.pidns_level = 1;
    r.h.pidns_inum = NS_INUM;
    r.h.vtid = r.h.vpid = vtid;
    r.h.ppid = ppid;
    return r;
  };
  const zt::raw_record child_call = in_ns(zt::exit_record(CHILD, abi::NR_write, {1, 0, 0}, 0, 2), 1, PARENT);
  const zt::raw_record grandchild_call = in_ns(zt::exit_record(GRANDCHILD, abi::NR_write, {1, 0, 0}, 0, 3), 2, CHILD);
  struct order_case {
    const char* name;
    std::vector<const zt::raw_record*> records;
  } const cases[] = {
      {"the fork first", {&fork, &child_call}},
      {"the child's call first", {&child_call, &fork}},
      {"its child's call first, naming it as parent", {&grandchild_call, &fork, &child_call}},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t tasks_after = 0;
    task_struct* child = nullptr;
    const reading got = consumer_reads([&](live::mirror& mir) {
      for (const zt::raw_record* r : c.records) play(mir, *r);
      child = mir.find(CHILD);
      tasks_after = mir.tasks();
      // A call of the child after it all is the same task's.
      play(mir, child_call);
      EXPECT_EQ(mir.find(CHILD), child);
    });
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(tasks_after, c.records.size() == 3 ? 3u : 2u) << "parent, child (and grandchild)";
    const zt::ring_record* clone = nullptr;
    for (const zt::ring_record& e : got.records)
      if (e.type == EVT_CLONE_X) clone = &e;
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->tid, CHILD);
    EXPECT_EQ(int_param(*clone, "res"), 0);
    EXPECT_EQ(int_param(*clone, "vtid"), 1);
    EXPECT_EQ(int_param(*clone, "vpid"), 1);
    EXPECT_EQ(int_param(*clone, "ptid"), PARENT);
    EXPECT_NE(int_param(*clone, "flags") & PPM_CL_CHILD_IN_PIDNS, 0);
    EXPECT_EQ(param(*clone, "args"), "");
    EXPECT_EQ(param(*clone, "exe"), std::string("sh\0", 3));
  }
}

// A fork record whose child's ids do not hold (what a failed kernel read
// gives: a nested child with id 0 there) is refused and named in the loss
// line; nothing of the child is made (an id handed out for it would be
// held against the namespace's own id 1), and the records after it, of
// another process there and of the child, are played as any.
TEST(MirrorProcess, AForkWhoseChildsIdsDoNotHoldIsRefusedAndNamed) {
  constexpr uint32_t PARENT = 700, CHILD = 701;
  struct bad_fork {
    const char* name;
    uint32_t vtid, vpid;
    const char* why;
  } const cases[] = {
      {"no thread id in the child's namespace", 0, 1, "no id in its pid namespace"},
      {"no process id in the child's namespace", 1, 0, "no id in its pid namespace"},
  };
  for (const bad_fork& c : cases) {
    SCOPED_TRACE(c.name);
    zt::raw_record fork = zt::syscall_record(ZK_REC_PROC_FORK, PARENT, PARENT, -1, {}, 0, 0);
    fork.h.ppid = 0;
    fork.tail = block(CHILD, CHILD, std::string("sh\0", 3), NS_INUM, 1, 1);
    zk_proc_facts f;
    std::memcpy(&f, fork.tail.data(), sizeof f);
    f.vtid = c.vtid;
    f.vpid = c.vpid;
    std::memcpy(fork.tail.data(), &f, sizeof f);
    const auto call_in_ns = [](uint32_t tid, uint32_t vtid) {
      zt::raw_record r = zt::exit_record(tid, abi::NR_write, {1, 0, 0}, 0, 2);
      r.h.pidns_level = 1;
      r.h.pidns_inum = NS_INUM;
      r.h.vtid = r.h.vpid = vtid;
      r.h.ppid = PARENT;
      return r;
    };
    constexpr uint32_t INIT = 702;
    std::string line;
    const reading got = consumer_reads([&](live::mirror& mir) {
      const std::vector<uint8_t> b = fork.bytes();
      EXPECT_EQ(mir.play(b.data(), b.size()), live::record_fault::process_refused);
      play(mir, call_in_ns(INIT, 1));
      play(mir, call_in_ns(CHILD, 2));
      line = mir.describe();
    });
    EXPECT_EQ(line, std::string("mirror: 2 records played, 1 rejected (1 process record refused: 1 ") + c.why + ")");
    std::vector<int64_t> writers;
    for (const zt::ring_record& e : got.records) {
      EXPECT_NE(e.type, EVT_CLONE_X);
      if (e.type == EVT_WRITE_X) writers.push_back(e.tid);
    }
    EXPECT_EQ(writers, (std::vector<int64_t>{INIT, CHILD}));
  }
}

// A CPU's idle task (thread id 0) takes part in switches as the kernel's
// does: a switch away from it and one to it give the records the simulated
// kernel gives for the same switches, byte for byte.
TEST(MirrorProcess, TheIdleTasksSwitchesAreTheSimulatedKernels) {
  constexpr int CPU = 1;
  constexpr uint32_t TASK = 800;
  constexpr uint64_t TS = zt::RAW_TS;
  const auto switches_of = [](const std::vector<zt::ring_record>& all) {
    std::vector<zt::ring_record> out;
    for (const zt::ring_record& r : all)
      if (r.type == EVT_SWITCH_E) out.push_back(r);
    return out;
  };
  std::vector<zt::ring_record> want;
  {
    zt::capture_machine m;
    task_struct* idle = sim::create_task(0, 0, "swapper/1");
    idle->flags |= PF_KTHREAD;
    idle->mm_space = nullptr;
    task_struct* t = sim::create_task(TASK, TASK, "app");
    sim::set_time(static_cast<ktime_t>(TS));
    sim::context_switch(CPU, idle, t, false);
    sim::set_time(static_cast<ktime_t>(TS + 1000));
    sim::context_switch(CPU, t, idle, true);
    want = switches_of(m.cap.drain());
  }
  const auto switch_record = [&](uint32_t tid, uint32_t next, uint64_t ts, uint32_t preempt, const char* comm) {
    zt::raw_record r = zt::syscall_record(ZK_REC_SWITCH, tid, tid, -1, {}, 0, CPU, ts, comm);
    r.h.ppid = tid ? 1 : 0;
    zk_switch_facts f{};
    f.next_tid = f.next_pid = next;
    f.preempt = preempt;
    r.tail.resize(sizeof f);
    std::memcpy(r.tail.data(), &f, sizeof f);
    return r;
  };
  const reading got = consumer_reads([&](live::mirror& mir) {
    play(mir, switch_record(0, TASK, TS, 0, "swapper/1"));
    play(mir, switch_record(TASK, 0, TS + 1000, 1, "app"));
    EXPECT_EQ(mir.stats().rejected, 0u);
  });
  const std::vector<zt::ring_record> mirrored = switches_of(got.records);
  ASSERT_EQ(want.size(), 2u);
  ASSERT_EQ(mirrored.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(mirrored[i].tid, want[i].tid) << i;
    EXPECT_EQ(mirrored[i].bytes, want[i].bytes) << i;
  }
  EXPECT_EQ(want[0].tid, 0);
}

// The memory figures of mmap and munmap (and brk) are the ones the call left,
// captured at its exit, for a thread as for its process; a record without
// them reads what the task had (here: nothing known, 0).
TEST(MirrorProcess, MemoryFiguresAreTheOnesTheCallLeft) {
  const auto figures = [](uint64_t total_vm, int64_t anon) {
    zk_mm_figures m{};
    m.has_mm = 1;
    m.total_vm = total_vm;
    m.rss_anon = anon;
    m.rss_file = 100;
    std::vector<uint8_t> b(sizeof m);
    std::memcpy(b.data(), &m, sizeof m);
    return b;
  };
  struct figures_case {
    const char* name;
    uint32_t tid, pid;
    long nr;
    bool with_figures;
    int64_t vm_size, vm_rss;  // KiB
  } const cases[] = {
      {"mmap of a process", 900, 900, abi::NR_mmap, true, 25000 * 4, (16000 + 100) * 4},
      {"mmap of a thread", 901, 900, abi::NR_mmap, true, 25000 * 4, (16000 + 100) * 4},
      {"munmap", 900, 900, abi::NR_munmap, true, 25000 * 4, (16000 + 100) * 4},
      {"mmap without figures", 900, 900, abi::NR_mmap, false, 0, 0},
  };
  for (const figures_case& c : cases) {
    SCOPED_TRACE(c.name);
    zt::raw_record r = zt::syscall_record(ZK_REC_SYS_EXIT, c.tid, c.pid, c.nr, {0, 4096, 3, 0x22, ~0ull, 0}, 0x7f0000000000);
    if (c.with_figures) {
      r.h.flags |= ZK_RECF_FIGURES;
      r.tail = figures(25000, 16000);
    }
    const reading got = consumer_reads([&](live::mirror& mir) { play(mir, r); });
    ASSERT_EQ(got.records.size(), 1u);
    EXPECT_EQ(int_param(got.records[0], "vm_size"), c.vm_size);
    EXPECT_EQ(int_param(got.records[0], "vm_rss"), c.vm_rss);
  }
}

// Thousands of short processes, as a shell running /bin/true in a loop: each
// forked, exec'd and ended. What the mirror and the simulated kernel hold
// stays what it was after the first round (a task and its user memory go
// with the host's thread), and an id the host hands out again is the new
// process's.
TEST(MirrorProcess, ProcessChurnLeavesTheTaskTableFlat) {
  constexpr uint32_t SHELL = 700, FIRST_CHILD = 5000;
  constexpr int ROUNDS = 3, PER_ROUND = 5000;  // more than the mirror keeps of ended tasks
  const auto cycle = [&](live::mirror& mir, uint32_t child) {
    zt::raw_record fork = zt::syscall_record(ZK_REC_PROC_FORK, SHELL, SHELL, -1, {}, 0, 0);
    fork.h.ppid = 0;
    fork.tail = block(child, child, std::string("sh\0", 3));
    play(mir, fork);
    zt::raw_record exec = zt::syscall_record(ZK_REC_PROC_EXEC, child, child, -1, {}, 0, 0);
    exec.h.ppid = SHELL;
    exec.tail = block(child, child, std::string("/bin/true\0", 10));
    play(mir, exec);
    zt::raw_record call = zt::exit_record(child, abi::NR_write, {1, 0, 0}, 0, 2);
    call.h.ppid = SHELL;
    play(mir, call);
    zt::raw_record exit = zt::syscall_record(ZK_REC_PROC_EXIT, child, child, -1, {}, 0, 0);
    exit.h.ppid = SHELL;
    zk_exit_facts e{};
    e.group_dead = 1;
    exit.tail.assign(reinterpret_cast<const uint8_t*>(&e), reinterpret_cast<const uint8_t*>(&e) + sizeof e);
    play(mir, exit);
  };
  consumer_reads([&](live::mirror& mir) {
    sim::tasks_held_t after_first{};
    size_t mirrored_after_first = 0;
    uint32_t n = 0;
    for (int round = 0; round < ROUNDS; ++round) {
      for (int i = 0; i < PER_ROUND; ++i) {
        const uint32_t child = FIRST_CHILD + n++;
        cycle(mir, child);
        EXPECT_EQ(mir.find(static_cast<int32_t>(child)), nullptr) << "ended";
      }
      if (round == 0) {
        after_first = sim::tasks_held();
        mirrored_after_first = mir.tasks();
        continue;
      }
      SCOPED_TRACE(round);
      EXPECT_EQ(sim::tasks_held().tasks, after_first.tasks);
      EXPECT_EQ(sim::tasks_held().user_memories, after_first.user_memories);
      EXPECT_EQ(mir.tasks(), mirrored_after_first);
    }
    // An id given out again: its new process is the one found, by the
    // mirror and by the simulated kernel alike.
    const uint32_t again = FIRST_CHILD + 3;
    zt::raw_record fork = zt::syscall_record(ZK_REC_PROC_FORK, SHELL, SHELL, -1, {}, 0, 0);
    fork.h.ppid = 0;
    fork.tail = block(again, again, std::string("sh\0", 3));
    play(mir, fork);
    task_struct* t = mir.find(static_cast<int32_t>(again));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(sim::find_task(static_cast<int32_t>(again)), t);
    EXPECT_EQ(pid_task(find_pid_ns(static_cast<kpid_t>(again), &init_pid_ns), PIDTYPE_PID), t);
    EXPECT_TRUE(sim::misuse().empty()) << sim::misuse().front();
  });
}

// A call's record can come through its CPU's ring after the task's end was
// played from another: it is the ended task's, and the descriptors it
// captured are in the table its filler reads, as for any other call.
TEST(MirrorProcess, ACallPlayedAfterItsTasksEndKeepsItsDescriptorFacts) {
  constexpr uint32_t SHELL = 700, CHILD = 5000;
  constexpr uint64_t U = 0x7ffe00002000ull;
  static const int32_t PIPE_FDS[2] = {5, 6};
  std::vector<uint8_t> pipe_fds(sizeof PIPE_FDS);
  std::memcpy(pipe_fds.data(), PIPE_FDS, sizeof PIPE_FDS);
  struct late_case {
    const char* name;
    zt::raw_record call;
    uint16_t type;
    uint64_t ino;
    int64_t dev;  // as the event encodes it (major 254: 0xfe00); -1: the event has none
  } const cases[] = {
      {"an openat that created a file",
       zt::exit_record(CHILD, abi::NR_openat, {static_cast<uint64_t>(-100), U, 0101, 0666}, 4)
           .string(U, "/tmp/f")
           .fd(zt::file_fact(4, "/tmp/f", 4711, MKDEV(254, 0), abi::S_IFREG_ | 0644, sim::EXT4_SUPER_MAGIC)),
       EVT_OPENAT_X, 4711, 0xfe00},
      {"a pipe",
       zt::exit_record(CHILD, abi::NR_pipe2, {U, 0}, 0)
           .region(U, pipe_fds)
           .fd(zt::file_fact(5, "", 1234, MKDEV(0, 12), abi::S_IFIFO_ | 0600, abi::PIPEFS_MAGIC_, ZK_FD_PIPE))
           .fd(zt::file_fact(6, "", 1234, MKDEV(0, 12), abi::S_IFIFO_ | 0600, abi::PIPEFS_MAGIC_, ZK_FD_PIPE)),
       EVT_PIPE2_X, 1234, -1},
  };
  for (const late_case& c : cases) {
    SCOPED_TRACE(c.name);
    const reading r = consumer_reads([&](live::mirror& mir) {
      zt::raw_record fork = zt::syscall_record(ZK_REC_PROC_FORK, SHELL, SHELL, -1, {}, 0, 0);
      fork.h.ppid = 0;
      fork.tail = block(CHILD, CHILD, std::string("sh\0", 3));
      play(mir, fork);
      zt::raw_record exit = zt::syscall_record(ZK_REC_PROC_EXIT, CHILD, CHILD, -1, {}, 0, 0);
      exit.h.ppid = SHELL;
      zk_exit_facts e{};
      e.group_dead = 1;
      exit.tail.assign(reinterpret_cast<const uint8_t*>(&e), reinterpret_cast<const uint8_t*>(&e) + sizeof e);
      play(mir, exit);
      // The call, from a ring that was behind.
      zt::raw_record call = c.call;
      call.h.ppid = SHELL;
      call.h.cpu = 2;
      play(mir, call);
    });
    const zt::ring_record* ev = nullptr;
    for (const zt::ring_record& rec : r.records)
      if (rec.type == c.type) ev = &rec;
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->tid, CHILD);
    EXPECT_EQ(int_param(*ev, "ino"), static_cast<int64_t>(c.ino));
    if (c.dev >= 0) {
      EXPECT_EQ(int_param(*ev, "dev"), c.dev);
    }
  }
}

}  // namespace
