// Internal state of the simulated machine, shared by the files of kernel/sim/.
// Nothing outside kernel/sim/ includes this.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/platform.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/task.h"
#include "kernel/sim/tracepoint.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace sim {
struct inode_fs;  // kernel/sim/proc.h
struct file_fs;   // kernel/sim/proc.h
}  // namespace sim
struct socket;  // kernel/sim/net.h

struct module {
  std::atomic<long> refs{0};  // open files of the module
};

struct device_class {
  std::string name;
  module* owner;
  devnode_fn devnode = nullptr;
};

struct inode {
  kdev_t rdev;
  // --- file-system identity of a regular file (kernel/sim/proc.h); null
  // for device nodes.
  sim::inode_fs* fs = nullptr;
};

struct device {
  device_class* cls;
  kdev_t devt;
  std::string name;
  umode_t mode;
  void* drvdata;
};

struct file {
  inode node;  // the node's inode, as the file saw it at open
  inode* f_inode;
  const file_operations* f_op;
  void* private_data = nullptr;
  int flags;
  long refs = 1;  // the descriptor and every mapping hold one
  uint32_t f_mode = 0;    // FMODE_ bits
  bool released = false;  // the last reference went (files of kernel/sim/files.h)
  // --- the file's path (kernel/sim/proc.h); null for device files.
  sim::file_fs* fs = nullptr;
  // --- the socket of a socket file (kernel/sim/net.h), else null.
  struct socket* sock = nullptr;
};

struct vm_area_struct {
  unsigned long vm_start, vm_end, vm_pgoff, vm_flags;
  pgprot_t vm_page_prot;
};

namespace sim::detail {

// One vmalloc area: shared memory (a memfd) mapped into the "kernel", with a
// guard page behind it as on a real kernel, so that it can be mapped into a
// user mapping too.
struct vm_area_rec {
  char* kaddr;
  size_t size;     // bytes asked for
  size_t mapped;   // size rounded up to pages
  int memfd;
  unsigned long pfn_base;
};

struct registered_cdev {
  cdev* c;
  kdev_t dev;
  unsigned count;
  const file_operations* ops;
};

struct user_mapping {
  char* addr;
  size_t length;
  file* f;
  unsigned long vm_flags;  // as the driver's mmap left them; mprotect changes the VM_READ/WRITE/EXEC bits
};

struct machine_state {
  machine_config cfg;
  int ncpus = 0;
  std::array<std::atomic<bool>, NR_CPUS> online{};

  std::mutex lock;  // everything below except the atomics
  task_struct* boot = nullptr;  // the tasks are in kernel/sim/task_table.h

  std::vector<std::unique_ptr<tracepoint>> tracepoints;  // fixed once the machine is made
  // The tracepoints of the machine's events by kind (event_tracepoint),
  // filled at the first event; read without the lock once ready.
  std::array<tracepoint*, EVENT_TPS> event_tps{};
  std::atomic<bool> event_tps_ready{false};
  std::vector<std::unique_ptr<probe_array>> old_probe_arrays;  // freed with the machine

  std::vector<log_line> log;
  std::vector<std::string> misuse;
  std::vector<std::string> calls_trace;  // registrations, teardowns, grace periods

  std::atomic<bool> fixed_time{false};
  std::atomic<ktime_t> time_ns{0};

  // fault injection
  std::array<unsigned long, static_cast<size_t>(fault::count_)> calls{};
  std::array<unsigned long, static_cast<size_t>(fault::count_)> fail_at{};  // 0: none
  unsigned long any_calls = 0, any_fail_at = 0;

  // memory
  std::unordered_map<const void*, size_t> kmallocs;
  std::map<uintptr_t, vm_area_rec> vmallocs;  // by kernel address
  std::map<unsigned long, uintptr_t> pfn_to_area;  // pfn_base -> kernel address
  unsigned long next_pfn = 0x10000;
  std::unordered_map<unsigned long, unsigned> pages;  // address -> order
  std::unordered_map<void*, void*> percpus;           // base -> allocation

  // modules
  const module_desc* loaded = nullptr;

  // devices
  std::vector<chrdev_region_info> regions;
  unsigned next_major = 250;
  std::vector<registered_cdev> cdevs;
  std::vector<std::unique_ptr<device_class>> classes;
  std::vector<std::unique_ptr<device>> devices;

  // user side
  std::map<int, file*> fds;
  int next_fd = 3;
  std::vector<std::unique_ptr<file>> files;
  std::vector<user_mapping> mappings;
};

extern machine_state* g_state;
extern module g_this_module;  // the one loadable module (THIS_MODULE)
machine_state& state();  // the current machine; aborts when there is none
// Counts one call of kind f; true when it is to fail. Takes state().lock.
bool should_fail(fault f);
bool should_fail_locked(machine_state& s, fault f);
void note_call_locked(machine_state& s, const std::string& call);
void note_call(const std::string& call);  // takes the lock; nothing without a machine
void note_misuse(const std::string& what);            // takes the lock
void note_misuse_locked(machine_state& s, const std::string& what);
[[noreturn]] void fatal(const char* what);

// memory.cpp: page i of a vmalloc area is page frame pfn_base + STRIDE * i.
inline constexpr unsigned long VMALLOC_PFN_STRIDE = 2;
// The area holding page frame pfn and its page index, or null.
const vm_area_rec* area_of_pfn_locked(machine_state& s, unsigned long pfn, size_t* page);
void release_all_memory_locked(machine_state& s);
// devices.cpp
void release_all_devices_locked(machine_state& s);

}  // namespace sim::detail

ZERKA_TARGET_END
