// The kernel facilities the engine calls, and nothing more. The engine reaches
// kernel state only through these declarations; kernel/sim/ implements them as
// a simulated machine, and a later backend implements them on a live kernel.
// Kernel objects are opaque here: a backend defines them, the engine only
// passes pointers to the accessors below.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "kernel/abi.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

struct task_struct;     // defined by the backend
struct file;            // an open file
struct inode;           // a file's inode
struct vm_area_struct;  // a user mapping being set up
struct device;          // a device node
struct device_class;    // the kernel's "struct class" (a C++ keyword)
struct tracepoint;      // a kernel tracepoint; its first field is its name
struct module;          // a loaded module

// ---------------------------------------------------------------------------
// Current task and CPU.

// The task and CPU the calling thread runs as (inline, from the backend's
// header at the end of this file).
inline task_struct* get_current();
inline int smp_processor_id();

// ---------------------------------------------------------------------------
// CPUs. Possible CPUs are numbered 0 .. nr_cpu_ids() - 1.

inline constexpr int NR_CPUS = 64;
int nr_cpu_ids();
bool cpu_possible(int cpu);
bool cpu_online(int cpu);

#define for_each_possible_cpu(cpu) \
  for ((cpu) = 0; (cpu) < nr_cpu_ids(); ++(cpu)) \
    if (!cpu_possible(cpu)) {                   \
    } else
#define for_each_online_cpu(cpu)                \
  for ((cpu) = 0; (cpu) < nr_cpu_ids(); ++(cpu)) \
    if (!cpu_online(cpu)) {                     \
    } else

// ---------------------------------------------------------------------------
// Kernel log. The level is the first bytes of the format, as in the kernel.

