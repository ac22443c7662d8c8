// One CPU's recorder and its consumer at the same time: the producer records
// read events of varying sizes through a small ring (wrapping thousands of
// times) while the consumer drains it through the mapping. Every record must
// arrive once, in order and intact, which holds only if head is published
// after the bytes and tail is honoured before they are overwritten. Both
// recording paths run: the fast entry of read, and the general path, taken
// in dropping mode (its window here keeps every event).
//
// Under ThreadSanitizer the consumer reads the ring through the kernel's own
// addresses (the record bytes, head and tail of the kernel's pages): the
// mapping's addresses are other virtual memory to the sanitizer, which would
// then see no pairing at all. There a plain store of head or load of tail in
// the recorder, or a plain load of head or store of tail in the consumer, is
// a reported race on the record bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "capture/recorder.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/usermem.h"
#include "kernel/usermem.h"
#include "module/tracepoints.h"
#include "reader/decode.h"
#include "tests/support/fixture.h"

namespace {

constexpr uint64_t RING = 16384;
constexpr uint64_t UBASE = 0x300000;
constexpr int CPU = 2;
constexpr int64_t EVENTS = 20000;

#if defined(__SANITIZE_THREAD__)
constexpr bool READ_KERNEL_ADDRESSES = true;
#elif defined(__has_feature)
constexpr bool READ_KERNEL_ADDRESSES = __has_feature(thread_sanitizer);
#else
constexpr bool READ_KERNEL_ADDRESSES = false;
#endif

struct path_case {
  const char* name;
  bool dropping;  // dropping mode on: the general path
};

class RingStress : public zt::module_test, public ::testing::WithParamInterface<path_case> {
 protected:
  zt::machine_options options() override {
    zt::machine_options o;
    o.params = "g_buffer_bytes_dim=16384";
    return o;
  }
};

TEST_P(RingStress, ConsumerSeesEveryRecordOnceInOrder) {
  zt::user cons(500);
  ASSERT_GE(cons.open(CPU), 0);
  ring_info* info = nullptr;
  const char* data = nullptr;
  ASSERT_EQ(cons.map_info(CPU, &info), 0);
  ASSERT_EQ(cons.map_data(CPU, RING, &data), 0);
  capture_consumer* c = zt::consumers().at(0);
  c->tracepoints_attached.store(1u << TP_SYS_EXIT);
  c->syscalls_mask[abi::NR_read / 64].fetch_or(1ull << (abi::NR_read % 64));
  c->snaplen.store(4096);
  if (GetParam().dropping) {
    c->sampling_interval.store(1000000000);  // ratio 1: the window is the whole second
    c->dropping_mode.store(1);
  }
  uint64_t view = 2 * RING;  // bytes readable from data on
  if (READ_KERNEL_ADDRESSES) {
    view = RING + RING_OVERFLOW_BYTES;
    // A record that wraps lies whole in the kernel's overflow area too, and
    // stays there until the writer comes round again, past this tail.
    info = per_cpu_ptr(c->ring_buffers, CPU)->info;
    data = per_cpu_ptr(c->ring_buffers, CPU)->buffer;
  }

  sim::user_memory mem;
  std::string pattern(3000, 0);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 13 + 1);
  mem.write(UBASE, pattern.data(), pattern.size());
  task_struct* app = sim::create_task(700, 700, "app");
  app->mm_space = &mem;

  std::atomic<bool> done{false};
  std::thread producer = sim::spawn(app, CPU, [&] {
    abi::pt_regs* r = task_pt_regs(app);
    for (int64_t i = 0; i < EVENTS; ++i) {
      const uint64_t size = 1 + static_cast<uint64_t>(i * 37 % 2500);
      *r = abi::pt_regs{};
      r->orig_x0 = static_cast<uint64_t>(i);  // the fd carries the sequence number
      r->regs[0] = size;
      r->regs[1] = UBASE;
      r->regs[2] = size;
      r->syscallno = static_cast<int32_t>(abi::NR_read);
      probe_data d{};
      d.kind = PROBE_SYSCALL;
      d.syscall.regs = r;
      d.syscall.nr = abi::NR_read;
      // A full ring drops the event; this producer tries again until it fits.
      while (record_event_consumer(c, 7, UF_USED, 1, &d, TP_SYS_EXIT) != 1) std::this_thread::yield();
    }
    done.store(true);
  });

  int64_t next = 0;
  bool ok = true;
  while (next < EVENTS && ok) {
    uint32_t tail = read_once(info->tail);
    const uint32_t head = smp_load_acquire(info->head);  // then the bytes it covers
    while (tail != head && ok) {
      reader::decoded_event ev;
      auto err = reader::decode_event(data + tail, view - tail, &ev);
      if (!err.ok()) {
        ADD_FAILURE() << "record " << next << ": " << reader::describe(err);
        ok = false;
        break;
      }
      const int64_t seq = ev.params[2].as_int();
      const std::string_view payload = ev.params[1].as_bytes();
      if (seq != next || payload.size() != static_cast<size_t>(1 + next * 37 % 2500) ||
          payload != std::string_view(pattern).substr(0, payload.size())) {
        ADD_FAILURE() << "record " << next << " arrived as " << seq << " with " << payload.size() << " bytes";
        ok = false;
        break;
      }
      ++next;
      tail = static_cast<uint32_t>((tail + ev.len) % RING);
    }
    smp_store_release(info->tail, tail);  // after the bytes were read
  }
  if (!ok) {
    // Let the producer finish: drain without checking.
    while (!done.load()) {
      smp_store_release(info->tail, smp_load_acquire(info->head));
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_EQ(next, EVENTS);
  EXPECT_EQ(per_cpu_ptr(c->ring_buffers, CPU)->nevents, static_cast<uint32_t>(EVENTS));
  app->mm_space = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Paths, RingStress,
                         ::testing::Values(path_case{"fast_entry", false}, path_case{"general_path", true}),
                         [](const ::testing::TestParamInfo<path_case>& i) { return std::string(i.param.name); });

}  // namespace
