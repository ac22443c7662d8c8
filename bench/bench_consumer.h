// What every recording benchmark starts from: the module loaded, one consumer
// that opened one CPU's device, and the probe argument of a system-call exit
// made from a task's registers.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/recorder.h"
#include "kernel/platform.h"
#include "kernel/sim/machine.h"
#include "kernel/usermem.h"
#include "module/consumer.h"
#include "module/module.h"
#include "module/tracepoints.h"
#include "schema/event_schema.h"

struct bench_consumer {
  task_struct* reader_task = nullptr;
  int fd = -1;
  capture_consumer* c = nullptr;
  cpu_ring* ring = nullptr;

  // The consumer asks for system-call exits only; callers set its mask.
  explicit bench_consumer(int cpu) {
    if (sim::insmod(g_zerka_module, "") != 0) std::abort();
    reader_task = sim::create_task(500, 500, "consumer");
    {
      sim::run_as as(reader_task, 0);
      fd = sim::user_open("/dev/zerka" + std::to_string(cpu));
    }
    if (fd < 0) std::abort();
    c = container_of(g_consumer_list.next.load(), capture_consumer, node);
    ring = per_cpu_ptr(c->ring_buffers, cpu);
    c->tracepoints_attached.store(1u << TP_SYS_EXIT);
  }
  ~bench_consumer() {
    sim::run_as as(reader_task, 0);
    sim::user_close(fd);
    sim::rmmod();
  }
  bench_consumer(const bench_consumer&) = delete;
  bench_consumer& operator=(const bench_consumer&) = delete;

  void want(long nr) { c->syscalls_mask[nr / 64].fetch_or(1ull << (nr % 64)); }
  // The consumer reads everything published.
  void drain() { smp_store_release(ring->info->tail, smp_load_acquire(ring->info->head)); }
};

// The exit of system call nr with result res and its first three arguments,
// in app's registers.
inline probe_data syscall_exit(task_struct* app, long nr, int64_t res, uint64_t a0, uint64_t a1, uint64_t a2) {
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

// The bytes of one real record of event type, as the recorder wrote them for
// app on cpu.
inline std::vector<uint8_t> recorded_bytes(bench_consumer& k, task_struct* app, int cpu, uint32_t type, uint32_t flags,
                                           uint64_t ts, probe_data d) {
  sim::run_as as(app, cpu);
  k.drain();
  const uint32_t h = k.ring->info->head;
  if (record_event_consumer(k.c, type, flags, ts, &d, TP_SYS_EXIT) != 1) std::abort();
  uint32_t len;
  std::memcpy(&len, k.ring->buffer + h + offsetof(event_header, len), 4);
  std::vector<uint8_t> rec;
  for (uint32_t i = 0; i < len; ++i) rec.push_back(static_cast<uint8_t>(k.ring->buffer[(h + i) % k.c->buffer_bytes_dim]));
  k.drain();
  return rec;
}

// The floor of a record: the ring steps every record takes (free space from
// head and tail, the bytes, the wrap copy, the release store of head) with
// the finished bytes and nothing else.
inline void floor_ring_steps(benchmark::State& state, bench_consumer& k, const std::vector<uint8_t>& rec) {
  ring_info* info = k.ring->info;
  char* buffer = k.ring->buffer;
  const uint64_t size = k.c->buffer_bytes_dim;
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
    k.drain();
  }
  state.SetItemsProcessed(state.iterations());
}
