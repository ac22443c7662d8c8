// Consumers and their rings: creation on first open, the consumer limit,
// double opens, CPUs without a ring, settings reset, allocation failures,
// every mmap rule, the double mapping read in place, and the last close
// freeing everything.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/sim/machine.h"
#include "module/consumer.h"
#include "module/module.h"
#include "tests/support/fixture.h"

namespace {

using zt::consumers;
using zt::loaded_machine;
using zt::machine_options;
using zt::user;

constexpr size_t kDim = 16384;

machine_options small_rings(std::string extra = "") {
  machine_options o;
  o.params = "g_buffer_bytes_dim=16384 " + extra;
  return o;
}

std::string ptr_text(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// The permissions of the process mapping holding addr, as /proc/self/maps
// gives them ("r--s").
std::string page_permissions(const void* addr) {
  FILE* f = std::fopen("/proc/self/maps", "r");
  if (!f) return "";
  char line[512];
  std::string perms;
  auto a = reinterpret_cast<unsigned long>(addr);
  while (std::fgets(line, sizeof line, f)) {
    unsigned long lo, hi;
    char p[5];
    if (std::sscanf(line, "%lx-%lx %4s", &lo, &hi, p) == 3 && a >= lo && a < hi) perms = p;
  }
  std::fclose(f);
  return perms;
}

class Consumers : public zt::module_test {
 protected:
  machine_options options() override { return small_rings(); }
};

TEST_F(Consumers, OneThreadOpeningAllDevicesIsOneConsumer) {
  sim::clear_log();
  user a(100);
  ASSERT_EQ(a.open_all(), 0);
  auto cs = consumers();
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0]->id, 0u);
  EXPECT_EQ(cs[0]->consumer_id, a.task());
  EXPECT_EQ(cs[0]->hotplug_cpu.load(), -1);
  EXPECT_EQ(cs[0]->buffer_bytes_dim, kDim);

  std::vector<std::string> want = {"zerka: adding new consumer " + ptr_text(a.task())};
  for (int cpu = 0; cpu < 4; ++cpu) {
    want.push_back("zerka: initializing ring buffer for CPU " + std::to_string(cpu));
    want.push_back("zerka: CPU buffer initialized, size=16384");
  }
  EXPECT_EQ(sim::log_texts(), want);  // "found already existent" only when verbose

  user b(200);
  ASSERT_GE(b.open(1), 0);
  cs = consumers();
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0]->consumer_id, b.task()) << "newest first";
  EXPECT_EQ(cs[0]->id, 1u);
}

TEST_F(Consumers, SettingsAfterOpen) {
  user a(100);
  ASSERT_GE(a.open(0), 0);
  capture_consumer* c = consumers().at(0);
  EXPECT_EQ(c->snaplen.load(), 80u);
  EXPECT_EQ(c->sampling_ratio.load(), 1u);
  EXPECT_EQ(c->statsd_port.load(), 8125u);
  EXPECT_EQ(c->sampling_interval.load(), 0u);
  EXPECT_EQ(c->dropping_mode.load(), 0u);
  EXPECT_EQ(c->tracepoints_attached.load(), 0u);
  for (auto& w : c->syscalls_mask) EXPECT_EQ(w.load(), 0u);

  // a later open of another device resets the settings, not the tracepoints
  c->snaplen = 1000;
  c->sampling_ratio = 8;
  c->statsd_port = 9;
  c->do_dynamic_snaplen = 1;
  c->drop_failed = 1;
  c->fullcapture_port_range_start = 1;
  c->fullcapture_port_range_end = 2;
  c->syscalls_mask[3] = 0xff;
  c->tracepoints_attached = 0x5;
  ASSERT_GE(a.open(2), 0);
  EXPECT_EQ(c->snaplen.load(), 80u);
  EXPECT_EQ(c->sampling_ratio.load(), 1u);
  EXPECT_EQ(c->statsd_port.load(), 8125u);
  EXPECT_EQ(c->do_dynamic_snaplen.load(), 0u);
  EXPECT_EQ(c->drop_failed.load(), 0u);
  EXPECT_EQ(c->fullcapture_port_range_start.load(), 0u);
  EXPECT_EQ(c->fullcapture_port_range_end.load(), 0u);
  EXPECT_EQ(c->syscalls_mask[3].load(), 0u);
  EXPECT_EQ(c->tracepoints_attached.load(), 0x5u);
  c->tracepoints_attached = 0;  // nothing is attached in truth
}

