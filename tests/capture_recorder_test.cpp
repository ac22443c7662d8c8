// The event recorder with the module loaded: records are written for a real
// consumer and read back through its double mapping, the way a consumer reads
// them; filters, sampling and drop notices, hotplug, the re-entrancy guard,
// free-space limits, wrapping, the outcomes of fillers and hostile head/tail.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture/recorder.h"
#include "kernel/sim/usermem.h"
#include "kernel/usermem.h"
#include "module/tracepoints.h"
#include "reader/decode.h"
#include "tests/support/fixture.h"

namespace {

// Drives record_event_consumer directly and checks what a consumer would find in its mapped ring.
// sys() puts a system call into the app task's registers, record() runs the recorder as that task
// on a chosen CPU, and drain() decodes what lies between tail and head and then frees it. Between
// these steps the tests write the consumer's settings and the shared ring_info by hand to bring
// about a given state. Tests that compare log lines or timestamps rely on the clock and the empty
// log that SetUp leaves behind.
constexpr uint64_t RING = 16384;
// Times are in nanoseconds, so offsets such as 100000000 in the tests are 0.1 s.
constexpr uint64_t SEC = 1000000000ull;
constexpr uint64_t T0 = 1000 * SEC;  // the clock when the rings are opened
constexpr uint64_t UBASE = 0x200000;
constexpr int APP_CPU = 1;

constexpr long NR_getuid = 174;
constexpr long NR_chdir = 49;
constexpr long NR_fcntl = 25;

// One published record, copied out of the mapping.
struct rec {
  uint16_t type;
  int64_t tid;
  uint64_t ts;
  uint32_t len;
  std::vector<std::string> params;  // raw bytes of each parameter
  // Parameter k as a number, from at most its first 8 bytes. Shorter values are zero-extended, so
  // a 4-byte field reads as unsigned and an empty one as 0; an 8-byte result such as -14 keeps its
  // sign. k must be below params.size().
  int64_t i(size_t k) const {
    int64_t v = 0;
    std::memcpy(&v, params[k].data(), std::min<size_t>(8, params[k].size()));
    return v;
  }
};

class Recorder : public zt::module_test {
 protected:
  zt::machine_options options() override {
    zt::machine_options o;
    // The ring size here has to equal RING, which the tests use for mapping and for wrap
    // arithmetic.
    o.params = "g_buffer_bytes_dim=16384 verbose=1";
    // With CPU 3 offline when the consumer opens, the consumer gets no ring there; the hotplug
    // tests later switch it on.
    o.offline_cpus = {3};
    return o;
  }

  void SetUp() override {
    zt::module_test::SetUp();
    // Comes before the rings are opened because a new ring takes its last_print_time from this
    // clock, and the statistics tests expect T0 there.
    sim::set_time(T0);
    cons = std::make_unique<zt::user>(500);
    cons->open_all();  // CPU 3 was offline: -ENODEV for it
    auto all = zt::consumers();
    ASSERT_EQ(all.size(), 1u);
    c = all[0];
    // Only CPUs 0 to 2 have entries in info and data, so drain() must not be called for CPU 3.
    for (int cpu = 0; cpu < 3; ++cpu) {
      ASSERT_EQ(cons->map_info(cpu, &info[cpu]), 0);
      ASSERT_EQ(cons->map_data(cpu, RING, &data[cpu]), 0);
    }
    // Sets the low nine tracepoint bits, so that hits are not turned away by this filter unless a
    // test clears a bit.
    c->tracepoints_attached.store(0x1ff);
    app = sim::create_task(700, 700, "app");
    app->mm_space = &mem;
    // Drops the lines logged during setup; some tests compare the whole log.
    sim::clear_log();
  }
  void TearDown() override {
    app->mm_space = nullptr;
    // Closes the consumer while the module is still loaded; the base class tears down after it.
    cons.reset();
    zt::module_test::TearDown();
  }

  // Opens one bit of the consumer's system-call mask: 174 is bit 46 of word 2. The number must be
  // below 512, where the mask ends.
  void allow(long nr) { c->syscalls_mask[nr / 64].fetch_or(1ull << (nr % 64)); }

  // A system-call probe_data on the app's registers: result, then arguments.
  probe_data sys(long nr, int64_t res, std::initializer_list<uint64_t> args = {}) {
    // There is one register set for the app task, so a later sys() also changes what an earlier
    // probe_data points to.
    abi::pt_regs* r = task_pt_regs(app);
    *r = abi::pt_regs{};
    int i = 0;
    for (uint64_t a : args) r->regs[i++] = a;
    // The first argument and the result share regs[0]. The argument has to be saved in orig_x0
    // before the next line overwrites it.
    r->orig_x0 = r->regs[0];
    r->regs[0] = static_cast<uint64_t>(res);
    r->syscallno = static_cast<int32_t>(nr);
    probe_data d{};
    d.kind = PROBE_SYSCALL;
    d.syscall.regs = r;
    d.syscall.nr = nr;
    // Opens the mask as a side effect. A test that wants the call filtered out must clear the bit
    // after sys(), not before.
    allow(nr);
    return d;
  }

