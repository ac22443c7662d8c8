// Fuzzes the control interface while events are recorded: on a simulated
// machine with the module loaded, one consumer holds both CPUs' devices open
// and mapped, and the input is a program of steps - ioctl commands with
// arbitrary numbers and arguments (values, addresses in the consumer's user
// memory, anything), writes to any word of a ring_info page, system calls and
// context switches of a workload task, reads, and a close and reopen.
// Records of a ring whose head or tail the program never wrote must all
// decode, and once read to its end such a ring has room for a small call; a
// ring it scribbled on may be refused but is never read outside.
// At the end the module must unload with nothing left and the sim must have
// seen no misuse of the kernel API.
#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/sim/events.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "module/module.h"
#include "reader/consumer.h"
#include "reader/render.h"
#include "scenario/consumer_port.h"
#include "schema/syscall_names.h"
#include "schema/uapi.h"

namespace {

constexpr int CPUS = 2;
constexpr uint64_t RING = 16384;
constexpr uint64_t WORK_DATA = 0x10000;     // the workload's buffers and strings
constexpr uint64_t WORK_DATA_BYTES = 4096;
constexpr uint64_t ARG_AREA = 0x20000;      // where ioctl arguments may point
constexpr uint64_t ARG_AREA_BYTES = 8192;

// The input, read front to back; zeros once it runs out.
struct input {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  template <class T>
  T word() {
    T v{};
    const size_t k = n < sizeof v ? n : sizeof v;
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
};

// The sim's port, noting the descriptor of each device so that the fuzzer
// can send its own commands on the consumer's files.
struct noting_port {
  reader::device_port inner = sim::consumer_port();
  int fd[CPUS] = {-1, -1};
  static int open(void* ctx, const char* path) {
    auto* self = static_cast<noting_port*>(ctx);
    const int fd = self->inner.open(self->inner.ctx, path);
    for (int c = 0; c < CPUS; ++c)
      if (fd >= 0 && std::string(path) == ZERKA_DEVICE_PATH_PREFIX + std::to_string(c)) self->fd[c] = fd;
    return fd;
  }
  reader::device_port port() {
    reader::device_port p = inner;
    p.ctx = this;
    p.open = open;
    return p;
  }
};

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "consumer_control_fuzz: %s\n", what);
  __builtin_trap();
}

class session {
 public:
  explicit session(input& in) : in_(in) {}

  void run() {
    consumer_task_ = sim::create_task(500, 500, "fuzz-consumer");
    work_ = sim::create_task(600, 600, "fuzz-work");
    // The workload's memory: the first input bytes, again and again.
    uint8_t page[WORK_DATA_BYTES];
    for (size_t i = 0; i < sizeof page; ++i) page[i] = in_.n ? in_.p[i % in_.n] : 0;
    work_->mm_space->write(WORK_DATA, page, sizeof page);
    consumer_task_->mm_space->map(ARG_AREA, ARG_AREA_BYTES);

    sim::run_as as(consumer_task_, 0);
    reader::consumer c(port_.port());
    c_ = &c;
    open();
    for (int steps = 0; !in_.empty() && steps < 4096; ++steps) step();
    drain(~0u);
    c.close();
    c_ = nullptr;
  }

 private:
  void open() {
    if (c_->open() != 0) fault("the consumer did not open");
    for (bool& t : tainted_) t = false;
    c_->set_tracepoints((1u << KMOD_PROG_COUNT) - 1);
    std::bitset<512> all;
    all.set();
    c_->set_syscalls(all);
  }

  uint64_t ioctl_arg() {
    switch (in_.byte() % 4) {
      case 0: return in_.byte();
      case 1: return in_.word<uint32_t>();
      case 2: return ARG_AREA + in_.word<uint16_t>() % ARG_AREA_BYTES;
      default: return in_.word<uint64_t>();
    }
  }

  uint64_t syscall_arg() {
    const uint8_t m = in_.byte();
    if (m & 1) return WORK_DATA + (m >> 1) * 32;
    return in_.byte();
  }

