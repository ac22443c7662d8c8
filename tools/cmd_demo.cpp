// zerka demo: loads the module into a simulated machine, becomes one consumer
// that opens and maps every device, prints what was set up and the module's
// log, then closes everything, unloads and checks that nothing is left.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/sim/machine.h"
#include "module/consumer.h"
#include "module/module.h"
#include "tools/args.h"
#include "tools/commands.h"

namespace {

// Takes the module through one whole life on a simulated machine: load, open and map each CPU's
// device, print the state, unmap, close, unload, and compare what is left with an empty resource
// set. A cpu_view keeps what one device gave, and its defaults of -1 and null mark what was never
// obtained, so the teardown undoes just the steps that worked. A failed open or mapping sets the
// exit status and the run goes on, while a failed load ends it at once.
struct cpu_view {
  int fd = -1;
  ring_info* info = nullptr;
  const char* data = nullptr;
};

void print_log(size_t from) {
  auto log = sim::log();
  for (size_t i = from; i < log.size(); ++i) std::printf("  <%d> %s\n", log[i].level, log[i].text.c_str());
}

// A parameter's value as sysfs shows it, without the newline.
std::string param(const char* name) {
  std::string v = sim::read_param(name);
  // back() is undefined on an empty string, so emptiness is tested first. A value of "4096\n"
  // becomes "4096".
  if (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

constexpr args::option_def OPTIONS[] = {
    {"cpus", 0, "N", "CPUs of the simulated machine (1 to the build's limit; 4 by default)"},
    {"params", 0, "\"name=value ...\"", "module parameters at load"},
};

}  // namespace

int cmd_demo(int argc, char** argv) {
  int cpus = 4;
  std::string params;
  args::parsed a;
  if (!args::parse("demo", argc, argv, OPTIONS, &a)) return args::EXIT_USAGE;
  if (a.help)
    return args::print_out("demo",
                           "usage: zerka demo [--cpus N] [--params \"name=value ...\"]\n"
                           "Loads the module into a simulated machine, opens and maps every device as one\n"
                           "consumer, prints what was set up and the kernel log, then unloads.\n" +
                               args::describe(OPTIONS));
  if (!a.operands.empty()) return args::usage_error("demo", "unexpected argument '" + a.operands[0] + "'");
  for (const args::option& o : a.options) {
    if (std::string(o.s->name) == "params") {
      params = o.value;
      continue;
    }
    // Every option other than params lands here as --cpus, so a new entry in OPTIONS needs its own
    // branch above. When an option is repeated the last value counts.
    char* end = nullptr;
    const long n = std::strtol(o.value.c_str(), &end, 10);
    // `*end` refuses trailing text such as "4x". The range is tested on the long, before the cast
    // to int, so a number too large for strtol, which it clamps to LONG_MAX, is refused as well.
    if (o.value.empty() || *end || n < 1 || n > NR_CPUS)
      return args::usage_error("demo", "--cpus: '" + o.value + "' is not from 1 to " + std::to_string(NR_CPUS));
    cpus = static_cast<int>(n);
  }

  sim::machine_config cfg;
  cfg.possible_cpus = cpus;
  // The machine stays in scope until the function returns, so the count of leftovers at the end is
  // taken while it still exists.
  sim::machine machine(cfg);
  std::printf("simulated machine: %d CPUs, all online\n", cpus);

  int err = sim::insmod(g_zerka_module, params);
  // Errors are negative errno values, as in the kernel, hence strerror(-err). No device has been
  // opened yet, so there is nothing to undo.
  if (err) {
    std::printf("module load failed: %d (%s)\nkernel log:\n", err, std::strerror(-err));
    print_log(0);
    return 1;
  }
  std::printf("module zerka %s loaded (api %s, schema %s)\n", sim::modinfo("version").c_str(),
              sim::modinfo("api_version").c_str(), sim::modinfo("schema_version").c_str());
  std::printf("parameters: verbose=%s max_consumers=%s g_buffer_bytes_dim=%s\n", param("verbose").c_str(),
              param("max_consumers").c_str(), param("g_buffer_bytes_dim").c_str());
  // The last minor is the first plus the count less one: four devices from minor 0 are shown as
  // 0-3.
  for (const auto& r : sim::chrdev_regions())
    std::printf("device region \"%s\": major %u, minors %u-%u\n", r.name.c_str(), MAJOR(r.first), MINOR(r.first),
                MINOR(r.first) + r.count - 1);
  for (const auto& n : sim::device_nodes())
    std::printf("  /dev/%s  %u:%u  mode %04o\n", n.name.c_str(), MAJOR(n.devt), MINOR(n.devt), n.mode);

  task_struct* task = sim::create_task(1000, 1000, "zerka-demo");
  std::vector<cpu_view> views(static_cast<size_t>(cpus));
  int status = 0;
  {
    // The inner block sets the lifetime of `as`: the simulated user calls run while it exists, and
    // it is gone before the leftovers are counted.
    sim::run_as as(task, 0);
    // Held in one variable so that the ring is unmapped with the same 2 * dim length it was mapped
    // with.
    const size_t dim = g_buffer_bytes_dim;
    for (int cpu = 0; cpu < cpus; ++cpu) {
      cpu_view& v = views[static_cast<size_t>(cpu)];
      v.fd = sim::user_open("/dev/zerka" + std::to_string(cpu));
      if (v.fd < 0) {
        std::printf("open /dev/zerka%d failed: %d\n", cpu, v.fd);
        status = 1;
        continue;
      }
      void* p = nullptr;
      // Both mappings use offset 0 and differ in length and protection: one writable page for
      // ring_info, then 2 * dim read-only bytes for the ring. The double length lets a record that
      // runs past the ring's end be read in one piece.
      int r = sim::user_mmap(&p, PAGE_SIZE, PROT_READ | PROT_WRITE, v.fd, 0);
      if (r == 0) v.info = static_cast<ring_info*>(p);
      // Keeps the first error and skips the second mapping after it. A CPU can then have `fd` and
      // `info` set but no `data`, which is why the teardown tests each one separately.
      r = r ? r : sim::user_mmap(&p, 2 * dim, PROT_READ, v.fd, 0);
      if (r == 0) v.data = static_cast<const char*>(p);
      if (r) {
        std::printf("mmap of /dev/zerka%d failed: %d\n", cpu, r);
        status = 1;
      }
    }
    std::printf("consumer: task %d \"%s\"\n", task->pid, task->comm.c_str());
    // The lock covers the walk and the reads of `c`. After the loop `c` no longer points to a real
    // entry and must not be used.
    mutex_lock(&g_consumer_mutex);
    capture_consumer* c;
    list_for_each_entry_rcu(c, &g_consumer_list, node) {
      std::printf("  id %u, buffer_bytes_dim %lu, snaplen %u, statsd port %u\n", c->id,
                  static_cast<unsigned long>(c->buffer_bytes_dim), c->snaplen.load(), c->statsd_port.load());
    }
    mutex_unlock(&g_consumer_mutex);
    for (int cpu = 0; cpu < cpus; ++cpu) {
      const cpu_view& v = views[static_cast<size_t>(cpu)];
      if (!v.info || !v.data) continue;
      std::printf("  CPU %d: ring_info page %p (head %u, tail %u, events %llu), ring %p: %zu bytes mapped twice\n", cpu,
                  static_cast<const void*>(v.info), read_once(v.info->head), read_once(v.info->tail),
                  static_cast<unsigned long long>(read_once(v.info->n_evts)), static_cast<const void*>(v.data), dim);
    }
    std::printf("kernel log:\n");
    print_log(0);

    // Marks the end of the log before the teardown. With 12 lines so far, the second listing
    // starts at index 12 and shows only what closing and unloading added.
    size_t mark = sim::log().size();
    for (int cpu = 0; cpu < cpus; ++cpu) {
      cpu_view& v = views[static_cast<size_t>(cpu)];
      if (v.info) sim::user_munmap(v.info, PAGE_SIZE);
      if (v.data) sim::user_munmap(const_cast<char*>(v.data), 2 * dim);
      if (v.fd >= 0) sim::user_close(v.fd);
    }
    int r = sim::rmmod();
    if (r) {
      std::printf("unload failed: %d\n", r);
      status = 1;
    }
    std::printf("after closing and unloading:\n");
    print_log(mark);
  }
  sim::resources left = sim::outstanding();
  std::printf("left behind: %s\n", left.describe().c_str());
  // A value-initialized resources object means nothing is left. Any difference fails the run, even
  // if every earlier step succeeded.
  if (!(left == sim::resources{})) status = 1;
  return status;
}