  // Returns the recorder's result: 1 when a record for this hit was written, even if replaced by a
  // hotplug notice, and 0 when it was not. A drop notice written along the way does not make it 1.
  int record(uint32_t type, uint32_t flags, uint64_t ts, probe_data* d, uint32_t tp = TP_SYS_EXIT,
             int cpu = APP_CPU) {
    sim::run_as as(app, cpu);
    return record_event_consumer(c, type, flags, ts, d, tp);
  }
  int record_sys(uint32_t type, long nr, int64_t res, std::initializer_list<uint64_t> args = {},
                 uint64_t ts = T0 + 1, uint32_t flags = UF_USED) {
    probe_data d = sys(nr, res, args);
    return record(type, flags, ts, &d);
  }

  // Reads every published record of a CPU's ring as a consumer does, and
  // frees the space.
  std::vector<rec> drain(int cpu = APP_CPU) {
    std::vector<rec> out;
    ring_info* ri = info[cpu];
    uint32_t tail = ri->tail;
    // The acquire load pairs with the recorder's publishing of head, so the bytes of records
    // before it are visible. Head is read once, and anything published later waits for the next
    // drain.
    const uint32_t head = smp_load_acquire(ri->head);
    while (tail != head) {
      reader::decoded_event ev;
      // The limit reaches into the second mapping, so a record that crosses the ring's end can be
      // decoded as one contiguous piece.
      auto err = reader::decode_event(data[cpu] + tail, 2 * RING - tail, &ev);
      EXPECT_TRUE(err.ok()) << reader::describe(err);
      if (!err.ok()) break;
      rec r{ev.type, ev.tid, ev.ts, ev.len, {}};
      // Parameters are copied here, before the tail moves, since freed space may be overwritten.
      for (uint32_t k = 0; k < ev.nparams; ++k) r.params.emplace_back(ev.params[k].as_bytes());
      out.push_back(r);
      tail += ev.len;
      // One subtraction is enough because a record is shorter than the ring: 16344 + 100 = 16444
      // becomes 60.
      if (tail >= RING) tail -= RING;
    }
    // Release order keeps the reads above from moving past the point where the space is handed
    // back.
    smp_store_release(ri->tail, tail);
    return out;
  }

  // Formats a pointer as it appears in the expected log lines, which name the consumer by its
  // consumer_id.
  std::string ptr(const void* p) {
    char b[32];
    std::snprintf(b, sizeof b, "%p", p);
    return b;
  }