TEST_F(Consumers, SixthConsumerIsRefused) {
  std::vector<std::unique_ptr<user>> users;
  for (int i = 0; i < 5; ++i) {
    users.push_back(std::make_unique<user>(100 + i));
    ASSERT_GE(users.back()->open(0), 0);
  }
  std::vector<uint32_t> ids;
  for (auto* c : consumers()) ids.push_back(c->id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{4, 3, 2, 1, 0}));

  sim::clear_log();
  user sixth(200);
  EXPECT_EQ(sixth.open(0), -EBUSY);
  EXPECT_EQ(sim::log_texts(), std::vector<std::string>{"zerka: maximum number of consumers reached"});
  EXPECT_EQ(sim::log().back().level, 3);
  EXPECT_EQ(consumers().size(), 5u);

  // a freed consumer's place (and id) can be taken again
  users[2]->close_all();
  ASSERT_GE(sixth.open(0), 0);
  EXPECT_EQ(consumers().front()->id, 2u);
}

// ids are bits of a 32-bit set, so a limit above 32 still stops at 32
TEST(ConsumerLimit, NeverMoreThan32Consumers) {
  machine_options o;
  o.cpus = 1;
  o.params = "g_buffer_bytes_dim=16384 max_consumers=40";
  loaded_machine m(o);
  ASSERT_EQ(m.load_result(), 0);
  std::vector<std::unique_ptr<user>> users;
  for (int i = 0; i < 32; ++i) {
    users.push_back(std::make_unique<user>(100 + i));
    ASSERT_GE(users.back()->open(0), 0);
  }
  uint32_t ids = 0;
  for (auto* c : consumers()) {
    ASSERT_LT(c->id, 32u);
    ids |= 1u << c->id;
  }
  EXPECT_EQ(ids, 0xffffffffu);
  user over(300);
  EXPECT_EQ(over.open(0), -EBUSY);
  EXPECT_TRUE(sim::log_has("zerka: maximum number of consumers reached"));
}

TEST(ConsumerLimit, LoadTimeLimit) {
  loaded_machine m(small_rings("max_consumers=2"));
  ASSERT_EQ(m.load_result(), 0);
  user a(1000), b(1001), c(1002);
  ASSERT_GE(a.open(0), 0);
  ASSERT_GE(b.open(0), 0);
  EXPECT_EQ(c.open(0), -EBUSY);
}

TEST_F(Consumers, SecondOpenOfADeviceBySameThreadIsRefused) {
  user a(100);
  int fd = a.open(1);
  ASSERT_GE(fd, 0);
  sim::clear_log();
  {
    sim::run_as as(a.task(), 0);
    EXPECT_EQ(sim::user_open("/dev/zerka1"), -EBUSY);
  }
  EXPECT_EQ(sim::log_texts(),
            std::vector<std::string>{"zerka: invalid operation: attempting to open device 1 multiple times for consumer " +
                                     ptr_text(a.task())});
  // the first open is intact
  capture_consumer* c = consumers().at(0);
  EXPECT_EQ(per_cpu_ptr(c->ring_buffers, 1)->open, 1);
  ring_info* info = nullptr;
  EXPECT_EQ(a.map_info(1, &info), 0);
}

class OfflineCpu : public zt::module_test {
 protected:
  machine_options options() override {
    machine_options o = small_rings();
    o.offline_cpus = {2};
    return o;
  }
};

