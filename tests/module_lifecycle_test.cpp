// Module load and unload, the module parameters and the devices: the log
// lines and results of every refusal, and that each failure unwinds to
// nothing registered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/sim/machine.h"
#include "module/module.h"
#include "tests/support/fixture.h"

namespace {

using zt::loaded_machine;
using zt::machine_options;

// Logged first by a load that reaches init, so tests expect it ahead of a failure line, and its
// absence shows that the load stopped earlier.
const std::string kLoadLine = "zerka: driver loading, zerka 10.1.0+driver";

// With `load` false the constructor leaves the module out, so a test can arm a fault, hide a
// tracepoint or pass parameters first, then call `load()` itself and check its result.
machine_options unloaded(int cpus = 4) {
  machine_options o;
  o.cpus = cpus;
  o.load = false;
  return o;
}

TEST(ModuleLoad, FourCpusGiveFourNodesAndFiveMinors) {
  loaded_machine m(unloaded());
  ASSERT_EQ(m.load(), 0);
  ASSERT_FALSE(sim::log().empty());
  EXPECT_EQ(sim::log().front().text, kLoadLine);
  EXPECT_EQ(sim::log().front().level, 6);

  // The region holds one minor per CPU plus a reserved one: 4 CPUs give minors 0 to 4, a count of
  // 5. Nodes exist for 0 to 3, and `g_ppm_numdevs` stays 4, which is also the reserved minor's
  // number.
  auto regions = sim::chrdev_regions();
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].name, "zerka");
  EXPECT_EQ(regions[0].count, 5u);
  EXPECT_EQ(MINOR(regions[0].first), 0u);
  EXPECT_EQ(MAJOR(regions[0].first), g_ppm_major);
  EXPECT_EQ(sim::device_classes(), std::vector<std::string>{"zerka"});

  auto nodes = sim::device_nodes();
  ASSERT_EQ(nodes.size(), 4u);
  for (unsigned j = 0; j < 4; ++j) {
    EXPECT_EQ(nodes[j].name, "zerka" + std::to_string(j));
    EXPECT_EQ(nodes[j].mode, 0400);
    EXPECT_EQ(nodes[j].devt, MKDEV(g_ppm_major, j));
  }
  EXPECT_EQ(g_ppm_numdevs, 4u);
  EXPECT_EQ(sim::outstanding().probes, 0) << "load attaches no tracepoint";

  // Drops the load's lines so that the comparison after `rmmod` sees what unloading logged and
  // nothing else.
  sim::clear_log();
  ASSERT_EQ(sim::rmmod(), 0);
  EXPECT_EQ(sim::log_texts(), std::vector<std::string>{"zerka: driver unloading"});
  EXPECT_TRUE(sim::chrdev_regions().empty());
  EXPECT_TRUE(sim::device_nodes().empty());
}

TEST(ModuleLoad, ModuleInformation) {
  // The default options load the module in the constructor, so the result is read back with
  // `load_result()` instead of from a `load()` call.
  loaded_machine m;
  ASSERT_EQ(m.load_result(), 0);
  EXPECT_EQ(sim::modinfo("version"), "10.1.0+driver");
  EXPECT_EQ(sim::modinfo("build_commit"), "10.1.0+driver");
  EXPECT_EQ(sim::modinfo("api_version"), "10.0.0");
  EXPECT_EQ(sim::modinfo("schema_version"), "4.5.0");
  EXPECT_EQ(sim::modinfo("license"), "Dual MIT/GPL");
}

