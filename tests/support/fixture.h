// Shared test fixtures: a fresh simulated machine with the module loaded, a
// consumer-side helper that opens and maps the devices as one task, and the
// check that unloading leaves nothing allocated or registered.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/sim/machine.h"
#include "module/consumer.h"
#include "module/module.h"

namespace zt {

struct machine_options {
  int cpus = 4;
  std::vector<int> offline_cpus;
  std::vector<std::string> missing_tracepoints;
  std::string params;  // module parameters, as on insmod
  bool load = true;    // load the module at once
  bool echo_log = false;
  unsigned read_side_hold_us = 0;  // sim::machine_config's
};

// A machine with the module loaded (when the options say so). Destroying it
// unloads the module if still loaded and expects nothing left behind.
class loaded_machine {
 public:
  explicit loaded_machine(const machine_options& opts = {});
  ~loaded_machine();
  loaded_machine(const loaded_machine&) = delete;
  loaded_machine& operator=(const loaded_machine&) = delete;

  int load(const std::string& params = "");  // insmod's result
  int load_result() const { return load_result_; }
  // Adds a gtest failure for everything still allocated or registered and
  // for every misuse the sim noticed.
  void expect_clean() const;

 private:
  std::unique_ptr<sim::machine> machine_;
  int load_result_ = 0;
};

// The user-space side of one consumer: a task whose calls go to the devices.
// Every call runs as the task (on its CPU). Destroying it unmaps and closes
// whatever it still holds.
class user {
 public:
  explicit user(task_struct* task, int cpu = 0);
  explicit user(int pid);  // a new task with this pid
  ~user();
  user(const user&) = delete;
  user& operator=(const user&) = delete;

  task_struct* task() const { return task_; }
  int open(int dev, int flags = sim::O_RDWR_);  // fd or -errno
  int close(int dev);                            // 0 or -errno
  int open_all();                                // every device; the first error
  long ioctl(int dev, unsigned int cmd, unsigned long arg);
  // Maps dev's ring_info page (4096 bytes at offset 0).
  int map_info(int dev, ring_info** out, int prot = PROT_READ | PROT_WRITE);
  // Maps dev's data buffer twice (2 x bytes_dim at offset 0, read-only).
  int map_data(int dev, size_t bytes_dim, const char** out, int prot = PROT_READ);
  // Any mapping; 0 or -errno.
  int mmap(int dev, size_t length, int prot, unsigned long offset, void** out, int flags = sim::MAP_SHARED_);
  int munmap(void* addr);
  void close_all();
  int fd(int dev) const;  // -1 if not open

 private:
  task_struct* task_;
  int cpu_;
  std::map<int, int> fds_;  // device -> fd
  std::map<void*, size_t> maps_;
};

// The module loaded on a fresh 4-CPU machine for each test.
class module_test : public ::testing::Test {
 protected:
  virtual machine_options options() { return {}; }
  void SetUp() override;
  void TearDown() override;
  loaded_machine& m() { return *lm_; }

 private:
  std::unique_ptr<loaded_machine> lm_;
};

// The registered consumers, newest first (takes g_consumer_mutex).
std::vector<capture_consumer*> consumers();

}  // namespace zt
