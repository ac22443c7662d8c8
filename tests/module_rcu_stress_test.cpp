// The simulated RCU under load: probes walking the consumer list while
// consumers come and go, and tracepoint probes firing while they are
// registered and unregistered; then single probes held inside their read
// side while a consumer leaves, the last tracepoint goes or the module is
// unloaded. A missing grace period lets the other side go on while the
// probe still runs: it then reads freed memory (a crash, or a sanitizer
// report), counts a hit after the counters restarted, or runs after its
// module's code is gone (a reported misuse).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "capture/probes.h"
#include "kernel/sim/events.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/usermem.h"
#include "module/consumer.h"
#include "schema/uapi.h"
#include "module/module.h"
#include "module/tracepoints.h"
#include "tests/support/fixture.h"

namespace {

class RcuStress : public zt::module_test {
 protected:
  zt::machine_options options() override {
    zt::machine_options o;
    o.params = "g_buffer_bytes_dim=16384";
    return o;
  }
};

// Readers touch every consumer's record and rings, now and then a while
// after they found it; a consumer is freed only after a grace period, so no
// reader ever reads freed memory. A consumer that stays keeps a tracepoint
// attached, so the others leave without the wait of the last detach.
TEST_F(RcuStress, ReadersWalkTheListWhileConsumersComeAndGo) {
  zt::user stays(99);
  ASSERT_GE(stays.open(3), 0);
  ASSERT_EQ(stays.ioctl(3, PPM_IOCTL_ENABLE_TP, TP_PAGE_FAULT_USER), 0);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> seen{0};
  std::vector<std::thread> readers;
  for (int cpu = 0; cpu < 2; ++cpu) {
    task_struct* t = sim::create_task(10 + cpu, 10 + cpu, "probe");
    readers.push_back(sim::spawn(t, cpu, [&stop, &seen, cpu] {
      std::minstd_rand rng(static_cast<unsigned>(cpu) + 1);
      while (!stop.load(std::memory_order_relaxed)) {
        rcu_read_lock();
        capture_consumer* c;
        list_for_each_entry_rcu(c, &g_consumer_list, node) {
          if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
          cpu_ring* r = per_cpu_ptr(c->ring_buffers, cpu);
          if (r->info) seen.fetch_add(read_once(r->info->tail) + c->buffer_bytes_dim / 16384,
                                      std::memory_order_relaxed);
        }
        rcu_read_unlock();
      }
    }));
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    task_struct* t = sim::create_task(100 + w, 100 + w, "consumer");
    writers.push_back(sim::spawn(t, 2 + w, [] {
      for (int round = 0; round < 30; ++round) {
        int fd0 = sim::user_open("/dev/zerka0");
        int fd1 = sim::user_open("/dev/zerka1");
        EXPECT_GE(fd0, 0);
        EXPECT_GE(fd1, 0);
        if (fd0 >= 0) sim::user_close(fd0);
        if (fd1 >= 0) sim::user_close(fd1);
      }
    }));
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(zt::consumers().size(), 1u);
  EXPECT_GT(seen.load(), 0u);
}

struct probe_hits {
  std::atomic<uint64_t> n{0};
};

void count_probe(void* data, int value) {
  static_cast<probe_hits*>(data)->n.fetch_add(static_cast<uint64_t>(value), std::memory_order_relaxed);
}

// Probe data handed to a registration stays valid until synchronize_srcu and
// synchronize_rcu return after its unregistration.
TEST_F(RcuStress, ProbesFireWhileTheyAreRegisteredAndUnregistered) {
  tracepoint* tp = sim::find_tracepoint("sched_switch");
  ASSERT_NE(tp, nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> firing;
  for (int cpu = 0; cpu < 3; ++cpu) {
    firing.push_back(sim::spawn(sim::boot_task(), cpu, [&stop, tp] {
      while (!stop.load(std::memory_order_relaxed)) sim::trace(tp, 1);
    }));
  }
  for (int round = 0; round < 200; ++round) {
    auto* hits = new probe_hits;
    ASSERT_EQ(tracepoint_probe_register(tp, reinterpret_cast<void*>(count_probe), hits), 0);
    std::this_thread::yield();
    ASSERT_EQ(tracepoint_probe_unregister(tp, reinterpret_cast<void*>(count_probe), hits), 0);
    synchronize_srcu(&tracepoint_srcu);
    synchronize_rcu();
    delete hits;  // no probe can still be using it
  }
  stop = true;
  for (auto& t : firing) t.join();
  EXPECT_EQ(sim::probes_registered(tp), 0u);
}

// Holds the first probe that reaches `where` inside its read side until
// release() or 300 ms pass, and tells whether the release came while the
// probe was held: with the grace periods in place the releasing side waits
// for the probe instead.
class probe_holder {
 public:
  explicit probe_holder(sim::hold_point where) {
    sim::set_probe_hold([this, where](sim::hold_point p) {
      if (p != where || reached_.exchange(true)) return;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      while (!released_.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      released_while_held_ = released_.load();
    });
  }
  ~probe_holder() { sim::set_probe_hold(nullptr); }
  void wait_until_held() const {
    while (!reached_.load()) std::this_thread::yield();
  }
  void release() { released_.store(true); }
  bool released_while_held() const { return released_while_held_.load(); }

 private:
  std::atomic<bool> reached_{false}, released_{false}, released_while_held_{false};
};

class GracePeriods : public zt::module_test {
 protected:
  zt::machine_options options() override {
    zt::machine_options o;
    o.params = "g_buffer_bytes_dim=16384";
    return o;
  }
};

constexpr int CPU = 1;
constexpr uint64_t BUF = 0x400000;

// A consumer leaves while a probe is inside its filler writing to the
// consumer's ring; another consumer keeps the tracepoint attached, so only
// the grace period after the unlink protects the ring.
TEST_F(GracePeriods, ALeavingConsumerWaitsForTheProbeWritingItsRing) {
  zt::user keeps(501), leaves(500);
  ASSERT_GE(keeps.open(CPU), 0);
  ASSERT_EQ(keeps.ioctl(CPU, PPM_IOCTL_ENABLE_TP, TP_SYS_EXIT), 0);
  ASSERT_GE(leaves.open(CPU), 0);
  ASSERT_EQ(leaves.ioctl(CPU, PPM_IOCTL_ENABLE_TP, TP_SYS_EXIT), 0);
  ASSERT_EQ(leaves.ioctl(CPU, PPM_IOCTL_ENABLE_SYSCALL, abi::NR_read), 0);
  task_struct* app = sim::create_task(700, 700, "app");
  app->mm_space->write(BUF, "payload-payload-payload", 24);

  probe_holder holder(sim::hold_point::user_copy);
  std::thread reader([app] { sim::do_syscall(app, CPU, abi::NR_read, {3, BUF, 24, 0, 0, 0}, 24); });
  holder.wait_until_held();
  leaves.close_all();
  holder.release();
  reader.join();
  EXPECT_FALSE(holder.released_while_held()) << "the consumer was freed while a probe wrote its ring";
}

// The last tracepoint goes while a probe it called has not counted its hit
// yet: the counters restart only once that probe is done, so they read 0.
TEST_F(GracePeriods, HitCountersRestartAfterTheLastProbeIsDone) {
  zt::user u(500);
  ASSERT_GE(u.open(CPU), 0);
  ASSERT_EQ(u.ioctl(CPU, PPM_IOCTL_ENABLE_TP, TP_SYS_EXIT), 0);
  task_struct* app = sim::create_task(700, 700, "app");

  probe_holder holder(sim::hold_point::probe_entry);
  std::thread caller([app] { sim::do_syscall(app, CPU, abi::NR_read, {3, 0, 0, 0, 0, 0}, 0); });
  holder.wait_until_held();
  ASSERT_EQ(u.ioctl(CPU, PPM_IOCTL_DISABLE_TP, TP_SYS_EXIT), 0);
  holder.release();
  caller.join();
  EXPECT_FALSE(holder.released_while_held()) << "the last detach did not wait for the running probe";
  int cpu;
  for_each_possible_cpu(cpu) EXPECT_EQ(per_cpu(g_n_tracepoint_hit, cpu).load(), 0u) << "CPU " << cpu;
}

// A probe of the module runs while the module is unloaded: unload waits
// for it, so its code is still there while it runs.
TEST_F(GracePeriods, UnloadWaitsForAProbeStillRunning) {
  tracepoint* tp = sim::find_tracepoint("sched_switch");
  ASSERT_EQ(tracepoint_probe_register(tp, reinterpret_cast<void*>(sched_switch_probe), nullptr), 0);
  task_struct* a = sim::create_task(700, 700, "a");
  task_struct* b = sim::create_task(701, 701, "b");

  probe_holder holder(sim::hold_point::probe_entry);
  std::thread switcher([a, b] { sim::context_switch(CPU, a, b); });
  holder.wait_until_held();
  ASSERT_EQ(sim::rmmod(), 0);
  holder.release();
  switcher.join();
  EXPECT_FALSE(holder.released_while_held()) << "unload did not wait for the running probe";
  EXPECT_EQ(tracepoint_probe_unregister(tp, reinterpret_cast<void*>(sched_switch_probe), nullptr), 0);
}

}  // namespace
