// The consumer library against the module in the simulated machine: the
// merged read across CPUs, tail moving as records are consumed, rings whose
// head or records are bad, and the settings and queries it sends.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "kernel/sim/events.h"
#include "kernel/sim/machine.h"
#include "module/consumer.h"
#include "module/module.h"
#include "reader/consumer.h"
#include "scenario/consumer_port.h"
#include "tests/support/fixture.h"

namespace {

// Base of the simulated clock in nanoseconds. A test fires a call at T0 plus a small offset and
// later compares ev.ts with the same sum.
constexpr uint64_t T0 = 1700000000ull * 1000000000ull;
constexpr uint64_t RING = 16384;
constexpr long NR_GETPID = 172;  // no event of its own: the generic syscall event, 34 bytes

// Loads a three-CPU machine and opens the consumer as thread 500, while task 100 makes the calls
// to be captured. The order in SetUp matters: the module is loaded before tasks exist, and run_as
// makes thread 500 current before open. All 512 system calls and tracepoint bits 0 to 8 are
// switched on, so a test that wants less narrows them itself.
class consumer_read : public ::testing::Test {
 protected:
  void SetUp() override {
    zt::machine_options o;
    o.cpus = 3;
    o.params = "g_buffer_bytes_dim=" + std::to_string(RING);
    lm_ = std::make_unique<zt::loaded_machine>(o);
    ASSERT_EQ(lm_->load_result(), 0);
    sim::set_time(static_cast<ktime_t>(T0));
    me_ = sim::create_task(500, 500, "zerka");
    app_ = sim::create_task(100, 100, "app");
    as_ = std::make_unique<sim::run_as>(me_, 0);
    c_ = std::make_unique<reader::consumer>(sim::consumer_port());
    ASSERT_EQ(c_->open(), 0);
    std::bitset<512> all;
    all.set();
    ASSERT_EQ(c_->set_syscalls(all), 0);
    ASSERT_EQ(c_->set_tracepoints(0x1ff), 0);
  }
  void TearDown() override {
    // Reverse of SetUp, so the consumer goes away while its thread is still current and the
    // machine is still loaded.
    c_.reset();
    as_.reset();
    lm_.reset();
  }

  // app makes getpid on cpu at T0 + t_ns, returning ret (kept in the record
  // as nothing; the time and CPU tell the records apart).
  void getpid_at(int cpu, uint64_t t_ns) {
    // The clock is set first because the record takes its time from it. It may also step back, as
    // when a test fires at 5000 on one CPU and then at 40 on another.
    sim::set_time(static_cast<ktime_t>(T0 + t_ns));
    sim::do_syscall(app_, cpu, NR_GETPID, {}, 100);
  }
  // Gives the ring as the kernel side holds it, so a test can damage bytes in its buffer. It takes
  // the first consumer, hence the check that exactly one is open.
  cpu_ring* kernel_ring(int cpu) {
    auto cs = zt::consumers();
    EXPECT_EQ(cs.size(), 1u);
    return per_cpu_ptr(cs[0]->ring_buffers, cpu);
  }
  // Reads until next finds nothing more, then releases what was read. Damage comes back as items
  // too, so the size counts records and faults together.
  std::vector<reader::read_item> read_all() {
    std::vector<reader::read_item> out;
    reader::read_item it;
    while (c_->next(&it)) out.push_back(it);
    c_->release();
    return out;
  }

