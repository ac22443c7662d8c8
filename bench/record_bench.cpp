// Cost of one recorded event through record_event_consumer, against floors
// measured in the same run: the plain floor writes a record of the same bytes
// into the same ring with the same free-space, wrap and commit steps but no
// schema and no filler; the work floor of the read adds what every recorded
// read must do (guard, counters, the two user copies of its payload). The
// consumer drains the ring after every event, so no run measures a full ring.
// Report each as a ratio: BM_record_read_exit_80 / BM_floor_read_exit_80,
// BM_record_read_exit_80 / BM_floor_work_read_exit_80,
// BM_record_generic / BM_floor_generic.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/recorder.h"
#include "capture/serializer.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/usermem.h"
#include "kernel/usermem.h"
#include "module/consumer.h"
#include "module/module.h"
#include "module/tracepoints.h"
#include "schema/event_schema.h"

namespace {

constexpr int CPU = 1;
constexpr uint64_t UBASE = 0x400000;
constexpr uint64_t TS = 1700000000ull * 1000000000ull;

// A machine with the module loaded and one consumer that opened CPU 1's
// device, and a task whose read of 80 bytes is recorded.
struct bench_world {
  sim::machine machine;
  sim::user_memory mem;
  task_struct* app = nullptr;
  task_struct* reader_task = nullptr;
  int fd = -1;
  capture_consumer* c = nullptr;
  cpu_ring* ring = nullptr;

  bench_world() {
    if (sim::insmod(g_zerka_module, "") != 0) std::abort();
    reader_task = sim::create_task(500, 500, "consumer");
    {
      sim::run_as as(reader_task, 0);
      fd = sim::user_open("/dev/zerka" + std::to_string(CPU));
    }
    if (fd < 0) std::abort();
    c = container_of(g_consumer_list.next.load(), capture_consumer, node);
    ring = per_cpu_ptr(c->ring_buffers, CPU);
    c->tracepoints_attached.store(1u << TP_SYS_EXIT);
    for (long nr : {300L, abi::NR_read}) c->syscalls_mask[nr / 64].fetch_or(1ull << (nr % 64));

    app = sim::create_task(700, 700, "app");
    app->mm_space = &mem;
    std::string payload(80, 'p');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(' ' + i);
    mem.write(UBASE, payload.data(), payload.size());
  }
  ~bench_world() {
    app->mm_space = nullptr;
    sim::run_as as(reader_task, 0);
    sim::user_close(fd);
    sim::rmmod();
  }

  probe_data syscall(long nr, int64_t res, uint64_t a0, uint64_t a1, uint64_t a2) {
    abi::pt_regs* r = task_pt_regs(app);
    *r = abi::pt_regs{};
    r->orig_x0 = a0;
    r->regs[0] = static_cast<uint64_t>(res);
    r->regs[1] = a1;
    r->regs[2] = a2;
    r->syscallno = static_cast<int32_t>(nr);
    probe_data d{};
    d.kind = PROBE_SYSCALL;
    d.syscall.regs = r;
    d.syscall.nr = nr;
    return d;
  }
  // The consumer reads everything published.
  void drain() { smp_store_release(ring->info->tail, smp_load_acquire(ring->info->head)); }
};

}  // namespace

static bench_world& world() {
  static bench_world w;
  return w;
}

