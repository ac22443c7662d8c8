// The simulated machine that tests and tools drive: CPUs, tasks, the kernel's
// tracepoints, module loading and parameters, the kernel log, fault
// injection, resource accounting, and the user-space side of the devices
// (open, ioctl, mmap, munmap, close). One machine exists at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/platform.h"
#include "kernel/sim/task.h"
#include "kernel/sim/tracepoint.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace sim {

// The tracepoints a simulated kernel offers by default: the seven the
// module needs, among others it does not.
const std::vector<std::string>& default_tracepoints();

struct machine_config {
  int possible_cpus = 4;
  std::vector<int> offline_cpus;                 // possible but offline at start
  std::vector<std::string> missing_tracepoints;  // left out of default_tracepoints()
  bool echo_log = false;                         // also print every kernel log line to stderr
  // Probes hold their read side at the hold points for a random time up to
  // this many microseconds, now and then (stress tests: a missing grace
  // period then meets a reader still inside).
  unsigned read_side_hold_us = 0;
};

// Creating a machine makes it the current one; destroying it tears down what
// is left (a fixture checks for leftovers first, see outstanding()).
class machine {
 public:
  explicit machine(machine_config cfg = {});
  ~machine();
  machine(const machine&) = delete;
  machine& operator=(const machine&) = delete;
};

// ---- CPUs
void set_cpu_online(int cpu, bool online);

// ---- Tasks. The machine owns its tasks. A thread that runs as no task runs
// as the boot task (pid 1, "init") on CPU 0.
//
// A task is released as a kernel releases it: once it has exited and been
// reaped (sim::reap_task), and every reference to it is gone. Its maker
// holds one from create_task; put_task lets go of it (a maker that never
// does keeps the task until the machine goes). A task pointing at another
// (parent, group leader, process-group leader) holds one on it. A released
// task's memory reads as freed: using it is a misuse, or a sanitizer report.
task_struct* create_task(int32_t pid, int32_t tgid, const std::string& comm);
void get_task(task_struct* t);
void put_task(task_struct* t);
// A new task in the record of an exited one, at the same address: the
// kernel reuses task structures once a thread is gone.
task_struct* reuse_task(task_struct* dead, int32_t pid, int32_t tgid, const std::string& comm);
task_struct* boot_task();
// The newest task of that thread id that has not exited, else the newest
// not yet released; null if none.
task_struct* find_task(int32_t pid);
// What the machine holds of its tasks: those not yet released, and the user
// memories made with them (freed with their task).
struct tasks_held_t {
  long tasks = 0, user_memories = 0;
  bool operator==(const tasks_held_t&) const = default;
};
tasks_held_t tasks_held();
// The calling thread runs as task on cpu while the guard lives.
class run_as {
 public:
  run_as(task_struct* task, int cpu);
  ~run_as();
  run_as(const run_as&) = delete;
  run_as& operator=(const run_as&) = delete;

 private:
  task_struct* saved_task_;
  int saved_cpu_;
};
// Moves the calling thread (its current task) to cpu.
void migrate_current(int cpu);
// A real thread running fn as task on cpu.
std::thread spawn(task_struct* task, int cpu, std::function<void()> fn);

// ---- Tracepoints
tracepoint* find_tracepoint(const std::string& name);  // null if the kernel lacks it

// Where a probe may be held (see set_probe_hold).
enum class hold_point {
  probe_entry,  // the tracepoint chose its probes, none has run yet
  user_copy,    // a probe copies from user memory
};
// Calls fn at every hold point reached in probe context, on the probe's
// thread, until cleared with null. A test holds a probe there (inside its
// read side) while another thread acts.
void set_probe_hold(std::function<void(hold_point)> fn);

namespace detail {
void probes_enter();
void probes_start(const tracepoint* tp);
void probes_exit(const tracepoint* tp);
}  // namespace detail

// Fires tp as the kernel would: its probes run with preemption disabled
// inside the RCU read side (synchronize_rcu waits for them,
// synchronize_srcu of tracepoint_srcu does not), each called as
// probe(data, args...). Args must match the probes' parameter types exactly.
template <class... Args>
void trace(tracepoint* tp, Args... args) {
  detail::probes_enter();
  const probe_array* funcs = tp->funcs.load(std::memory_order_seq_cst);
  if (funcs) {
    detail::probes_start(tp);
    for (size_t i = 0; i < funcs->probe.size(); ++i) {
      auto fn = reinterpret_cast<void (*)(void*, Args...)>(funcs->probe[i].fn);
      fn(funcs->probe[i].data, args...);
    }
  }
  detail::probes_exit(tp);
}
size_t probes_registered(const tracepoint* tp);

// ---- The kernel log
struct log_line {
  int level;  // 3 error, 4 warning, 6 info, 7 debug (4 when printk names none)
  std::string text;  // without the level and the trailing newline
};
std::vector<log_line> log();
std::vector<std::string> log_texts();  // the texts alone, in order
bool log_has(const std::string& text);  // some line equals text
void clear_log();