TEST(ModuleLoad, EachMissingTracepointRefusesTheLoad) {
  struct row {
    std::vector<std::string> missing;
    std::string line;
  };
  const row rows[] = {
      {{"sys_enter"}, "zerka: failed to find sys_enter tracepoint"},
      {{"sys_exit"}, "zerka: failed to find sys_exit tracepoint"},
      {{"sched_process_exit"}, "zerka: failed to find sched_process_exit tracepoint"},
      {{"sched_switch"}, "zerka: failed to find sched_switch tracepoint"},
      {{"signal_deliver"}, "zerka: failed to find signal_deliver tracepoint"},
      {{"sched_process_exec"}, "zerka: failed to find 'sched_process_exec' tracepoint"},
      {{"sched_process_fork"}, "zerka: failed to find 'sched_process_fork' tracepoint"},
      // the first missing one in check order is the one reported
      {{"sched_process_fork", "sched_process_exec"}, "zerka: failed to find 'sched_process_exec' tracepoint"},
      {{"sched_switch", "sys_exit"}, "zerka: failed to find sys_exit tracepoint"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    machine_options o = unloaded();
    o.missing_tracepoints = r.missing;
    loaded_machine m(o);
    EXPECT_EQ(m.load(), -ENOENT);
    EXPECT_FALSE(sim::module_loaded());
    auto log = sim::log();
    // Exactly two lines: the load line and one refusal. A load that went on to look up further
    // tracepoints after the first missing one and reported them too would fail here.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].text, kLoadLine);
    EXPECT_EQ(log[1].text, r.line);
    EXPECT_EQ(log[1].level, 3);
    // The tracepoint lookup must leave neither a class nor a region behind when it refuses.
    EXPECT_TRUE(sim::device_classes().empty());
    EXPECT_TRUE(sim::chrdev_regions().empty());
  }
}

// `nth` counts calls of the one function named by `f`. With 4 CPUs, `cdev_add` #3 fails at device
// 2 with devices 0 and 1 complete, and `device_create` #4 fails at the last device, when its cdev
// is already added.
TEST(ModuleLoad, AFailureAtEachStepUnwindsCompletely) {
  struct row {
    sim::fault f;
    unsigned nth;
    std::string line;
    int result;
  };
  // Lines are compared whole, so the two spaces in "for  zerka" matter. The result does not follow
  // the kind of resource: a failed region or `kmalloc` gives -ENOMEM, the other steps -EFAULT.
  const row rows[] = {
      {sim::fault::alloc_chrdev_region, 1, "zerka: could not allocate major number for zerka", -ENOMEM},
      {sim::fault::class_create, 1, "zerka: can't allocate device class", -EFAULT},
      {sim::fault::kmalloc, 1, "zerka: can't allocate devices", -ENOMEM},
      {sim::fault::cdev_add, 1, "zerka: could not allocate chrdev for zerka", -EFAULT},
      {sim::fault::cdev_add, 3, "zerka: could not allocate chrdev for zerka", -EFAULT},
      {sim::fault::cdev_add, 4, "zerka: could not allocate chrdev for zerka", -EFAULT},
      {sim::fault::device_create, 1, "zerka: error creating the device for  zerka", -EFAULT},
      {sim::fault::device_create, 2, "zerka: error creating the device for  zerka", -EFAULT},
      {sim::fault::device_create, 4, "zerka: error creating the device for  zerka", -EFAULT},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(sim::fault_name(r.f)) + " #" + std::to_string(r.nth));
    loaded_machine m(unloaded());
    sim::fail_nth(r.f, r.nth);
    EXPECT_EQ(m.load(), r.result);
    // A fault that is no longer pending has fired, which ties the error to the step named in the
    // row. It also means the second load below runs without a fault.
    EXPECT_FALSE(sim::fault_pending());
    EXPECT_EQ(sim::log_texts().back(), r.line);
    EXPECT_EQ(sim::log().back().level, 3);
    m.expect_clean();
    // and the machine is fit for a good load afterwards
    sim::clear_log();
    EXPECT_EQ(m.load(), 0);
  }
}

