// The loader of live capture: opens, loads and attaches the BPF programs
// (live/bpf/zerka.bpf.c), fills their maps (wanted calls, traced tree,
// capture plan) and hands each record the programs write to a callback, per
// CPU in ring order. Nothing of libbpf shows here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "live/facts.h"
#include "live/facts_proc.h"
#include "live/requirements.h"

namespace live {

// The tracepoints the programs can attach to, as bits.
enum tracepoint_bits : unsigned {
  TP_SYS_ENTER = 0x1,
  TP_SYS_EXIT = 0x2,
  TP_PROCESS_FORK = 0x4, // grows the traced tree
  TP_PROCESS_EXIT = 0x8, // shrinks it and forgets a thread's sys_enter facts
  TP_ALL = 0xf,
};

// The process records the programs write (live/facts_proc.h), as bits:
// 1 << (kind - ZK_REC_PROC_FORK). Each attaches its own program; the tree
// follows forks and exits through TP_PROCESS_FORK / TP_PROCESS_EXIT alone.
enum process_record_bits : unsigned {
  PR_FORK = 1u << (ZK_REC_PROC_FORK - ZK_REC_PROC_FORK),
  PR_EXEC = 1u << (ZK_REC_PROC_EXEC - ZK_REC_PROC_FORK),
  PR_EXIT = 1u << (ZK_REC_PROC_EXIT - ZK_REC_PROC_FORK),
  PR_SWITCH = 1u << (ZK_REC_SWITCH - ZK_REC_PROC_FORK),
  PR_SIGNAL = 1u << (ZK_REC_SIGNAL - ZK_REC_PROC_FORK),
  PR_ALL = 0x1f,
};

// Host system-call numbers the mask and the plan cover.
inline constexpr uint32_t NR_MAX = 1024;

struct loader_config {
  uint32_t ring_bytes = 8u << 20; // per CPU; a power of two, at least a page
  unsigned tracepoints = TP_ALL;  // attached by attach()
  unsigned process_records = 0;   // process_record_bits
  // The programs return at once: what attachment alone costs.
  bool floor = false;
  // The reader is woken every wake_every records, and as soon as a ring is
  // more than wake_percent full; other records wake nobody.
  uint32_t wake_every = 1024;
  uint32_t wake_percent = 25;
  uint32_t thread_slots = 32768; // threads between sys_enter and sys_exit at once
  int poll_ms = 50;              // the longest a record waits for its reader
  // The BTF the programs' kernel types are fitted to; empty: the kernel's own.
  std::string btf_path;
};

enum class failure {
  none,
  privilege, // not root, or without CAP_BPF and CAP_PERFMON
  btf,       // the kernel has no BTF
  rejected,  // the kernel refused a program or a map
  other,
};

struct open_result;

// One delivery: the bytes of one record as the ring holds them (a reader
// must not keep the span). Called from the reader thread of that CPU, so
// records of one CPU arrive in order and different CPUs concurrently.
using record_fn = std::function<void(int cpu, std::span<const std::byte>)>;
// Called by a reader once it handed over what its ring held, if that was
// anything.
using drained_fn = std::function<void(int cpu)>;

class loader {
 public:
  // Checks privileges and BTF, then opens and loads the programs.
  static open_result open(const loader_config& cfg);
  ~loader();
  loader(const loader&) = delete;
  loader& operator=(const loader&) = delete;

  unsigned ncpus() const { return ncpus_; }

  // wanted[nr] != 0 for each host number to capture (the union of the
  // consumers' masks); numbers past the span are not wanted. 0 or -errno.
  int set_mask(std::span<const uint8_t> wanted);
  // The capture plan of one host number: its items and the rows' flags
  // (build_plan_map's); a number without one is written with its header
  // only. Either call writes the map's entry with every flag composed by
  // compose_plan (live/plan_map.h) for the plan and the mask.
  int set_plan(uint32_t nr, const zk_plan& plan);
  // The process records to write (process_record_bits). Before a start,
  // those the start attaches. While running, at once: the program of each
  // kind added is attached, and of each kind dropped detached, the other
  // programs left as they are (no record of theirs is missed meanwhile).
  // 0, or -errno with why(): a kind whose program did not attach is not
  // written, the others are as asked.
  int set_process_records(unsigned bits);
  // Traces only tgid and what it forks from now on (call once per root);
  // with no call the whole host is traced.
  int trace_tree(uint32_t tgid);
  // Traces the whole host from now on, at once, without detaching anything:
  // the programs' tree switch is turned off. They follow the tree's forks
  // and exits only while it is on, so the tree is forgotten too, but only
  // while stopped (a running program may have seen the switch on and be
  // about to test its bit): a trace_tree after a stop starts a new tree.
  void trace_host();
  // Whether tgid is in the traced tree now (roots and what they forked,
  // until their thread group ends).
  bool traced(uint32_t tgid) const;

  // Attaches the configured tracepoints; the reader threads start first, so
  // no record waits without a reader. Returns 0 or -errno with why().
  int start(record_fn fn, drained_fn drained = {});
  // Detaches, hands over what the rings still hold (or, with !keep_rest,
  // only counts it), joins the readers. The loader can start again, with the
  // maps as they are.
  void stop(bool keep_rest = true);

  // What the readers did with each CPU's ring, summed over the runs so far;
  // complete once stopped.
  struct ring_reads {
    uint64_t records = 0;       // handed over
    uint64_t bad = 0;           // refused for their length word or header size
    uint64_t skipped_bytes = 0; // given up after a bad length word
    uint64_t left = 0;          // left unread by a stop that kept nothing more
  };
  const std::vector<ring_reads>& reads() const { return reads_; }
  // Passes each CPU's reader has made (a wait, then a drain of what its
  // ring held), over the runs so far. Two more than at some moment means a
  // whole pass began after it: every record committed before that moment
  // was handed over. Safe from any thread.
  uint64_t reader_passes(int cpu) const;

  // The programs' counters, per possible CPU.
  std::vector<zk_cpu_stats> stats() const;
  const std::string& why() const { return why_; }

 private:
  loader() = default;
  struct impl;
  void reader_loop(int cpu);
  int write_plan(uint32_t nr);
  int attach_records(unsigned bits);

  std::unique_ptr<impl> impl_;
  unsigned ncpus_ = 0;
  loader_config cfg_;
  record_fn fn_;
  drained_fn drained_;
  std::vector<std::thread> readers_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> discard_{false};
  std::vector<ring_reads> reads_;
  std::unique_ptr<std::atomic<uint64_t>[]> passes_;  // per CPU
  bool started_ = false;
  std::string why_;
};

struct open_result {
  std::unique_ptr<loader> l;
  failure kind = failure::none;
  std::string why; // what is missing or what the kernel said
};

// Whether this process may load BPF programs: empty, or what is missing.
std::string missing_privilege();

// Probes the kernel for the BPF pieces the programs need (the ring buffer,
// tracing programs at BTF tracepoints, the system-call tracepoints) with
// loads of its own, none of the programs'; what a probe cannot tell stays
// unknown. Needs the privileges.
void probe_kernel(kernel_facts* f);

}  // namespace live