  std::unique_ptr<zt::user> cons;
  capture_consumer* c = nullptr;
  ring_info* info[3] = {};
  const char* data[3] = {};
  sim::user_memory mem;
  task_struct* app = nullptr;
};

TEST_F(Recorder, GenericFillersDecodeFromTheMapping) {
  mem.write_string(UBASE, "/tmp/work");
  std::string payload(1000, 'r');
  // A repeating alphabet instead of one letter, so that data copied from a wrong offset would not
  // match.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  mem.write(UBASE + 4096, payload.data(), payload.size());

  EXPECT_EQ(record_sys(1, 300, 0), 1);                     // unrouted: generic event
  EXPECT_EQ(record_sys(203, NR_getuid, 1000), 1);          // result alone
  EXPECT_EQ(record_sys(95, NR_chdir, 0, {UBASE}), 1);      // result, then the path
  EXPECT_EQ(record_sys(95, NR_chdir, -14, {UBASE + 64 * 4096}), 1);  // path unreadable
  EXPECT_EQ(record_sys(39, 204, 0), 1);                    // no parameters
  EXPECT_EQ(record_sys(7, abi::NR_read, 1000, {5, UBASE + 4096, 4096}), 1);
  EXPECT_EQ(record_sys(7, abi::NR_read, -11, {5, UBASE + 4096, 4096}), 1);

  auto r = drain();
  ASSERT_EQ(r.size(), 7u);
  for (const rec& x : r) {
    EXPECT_EQ(x.tid, 700);
    EXPECT_EQ(x.ts, T0 + 1);
  }
  EXPECT_EQ(r[0].type, 1);
  EXPECT_EQ(r[0].params, (std::vector<std::string>{std::string("\0\0", 2), std::string("\x2c\x01", 2)}));
  EXPECT_EQ(r[1].type, 203);
  EXPECT_EQ(r[1].params, (std::vector<std::string>{std::string("\xe8\x03\0\0", 4)}));
  EXPECT_EQ(r[2].i(0), 0);
  EXPECT_EQ(r[2].params[1], std::string("/tmp/work\0", 10));
  EXPECT_EQ(r[3].i(0), -14);
  EXPECT_EQ(r[3].params[1], "");
  EXPECT_EQ(r[4].type, 39);
  // An event without parameters has no length table: 26 bytes is the header alone.
  EXPECT_EQ(r[4].len, 26u);
  EXPECT_EQ(r[5].type, 7);
  EXPECT_EQ(r[5].i(0), 1000);
  EXPECT_EQ(r[5].params[1], payload.substr(0, 80)) << "cut at the snapshot length";
  EXPECT_EQ(r[5].i(2), 5);
  EXPECT_EQ(r[5].i(3), 4096);
  EXPECT_EQ(r[6].i(0), -11);
  // A failed read has no data to show, so the parameter is empty though the buffer is readable.
  EXPECT_EQ(r[6].params[1], "");
  EXPECT_EQ(info[APP_CPU]->n_evts, 7u);
  EXPECT_EQ(per_cpu_ptr(c->ring_buffers, APP_CPU)->nevents, 7u);
}

TEST_F(Recorder, ConsumerFiltersTurnEventsAwayBeforeTheRing) {
  probe_data d = sys(NR_getuid, -1);
  // Clears just the TP_SYS_EXIT bit. The filters are tried one at a time, with the previous one
  // opened again, so each zero has a single cause.
  c->tracepoints_attached.store(~(1u << TP_SYS_EXIT) & 0x1ff);
  EXPECT_EQ(record(203, UF_USED, T0 + 1, &d), 0) << "tracepoint not in the set";
  c->tracepoints_attached.store(0x1ff);
  // Has to follow sys(), which opened this bit.
  c->syscalls_mask[NR_getuid / 64].store(0);
  EXPECT_EQ(record(203, UF_USED, T0 + 1, &d), 0) << "system call not in the mask";
  allow(NR_getuid);
  c->drop_failed.store(1);
  EXPECT_EQ(record(203, UF_USED, T0 + 1, &d), 0) << "failed call with drop_failed";
  // A filtered hit does not even reach n_evts. That counter also covers events that found no room,
  // so it tells filtering apart from a full ring.
  EXPECT_EQ(info[APP_CPU]->n_evts, 0u);
  // Only exit events are dropped for failing: the same hit on sys_enter passes.
  EXPECT_EQ(record(203, UF_USED, T0 + 1, &d, TP_SYS_ENTER), 1);
  d.syscall.nr = 512;  // beyond the mask: never recorded
  EXPECT_EQ(record(203, UF_USED, T0 + 1, &d, TP_SYS_ENTER), 0);
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(Recorder, DroppingModeRules) {
  c->dropping_mode.store(1);
  // With ratio 1 no sampling window opens, which leaves the fixed rules of dropping mode: failed
  // close and bind calls, some fcntl commands and the discard flag. The exempt flag wins over the
  // discard flag.
  c->sampling_ratio.store(1);
  c->sampling_interval.store(SEC);
  struct tcase {
    const char* what;
    uint32_t type;
    long nr;
    int64_t res;
    uint64_t arg1;
    uint32_t flags;
    bool reaches_ring;
  } cases[] = {
      {"failed close", 5, abi::NR_close, -9, 0, UF_USED, false},
      {"close", 5, abi::NR_close, 0, 0, UF_USED, true},
      {"failed bind", 21, 200, -98, 0, UF_USED, false},
      {"fcntl F_GETFL", 151, NR_fcntl, 0, 3, UF_USED, false},
      {"fcntl F_DUPFD", 151, NR_fcntl, 4, 0, UF_USED, true},
      {"fcntl F_SETFD", 151, NR_fcntl, 0, 2, UF_USED, true},
      {"fcntl F_DUPFD_CLOEXEC", 151, NR_fcntl, 4, 1030, UF_USED, true},
      {"discarded lseek", 87, abi::NR_lseek, 0, 0, UF_USED | UF_DROPPING_DISCARD, false},
      {"exempt and discarded", 87, abi::NR_lseek, 0, 0, UF_SAMPLING_EXEMPT | UF_DROPPING_DISCARD, true},
      {"plain", 203, NR_getuid, 0, 0, UF_USED, true},
  };
  for (const tcase& t : cases) {
    // The change in n_evts shows whether the event got past the filters, so record()'s return
    // value is not needed.
    const uint64_t before = info[APP_CPU]->n_evts;
    // The table's arg1 goes in as the second argument, which for fcntl is the command.
    probe_data d = sys(t.nr, t.res, {3, t.arg1});
    record(t.type, t.flags, T0 + 1, &d);
    EXPECT_EQ(info[APP_CPU]->n_evts - before, t.reaches_ring ? 1u : 0u) << t.what;
  }
  EXPECT_EQ(c->is_dropping.load(), 0u) << "ratio 1 never opens a window";
}

TEST_F(Recorder, SamplingRatio2AcrossASecondBoundary) {
  c->dropping_mode.store(1);
  c->sampling_ratio.store(2);
  // Half of each second is kept. An event whose offset within its second lies past the interval is
  // sampled out: 0.1 s is kept, 0.6 s and 0.9 s are not, and 1.05 s is 0.05 s into the next second
  // and kept again.
  c->sampling_interval.store(SEC / 2);
  // A whole number of seconds, so the offsets added to it are the positions within the second.
  const uint64_t s = 1010 * SEC;
  EXPECT_EQ(record_sys(203, NR_getuid, 1, {}, s + 100000000), 1);
  EXPECT_EQ(record_sys(203, NR_getuid, 2, {}, s + 600000000), 0);  // opens the window
  EXPECT_EQ(c->is_dropping.load(), 1u);
  // The window is already open, so this hit adds no second enter notice.
  EXPECT_EQ(record_sys(203, NR_getuid, 3, {}, s + 900000000), 0);
  EXPECT_EQ(record_sys(203, NR_getuid, 4, {}, s + 600000000, UF_SAMPLING_EXEMPT), 1) << "exempt";
  EXPECT_EQ(c->is_dropping.load(), 1u) << "exempt events neither open nor close a window";
  EXPECT_EQ(record_sys(203, NR_getuid, 5, {}, s + SEC + 50000000), 1);  // closes it
  EXPECT_EQ(c->is_dropping.load(), 0u);

  auto r = drain();
  // Three events and two notices: the enter notice stands where the first event was sampled out,
  // the exit notice just before the event that closed the window.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].type, 203);
  EXPECT_EQ(r[1].type, 148);
  EXPECT_EQ(r[1].ts, s + 600000000);
  EXPECT_EQ(r[1].params, (std::vector<std::string>{std::string("\2\0\0\0", 4)})) << "the ratio";
  EXPECT_EQ(r[2].i(0), 4);
  EXPECT_EQ(r[3].type, 149);
  EXPECT_EQ(r[3].i(0), 2);
  EXPECT_EQ(r[4].type, 203);
  EXPECT_EQ(r[4].i(0), 5);
  // Both notices were written at once, so neither is left pending.
  EXPECT_EQ(c->need_to_insert_drop_e.load(), 0u);
  EXPECT_EQ(c->need_to_insert_drop_x.load(), 0u);
}

TEST_F(Recorder, DropNoticeThatDidNotFitIsInsertedBeforeTheNextEvent) {
  c->dropping_mode.store(1);
  c->sampling_ratio.store(2);
  c->sampling_interval.store(SEC / 2);
  const uint64_t s = 1020 * SEC;
  // Head is 0, so the free space is tail - head - 1 = 19, less than the 26 bytes of a header. The
  // notice itself is what fails to fit.
  info[APP_CPU]->tail = 20;  // free space 19: not even a header
  EXPECT_EQ(record_sys(203, NR_getuid, 1, {}, s + 700000000), 0);
  EXPECT_EQ(c->need_to_insert_drop_e.load(), 1u);
  // The one loss counted is the notice; the sampled-out event never asked for room.
  EXPECT_EQ(info[APP_CPU]->n_drops_buffer, 1u);
  info[APP_CPU]->tail = 0;  // the consumer caught up

  EXPECT_EQ(record_sys(203, NR_getuid, 2, {}, s + 800000000), 0);  // still sampled out
  EXPECT_EQ(c->need_to_insert_drop_e.load(), 0u);
  EXPECT_TRUE(sim::log_has("zerka: consumer:" + ptr(c->consumer_id) + " drop enter event delayed insert"));
  auto r = drain();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, 148);
  // The late notice carries the time of the event that triggered its insertion, not the time the
  // window opened.
  EXPECT_EQ(r[0].ts, s + 800000000);

  // A pending exit notice goes on whatever CPU the next event runs on.
  c->dropping_mode.store(0);
  // Set by hand. The flag belongs to the consumer and not to a ring, so the event on CPU 2 can
  // deliver it.
  c->need_to_insert_drop_x.store(1);
  probe_data d = sys(NR_getuid, 3);
  EXPECT_EQ(record(203, UF_USED | UF_QUIET, s + SEC, &d, TP_SYS_EXIT, 2), 1);
  EXPECT_EQ(c->need_to_insert_drop_x.load(), 0u);
  EXPECT_FALSE(sim::log_has("zerka: consumer:" + ptr(c->consumer_id) + " drop exit event delayed insert"))
      << "quiet events log nothing";
  r = drain(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].type, 149);
  EXPECT_EQ(r[1].type, 203);
}

