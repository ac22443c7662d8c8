// Module load and unload, the module parameters, and the per-CPU character
// devices "zerka%d" through which consumers reach the capture.
#include "module/module.h"

#include <cstdio>
#include <cstring>

#include "kernel/target.h"
#include "module/consumer.h"
#include "module/tracepoints.h"

// init_module looks up the tracepoints the probes need, reserves device numbers, then makes the
// class and one device per possible CPU, undoing the finished part when a step fails. It attaches
// no probe itself: set_consumer_tracepoints does that later, through the pointers visit_tracepoint
// stored. The g_ppm_ globals carry the state from load to cleanup_module, which takes down the
// devices before the class and the number region. The ring size has its own setter, so a refused
// value leaves the old one in place.
ZERKA_TARGET_BEGIN

bool verbose = false;
unsigned int max_consumers = DEFAULT_MAX_CONSUMERS;
unsigned long g_buffer_bytes_dim = DEFAULT_BUFFER_BYTES_DIM;

ratelimit_state g_null_filler_ratelimit;

uint32_t g_ppm_major;
uint32_t g_ppm_numdevs;
device_class* g_ppm_class;
// Indexed by minor number. Allocated in init_module and freed either by cleanup_module or, when a
// load fails, by unwind_devices.
capture_device* g_ppm_devs;

const file_operations g_ppm_fops = {
    THIS_MODULE, ppm_open, ppm_release, ppm_mmap, ppm_ioctl,
};

const kernel_param_ops g_buffer_bytes_dim_ops = {set_g_buffer_bytes_dim, param_get_ulong};

namespace {

const kernel_param g_params[] = {
    {"verbose", &param_ops_bool, 0444, &verbose, "Enable verbose logging"},
    {"max_consumers", &param_ops_uint, 0444, &max_consumers,
     "Maximum number of consumers that can simultaneously open the devices"},
    {"g_buffer_bytes_dim", &g_buffer_bytes_dim_ops, 0644, &g_buffer_bytes_dim,
     "This is the dimension of a single per-CPU buffer in bytes. Please note: this buffer will be mapped twice in "
     "the process virtual memory, so pay attention to its size."},
};

const modinfo_entry g_modinfo[] = {
    {"name", "zerka"},
    {"version", ZERKA_DRIVER_VERSION},
    {"build_commit", ZERKA_DRIVER_VERSION},
    {"api_version", ZERKA_API_VERSION},
    {"schema_version", ZERKA_SCHEMA_VERSION},
    {"license", "Dual MIT/GPL"},
};

// A fresh load starts from the module file's initial data.
void fresh_image() {
  verbose = false;
  max_consumers = DEFAULT_MAX_CONSUMERS;
  g_buffer_bytes_dim = DEFAULT_BUFFER_BYTES_DIM;
  ratelimit_state_init(&g_null_filler_ratelimit, DEFAULT_RATELIMIT_INTERVAL_NS, DEFAULT_RATELIMIT_BURST);
  g_ppm_major = 0;
  g_ppm_numdevs = 0;
  g_ppm_class = nullptr;
  g_ppm_devs = nullptr;
  // init_module takes a null pointer to mean that the kernel lacks the tracepoint, so a pointer
  // left from an earlier load would hide a missing one.
  tp_sys_enter = tp_sys_exit = tp_sched_process_exit = tp_sched_switch = nullptr;
  tp_signal_deliver = tp_sched_proc_fork = tp_sched_proc_exec = nullptr;
  g_tracepoints_attached = 0;
  for (auto& r : g_tracepoints_refs) r = 0;
  INIT_LIST_HEAD(&g_consumer_list);
}

// Undoes load steps 5 to 9: devices 0 .. created-1 are complete.
void unwind_devices(uint32_t created, uint32_t n, bool region) {
  // The count covers only devices with both a cdev and a node; a half-made one is cleaned up by
  // the caller first. With 0 the array is not touched, so it may still be null.
  for (uint32_t j = 0; j < created; ++j) {
    device_destroy(g_ppm_class, g_ppm_devs[j].dev);
    cdev_del(&g_ppm_devs[j].cdev);
  }
  // The class goes after its devices. It is still null when class_create failed, because
  // init_module stores only a valid pointer.
  if (g_ppm_class && !IS_ERR(g_ppm_class)) class_destroy(g_ppm_class);
  g_ppm_class = nullptr;
  // The count must match the n + 1 minors reserved at load.
  if (region) unregister_chrdev_region(MKDEV(g_ppm_major, 0), n + 1);
  kfree(g_ppm_devs);
  g_ppm_devs = nullptr;
}

}  // namespace

