// Capture files. Writing: BM_capture_write puts 4096 read records through
// the capture-file writer (a frame and the record as it lay in the ring);
// BM_floor_fwrite copies the same records into a 64 KiB buffer written out
// when full, the least any saving does. Reading: BM_capture_read walks a file of those records with
// the reader, which checks each frame and decodes each record;
// BM_floor_decode decodes the same records laid back to back. Both write to
// and read from memory or /dev/null, so no disk is measured.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "reader/capfile.h"
#include "reader/decode.h"
#include "tests/support/record_builder.h"

namespace {

constexpr int RECORDS = 4096;

const std::vector<bytes>& records() {
  static const std::vector<bytes> recs = [] {
    std::vector<bytes> out;
    for (int i = 0; i < RECORDS; ++i)
      out.push_back(record_builder(7, 1700000000000000000ull + static_cast<uint64_t>(i) * 1000, 100 + i % 8)
                        .param(le<int64_t>(64))
                        .param(bytes(64, 'x'))
                        .param(le<int64_t>(3))
                        .param(le<uint32_t>(4096))
                        .build());
    return out;
  }();
  return recs;
}

reader::capfile::header one_consumer() {
  reader::capfile::header h;
  h.cpus = 4;
  h.ring_bytes = 1 << 20;
  h.consumers.push_back({"capture", {}});
  return h;
}

void BM_floor_fwrite(benchmark::State& state) {
  std::FILE* f = std::fopen("/dev/null", "wb");
  std::vector<uint8_t> buf;
  for (auto _ : state)
    for (const bytes& r : records()) {
      if (buf.size() + r.size() > (1u << 16)) {
        std::fwrite(buf.data(), 1, buf.size(), f);
        buf.clear();
      }
      buf.insert(buf.end(), r.begin(), r.end());
    }
  std::fclose(f);
  state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_floor_fwrite);

void BM_capture_write(benchmark::State& state) {
  reader::capfile::file_writer w;
  w.open("/dev/null", true);
  w.write_header(one_consumer());
  for (auto _ : state) {
    uint16_t cpu = 0;
    for (const bytes& r : records()) w.record(0, cpu++ & 3, r.data(), static_cast<uint32_t>(r.size()));
  }
  w.finish();
  state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_capture_write);

void BM_floor_decode(benchmark::State& state) {
  std::string bare;
  for (const bytes& r : records()) bare.append(r.begin(), r.end());
  for (auto _ : state) {
    size_t off = 0;
    reader::decoded_event ev;
    while (off < bare.size() && reader::decode_event(bare.data() + off, bare.size() - off, &ev).ok()) off += ev.len;
    benchmark::DoNotOptimize(off);
  }
  state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_floor_decode);

void BM_capture_read(benchmark::State& state) {
  char path[] = "/tmp/zerka-capture-bench-XXXXXX";
  const int fd = mkstemp(path);
  close(fd);
  {
    reader::capfile::file_writer w;
    w.open(path, true);
    w.write_header(one_consumer());
    for (const bytes& r : records()) w.record(0, 1, r.data(), static_cast<uint32_t>(r.size()));
    w.finish();
  }
  std::string file;
  std::FILE* f = std::fopen(path, "rb");
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) file.append(buf, n);
  std::fclose(f);
  std::remove(path);
  for (auto _ : state) {
    reader::capfile::file_reader in(file.data(), file.size());
    reader::capfile::header h;
    std::string why;
    in.read_header(&h, &why);
    reader::capfile::entry e;
    size_t got = 0;
    while (in.next(&e, &why)) ++got;
    if (got != RECORDS) state.SkipWithError("not every record came back");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_capture_read);

}  // namespace