TEST_F(Recorder, CpuWithoutARingTurnsCpu0EventsIntoHotplugNotices) {
  // CPU 3 comes up after the consumer opened its rings, so the consumer has none for it.
  sim::set_cpu_online(3, true);
  probe_data d = sys(NR_getuid, 1);
  // The hit is lost, but the consumer remembers the CPU number for later events on CPU 0.
  EXPECT_EQ(record(203, UF_USED, T0 + 1, &d, TP_SYS_EXIT, 3), 0);
  EXPECT_EQ(c->hotplug_cpu.load(), 3);
  EXPECT_EQ(record(203, UF_USED, T0 + 2, &d, TP_SYS_EXIT, 1), 1) << "other CPUs are unaffected";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(record(203, UF_USED, T0 + 3 + i, &d, TP_SYS_EXIT, 0), 1);
  }
  // The same d served the calls above, so building a notice inside it would spoil the next event.
  EXPECT_EQ(d.kind, PROBE_SYSCALL) << "the probe's data is left as it was";
  EXPECT_EQ(d.syscall.nr, NR_getuid);
  auto r = drain(0);
  ASSERT_EQ(r.size(), 2u) << "every later event on CPU 0 is replaced";
  for (const rec& x : r) {
    EXPECT_EQ(x.type, 244);
    // First the CPU number 3, then a zero, each in 4 bytes.
    EXPECT_EQ(x.params, (std::vector<std::string>{std::string("\3\0\0\0", 4), std::string(4, '\0')}));
  }
  EXPECT_EQ(drain(1).size(), 1u);
  // The hotplug filler reads its CPU number from a task field, yet a notice must not be counted as
  // a context switch.
  EXPECT_EQ(info[0]->n_context_switches, 0u);
}