// The teardown runs in the order load built things up, reversed by kind:
// complete devices first (ascending), then the class, then the region.
TEST(ModuleLoad, UnwindAndUnloadOrder) {
  // Reads `g_ppm_major` when called, not when defined, so expected lists must be built after a
  // load has set the major. The last block calls it after `rmmod` and relies on the value still
  // being there.
  auto dev = [](unsigned minor) { return std::to_string(g_ppm_major) + ":" + std::to_string(minor); };
  {
    loaded_machine m(unloaded(4));
    sim::fail_nth(sim::fault::device_create, 3);  // device 2
    ASSERT_EQ(m.load(), -EFAULT);
    // A call that fails is not in this list: device 2 shows its `cdev_add` and the `cdev_del` that
    // undoes it, but no `device_create`. Device 3 is never reached.
    std::vector<std::string> calls = sim::kernel_calls();
    const std::vector<std::string> want = {
        "alloc_chrdev_region " + dev(0) + "+5",
        "class_create zerka",
        "cdev_add " + dev(0),
        "device_create " + dev(0) + " zerka0",
        "cdev_add " + dev(1),
        "device_create " + dev(1) + " zerka1",
        "cdev_add " + dev(2),
        "cdev_del " + dev(2),  // the device whose node failed, before the unwinding
        "device_destroy " + dev(0),
        "cdev_del " + dev(0),
        "device_destroy " + dev(1),
        "cdev_del " + dev(1),
        "class_destroy zerka",
        "unregister_chrdev_region " + dev(0) + "+5",
    };
    EXPECT_EQ(calls, want);
  }
  {
    loaded_machine m(unloaded(2));
    sim::fail_nth(sim::fault::cdev_add, 2);  // device 1 needs nothing undone
    ASSERT_EQ(m.load(), -EFAULT);
    const std::vector<std::string> tail = {
        "device_destroy " + dev(0),
        "cdev_del " + dev(0),
        "class_destroy zerka",
        "unregister_chrdev_region " + dev(0) + "+3",
    };
    auto calls = sim::kernel_calls();
    // Must hold before the iterator arithmetic below, which steps back from `end()` by the length
    // of `tail`.
    ASSERT_GE(calls.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - static_cast<long>(tail.size()), calls.end()), tail);
    // The call just before the teardown is device 0's node creation, so nothing was done or undone
    // for device 1 in between. With 2 CPUs the region covers 3 minors, hence "+3" above.
    EXPECT_EQ(calls[calls.size() - tail.size() - 1], "device_create " + dev(0) + " zerka0");
  }
  {
    loaded_machine m(unloaded(2));
    ASSERT_EQ(m.load(), 0);
    // Forgets the calls made by the load, so the list compared below starts with the first step of
    // the unload.
    sim::clear_kernel_calls();
    ASSERT_EQ(sim::rmmod(), 0);
    const std::vector<std::string> want = {
        "device_destroy " + dev(0), "cdev_del " + dev(0), "device_destroy " + dev(1), "cdev_del " + dev(1),
        "class_destroy zerka", "unregister_chrdev_region " + dev(0) + "+3",
        // no probe may still be running when the code goes
        "synchronize_srcu", "synchronize_rcu",
    };
    EXPECT_EQ(sim::kernel_calls(), want);
  }
}

// Whatever fallible call fails, the load fails and leaves nothing behind.
TEST(ModuleLoad, AnyFailingCallUnwinds) {
  // Moves the failure one call further each round, on a fresh machine, whatever function that call
  // belongs to. The loop has no bound of its own: it ends once `n` exceeds the number of fallible
  // calls in a load, when the fault is left unused and the load succeeds.
  for (unsigned n = 1;; ++n) {
    SCOPED_TRACE("fallible call #" + std::to_string(n));
    loaded_machine m(unloaded(3));
    sim::fail_nth_any(n);
    int r = m.load();
    if (sim::fault_pending()) {  // the load made fewer calls: all of them were tried
      EXPECT_EQ(r, 0);
      // Keeps the test from passing after trying hardly any failures. Three devices need a region,
      // a class, an allocation, three `cdev_add` and three `device_create`, 9 calls, so the load
      // cannot succeed before round 10.
      EXPECT_GT(n, 8u);
      break;
    }
    EXPECT_LT(r, 0);
    m.expect_clean();
  }
}