TEST_F(OfflineCpu, DeviceOfACpuOfflineAtCreationGivesENODEV) {
  sim::clear_log();
  user a(100);
  ASSERT_GE(a.open(0), 0);
  ASSERT_EQ(consumers().size(), 1u);
  capture_consumer* c = consumers()[0];
  EXPECT_EQ(a.open(2), -ENODEV);
  ASSERT_EQ(consumers().size(), 1u) << "a failed open leaves the consumer and its other rings";
  cpu_ring* r2 = per_cpu_ptr(c->ring_buffers, 2);
  EXPECT_EQ(r2->cpu_online, 0);
  EXPECT_EQ(r2->info, nullptr);
  EXPECT_EQ(r2->buffer, nullptr);
  EXPECT_EQ(r2->string_storage, nullptr);
  EXPECT_TRUE(per_cpu_ptr(c->ring_buffers, 0)->open);
  EXPECT_FALSE(sim::log_has("zerka: initializing ring buffer for CPU 2"));
  EXPECT_TRUE(sim::log_has("zerka: initializing ring buffer for CPU 3"));

  sim::set_cpu_online(2, true);
  EXPECT_EQ(a.open(2), -ENODEV) << "a CPU that came online later has no ring";
  // a consumer created now gets the ring
  user b(200);
  EXPECT_GE(b.open(2), 0);
  a.close_all();
  b.close_all();
  EXPECT_TRUE(consumers().empty());
}

TEST_F(Consumers, LastCloseFreesTheConsumerAndEverythingItHad) {
  sim::resources before = sim::outstanding();
  user a(100);
  ASSERT_EQ(a.open_all(), 0);
  ring_info* info;
  const char* data;
  ASSERT_EQ(a.map_info(0, &info), 0);
  ASSERT_EQ(a.map_data(0, kDim, &data), 0);
  sim::resources during = sim::outstanding();
  EXPECT_EQ(during.vmalloc, before.vmalloc + 1 + 4 * 2);  // record + (buffer, info) per CPU
  EXPECT_EQ(during.pages, before.pages + 4);
  EXPECT_EQ(during.percpu, before.percpu + 1);

  for (int cpu = 1; cpu < 4; ++cpu) EXPECT_EQ(a.close(cpu), 0);
  EXPECT_EQ(consumers().size(), 1u);
  EXPECT_FALSE(sim::log_has("zerka: deallocating consumer " + ptr_text(a.task())));

  a.close(0);  // the mappings still hold the file
  EXPECT_EQ(consumers().size(), 1u);
  a.close_all();
  EXPECT_TRUE(consumers().empty());
  EXPECT_TRUE(sim::log_has("zerka: deallocating consumer " + ptr_text(a.task())));
  EXPECT_EQ(sim::outstanding(), before) << sim::outstanding().describe();
}

TEST_F(Consumers, ReopenResetsTheRing) {
  user a(100);
  ASSERT_EQ(a.open_all(), 0);
  capture_consumer* c = consumers().at(0);
  cpu_ring* r = per_cpu_ptr(c->ring_buffers, 1);
  r->info->head = 500;
  r->info->tail = 100;
  r->info->n_evts = 7;
  r->info->n_context_switches = 3;
  r->nevents = 9;
  sim::set_time(123456789);
  ASSERT_EQ(a.close(1), 0);
  EXPECT_EQ(r->open, 0);
  EXPECT_EQ(r->info->head, 500u) << "closing only marks the ring closed";
  ASSERT_GE(a.open(1), 0);
  EXPECT_EQ(r->open, 1);
  EXPECT_EQ(r->info->head, 0u);
  EXPECT_EQ(r->info->tail, 0u);
  EXPECT_EQ(r->info->n_evts, 0u);
  EXPECT_EQ(r->info->n_context_switches, 0u);
  EXPECT_EQ(r->nevents, 0u);
  EXPECT_EQ(r->last_print_time, 123456789u);
}

TEST_F(Consumers, FreshRingIsEmpty) {
  sim::set_time(42);
  user a(100);
  ASSERT_GE(a.open(3), 0);
  cpu_ring* r = per_cpu_ptr(consumers().at(0)->ring_buffers, 3);
  static const ring_info zero{};
  EXPECT_EQ(std::memcmp(r->info, &zero, sizeof zero), 0);
  EXPECT_EQ(r->nevents, 0u);
  EXPECT_EQ(r->preempt_count.load(), 0u);
  EXPECT_EQ(r->last_print_time, 42u);
  EXPECT_EQ(r->cpu_online, 1);
  // the whole buffer, overflow area included, and the rest of the page are zero
  for (size_t i = 0; i < kDim + RING_OVERFLOW_BYTES; ++i) ASSERT_EQ(r->buffer[i], 0) << i;
  const char* page = reinterpret_cast<const char*>(r->info);
  for (size_t i = 0; i < PAGE_SIZE; ++i) ASSERT_EQ(page[i], 0) << i;
}

