// The BPF ring reader on rings written by hand: every length word the kernel
// could be made to hold (or a program got wrong) is checked against the ring
// and the producer before anything past it is read, and a record whose
// header claims more than its ring length is refused alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "live/facts.h"
#include "live/ring_read.h"

namespace {

constexpr uint64_t RING = 4096;
constexpr uint32_t HEAD = sizeof(zk_record_header);

// A ring as the kernel maps it: positions, and the data twice in a row.
struct crafted_ring {
  uint64_t cons = 0, prod = 0;
  std::vector<uint8_t> data = std::vector<uint8_t>(2 * RING);

  // A length word and `len` bytes after it whose header says `size`; the
  // producer moves past them by `advance` bytes (0: the word's own length).
  void put(uint32_t word, uint32_t len, uint32_t size, uint64_t advance = 0) {
    std::vector<uint8_t> rec(BPF_RINGBUF_HDR_SZ + len);
    std::memcpy(rec.data(), &word, sizeof word);
    if (len >= HEAD) std::memcpy(rec.data() + BPF_RINGBUF_HDR_SZ, &size, sizeof size);
    for (size_t i = 0; i < rec.size(); ++i) data[(prod + i) % RING] = data[(prod + i) % RING + RING] = rec[i];
    prod += advance ? advance : (rec.size() + 7) & ~size_t{7};
  }
  void good(uint32_t len = HEAD) { put(len, len, len); }

  live::ring_tally drain(std::vector<uint32_t>* lens) {
    live::ring_tally t;
    const live::ring_view v{&cons, &prod, data.data(), RING};
    live::drain_ring(v, 1u << 20, &t, [&](std::span<const std::byte> r) { lens->push_back(static_cast<uint32_t>(r.size())); });
    return t;
  }
};

TEST(BpfRingRead, LengthWordsAreChecked) {
  struct row {
    std::string what;
    void (*fill)(crafted_ring&);
    std::vector<uint32_t> handed;
    uint64_t bad;
    bool to_producer;  // the reader ends at the producer position
  };
  const std::vector<row> rows = {
      {"records as the kernel writes them, one wrapping",
       [](crafted_ring& r) {
         r.cons = r.prod = RING - 48;
         r.good();
         r.good(HEAD + 40);
         r.good();
       },
       {HEAD, HEAD + 40, HEAD}, 0, true},
      {"a length longer than the ring",
       [](crafted_ring& r) {
         r.good();
         r.put(0x0fffff00u, 16, 16, 64);
         r.good();
       },
       {HEAD}, 1, true},
      {"a length that runs past the producer",
       [](crafted_ring& r) {
         r.good();
         r.put(1000, HEAD, HEAD, 8 + HEAD);
       },
       {HEAD}, 1, true},
      {"a header that says more than its record",
       [](crafted_ring& r) {
         r.put(HEAD, HEAD, HEAD + 8);
         r.good();
       },
       {HEAD}, 1, true},
      {"a record shorter than a header",
       [](crafted_ring& r) {
         r.put(8, 8, 0);
         r.good();
       },
       {HEAD}, 1, true},
      {"a discarded record is passed over",
       [](crafted_ring& r) {
         r.put(HEAD | BPF_RINGBUF_DISCARD_BIT, HEAD, 9999);
         r.good();
       },
       {HEAD}, 0, true},
      {"a record not committed yet stops the reader there",
       [](crafted_ring& r) {
         r.good();
         r.put(HEAD | BPF_RINGBUF_BUSY_BIT, HEAD, HEAD);
       },
       {HEAD}, 0, false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    crafted_ring r;
    c.fill(r);
    const uint64_t from = r.cons;
    std::vector<uint32_t> lens;
    const live::ring_tally t = r.drain(&lens);
    EXPECT_EQ(lens, c.handed);
    EXPECT_EQ(t.records, c.handed.size());
    EXPECT_EQ(t.bad, c.bad);
    if (c.to_producer)
      EXPECT_EQ(r.cons, r.prod);
    else
      EXPECT_LT(r.cons, r.prod);
    EXPECT_GE(r.cons, from);
  }
}

}  // namespace