// The recorder's own drop notices keep their types on CPU 0 after a hotplug:
// replaced, they would count as written while the window never shows its edges.
TEST_F(Recorder, HotplugNoticeNeverReplacesTheDropNotices) {
  sim::set_cpu_online(3, true);
  probe_data d = sys(NR_getuid, 1);
  EXPECT_EQ(record(203, UF_USED, T0 + 1, &d, TP_SYS_EXIT, 3), 0);
  ASSERT_EQ(c->hotplug_cpu.load(), 3);
  c->dropping_mode.store(1);
  c->sampling_ratio.store(2);
  c->sampling_interval.store(SEC / 2);
  const uint64_t s = 1030 * SEC;
  // At 0.7 s with an interval of 0.5 s the event opens the window. The enter notice goes out on
  // CPU 0 under its own type.
  EXPECT_EQ(record(203, UF_USED, s + 700000000, &d, TP_SYS_EXIT, 0), 0) << "sampled out";
  EXPECT_EQ(c->need_to_insert_drop_e.load(), 0u);
  // At 0.1 s into the next second the window closes: the exit notice is written first, then the
  // event, which becomes type 244.
  EXPECT_EQ(record(203, UF_USED, s + SEC + 100000000, &d, TP_SYS_EXIT, 0), 1);
  auto r = drain(0);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].type, 148);
  EXPECT_EQ(r[0].i(0), 2) << "the notice's own parameter: the ratio";
  EXPECT_EQ(r[1].type, 149);
  EXPECT_EQ(r[2].type, 244) << "the event itself is still replaced";
}

TEST_F(Recorder, NestedEntryOnTheSameCpuIsCountedAsPreemption) {
  cpu_ring* ring = per_cpu_ptr(c->ring_buffers, APP_CPU);
  // Stands in for an interrupted recorder without needing a real nested call.
  ring->preempt_count.store(1);  // a recorder is already running on this CPU
  EXPECT_EQ(record_sys(203, NR_getuid, 1), 0);
  EXPECT_EQ(info[APP_CPU]->n_preemptions, 1u);
  EXPECT_EQ(info[APP_CPU]->n_evts, 0u);
  // The nested entry must undo its own increment and leave the outer recorder's count. A count
  // that stayed too high would turn away later events on this ring.
  EXPECT_EQ(ring->preempt_count.load(), 1u);
  ring->preempt_count.store(0);
  EXPECT_EQ(record_sys(203, NR_getuid, 1), 1);
  EXPECT_EQ(ring->preempt_count.load(), 0u);
}

TEST_F(Recorder, FreeSpaceIsCheckedAgainstHeaderAndLengthTable) {
  ring_info* ri = info[APP_CPU];
  // With head at 0 the free space is tail - 1, and a record without parameters needs 26 bytes.
  ri->tail = 26;  // free 25
  EXPECT_EQ(record_sys(39, 204, 0), 0);
  // Counted as an event as well as a drop.
  EXPECT_EQ(ri->n_evts, 1u);
  EXPECT_EQ(ri->n_drops_buffer, 1u);
  ri->tail = 27;  // free 26: exactly a bare record, one byte stays free
  EXPECT_EQ(record_sys(39, 204, 0), 1);
  // Head stops one byte short of tail. If they met, a full ring would look empty.
  EXPECT_EQ(ri->head, 26u);
  EXPECT_EQ(ri->n_drops_buffer, 1u);
}