TEST_F(Consumers, AllocationFailureAtCreationLeavesNothing) {
  struct row {
    sim::fault f;
    unsigned nth;
    std::vector<std::string> lines;  // the error lines, in order
  };
  const row rows[] = {
      {sim::fault::vmalloc, 1, {"zerka: can't allocate consumer"}},
      {sim::fault::alloc_percpu, 1, {"zerka: can't allocate the ring buffer array"}},
      {sim::fault::get_free_pages,
       1,
       {"zerka: Error allocating the string storage", "zerka: can't initialize the ring buffer for CPU 0"}},
      {sim::fault::vmalloc, 2, {"zerka: Error allocating ring memory", "zerka: can't initialize the ring buffer for CPU 0"}},
      {sim::fault::vmalloc, 3, {"zerka: Error allocating ring memory", "zerka: can't initialize the ring buffer for CPU 0"}},
      {sim::fault::get_free_pages,
       3,
       {"zerka: Error allocating the string storage", "zerka: can't initialize the ring buffer for CPU 2"}},
      {sim::fault::vmalloc, 9, {"zerka: Error allocating ring memory", "zerka: can't initialize the ring buffer for CPU 3"}},
  };
  sim::resources before = sim::outstanding();
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(sim::fault_name(r.f)) + " #" + std::to_string(r.nth));
    sim::clear_log();
    user a(100 + static_cast<int>(r.nth));
    sim::fail_nth(r.f, r.nth);
    EXPECT_EQ(a.open(1), -ENOMEM);
    EXPECT_FALSE(sim::fault_pending());
    std::vector<std::string> errors;
    for (const auto& l : sim::log())
      if (l.level == 3) errors.push_back(l.text);
    EXPECT_EQ(errors, r.lines);
    EXPECT_TRUE(consumers().empty());
    EXPECT_EQ(sim::outstanding(), before) << sim::outstanding().describe();
  }
}

// Whatever fallible call of a consumer's creation fails, nothing of it stays.
TEST_F(Consumers, AnyFailingCallOfCreationUnwinds) {
  sim::resources before = sim::outstanding();
  for (unsigned n = 1;; ++n) {
    SCOPED_TRACE("fallible call #" + std::to_string(n));
    user a(100);
    sim::fail_nth_any(n);
    int r = a.open(0);
    if (sim::fault_pending()) {
      sim::clear_faults();
      EXPECT_GE(r, 0);
      break;
    }
    EXPECT_EQ(r, -ENOMEM);
    EXPECT_TRUE(consumers().empty());
    EXPECT_EQ(sim::outstanding(), before) << sim::outstanding().describe();
  }
}

TEST_F(Consumers, MmapRules) {
  struct row {
    const char* what;
    size_t length;
    int prot;
    unsigned long offset;
    int result;
    std::string line;  // error line, "" for none
    int flags = MAP_SHARED;
  };
  const row rows[] = {
      {"ring info", 4096, PROT_READ | PROT_WRITE, 0, 0, ""},
      {"ring info read-only", 4096, PROT_READ, 0, 0, ""},
      {"ring info below a page", 100, PROT_READ, 0, 0, ""},
      {"data buffer", 2 * kDim, PROT_READ, 0, 0, ""},
      {"page offset", 4096, PROT_READ, 4096, -EIO, "zerka: invalid pgoff 1, must be 0"},
      {"data at an offset", 2 * kDim, PROT_READ, 8192, -EIO, "zerka: invalid pgoff 2, must be 0"},
      {"buffer once", kDim, PROT_READ, 0, -EIO, "zerka: Invalid mmap size 16384"},
      {"two pages", 8192, PROT_READ, 0, -EIO, "zerka: Invalid mmap size 8192"},
      {"four times", 4 * kDim, PROT_READ, 0, -EIO, "zerka: Invalid mmap size 65536"},
      {"writable data", 2 * kDim, PROT_READ | PROT_WRITE, 0, -EIO, "zerka: invalid mmap flags 0xfb"},
      {"executable data", 2 * kDim, PROT_READ | PROT_EXEC, 0, -EIO, "zerka: invalid mmap flags 0xfd"},
      {"ring info asked executable", 4096, PROT_READ | PROT_WRITE | PROT_EXEC, 0, 0, ""},
      // tail written into a private copy would never reach the recorder
      {"private ring info", 4096, PROT_READ | PROT_WRITE, 0, -EIO, "zerka: invalid mmap flags 0x73", MAP_PRIVATE},
      // never writable, so nothing to copy on write: as good as shared
      {"private data", 2 * kDim, PROT_READ, 0, 0, "", MAP_PRIVATE},
  };
  user a(100);
  ASSERT_GE(a.open(0), 0);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    sim::clear_log();
    void* p = nullptr;
    EXPECT_EQ(a.mmap(0, r.length, r.prot, r.offset, &p, r.flags), r.result);
    if (r.result == 0) {
      a.munmap(p);
      EXPECT_TRUE(sim::log().empty());
    } else {
      EXPECT_EQ(sim::log_texts(), std::vector<std::string>{r.line});
      EXPECT_EQ(sim::log().back().level, 3);
    }
  }
  EXPECT_EQ(sim::outstanding().user_mappings, 0);
}

