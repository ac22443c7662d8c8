// Kernel memory as user space sees it through the devices: a vmalloc area's
// pages are not physically contiguous, so the data mapping must map them one
// by one; the mapping then shows every page of the ring twice, in order.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/platform.h"
#include "module/consumer.h"
#include "tests/support/fixture.h"

namespace {

constexpr size_t RING = 16384;
constexpr int CPU = 1;

class MappedMemory : public zt::module_test {
 protected:
  zt::machine_options options() override {
    zt::machine_options o;
    o.params = "g_buffer_bytes_dim=16384";
    return o;
  }
};

TEST_F(MappedMemory, AreaPagesAreNotPhysicalNeighbours) {
  char* p = static_cast<char*>(vmalloc(3 * PAGE_SIZE));
  ASSERT_NE(p, nullptr);
  const unsigned long first = vmalloc_to_pfn(p);
  EXPECT_EQ(vmalloc_to_pfn(p + 100), first);
  EXPECT_NE(vmalloc_to_pfn(p + PAGE_SIZE), first + 1);
  EXPECT_NE(vmalloc_to_pfn(p + 2 * PAGE_SIZE), vmalloc_to_pfn(p + PAGE_SIZE) + 1);
  vfree(p);
}

// Each byte of the ring is stamped with its page and offset; both halves of
// the data mapping read the stamps of the ring in order.
TEST_F(MappedMemory, TheDataMappingShowsEachRingPageTwice) {
  zt::user u(500);
  ASSERT_GE(u.open(CPU), 0);
  capture_consumer* c = zt::consumers().at(0);
  char* ring = per_cpu_ptr(c->ring_buffers, CPU)->buffer;
  auto stamp = [](size_t off) { return static_cast<char>((off / PAGE_SIZE) * 37 + off % 251); };
  for (size_t off = 0; off < RING; ++off) ring[off] = stamp(off);
  const char* data = nullptr;
  ASSERT_EQ(u.map_data(CPU, RING, &data), 0);
  for (size_t off = 0; off < 2 * RING; off += 97) {
    ASSERT_EQ(data[off], stamp(off % RING)) << "mapping offset " << off;
  }
  EXPECT_EQ(std::memcmp(data, ring, RING), 0);
  EXPECT_EQ(std::memcmp(data + RING, ring, RING), 0);
}

}  // namespace
