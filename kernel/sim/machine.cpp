// The simulated machine: its CPUs and tasks, the calling thread's current
// task and CPU, the kernel log, the clock, fault injection and resource
// accounting.
#include "kernel/sim/machine.h"

#include <sys/mman.h>

#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kernel/proc.h"
#include "kernel/sim/context.h"
#include "kernel/sim/state.h"
#include "kernel/sim/task_table.h"
#include "kernel/sim/usermem.h"
#include "kernel/target.h"

// Holds the state of the one simulated machine that may exist at a time and answers the platform's
// questions about CPUs, time and the log from it. The machine constructor publishes that state and
// then makes the boot task; the destructor releases devices, memory and tasks before withdrawing
// it. Most functions reach it through state(), which aborts when there is no machine. Its lists
// and fault counters are used under the state's lock, while the online flags and the clock are
// atomics. The current task and CPU belong to each thread instead, and run_as swaps them for a
// scope.
ZERKA_TARGET_BEGIN

namespace sim {
namespace detail {

// constinit guarantees constant initialisation, so the inline accessors can read these without a
// first-use check in each thread.
constinit thread_local task_struct* tl_task = nullptr;
constinit thread_local int tl_cpu = 0;
constinit task_struct* g_boot_task = nullptr;


// Null outside a machine's lifetime. note_call, printk and ktime_get_with_offset test it
// themselves because they also work without a machine.
machine_state* g_state = nullptr;

machine_state& state() {
  if (!g_state) fatal("no simulated machine exists");
  return *g_state;
}

void fatal(const char* what) {
  std::fprintf(stderr, "sim: fatal: %s\n", what);
  std::abort();
}

// Counts the call, then tests it against two one-shot triggers, the one for its kind and the one
// for calls of any kind. With 3 calls counted, fail_nth(f, 2) stores 5: the 5th call fails and
// clears the trigger, the 6th succeeds. If both triggers hit the same call, both are used up. The
// caller holds s.lock.
bool should_fail_locked(machine_state& s, fault f) {
  auto i = static_cast<size_t>(f);
  ++s.calls[i];
  ++s.any_calls;
  bool fail = false;
  if (s.fail_at[i] && s.calls[i] == s.fail_at[i]) {
    s.fail_at[i] = 0;
    fail = true;
  }
  if (s.any_fail_at && s.any_calls == s.any_fail_at) {
    s.any_fail_at = 0;
    fail = true;
  }
  return fail;
}

// Must not be called with s.lock held, as std::mutex is not recursive; the _locked form is for
// that case.
bool should_fail(fault f) {
  machine_state& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return should_fail_locked(s, f);
}

void note_call_locked(machine_state& s, const std::string& call) { s.calls_trace.push_back(call); }

// Dropped silently without a machine, whereas note_misuse goes through state() and aborts.
void note_call(const std::string& call) {
  if (!g_state) return;
  std::lock_guard<std::mutex> g(g_state->lock);
  note_call_locked(*g_state, call);
}

void note_misuse_locked(machine_state& s, const std::string& what) {
  s.misuse.push_back(what);
  std::fprintf(stderr, "sim: misuse: %s\n", what.c_str());
}

void note_misuse(const std::string& what) {
  machine_state& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  note_misuse_locked(s, what);
}

}  // namespace detail

using detail::state;
using detail::tl_cpu;
using detail::tl_task;

const std::vector<std::string>& default_tracepoints() {
  static const std::vector<std::string> names = {
      "sched_kthread_stop", "sched_waking",       "sched_wakeup",       "sched_switch",
      "sched_migrate_task", "sched_process_free", "sched_process_exit", "sched_process_wait",
      "sched_process_fork", "sched_process_exec", "signal_generate",    "signal_deliver",
      "sys_enter",          "sys_exit",           "irq_handler_entry",  "irq_handler_exit",
  };
  return names;
}

machine::machine(machine_config cfg) {
  if (detail::g_state) detail::fatal("a simulated machine exists already");
  if (cfg.possible_cpus < 1 || cfg.possible_cpus > NR_CPUS) detail::fatal("bad number of CPUs");
  auto* s = new detail::machine_state;
  s->cfg = cfg;
  s->ncpus = cfg.possible_cpus;
  for (int c = 0; c < s->ncpus; ++c) s->online[c] = true;
  for (int c : cfg.offline_cpus) {
    if (c < 0 || c >= s->ncpus) detail::fatal("offline CPU is not possible");
    s->online[c] = false;
  }
  for (const auto& name : default_tracepoints()) {
    bool missing = false;
    for (const auto& m : cfg.missing_tracepoints) missing |= (m == name);
    if (missing) continue;
    auto tp = std::make_unique<tracepoint>();
    tp->name_storage = name;
    // Points into name_storage, which holds because the vector moves only the unique_ptr: moving a
    // short string itself could relocate its characters.
    tp->name = tp->name_storage.c_str();
    s->tracepoints.push_back(std::move(tp));
  }
  // Published before create_task, which calls state() and would abort otherwise.
  detail::g_state = s;
  detail::update_holds_on();
  s->boot = create_task(1, 1, "init");
  s->boot->real_parent = kernel_init_task();
  detail::g_boot_task = s->boot;  // without a machine there is no boot task
}

// Resets the task and CPU of the calling thread only, so threads that still run as a task must
// have finished before.
machine::~machine() {
  detail::machine_state* s = detail::g_state;
  {
    // The inner block ends this lock before delete s destroys the mutex.
    std::lock_guard<std::mutex> g(s->lock);
    detail::release_all_devices_locked(*s);
    detail::release_all_memory_locked(*s);
  }
  detail::free_all_tasks();
  detail::g_state = nullptr;
  detail::g_boot_task = nullptr;
  detail::update_holds_on();
  delete s;
  tl_task = nullptr;
  tl_cpu = 0;
}

void set_cpu_online(int cpu, bool online) {
  auto& s = state();
  if (cpu < 0 || cpu >= s.ncpus) detail::fatal("set_cpu_online: CPU is not possible");
  s.online[cpu].store(online);
}

task_struct* create_task(int32_t pid, int32_t tgid, const std::string& comm) {
  state();  // a machine exists
  return detail::make_task(pid, tgid, comm);
}

task_struct* reuse_task(task_struct* dead, int32_t pid, int32_t tgid, const std::string& comm) {
  if (!dead->exited.load()) detail::fatal("reuse_task: the task has not exited");
  return detail::remake_task(dead, pid, tgid, comm);
}

task_struct* boot_task() { return state().boot; }

// Returns the first task in the chain that has not exited, or the chain's head when all have, so a
// dead task can still be looked at. No reference is taken on the result.
task_struct* find_task(int32_t pid) {
  state();
  std::lock_guard<std::mutex> g(detail::task_lock());
  task_struct* newest = detail::pid_chain_locked(pid);
  for (task_struct* t = newest; t; t = t->node.hash_next)
    if (!t->exited.load(std::memory_order_acquire)) return t;
  return newest;
}

tasks_held_t tasks_held() { return detail::table_counts(); }

void get_task(task_struct* t) { detail::get_task(t); }
void put_task(task_struct* t) { detail::put_task(t); }

// The old values are saved in the initialiser list, before the body switches, so nested scopes
// unwind to the right task and CPU. Create and destroy it on the same thread: what it swaps is
// thread-local.
run_as::run_as(task_struct* task, int cpu) : saved_task_(tl_task), saved_cpu_(tl_cpu) {
  if (cpu < 0 || cpu >= state().ncpus) detail::fatal("run_as: CPU is not possible");
  detail::task_usable(task, "run_as");
  tl_task = task;
  tl_cpu = cpu;
}

run_as::~run_as() {
  tl_task = saved_task_;
  tl_cpu = saved_cpu_;
}

// Lasts until the enclosing run_as ends, which restores the CPU it saved.
void migrate_current(int cpu) {
  if (cpu < 0 || cpu >= state().ncpus) detail::fatal("migrate_current: CPU is not possible");
  tl_cpu = cpu;
}

std::thread spawn(task_struct* task, int cpu, std::function<void()> fn) {
  return std::thread([task, cpu, fn = std::move(fn)] {
    // Built inside the new thread, because the task and CPU it sets are that thread's own. The
    // caller must join or detach the returned thread.
    run_as as(task, cpu);
    fn();
  });
}

// ---- log

std::vector<log_line> log() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // A copy made under the lock, so the caller can walk it while other threads go on logging.
  return s.log;
}