// What a mapping was refused at mmap cannot be had later through mprotect:
// the data buffer never becomes writable or executable, the ring info page
// never executable; the rights a mapping keeps can be dropped and taken back.
TEST_F(Consumers, MprotectAddsNoRightTheMappingWasDenied) {
  user a(100);
  ASSERT_GE(a.open(0), 0);
  const char* data = nullptr;
  ASSERT_EQ(a.map_data(0, kDim, &data), 0);
  void* info = nullptr;
  ASSERT_EQ(a.mmap(0, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, 0, &info), 0);
  EXPECT_EQ(page_permissions(info), "rw-s") << "asked executable, mapped without";
  void* udata = const_cast<char*>(data);
  const struct {
    const char* what;
    void* addr;
    size_t length;
    int prot;
    int result;
    const char* perms;  // of the first page afterwards
  } rows[] = {
      {"data made writable", udata, 2 * kDim, PROT_READ | PROT_WRITE, -EACCES, "r--s"},
      {"one data page made writable", udata, 4096, PROT_READ | PROT_WRITE, -EACCES, "r--s"},
      {"data made executable", udata, 2 * kDim, PROT_READ | PROT_EXEC, -EACCES, "r--s"},
      {"data made inaccessible", udata, 2 * kDim, PROT_NONE, 0, "---s"},
      {"data readable again", udata, 2 * kDim, PROT_READ, 0, "r--s"},
      {"ring info made executable", info, 4096, PROT_READ | PROT_EXEC, -EACCES, "rw-s"},
      {"ring info read-only", info, 4096, PROT_READ, 0, "r--s"},
      {"ring info writable again", info, 4096, PROT_READ | PROT_WRITE, 0, "rw-s"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(sim::user_mprotect(r.addr, r.length, r.prot), r.result);
    EXPECT_EQ(page_permissions(r.addr), r.perms);
  }
}

TEST_F(Consumers, RemapFailureIsReturned) {
  user a(100);
  ASSERT_GE(a.open(0), 0);
  const struct {
    size_t len;
    unsigned nth;
    const char* log;
  } rows[] = {
      {PAGE_SIZE, 1, "zerka: remap_pfn_range failed (1)"},  // the info page
      {2 * kDim, 1, "zerka: remap_vmalloc_range failed (1)"},  // the data's first copy
      {2 * kDim, 2, "zerka: remap_vmalloc_range failed (2)"},  // its second
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.log);
    sim::clear_log();
    void* p = nullptr;
    sim::fail_nth(sim::fault::remap_pfn_range, r.nth);
    EXPECT_EQ(a.mmap(0, r.len, PROT_READ, 0, &p), -ENOMEM);
    EXPECT_EQ(sim::log_texts(), std::vector<std::string>{r.log});
  }
}

// A run-time write applies to consumers created afterwards only.
TEST_F(Consumers, BufferDimensionWriteLeavesExistingConsumersAlone) {
  user a(100);
  ASSERT_GE(a.open(0), 0);
  ASSERT_EQ(sim::write_param("g_buffer_bytes_dim", "32768\n"), 0);
  capture_consumer* old_one = consumers().at(0);
  EXPECT_EQ(old_one->buffer_bytes_dim, kDim);
  const char* data;
  void* p;
  EXPECT_EQ(a.mmap(0, 2 * 32768, PROT_READ, 0, &p), -EIO);
  EXPECT_EQ(a.map_data(0, kDim, &data), 0);

  user b(200);
  ASSERT_GE(b.open(0), 0);
  EXPECT_EQ(consumers().at(0)->buffer_bytes_dim, 32768u);
  EXPECT_EQ(b.mmap(0, 2 * kDim, PROT_READ, 0, &p), -EIO);
  EXPECT_EQ(b.map_data(0, 32768, &data), 0);
}

