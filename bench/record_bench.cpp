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
#include "bench/bench_consumer.h"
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
  bench_consumer cons{CPU};
  task_struct* app = nullptr;

  bench_world() {
    for (long nr : {300L, abi::NR_read}) cons.want(nr);
    app = sim::create_task(700, 700, "app");
    app->mm_space = &mem;
    std::string payload(80, 'p');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(' ' + i);
    mem.write(UBASE, payload.data(), payload.size());
  }
  ~bench_world() { app->mm_space = nullptr; }

  probe_data syscall(long nr, int64_t res, uint64_t a0, uint64_t a1, uint64_t a2) {
    return syscall_exit(app, nr, res, a0, a1, a2);
  }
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
    benchmark::DoNotOptimize(record_event_consumer(w.cons.c, 1, UF_DROPPING_DISCARD, TS, &d, TP_SYS_EXIT));
    w.cons.drain();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_record_generic);

static void BM_record_read_exit_80(benchmark::State& state) {
  bench_world& w = world();
  probe_data d = w.syscall(abi::NR_read, 80, 3, UBASE, 4096);
  sim::run_as as(w.app, CPU);
  for (auto _ : state) {
    benchmark::DoNotOptimize(record_event_consumer(w.cons.c, 7, UF_USED, TS, &d, TP_SYS_EXIT));
    w.cons.drain();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_record_read_exit_80);

static std::vector<uint8_t> recorded_bytes(bench_world& w, uint32_t type, uint32_t flags, probe_data d) {
  return recorded_bytes(w.cons, w.app, CPU, type, flags, TS, d);
}

// The same record's bytes written with the ring steps alone.
static void BM_floor_read_exit_80(benchmark::State& state) {
  bench_world& w = world();
  floor_ring_steps(state, w.cons, recorded_bytes(w, 7, UF_USED, w.syscall(abi::NR_read, 80, 3, UBASE, 4096)));
}
BENCHMARK(BM_floor_read_exit_80);

// The generic event's bytes written with the ring steps alone.
static void BM_floor_generic(benchmark::State& state) {
  bench_world& w = world();
  floor_ring_steps(state, w.cons, recorded_bytes(w, 1, UF_DROPPING_DISCARD, w.syscall(300, 0, 0, 0, 0)));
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
  cpu_ring* ring = w.cons.ring;
  ring_info* info = ring->info;
  char* buffer = ring->buffer;
  const uint64_t size = w.cons.c->buffer_bytes_dim;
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
    w.cons.drain();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_floor_work_read_exit_80);
