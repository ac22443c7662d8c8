// The recorder's fast entries against its general path: random events of the
// hot rows, recorded once through record_event_consumer and once, from the
// same saved state, through record_event_general, must leave identical ring
// bytes, ring_info pages, ring and consumer fields and log lines, and give
// the same result. The states are hostile on purpose: head and tail anywhere
// (beyond the ring too), nearly full rings and wraps, payloads in unmapped or
// non-resident pages, snapshot lengths 0 to 3000, pending drop notices,
// dropping mode, failed calls the consumer drops, nested entries, a CPU
// without ring and the hotplug notice, statistics lines due; user copies that
// fault in both modes (whole bytes, or only whole words).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture/recorder.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/usermem.h"
#include "kernel/usermem.h"
#include "module/tracepoints.h"
#include "schema/event_codes.h"
#include "schema/event_schema.h"
#include "tests/support/fixture.h"

namespace {

constexpr uint64_t RING = 16384;
constexpr uint64_t SEC = 1000000000ull;
constexpr uint64_t UBASE = 0x200000;
constexpr uint64_t PG = sim::user_memory::page_size;
constexpr int RING_CPUS = 3;  // CPU 3 is offline when the consumer opens: no ring

// Everything the recorder may change, for one consumer on a 4-CPU machine.
struct recorder_state {
  struct ring_copy {
    std::vector<char> buffer;  // ring area and overflow
    ring_info info;
    uint32_t nevents;
    uint64_t last_print_time;
    uint32_t preempt_count;
  };
  ring_copy rings[RING_CPUS];
  uint32_t is_dropping, need_e, need_x;
  int16_t hotplug_cpu;
  std::vector<std::string> log;
};

class FastEntry : public zt::module_test {
 protected:
  zt::machine_options options() override {
    zt::machine_options o;
    o.params = "g_buffer_bytes_dim=16384 verbose=1";
    o.offline_cpus = {3};
    return o;
  }

  void SetUp() override {
    zt::module_test::SetUp();
    cons = std::make_unique<zt::user>(500);
    cons->open_all();
    sim::set_cpu_online(3, true);  // came online after the consumer: no ring
    c = zt::consumers().at(0);
    app = sim::create_task(700, 700, "app");
    app->mm_space = &mem;
    other = sim::create_task(701, 700, "app-thread");
    sim::process_def def;
    def.total_vm = 5000;
    def.rss_anon = 300;
    def.rss_swap = 7;
    objs = std::make_unique<sim::kernel_objects>();
    objs->setup_process(other, def);

    // The payload area: readable pages, a page that is not resident and an
    // unmapped one after them.
    std::vector<uint8_t> bytes(4 * PG);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    mem.write(UBASE, bytes.data(), bytes.size());
    mem.set_resident(UBASE + 3 * PG, PG, false);
  }
  void TearDown() override {
    app->mm_space = nullptr;
    objs.reset();
    cons.reset();
    zt::module_test::TearDown();
  }

  cpu_ring* ring(int cpu) { return per_cpu_ptr(c->ring_buffers, cpu); }