// The early check passes here and the filler runs out of room instead. Type 301 has two
// parameters: 26 header bytes, 4 for the length table, and 7 left for a result of 8. Type 203 has
// a 4-byte result, so 3 are left.
TEST_F(Recorder, FullRingInsideTheFillerCountsByCategory) {
  ring_info* ri = info[APP_CPU];
  struct tcase {
    uint32_t type;
    uint32_t free;  // header and length table fit, the first value does not
    // The counter that must rise along with n_drops_buffer, or null for an event without a
    // category of its own.
    uint64_t ring_info::*category;
  } cases[] = {
      {301, 26 + 4 + 7, &ring_info::n_drops_buffer_dir_file_exit},
      {175, 26 + 6 + 7, &ring_info::n_drops_buffer_dir_file_exit},
      {275, 26 + 2 + 7, &ring_info::n_drops_buffer_other_interest_exit},
      {203, 26 + 2 + 3, nullptr},
  };
  uint64_t drops = 0;
  for (const tcase& t : cases) {
    ri->head = 0;
    // The extra byte is the one that always stays unused: head 0 and tail free + 1 give exactly
    // t.free.
    ri->tail = t.free + 1;
    // Read anew for each case, since types 301 and 175 share one counter.
    const uint64_t cat = t.category ? ri->*t.category : 0;
    EXPECT_EQ(record_sys(t.type, 100, 0, {UBASE, UBASE}), 0) << t.type;
    EXPECT_EQ(ri->n_drops_buffer, ++drops);
    if (t.category) {
      EXPECT_EQ(ri->*t.category, cat + 1) << t.type;
    }
    EXPECT_EQ(ri->head, 0u) << "nothing published";
  }
  EXPECT_EQ(ri->n_drops_pf, 0u);
}

TEST_F(Recorder, RecordWrapsThroughTheOverflowArea) {
  std::string payload(46, 'w');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('A' + i);
  mem.write(UBASE, payload.data(), payload.size());
  // Equal head and tail make an empty ring, here placed 40 bytes before the end.
  info[APP_CPU]->head = RING - 40;
  info[APP_CPU]->tail = RING - 40;
  // 26 + 8 + 8 + 46 + 8 + 4 = 100 bytes at size - 40.
  EXPECT_EQ(record_sys(7, abi::NR_read, 46, {3, UBASE, 46}), 1);
  // 16344 + 100 - 16384 = 60: head is stored already wrapped.
  EXPECT_EQ(info[APP_CPU]->head, 60u);
  auto r = drain();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].len, 100u);
  EXPECT_EQ(r[0].params[1], payload);
  // The first 60 bytes of the ring hold the record's end.
  EXPECT_EQ(std::memcmp(data[APP_CPU], data[APP_CPU] + RING, 60), 0);
  // The size argument, 46 or 0x2e, is the last 4 bytes of the record and ends up at ring offsets
  // 56 to 59.
  EXPECT_EQ(std::memcmp(data[APP_CPU] + 60 - 4, "\x2e\0\0\0", 4), 0) << "size is the last field";
}

TEST_F(Recorder, FillerOutcomesWithoutAFiller) {
  // Event 11, an old row no filler writes, has one parameter.
  EXPECT_EQ(record_sys(11, 100, 0), 0);
  EXPECT_TRUE(sim::log_has("zerka: corrupted filler for event type 11: NULL callback"));
  // The record is rejected because the number of parameters written, 0, differs from the 1 the
  // event declares; the loss goes into n_drops_buffer.
  EXPECT_TRUE(sim::log_has("zerka: corrupted filler for event type 11 (added 0 args, should have added 1)"));
  EXPECT_EQ(info[APP_CPU]->n_drops_buffer, 1u);
  // Without parameters, a missing filler still gives a record.
  EXPECT_EQ(record_sys(38, 204, 0), 1);
  EXPECT_TRUE(sim::log_has("zerka: corrupted filler for event type 38: NULL callback"));
  auto r = drain();
  // Type 38 declares no parameters, so 0 written is correct and the record is published despite
  // the missing callback.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, 38);
}

// A flood of one event without filler: its two lines pass in bursts of 10
// per 5 s, the loss of every hit is still counted.
TEST_F(Recorder, NullFillerLinesAreRateLimited) {
  const std::string null_line = "zerka: corrupted filler for event type 11: NULL callback";
  const std::string args_line = "zerka: corrupted filler for event type 11 (added 0 args, should have added 1)";
  // Counts exact matches, so a changed wording shows up as 0.
  auto count = [](const std::string& text) {
    size_t n = 0;
    for (const auto& l : sim::log_texts()) n += l == text;
    return n;
  };
  for (int i = 0; i < 25; ++i) EXPECT_EQ(record_sys(11, 100, 0), 0);
  EXPECT_EQ(info[APP_CPU]->n_drops_buffer, 25u);
  EXPECT_EQ(count(null_line), 10u);
  EXPECT_EQ(count(args_line), 10u);
  // Ten of each line and nothing else: the events are stamped T0 + 1, too early for a statistics
  // line.
  EXPECT_EQ(sim::log_texts().size(), 20u);

  sim::clear_log();
  // Moves the clock but not the event timestamps, which stay at T0 + 1. The limiter goes by the
  // clock.
  sim::advance_time(5 * SEC);
  EXPECT_EQ(record_sys(11, 100, 0), 0);
  // 25 hits less the 10 that logged leaves 15. The figure counts hits and not lines, and is
  // reported ahead of the new pair.
  EXPECT_EQ(sim::log_texts(),
            (std::vector<std::string>{"record_event_consumer: 15 callbacks suppressed", null_line, args_line}));
  EXPECT_EQ(info[APP_CPU]->n_drops_buffer, 26u);
}