TEST(ConsumerVerbose, VerboseLines) {
  loaded_machine m(small_rings("verbose=1"));
  ASSERT_EQ(m.load_result(), 0);
  user a(100);
  ASSERT_GE(a.open(0), 0);
  ASSERT_GE(a.open(1), 0);
  ring_info* info;
  const char* data;
  ASSERT_EQ(a.map_info(1, &info), 0);
  ASSERT_EQ(a.map_data(1, kDim, &data), 0);
  std::string key = ptr_text(a.task());
  EXPECT_TRUE(sim::log_has("zerka: opening ring 0, consumer " + key));
  EXPECT_TRUE(sim::log_has("zerka: found already existent consumer " + key));
  EXPECT_TRUE(sim::log_has("zerka: opening ring 1, consumer " + key));
  EXPECT_TRUE(sim::log_has("zerka: mapping the ring info"));
  EXPECT_TRUE(sim::log_has("zerka: mapping the data buffer"));
  EXPECT_TRUE(sim::log_has("zerka: mmap for consumer " + key + ", CPU 1, start=" +
                           std::to_string(reinterpret_cast<unsigned long>(data)) + " len=32768 page_size=4096"));
  capture_consumer* c = consumers().at(0);
  per_cpu_ptr(c->ring_buffers, 0)->info->n_evts = 11;
  per_cpu_ptr(c->ring_buffers, 0)->info->n_context_switches = 4;
  a.close(0);
  EXPECT_TRUE(sim::log_has("zerka: closing ring 0, consumer:" + key +
                           " evt:11, dr_buf:0, dr_buf_clone_fork_x:0, dr_buf_execve_x:0, dr_buf_connect_e:0, "
                           "dr_buf_connect_x:0, dr_buf_open_e:0, dr_buf_open_x:0, dr_buf_dir_file_x:0, "
                           "dr_buf_other_x:0, dr_buf_close_exit:0, dr_buf_proc_exit:0, dr_pf:0, pr:0, cs:4"));
}

// The user mapping shows the same memory the recorder writes: a record that
// wraps reads whole, in place, through the second half of the mapping.
TEST_F(Consumers, WrappedRecordReadsWholeThroughTheDoubleMapping) {
  user a(100);
  ASSERT_GE(a.open(2), 0);
  ring_info* uinfo;
  const char* udata;
  ASSERT_EQ(a.map_info(2, &uinfo), 0);
  ASSERT_EQ(a.map_data(2, kDim, &udata), 0);
  cpu_ring* r = per_cpu_ptr(consumers().at(0)->ring_buffers, 2);

  // write a 100-byte record at 16340 as the recorder does: contiguously into
  // the overflow area, then copy the overflow part to the start
  constexpr uint32_t at = 16340, len = 100;
  for (uint32_t i = 0; i < len; ++i) r->buffer[at + i] = static_cast<char>(i + 1);
  const uint32_t over = at + len - kDim;
  std::memcpy(r->buffer, r->buffer + kDim, over);
  smp_store_release(r->info->head, over);
  EXPECT_EQ(over, 56u);

  EXPECT_EQ(smp_load_acquire(uinfo->head), 56u);
  for (uint32_t i = 0; i < len; ++i) ASSERT_EQ(udata[at + i], static_cast<char>(i + 1)) << "offset " << at + i;
  // both halves show the same ring
  EXPECT_EQ(std::memcmp(udata, udata + kDim, kDim), 0);

  // user space writes tail in its page; the kernel sees it
  write_once(uinfo->tail, 56u);
  EXPECT_EQ(read_once(r->info->tail), 56u);

  // the ring is mapped read-only and shared, the ring_info page writable
  EXPECT_EQ(page_permissions(udata), "r--s");
  EXPECT_EQ(page_permissions(udata + kDim), "r--s");
  EXPECT_EQ(page_permissions(uinfo), "rw-s");
}

