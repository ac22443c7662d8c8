// Fuzzes the consumer library's ring reading with rings whose head, tail and
// bytes are arbitrary: a fake device port hands out ring memory built from
// the input (two CPUs, each ring area mapped twice back to back, exactly
// sized so that any read outside it is caught). Reading must end, report
// only offsets inside the ring, and never touch memory outside the mappings.
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "reader/consumer.h"
#include "reader/render.h"

namespace {

constexpr uint64_t RING = 16384;
constexpr int CPUS = 2;

struct fake {
  std::vector<uint8_t> info[CPUS];
  std::vector<uint8_t> data[CPUS];
  int opened = 0;
};

int f_open(void* ctx, const char* path) {
  fake* f = static_cast<fake*>(ctx);
  if (std::strcmp(path, "/dev/zerka0") && std::strcmp(path, "/dev/zerka1")) return -ENOENT;
  return 10 + f->opened++;
}
long f_ioctl(void*, int, unsigned int, unsigned long) { return 0; }
int f_mmap(void* ctx, void** addr, size_t length, int, int fd, unsigned long) {
  fake* f = static_cast<fake*>(ctx);
  const int cpu = fd - 10;
  if (cpu < 0 || cpu >= CPUS) return -EBADF;
  if (length == 4096) *addr = f->info[cpu].data();
  else if (length == 2 * RING) *addr = f->data[cpu].data();
  else return -EINVAL;
  return 0;
}
int f_munmap(void*, void*, size_t) { return 0; }
int f_close(void*, int) { return 0; }
uint64_t f_bytes(void*) { return RING; }
bool f_write(void*, uint64_t, const void*, size_t) { return false; }
bool f_read(void*, void*, uint64_t, size_t) { return false; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  // The heads of CPUs 0 and 1, their tails, then the ring bytes.
  constexpr size_t WORDS = 16;
  if (size < WORDS) return 0;
  fake f;
  for (int c = 0; c < CPUS; ++c) {
    f.info[c].assign(4096, 0);
    uint32_t head, tail;
    std::memcpy(&head, in + 4 * c, 4);
    std::memcpy(&tail, in + 8 + 4 * c, 4);
    if (head < RING * 2) head %= RING;  // mostly in range, sometimes not
    if (tail < RING * 2) tail %= RING;
    std::memcpy(f.info[c].data(), &head, 4);
    std::memcpy(f.info[c].data() + 4, &tail, 4);
    f.data[c].assign(2 * RING, 0);
    // Ring bytes from the input, CPU 1 starting 977 bytes further in; both
    // halves alike, so a record may run past the end of the first.
    for (uint64_t i = 0; i < RING && size > WORDS; ++i) f.data[c][i] = in[WORDS + (i + 977 * c) % (size - WORDS)];
    std::memcpy(f.data[c].data() + RING, f.data[c].data(), RING);
  }
  reader::device_port port;
  port.ctx = &f;
  port.open = f_open;
  port.ioctl = f_ioctl;
  port.mmap = f_mmap;
  port.munmap = f_munmap;
  port.close = f_close;
  port.buffer_bytes = f_bytes;
  port.write_user = f_write;
  port.read_user = f_read;
  reader::consumer c(port);
  if (c.open() != 0) __builtin_trap();
  reader::read_item it;
  std::string line;
  size_t n = 0;
  while (c.next(&it)) {
    if (it.offset >= RING || it.cpu < 0 || it.cpu >= CPUS) __builtin_trap();
    if (it.kind == reader::read_kind::event) {
      line.clear();
      reader::append_text(line, it.ev, {.cpu = it.cpu});
    }
    if (++n > 2 * RING) __builtin_trap();  // every item consumes at least 26 bytes or stops a ring
  }
  return 0;
}
