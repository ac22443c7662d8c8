// The consumer library's merged read over many rings: BM_next reads, through
// reader::consumer::next, rings filled in plain memory the way a storm on
// every CPU fills them (getpid records, their timestamps interleaved across
// the rings), for 2, 15 and 64 rings, all of them busy or
// only a few; BM_floor_copy copies the same bytes out of the same rings with
// memcpy, the least a reader of them does. The ratio of the two per record is
// what next() itself costs, and how it grows with the number of rings.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <bitset>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel/sim/events.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/task.h"
#include "module/module.h"
#include "reader/consumer.h"
#include "scenario/consumer_port.h"
#include "schema/event_schema.h"
#include "schema/uapi.h"

namespace {

constexpr uint64_t RING = 1u << 16;
constexpr uint64_t T0 = 1700000000ull * 1000000000ull;
constexpr long NR_GETPID = 172;

// The records of a getpid as the module writes them, recorded once on a
// simulated machine.
std::vector<std::vector<uint8_t>> getpid_records() {
  sim::machine_config cfg;
  cfg.possible_cpus = 1;
  auto* m = new sim::machine(cfg);  // lives for the whole run, as the module in it
  (void)m;
  if (sim::insmod(g_zerka_module, "g_buffer_bytes_dim=16384") != 0) std::abort();
  task_struct* me = sim::create_task(500, 500, "zerka");
  task_struct* app = sim::create_task(100, 100, "app");
  sim::run_as as(me, 0);
  auto* c = new reader::consumer(sim::consumer_port());
  if (c->open() != 0) std::abort();
  std::bitset<512> all;
  all.set();
  c->set_syscalls(all);
  c->set_tracepoints(0x1ff);
  sim::set_time(static_cast<ktime_t>(T0));
  sim::do_syscall(app, 0, NR_GETPID, {}, 100);
  std::vector<std::vector<uint8_t>> out;
  reader::read_item it;
  while (c->next(&it))
    if (it.kind == reader::read_kind::event) out.emplace_back(it.ev.record, it.ev.record + it.ev.len);
  c->release();
  if (out.empty()) std::abort();
  return out;
}

const std::vector<std::vector<uint8_t>>& the_records() {
  static const std::vector<std::vector<uint8_t>> recs = getpid_records();
  return recs;
}

// rings rings in plain memory behind a device port: each a ring_info page and
// a ring area mapped twice (a record that runs past the end lies whole in the
// second half, and its wrapped part at the start too).
struct rig {
  int rings;
  std::vector<std::vector<uint8_t>> info, data;
  std::vector<uint8_t> sink;
  std::vector<std::vector<uint8_t>> recs = the_records();
  std::unique_ptr<reader::consumer> c;
  uint64_t now = T0;
  uint64_t filled = 0;  // records written by fill, in all

  explicit rig(int n) : rings(n), info(static_cast<size_t>(n)), data(static_cast<size_t>(n)), sink(2 * RING) {
    for (int i = 0; i < n; ++i) {
      info[static_cast<size_t>(i)].assign(4096, 0);
      data[static_cast<size_t>(i)].assign(2 * RING, 0);
    }
    reader::device_port p;
    p.ctx = this;
    p.open = [](void* ctx, const char* path) {
      rig* r = static_cast<rig*>(ctx);
      const int dev = std::atoi(path + std::strlen(ZERKA_DEVICE_PATH_PREFIX));
      return dev < r->rings ? 10 + dev : -ENOENT;
    };
    p.ioctl = [](void*, int, unsigned int, unsigned long) -> long { return 0; };
    p.mmap = [](void* ctx, void** addr, size_t length, int, int fd, unsigned long) {
      rig* r = static_cast<rig*>(ctx);
      const size_t i = static_cast<size_t>(fd - 10);
      *addr = length == 4096 ? r->info[i].data() : r->data[i].data();
      return 0;
    };
    p.munmap = [](void*, void*, size_t) { return 0; };
    p.close = [](void*, int) { return 0; };
    p.buffer_bytes = [](void*) -> uint64_t { return RING; };
    p.write_user = [](void*, uint64_t, const void*, size_t) { return false; };
    p.read_user = [](void*, void*, uint64_t, size_t) { return false; };
    c = std::make_unique<reader::consumer>(p);
    if (c->open() != 0) std::abort();
  }
  ring_info* ri(int i) { return reinterpret_cast<ring_info*>(info[static_cast<size_t>(i)].data()); }