  std::unique_ptr<zt::loaded_machine> lm_;
  task_struct* me_ = nullptr;
  task_struct* app_ = nullptr;
  std::unique_ptr<sim::run_as> as_;
  std::unique_ptr<reader::consumer> c_;
};

TEST_F(consumer_read, MergesByTimeWithTiesInCpuOrderAndMovesTail) {
  EXPECT_EQ(c_->cpus(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(c_->buffer_bytes(), RING);
  // Fired in this order; read back by time, equal times by CPU.
  getpid_at(2, 10);
  getpid_at(1, 20);
  getpid_at(2, 20);
  getpid_at(0, 20);
  getpid_at(0, 30);
  getpid_at(1, 5000);
  getpid_at(2, 40);  // later on its ring than the 5000 of CPU 1, earlier in time
  auto items = read_all();
  struct want {
    int cpu;
    uint64_t t;
  };
  // After the record at 10, all three rings have 20 in front, so CPUs 0, 1 and 2 follow in turn.
  // The fronts are then 30, 5000 and 40, which puts CPU 2 ahead of CPU 1.
  const want order[] = {{2, 10}, {0, 20}, {1, 20}, {2, 20}, {0, 30}, {2, 40}, {1, 5000}};
  ASSERT_EQ(items.size(), std::size(order));
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(items[i].kind, reader::read_kind::event);
    EXPECT_EQ(items[i].cpu, order[i].cpu);
    EXPECT_EQ(items[i].ev.ts, T0 + order[i].t);
  }
  for (int cpu = 0; cpu < 3; ++cpu) {
    reader::ring_counters k = c_->counters(cpu);
    EXPECT_EQ(k.tail, k.head) << cpu;
    // Without this, a ring that never got a record would pass the check above with 0 equal to 0.
    EXPECT_NE(k.head, 0u) << cpu;
  }
  EXPECT_FALSE(c_->wait(1000));
  getpid_at(1, 6000);
  EXPECT_TRUE(c_->wait(1000));
}

TEST_F(consumer_read, FullRingDrainedKeepsGoingAcrossTheWrap) {
  // 34-byte records: 481 fit in a 16384-byte ring that keeps one byte free.
  constexpr int fits = static_cast<int>((RING - 1) / 34);
  for (int i = 0; i < fits + 20; ++i) getpid_at(0, static_cast<uint64_t>(i));
  EXPECT_EQ(c_->counters(0).n_drops_buffer, 20u);
  auto first = read_all();
  ASSERT_EQ(first.size(), static_cast<size_t>(fits));
  EXPECT_EQ(first.back().ev.ts, T0 + static_cast<uint64_t>(fits - 1));
  // Drained: the next fill wraps past the end of the ring and is read whole.
  for (int i = 0; i < fits; ++i) getpid_at(0, 100000 + static_cast<uint64_t>(i));
  auto second = read_all();
  ASSERT_EQ(second.size(), static_cast<size_t>(fits));
  bool wrapped = false;
  for (size_t i = 0; i < second.size(); ++i) {
    EXPECT_EQ(second[i].kind, reader::read_kind::event);
    EXPECT_EQ(second[i].ev.ts, T0 + 100000 + i);
    // The second fill starts at offset 16354, and 16354 + 34 = 16388 passes 16384, so its first
    // record is split across the end of the ring.
    wrapped |= second[i].offset + 34 > RING;
  }
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(c_->counters(0).n_drops_buffer, 20u);
}

TEST_F(consumer_read, LongReadHandsRoomBackButNeverTheRecordInUse) {
  constexpr int fits = static_cast<int>((RING - 1) / 34);
  for (int i = 0; i < fits; ++i) getpid_at(0, static_cast<uint64_t>(i));
  reader::read_item it;
  uint32_t first_move = 0;  // offset of the item at which tail first moved
  for (int i = 0; i < fits; ++i) {
    ASSERT_TRUE(c_->next(&it));
    const uint32_t tail = c_->counters(0).tail;
    ASSERT_LE(tail, it.offset) << i;  // the kernel may not yet write over the item handed back
    if (!first_move && tail) first_move = it.offset;
  }
  // Read without release(), the room comes back long before the ring is.
  EXPECT_GT(first_move, 0u);
  EXPECT_LT(first_move, RING / 4);
  EXPECT_FALSE(c_->next(&it));
  EXPECT_EQ(c_->counters(0).tail, c_->counters(0).head);
}

TEST_F(consumer_read, IdleRingIsLookedAtAfterReleaseAndWhileAnotherKeepsGoing) {
  getpid_at(0, 10);
  getpid_at(0, 30);
  reader::read_item it;
  ASSERT_TRUE(c_->next(&it));
  EXPECT_EQ(it.ev.ts, T0 + 10);
  c_->release();
  getpid_at(1, 20);  // earlier than what ring 0 still holds
  ASSERT_TRUE(c_->next(&it));
  EXPECT_EQ(it.cpu, 1);
  EXPECT_EQ(it.ev.ts, T0 + 20);
  ASSERT_TRUE(c_->next(&it));
  EXPECT_EQ(it.ev.ts, T0 + 30);

  // Ring 0 is written as fast as it is read, with no release() and never
  // empty: a record that reaches idle ring 2 meanwhile still comes out, and
  // ring 0 never fills.
  getpid_at(0, 1000);
  bool seen = false;
  for (uint64_t k = 0; k < 2000 && !seen; ++k) {
    getpid_at(0, 1001 + k);
    ASSERT_TRUE(c_->next(&it));
    if (k == 0) getpid_at(2, 500);
    seen = it.cpu == 2;
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(c_->counters(0).n_drops_buffer, 0u);
  read_all();
}

TEST_F(consumer_read, HeadOutsideTheRingStopsOnlyThatRing) {
  getpid_at(0, 1);
  getpid_at(1, 2);
  write_once(c_->info_page(0)->head, static_cast<uint32_t>(RING + 7));
  auto items = read_all();
  // The record CPU 0 made at time 1 is not returned, although it was written before head was
  // overwritten.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].kind, reader::read_kind::ring_corrupt);
  EXPECT_EQ(items[0].cpu, 0);
  EXPECT_EQ(items[0].why, "head 16391 lies outside the ring of 16384 bytes");
  EXPECT_EQ(items[1].kind, reader::read_kind::event);
  EXPECT_EQ(items[1].cpu, 1);
  getpid_at(1, 3);
  items = read_all();  // ring 0 stays stopped, ring 1 goes on
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].cpu, 1);
}

TEST_F(consumer_read, BadRecordOfSoundLengthIsSkippedElseTheRingIsCorrupt) {
  getpid_at(2, 1);
  getpid_at(2, 2);
  getpid_at(2, 3);
  char* buf = kernel_ring(2)->buffer;
  // Record 0: a wrong parameter count, its length intact.
  const uint32_t bad_count = 7;
  // The parameter count is at byte 22 of a record. The reader can still step over this one because
  // its length gives the next start, 34.
  std::memcpy(buf + 22, &bad_count, 4);
  auto items = read_all();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].kind, reader::read_kind::bad_record);
  EXPECT_EQ(items[0].cpu, 2);
  EXPECT_EQ(items[0].offset, 0u);
  EXPECT_EQ(items[0].err.fault, reader::decode_fault::bad_param_count);
  EXPECT_EQ(items[1].kind, reader::read_kind::event);
  EXPECT_EQ(items[1].offset, 34u);
  EXPECT_EQ(items[2].ev.ts, T0 + 3);

  // A length that runs past head: nothing after it can be found.
  getpid_at(2, 4);
  getpid_at(2, 5);
  const uint32_t huge = 5000;
  // The five records start at 0, 34, 68, 102 and 136, so this is the length field, at byte 16, of
  // the fourth. Head is 170, which leaves 170 - 102 = 68 bytes, far below 5000.
  std::memcpy(buf + 102 + 16, &huge, 4);
  items = read_all();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, reader::read_kind::ring_corrupt);
  EXPECT_EQ(items[0].offset, 102u);
  EXPECT_EQ(items[0].why, "record length 5000 runs past head (68 bytes left)");
  getpid_at(2, 6);
  EXPECT_TRUE(read_all().empty());
}

