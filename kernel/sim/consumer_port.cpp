// The consumer library's device port on the simulated machine: the user-side
// calls of kernel/sim run as the calling thread's current task, and ioctl
// arguments live in a scratch area of that task's user memory.
#include "kernel/sim/consumer_port.h"

#include <string>

#include "kernel/sim/machine.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace sim {
namespace {

// High in the user range, away from where scenarios place their data.
constexpr uint64_t SIM_SCRATCH = 0x7ffe00000000ull;
constexpr size_t SIM_SCRATCH_BYTES = 1u << 20;

sim::user_memory* memory_of_current() {
  task_struct* t = get_current();
  return t ? t->mm_space : nullptr;
}

int sim_open(void*, const char* path) { return sim::user_open(path, sim::O_RDWR_); }
long sim_ioctl(void*, int fd, unsigned int cmd, unsigned long arg) { return sim::user_ioctl(fd, cmd, arg); }
int sim_mmap(void*, void** addr, size_t length, int prot, int fd, unsigned long offset) {
  return sim::user_mmap(addr, length, prot, fd, offset);
}
int sim_munmap(void*, void* addr, size_t length) { return sim::user_munmap(addr, length); }
int sim_close(void*, int fd) { return sim::user_close(fd); }
uint64_t sim_buffer_bytes(void*) {
  const std::string v = sim::read_param("g_buffer_bytes_dim");
  unsigned long long n = 0;
  if (kstrtoull(v.c_str(), 10, &n)) return 0;
  return n;
}
bool sim_write_user(void*, uint64_t addr, const void* src, size_t n) {
  sim::user_memory* m = memory_of_current();
  if (!m || addr < SIM_SCRATCH || n > SIM_SCRATCH_BYTES || addr - SIM_SCRATCH > SIM_SCRATCH_BYTES - n) return false;
  m->write(addr, src, n);
  return true;
}
bool sim_read_user(void*, void* dst, uint64_t addr, size_t n) {
  sim::user_memory* m = memory_of_current();
  if (!m || addr < SIM_SCRATCH || n > SIM_SCRATCH_BYTES || addr - SIM_SCRATCH > SIM_SCRATCH_BYTES - n) return false;
  return m->read(dst, addr, n);
}

}  // namespace

reader::device_port consumer_port() {
  reader::device_port p;
  p.open = sim_open;
  p.ioctl = sim_ioctl;
  p.mmap = sim_mmap;
  p.munmap = sim_munmap;
  p.close = sim_close;
  p.buffer_bytes = sim_buffer_bytes;
  p.scratch = SIM_SCRATCH;
  p.scratch_size = SIM_SCRATCH_BYTES;
  p.write_user = sim_write_user;
  p.read_user = sim_read_user;
  return p;
}

}  // namespace sim

ZERKA_TARGET_END
