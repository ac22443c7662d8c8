// The consumer library reading while tasks on other CPUs keep writing: every
// event either reaches the reader intact and in order or is counted as a
// drop, and the reader's tail stores never let the writer overwrite a record
// that is still being read.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/sim/consumer_port.h"
#include "kernel/sim/events.h"
#include "kernel/sim/machine.h"
#include "reader/consumer.h"
#include "reader/render.h"
#include "tests/support/fixture.h"

namespace {

constexpr int WRITERS = 3;
constexpr int PER_WRITER = 20000;

TEST(consumer_stress, ReadsWhileWritersFillTheRings) {
  zt::machine_options o;
  o.cpus = WRITERS + 1;
  o.params = "g_buffer_bytes_dim=16384";
  zt::loaded_machine lm(o);
  ASSERT_EQ(lm.load_result(), 0);
  task_struct* me = sim::create_task(500, 500, "zerka");
  std::vector<task_struct*> apps;
  for (int w = 0; w < WRITERS; ++w) apps.push_back(sim::create_task(100 + w, 100 + w, "app"));

  sim::run_as as(me, 0);
  reader::consumer c(sim::consumer_port());
  ASSERT_EQ(c.open(), 0);
  std::bitset<512> set;
  set.set(abi::NR_read);
  ASSERT_EQ(c.set_syscalls(set), 0);
  ASSERT_EQ(c.set_tracepoints(0x2), 0);  // sys_exit

  // Each writer numbers its reads through the result (from an address with
  // nothing mapped, so the payload stays empty); the clock runs free.
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w)
    writers.push_back(sim::spawn(apps[w], w + 1, [&, w] {
      for (int i = 0; i < PER_WRITER; ++i) sim::do_syscall(apps[w], w + 1, abi::NR_read, {3, 0, 0}, i + 1);
      done.fetch_add(1);
    }));

  std::vector<int64_t> last(WRITERS + 1, -1);
  uint64_t got[WRITERS + 1] = {};
  std::string line;
  reader::read_item it;
  auto drain = [&] {
    while (c.next(&it)) {
      ASSERT_EQ(it.kind, reader::read_kind::event) << it.why;
      ASSERT_EQ(it.ev.tid, 100 + it.cpu - 1);
      // Records of one ring come in call order; drops only leave gaps.
      const int64_t n = it.ev.params[0].as_int();
      ASSERT_GT(n, last[it.cpu]);
      last[it.cpu] = n;
      line.clear();
      reader::append_text(line, it.ev, {.cpu = it.cpu});
      ASSERT_FALSE(line.empty());
      ++got[it.cpu];
    }
  };
  while (done.load() < WRITERS) {
    c.wait(1000000);
    drain();
  }
  for (auto& t : writers) t.join();
  drain();
  c.release();
  for (int cpu = 1; cpu <= WRITERS; ++cpu) {
    reader::ring_counters k = c.counters(cpu);
    EXPECT_EQ(k.n_evts, static_cast<uint64_t>(PER_WRITER)) << cpu;
    EXPECT_EQ(got[cpu] + k.n_drops_buffer, static_cast<uint64_t>(PER_WRITER)) << cpu;
    EXPECT_GT(got[cpu], 0u) << cpu;
  }
  c.close();
}

}  // namespace