TEST_F(Recorder, ContextSwitchesAreCountedForTaskPairs) {
  probe_data d{};
  d.kind = PROBE_TASK_PAIR;
  d.task_pair.first = app;
  d.task_pair.second = app;
  record(152, UF_DROPPING_DISCARD | UF_QUIET, T0 + 1, &d, TP_SCHED_SWITCH);
  d.task_pair.first = nullptr;
  // Without a first task the hit is not counted as a switch, so the total stays at 1.
  record(152, UF_DROPPING_DISCARD | UF_QUIET, T0 + 1, &d, TP_SCHED_SWITCH);
  EXPECT_EQ(info[APP_CPU]->n_context_switches, 1u);
}

TEST_F(Recorder, HostileHeadOrTailNeverMovesTheWrite) {
  ring_info* ri = info[APP_CPU];
  // Kept to prove afterwards that none of the rejected hits touched the ring's bytes.
  std::vector<char> before(data[APP_CPU], data[APP_CPU] + RING);
  // Valid positions are 0 to RING - 1, and every pair here has at least one value outside. The
  // last two are equal, so a bare head == tail test would take them for an empty ring.
  struct tcase {
    uint32_t head, tail;
  } cases[] = {{RING, 0}, {0, RING}, {0xffffffff, 5}, {7, 0xffffffff}, {RING + 1, RING + 1}, {RING, RING}};
  uint64_t drops = 0;
  for (const tcase& t : cases) {
    ri->head = t.head;
    ri->tail = t.tail;
    EXPECT_EQ(record_sys(203, NR_getuid, 1), 0) << t.head << " " << t.tail;
    EXPECT_EQ(ri->n_drops_buffer, ++drops) << "counted as a full ring";
    // A bad head is left as it was found, not repaired.
    EXPECT_EQ(ri->head, t.head);
  }
  EXPECT_EQ(std::memcmp(before.data(), data[APP_CPU], RING), 0) << "no byte of the ring was written";

  // Any pair inside the ring: records land between them, whatever they are.
  std::string payload(3000, 'x');
  mem.write(UBASE, payload.data(), payload.size());
  // The fixed seed gives the same positions on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    ri->head = rng() % RING;
    ri->tail = rng() % RING;
    // A varying snapshot length varies the record size, so both fitting and non-fitting records
    // can occur.
    c->snaplen.store(rng() % 3000);
    const uint32_t h = ri->head, t = ri->tail;
    // One byte stays unused in both cases. Equal positions take the second form and give RING - 1,
    // an empty ring.
    const uint64_t free = h < t ? t - h - 1 : RING + t - h - 1;
    if (record_sys(7, abi::NR_read, 3000, {1, UBASE, 3000}) == 1) {
      // The length follows from how far head moved, modulo the ring: from 16344 to 60 is 100.
      const uint32_t len = static_cast<uint32_t>((ri->head + RING - h) % RING);
      EXPECT_LE(len, free) << h << " " << t;
      reader::decoded_event ev;
      // Decoding gets exactly len bytes, so a record that claims more than head was moved by would
      // fail.
      EXPECT_TRUE(reader::decode_event(data[APP_CPU] + h, len, &ev).ok());
    }
  }
}

TEST_F(Recorder, StatisticsLineAboutOnceASecond) {
  const std::string line = "zerka: consumer:" + ptr(c->consumer_id) +
                           " CPU:1, use:0%, ev:1, dr_buf:0, dr_buf_clone_fork_x:0, dr_buf_execve_x:0, "
                           "dr_buf_connect_e:0, dr_buf_connect_x:0, dr_buf_open_e:0, dr_buf_open_x:0, "
                           "dr_buf_dir_file_x:0, dr_buf_other_x:0, dr_buf_close_exit:0, dr_buf_proc_exit:0, "
                           "dr_pf:0, pr:0, cs:0";
  cpu_ring* ring = per_cpu_ptr(c->ring_buffers, APP_CPU);
  // Set from the clock when the ring was opened.
  EXPECT_EQ(ring->last_print_time, T0);
  EXPECT_EQ(record_sys(39, 204, 0, {}, T0 + SEC), 1);
  EXPECT_TRUE(sim::log_texts().empty()) << "not more than a second yet";
  EXPECT_EQ(record_sys(39, 204, 0, {}, T0 + 2 * SEC, UF_QUIET), 1);
  EXPECT_TRUE(sim::log_texts().empty()) << "quiet events never log it";
  // A quiet event does not use up the line either: the next normal event at the same time still
  // logs it.
  EXPECT_EQ(ring->last_print_time, T0);
  // Makes the expected text exact. The event that logs the line is already counted in it, hence
  // ev:1.
  info[APP_CPU]->n_evts = 0;
  EXPECT_EQ(record_sys(39, 204, 0, {}, T0 + 2 * SEC), 1);
  EXPECT_EQ(sim::log_texts(), std::vector<std::string>{line});
  EXPECT_EQ(ring->last_print_time, T0 + 2 * SEC);
  // Exactly one second after the last line, which is not yet more than a second.
  EXPECT_EQ(record_sys(39, 204, 0, {}, T0 + 3 * SEC), 1);
  EXPECT_EQ(sim::log_texts().size(), 1u);
}