TEST(ModuleLoad, UnloadIsRefusedWhileADeviceIsOpen) {
  loaded_machine m;
  zt::user u(100);
  ASSERT_GE(u.open(0), 0);
  // The refused unload must leave the module loaded and the open file usable; closing that file is
  // enough for the next `rmmod` to succeed.
  EXPECT_EQ(sim::rmmod(), -EBUSY);
  EXPECT_TRUE(sim::module_loaded());
  EXPECT_EQ(u.close(0), 0);
  EXPECT_EQ(sim::rmmod(), 0);
}

TEST(ModuleDevnode, ModeAndName) {
  loaded_machine m;
  umode_t mode = 0;
  // A null return leaves the node its default name; the mode is handed back through the pointer,
  // which may itself be null.
  EXPECT_EQ(ppm_devnode(nullptr, &mode), nullptr);
  EXPECT_EQ(mode, 0400);
  EXPECT_EQ(ppm_devnode(nullptr, nullptr), nullptr);  // nothing to set

  // a node on the reserved minor would be write-only
  device_class* cls = class_create(THIS_MODULE, "zerka-reserved");
  ASSERT_FALSE(IS_ERR(cls));
  // Has to come before `device_create`, since the callback is consulted when the node is made. The
  // reserved minor is `g_ppm_numdevs`, one past the last CPU's device.
  class_set_devnode(cls, ppm_devnode);
  kdev_t reserved = MKDEV(g_ppm_major, g_ppm_numdevs);
  device* d = device_create(cls, nullptr, reserved, nullptr, "reserved");
  ASSERT_FALSE(IS_ERR(d));
  for (const auto& n : sim::device_nodes()) {
    if (n.devt == reserved) {
      // Write permission for everyone and read for nobody, against 0400 for the per-CPU nodes.
      EXPECT_EQ(n.mode, 0222);
    }
  }
  device_destroy(cls, reserved);
  class_destroy(cls);
}

// One input for `g_buffer_bytes_dim`, used both at load and as a run-time write. `value` counts
// when `accepted` is true, `line` when it is false.
struct dim_case {
  std::string text;
  bool accepted;
  std::string line;  // the refusal's log line
  unsigned long value;
};

// The driver prints the number it parsed, so `v` must be in plain decimal, without leading zeros,
// to match.
std::string not_allowed(const std::string& v) {
  return "zerka: the specified per-CPU ring buffer dimension (" + v +
         ") is not allowed! Please use a power of 2 and a multiple of the actual page_size (4096)!";
}
const std::string kParseLine = "zerka: parsing of 'g_buffer_bytes_dim' failed!";

// Refusals come in two kinds. Text that is no unsigned 64-bit decimal fails in parsing, as
// 99999999999999999999 does by exceeding 2^64 - 1. A number that parses is then checked:
// 9223372036854775808 is 2^63, a power of two that fits, yet it is refused for its size. Accepted
// values run from 16384 to 2^31.
const dim_case kDimCases[] = {
    {"16384", true, "", 16384},
    {"8388608", true, "", 8388608},
    {"1073741824", true, "", 1073741824},
    {"2147483648", true, "", 2147483648},  // the largest: head and tail are 32 bits
    {"4294967296", false, not_allowed("4294967296"), 0},
    {"8589934592", false, not_allowed("8589934592"), 0},
    {"9223372036854775808", false, not_allowed("9223372036854775808"), 0},
    {"8192", false, not_allowed("8192"), 0},  // not above 8192
    {"4096", false, not_allowed("4096"), 0},
    {"12288", false, not_allowed("12288"), 0},  // not a power of two
    {"16385", false, not_allowed("16385"), 0},
    {"0", false, not_allowed("0"), 0},
    {"8M", false, kParseLine, 0},
    {"0x4000", false, kParseLine, 0},
    {"-16384", false, kParseLine, 0},
    {"", false, kParseLine, 0},
    {"99999999999999999999", false, kParseLine, 0},
    // decimal, whatever the leading zero would mean elsewhere
    {"016384", true, "", 16384},
};