  recorder_state save() {
    recorder_state s;
    for (int cpu = 0; cpu < RING_CPUS; ++cpu) {
      cpu_ring* r = ring(cpu);
      s.rings[cpu].buffer.assign(r->buffer, r->buffer + RING + RING_OVERFLOW_BYTES);
      std::memcpy(&s.rings[cpu].info, r->info, sizeof(ring_info));
      s.rings[cpu].nevents = r->nevents;
      s.rings[cpu].last_print_time = r->last_print_time;
      s.rings[cpu].preempt_count = r->preempt_count.load();
    }
    s.is_dropping = c->is_dropping.load();
    s.need_e = c->need_to_insert_drop_e.load();
    s.need_x = c->need_to_insert_drop_x.load();
    s.hotplug_cpu = c->hotplug_cpu.load();
    s.log = sim::log_texts();
    return s;
  }
  void restore(const recorder_state& s) {
    for (int cpu = 0; cpu < RING_CPUS; ++cpu) {
      cpu_ring* r = ring(cpu);
      std::memcpy(r->buffer, s.rings[cpu].buffer.data(), s.rings[cpu].buffer.size());
      std::memcpy(r->info, &s.rings[cpu].info, sizeof(ring_info));
      r->nevents = s.rings[cpu].nevents;
      r->last_print_time = s.rings[cpu].last_print_time;
      r->preempt_count.store(s.rings[cpu].preempt_count);
    }
    c->is_dropping.store(s.is_dropping);
    c->need_to_insert_drop_e.store(s.need_e);
    c->need_to_insert_drop_x.store(s.need_x);
    c->hotplug_cpu.store(s.hotplug_cpu);
    sim::clear_log();
  }
  static void expect_same(const recorder_state& a, const recorder_state& b) {
    for (int cpu = 0; cpu < RING_CPUS; ++cpu) {
      SCOPED_TRACE("ring of CPU " + std::to_string(cpu));
      EXPECT_EQ(0, std::memcmp(&a.rings[cpu].info, &b.rings[cpu].info, sizeof(ring_info))) << "ring_info";
      EXPECT_TRUE(a.rings[cpu].buffer == b.rings[cpu].buffer) << "ring bytes";
      EXPECT_EQ(a.rings[cpu].nevents, b.rings[cpu].nevents);
      EXPECT_EQ(a.rings[cpu].last_print_time, b.rings[cpu].last_print_time);
      EXPECT_EQ(a.rings[cpu].preempt_count, b.rings[cpu].preempt_count);
    }
    EXPECT_EQ(a.is_dropping, b.is_dropping);
    EXPECT_EQ(a.need_e, b.need_e);
    EXPECT_EQ(a.need_x, b.need_x);
    EXPECT_EQ(a.hotplug_cpu, b.hotplug_cpu);
    EXPECT_EQ(a.log, b.log);
  }