// The line is due more than a second after the last one; an event stamped at
// or before the last line (the same clock reading, or a timestamp taken before
// a nested entry logged) is not a second later.
TEST_F(Recorder, StatisticsThrottleAroundTheLastLine) {
  cpu_ring* ring = per_cpu_ptr(c->ring_buffers, APP_CPU);
  // The earlier timestamp matters because the times are unsigned: (T0 - 5) - T0 wraps to a huge
  // number, which a plain subtraction would take for far more than a second. The last two cases
  // fix the exact point at which a line is logged.
  const struct {
    const char* what;
    uint64_t ts;
    bool logs;
  } cases[] = {
      {"same reading", T0, false},
      {"earlier", T0 - 5, false},
      {"a second and 1 ns later", T0 + SEC + 1, false},
      {"a second and 2 ns later", T0 + SEC + 2, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    // Set back for every case, since a case that logs moves it to its own timestamp.
    ring->last_print_time = T0;
    sim::clear_log();
    EXPECT_EQ(record_sys(39, 204, 0, {}, t.ts), 1);
    EXPECT_EQ(sim::log_texts().size(), t.logs ? 1u : 0u);
    EXPECT_EQ(ring->last_print_time, t.logs ? t.ts : T0);
  }
}

TEST_F(Recorder, EveryConsumerGetsTheEvent) {
  zt::user second(501);
  ASSERT_GE(second.open(APP_CPU), 0);
  auto all = zt::consumers();
  ASSERT_EQ(all.size(), 2u);
  // Filters are per consumer, and sys() opens the mask only for the fixture's own, so both sets
  // are opened here.
  for (capture_consumer* k : all) {
    k->tracepoints_attached.store(0x1ff);
    k->syscalls_mask[NR_getuid / 64].fetch_or(1ull << (NR_getuid % 64));
  }
  probe_data d = sys(NR_getuid, 42);
  {
    sim::run_as as(app, APP_CPU);
    record_for_all_consumers(203, UF_USED, T0 + 5, &d, TP_SYS_EXIT);
  }
  for (capture_consumer* k : all) {
    ring_info* ri = per_cpu_ptr(k->ring_buffers, APP_CPU)->info;
    EXPECT_EQ(ri->n_evts, 1u);
    // Header, one 2-byte length and a 4-byte result make 32. Each ring holds its own full copy of
    // the record.
    EXPECT_EQ(ri->head, 26u + 2 + 4);
  }
}

// The siginfo fields overlap for different kinds of signal, so the sender's pid may be read only
// for certain pairs of signal and code. Signal 15, for example, names its sender with code 0 or -1
// but not with code 1.
TEST_F(Recorder, SignalSenderIsNamedOnlyForSignalsThatCarryOne) {
  struct tcase {
    uint32_t sig;
    bool with_info;
    int32_t code;
    // 0 means that no sender is reported.
    int64_t want_spid;
  } cases[] = {
      {9, true, 0, 4321},  {17, true, 1, 4321},  {32, true, 5, 4321}, {64, true, -6, 4321},
      {15, true, 0, 4321}, {15, true, -1, 4321}, {15, true, 1, 0},    {1, true, 0, 4321},
      {2, true, 128, 0},   {3, true, -60, 4321}, {20, true, 0, 4321}, {11, true, 0, 0},
      {10, true, -1, 0},   {9, false, 0, 0},     {65, true, 0, 0},
  };
  for (const tcase& t : cases) {
    abi::kernel_siginfo si{};
    si.signo = static_cast<int32_t>(t.sig);
    si.code = t.code;
    // The same pid in every case, so a reported 0 comes from the filler's choice and not from a
    // missing value.
    si.pid = 4321;
    probe_data d{};
    d.kind = PROBE_SIGNAL;
    d.signal.sig = t.sig;
    d.signal.info_ptr = t.with_info ? &si : nullptr;
    ASSERT_EQ(record(232, UF_USED | UF_DROPPING_DISCARD, T0 + 1, &d, TP_SIGNAL_DELIVER), 1);
    // Emptied in each round, so r[0] belongs to the current case.
    auto r = drain();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].i(0), t.want_spid) << "signal " << t.sig << " code " << t.code;
    EXPECT_EQ(r[0].i(1), 700) << "the receiving thread";
    EXPECT_EQ(static_cast<uint8_t>(r[0].params[2][0]), static_cast<uint8_t>(t.sig));
  }
}

}  // namespace
