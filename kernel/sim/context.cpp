// The probe context of the simulated kernel (see kernel/sim/context.h).
#include "kernel/sim/context.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "kernel/sim/state.h"
#include "kernel/sim/trace_reads.h"
#include "kernel/target.h"

// Tracks, per thread, how deeply sim::trace is nested and what the unload count was when each
// level's probes started. A level goes through probes_enter, probes_start and probes_exit in that
// order, and the exit compares the two counts to catch a module unloaded under a running probe.
// Hold points share one flag, g_holds_on, so the slow path is taken only while a hold or read
// tracing is on.
ZERKA_TARGET_BEGIN

namespace sim {
namespace detail {

constinit thread_local int tl_preempt_count = 0;
std::atomic<bool> g_holds_on{false};

namespace {

std::atomic<unsigned long> g_unloads{0};

// Per nesting level of sim::trace: whether its probes run, and the unload
// count when they started.
constexpr int MAX_NESTING = 8;
struct probe_frame {
  bool running = false;
  unsigned long unloads = 0;
};
thread_local probe_frame tl_frames[MAX_NESTING];

std::mutex g_hold_lock;  // set_probe_hold against itself
std::function<void(hold_point)> g_hold_fn;
std::atomic<bool> g_hold_fn_set{false};

void report(const std::string& what) {
  if (g_state)
    note_misuse(what);
  else
    std::fprintf(stderr, "sim: misuse: %s\n", what.c_str());
}

}  // namespace

void update_holds_on() {
  const bool random_holds = g_state && g_state->cfg.read_side_hold_us > 0;
  g_holds_on.store(random_holds || g_hold_fn_set.load() || g_read_trace_on.load(), std::memory_order_relaxed);
}

void might_sleep(const char* what) {
  if (in_atomic()) report(std::string(what) + " in atomic context (probes run with preemption disabled)");
}

// The frame is marked as not running first, so that a level that never reaches probes_start is not
// checked at its exit. Levels past MAX_NESTING are still counted but have no frame.
void probes_enter() {
  const int depth = tl_preempt_count++;
  if (depth < MAX_NESTING) tl_frames[depth].running = false;
  rcu_read_lock();
}

void probes_start(const tracepoint* tp) {
  const int depth = tl_preempt_count - 1;
  // The snapshot is taken before the hold point, so an unload during the hold is noticed at the
  // exit.
  if (depth < MAX_NESTING) tl_frames[depth] = {true, g_unloads.load(std::memory_order_acquire)};
  maybe_hold(hold_point::probe_entry);
  trace_probes(tp, true);
}

void probes_exit(const tracepoint* tp) {
  if (tl_preempt_count - 1 < MAX_NESTING && tl_frames[tl_preempt_count - 1].running) trace_probes(tp, false);
  rcu_read_unlock();
  const int depth = --tl_preempt_count;
  if (depth < MAX_NESTING && tl_frames[depth].running &&
      tl_frames[depth].unloads != g_unloads.load(std::memory_order_acquire))
    report("a probe was still running when its module was unloaded: its code and data were gone");
}

void hold(hold_point where) {
  if (!in_atomic()) return;
  if (g_hold_fn_set.load(std::memory_order_acquire)) g_hold_fn(where);
  const unsigned max_us = g_state ? g_state->cfg.read_side_hold_us : 0;
  if (max_us == 0) return;
  thread_local std::minstd_rand rng(static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  // With max_us at 100, about one call in eight sleeps, for 0 to 100 microseconds.
  if (rng() % 8 != 0) return;  // now and then, at random lengths
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % (max_us + 1)));
}

void note_unload() { g_unloads.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace detail

void set_probe_hold(std::function<void(hold_point)> fn) {
  std::lock_guard<std::mutex> g(detail::g_hold_lock);
  // The flag is down while the function is replaced and goes up again only for a callable one, so
  // an empty function turns the hold off.
  detail::g_hold_fn_set.store(false, std::memory_order_release);
  detail::g_hold_fn = std::move(fn);
  if (detail::g_hold_fn) detail::g_hold_fn_set.store(true, std::memory_order_release);
  detail::update_holds_on();
}

}  // namespace sim

ZERKA_TARGET_END