TEST_F(consumer_read, SettingsReachTheKernelConsumer) {
  std::bitset<512> set;
  set.set(63);
  set.set(511);
  // Replaces the full mask from SetUp, whereas enable_syscall below adds one bit to what is there.
  ASSERT_EQ(c_->set_syscalls(set), 0);
  ASSERT_EQ(c_->enable_syscall("openat"), 0);
  EXPECT_EQ(c_->enable_syscall("no_such_call"), -EINVAL);
  ASSERT_EQ(c_->set_tracepoints(0x2), 0);
  ASSERT_EQ(c_->set_snaplen(200), 0);
  EXPECT_EQ(c_->set_snaplen(70000), -EINVAL);
  ASSERT_EQ(c_->set_dropping(4), 0);
  EXPECT_EQ(c_->set_dropping(3), -EINVAL);
  ASSERT_EQ(c_->set_fullcapture_ports(8000, 8080), 0);
  ASSERT_EQ(c_->set_statsd_port(9125), 0);
  ASSERT_EQ(c_->set_drop_failed(true), 0);
  ASSERT_EQ(c_->set_dynamic_snaplen(true), 0);
  auto cs = zt::consumers();
  ASSERT_EQ(cs.size(), 1u);
  capture_consumer* k = cs[0];
  // Bit n is in word n / 64: 63 and openat's 56 fall in word 0, and 511 = 7 * 64 + 63 is the top
  // bit of word 7.
  EXPECT_EQ(k->syscalls_mask[0].load(), (1ull << 63) | (1ull << 56));
  for (int w = 1; w < 7; ++w) EXPECT_EQ(k->syscalls_mask[w].load(), 0u) << w;
  EXPECT_EQ(k->syscalls_mask[7].load(), 1ull << 63);
  EXPECT_EQ(k->tracepoints_attached.load(), 0x2u);
  // Still 200, and the ratio below still 4: the refused values 70000 and 3 changed nothing.
  EXPECT_EQ(k->snaplen.load(), 200u);
  EXPECT_EQ(k->sampling_ratio.load(), 4u);
  EXPECT_EQ(k->dropping_mode.load(), 1u);
  EXPECT_EQ(k->fullcapture_port_range_start.load(), 8000);
  EXPECT_EQ(k->fullcapture_port_range_end.load(), 8080);
  EXPECT_EQ(k->statsd_port.load(), 9125);
  EXPECT_EQ(k->drop_failed.load(), 1);
  EXPECT_EQ(k->do_dynamic_snaplen.load(), 1);
}

