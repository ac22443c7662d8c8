// Consumers and their rings: the open, release and mmap operations of the
// devices, consumer creation and removal, and the ring resets.
#include "module/consumer.h"

#include <cstring>
#include <new>

#include "kernel/target.h"
#include "module/module.h"
#include "module/tracepoints.h"

// Keeps one consumer per opening task, each with a ring for every online CPU, where the device's
// minor number picks the CPU. The first open by a task builds the consumer with all its rings and
// puts it on the RCU list, and later opens by that task find it there by the key stored in the
// file. mmap then hands user space either the ring's info page or its data, chosen by the length
// asked for. The release that leaves no ring open tears the consumer down. The three device
// operations run their work under g_consumer_mutex.
ZERKA_TARGET_BEGIN

list_head g_consumer_list = LIST_HEAD_INIT(g_consumer_list);
// Held across lookup, creation, ring open and close, and removal, so these never interleave.
// Walkers outside the mutex rely on RCU, which is why removal waits for a grace period before it
// frees.
DEFINE_MUTEX(g_consumer_mutex);

namespace {

// Settings every successful ring open puts back.
void reset_consumer_settings(capture_consumer* c) {
  // Relaxed order makes each store atomic by itself but promises no order between them: a
  // concurrent reader may see some settings already reset and others still old.
  constexpr auto r = std::memory_order_relaxed;
  c->snaplen.store(DEFAULT_SNAPLEN, r);
  c->sampling_ratio.store(1, r);
  c->do_dynamic_snaplen.store(0, r);
  c->sampling_interval.store(0, r);
  c->is_dropping.store(0, r);
  c->dropping_mode.store(0, r);
  c->drop_failed.store(0, r);
  c->need_to_insert_drop_e.store(0, r);
  c->need_to_insert_drop_x.store(0, r);
  c->fullcapture_port_range_start.store(0, r);
  c->fullcapture_port_range_end.store(0, r);
  c->statsd_port.store(DEFAULT_STATSD_PORT, r);
  for (auto& w : c->syscalls_mask) w.store(0, r);
}

uint32_t count_consumers() {
  uint32_t n = 0;
  capture_consumer* c;
  list_for_each_entry_rcu(c, &g_consumer_list, node) ++n;
  return n;
}

// The lowest id no registered consumer has; MAX_CONSUMER_IDS if none is free.
uint32_t free_consumer_id() {
  uint32_t used = 0;
  capture_consumer* c;
  // Ids become bit positions, so each must stay below 32 for the shift to be defined. With ids 0,
  // 1 and 3 in use the set is binary 1011 and the loop below returns 2.
  list_for_each_entry_rcu(c, &g_consumer_list, node) used |= 1u << c->id;
  for (uint32_t id = 0; id < MAX_CONSUMER_IDS; ++id)
    if (!(used & (1u << id))) return id;
  return MAX_CONSUMER_IDS;
}

// Allocates ring memory for one online CPU; false (ring freed) on failure.
bool init_ring_buffer(cpu_ring* ring, uint64_t bytes) {
  // One page (order 0); free_ring_buffer must pass the same order when it gives the page back.
  ring->string_storage = reinterpret_cast<char*>(get_free_pages(GFP_USER, 0));
  if (!ring->string_storage) {
    printk(KERN_ERR "zerka: Error allocating the string storage\n");
    free_ring_buffer(ring);
    return false;
  }
  // The extra bytes lie past the ring's nominal size and are not part of what mmap_locked maps,
  // which covers only buffer_bytes_dim.
  ring->buffer = static_cast<char*>(vmalloc(bytes + RING_OVERFLOW_BYTES));
  if (!ring->buffer) {
    printk(KERN_ERR "zerka: Error allocating ring memory\n");
    free_ring_buffer(ring);
    return false;
  }
  // vmalloc does not clear what it returns, and these pages are later mapped into user space;
  // without this, old kernel memory would be readable there.
  std::memset(ring->buffer, 0, bytes + RING_OVERFLOW_BYTES);
  ring->info = static_cast<ring_info*>(vmalloc(PAGE_SIZE));
  if (!ring->info) {
    printk(KERN_ERR "zerka: Error allocating ring memory\n");
    free_ring_buffer(ring);
    return false;
  }
  std::memset(static_cast<void*>(ring->info), 0, PAGE_SIZE);
  // Needs ring->info in place, since it writes head, tail and the counters through it.
  reset_ring_buffer(ring);
  // Set here and not in reset_ring_buffer, because that one runs again at every successful open,
  // when the CPU's recorder may be active.
  ring->preempt_count.store(0, std::memory_order_relaxed);
  return true;
}

cpu_ring* ring_of(capture_consumer* c, unsigned cpu) {
  // The number comes from the device's minor, so it is bounded before it indexes per-CPU memory. A
  // CPU that passes may still be offline and have no buffers; callers check for that themselves.
  if (cpu >= static_cast<unsigned>(nr_cpu_ids())) return nullptr;
  return per_cpu_ptr(c->ring_buffers, static_cast<int>(cpu));
}

// Creates and publishes the consumer of key; null (and the result in *err)
// on failure. Caller holds g_consumer_mutex.
capture_consumer* create_consumer(const void* key, int* err) {
  printk(KERN_INFO "zerka: adding new consumer %p\n", key);
  void* mem = vmalloc(sizeof(capture_consumer));
  if (!mem) {
    printk(KERN_ERR "zerka: can't allocate consumer\n");
    *err = -ENOMEM;
    return nullptr;
  }
  // vmalloc gives raw memory, so the object is constructed in place. It is later released with
  // plain vfree and no destructor call, so its members must not own anything that needs one.
  auto* c = new (mem) capture_consumer{};
  c->id = free_consumer_id();
  c->consumer_id = key;
  c->hotplug_cpu.store(-1, std::memory_order_relaxed);
  c->tracepoints_attached.store(0, std::memory_order_relaxed);
  // The size is fixed per consumer at creation. A later change of the global affects only
  // consumers created after it, and mmap_locked checks lengths against this copy.
  c->buffer_bytes_dim = read_once(g_buffer_bytes_dim);
  c->ring_buffers = alloc_percpu<cpu_ring>();
  if (!c->ring_buffers) {
    printk(KERN_ERR "zerka: can't allocate the ring buffer array\n");
    vfree(c);
    *err = -ENOMEM;
    return nullptr;
  }
  int cpu;
  // Every possible CPU gets null pointers, not just the online ones, because teardown calls
  // free_ring_buffer on all of them. The open flag is not set here: alloc_percpu returns zeroed
  // memory.
  for_each_possible_cpu(cpu) {
    cpu_ring* ring = per_cpu_ptr(c->ring_buffers, cpu);
    ring->cpu_online = 0;
    ring->info = nullptr;
    ring->buffer = nullptr;
    ring->string_storage = nullptr;
  }
  for_each_online_cpu(cpu) {
    cpu_ring* ring = per_cpu_ptr(c->ring_buffers, cpu);
    printk(KERN_INFO "zerka: initializing ring buffer for CPU %u\n", static_cast<unsigned>(cpu));
    if (!init_ring_buffer(ring, c->buffer_bytes_dim)) {
      printk(KERN_ERR "zerka: can't initialize the ring buffer for CPU %u\n", static_cast<unsigned>(cpu));
      // Frees the rings finished so far and the consumer itself, so c is gone after this call.
      // False, because it has not been put on the list yet.
      check_remove_consumer(c, false);
      *err = -ENOMEM;
      return nullptr;
    }
    printk(KERN_INFO "zerka: CPU buffer initialized, size=%lu\n", static_cast<unsigned long>(c->buffer_bytes_dim));
    ring->cpu_online = 1;
  }
  // Comes last: an RCU reader may find the consumer as soon as it is linked, so its rings and
  // fields must be complete by then.
  list_add_rcu(&c->node, &g_consumer_list);
  return c;
}

int open_locked(inode* in, file* filp) {
  const void* key = file_private_data(filp);
  unsigned cpu = iminor(in);
  capture_consumer* c = find_consumer(key);
  if (c) {
    if (verbose) printk(KERN_INFO "zerka: found already existent consumer %p\n", key);
  } else {
    // ids are bits of a u32 set: never more than 32 consumers, whatever the limit
    uint32_t limit = max_consumers < MAX_CONSUMER_IDS ? max_consumers : MAX_CONSUMER_IDS;
    // The limit applies only when a consumer is created; further opens by a task that has one are
    // not counted. With max_consumers at 40 the limit is 32, and the 33rd task gets EBUSY.
    if (count_consumers() >= limit) {
      printk(KERN_ERR "zerka: maximum number of consumers reached\n");
      return -EBUSY;
    }
    int err = 0;
    c = create_consumer(key, &err);
    if (!c) return err;
  }
  cpu_ring* ring = ring_of(c, cpu);
  if (!ring || !ring->cpu_online || !ring->buffer) {
    // With none of its rings open no release will ever come for this
    // consumer (its first open may have been this one): it goes now rather
    // than keep its rings and its place under max_consumers.
    check_remove_consumer(c, true);
    return -ENODEV;
  }
  if (ring->open) {
    printk(KERN_ERR "zerka: invalid operation: attempting to open device %d multiple times for consumer %p\n",
           static_cast<int>(cpu), key);
    return -EBUSY;
  }
  if (verbose) printk(KERN_INFO "zerka: opening ring %d, consumer %p\n", static_cast<int>(cpu), key);
  // The settings belong to the consumer, not the ring: opening one more CPU's device puts back the
  // defaults for all its rings, so settings made between two opens are lost.
  reset_consumer_settings(c);
  reset_ring_buffer(ring);
  // Must follow reset_ring_buffer, which clears the flag.
  ring->open = 1;
  return 0;
}

int release_locked(inode* in, file* filp) {
  const void* key = file_private_data(filp);
  unsigned cpu = iminor(in);
  capture_consumer* c = find_consumer(key);
  if (!c) {
    printk(KERN_ERR "zerka: release: unknown consumer %p\n", key);
    return -EBUSY;
  }
  cpu_ring* ring = ring_of(c, cpu);
  if (!ring || !ring->open) {
    printk(KERN_ERR "zerka: attempting to close unopened device %d for consumer %p\n", static_cast<int>(cpu), key);
    return -EBUSY;
  }
  // Printed before the ring is closed, because check_remove_consumer below may free the info page
  // the counters live in.
  if (verbose) {
    const ring_info* i = ring->info;
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    printk(KERN_INFO
           "zerka: closing ring %d, consumer:%p evt:%llu, dr_buf:%llu, dr_buf_clone_fork_x:%llu, "
           "dr_buf_execve_x:%llu, dr_buf_connect_e:%llu, dr_buf_connect_x:%llu, dr_buf_open_e:%llu, "
           "dr_buf_open_x:%llu, dr_buf_dir_file_x:%llu, dr_buf_other_x:%llu, dr_buf_close_exit:%llu, "
           "dr_buf_proc_exit:%llu, dr_pf:%llu, pr:%llu, cs:%llu\n",
           static_cast<int>(cpu), key, u(i->n_evts), u(i->n_drops_buffer), u(i->n_drops_buffer_clone_fork_exit),
           u(i->n_drops_buffer_execve_exit), u(i->n_drops_buffer_connect_enter), u(i->n_drops_buffer_connect_exit),
           u(i->n_drops_buffer_open_enter), u(i->n_drops_buffer_open_exit), u(i->n_drops_buffer_dir_file_exit),
           u(i->n_drops_buffer_other_interest_exit), u(i->n_drops_buffer_close_exit), u(i->n_drops_buffer_proc_exit),
           u(i->n_drops_pf), u(i->n_preemptions), u(i->n_context_switches));
  }
  // Cleared first, as check_remove_consumer keeps the consumer while any ring is open. After that
  // call neither c nor ring may be used.
  ring->open = 0;
  check_remove_consumer(c, true);
  return 0;
}

int mmap_locked(file* filp, vm_area_struct* area) {
  const void* key = file_private_data(filp);
  capture_consumer* c = find_consumer(key);
  if (!c) {
    printk(KERN_ERR "zerka: mmap: unknown consumer %p\n", key);
    return -EIO;
  }
  // The length alone selects what is mapped, so an offset has no meaning here.
  if (vma_pgoff(area) != 0) {
    printk(KERN_ERR "zerka: invalid pgoff %lu, must be 0\n", vma_pgoff(area));
    return -EIO;
  }
  unsigned long start = vma_start(area);
  long length = static_cast<long>(vma_end(area) - start);
  unsigned cpu = iminor(file_inode(filp));
  if (verbose)
    printk(KERN_INFO "zerka: mmap for consumer %p, CPU %d, start=%lu len=%ld page_size=%lu\n", key,
           static_cast<int>(cpu), start, length, PAGE_SIZE);
  cpu_ring* ring = ring_of(c, cpu);
  if (!ring || !ring->info || !ring->buffer) return -EIO;  // a file of this consumer always has its ring

  if (length <= static_cast<long>(PAGE_SIZE)) {
    if (verbose) printk(KERN_INFO "zerka: mapping the ring info\n");
    // User space writes tail here: a private copy would keep it from us.
    if (!(vma_flags(area) & VM_SHARED)) {
      printk(KERN_ERR "zerka: invalid mmap flags 0x%lx\n", vma_flags(area));
      return -EIO;
    }
    // Never executable, not even later through mprotect.
    vm_flags_clear(area, VM_EXEC | VM_MAYEXEC);
    vma_set_page_prot(area, PAGE_SHARED);
    // Exactly one page: vmalloc memory is not physically contiguous, so a single frame number
    // would not serve for a longer range.
    int err = remap_pfn_range(area, start, vmalloc_to_pfn(ring->info), PAGE_SIZE, vma_page_prot(area));
    if (err) {
      printk(KERN_ERR "zerka: remap_pfn_range failed (1)\n");
      return err;
    }
    return 0;
  }
  if (static_cast<uint64_t>(length) == 2 * c->buffer_bytes_dim) {
    if (verbose) printk(KERN_INFO "zerka: mapping the data buffer\n");
    // Only the kernel writes the ring and nobody runs it: a writable or
    // executable mapping is refused, and mprotect may not add either later
    // (which also leaves a private mapping nothing to copy on write).
    if (vma_flags(area) & (VM_WRITE | VM_EXEC)) {
      printk(KERN_ERR "zerka: invalid mmap flags 0x%lx\n", vma_flags(area));
      return -EIO;
    }
    vm_flags_clear(area, VM_MAYWRITE | VM_MAYEXEC);
    // The area's own (read-only) protection: user space never writes the ring.
    // Twice over, back to back: a record that wraps reads on unbroken.
    unsigned long half = static_cast<unsigned long>(length) / 2;
    // With a 1 MiB ring the area is 2 MiB and half is 1 MiB, so offsets 10 and 1 MiB + 10 show the
    // same byte. A record starting 100 bytes before the ring's end can be read straight on into
    // the second copy.
    for (unsigned long copy = 0; copy < 2; ++copy) {
      int err = remap_vmalloc_range_partial(area, start + copy * half, ring->buffer, 0, half);
      if (err) {
        printk(KERN_ERR "zerka: remap_vmalloc_range failed (%lu)\n", copy + 1);
        return err;
      }
    }
    return 0;
  }
  printk(KERN_ERR "zerka: Invalid mmap size %ld\n", length);
  return -EIO;
}

}  // namespace

