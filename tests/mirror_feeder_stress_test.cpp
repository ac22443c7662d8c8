// The feeder under load: one reader per CPU plays writes of a few threads
// that migrate from CPU to CPU, as the BPF rings' readers do. Every record
// must arrive once, in its CPU's order, with its own time and its own
// payload: the CPUs play at once, two of them often for the same thread, and
// nothing of one event may leak into another (its memory, its clock).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "live/feeder.h"
#include "live/mirror.h"
#include "tests/support/capture_user.h"
#include "tests/support/mirror_records.h"

namespace {

constexpr size_t RING = 1 << 22;
constexpr uint64_t U = 0x7f0000000000ull;
constexpr int CPUS = 4;
constexpr uint32_t PER_CPU = 1500;
constexpr uint32_t THREADS = 5;

uint8_t byte_of(uint32_t cpu, uint32_t seq, size_t i) { return static_cast<uint8_t>(seq * 13 + cpu * 101 + i); }

std::vector<uint8_t> numbered(uint32_t cpu, uint32_t seq) {
  // Payloads of different lengths (up to the default snapshot length).
  std::vector<uint8_t> payload(8 + (seq % 4) * 24);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = byte_of(cpu, seq, i);
  const uint32_t tid = 300 + (seq + cpu) % THREADS;
  return zt::exit_record(tid, abi::NR_write, {1, U, payload.size()}, static_cast<int64_t>(payload.size()), cpu,
                         zt::RAW_TS + seq * CPUS + cpu)
      .region(U, payload)
      .bytes();
}

TEST(MirrorFeederStress, EveryRecordOnceInOrderWithItsOwnTimeAndBytes) {
  zt::machine_options o;
  o.cpus = CPUS;
  o.params = "g_buffer_bytes_dim=4194304";
  zt::loaded_machine m(o);
  zt::capture_user cap(900, RING);
  cap.enable_all_syscalls();
  cap.enable_all_tps();
  std::map<int, std::vector<zt::ring_record>> by_cpu;
  {
    live::mirror mir;
    live::feeder f(mir, CPUS);
    std::vector<std::thread> producers;
    std::atomic<uint32_t> refused{0};
    for (uint32_t cpu = 0; cpu < CPUS; ++cpu)
      producers.emplace_back([&, cpu] {
        for (uint32_t seq = 0; seq < PER_CPU; ++seq) {
          const std::vector<uint8_t> b = numbered(cpu, seq);
          if (!f.play(cpu, b.data(), b.size())) refused.fetch_add(1);
        }
      });
    for (auto& p : producers) p.join();
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_EQ(mir.stats().played, CPUS * PER_CPU);
    EXPECT_EQ(mir.stats().rejected, 0u);
    EXPECT_EQ(mir.descriptors_held(), 0u);
  }
  for (zt::ring_record& r : cap.drain()) by_cpu[r.cpu].push_back(std::move(r));
  ASSERT_EQ(by_cpu.size(), static_cast<size_t>(CPUS));
  for (auto& [cpu, records] : by_cpu) {
    SCOPED_TRACE("CPU " + std::to_string(cpu));
    ASSERT_EQ(records.size(), PER_CPU);
    for (uint32_t seq = 0; seq < PER_CPU; ++seq) {
      const zt::ring_record& r = records[seq];
      ASSERT_EQ(r.ts, zt::RAW_TS + seq * CPUS + static_cast<uint64_t>(cpu)) << "record " << seq;
      EXPECT_EQ(r.tid, 300 + static_cast<int64_t>((seq + static_cast<uint32_t>(cpu)) % THREADS));
      const std::string_view data = r.decode().params[1].as_bytes();
      ASSERT_EQ(data.size(), 8 + (seq % 4) * 24u);
      for (size_t i = 0; i < data.size(); ++i)
        if (static_cast<uint8_t>(data[i]) != byte_of(static_cast<uint32_t>(cpu), seq, i)) {
          ADD_FAILURE() << "record " << seq << " byte " << i;
          break;
        }
    }
  }
}

}  // namespace
