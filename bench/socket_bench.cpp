// Cost of a recorded sendto exit through record_event_consumer: a 2000-byte
// HTTP request on a connected IPv4 socket with the dynamic snapshot length
// on, so the payload keeps its 2000 bytes after one socket lookup; against a
// floor, measured in the same run, that writes the same record's bytes into
// the same ring with the ring's free-space, wrap and commit steps alone.
// Report BM_record_sendto_http / BM_floor_sendto_http.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/recorder.h"
#include "capture/serializer.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/net.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "kernel/usermem.h"
#include "module/consumer.h"
#include "module/module.h"
#include "module/tracepoints.h"
#include "schema/event_codes.h"
#include "schema/event_schema.h"

namespace {

constexpr int CPU = 1;
constexpr uint64_t UBASE = 0x400000;
constexpr uint64_t TS = 1700000000ull * 1000000000ull;
constexpr uint32_t REQUEST = 2000;

struct socket_world {
  sim::machine machine;
  sim::kernel_objects objs;
  sim::net net;
  task_struct* app = nullptr;
  task_struct* reader_task = nullptr;
  int fd = -1;
  capture_consumer* c = nullptr;
  cpu_ring* ring = nullptr;

  socket_world() {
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
    c->syscalls_mask[abi::NR_sendto / 64].fetch_or(1ull << (abi::NR_sendto % 64));
    c->do_dynamic_snaplen.store(1);

    app = sim::create_task(700, 700, "curl");
    objs.setup_process(app, sim::process_def{});
    sim::socket_def d;
    d.local = sim::ip("10.0.0.2", 40000);
    d.remote = sim::ip("10.0.0.1", 8080);
    d.connected = true;
    sim::fd_install(app->files, 3, net.make(d));
    std::string request = "POST /api/v1/items HTTP/1.1\r\nHost: example\r\nContent-Length: 1950\r\n\r\n";
    request.resize(REQUEST, 'b');
    app->mm_space->write(UBASE, request.data(), request.size());
  }
  ~socket_world() {
    sim::run_as as(reader_task, 0);
    sim::user_close(fd);
    sim::rmmod();
  }

  probe_data sendto() {
    abi::pt_regs* r = task_pt_regs(app);
    *r = abi::pt_regs{};
    r->orig_x0 = 3;
    r->regs[0] = REQUEST;
    r->regs[1] = UBASE;
    r->regs[2] = REQUEST;
    r->syscallno = static_cast<int32_t>(abi::NR_sendto);
    probe_data d{};
    d.kind = PROBE_SYSCALL;
    d.syscall.regs = r;
    d.syscall.nr = abi::NR_sendto;
    return d;
  }
  void drain() { smp_store_release(ring->info->tail, smp_load_acquire(ring->info->head)); }
};

socket_world& world() {
  static socket_world* w = new socket_world();  // lives for the process, like the machine it holds
  return *w;
}

void BM_record_sendto_http(benchmark::State& state) {
  socket_world& w = world();
  probe_data d = w.sendto();
  sim::run_as as(w.app, CPU);
  for (auto _ : state) {
    benchmark::DoNotOptimize(record_event_consumer(w.c, EVT_SENDTO_X, UF_USED, TS, &d, TP_SYS_EXIT));
    w.drain();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_record_sendto_http);

// The bytes of one real record, as the recorder wrote them.
std::vector<uint8_t> recorded_bytes(socket_world& w) {
  probe_data d = w.sendto();
  sim::run_as as(w.app, CPU);
  w.drain();
  const uint32_t h = w.ring->info->head;
  if (record_event_consumer(w.c, EVT_SENDTO_X, UF_USED, TS, &d, TP_SYS_EXIT) != 1) std::abort();
  uint32_t len;
  std::memcpy(&len, w.ring->buffer + h + offsetof(event_header, len), 4);
  std::vector<uint8_t> rec;
  for (uint32_t i = 0; i < len; ++i) rec.push_back(static_cast<uint8_t>(w.ring->buffer[(h + i) % w.c->buffer_bytes_dim]));
  w.drain();
  return rec;
}

void BM_floor_sendto_http(benchmark::State& state) {
  socket_world& w = world();
  const std::vector<uint8_t> rec = recorded_bytes(w);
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
  state.counters["record_bytes"] = static_cast<double>(rec.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_floor_sendto_http);

}  // namespace