std::vector<std::string> log_texts() {
  std::vector<std::string> out;
  for (auto& l : log()) out.push_back(l.text);
  return out;
}

// Compares whole lines as printk stores them, without the level prefix and trailing newlines.
bool log_has(const std::string& text) {
  for (auto& l : log())
    if (l.text == text) return true;
  return false;
}

void clear_log() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.log.clear();
}

// ---- time

void set_time(ktime_t ns) {
  auto& s = state();
  // Stored before the flag, so a reader that sees fixed_time set also gets the new time.
  s.time_ns.store(ns);
  s.fixed_time.store(true);
}

// Moves only the stored time, so the change shows while the time is fixed; the real clock is not
// shifted.
void advance_time(ktime_t ns) { state().time_ns.fetch_add(ns); }

void use_real_time() { state().fixed_time.store(false); }

namespace {
// One thread's own clock, which takes precedence over the machine's fixed time. It keeps real and
// boot time apart, while set_time gives both the same value.
struct thread_clock {
  bool set = false;
  ktime_t real = 0, boot = 0;
};
constinit thread_local thread_clock tl_clock;
}  // namespace

void set_thread_time(ktime_t real_ns, ktime_t boot_ns) { tl_clock = {true, real_ns, boot_ns}; }
void clear_thread_time() { tl_clock = {}; }