const module_desc g_zerka_module = {
    "zerka",  init_module, cleanup_module, g_params, sizeof g_params / sizeof g_params[0],
    g_modinfo, sizeof g_modinfo / sizeof g_modinfo[0], fresh_image,
};

// The mask test refuses any value that shares a bit with value - 1 or with the low 12 bits. 16384
// (0x4000) passes, since 0x3fff has no bit in common with it; 12288 (0x3000) fails, since 0x2fff
// shares 0x2000. Zero is caught by the lower bound.
int set_g_buffer_bytes_dim(const char* val, const kernel_param* kp) {
  unsigned long long value;
  // Parsed as unsigned long long so that the range test sees the full number. Every parse error is
  // returned as -EINVAL, whatever its cause.
  if (kstrtoull(val, 10, &value) != 0) {
    printk(KERN_ERR "zerka: parsing of 'g_buffer_bytes_dim' failed!\n");
    return -EINVAL;
  }
  // head and tail are 32-bit offsets: a ring of 4 GiB or more cannot be addressed.
  if (value <= 8192 || (value & ((value - 1) | 4095)) != 0 || value > MAX_BUFFER_BYTES_DIM) {
    printk(KERN_ERR
           "zerka: the specified per-CPU ring buffer dimension (%lu) is not allowed! Please use a power of 2 and a "
           "multiple of the actual page_size (%lu)!\n",
           static_cast<unsigned long>(value), PAGE_SIZE);
    return -EINVAL;
  }
  // Hand the setter the value checked here: it parses with base 0, so the
  // text itself ("016384") could mean another number.
  char canonical[32];
  std::snprintf(canonical, sizeof canonical, "%llu", value);
  return param_set_ulong(canonical, kp);
}

char* ppm_devnode(device* dev, umode_t* mode) {
  if (mode) {
    *mode = 0400;
    // Minors 0 to g_ppm_numdevs - 1 are the CPU devices and stay at 0400; the one minor after them
    // gets write-only mode.
    if (dev && MINOR(device_devt(dev)) == g_ppm_numdevs) *mode = 0222;
  }
  // Null keeps the default node name, the one given to device_create.
  return nullptr;
}

void visit_tracepoint(tracepoint* tp, void*) {
  const char* name = tracepoint_name(tp);
  struct {
    int index;
    tracepoint** slot;
  } const wanted[] = {
      {TP_SYS_ENTER, &tp_sys_enter},           {TP_SYS_EXIT, &tp_sys_exit},
      {TP_SCHED_PROCESS_EXIT, &tp_sched_process_exit}, {TP_SCHED_SWITCH, &tp_sched_switch},
      {TP_SIGNAL_DELIVER, &tp_signal_deliver}, {TP_SCHED_PROC_EXEC, &tp_sched_proc_exec},
      {TP_SCHED_PROC_FORK, &tp_sched_proc_fork},
  };
  for (const auto& w : wanted) {
    // Names outside the table are passed over, so a wanted name that never turns up leaves its
    // slot null for init_module to report.
    if (!std::strcmp(name, kmod_prog_names[w.index])) {
      *w.slot = tp;
      return;
    }
  }
}