  void step() {
    const int cpu = in_.byte() % CPUS;
    switch (in_.byte() % 8) {
      case 0:
      case 1: {
        const uint8_t pick = in_.byte();
        const uint32_t cmd = pick < 0xe0 ? g_ppm_ioctls[pick % PPM_IOCTL_COUNT].value : in_.word<uint32_t>();
        const uint64_t arg = ioctl_arg();
        if (port_.fd[cpu] >= 0) sim::user_ioctl(port_.fd[cpu], cmd, arg);
        break;
      }
      case 2: {
        // Any 32-bit word of the page's used part; head and tail are words 0 and 1.
        ring_info* info = c_->info_page(cpu);
        const uint32_t word = in_.byte() % (sizeof(ring_info) / 4);
        const uint32_t v = in_.word<uint32_t>();
        if (!info) break;
        if (word < 2) tainted_[cpu] = true;
        std::atomic_ref<uint32_t>(reinterpret_cast<uint32_t*>(info)[word]).store(v, std::memory_order_relaxed);
        break;
      }
      case 3:
      case 4: {
        const long nr = in_.word<uint16_t>() % 512;
        sim::syscall_args args{};
        for (uint64_t& a : args) a = syscall_arg();
        const int64_t ret = static_cast<int8_t>(in_.byte());
        sim::do_syscall(work_, cpu, nr, args, ret);
        break;
      }
      case 5:
        if (in_.byte() & 1) sim::context_switch(cpu, work_, consumer_task_, true);
        else sim::context_switch(cpu, consumer_task_, work_);
        break;
      case 6:
        drain(in_.byte());
        break;
      default:
        c_->close();
        open();
        break;
    }
  }

  void drain(uint32_t max) {
    reader::read_item it;
    std::string line;
    for (uint32_t k = 0; k < max; ++k) {
      if (!c_->next(&it)) {
        check_room();
        return;
      }
      if (it.cpu < 0 || it.cpu >= CPUS || it.offset >= RING) fault("an item outside the rings");
      if (it.kind == reader::read_kind::event) {
        line.clear();
        reader::append_text(line, it.ev, {.cpu = it.cpu});
      } else if (!tainted_[it.cpu]) {
        fault(it.why.c_str());  // the module wrote a record the reader cannot take
      }
    }
  }

  // Every ring has just been read to its end: in each ring whose head and
  // tail were left alone, the reader has handed all of it back (tail is head)
  // and a small call finds room.
  void check_room() {
    for (int cpu = 0; cpu < CPUS; ++cpu) {
      if (tainted_[cpu] || !c_->info_page(cpu)) continue;
      const reader::ring_counters k = c_->counters(cpu);
      if (k.tail != k.head) fault("a ring read to its end still holds unreleased bytes");
      const uint64_t before = k.n_drops_buffer;
      sim::do_syscall(work_, cpu, getpid_nr_, {}, 600);
      if (c_->counters(cpu).n_drops_buffer != before) fault("no room in a ring read to its end");
    }
  }

  input& in_;
  noting_port port_;
  reader::consumer* c_ = nullptr;
  task_struct* consumer_task_ = nullptr;
  task_struct* work_ = nullptr;
  bool tainted_[CPUS] = {};
  const long getpid_nr_ = static_cast<long>(syscall_nr_of_name("getpid"));  // a generic event, two small records
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim::machine_config cfg;
  cfg.possible_cpus = CPUS;
  sim::machine m(cfg);
  if (sim::insmod(g_zerka_module, "g_buffer_bytes_dim=" + std::to_string(RING)) != 0) fault("the module did not load");
  {
    input in{data, size};
    session s(in);
    s.run();
  }
  if (sim::rmmod() != 0) fault("the module did not unload");
  for (const std::string& msg : sim::misuse()) std::fprintf(stderr, "misuse: %s\n", msg.c_str());
  if (!sim::misuse().empty()) fault("kernel API misuse");
  if (!(sim::outstanding() == sim::resources{})) {
    std::fprintf(stderr, "left behind: %s\n", sim::outstanding().describe().c_str());
    fault("resources left after unload");
  }
  return 0;
}