// Two real threads are two consumers; each thread's open finds its own.
TEST_F(Consumers, TwoThreadsAreTwoConsumers) {
  task_struct* t1 = sim::create_task(301, 300, "reader");
  task_struct* t2 = sim::create_task(302, 300, "reader");
  int r1 = 1, r2 = 1;
  auto body = [](int* result) {
    int first = 0;
    std::vector<int> fds;
    for (int cpu = 0; cpu < 4; ++cpu) {
      int fd = sim::user_open("/dev/zerka" + std::to_string(cpu));
      if (fd < 0 && !first) first = fd;
      if (fd >= 0) fds.push_back(fd);
    }
    *result = first;
    // leave them open for the check below; closed by the test thread
    (void)fds;
  };
  std::thread a = sim::spawn(t1, 0, [&] { body(&r1); });
  std::thread b = sim::spawn(t2, 3, [&] { body(&r2); });
  a.join();
  b.join();
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  auto cs = consumers();
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_NE(cs[0]->consumer_id, cs[1]->consumer_id);
  EXPECT_EQ(cs[0]->id + cs[1]->id, 1u);
  // close the threads' files (descriptors 3 and up, in open order)
  for (int fd = 3; fd < 3 + 8; ++fd) {
    sim::run_as as(nullptr, 0);
    EXPECT_EQ(sim::user_close(fd), 0);
  }
  EXPECT_TRUE(consumers().empty());
}

}  // namespace

namespace {

// A file whose key names no registered consumer, and a release of a ring
// that is not open: both refused with their lines.
TEST_F(Consumers, OperationsOnFilesWithoutTheirConsumerOrRing) {
  user a(100);
  int fd0 = a.open(0);
  int fd1 = a.open(1);
  ASSERT_GE(fd0, 0);
  ASSERT_GE(fd1, 0);
  file* f0 = sim::file_of_fd(fd0);
  file* f1 = sim::file_of_fd(fd1);
  ASSERT_NE(f0, nullptr);

  void* key = file_private_data(f0);
  void* stranger = reinterpret_cast<void*>(0x1234);
  file_set_private_data(f0, stranger);
  sim::clear_log();
  void* p;
  EXPECT_EQ(a.mmap(0, PAGE_SIZE, PROT_READ, 0, &p), -EIO);
  EXPECT_EQ(ppm_release(file_inode(f0), f0), -EBUSY);
  EXPECT_EQ(sim::log_texts(), (std::vector<std::string>{"zerka: mmap: unknown consumer " + ptr_text(stranger),
                                                        "zerka: release: unknown consumer " + ptr_text(stranger)}));
  file_set_private_data(f0, key);

  EXPECT_EQ(ppm_release(file_inode(f1), f1), 0);
  sim::clear_log();
  EXPECT_EQ(ppm_release(file_inode(f1), f1), -EBUSY);
  EXPECT_EQ(sim::log_texts(), std::vector<std::string>{"zerka: attempting to close unopened device 1 for consumer " +
                                                       ptr_text(a.task())});
  EXPECT_EQ(consumers().size(), 1u) << "device 0 is still open";
}

}  // namespace

namespace {

// A thread whose only open met a CPU without a ring has no file for a release
// to come from: the consumer is freed at that failure, with everything it
// had, so it holds no memory and no place under max_consumers.
TEST(ConsumerStale, OnlyOpenOnACpuWithoutARingFreesTheConsumer) {
  machine_options o = small_rings("max_consumers=1");
  o.offline_cpus = {2};
  loaded_machine m(o);
  ASSERT_EQ(m.load_result(), 0);
  const sim::resources before = sim::outstanding();
  {
    user a(100);
    sim::clear_log();
    EXPECT_EQ(a.open(2), -ENODEV);
    EXPECT_TRUE(consumers().empty());
    EXPECT_TRUE(sim::log_has("zerka: deallocating consumer " + ptr_text(a.task())));
    EXPECT_EQ(sim::outstanding(), before) << sim::outstanding().describe();
  }
  user b(200);
  EXPECT_GE(b.open(0), 0) << "the place under max_consumers=1 is free again";
  b.close_all();
  ASSERT_EQ(sim::rmmod(), 0);
  m.expect_clean();
}

}  // namespace
