// The feeder: each record is played on the thread that read it from its
// CPU's ring; a record whose header names another CPU than its ring, or that
// fails the mirror's checks, is refused and counted, and the records around
// it still play.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "live/feeder.h"
#include "live/mirror.h"
#include "tests/support/capture_user.h"
#include "tests/support/mirror_records.h"

namespace {

constexpr uint64_t U = 0x7f0000000000ull;
constexpr unsigned CPUS = 4;  // the fixture's machine

class MirrorFeeder : public zt::capture_test {
 protected:
  MirrorFeeder() : zt::capture_test(900) {}
};

// A write on cpu whose time says which record it is.
std::vector<uint8_t> numbered(uint32_t cpu, uint32_t seq, uint32_t tid = 100) {
  const std::vector<uint8_t> payload(24, static_cast<uint8_t>(seq));
  return zt::exit_record(tid, abi::NR_write, {1, U, payload.size()}, static_cast<int64_t>(payload.size()), cpu,
                         zt::RAW_TS + seq * 16 + cpu)
      .region(U, payload)
      .bytes();
}

std::vector<uint8_t> with_cpu(std::vector<uint8_t> b, uint32_t cpu) {
  zk_record_header h;
  std::memcpy(&h, b.data(), sizeof h);
  h.cpu = cpu;
  std::memcpy(b.data(), &h, sizeof h);
  return b;
}

TEST_F(MirrorFeeder, WhatCannotBePlayedIsRefusedAndCounted) {
  struct refusal {
    const char* what;
    unsigned ring;
    std::vector<uint8_t> bytes;
    bool misplaced;  // else refused by the mirror, for `fault`
    live::record_fault fault;
  };
  std::vector<uint8_t> bad_size = numbered(1, 1);
  bad_size[0] ^= 0x40;  // a size past the bytes
  const std::vector<uint8_t> whole = numbered(1, 1);
  const std::vector<refusal> cases = {
      {"another CPU's record", 1, numbered(2, 1), true, {}},
      {"a CPU the machine does not have", 0, with_cpu(numbered(0, 1), CPUS), true, {}},
      {"a ring past the machine's", CPUS, with_cpu(numbered(0, 1), CPUS), true, {}},
      {"a size past the bytes", 1, bad_size, false, live::record_fault::bad_size},
      {"shorter than a header", 1, std::vector<uint8_t>(whole.begin(), whole.begin() + 16), false,
       live::record_fault::short_record},
  };
  live::mirror mir;
  live::feeder f(mir, CPUS);
  uint64_t misplaced = 0, refused = 0;
  uint32_t seq = 0;
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const live::mirror_stats before = mir.stats();
    EXPECT_FALSE(f.play(c.ring, c.bytes.data(), c.bytes.size()));
    (c.misplaced ? misplaced : refused) += 1;
    EXPECT_EQ(f.stats().misplaced, misplaced);
    EXPECT_EQ(f.stats().refused, refused);
    const size_t k = static_cast<size_t>(c.fault);
    if (!c.misplaced) {
      EXPECT_EQ(mir.stats().by_fault[k], before.by_fault[k] + 1);
    }
    // The next record of the ring plays.
    const std::vector<uint8_t> good = numbered(c.ring % CPUS, ++seq);
    EXPECT_TRUE(f.play(c.ring % CPUS, good.data(), good.size()));
  }
  EXPECT_EQ(f.stats().played, cases.size());
  EXPECT_EQ(mir.stats().played, cases.size());
  // The misplaced records never reached the mirror.
  EXPECT_EQ(mir.stats().rejected, refused);
  std::map<int, std::vector<uint64_t>> ts_by_cpu;
  for (const zt::ring_record& r : cap->drain()) ts_by_cpu[r.cpu].push_back(r.ts);
  EXPECT_EQ(ts_by_cpu, (std::map<int, std::vector<uint64_t>>{
                           {0, {zt::RAW_TS + 2 * 16, zt::RAW_TS + 3 * 16}},
                           {1, {zt::RAW_TS + 1 * 16 + 1, zt::RAW_TS + 4 * 16 + 1, zt::RAW_TS + 5 * 16 + 1}},
                       }));
}

}  // namespace