TEST(ModuleParams, BufferDimensionAtLoad) {
  for (const auto& c : kDimCases) {
    SCOPED_TRACE("g_buffer_bytes_dim=" + c.text);
    loaded_machine m(unloaded());
    int r = m.load("g_buffer_bytes_dim=" + c.text);
    if (c.accepted) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(g_buffer_bytes_dim, c.value);
    } else {
      EXPECT_EQ(r, -EINVAL);
      EXPECT_FALSE(sim::module_loaded());
      EXPECT_TRUE(sim::log_has(c.line));
      EXPECT_FALSE(sim::log_has(kLoadLine)) << "a refused parameter stops the load before init";
    }
  }
}

TEST(ModuleParams, RefusedRunTimeWriteKeepsTheOldValue) {
  for (const auto& c : kDimCases) {
    SCOPED_TRACE("write " + c.text);
    loaded_machine m(unloaded());
    // 32768 is not among the cases, so reading it back after a refusal proves the old value
    // survived.
    ASSERT_EQ(m.load("g_buffer_bytes_dim=32768"), 0);
    sim::clear_log();
    // With the newline added, the empty case becomes a lone "\n" and must still fail in parsing.
    int r = sim::write_param("g_buffer_bytes_dim", c.text + "\n");  // as echo writes it
    if (c.accepted) {
      EXPECT_EQ(r, 0);
      // The value is read back as the number, not the text written: "016384" comes back as
      // "16384\n".
      EXPECT_EQ(sim::read_param("g_buffer_bytes_dim"), std::to_string(c.value) + "\n");
    } else {
      EXPECT_EQ(r, -EINVAL);
      EXPECT_EQ(sim::read_param("g_buffer_bytes_dim"), "32768\n");
      EXPECT_EQ(sim::log_texts(), std::vector<std::string>{c.line});
      EXPECT_EQ(sim::log().back().level, 3);
    }
  }
}

TEST(ModuleParams, DefaultsAndPermissions) {
  loaded_machine m;
  EXPECT_EQ(sim::read_param("verbose"), "N\n");
  EXPECT_EQ(sim::read_param("max_consumers"), "5\n");
  EXPECT_EQ(sim::read_param("g_buffer_bytes_dim"), "8388608\n");
  // only the buffer dimension is writable at run time
  EXPECT_EQ(sim::write_param("verbose", "1"), -EPERM);
  // Both the error and the unchanged value are checked, since a write could be refused and still
  // have stored something.
  EXPECT_EQ(sim::write_param("max_consumers", "7"), -EPERM);
  EXPECT_EQ(sim::read_param("max_consumers"), "5\n");
}

TEST(ModuleParams, LoadTimeValues) {
  loaded_machine m(unloaded());
  ASSERT_EQ(m.load("verbose=1 max_consumers=2 g_buffer_bytes_dim=65536"), 0);
  EXPECT_TRUE(verbose);
  EXPECT_EQ(max_consumers, 2u);
  EXPECT_EQ(g_buffer_bytes_dim, 65536u);
  // A boolean parameter set with "1" reads back as "Y".
  EXPECT_EQ(sim::read_param("verbose"), "Y\n");
}

// A load starts from the module's initial data, not from the previous load's.
TEST(ModuleParams, ReloadStartsFromDefaults) {
  loaded_machine m(unloaded());
  ASSERT_EQ(m.load("verbose=1 max_consumers=2 g_buffer_bytes_dim=65536"), 0);
  // The clock is set once, before the burst is used up, and not moved again by the test. The last
  // check can then succeed because the reload restored the rate limit, not because the test let
  // the interval pass.
  sim::set_time(1000000000000);
  while (ratelimit(&g_null_filler_ratelimit, "test")) {
  }  // a burst used up: the line stays quiet for the rest of the interval
  ASSERT_EQ(sim::rmmod(), 0);
  ASSERT_EQ(m.load(), 0);
  EXPECT_FALSE(verbose);
  EXPECT_EQ(max_consumers, 5u);
  EXPECT_EQ(g_buffer_bytes_dim, 8388608u);
  EXPECT_TRUE(ratelimit(&g_null_filler_ratelimit, "test")) << "the rate limit is module data too";
}

}  // namespace
