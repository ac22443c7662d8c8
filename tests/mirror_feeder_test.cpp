// The feeder: each record goes to the queue of its CPU and is played there
// in the order pushed, through a queue that wraps and fills; what cannot be
// queued is refused and counted.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "live/feeder.h"
#include "live/mirror.h"
#include "tests/support/capture_user.h"
#include "tests/support/mirror_records.h"

namespace {

constexpr uint64_t U = 0x7f0000000000ull;

class MirrorFeeder : public zt::capture_test {
 protected:
  MirrorFeeder() : zt::capture_test(900) {}
};

// A write on cpu whose time and 24 bytes of payload say which record it is.
std::vector<uint8_t> numbered(uint32_t cpu, uint32_t seq, uint32_t tid) {
  std::vector<uint8_t> payload(24);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(seq * 31 + cpu * 7 + i);
  return zt::exit_record(tid, abi::NR_write, {1, U, payload.size()}, static_cast<int64_t>(payload.size()), cpu,
                         zt::RAW_TS + seq * 16 + cpu)
      .region(U, payload)
      .bytes();
}

TEST_F(MirrorFeeder, EachCpuPlaysItsRecordsInTheOrderPushed) {
  live::mirror mir;
  // A small queue: it wraps many times and fills while the CPUs play.
  live::feeder f(mir, 4096);
  constexpr uint32_t N = 400;
  for (uint32_t seq = 0; seq < N; ++seq)
    for (uint32_t cpu = 0; cpu < 4; ++cpu) {
      // Three threads, each on every CPU in turn.
      const std::vector<uint8_t> b = numbered(cpu, seq, 100 + (seq + cpu) % 3);
      ASSERT_TRUE(f.push(b.data(), b.size()));
    }
  f.drain();
  const live::feeder_stats st = f.stats();
  EXPECT_EQ(st.pushed, 4 * N);
  EXPECT_EQ(mir.stats().played, 4 * N);
  EXPECT_EQ(mir.stats().rejected, 0u);
  std::map<int, std::vector<uint64_t>> ts_by_cpu;
  for (const zt::ring_record& r : cap->drain()) {
    ts_by_cpu[r.cpu].push_back(r.ts);
    const uint32_t seq = static_cast<uint32_t>((r.ts - zt::RAW_TS) / 16);
    const std::string_view data = r.decode().params[1].as_bytes();
    ASSERT_EQ(data.size(), 24u);
    EXPECT_EQ(static_cast<uint8_t>(data[5]), static_cast<uint8_t>(seq * 31 + r.cpu * 7 + 5));
  }
  ASSERT_EQ(ts_by_cpu.size(), 4u);
  for (auto& [cpu, ts] : ts_by_cpu) {
    ASSERT_EQ(ts.size(), N) << "CPU " << cpu;
    for (uint32_t seq = 0; seq < N; ++seq) EXPECT_EQ(ts[seq], zt::RAW_TS + seq * 16 + static_cast<uint64_t>(cpu));
  }
}

TEST_F(MirrorFeeder, WhatCannotBeQueuedIsRefusedAndCounted) {
  live::mirror mir;
  live::feeder f(mir, 4096);
  std::vector<uint8_t> bad = numbered(0, 0, 100);
  bad[0] ^= 0x40;  // a size past the bytes
  EXPECT_FALSE(f.push(bad.data(), bad.size()));
  std::vector<uint8_t> past_cpu = numbered(0, 0, 100);
  zk_record_header h;
  std::memcpy(&h, past_cpu.data(), sizeof h);
  h.cpu = 4;
  std::memcpy(past_cpu.data(), &h, sizeof h);
  EXPECT_FALSE(f.push(past_cpu.data(), past_cpu.size()));
  // Longer than a quarter of the queue.
  const std::vector<uint8_t> big = zt::exit_record(100, abi::NR_write, {1, U, 2000}, 2000, 0)
                                       .region(U, std::vector<uint8_t>(2000, 1))
                                       .bytes();
  EXPECT_FALSE(f.push(big.data(), big.size()));
  f.drain();
  EXPECT_EQ(f.stats().refused, 2u);
  EXPECT_EQ(f.stats().oversized, 1u);
  EXPECT_EQ(mir.stats().rejected, 2u);
  EXPECT_EQ(mir.stats().by_fault[static_cast<size_t>(live::record_fault::bad_cpu)], 1u);
  // Stopped, nothing more is queued; what was queued before was played.
  const std::vector<uint8_t> good = numbered(2, 1, 100);
  EXPECT_TRUE(f.push(good.data(), good.size()));
  f.stop();
  EXPECT_FALSE(f.push(good.data(), good.size()));
  EXPECT_EQ(mir.stats().played, 1u);
  EXPECT_EQ(cap->drain().size(), 1u);
}

}  // namespace