  // Fills the first `busy` rings to one byte short of full, a record on each
  // in turn with the clock moving on: the bytes written.
  uint64_t fill(int busy) {
    uint64_t bytes = 0;
    std::vector<uint32_t> head(static_cast<size_t>(busy));
    for (int i = 0; i < busy; ++i) head[static_cast<size_t>(i)] = ri(i)->head;
    for (bool room = true; room;) {
      room = false;
      for (int i = 0; i < busy; ++i) {
        const std::vector<uint8_t>& rec = recs[(now / 100) % recs.size()];
        uint32_t& h = head[static_cast<size_t>(i)];
        const uint32_t t = ri(i)->tail;
        const uint64_t used = (h + RING - t) % RING;
        if (used + rec.size() >= RING) continue;
        room = true;
        uint8_t* d = data[static_cast<size_t>(i)].data();
        std::memcpy(d + h, rec.data(), rec.size());
        std::memcpy(d + h, &now, sizeof now);  // the timestamp leads the header
        if (h + rec.size() > RING) std::memcpy(d, d + RING, h + rec.size() - RING);
        h = static_cast<uint32_t>((h + rec.size()) % RING);
        bytes += rec.size();
        ++filled;
        now += 100;
      }
    }
    for (int i = 0; i < busy; ++i) __atomic_store_n(&ri(i)->head, head[static_cast<size_t>(i)], __ATOMIC_RELEASE);
    return bytes;
  }
};

rig& the_rig(int rings) {
  static rig* r[ZERKA_MAX_CPUS + 1] = {};
  if (!r[rings]) r[rings] = new rig(rings);  // lives for the whole run
  return *r[rings];
}

void BM_next(benchmark::State& state) {
  rig& r = the_rig(static_cast<int>(state.range(0)));
  const int busy = static_cast<int>(state.range(1));
  uint64_t records = 0, bytes = 0, sum = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bytes += r.fill(busy);
    state.ResumeTiming();
    reader::read_item it;
    while (r.c->next(&it)) {
      sum += it.ev.ts;
      ++records;
    }
    r.c->release();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(records));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Copies each busy ring's bytes from tail to head out, and moves tail.
void BM_floor_copy(benchmark::State& state) {
  rig& r = the_rig(static_cast<int>(state.range(0)));
  const int busy = static_cast<int>(state.range(1));
  uint64_t records = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t before = r.filled;
    bytes += r.fill(busy);
    records += r.filled - before;
    state.ResumeTiming();
    for (int i = 0; i < busy; ++i) {
      ring_info* info = r.ri(i);
      const uint32_t t = info->tail;
      const uint32_t h = __atomic_load_n(&info->head, __ATOMIC_ACQUIRE);
      const uint64_t n = (h + RING - t) % RING;
      std::memcpy(r.sink.data(), r.data[static_cast<size_t>(i)].data() + t, n);
      benchmark::ClobberMemory();
      __atomic_store_n(&info->tail, h, __ATOMIC_RELEASE);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(records));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// {rings, busy rings}: a small machine, this one (a 12-thread storm on 15
// CPUs, and every CPU busy), the most a consumer opens.
void ring_counts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rings", "busy"});
  for (auto a : {std::pair{2, 2}, {15, 12}, {15, 15}, {64, 4}, {64, 64}}) b->Args({a.first, a.second});
  // Each iteration refills the rings outside the timed part: a fixed count
  // keeps the untimed fills from running for minutes.
  b->Unit(benchmark::kMicrosecond)->Iterations(400);
}
BENCHMARK(BM_next)->Apply(ring_counts);
BENCHMARK(BM_floor_copy)->Apply(ring_counts);

}  // namespace
