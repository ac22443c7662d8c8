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
#include "bench/bench_consumer.h"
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
  bench_consumer cons{CPU};
  task_struct* app = nullptr;

  socket_world() {
    cons.want(abi::NR_sendto);
    cons.c->do_dynamic_snaplen.store(1);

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
  probe_data sendto() { return syscall_exit(app, abi::NR_sendto, REQUEST, 3, UBASE, REQUEST); }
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
    benchmark::DoNotOptimize(record_event_consumer(w.cons.c, EVT_SENDTO_X, UF_USED, TS, &d, TP_SYS_EXIT));
    w.cons.drain();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_record_sendto_http);

void BM_floor_sendto_http(benchmark::State& state) {
  socket_world& w = world();
  const std::vector<uint8_t> rec = recorded_bytes(w.cons, w.app, CPU, EVT_SENDTO_X, UF_USED, TS, w.sendto());
  floor_ring_steps(state, w.cons, rec);
  state.counters["record_bytes"] = static_cast<double>(rec.size());
}
BENCHMARK(BM_floor_sendto_http);

}  // namespace