static void BM_record_generic(benchmark::State& state) {
  bench_world& w = world();
  probe_data d = w.syscall(300, 0, 0, 0, 0);
  sim::run_as as(w.app, CPU);
  for (auto _ : state) {
    benchmark::DoNotOptimize(record_event_consumer(w.c, 1, UF_DROPPING_DISCARD, TS, &d, TP_SYS_EXIT));
    w.drain();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_record_generic);

static void BM_record_read_exit_80(benchmark::State& state) {
  bench_world& w = world();
  probe_data d = w.syscall(abi::NR_read, 80, 3, UBASE, 4096);
  sim::run_as as(w.app, CPU);
  for (auto _ : state) {
    benchmark::DoNotOptimize(record_event_consumer(w.c, 7, UF_USED, TS, &d, TP_SYS_EXIT));
    w.drain();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_record_read_exit_80);

// The bytes of one real record of event type, as the recorder wrote them.
static std::vector<uint8_t> recorded_bytes(bench_world& w, uint32_t type, uint32_t flags, probe_data d) {
  sim::run_as as(w.app, CPU);
  w.drain();
  const uint32_t h = w.ring->info->head;
  if (record_event_consumer(w.c, type, flags, TS, &d, TP_SYS_EXIT) != 1) std::abort();
  uint32_t len;
  std::memcpy(&len, w.ring->buffer + h + offsetof(event_header, len), 4);
  std::vector<uint8_t> rec;
  for (uint32_t i = 0; i < len; ++i) rec.push_back(static_cast<uint8_t>(w.ring->buffer[(h + i) % w.c->buffer_bytes_dim]));
  w.drain();
  return rec;
}

// The ring steps every record takes: free space from head and tail, the
// bytes, the wrap copy, the release store of head.
static void floor_ring_steps(benchmark::State& state, bench_world& w, const std::vector<uint8_t>& rec) {
  ring_info* info = w.ring->info;
  char* buffer = w.ring->buffer;
  const uint64_t size = w.c->buffer_bytes_dim;
  for (auto _ : state) {
    const uint32_t head = read_once(info->head);
    const uint32_t tail = smp_load_acquire(info->tail);
    uint64_t free_space = 0;
    if (head < size && tail < size) free_space = head < tail ? tail - head - 1 : size + tail - head - 1;
    if (free_space >= rec.size()) {
      std::memcpy(buffer + head, rec.data(), rec.size());
      uint64_t next = head + rec.size();
      if (next >= size) {
        std::memmove(buffer, buffer + size, next - size);
        next -= size;
      }
      smp_store_release(info->head, static_cast<uint32_t>(next));
    }
    benchmark::ClobberMemory();
    w.drain();
  }
  state.SetItemsProcessed(state.iterations());
}

// The same record's bytes written with the ring steps alone.
static void BM_floor_read_exit_80(benchmark::State& state) {
  bench_world& w = world();
  floor_ring_steps(state, w, recorded_bytes(w, 7, UF_USED, w.syscall(abi::NR_read, 80, 3, UBASE, 4096)));
}
BENCHMARK(BM_floor_read_exit_80);

// The generic event's bytes written with the ring steps alone.
static void BM_floor_generic(benchmark::State& state) {
  bench_world& w = world();
  floor_ring_steps(state, w, recorded_bytes(w, 1, UF_DROPPING_DISCARD, w.syscall(300, 0, 0, 0, 0)));
}
BENCHMARK(BM_floor_generic);

// The plain floor plus the work every recorded read must do: the re-entry
// guard, the event and drop counters of the ring, and the payload read from
// the task's memory in the two user copies (its first 16 bytes, then the
// rest) through the platform.
static void BM_floor_work_read_exit_80(benchmark::State& state) {
  bench_world& w = world();
  const std::vector<uint8_t> rec = recorded_bytes(w, 7, UF_USED, w.syscall(abi::NR_read, 80, 3, UBASE, 4096));
  constexpr uint32_t payload = 80;
  const uint32_t payload_off = EVENT_HEADER_SIZE + 2 * 4 + 8;  // header, lengths, res
  sim::run_as as(w.app, CPU);
  cpu_ring* ring = w.ring;
  ring_info* info = ring->info;
  char* buffer = ring->buffer;
  const uint64_t size = w.c->buffer_bytes_dim;
  for (auto _ : state) {
    if (ring->preempt_count.fetch_add(1, std::memory_order_acquire) == 0) {
      write_once(info->n_evts, read_once(info->n_evts) + 1);
      const uint32_t head = read_once(info->head);
      const uint32_t tail = smp_load_acquire(info->tail);
      uint64_t free_space = 0;
      if (head < size && tail < size) free_space = head < tail ? tail - head - 1 : size + tail - head - 1;
      if (free_space >= rec.size()) {
        uint8_t* dst = reinterpret_cast<uint8_t*>(buffer + head);
        std::memcpy(dst, rec.data(), payload_off);
        if (ppm_copy_from_user(dst + payload_off, UBASE, 16) != 0 ||
            ppm_copy_from_user(dst + payload_off + 16, UBASE + 16, payload - 16) != 0)
          std::abort();
        std::memcpy(dst + payload_off + payload, rec.data() + payload_off + payload, rec.size() - payload_off - payload);
        uint64_t next = head + rec.size();
        if (next >= size) {
          std::memmove(buffer, buffer + size, next - size);
          next -= size;
        }
        smp_store_release(info->head, static_cast<uint32_t>(next));
      } else {
        write_once(info->n_drops_buffer, read_once(info->n_drops_buffer) + 1);
      }
    } else {
      write_once(info->n_preemptions, read_once(info->n_preemptions) + 1);
    }
    ring->preempt_count.fetch_sub(1, std::memory_order_release);
    benchmark::ClobberMemory();
    w.drain();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_floor_work_read_exit_80);