// ---- Time (the real-time clock): real unless a test fixes it.
void set_time(ktime_t ns);     // fixes the clock at ns
void advance_time(ktime_t ns);  // moves a fixed clock on
void use_real_time();
// The calling thread's own clocks, ahead of the machine's: a mirror's feeder
// thread reads the times of the event it plays (several CPUs play events of
// different times at once). Cleared, the thread reads the machine's clock.
void set_thread_time(ktime_t real_ns, ktime_t boot_ns);
void clear_thread_time();

// ---- Module loading. params: "name=value name2=value2" as on insmod.
// Returns the result of the load (a parameter refused by its set operation
// fails the load with that error, before init runs).
int insmod(const module_desc& desc, const std::string& params = "");
// 0, or -EBUSY while a device file of the module is open (nothing happens),
// or -ENOENT when no module is loaded.
int rmmod();
bool module_loaded();
// Writes a parameter as root through sysfs: -EPERM unless its permissions
// let the owner write, -ENOENT if unknown; else the set operation's result.
int write_param(const std::string& name, const std::string& text);
std::string read_param(const std::string& name);  // as the get operation gives it
std::string modinfo(const std::string& key);      // "" if absent

// ---- Devices as registered
struct chrdev_region_info {
  kdev_t first;
  unsigned count;
  std::string name;
};
struct node_info {
  std::string name;  // under /dev
  umode_t mode;
  kdev_t devt;
};
std::vector<chrdev_region_info> chrdev_regions();
std::vector<std::string> device_classes();
std::vector<node_info> device_nodes();  // in creation order

// ---- Fault injection. Every allocation and registration is a call of one
// kind; the n-th call of a kind from now (1 = the next) fails once.
enum class fault {
  kmalloc,
  vmalloc,
  get_free_pages,
  alloc_percpu,
  alloc_chrdev_region,
  class_create,
  cdev_add,
  device_create,
  remap_pfn_range,
  tracepoint_probe_register,
  count_,
};
const char* fault_name(fault f);
void fail_nth(fault f, unsigned n);
void fail_nth_any(unsigned n);  // the n-th fallible call of any kind
void clear_faults();
bool fault_pending();  // an armed failure has not fired yet
unsigned long calls(fault f);  // calls of that kind since the machine started

// ---- What is still allocated or registered.
struct resources {
  long kmalloc = 0, vmalloc = 0, pages = 0, percpu = 0;
  long chrdev_minors = 0, classes = 0, cdevs = 0, devices = 0;
  long probes = 0, files = 0, user_mappings = 0;
  bool operator==(const resources&) const = default;
  std::string describe() const;  // "vmalloc=2 files=1", or "nothing"
};
resources outstanding();
// The registrations, teardowns and waits the kernel saw, in order:
// "alloc_chrdev_region 250:0+5", "class_create zerka", "cdev_add 250:1",
// "device_create 250:1 zerka1", "device_destroy 250:1", "cdev_del 250:1",
// "class_destroy zerka", "unregister_chrdev_region 250:0+5",
// "synchronize_srcu", "synchronize_rcu". Failed calls are not listed.
std::vector<std::string> kernel_calls();
void clear_kernel_calls();
// API misuse the sim noticed (double free, unknown region, wrong context...),
// one message each; a fixture expects none.
std::vector<std::string> misuse();
void clear_misuse();  // a test that made some on purpose

// ---- The user-space side. Each call runs as the calling thread's task.
// Results are the system calls' results: >= 0, or -errno.
inline constexpr int O_RDONLY_ = 0, O_RDWR_ = 2;
int user_open(const std::string& path, int flags = O_RDWR_);  // "/dev/zerka0"
long user_ioctl(int fd, unsigned int cmd, unsigned long arg);
// prot: PROT_READ / PROT_WRITE / PROT_EXEC of <sys/mman.h>; flags: MAP_SHARED_
// or MAP_PRIVATE_ (the values of MAP_SHARED and MAP_PRIVATE). A private mapping
// may always be written (copy on write: its writes never reach the file) and,
// as on a kernel, takes only one remap_pfn_range covering all of it. Stores
// the address in *addr on success.
inline constexpr int MAP_SHARED_ = 0x01, MAP_PRIVATE_ = 0x02;
int user_mmap(void** addr, size_t length, int prot, int fd, unsigned long offset, int flags = MAP_SHARED_);
int user_munmap(void* addr, size_t length);
// Changes the protection of [addr, addr + length) inside one device mapping:
// -EACCES for a right the mapping may not have (VM_MAYREAD, VM_MAYWRITE,
// VM_MAYEXEC), -ENOMEM outside a mapping, -EINVAL for a bad address or prot.
int user_mprotect(void* addr, size_t length, int prot);
int user_close(int fd);
// The kernel's file behind a descriptor (null if none), for tests that call a
// file operation directly.
file* file_of_fd(int fd);

}  // namespace sim

ZERKA_TARGET_END