int init_module() {
  printk(KERN_INFO "zerka: driver loading, zerka %s\n", ZERKA_DRIVER_VERSION);

  for_each_kernel_tracepoint(visit_tracepoint, nullptr);
  struct {
    tracepoint* tp;
    const char* line;
  } const required[] = {
      {tp_sys_enter, "zerka: failed to find sys_enter tracepoint"},
      {tp_sys_exit, "zerka: failed to find sys_exit tracepoint"},
      {tp_sched_process_exit, "zerka: failed to find sched_process_exit tracepoint"},
      {tp_sched_switch, "zerka: failed to find sched_switch tracepoint"},
      {tp_signal_deliver, "zerka: failed to find signal_deliver tracepoint"},
      {tp_sched_proc_exec, "zerka: failed to find 'sched_process_exec' tracepoint"},
      {tp_sched_proc_fork, "zerka: failed to find 'sched_process_fork' tracepoint"},
  };
  // Checked before anything is allocated, so these failures need no unwinding.
  for (const auto& r : required) {
    if (!r.tp) {
      printk(KERN_ERR "%s\n", r.line);
      return -ENOENT;
    }
  }

  uint32_t n = 0;
  int cpu;
  // Possible rather than online CPUs: one that comes online later already has its device.
  for_each_possible_cpu(cpu) ++n;

  kdev_t first;
  // One minor more than there are CPUs: with 4 CPUs, minors 0 to 4 are reserved and the loop below
  // makes devices 0 to 3.
  if (alloc_chrdev_region(&first, 0, n + 1, ZERKA_DEVICE_NAME) < 0) {
    printk(KERN_ERR "zerka: could not allocate major number for %s\n", ZERKA_DEVICE_NAME);
    return -ENOMEM;
  }
  // from here on g_ppm_major names the region, for the unwinding too
  g_ppm_major = MAJOR(first);

  device_class* cls = class_create(THIS_MODULE, ZERKA_DEVICE_NAME);
  if (IS_ERR(cls)) {
    printk(KERN_ERR "zerka: can't allocate device class\n");
    unwind_devices(0, n, true);
    return -EFAULT;
  }
  g_ppm_class = cls;
  class_set_devnode(g_ppm_class, ppm_devnode);

  // Set before any node is created, because ppm_devnode compares minors with it: were it still 0,
  // minor 0 would match and get mode 0222.
  g_ppm_numdevs = n;
  g_ppm_major = MAJOR(first);

  g_ppm_devs = static_cast<capture_device*>(kmalloc(n * sizeof(capture_device), GFP_KERNEL));
  if (!g_ppm_devs) {
    printk(KERN_ERR "zerka: can't allocate devices\n");
    unwind_devices(0, n, true);
    return -ENOMEM;
  }

  for (uint32_t j = 0; j < n; ++j) {
    capture_device* d = &g_ppm_devs[j];
    // kmalloc memory is uninitialised; this constructs the element with zeroed fields before
    // cdev_init works on it.
    new (d) capture_device{};
    cdev_init(&d->cdev, &g_ppm_fops);
    d->dev = MKDEV(g_ppm_major, j);
    if (cdev_add(&d->cdev, d->dev, 1) < 0) {
      printk(KERN_ERR "zerka: could not allocate chrdev for %s\n", ZERKA_DEVICE_NAME);
      // Device j has no cdev yet, so only 0 to j - 1 are undone.
      unwind_devices(j, n, true);
      return -EFAULT;
    }
    device* node = device_create(g_ppm_class, nullptr, d->dev, nullptr, "zerka%d", static_cast<int>(j));
    if (IS_ERR(node)) {
      printk(KERN_ERR "zerka: error creating the device for  %s\n", ZERKA_DEVICE_NAME);
      // Device j has its cdev but no node, a state unwind_devices does not handle, so the cdev is
      // removed here.
      cdev_del(&d->cdev);
      unwind_devices(j, n, true);
      return -EFAULT;
    }
    init_waitqueue_head(&d->read_queue, "&g_ppm_devs[j].read_queue");
  }

  if (dpi_lookahead_init() != 0) {
    printk(KERN_ERR "zerka: initializing lookahead-based snaplen failed\n");
    // All n devices are complete by now, hence the full count.
    unwind_devices(n, n, true);
    return -EFAULT;
  }

  g_tracepoints_attached = 0;
  for (auto& r : g_tracepoints_refs) r = 0;
  return 0;
}

// Expects a load that returned 0: after a failed one g_ppm_numdevs can still be n while g_ppm_devs
// is null.
void cleanup_module() {
  printk(KERN_INFO "zerka: driver unloading\n");
  for (uint32_t j = 0; j < g_ppm_numdevs; ++j) {
    device_destroy(g_ppm_class, g_ppm_devs[j].dev);
    cdev_del(&g_ppm_devs[j].cdev);
  }
  if (g_ppm_class) class_destroy(g_ppm_class);
  g_ppm_class = nullptr;
  unregister_chrdev_region(MKDEV(g_ppm_major, 0), g_ppm_numdevs + 1);
  kfree(g_ppm_devs);
  g_ppm_devs = nullptr;
  // no probe of this module may still run once its code goes away
  synchronize_srcu(&tracepoint_srcu);
  synchronize_rcu();
}

ZERKA_TARGET_END
