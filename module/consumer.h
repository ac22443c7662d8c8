// Consumers and their per-CPU rings: the consumer record, the ring state of
// one CPU, the consumer list and the device operations open, release and
// mmap. The ring_info page each ring shares with user space is laid out in
// schema/uapi.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernel/platform.h"
#include "kernel/target.h"
#include "schema/uapi.h"

ZERKA_TARGET_BEGIN

// Bytes past the ring area that a record may run into before the recorder
// copies them to the start: two pages, never mapped to user space.
inline constexpr size_t RING_OVERFLOW_BYTES = 8192;

// One consumer's ring on one CPU. Written only by the recorder on that CPU;
// cpu_online and open change only under g_consumer_mutex.
struct cpu_ring {
  uint8_t cpu_online;       // memory allocated (CPU was online at creation)
  uint8_t open;             // the consumer has this CPU's device open
  ring_info* info;          // the shared page
  char* buffer;             // buffer_bytes_dim bytes of ring + RING_OVERFLOW_BYTES
  uint64_t last_print_time;  // wall-clock ns of the last statistics line
  uint32_t nevents;         // events written since the last reset
  std::atomic<uint32_t> preempt_count;  // recorder re-entry guard, 0 when idle
  char* string_storage;     // one page of filler scratch memory
};
static_assert(std::is_standard_layout_v<cpu_ring>);
static_assert(std::is_trivially_destructible_v<cpu_ring>);

inline constexpr int SYSCALL_MASK_WORDS = 8;  // 512 system-call numbers
inline constexpr uint16_t DEFAULT_STATSD_PORT = 8125;
inline constexpr uint32_t DEFAULT_SNAPLEN = 80;
inline constexpr uint32_t MAX_CONSUMER_IDS = 32;  // id is a bit in a u32 set

// One consumer: a thread that opened the devices. Settings the recorder reads
// while process context changes them (and the fields the recorder itself
// writes from every CPU) are atomics; use relaxed loads and stores on them.
struct capture_consumer {
  uint32_t id;              // below 32, unique among registered consumers
  const void* consumer_id;  // the opening thread's task, the key in every file
  std::atomic<int16_t> hotplug_cpu;  // a CPU on which the recorder met no ring, or -1
  cpu_ring* ring_buffers;   // per-CPU (alloc_percpu); use per_cpu_ptr(ring_buffers, cpu)
  std::atomic<uint32_t> snaplen;
  std::atomic<uint32_t> sampling_ratio;
  std::atomic<uint8_t> do_dynamic_snaplen;
  std::atomic<uint32_t> sampling_interval;  // nanoseconds
  std::atomic<uint32_t> is_dropping;
  std::atomic<uint32_t> dropping_mode;
  std::atomic<uint8_t> drop_failed;
  std::atomic<uint32_t> need_to_insert_drop_e;
  std::atomic<uint32_t> need_to_insert_drop_x;
  list_head node;  // linkage in g_consumer_list
  std::atomic<uint16_t> fullcapture_port_range_start;
  std::atomic<uint16_t> fullcapture_port_range_end;
  std::atomic<uint16_t> statsd_port;
  uint64_t buffer_bytes_dim;  // copied once at creation; never changes
  // Bit n (system call n) is bit n % 64 of word n / 64; changed with atomic
  // fetch_or / fetch_and.
  std::atomic<uint64_t> syscalls_mask[SYSCALL_MASK_WORDS];
  std::atomic<uint32_t> tracepoints_attached;  // bit i: tracepoint index i
};
static_assert(std::is_standard_layout_v<capture_consumer>);

// Registered consumers, newest first. Changed under g_consumer_mutex; probes
// walk it as RCU readers:
//   rcu_read_lock();
//   capture_consumer* c;
//   list_for_each_entry_rcu(c, &g_consumer_list, node) { ... }
//   rcu_read_unlock();
extern list_head g_consumer_list;
// Guards the list, every consumer's settings, and the tracepoint bookkeeping.
extern mutex g_consumer_mutex;

// Device operations of every "zerka%d" device.
int ppm_open(inode* in, file* filp);
int ppm_release(inode* in, file* filp);
int ppm_mmap(file* filp, vm_area_struct* area);

// Finds the registered consumer with this key (caller holds g_consumer_mutex).
capture_consumer* find_consumer(const void* consumer_id);
// The consumer of an open file, from the key in its private data (caller holds
// g_consumer_mutex); null if it is not registered.
capture_consumer* consumer_of_file(const file* filp);

// Frees the consumer if none of its rings is open, unlinking it first (and
// waiting for an RCU grace period) when it is on the list. Caller holds
// g_consumer_mutex.
void check_remove_consumer(capture_consumer* consumer, bool on_list);
// Empties the ring, zeroes its counters and marks it closed.
void reset_ring_buffer(cpu_ring* ring);
// Frees the ring's memory and clears the pointers; safe to call twice.
void free_ring_buffer(cpu_ring* ring);

ZERKA_TARGET_END
