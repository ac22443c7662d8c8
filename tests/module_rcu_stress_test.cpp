// The simulated RCU under load: probes walking the consumer list while
// consumers come and go, and tracepoint probes firing while they are
// registered and unregistered. ThreadSanitizer and AddressSanitizer turn a
// missing grace period into a report.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/sim/machine.h"
#include "module/consumer.h"
#include "module/module.h"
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

// Readers touch every consumer's record and rings; a consumer is freed only
// after a grace period, so no reader ever reads freed memory.
TEST_F(RcuStress, ReadersWalkTheListWhileConsumersComeAndGo) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> seen{0};
  std::vector<std::thread> readers;
  for (int cpu = 0; cpu < 2; ++cpu) {
    task_struct* t = sim::create_task(10 + cpu, 10 + cpu, "probe");
    readers.push_back(sim::spawn(t, cpu, [&stop, &seen, cpu] {
      while (!stop.load(std::memory_order_relaxed)) {
        rcu_read_lock();
        capture_consumer* c;
        list_for_each_entry_rcu(c, &g_consumer_list, node) {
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
  EXPECT_TRUE(zt::consumers().empty());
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

}  // namespace