capture_consumer* find_consumer(const void* consumer_id) {
  lockdep_assert_held(&g_consumer_mutex);  // the list walk is a writer's
  capture_consumer* c;
  list_for_each_entry_rcu(c, &g_consumer_list, node) {
    if (c->consumer_id == consumer_id) return c;
  }
  return nullptr;
}

capture_consumer* consumer_of_file(const file* filp) { return find_consumer(file_private_data(filp)); }

void reset_ring_buffer(cpu_ring* ring) {
  ring->open = 0;
  // the recorder of this CPU may be writing the ring meanwhile
  ring_info* i = ring->info;
  write_once(i->head, 0u);
  write_once(i->tail, 0u);
  // Each counter is stored separately, so a concurrent reader can see the set half cleared.
  for (uint64_t* counter : {&i->n_evts, &i->n_drops_buffer, &i->n_drops_buffer_clone_fork_exit,
                            &i->n_drops_buffer_execve_exit, &i->n_drops_buffer_connect_enter,
                            &i->n_drops_buffer_connect_exit, &i->n_drops_buffer_open_enter,
                            &i->n_drops_buffer_open_exit, &i->n_drops_buffer_dir_file_exit,
                            &i->n_drops_buffer_other_interest_exit, &i->n_drops_buffer_close_exit,
                            &i->n_drops_buffer_proc_exit, &i->n_drops_pf, &i->n_preemptions,
                            &i->n_context_switches})
    write_once(*counter, uint64_t{0});
  write_once(ring->nevents, 0u);
  write_once(ring->last_print_time, static_cast<uint64_t>(ktime_get_with_offset(TK_OFFS_REAL)));
}