TEST_F(consumer_read, QueriesAndClose) {
  std::string driver;
  uint64_t api = 0, schema = 0;
  ASSERT_EQ(c_->driver_version(&driver), 0);
  EXPECT_EQ(driver, "10.1.0+driver");
  ASSERT_EQ(c_->api_version(&api), 0);
  EXPECT_EQ(api, 0xa00000000000u);
  ASSERT_EQ(c_->schema_version(&schema), 0);
  EXPECT_EQ(schema, 0x400005000000u);
  getpid_at(1, 1);
  std::vector<uint64_t> hits;
  ASSERT_EQ(c_->tracepoint_hits(&hits), 0);
  // One count per CPU; the single call ran on CPU 1, so CPU 0 stays at 0.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], 0u);
  EXPECT_GE(hits[1], 1u);
  EXPECT_EQ(c_->current_tid(), 500);
  std::vector<proclist_entry> procs;
  ASSERT_EQ(c_->process_list(&procs, 100), 0);
  EXPECT_GE(procs.size(), 2u);
  EXPECT_EQ(c_->process_list(&procs, 0), -ENOSPC);

  // Closing one CPU's device leaves the others open. Its info page is gone afterwards, so a caller
  // must not keep using the old pointer.
  ASSERT_EQ(c_->close_device(1), 0);
  EXPECT_EQ(c_->cpus(), (std::vector<int>{0, 2}));
  EXPECT_EQ(c_->info_page(1), nullptr);
  EXPECT_EQ(c_->close_device(1), -EBADF);
  c_->close();
  EXPECT_FALSE(c_->is_open());
  EXPECT_TRUE(zt::consumers().empty());
}

// Records fired at random times on random CPUs come back as a merge of the
// rings by time (each ring in its own order, equal times in CPU order), for
// machines of one CPU up to more than a power of two.
TEST(consumer_merge, MergesAnyNumberOfRingsByTimeThenCpu) {
  for (int cpus : {1, 2, 5, 8, 13}) {
    SCOPED_TRACE(cpus);
    zt::machine_options o;
    o.cpus = cpus;
    o.params = "g_buffer_bytes_dim=" + std::to_string(RING);
    zt::loaded_machine lm(o);
    ASSERT_EQ(lm.load_result(), 0);
    task_struct* me = sim::create_task(500, 500, "zerka");
    task_struct* app = sim::create_task(100, 100, "app");
    sim::run_as as(me, 0);
    reader::consumer c(sim::consumer_port());
    ASSERT_EQ(c.open(), 0);
    std::bitset<512> all;
    all.set();
    ASSERT_EQ(c.set_syscalls(all), 0);
    ASSERT_EQ(c.set_tracepoints(0x1ff), 0);
    std::mt19937 rng(static_cast<unsigned>(cpus));
    std::vector<std::vector<uint64_t>> fired(static_cast<size_t>(cpus));
    for (int i = 0; i < 300; ++i) {
      const int cpu = static_cast<int>(rng() % static_cast<unsigned>(cpus));
      const uint64_t t = rng() % 60;  // many equal times, rings not in time order
      sim::set_time(static_cast<ktime_t>(T0 + t));
      sim::do_syscall(app, cpu, NR_GETPID, {}, 100);
      fired[static_cast<size_t>(cpu)].push_back(T0 + t);
    }
    std::vector<std::pair<int, uint64_t>> want;
    std::vector<size_t> at(static_cast<size_t>(cpus), 0);
    while (true) {
      int best = -1;
      for (int k = 0; k < cpus; ++k) {
        const auto& f = fired[static_cast<size_t>(k)];
        const size_t i = at[static_cast<size_t>(k)];
        if (i < f.size() && (best < 0 || f[i] < fired[static_cast<size_t>(best)][at[static_cast<size_t>(best)]])) best = k;
      }
      if (best < 0) break;
      want.push_back({best, fired[static_cast<size_t>(best)][at[static_cast<size_t>(best)]++]});
    }
    std::vector<std::pair<int, uint64_t>> got;
    reader::read_item it;
    while (c.next(&it)) got.push_back({it.cpu, it.ev.ts});
    c.release();
    EXPECT_EQ(got, want);
  }
}

// Builds its own machine, since the fixture has every CPU online. An offline CPU does not make
// open fail; it is listed with its error and left out of cpus().
TEST(consumer_open, DevicesOfCpusWithoutRingsAreSkipped) {
  zt::machine_options o;
  o.cpus = 3;
  o.offline_cpus = {1};
  o.params = "g_buffer_bytes_dim=16384";
  zt::loaded_machine lm(o);
  task_struct* me = sim::create_task(500, 500, "zerka");
  sim::run_as as(me, 0);
  reader::consumer c(sim::consumer_port());
  ASSERT_EQ(c.open(), 0);
  EXPECT_EQ(c.cpus(), (std::vector<int>{0, 2}));
  ASSERT_EQ(c.open_failures().size(), 1u);
  EXPECT_EQ(c.open_failures()[0], std::make_pair(1, -ENODEV));
  EXPECT_EQ(c.open(), -EBUSY);
}

}  // namespace
