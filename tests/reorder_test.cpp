// The reorder window: records pushed as rings hand them over come out in
// time order once the clock passes them by the window, a record waits for
// the clock and not for a later record, late ones are counted, and between
// consumers the order they were read in stays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader/reorder.h"
#include "tests/support/record_builder.h"

namespace {

constexpr uint16_t GETUID_X = 203;

struct pushed {
  size_t consumer;
  uint64_t ts;
  int64_t tid;
};

// "consumer:tid@ts" of each record handed on.
std::vector<std::string> release(reader::reorder& r, uint64_t now, bool all = false) {
  std::vector<std::string> out;
  const auto fn = [&](size_t c, int, const reader::decoded_event& ev) {
    out.push_back(std::to_string(c) + ":" + std::to_string(ev.tid) + "@" + std::to_string(ev.ts));
  };
  if (all)
    r.release_all(fn);
  else
    r.release(now, fn);
  return out;
}

void push(reader::reorder& r, const std::vector<pushed>& recs) {
  for (const pushed& p : recs) {
    const bytes b = record_builder(GETUID_X, p.ts, p.tid).param(le<uint32_t>(0)).build();
    r.push(p.consumer, 0, b.data(), static_cast<uint32_t>(b.size()), p.ts);
  }
}

TEST(Reorder, RecordsComeOutInTimeOrderOnceTheWindowPassed) {
  reader::reorder r(100);
  // CPU 1's ring read before CPU 0's earlier records; equal stamps keep the
  // order they came in.
  push(r, {{0, 1050, 2}, {0, 1070, 2}, {0, 1000, 1}, {0, 1050, 1}});
  EXPECT_EQ(r.held(), 4u);
  EXPECT_EQ(release(r, 1099), std::vector<std::string>{});
  // Nothing later has come: the clock alone lets the first ones out.
  EXPECT_EQ(release(r, 1150), (std::vector<std::string>{"0:1@1000", "0:2@1050", "0:1@1050"}));
  EXPECT_EQ(r.late(), 0u);
  // Earlier than what went out already: late, handed on at the next release.
  push(r, {{0, 1040, 3}});
  EXPECT_EQ(r.late(), 1u);
  EXPECT_EQ(release(r, 1150), std::vector<std::string>{"0:3@1040"});
  EXPECT_EQ(release(r, 0, true), std::vector<std::string>{"0:2@1070"});
  EXPECT_EQ(r.held(), 0u);
  EXPECT_EQ(r.newest(), 1070u);
}

TEST(Reorder, ConsumersKeepTheOrderTheyWereReadIn) {
  reader::reorder r(100);
  // b read its records before a read its earlier one: each consumer is in
  // time order, and b's stay ahead of a's as read.
  push(r, {{1, 1000, 1}, {1, 1002, 1}, {0, 1001, 1}, {0, 1000, 2}});
  EXPECT_EQ(release(r, 0, true), (std::vector<std::string>{"1:1@1000", "1:1@1002", "0:2@1000", "0:1@1001"}));
  EXPECT_EQ(r.late(), 0u);
}

// Handed on as bytes, the records come in the same order, at the same time.
TEST(Reorder, BytesComeInTheSameOrder) {
  const std::vector<pushed> recs = {{0, 1050, 2}, {0, 1070, 2}, {0, 1000, 1}, {1, 990, 4}, {0, 1050, 1}, {1, 1060, 5}};
  reader::reorder a(100), b(100);
  push(a, recs);
  push(b, recs);
  std::vector<std::string> bytes;
  const auto fn = [&](size_t c, int, const uint8_t* rec, uint32_t len) {
    reader::decoded_event ev;
    ASSERT_TRUE(reader::decode_event(rec, len, &ev).ok());
    bytes.push_back(std::to_string(c) + ":" + std::to_string(ev.tid) + "@" + std::to_string(ev.ts));
  };
  const std::vector<std::string> first = release(a, 1150);
  b.release_bytes(1150, fn);
  EXPECT_EQ(bytes, first);
  EXPECT_EQ(first.size(), 4u);
  bytes.clear();
  const std::vector<std::string> rest = release(a, 0, true);
  b.release_all_bytes(fn);
  EXPECT_EQ(bytes, rest);
  EXPECT_EQ(b.held(), 0u);
}

TEST(Reorder, TheLateLineSaysHowManyAndTheWindow) {
  EXPECT_EQ(reader::late_line(1, 200'000'000),
            "1 record came after its reorder window (200 ms) had closed and is out of time order");
  EXPECT_EQ(reader::late_line(425, 200'000'000),
            "425 records came after their reorder window (200 ms) had closed and are out of time order");
}

}  // namespace