#define KERN_ERR "\0013"
#define KERN_WARNING "\0014"
#define KERN_INFO "\0016"
#define KERN_DEBUG "\0017"
int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Rate limit of one log call site (the kernel's ratelimit_state, checked by
// __ratelimit as printk_ratelimited does): at most burst lines pass in each
// interval; the rest are dropped, and the next line that passes after them is
// preceded by "<func>: <n> callbacks suppressed". Callers on many CPUs at once
// are safe: a caller that finds the state busy drops its line.
inline constexpr int64_t DEFAULT_RATELIMIT_INTERVAL_NS = 5000000000;  // 5 s
inline constexpr int DEFAULT_RATELIMIT_BURST = 10;
struct ratelimit_state {
  std::atomic<bool> busy{false};
  int64_t interval_ns = DEFAULT_RATELIMIT_INTERVAL_NS;
  int burst = DEFAULT_RATELIMIT_BURST;
  int printed = 0;
  int missed = 0;
  int64_t begin = 0;  // start of the current interval, 0: none yet
};
// Puts the state back to its start (module load: the state is module data).
void ratelimit_state_init(ratelimit_state* rs, int64_t interval_ns, int burst);
// True when the caller may log; func names the call site in the notice.
bool ratelimit(ratelimit_state* rs, const char* func);

// ---------------------------------------------------------------------------
// Error pointers.

inline constexpr long MAX_ERRNO = 4095;
template <class T = void>
inline T* ERR_PTR(long error) {
  return reinterpret_cast<T*>(static_cast<intptr_t>(error));
}
inline bool IS_ERR(const void* p) {
  return reinterpret_cast<uintptr_t>(p) >= static_cast<uintptr_t>(-MAX_ERRNO);
}

// ---------------------------------------------------------------------------
// Memory.

inline constexpr unsigned long PAGE_SHIFT = 12;
inline constexpr unsigned long PAGE_SIZE = 1ul << PAGE_SHIFT;

using gfp_t = unsigned;
inline constexpr gfp_t GFP_KERNEL = 0x1;
inline constexpr gfp_t GFP_USER = 0x2;

void* kmalloc(size_t size, gfp_t flags);
void kfree(const void* p);  // null is harmless
void* vmalloc(size_t size);
void vfree(const void* p);  // null is harmless
// Page frame of the vmalloc page holding addr (what remap_pfn_range maps).
unsigned long vmalloc_to_pfn(const void* addr);
// The kernel's __get_free_pages: 2^order pages, returned as an address.
unsigned long get_free_pages(gfp_t flags, unsigned order);
void free_pages(unsigned long addr, unsigned order);  // 0 is harmless

// Per-CPU memory: one zeroed T for every possible CPU.
void* alloc_percpu_bytes(size_t size, size_t align);
void free_percpu_bytes(void* p);  // null is harmless
inline void* per_cpu_ptr_bytes(void* p, int cpu);  // inline, from the backend
template <class T>
T* alloc_percpu() {
  void* base = alloc_percpu_bytes(sizeof(T), alignof(T));
  if (!base) return nullptr;
  for (int cpu = 0; cpu < nr_cpu_ids(); ++cpu) new (per_cpu_ptr_bytes(base, cpu)) T{};
  return static_cast<T*>(base);
}
template <class T>
T* per_cpu_ptr(T* p, int cpu) {
  return static_cast<T*>(per_cpu_ptr_bytes(p, cpu));
}
template <class T>
void free_percpu(T* p) {
  if (!p) return;
  static_assert(std::is_trivially_destructible_v<T>, "per-CPU objects are plain data");
  free_percpu_bytes(p);
}

// A statically defined per-CPU variable (DEFINE_PER_CPU).
template <class T>
struct per_cpu_var {
  struct alignas(64) slot_t {
    T value;
  };
  slot_t slot[NR_CPUS];
};
template <class T>
T& per_cpu(per_cpu_var<T>& v, int cpu) {
  return v.slot[cpu].value;
}
template <class T>
T* this_cpu_ptr(per_cpu_var<T>& v) {
  return &v.slot[smp_processor_id()].value;
}

// ---------------------------------------------------------------------------
// Ordered access to memory shared with concurrent readers (the READ_ONCE,
// WRITE_ONCE, smp_store_release family). Used on plain fields such as the
// head and tail of a ring_info page.

template <class T>
inline T read_once(const T& x) {
  return std::atomic_ref<T>(const_cast<T&>(x)).load(std::memory_order_relaxed);
}
template <class T>
inline void write_once(T& x, T v) {
  std::atomic_ref<T>(x).store(v, std::memory_order_relaxed);
}
template <class T>
inline T smp_load_acquire(const T& x) {
  return std::atomic_ref<T>(const_cast<T&>(x)).load(std::memory_order_acquire);
}
// Stores v after every earlier store of this thread is visible (the store
// barrier before a ring's head moves).
template <class T>
inline void smp_store_release(T& x, T v) {
  std::atomic_ref<T>(x).store(v, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// RCU. Readers run in probe context: rcu_read_lock/unlock take no lock and
// never sleep; they may nest. synchronize_rcu returns once every reader that
// was inside a read-side section when it was called has left it. Pointers
// published for readers are read with rcu_dereference and stored with
// rcu_assign_pointer.

void rcu_read_lock();
void rcu_read_unlock();
void synchronize_rcu();

template <class T>
inline T* rcu_dereference(const std::atomic<T*>& p) {
  return p.load(std::memory_order_seq_cst);
}
template <class T>
inline void rcu_assign_pointer(std::atomic<T*>& p, T* v) {
  p.store(v, std::memory_order_seq_cst);
}

// Sleepable RCU domain (the tracepoint machinery runs probes inside one).
struct srcu_struct {
  std::atomic<long> readers[2] = {0, 0};
  std::atomic<int> index{0};
};
int srcu_read_lock(srcu_struct* s);
void srcu_read_unlock(srcu_struct* s, int idx);
void synchronize_srcu(srcu_struct* s);
extern srcu_struct tracepoint_srcu;

// ---------------------------------------------------------------------------
// Doubly linked lists with RCU readers. Writers hold the list's own lock;
// readers walk forward with list_for_each_entry_rcu inside rcu_read_lock.

struct list_head {
  std::atomic<list_head*> next;
  list_head* prev;
};
#define LIST_HEAD_INIT(name) {&(name), &(name)}

inline void INIT_LIST_HEAD(list_head* h) {
  h->next.store(h, std::memory_order_relaxed);
  h->prev = h;
}
inline bool list_empty(const list_head* h) {
  return h->next.load(std::memory_order_relaxed) == h;
}
// Links n at the front of the list; a reader sees n only once n is complete.
inline void list_add_rcu(list_head* n, list_head* head) {
  list_head* first = head->next.load(std::memory_order_relaxed);
  n->next.store(first, std::memory_order_relaxed);
  n->prev = head;
  rcu_assign_pointer(head->next, n);
  first->prev = n;
}
// Unlinks entry; readers already on it can still walk on. Free it only after
// synchronize_rcu.
inline void list_del_rcu(list_head* entry) {
  list_head* next = entry->next.load(std::memory_order_relaxed);
  list_head* prev = entry->prev;
  next->prev = prev;
  rcu_assign_pointer(prev->next, next);
  entry->prev = nullptr;
}

#define container_of(ptr, type, member) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member)))

// Walks the list as an RCU reader (or as a writer holding the list's lock).
#define list_for_each_entry_rcu(pos, head, member)                                      \
  for (list_head* pos##_node_ = rcu_dereference((head)->next);                            \
       pos##_node_ != (head) &&                                                          \
       ((pos) = container_of(pos##_node_, std::remove_pointer_t<decltype(pos)>, member), true); \
       pos##_node_ = rcu_dereference(pos##_node_->next))

// ---------------------------------------------------------------------------
// Sleeping mutex (process context only). It has an owner: only the holder
// unlocks it, and lockdep_assert_held(m) checks that the caller holds it.

struct mutex {
  std::atomic<int> state{0};  // 0 free, 1 held, 2 held with waiters
  std::atomic<const void*> owner{nullptr};
};
#define DEFINE_MUTEX(name) ::mutex name
void mutex_lock(mutex* m);
void mutex_unlock(mutex* m);
void lockdep_assert_held(const mutex* m);

// ---------------------------------------------------------------------------
// Time.

using ktime_t = int64_t;  // nanoseconds
enum tk_offsets { TK_OFFS_REAL, TK_OFFS_BOOT, TK_OFFS_TAI };
// Monotonic time plus the offset: with TK_OFFS_REAL, nanoseconds since the
// Unix epoch.
ktime_t ktime_get_with_offset(tk_offsets offs);

// ---------------------------------------------------------------------------
// Strings.

// Parses all of s (one trailing newline allowed) as an unsigned number in
// base (0: by prefix). 0, -EINVAL or -ERANGE.
int kstrtoull(const char* s, unsigned base, unsigned long long* res);

// ---------------------------------------------------------------------------
// Modules and module parameters.

struct kernel_param;
struct kernel_param_ops {
  int (*set)(const char* val, const kernel_param* kp);
  int (*get)(char* buffer, const kernel_param* kp);  // writes text, returns its length
};
struct kernel_param {
  const char* name;
  const kernel_param_ops* ops;
  uint16_t perm;  // sysfs permissions
  void* arg;      // the variable
  const char* description;
};
extern const kernel_param_ops param_ops_bool;   // bool variable (one byte)
extern const kernel_param_ops param_ops_uint;   // unsigned int variable
extern const kernel_param_ops param_ops_ulong;  // unsigned long variable
int param_set_ulong(const char* val, const kernel_param* kp);
int param_get_ulong(char* buffer, const kernel_param* kp);

struct modinfo_entry {
  const char* key;
  const char* value;
};
// What a module hands the loader: its entry points, parameters and module
// information. THIS_MODULE is the loaded module (file operations' owner).
struct module_desc {
  const char* name;
  int (*init)();
  void (*exit)();
  const kernel_param* params;
  size_t n_params;
  const modinfo_entry* modinfo;
  size_t n_modinfo;
  // Puts the module's static data back to its initial image: what a fresh
  // load of the module file gives on a real kernel.
  void (*fresh_image)();
};
struct module* this_module();  // "struct" keeps C++20 from reading a module declaration
#define THIS_MODULE (this_module())

// ---------------------------------------------------------------------------
// Character devices, classes and device nodes.

using kdev_t = uint32_t;  // the kernel's dev_t (that name belongs to the C library)
inline constexpr unsigned MINORBITS = 20;
inline constexpr unsigned MINOR(kdev_t dev) { return dev & ((1u << MINORBITS) - 1); }
inline constexpr unsigned MAJOR(kdev_t dev) { return dev >> MINORBITS; }
inline constexpr kdev_t MKDEV(unsigned ma, unsigned mi) { return (ma << MINORBITS) | mi; }

using umode_t = uint16_t;

struct file_operations {
  module* owner;
  int (*open)(inode*, file*);
  int (*release)(inode*, file*);
  int (*mmap)(file*, vm_area_struct*);
  long (*unlocked_ioctl)(file*, unsigned int cmd, unsigned long arg);
};

// A character device, embedded in the driver's own records.
struct cdev {
  const file_operations* ops = nullptr;
  kdev_t dev = 0;
  unsigned count = 0;
  void* backend = nullptr;  // the backend's registration, while added
};
void cdev_init(cdev* c, const file_operations* fops);
int cdev_add(cdev* c, kdev_t dev, unsigned count);
void cdev_del(cdev* c);  // harmless on a cdev that was never added

int alloc_chrdev_region(kdev_t* first, unsigned baseminor, unsigned count, const char* name);
void unregister_chrdev_region(kdev_t first, unsigned count);

// Returns the class or an error pointer.
device_class* class_create(module* owner, const char* name);
void class_destroy(device_class* cls);  // harmless on null or an error pointer
using devnode_fn = char* (*)(device* dev, umode_t* mode);
void class_set_devnode(device_class* cls, devnode_fn fn);
// Returns the device or an error pointer.
device* device_create(device_class* cls, device* parent, kdev_t devt, void* drvdata, const char* fmt,
                      ...) __attribute__((format(printf, 5, 6)));
void device_destroy(device_class* cls, kdev_t devt);
kdev_t device_devt(const device* dev);

// A wait queue (nothing waits on the devices' queues in this build).
struct wait_queue_head {
  const char* lock_name = nullptr;
};
void init_waitqueue_head(wait_queue_head* wq, const char* lock_name);

// ---------------------------------------------------------------------------
// Files and mappings.

unsigned iminor(const inode* in);
inode* file_inode(const file* f);
void* file_private_data(const file* f);
void file_set_private_data(file* f, void* data);

using pgprot_t = unsigned long;
inline constexpr unsigned long VM_READ = 0x1;
inline constexpr unsigned long VM_WRITE = 0x2;
inline constexpr unsigned long VM_EXEC = 0x4;
inline constexpr unsigned long VM_SHARED = 0x8;
inline constexpr unsigned long VM_MAYREAD = 0x10;
inline constexpr unsigned long VM_MAYWRITE = 0x20;
inline constexpr unsigned long VM_MAYEXEC = 0x40;
inline constexpr unsigned long VM_MAYSHARE = 0x80;
// Shared user protection: readable, writable, not executable.
inline constexpr pgprot_t PAGE_SHARED = 0x3;

unsigned long vma_start(const vm_area_struct* vma);
unsigned long vma_end(const vm_area_struct* vma);
unsigned long vma_pgoff(const vm_area_struct* vma);
unsigned long vma_flags(const vm_area_struct* vma);
pgprot_t vma_page_prot(const vm_area_struct* vma);
void vma_set_page_prot(vm_area_struct* vma, pgprot_t prot);
// Clears flags of a mapping being set up (the kernel's vm_flags_clear): a
// cleared VM_MAYWRITE or VM_MAYEXEC keeps mprotect from adding that right.
void vm_flags_clear(vm_area_struct* vma, unsigned long flags);
// Maps size bytes of page frames from pfn on at user address addr of vma.
int remap_pfn_range(vm_area_struct* vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    pgprot_t prot);
// Maps size bytes of the vmalloc area at kaddr, from its page pgoff on, at
// user address uaddr of vma with the vma's protection: the whole range in one
// call, where remap_pfn_range takes one call per page of such an area.
int remap_vmalloc_range_partial(vm_area_struct* vma, unsigned long uaddr, void* kaddr, unsigned long pgoff,
                                unsigned long size);

// ---------------------------------------------------------------------------
// Tracepoints.

const char* tracepoint_name(const tracepoint* tp);
void for_each_kernel_tracepoint(void (*fct)(tracepoint* tp, void* priv), void* priv);
// probe is a function taking (void* data, the tracepoint's arguments...).
int tracepoint_probe_register(tracepoint* tp, void* probe, void* data);
int tracepoint_probe_unregister(tracepoint* tp, void* probe, void* data);

ZERKA_TARGET_END

// ---------------------------------------------------------------------------
// The backend's inline accessors (the current task and CPU, per-CPU pointers,
// task ids, the hardened-copy check): the build names the header, the
// simulated kernel's is the default.
#ifndef ZERKA_BACKEND_INLINE
#define ZERKA_BACKEND_INLINE "kernel/sim/inline.h"
#endif
#include ZERKA_BACKEND_INLINE
