// The mirror played directly by one thread per CPU, as the CPUs' ring readers
// play it, with the process feed wired in: the threads of one process
// migrate from CPU to CPU, switch to one another, and one thread id keeps
// coming back with other ids (a thread of the process, then a process of its
// own) while a nested namespace's inode number is seen at two levels. Each
// CPU keeps what its records named last; a task another CPU replaced meanwhile
// must not be played again as if it were still the thread's. Every record
// must be played once, in its CPU's order, with its own time and bytes, and
// the machine must note no misuse (a released task played, a freed object
// read) when it goes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "live/facts_proc.h"
#include "live/mirror.h"
#include "live/process_feed.h"
#include "schema/event_codes.h"
#include "tests/support/capture_user.h"
#include "tests/support/mirror_records.h"

namespace {

constexpr size_t RING = 1 << 22;
constexpr uint64_t U = 0x7f0000000000ull;
constexpr int CPUS = 4;
constexpr uint32_t PER_CPU = 1600;
constexpr uint32_t PID = 700;
constexpr uint32_t THREADS = 6;
constexpr uint32_t COMES_BACK = PID + 5;  // a thread of PID, then a process of its own, and again
constexpr uint32_t NESTED = PID + 4;      // in a namespace whose inode number is seen at two levels
constexpr uint64_t NS_INUM = 0xf0000777;

uint8_t byte_of(uint32_t cpu, uint32_t seq, size_t i) { return static_cast<uint8_t>(seq * 7 + cpu * 31 + i); }
uint64_t ts_of(uint32_t cpu, uint32_t seq) { return zt::RAW_TS + seq * CPUS + cpu; }
bool is_switch(uint32_t seq) { return seq % 8 == 7; }

std::vector<uint8_t> record(uint32_t cpu, uint32_t seq) {
  const uint32_t tid = PID + (seq + cpu) % THREADS;
  // The ids change every 40 records of a CPU, at other times on each CPU.
  const bool phase = ((seq + cpu * 13) / 40) % 2 != 0;
  const uint32_t pid = tid == COMES_BACK && phase ? COMES_BACK : PID;
  zt::raw_record r;
  if (is_switch(seq)) {
    r = zt::syscall_record(ZK_REC_SWITCH, tid, pid, -1, {}, 0, cpu, ts_of(cpu, seq), "worker");
    zk_switch_facts f{};
    f.next_tid = PID + (seq + cpu + 1) % THREADS;
    f.next_pid = PID;
    f.total_vm = 4096 + seq;
    f.rss_anon = seq % 5 == 0 ? 0 : 100;  // now and then without figures: the descriptor goes and comes back
    if (f.rss_anon == 0) f.total_vm = 0;
    r.tail.resize(sizeof f);
    std::memcpy(r.tail.data(), &f, sizeof f);
  } else {
    std::vector<uint8_t> payload(8 + (seq % 3) * 16);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = byte_of(cpu, seq, i);
    r = zt::syscall_record(ZK_REC_SYS_EXIT, tid, pid, abi::NR_write, {1, U, payload.size()},
                           static_cast<int64_t>(payload.size()), cpu, ts_of(cpu, seq), "worker");
    r.region(U, payload);
  }
  if (tid == NESTED) {
    r.h.pidns_inum = NS_INUM;
    r.h.pidns_level = phase ? 2 : 1;
    r.h.vtid = 3;
    r.h.vpid = 1;
  }
  return r.bytes();
}

TEST(MirrorPlayStress, EachCpuPlaysItsRecordsAtOnceWithTheirOwnIdsTimesAndBytes) {
  zt::machine_options o;
  o.cpus = CPUS;
  o.params = "g_buffer_bytes_dim=4194304";
  zt::loaded_machine m(o);
  zt::capture_user cap(900, RING);
  cap.enable_all_syscalls();
  cap.enable_all_tps();
  std::map<int, std::vector<zt::ring_record>> writes;
  {
    live::mirror mir;
    live::process_feed feed(mir);
    std::vector<std::vector<std::vector<uint8_t>>> records(CPUS);
    for (uint32_t cpu = 0; cpu < CPUS; ++cpu)
      for (uint32_t seq = 0; seq < PER_CPU; ++seq) records[cpu].push_back(record(cpu, seq));
    std::vector<std::thread> players;
    std::vector<uint32_t> refused(CPUS, 0);
    for (uint32_t cpu = 0; cpu < CPUS; ++cpu)
      players.emplace_back([&, cpu] {
        for (const std::vector<uint8_t>& b : records[cpu])
          if (mir.play(b.data(), b.size()) != live::record_fault::none) ++refused[cpu];
      });
    for (auto& p : players) p.join();
    for (uint32_t cpu = 0; cpu < CPUS; ++cpu) EXPECT_EQ(refused[cpu], 0u) << "CPU " << cpu;
    const live::mirror_stats st = mir.stats();
    EXPECT_EQ(st.played, CPUS * PER_CPU);
    EXPECT_EQ(st.rejected, 0u) << mir.describe();
    EXPECT_GT(st.tasks_replaced, 0u);
    EXPECT_EQ(feed.describe(), "");
    EXPECT_EQ(mir.descriptors_held(), 0u);
  }
  for (zt::ring_record& r : cap.drain())
    if (r.type == EVT_WRITE_X) writes[r.cpu].push_back(std::move(r));
  ASSERT_EQ(writes.size(), static_cast<size_t>(CPUS));
  for (auto& [cpu, got] : writes) {
    SCOPED_TRACE("CPU " + std::to_string(cpu));
    const auto c = static_cast<uint32_t>(cpu);
    size_t i = 0;
    for (uint32_t seq = 0; seq < PER_CPU; ++seq) {
      if (is_switch(seq)) continue;
      ASSERT_LT(i, got.size());
      const zt::ring_record& r = got[i++];
      ASSERT_EQ(r.ts, ts_of(c, seq)) << "record " << seq;
      EXPECT_EQ(r.tid, static_cast<int64_t>(PID + (seq + c) % THREADS));
      const std::string_view data = r.decode().params[1].as_bytes();
      ASSERT_EQ(data.size(), 8 + (seq % 3) * 16u);
      for (size_t k = 0; k < data.size(); ++k)
        if (static_cast<uint8_t>(data[k]) != byte_of(c, seq, k)) {
          ADD_FAILURE() << "record " << seq << " byte " << k;
          break;
        }
    }
    EXPECT_EQ(i, got.size());
  }
}

}  // namespace
