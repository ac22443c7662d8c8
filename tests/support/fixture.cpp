// Shared test fixtures (see fixture.h).
#include "tests/support/fixture.h"

namespace zt {

loaded_machine::loaded_machine(const machine_options& opts) {
  sim::machine_config cfg;
  cfg.possible_cpus = opts.cpus;
  cfg.offline_cpus = opts.offline_cpus;
  cfg.missing_tracepoints = opts.missing_tracepoints;
  cfg.echo_log = opts.echo_log;
  cfg.read_side_hold_us = opts.read_side_hold_us;
  machine_ = std::make_unique<sim::machine>(cfg);
  // The machine must exist before the module is loaded into it. With load off, the result stays 0
  // until a test calls load itself.
  if (opts.load) load_result_ = load(opts.params);
}

int loaded_machine::load(const std::string& params) {
  load_result_ = sim::insmod(g_zerka_module, params);
  return load_result_;
}

// Injected faults are cleared first so that they cannot disturb the unload. The body runs before
// machine_ is destroyed, so the leak check still has a machine to look at.
loaded_machine::~loaded_machine() {
  sim::clear_faults();
  // False when the load failed, was never asked for, or the test has already unloaded the module.
  if (sim::module_loaded()) {
    EXPECT_EQ(sim::rmmod(), 0) << "unload refused: a device file is still open";
  }
  expect_clean();
}

void loaded_machine::expect_clean() const {
  EXPECT_EQ(sim::outstanding(), sim::resources{}) << "left behind: " << sim::outstanding().describe();
  for (const auto& m : sim::misuse()) ADD_FAILURE() << "kernel API misuse: " << m;
}

// The task is borrowed: the destructor releases mappings and descriptors but not the task.
user::user(task_struct* task, int cpu) : task_(task), cpu_(cpu) {}

user::user(int pid) : user(sim::create_task(pid, pid, "consumer" + std::to_string(pid))) {}

user::~user() { close_all(); }

int user::open(int dev, int flags) {
  sim::run_as as(task_, cpu_);
  int fd = sim::user_open("/dev/zerka" + std::to_string(dev), flags);
  if (fd >= 0) fds_[dev] = fd;
  return fd;
}

int user::close(int dev) {
  auto it = fds_.find(dev);
  if (it == fds_.end()) return -EBADF;
  sim::run_as as(task_, cpu_);
  int r = sim::user_close(it->second);
  // Dropped whatever the close returned, so the loop in close_all always ends.
  fds_.erase(it);
  return r;
}

// A failure does not stop the loop; devices that did open stay open.
int user::open_all() {
  int first_error = 0;
  for (int cpu = 0; cpu < nr_cpu_ids(); ++cpu) {
    int r = open(cpu);
    if (r < 0 && !first_error) first_error = r;
  }
  return first_error;
}

long user::ioctl(int dev, unsigned int cmd, unsigned long arg) {
  sim::run_as as(task_, cpu_);
  return sim::user_ioctl(fd(dev), cmd, arg);
}

int user::mmap(int dev, size_t length, int prot, unsigned long offset, void** out, int flags) {
  sim::run_as as(task_, cpu_);
  void* addr = nullptr;
  int r = sim::user_mmap(&addr, length, prot, fd(dev), offset, flags);
  if (r == 0) {
    // The length is kept because munmap is given only the address. On failure neither maps_ nor
    // *out changes.
    maps_[addr] = length;
    *out = addr;
  }
  return r;
}

int user::map_info(int dev, ring_info** out, int prot) {
  void* p = nullptr;
  int r = mmap(dev, PAGE_SIZE, prot, 0, &p);
  if (r == 0) *out = static_cast<ring_info*>(p);
  return r;
}

int user::map_data(int dev, size_t bytes_dim, const char** out, int prot) {
  void* p = nullptr;
  // Same offset as map_info, so the length is what tells the two mappings apart.
  int r = mmap(dev, 2 * bytes_dim, prot, 0, &p);
  if (r == 0) *out = static_cast<const char*>(p);
  return r;
}

int user::munmap(void* addr) {
  // Only the exact start address that mmap returned is found.
  auto it = maps_.find(addr);
  if (it == maps_.end()) return -EINVAL;
  sim::run_as as(task_, cpu_);
  int r = sim::user_munmap(addr, it->second);
  maps_.erase(it);
  return r;
}

void user::close_all() {
  while (!maps_.empty()) munmap(maps_.begin()->first);
  while (!fds_.empty()) close(fds_.begin()->first);
}

int user::fd(int dev) const {
  auto it = fds_.find(dev);
  return it == fds_.end() ? -1 : it->second;
}

void module_test::SetUp() {
  // Asked for here and not in a constructor, so that a derived test's override takes effect.
  machine_options opts = options();
  lm_ = std::make_unique<loaded_machine>(opts);
  if (opts.load) {
    ASSERT_EQ(lm_->load_result(), 0) << "the module did not load";
  }
}

// Destroys the machine within the test, so that leaks count against the test that caused them.
void module_test::TearDown() { lm_.reset(); }

// The mutex covers only the walk; a returned pointer is good only while its consumer exists.
std::vector<capture_consumer*> consumers() {
  std::vector<capture_consumer*> out;
  mutex_lock(&g_consumer_mutex);
  capture_consumer* c;
  list_for_each_entry_rcu(c, &g_consumer_list, node) out.push_back(c);
  mutex_unlock(&g_consumer_mutex);
  return out;
}

}  // namespace zt
