// The process player wired into the mirror (live/process_feed.h).
#include "live/process_feed.h"

#include <climits>
#include <cstring>
#include <utility>

#include "kernel/sim/machine.h"
#include "kernel/sim/pid.h"
#include "live/facts_proc.h"
#include "live/loader.h"
#include "schema/uapi.h"

namespace live {
ZERKA_TARGET_BEGIN

unsigned process_records_for(uint32_t tracepoints) {
  struct pair {
    uint32_t tp;
    unsigned record;
  };
  constexpr pair k_records[] = {
      {::TP_SCHED_PROC_FORK, PR_FORK},   {::TP_SCHED_PROC_EXEC, PR_EXEC}, {::TP_SCHED_PROCESS_EXIT, PR_EXIT},
      {::TP_SCHED_SWITCH, PR_SWITCH},    {::TP_SIGNAL_DELIVER, PR_SIGNAL},
  };
  unsigned out = 0;
  for (const pair& p : k_records)
    if (tracepoints & (1u << p.tp)) out |= p.record;
  return out;
}

process_feed::process_feed(mirror& m) : m_(m), objs_(std::make_unique<sim::kernel_objects>()) {
  player_ = std::make_unique<proc_player>(
      *objs_, [this](task_struct*, const sim::captured_area& args, const sim::captured_area& env) {
        add_areas(args, env);
      });
  sim::task_source src;
  src.find = [this](int32_t tid) { return m_.find(tid); };
  src.make = [this](const sim::mirrored_ids& ids, const std::string& comm) { return m_.task_for(ids, comm); };
  src.idle = [this](int cpu) { return m_.idle_task(cpu); };
  player_->use(std::move(src), [this](uint64_t inum, unsigned level) { return m_.pid_namespace_of(inum, level); });
  player_->lock_objects_with(&lock_);
  m_.set_handlers(
      [this](task_struct* t, sim::exact_memory& mem, const void* data, size_t len) {
        return play_record(t, mem, data, len);
      },
      [this](task_struct* t, sim::exact_memory& mem, const void* block, size_t len) { play_block(t, mem, block, len); },
      [this](task_struct* t) { no_process(t); }, [this] { return refusals(); });
}

process_feed::~process_feed() = default;

// The areas are the event's memory: the bytes read, and past them (or
// where the area could not be read) an unreadable page. The event fires
// right after, so the memory is laid out now.
void process_feed::add_areas(const sim::captured_area& args, const sim::captured_area& env) {
  if (!event_mem_) return;
  for (const sim::captured_area* a : {&args, &env}) {
    if (a->fault || a->bytes.empty() || a->end <= a->start) continue;
    const bool short_read = a->bytes.size() < a->end - a->start;
    event_mem_->add(a->start, reinterpret_cast<const uint8_t*>(a->bytes.data()),
                    static_cast<uint32_t>(a->bytes.size()), short_read);
  }
  event_mem_->seal();
}

bool process_feed::play_record(task_struct* t, sim::exact_memory& mem, const void* data, size_t len) {
  zk_record_header h{};
  if (len >= sizeof h) std::memcpy(&h, data, sizeof h);
  // A fork changes its child too, which another CPU may be playing: the
  // child's events are held off while it is played (the child's hold is
  // taken before the player's, as every record takes its own task's first).
  if (h.kind == ZK_REC_PROC_FORK && h.size <= len && h.size >= sizeof h + sizeof(zk_proc_facts)) {
    zk_proc_facts c;
    std::memcpy(&c, static_cast<const uint8_t*>(data) + sizeof h, sizeof c);
    // Nothing of a child whose ids do not hold is made: the player refuses
    // the record and counts why.
    if (proc_player::check_fork(h, c) == proc_fault::none) {
      pid_namespace* ns = c.pidns_inum == h.pidns_inum ? m_.pid_namespace_of(h.pidns_inum, h.pidns_level)
                                                       : m_.pid_namespace_of(c.pidns_inum, c.pidns_level);
      const sim::mirrored_ids ids{static_cast<int32_t>(c.tid), static_cast<int32_t>(c.pid), ns,
                                  ns ? static_cast<int32_t>(c.vtid) : static_cast<int32_t>(c.tid)};
      const std::string comm(c.comm, strnlen(c.comm, sizeof c.comm));
      bool played = false;
      m_.with_task(ids, comm, [&](task_struct* child) { played = play_event(t, child, mem, data, len, h); });
      return played;
    }
  }
  return play_event(t, nullptr, mem, data, len, h);
}

bool process_feed::play_event(task_struct* t, task_struct* child, sim::exact_memory& mem, const void* data, size_t len,
                               const zk_record_header& h) {
  // The record's own clocks, as for a system call of this CPU.
  sim::set_thread_time(static_cast<ktime_t>(h.ts_ns), static_cast<ktime_t>(h.mono_ns));
  proc_fault f;
  if (!child && proc_player::plays_unlocked(h.kind)) {
    // A switch or a signal: its task is held by the mirror, and the player
    // takes lock_ itself around what it makes. The CPUs play them at once.
    f = player_->play(data, len, t, nullptr);
  } else {
    std::lock_guard<std::mutex> g(lock_);
    event_mem_ = &mem;
    f = player_->play(data, len, t, child);
    event_mem_ = nullptr;
  }
  sim::clear_thread_time();
  return f == proc_fault::none;
}

void process_feed::play_block(task_struct* t, sim::exact_memory& mem, const void* block, size_t len) {
  std::lock_guard<std::mutex> g(lock_);
  event_mem_ = &mem;
  // A block that does not hold together is counted and gives nothing: the
  // task keeps what it had.
  player_->apply_exit_block(t, block, len);
  event_mem_ = nullptr;
}

void process_feed::no_process(task_struct* t) {
  std::lock_guard<std::mutex> g(lock_);
  player_->model().unknown_process(t);
}

uint64_t process_feed::faults(proc_fault f) const {
  std::lock_guard<std::mutex> g(lock_);
  return player_->faults(f);
}

namespace {

// "2 bad block, 1 bad signal number" of the faults that refuse a record
// (all of them, or but the one that plays the record with a stand-in).
std::string fault_list(const proc_player& p, bool with_played, uint64_t* total) {
  std::string parts;
  *total = 0;
  for (auto f = static_cast<uint8_t>(proc_fault::short_record); f < static_cast<uint8_t>(proc_fault::count_); ++f) {
    const auto fault = static_cast<proc_fault>(f);
    if (!with_played && fault == proc_fault::unknown_task) continue;
    const uint64_t n = p.faults(fault);
    if (!n) continue;
    *total += n;
    if (!parts.empty()) parts += ", ";
    parts += std::to_string(n) + " " + fault_name(fault);
  }
  return parts;
}

}  // namespace

std::string process_feed::refusals() const {
  std::lock_guard<std::mutex> g(lock_);
  uint64_t total = 0;
  return fault_list(*player_, false, &total);
}

std::string process_feed::describe() const {
  std::lock_guard<std::mutex> g(lock_);
  uint64_t total = 0;
  const std::string parts = fault_list(*player_, true, &total);
  if (!total) return {};
  return "process records: " + std::to_string(total) + " refused (" + parts + ")";
}

ZERKA_TARGET_END
}  // namespace live