// ---- faults and accounting

const char* fault_name(fault f) {
  // Indexed by the enumerator, so the order must follow enum fault; the assertion below checks
  // only the number of names.
  static const char* const names[] = {"kmalloc",     "vmalloc",       "get_free_pages",
                                      "alloc_percpu", "alloc_chrdev_region", "class_create",
                                      "cdev_add",    "device_create", "remap_pfn_range",
                                      "tracepoint_probe_register"};
  static_assert(sizeof names / sizeof names[0] == static_cast<size_t>(fault::count_));
  return names[static_cast<size_t>(f)];
}

// Counts from now: with 3 calls made, n = 1 fails the 4th. 0 disarms, and a new call replaces a
// trigger still pending.
void fail_nth(fault f, unsigned n) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto i = static_cast<size_t>(f);
  s.fail_at[i] = n ? s.calls[i] + n : 0;
}

void fail_nth_any(unsigned n) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.any_fail_at = n ? s.any_calls + n : 0;
}

// Only the triggers go; the call counters keep running, so calls() is unaffected.
void clear_faults() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.fail_at.fill(0);
  s.any_fail_at = 0;
}

// A trigger is cleared when it hits, so true means an armed failure has not happened yet, for
// instance because fewer than n calls followed.
bool fault_pending() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.any_fail_at) return true;
  for (auto v : s.fail_at)
    if (v) return true;
  return false;
}

unsigned long calls(fault f) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.calls[static_cast<size_t>(f)];
}

// Lists only what is not zero, as in "kmalloc=2 files=1".
std::string resources::describe() const {
  std::string out;
  auto add = [&](const char* name, long v) {
    if (!v) return;
    if (!out.empty()) out += ' ';
    out += name;
    out += '=';
    out += std::to_string(v);
  };
  add("kmalloc", kmalloc);
  add("vmalloc", vmalloc);
  add("pages", pages);
  add("percpu", percpu);
  add("chrdev_minors", chrdev_minors);
  add("classes", classes);
  add("cdevs", cdevs);
  add("devices", devices);
  add("probes", probes);
  add("files", files);
  add("user_mappings", user_mappings);
  return out.empty() ? "nothing" : out;
}

// Gathers the counts under a single hold of the lock, so they belong to the same moment.
resources outstanding() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  resources r;
  r.kmalloc = static_cast<long>(s.kmallocs.size());
  r.vmalloc = static_cast<long>(s.vmallocs.size());
  r.pages = static_cast<long>(s.pages.size());
  r.percpu = static_cast<long>(s.percpus.size());
  // Adds up the minors, not the regions: two regions of 4 and 1 count as 5.
  for (auto& reg : s.regions) r.chrdev_minors += reg.count;
  r.classes = static_cast<long>(s.classes.size());
  r.cdevs = static_cast<long>(s.cdevs.size());
  r.devices = static_cast<long>(s.devices.size());
  for (auto& tp : s.tracepoints) {
    const probe_array* a = tp->funcs.load();
    if (a) r.probes += static_cast<long>(a->probe.size());
  }
  r.files = static_cast<long>(s.files.size());
  r.user_mappings = static_cast<long>(s.mappings.size());
  return r;
}

