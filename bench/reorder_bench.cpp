// The reorder window a capture prints through: BM_reorder pushes records of
// 16 CPUs, each CPU's in time order and the CPUs a little apart, as rings
// hand them over, and releases them as the clock passes (every 256 records);
// the counter is records per second. BM_reorder_floor only copies each
// record's bytes, the least any holding of a record costs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "reader/reorder.h"

namespace {

constexpr int CPUS = 16;
constexpr size_t RECORDS = 1 << 16;
constexpr uint32_t LEN = 96;  // a read's exit with a short payload

// A read's exit (res, a payload, fd, size) of LEN bytes, stamped ts.
std::vector<uint8_t> record(uint64_t ts) {
  std::vector<uint8_t> r;
  const auto put = [&r](const auto& v) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v);
    r.insert(r.end(), b, b + sizeof v);
  };
  const uint16_t payload = LEN - 26 - 8 - 8 - 8 - 4;
  put(ts);
  put(int64_t{42});
  put(uint32_t{LEN});
  put(uint16_t{7});
  put(uint32_t{4});
  for (uint16_t l : {uint16_t{8}, payload, uint16_t{8}, uint16_t{4}}) put(l);
  put(int64_t{payload});
  r.insert(r.end(), payload, 'x');
  put(int64_t{3});
  put(uint32_t{4096});
  return r;
}

struct stream {
  std::vector<std::vector<uint8_t>> recs;
  std::vector<uint64_t> ts;
  stream() {
    // CPU c's records 1 us apart, starting c * 5 us late: rings read in CPU
    // order hand over records of the later CPUs first.
    for (size_t i = 0; i < RECORDS; ++i) {
      const int cpu = static_cast<int>(i % CPUS);
      const uint64_t t = 1'000'000'000 + (i / CPUS) * 1000 + static_cast<uint64_t>(CPUS - cpu) * 5000;
      ts.push_back(t);
      recs.push_back(record(t));
    }
  }
};

void BM_reorder(benchmark::State& state) {
  static const stream s;
  uint64_t handed = 0;
  for (auto _ : state) {
    reader::reorder r(20'000);
    for (size_t i = 0; i < RECORDS; ++i) {
      r.push(0, static_cast<int>(i % CPUS), s.recs[i].data(), LEN, s.ts[i]);
      if ((i & 255) == 255)
        r.release(s.ts[i], [&](size_t, int, const reader::decoded_event& ev) { handed += ev.ts; });
    }
    r.release_all([&](size_t, int, const reader::decoded_event& ev) { handed += ev.ts; });
  }
  if (!handed) state.SkipWithError("no record was handed on");
  benchmark::DoNotOptimize(handed);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations() * RECORDS),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_reorder);

void BM_reorder_floor(benchmark::State& state) {
  static const stream s;
  for (auto _ : state) {
    std::vector<std::vector<uint8_t>> held;
    held.reserve(RECORDS);
    for (size_t i = 0; i < RECORDS; ++i) held.emplace_back(s.recs[i].begin(), s.recs[i].end());
    benchmark::DoNotOptimize(held.data());
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations() * RECORDS),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_reorder_floor);

}  // namespace