// Accepts a ring that is only partly built, and clears each pointer it frees. That matters when
// init_ring_buffer fails: it calls this, and check_remove_consumer then does so again for the same
// ring.
void free_ring_buffer(cpu_ring* ring) {
  if (ring->info) {
    vfree(ring->info);
    ring->info = nullptr;
  }
  if (ring->buffer) {
    vfree(ring->buffer);
    ring->buffer = nullptr;
  }
  if (ring->string_storage) {
    free_pages(reinterpret_cast<unsigned long>(ring->string_storage), 0);
    ring->string_storage = nullptr;
  }
}

// Does nothing while any ring is open; otherwise the consumer is freed. The caller is not told
// which happened, so it must not touch the pointer afterwards unless it knows a ring is still
// open.
void check_remove_consumer(capture_consumer* consumer, bool on_list) {
  lockdep_assert_held(&g_consumer_mutex);
  int cpu;
  for_each_possible_cpu(cpu) {
    if (per_cpu_ptr(consumer->ring_buffers, cpu)->open) return;
  }
  printk(KERN_INFO "zerka: deallocating consumer %p\n", consumer->consumer_id);
  // The order matters: tracepoints are let go first, then the consumer is unlinked, then
  // synchronize_rcu waits out readers that may still hold it, and only then is the memory freed.
  set_consumer_tracepoints(consumer, 0);
  if (on_list) {
    list_del_rcu(&consumer->node);
    synchronize_rcu();
  }
  for_each_possible_cpu(cpu) free_ring_buffer(per_cpu_ptr(consumer->ring_buffers, cpu));
  free_percpu(consumer->ring_buffers);
  vfree(consumer);
}

int ppm_open(inode* in, file* filp) {
  // The key is the opening task, kept in the file so that release and mmap reach the same consumer
  // even when another task makes the call. open_locked reads it back, so it is set first.
  file_set_private_data(filp, get_current());
  mutex_lock(&g_consumer_mutex);
  int r = open_locked(in, filp);
  mutex_unlock(&g_consumer_mutex);
  return r;
}

int ppm_release(inode* in, file* filp) {
  mutex_lock(&g_consumer_mutex);
  int r = release_locked(in, filp);
  mutex_unlock(&g_consumer_mutex);
  return r;
}

// The kernel calls this with the mmap lock held, so the lock order is mmap lock, then
// g_consumer_mutex. Code that faults on user memory while holding the mutex would reverse it and
// could deadlock.
int ppm_mmap(file* filp, vm_area_struct* area) {
  mutex_lock(&g_consumer_mutex);
  int r = mmap_locked(filp, area);
  mutex_unlock(&g_consumer_mutex);
  return r;
}

ZERKA_TARGET_END