  std::unique_ptr<zt::user> cons;
  capture_consumer* c = nullptr;
  task_struct* app = nullptr;
  task_struct* other = nullptr;
  sim::user_memory mem;
  std::unique_ptr<sim::kernel_objects> objs;
};

// One random event and the state it meets.
struct event_case {
  uint32_t type;
  uint32_t flags;
  uint32_t tp;
  int cpu;
  uint64_t ts;
  probe_data data;
};

TEST_F(FastEntry, GivesTheGeneralPathsBytesResultsAndCounters) {
  std::mt19937_64 rng(20261221);
  auto pick = [&](uint64_t n) { return rng() % n; };
  auto chance = [&](unsigned percent) { return pick(100) < percent; };
  abi::pt_regs* regs = task_pt_regs(app);
  int published = 0, dropped = 0, plain_states = 0;

  for (int round = 0; round < 6000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Both modes of the faulting raw copy: whole bytes, or whole words only.
    sim::set_short_user_copies(round % 2 == 1);
    // The consumer's settings.
    c->tracepoints_attached.store(chance(95) ? 0x1ff : 0x1ff & ~(1u << TP_SYS_EXIT));
    for (auto& w : c->syscalls_mask) w.store(chance(97) ? ~0ull : 0);
    c->drop_failed.store(chance(20));
    c->snaplen.store(static_cast<uint32_t>(chance(30) ? pick(4) : pick(3001)));
    c->do_dynamic_snaplen.store(chance(5));
    const bool rare_consumer = chance(25);
    c->dropping_mode.store(rare_consumer && chance(40));
    c->sampling_ratio.store(static_cast<uint32_t>(1 + pick(4)));
    c->sampling_interval.store(static_cast<uint32_t>(chance(50) ? SEC : pick(SEC)));
    c->is_dropping.store(rare_consumer && chance(50));
    c->need_to_insert_drop_e.store(rare_consumer && chance(30));
    c->need_to_insert_drop_x.store(rare_consumer && chance(30));
    c->hotplug_cpu.store(rare_consumer && chance(30) ? 3 : -1);

    // The rings: head and tail anywhere, hostile or nearly full, counters
    // and the ring's own fields.
    for (int cpu = 0; cpu < RING_CPUS; ++cpu) {
      cpu_ring* r = ring(cpu);
      ring_info* i = r->info;
      uint32_t head = static_cast<uint32_t>(pick(RING));
      if (chance(15)) head = static_cast<uint32_t>(RING - 1 - pick(200));  // a record that wraps
      uint32_t tail;
      switch (pick(6)) {
        case 0: tail = static_cast<uint32_t>((head + 1 + pick(150)) % RING); break;  // nearly full
        case 1: tail = head; break;                                                  // empty
        case 2: tail = static_cast<uint32_t>(RING + pick(3)); break;                 // beyond the ring
        default: tail = static_cast<uint32_t>(pick(RING)); break;
      }
      if (chance(3)) head = chance(50) ? static_cast<uint32_t>(RING) : 0xffffffffu;
      i->head = head;
      i->tail = tail;
      i->n_evts = pick(1000);
      i->n_drops_buffer = pick(1000);
      i->n_drops_pf = pick(1000);
      i->n_context_switches = pick(1000);
      i->n_preemptions = pick(1000);
      r->nevents = static_cast<uint32_t>(pick(1000));
      r->preempt_count.store(chance(4) ? 1 : 0);
      for (size_t k = 0; k < RING + RING_OVERFLOW_BYTES; ++k) r->buffer[k] = static_cast<char>(k ^ round);
    }
    event_case e{};
    e.ts = 5000 * SEC + pick(4 * SEC);
    for (int cpu = 0; cpu < RING_CPUS; ++cpu) ring(cpu)->last_print_time = chance(10) ? 0 : e.ts - pick(SEC);
    e.cpu = chance(8) ? 3 : static_cast<int>(pick(RING_CPUS));

    // The event: a read with a payload anywhere, the generic event, or a
    // context switch.
    switch (pick(3)) {
      case 0: {
        e.type = EVT_READ_X;
        e.flags = UF_USED | (chance(10) ? uint32_t{UF_QUIET} : 0u);
        e.tp = TP_SYS_EXIT;
        int64_t res = chance(10) ? -static_cast<int64_t>(pick(40)) : static_cast<int64_t>(pick(3100));
        uint64_t buf = UBASE + pick(4 * PG);
        if (chance(5)) buf = 0;
        if (chance(5)) buf = UBASE + 4 * PG + pick(100);  // unmapped
        *regs = abi::pt_regs{};
        regs->orig_x0 = pick(20);
        regs->regs[0] = static_cast<uint64_t>(res);
        regs->regs[1] = buf;
        regs->regs[2] = pick(5000);
        e.data.kind = PROBE_SYSCALL;
        e.data.syscall.regs = regs;
        e.data.syscall.nr = abi::NR_read;
        break;
      }
      case 1:
        e.type = EVT_GENERIC_X;
        e.flags = UF_DROPPING_DISCARD;
        e.tp = TP_SYS_EXIT;
        *regs = abi::pt_regs{};
        regs->regs[0] = chance(20) ? static_cast<uint64_t>(-1) : 0;
        e.data.kind = PROBE_SYSCALL;
        e.data.syscall.regs = regs;
        e.data.syscall.nr = static_cast<int64_t>(chance(50) ? 300 : pick(512));
        break;
      default:
        e.type = EVT_SWITCH_E;
        e.flags = UF_DROPPING_DISCARD | UF_QUIET;
        e.tp = TP_SCHED_SWITCH;
        e.data.kind = PROBE_TASK_PAIR;
        e.data.task_pair.first = chance(5) ? nullptr : (chance(50) ? other : app);
        e.data.task_pair.second = chance(5) ? nullptr : sim::boot_task();
        break;
    }

    const bool plain = !rare_consumer && !c->do_dynamic_snaplen.load() && e.cpu != 3;
    plain_states += plain;

    sim::clear_log();
    const recorder_state before = save();
    probe_data d1 = e.data;
    int r1;
    {
      sim::run_as as(app, e.cpu);
      r1 = record_event_consumer(c, e.type, e.flags, e.ts, &d1, e.tp);
    }
    const recorder_state fast = save();
    restore(before);
    probe_data d2 = e.data;
    int r2;
    {
      sim::run_as as(app, e.cpu);
      r2 = record_event_general(c, e.type, e.flags, e.ts, &d2, e.tp);
    }
    const recorder_state general = save();
    ASSERT_EQ(r1, r2);
    expect_same(fast, general);
    if (::testing::Test::HasFailure()) return;
    (r1 ? published : dropped)++;
  }
  sim::set_short_user_copies(false);
  // The mix reaches both outcomes and mostly the states the fast entry keeps.
  EXPECT_GT(published, 1500);
  EXPECT_GT(dropped, 1000);
  EXPECT_GT(plain_states, 3000);
}

}  // namespace
