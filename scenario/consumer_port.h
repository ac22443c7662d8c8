// The consumer library's device port on the simulated machine: open, ioctl,
// mmap, munmap and close run as the calling thread's current task, and the
// scratch area for ioctl arguments lies in that task's user memory. It joins
// the reader to the sim, so it sits above both; inline, so that each target's
// sim has its own (live capture reads the mirror of an x86_64 host through
// it, the scenario runner the sim of the build's target).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kernel/sim/machine.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "kernel/target.h"
#include "reader/consumer.h"

ZERKA_TARGET_BEGIN

namespace sim {
namespace port_calls {

// High in the user range, away from where scenarios place their data.
inline constexpr uint64_t SIM_SCRATCH = 0x7ffe00000000ull;
inline constexpr size_t SIM_SCRATCH_BYTES = 1u << 20;

inline sim::user_memory* memory_of_current() {
  task_struct* t = get_current();
  return t ? t->mm_space : nullptr;
}

inline int sim_open(void*, const char* path) { return sim::user_open(path, sim::O_RDWR_); }
inline long sim_ioctl(void*, int fd, unsigned int cmd, unsigned long arg) { return sim::user_ioctl(fd, cmd, arg); }
inline int sim_mmap(void*, void** addr, size_t length, int prot, int fd, unsigned long offset) {
  return sim::user_mmap(addr, length, prot, fd, offset);
}
inline int sim_munmap(void*, void* addr, size_t length) { return sim::user_munmap(addr, length); }
inline int sim_close(void*, int fd) { return sim::user_close(fd); }
inline uint64_t sim_buffer_bytes(void*) {
  const std::string v = sim::read_param("g_buffer_bytes_dim");
  unsigned long long n = 0;
  if (kstrtoull(v.c_str(), 10, &n)) return 0;
  return n;
}
inline bool sim_write_user(void*, uint64_t addr, const void* src, size_t n) {
  sim::user_memory* m = memory_of_current();
  if (!m || addr < SIM_SCRATCH || n > SIM_SCRATCH_BYTES || addr - SIM_SCRATCH > SIM_SCRATCH_BYTES - n) return false;
  m->write(addr, src, n);
  return true;
}
inline bool sim_read_user(void*, void* dst, uint64_t addr, size_t n) {
  sim::user_memory* m = memory_of_current();
  if (!m || addr < SIM_SCRATCH || n > SIM_SCRATCH_BYTES || addr - SIM_SCRATCH > SIM_SCRATCH_BYTES - n) return false;
  return m->read(dst, addr, n);
}

}  // namespace port_calls

inline reader::device_port consumer_port() {
  using namespace port_calls;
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
