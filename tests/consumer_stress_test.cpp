// The consumer library reading while tasks on other CPUs keep writing: every
// event either reaches the reader intact and in order or is counted as a
// drop, and the reader's tail stores never let the writer overwrite a record
// that is still being read.
//
// It reads once through the simulated mappings and once through the kernel's
// own addresses of each ring (its info page and buffer, handed back by the
// port's mmap). The mappings are other virtual memory to ThreadSanitizer,
// which sees no pairing through them; through the kernel's addresses a plain
// load of head or store of tail in the library is a reported race on the
// record bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "kernel/sim/events.h"
#include "kernel/sim/machine.h"
#include "module/consumer.h"
#include "reader/consumer.h"
#include "reader/render.h"
#include "scenario/consumer_port.h"
#include "tests/support/fixture.h"

namespace {

constexpr int WRITERS = 3;
constexpr int PER_WRITER = 20000;

// The simulated device port, but each mapping's address handed back is the
// kernel's own: the ring's info page, or its buffer (the records that wrap
// lie whole in its overflow area, and these records are short).
class kernel_address_port {
 public:
  reader::device_port port() {
    reader::device_port p = sim_;
    p.ctx = this;
    p.open = [](void* ctx, const char* path) { return self(ctx)->open(path); };
    p.mmap = [](void* ctx, void** addr, size_t length, int prot, int fd, unsigned long offset) {
      return self(ctx)->mmap(addr, length, prot, fd, offset);
    };
    p.munmap = [](void* ctx, void* addr, size_t length) { return self(ctx)->munmap(addr, length); };
    return p;
  }

 private:
  static kernel_address_port* self(void* ctx) { return static_cast<kernel_address_port*>(ctx); }
  int open(const char* path) {
    const int fd = sim_.open(nullptr, path);
    if (fd >= 0) cpu_of_fd_[fd] = std::atoi(path + std::strlen(ZERKA_DEVICE_PATH_PREFIX));
    return fd;
  }
  int mmap(void** addr, size_t length, int prot, int fd, unsigned long offset) {
    void* mapped = nullptr;
    const int err = sim_.mmap(nullptr, &mapped, length, prot, fd, offset);
    if (err) return err;
    cpu_ring* ring = per_cpu_ptr(zt::consumers().at(0)->ring_buffers, cpu_of_fd_.at(fd));
    *addr = length == 2 * sim_.buffer_bytes(nullptr) ? static_cast<void*>(ring->buffer) : static_cast<void*>(ring->info);
    mapped_at_[*addr] = mapped;
    return 0;
  }
  int munmap(void* addr, size_t length) {
    void* mapped = mapped_at_.at(addr);
    mapped_at_.erase(addr);
    return sim_.munmap(nullptr, mapped, length);
  }

  reader::device_port sim_ = sim::consumer_port();
  std::map<int, int> cpu_of_fd_;
  std::map<void*, void*> mapped_at_;  // the kernel's address: the mapping's
};

class ConsumerStress : public ::testing::TestWithParam<bool> {};  // true: the kernel's addresses

TEST_P(ConsumerStress, ReadsWhileWritersFillTheRings) {
  zt::machine_options o;
  o.cpus = WRITERS + 1;
  o.params = "g_buffer_bytes_dim=16384";
  zt::loaded_machine lm(o);
  ASSERT_EQ(lm.load_result(), 0);
  task_struct* me = sim::create_task(500, 500, "zerka");
  std::vector<task_struct*> apps;
  for (int w = 0; w < WRITERS; ++w) apps.push_back(sim::create_task(100 + w, 100 + w, "app"));

  sim::run_as as(me, 0);
  kernel_address_port kernel_port;
  reader::consumer c(GetParam() ? kernel_port.port() : sim::consumer_port());
  ASSERT_EQ(c.open(), 0);
  std::bitset<512> set;
  set.set(abi::NR_read);
  ASSERT_EQ(c.set_syscalls(set), 0);
  ASSERT_EQ(c.set_tracepoints(0x2), 0);  // sys_exit

  // Each writer numbers its reads through the result (from an address with
  // nothing mapped, so the payload stays empty); the clock runs free.
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w)
    writers.push_back(sim::spawn(apps[w], w + 1, [&, w] {
      for (int i = 0; i < PER_WRITER; ++i) sim::do_syscall(apps[w], w + 1, abi::NR_read, {3, 0, 0}, i + 1);
      done.fetch_add(1);
    }));

  std::vector<int64_t> last(WRITERS + 1, -1);
  uint64_t got[WRITERS + 1] = {};
  std::string line;
  reader::read_item it;
  auto drain = [&] {
    while (c.next(&it)) {
      ASSERT_EQ(it.kind, reader::read_kind::event) << it.why;
      ASSERT_EQ(it.ev.tid, 100 + it.cpu - 1);
      // Records of one ring come in call order; drops only leave gaps.
      const int64_t n = it.ev.params[0].as_int();
      ASSERT_GT(n, last[it.cpu]);
      last[it.cpu] = n;
      line.clear();
      reader::append_text(line, it.ev, {.cpu = it.cpu});
      ASSERT_FALSE(line.empty());
      ++got[it.cpu];
    }
  };
  while (done.load() < WRITERS) {
    c.wait(1000000);
    drain();
  }
  for (auto& t : writers) t.join();
  drain();
  c.release();
  for (int cpu = 1; cpu <= WRITERS; ++cpu) {
    reader::ring_counters k = c.counters(cpu);
    EXPECT_EQ(k.n_evts, static_cast<uint64_t>(PER_WRITER)) << cpu;
    EXPECT_EQ(got[cpu] + k.n_drops_buffer, static_cast<uint64_t>(PER_WRITER)) << cpu;
    EXPECT_GT(got[cpu], 0u) << cpu;
  }
  c.close();
}

INSTANTIATE_TEST_SUITE_P(Reads, ConsumerStress, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "kernel_addresses" : "mappings";
                         });

}  // namespace
