// The simulated kernel's tracepoints: the list a kernel walk visits, and
// probe registration. A registration publishes a new probe array; the old one
// stays until the machine goes, since a probe that is still running may be
// walking it.
#include "kernel/sim/state.h"
#include "kernel/target.h"

// Each tracepoint holds its probes as an array behind an atomic pointer. Registering and
// unregistering copy the current array, change the copy and publish it with one store, so a reader
// sees either the old list or the new one, whole. The machine's lock keeps two such writers from
// losing each other's change; reading the pointer needs no lock.
ZERKA_TARGET_BEGIN

using sim::fault;
using sim::detail::state;

const char* tracepoint_name(const tracepoint* tp) { return tp->name; }

void for_each_kernel_tracepoint(void (*fct)(tracepoint* tp, void* priv), void* priv) {
  // Pointers are gathered under the lock and fct runs after it is dropped, because fct may
  // register a probe, which takes the same non-recursive mutex.
  std::vector<tracepoint*> all;
  {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    for (auto& tp : s.tracepoints) all.push_back(tp.get());
  }
  for (tracepoint* tp : all) fct(tp, priv);
}

int tracepoint_probe_register(tracepoint* tp, void* probe, void* data) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (sim::detail::should_fail_locked(s, fault::tracepoint_probe_register)) return -ENOMEM;
  const probe_array* old = tp->funcs.load();
  auto next = std::make_unique<probe_array>();
  // Only the same function with the same data is a duplicate; one function may be registered twice
  // with different data.
  if (old) {
    for (auto& e : old->probe)
      if (e.fn == probe && e.data == data) return -EEXIST;
    next->probe = old->probe;
  }
  next->probe.push_back({probe, data});
  tp->funcs.store(next.get(), std::memory_order_seq_cst);
  // Moving the unique_ptr leaves the array at the address just published.
  s.old_probe_arrays.push_back(std::move(next));
  return 0;
}

int tracepoint_probe_unregister(tracepoint* tp, void* probe, void* data) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  const probe_array* old = tp->funcs.load();
  if (!old) return -ENOENT;
  auto next = std::make_unique<probe_array>();
  bool found = false;
  for (auto& e : old->probe) {
    if (e.fn == probe && e.data == data && !found)
      found = true;
    else
      next->probe.push_back(e);
  }
  if (!found) return -ENOENT;
  // Removing the last probe publishes null, not an empty array; the unused copy is then freed on
  // return.
  tp->funcs.store(next->probe.empty() ? nullptr : next.get(), std::memory_order_seq_cst);
  if (!next->probe.empty()) s.old_probe_arrays.push_back(std::move(next));
  return 0;
}

namespace sim {

tracepoint* find_tracepoint(const std::string& name) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  for (auto& tp : s.tracepoints)
    if (name == tp->name) return tp.get();
  return nullptr;
}

namespace detail {

tracepoint* event_tracepoint(event_tp k) {
  machine_state& s = state();
  if (!s.event_tps_ready.load(std::memory_order_acquire)) {
    // The machine's list is fixed when it is made: resolved once, by name.
    static constexpr const char* names[EVENT_TPS] = {
        "sys_enter",          "sys_exit",           "sched_switch",       "signal_deliver",
        "sched_process_fork", "sched_process_exec", "sched_process_exit",
    };
    std::lock_guard<std::mutex> g(s.lock);
    // Checked again under the lock, since another thread may have filled the table while this one
    // waited.
    if (!s.event_tps_ready.load(std::memory_order_relaxed)) {
      for (size_t i = 0; i < EVENT_TPS; ++i)
        for (auto& tp : s.tracepoints)
          if (tp->name_storage == names[i]) s.event_tps[i] = tp.get();
      // Stored last: the release pairs with the acquire load above, so whoever sees true also sees
      // the filled slots.
      s.event_tps_ready.store(true, std::memory_order_release);
    }
  }
  return s.event_tps[static_cast<size_t>(k)];
}

}  // namespace detail

size_t probes_registered(const tracepoint* tp) {
  const probe_array* a = tp->funcs.load();
  return a ? a->probe.size() : 0;
}

}  // namespace sim

ZERKA_TARGET_END