std::vector<std::string> kernel_calls() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.calls_trace;
}

void clear_kernel_calls() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.calls_trace.clear();
}

std::vector<std::string> misuse() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.misuse;
}

void clear_misuse() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.misuse.clear();
}

}  // namespace sim

// ---- platform entry points

using sim::detail::state;

int nr_cpu_ids() { return state().ncpus; }

bool cpu_possible(int cpu) { return cpu >= 0 && cpu < state().ncpus; }

// The range test comes first and keeps an impossible CPU number from indexing the array.
bool cpu_online(int cpu) { return cpu_possible(cpu) && state().online[cpu].load(); }

int printk(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 1023 characters is cut off, but n is the untruncated length, level prefix
  // included, and that is what printk returns.
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  const char* text = buf;
  int level = 4;
  // A level is the byte 1 followed by a digit: byte 1, '3', "disk" logs "disk" at level 3. Without
  // a prefix the level stays 4. An empty text fails the first test, so nothing past its terminator
  // is read.
  if (text[0] == '\001' && text[1] >= '0' && text[1] <= '7') {
    level = text[1] - '0';
    text += 2;
  }
  std::string line(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (!sim::detail::g_state) {
    std::fprintf(stderr, "<%d>%s\n", level, line.c_str());
    return n;
  }
  auto& s = *sim::detail::g_state;
  std::lock_guard<std::mutex> g(s.lock);
  // Echoed before the next line moves the string into the log.
  if (s.cfg.echo_log) std::fprintf(stderr, "<%d>%s\n", level, line.c_str());
  s.log.push_back({level, std::move(line)});
  return n;
}

// Asks the thread's own clock first, then the machine's fixed time, then the host's clock. An
// offset other than TK_OFFS_REAL reads boot time.
ktime_t ktime_get_with_offset(tk_offsets offs) {
  if (sim::tl_clock.set) [[unlikely]]
    return offs == TK_OFFS_REAL ? sim::tl_clock.real : sim::tl_clock.boot;
  auto* s = sim::detail::g_state;
  if (s && s->fixed_time.load()) return s->time_ns.load();
  timespec ts{};
  clock_gettime(offs == TK_OFFS_REAL ? CLOCK_REALTIME : CLOCK_BOOTTIME, &ts);
  return static_cast<ktime_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Accepts one leading '+' and one trailing newline, but no '-' and no spaces. *res is written only
// on success.
int kstrtoull(const char* s, unsigned base, unsigned long long* res) {
  if (!s) return -EINVAL;
  if (*s == '+') ++s;
  if (base == 0) {
    // The prefix counts only with a hex digit behind it. A bare "0x" is taken as octal instead,
    // stops at the x and ends in -EINVAL.
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && std::isxdigit(static_cast<unsigned char>(s[2]))) {
      base = 16;
      s += 2;
    } else if (s[0] == '0') {
      // The leading 0 is left in place as a digit, so that a plain "0" still parses.
      base = 8;
    } else {
      base = 10;
    }
  } else if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s += 2;
  }
  unsigned long long v = 0;
  const char* p = s;
  bool overflow = false;
  for (; *p; ++p) {
    unsigned d;
    char c = *p;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      break;
    if (d >= base) break;
    // Tests before multiplying, since the product itself could wrap. In base 10, v =
    // 1844674407370955161 may still take the digit 5, which gives ULLONG_MAX, but not 6. The loop
    // goes on after an overflow so that a bad character later in the text yields -EINVAL rather
    // than -ERANGE.
    if (v > (ULLONG_MAX - d) / base) overflow = true;
    v = v * base + d;
  }
  if (p == s) return -EINVAL;
  // Skips a single newline: "12\n" is 12, while a second newline gives -EINVAL.
  if (*p == '\n') ++p;
  if (*p) return -EINVAL;
  if (overflow) return -ERANGE;
  *res = v;
  return 0;
}

ZERKA_TARGET_END
