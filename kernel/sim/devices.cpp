// Character devices of the simulated kernel: device-number regions, cdevs,
// classes and device nodes, and the user-space side that reaches them: open,
// ioctl, mmap (real shared pages, so a consumer reads the ring in place),
// munmap and close. A mapping keeps its file open, as on a real kernel.
#include <sys/mman.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kernel/sim/state.h"
#include "kernel/target.h"

// Keeps the tables of regions, cdevs, classes, nodes, files, descriptors and mappings in the one
// machine state, under its lock. An open goes from the node's name to its device number, from
// there to the cdev covering that number, and so to the driver's file_operations. Driver callbacks
// run with the lock released, because they call back into functions here that take it. A file
// lives by its reference count: the descriptor, each mapping and each running ioctl hold it, and
// the last to let go triggers the driver's release.
ZERKA_TARGET_BEGIN

using sim::fault;
using sim::detail::machine_state;
using sim::detail::state;

namespace {
std::string devno(kdev_t d) { return std::to_string(MAJOR(d)) + ":" + std::to_string(MINOR(d)); }
}  // namespace

// ---- device numbers and cdevs

int alloc_chrdev_region(kdev_t* first, unsigned baseminor, unsigned count, const char* name) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (sim::detail::should_fail_locked(s, fault::alloc_chrdev_region)) return -EBUSY;
  // The region must fit in the minors of one major: from baseminor 0, a count of 1 << MINORBITS is
  // still accepted and one more is not.
  if (count == 0 || baseminor + count > (1u << MINORBITS)) return -EINVAL;
  if (s.next_major == 0) return -EBUSY;
  // Majors are handed out downwards until 0 is reached; unregistering a region does not give its
  // major back.
  unsigned major = s.next_major--;
  *first = MKDEV(major, baseminor);
  s.regions.push_back({*first, count, name});
  sim::detail::note_call_locked(s, "alloc_chrdev_region " + devno(*first) + "+" + std::to_string(count));
  return 0;
}

void unregister_chrdev_region(kdev_t first, unsigned count) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // Start and count must both match one registration, so releasing part of a region counts as
  // misuse and leaves the table as it was.
  for (auto it = s.regions.begin(); it != s.regions.end(); ++it) {
    if (it->first == first && it->count == count) {
      sim::detail::note_call_locked(s, "unregister_chrdev_region " + devno(first) + "+" + std::to_string(count));
      s.regions.erase(it);
      return;
    }
  }
  sim::detail::note_misuse_locked(s, "unregister_chrdev_region of a region not registered as such");
}

// Resets the whole structure, so it must come before cdev_add, which reads the ops set here and
// fills in the rest.
void cdev_init(cdev* c, const file_operations* fops) {
  *c = cdev{};
  c->ops = fops;
}

int cdev_add(cdev* c, kdev_t dev, unsigned count) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (sim::detail::should_fail_locked(s, fault::cdev_add)) return -ENOMEM;
  for (auto& r : s.cdevs)
    if (dev < r.dev + r.count && r.dev < dev + count) return -EBUSY;
  c->dev = dev;
  c->count = count;
  // The operations are copied into the record, and user_open takes them from there, not from the
  // cdev.
  s.cdevs.push_back({c, dev, count, c->ops});
  std::string call = "cdev_add " + devno(dev);
  if (count != 1) call.append(1, '+').append(std::to_string(count));
  sim::detail::note_call_locked(s, call);
  c->backend = c;
  return 0;
}

// Files already open keep their own f_op and go on working; only later opens fail to find the
// device. A cdev that was never added is passed over without a report.
void cdev_del(cdev* c) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  for (auto it = s.cdevs.begin(); it != s.cdevs.end(); ++it) {
    if (it->c == c) {
      sim::detail::note_call_locked(s, "cdev_del " + devno(it->dev));
      s.cdevs.erase(it);
      c->backend = nullptr;
      return;
    }
  }
}

// ---- classes and device nodes

device_class* class_create(module* owner, const char* name) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (sim::detail::should_fail_locked(s, fault::class_create)) return ERR_PTR<device_class>(-ENOMEM);
  for (auto& c : s.classes)
    if (c->name == name) return ERR_PTR<device_class>(-EEXIST);
  auto c = std::make_unique<device_class>();
  c->name = name;
  c->owner = owner;
  sim::detail::note_call_locked(s, "class_create " + c->name);
  // The table owns the class, and the caller gets a plain pointer that is good until class_destroy
  // erases the entry.
  s.classes.push_back(std::move(c));
  return s.classes.back().get();
}

void class_destroy(device_class* cls) {
  // Null and error pointers are accepted, so a cleanup path may pass on the result of a failed
  // class_create.
  if (!cls || IS_ERR(cls)) return;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // Reported once for each device left in the class; the class is destroyed all the same.
  for (auto& d : s.devices)
    if (d->cls == cls) sim::detail::note_misuse_locked(s, "class_destroy with devices still in the class");
  for (auto it = s.classes.begin(); it != s.classes.end(); ++it) {
    if (it->get() == cls) {
      sim::detail::note_call_locked(s, "class_destroy " + cls->name);
      s.classes.erase(it);
      return;
    }
  }
  sim::detail::note_misuse_locked(s, "class_destroy of an unknown class");
}

void class_set_devnode(device_class* cls, devnode_fn fn) { cls->devnode = fn; }

device* device_create(device_class* cls, device*, kdev_t devt, void* drvdata, const char* fmt, ...) {
  char name[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(name, sizeof name, fmt, ap);
  va_end(ap);
  auto& s = state();
  devnode_fn devnode;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (sim::detail::should_fail_locked(s, fault::device_create)) return ERR_PTR<device>(-ENOMEM);
    for (auto& d : s.devices)
      if (d->devt == devt || d->name == name) return ERR_PTR<device>(-EEXIST);
    // The callback pointer is read under the lock but called after it is dropped, since the
    // callback is driver code.
    devnode = cls->devnode;
  }
  auto d = std::make_unique<device>();
  d->cls = cls;
  d->devt = devt;
  d->name = name;
  d->drvdata = drvdata;
  umode_t mode = 0;
  // the class's node callback may rename the node and choose its mode
  if (devnode) {
    // The mode starts at 0, which stands for "not chosen" and becomes 0600 below. A returned name
    // passes to this function, which frees it with std::free, so it must come from a matching
    // allocator.
    char* other = devnode(d.get(), &mode);
    if (other) {
      d->name = other;
      std::free(other);
    }
  }
  d->mode = mode ? mode : 0600;
  std::lock_guard<std::mutex> g(s.lock);
  sim::detail::note_call_locked(s, "device_create " + devno(devt) + " " + d->name);
  s.devices.push_back(std::move(d));
  return s.devices.back().get();
}

void device_destroy(device_class* cls, kdev_t devt) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // Class and number must both match. An open file of the device is reported as misuse, but the
  // node is removed even so.
  for (auto it = s.devices.begin(); it != s.devices.end(); ++it) {
    if ((*it)->cls == cls && (*it)->devt == devt) {
      // an open file keeps its inode; the node only disappears from /dev
      for (auto& f : s.files)
        if (f->node.rdev == devt)
          sim::detail::note_misuse_locked(s, "device_destroy while a file of the device is open");
      sim::detail::note_call_locked(s, "device_destroy " + devno(devt));
      s.devices.erase(it);
      return;
    }
  }
  sim::detail::note_misuse_locked(s, "device_destroy of an unknown device");
}

kdev_t device_devt(const device* dev) { return dev->devt; }

void init_waitqueue_head(wait_queue_head* wq, const char* lock_name) { wq->lock_name = lock_name; }

// ---- files and mappings

unsigned iminor(const inode* in) { return MINOR(in->rdev); }
inode* file_inode(const file* f) {
  if (f->released) sim::detail::note_misuse("file_inode: the file was released");
  return f->f_inode;
}
void* file_private_data(const file* f) { return f->private_data; }
void file_set_private_data(file* f, void* data) { f->private_data = data; }

unsigned long vma_start(const vm_area_struct* vma) { return vma->vm_start; }
unsigned long vma_end(const vm_area_struct* vma) { return vma->vm_end; }
unsigned long vma_pgoff(const vm_area_struct* vma) { return vma->vm_pgoff; }
unsigned long vma_flags(const vm_area_struct* vma) { return vma->vm_flags; }
pgprot_t vma_page_prot(const vm_area_struct* vma) { return vma->vm_page_prot; }
void vma_set_page_prot(vm_area_struct* vma, pgprot_t prot) { vma->vm_page_prot = prot; }
void vm_flags_clear(vm_area_struct* vma, unsigned long flags) { vma->vm_flags &= ~flags; }

namespace {
constexpr unsigned char UNRELATED_BYTE = 0xe7;
// The bits are those user_mmap puts into vm_page_prot: 0x1 read, 0x2 write, 0x4 execute. A value
// of 0x3 gives PROT_READ | PROT_WRITE.
int posix_prot(pgprot_t prot) {
  int p = 0;
  if (prot & 0x1) p |= PROT_READ;
  if (prot & 0x2) p |= PROT_WRITE;
  if (prot & 0x4) p |= PROT_EXEC;
  return p;
}
}  // namespace

int remap_pfn_range(vm_area_struct* vma, unsigned long addr, unsigned long pfn, unsigned long size, pgprot_t prot) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (sim::detail::should_fail_locked(s, fault::remap_pfn_range)) return -ENOMEM;
  // One test covers both alignments: with 4096-byte pages, addr 0x7000 and size 0x1800 combine to
  // 0x7800, whose low bits are not zero, so the call is refused.
  if ((addr | size) & (PAGE_SIZE - 1) || size == 0) return -EINVAL;
  if (addr < vma->vm_start || addr + size > vma->vm_end) return -EINVAL;
  // A copy-on-write mapping (private, may be written) can only be remapped
  // whole, in one call: the kernel keeps the first frame in vm_pgoff to find
  // the others again.
  const bool cow = (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
  // user_mmap gives every private mapping VM_MAYWRITE, so a driver that wants to remap one page by
  // page must first take that flag away with vm_flags_clear.
  if (cow && (addr != vma->vm_start || addr + size != vma->vm_end)) return -EINVAL;
  size_t page;
  // Only the first frame has to belong to a known area; later ones that do not are filled in by
  // the loop.
  if (!sim::detail::area_of_pfn_locked(s, pfn, &page)) return -EFAULT;
  // Frame by frame: a range of several frames from a vmalloc page maps its
  // physical neighbours, which belong to other memory (shown as
  // UNRELATED_BYTE), not the area's next pages.
  for (unsigned long k = 0; k < size / PAGE_SIZE; ++k) {
    void* at = reinterpret_cast<void*>(addr + k * PAGE_SIZE);
    const sim::detail::vm_area_rec* a = sim::detail::area_of_pfn_locked(s, pfn + k, &page);
    void* r;
    if (a) {
      // MAP_FIXED replaces the page reserved by user_mmap. A shared mapping of the area's memfd
      // shows the driver's later writes to the reader, while a copy-on-write one keeps the
      // reader's own writes private.
      r = mmap(at, PAGE_SIZE, posix_prot(prot), (cow ? MAP_PRIVATE : MAP_SHARED) | MAP_FIXED, a->memfd,
               static_cast<off_t>(page * PAGE_SIZE));
    } else {
      // Mapped writable at first so that the fill can be written, then cut down to the requested
      // protection.
      r = mmap(at, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (r != MAP_FAILED) {
        std::memset(r, UNRELATED_BYTE, PAGE_SIZE);
        mprotect(r, PAGE_SIZE, posix_prot(prot));
      }
    }
    // Pages already mapped are left in place; when the driver passes the error on, user_mmap
    // unmaps the whole range.
    if (r == MAP_FAILED) return -ENOMEM;
  }
  return 0;
}

int remap_vmalloc_range_partial(vm_area_struct* vma, unsigned long uaddr, void* kaddr, unsigned long pgoff,
                                unsigned long size) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // It fails where the page by page mapping would.
  if (sim::detail::should_fail_locked(s, fault::remap_pfn_range)) return -ENOMEM;
  if ((uaddr | size) & (PAGE_SIZE - 1) || size == 0) return -EINVAL;
  if (uaddr < vma->vm_start || uaddr + size > vma->vm_end) return -EINVAL;
  // Only a shared mapping: a copy-on-write one is remapped whole through
  // remap_pfn_range.
  if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE) return -EINVAL;
  const auto k = reinterpret_cast<uintptr_t>(kaddr);
  auto it = s.vmallocs.find(k);
  if (it == s.vmallocs.end()) return -EINVAL;  // not the start of a vmalloc area
  const sim::detail::vm_area_rec& a = it->second;
  if (pgoff * PAGE_SIZE + size > a.mapped) return -EINVAL;
  void* r = mmap(reinterpret_cast<void*>(uaddr), size, posix_prot(vma->vm_page_prot), MAP_SHARED | MAP_FIXED, a.memfd,
                 static_cast<off_t>(pgoff * PAGE_SIZE));
  return r == MAP_FAILED ? -ENOMEM : 0;
}

// ---- the user-space side

namespace {

// Drops one reference; the last one releases the file. Called without the lock.
void put_device_file(file* f) {
  auto& s = state();
  // fetch_sub returns the count before the drop: 2 means another holder remains, 1 that this was
  // the last.
  if (std::atomic_ref<long>(f->refs).fetch_sub(1) > 1) return;
  // The driver's release runs while the module's reference is still held, so the count cannot
  // reach zero under the callback. The file is freed only after both, when its table entry is
  // erased.
  if (f->f_op->release) f->f_op->release(f->f_inode, f);
  if (f->f_op->owner) f->f_op->owner->refs.fetch_sub(1);
  std::lock_guard<std::mutex> g(s.lock);
  for (auto it = s.files.begin(); it != s.files.end(); ++it) {
    if (it->get() == f) {
      s.files.erase(it);
      break;
    }
  }
}

// The caller holds the lock, and must take a reference before dropping it if the file is to be
// used afterwards.
file* fd_file(machine_state& s, int fd) {
  auto it = s.fds.find(fd);
  return it == s.fds.end() ? nullptr : it->second;
}

}  // namespace

namespace sim {

// The "/dev/" prefix is optional: "/dev/x" and "x" find the same node. No node gives -ENOENT; a
// node whose number no cdev covers gives -ENXIO, as between device_create and a later cdev_add.
int user_open(const std::string& path, int flags) {
  std::string name = path.rfind("/dev/", 0) == 0 ? path.substr(5) : path;
  auto& s = state();
  const file_operations* ops = nullptr;
  kdev_t rdev = 0;
  {
    std::lock_guard<std::mutex> g(s.lock);
    const device* node = nullptr;
    for (auto& d : s.devices)
      if (d->name == name) node = d.get();
    if (!node) return -ENOENT;
    rdev = node->devt;
    for (auto& r : s.cdevs)
      if (rdev >= r.dev && rdev < r.dev + r.count) ops = r.ops;
    if (!ops) return -ENXIO;
    // The module is pinned before the lock is dropped, so its reference is already counted when
    // its open callback runs.
    if (ops->owner) ops->owner->refs.fetch_add(1);
  }
  auto f = std::make_unique<file>();
  f->node.rdev = rdev;
  f->f_inode = &f->node;
  f->f_op = ops;
  f->flags = flags;
  // The file is not in any table yet, so a failed open only has to return the module reference;
  // the file is freed on return and release is not called.
  if (ops->open) {
    int err = ops->open(f->f_inode, f.get());
    if (err) {
      if (ops->owner) ops->owner->refs.fetch_sub(1);
      return err;
    }
  }
  std::lock_guard<std::mutex> g(s.lock);
  // Descriptor numbers only go up here, so a closed one is not handed out again by the next open.
  int fd = s.next_fd++;
  s.fds[fd] = f.get();
  s.files.push_back(std::move(f));
  return fd;
}

// The extra reference keeps the file alive when another thread closes the descriptor during the
// call; in that case the driver's release runs from here, after the ioctl has returned.
long user_ioctl(int fd, unsigned int cmd, unsigned long arg) {
  auto& s = state();
  file* f;
  {
    std::lock_guard<std::mutex> g(s.lock);
    f = fd_file(s, fd);
    if (!f) return -EBADF;
    std::atomic_ref<long>(f->refs).fetch_add(1);
  }
  long r = f->f_op->unlocked_ioctl ? f->f_op->unlocked_ioctl(f, cmd, arg) : -ENOTTY;
  put_device_file(f);
  return r;
}

int user_mmap(void** addr, size_t length, int prot, int fd, unsigned long offset, int flags) {
  if (length == 0 || (offset & (PAGE_SIZE - 1))) return -EINVAL;
  static_assert(MAP_SHARED_ == MAP_SHARED && MAP_PRIVATE_ == MAP_PRIVATE);
  // Exactly one of the two types must be given; neither or both is refused.
  const int type = flags & (MAP_SHARED | MAP_PRIVATE);
  if (type != MAP_SHARED && type != MAP_PRIVATE) return -EINVAL;
  const bool shared = type == MAP_SHARED;
  // Rounds up to whole pages: with 4096-byte pages, a length of 5000 becomes 8192. user_munmap
  // rounds the same way, so the caller can pass its original length there.
  size_t len = (length + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
  auto& s = state();
  file* f;
  {
    std::lock_guard<std::mutex> g(s.lock);
    f = fd_file(s, fd);
    if (!f) return -EBADF;
    // The low two bits of the flags hold the access mode. Only a shared writable mapping needs a
    // writable file.
    bool writable_file = (f->flags & 3) != O_RDONLY_;
    if (shared && (prot & PROT_WRITE) && !writable_file) return -EACCES;
    if (!f->f_op->mmap) return -ENODEV;
    std::atomic_ref<long>(f->refs).fetch_add(1);  // the mapping's reference
  }
  // Reserves the address range without access. The driver's remap_pfn_range calls replace pages
  // inside it, and pages it leaves out stay inaccessible.
  void* area = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) {
    put_device_file(f);
    return -ENOMEM;
  }
  vm_area_struct vma{};
  vma.vm_start = reinterpret_cast<unsigned long>(area);
  vma.vm_end = vma.vm_start + len;
  vma.vm_pgoff = offset / PAGE_SIZE;
  vma.vm_flags = VM_MAYREAD | VM_MAYEXEC;
  if (shared) vma.vm_flags |= VM_SHARED | VM_MAYSHARE;
  // a private mapping's writes go to its own copies, whatever the file's mode
  if (!shared || (f->flags & 3) != O_RDONLY_) vma.vm_flags |= VM_MAYWRITE;
  if (prot & PROT_READ) vma.vm_flags |= VM_READ;
  if (prot & PROT_WRITE) vma.vm_flags |= VM_WRITE;
  if (prot & PROT_EXEC) vma.vm_flags |= VM_EXEC;
  vma.vm_page_prot = ((prot & PROT_READ) ? 0x1 : 0) | ((prot & PROT_WRITE) ? 0x2 : 0) | ((prot & PROT_EXEC) ? 0x4 : 0);
  // Called without the lock, which remap_pfn_range takes itself.
  int err = f->f_op->mmap(f, &vma);
  if (err) {
    munmap(area, len);
    put_device_file(f);
    return err;
  }
  std::lock_guard<std::mutex> g(s.lock);
  // The flags are stored as the driver left them, so a VM_MAYWRITE it cleared also stops a later
  // user_mprotect from adding write access.
  s.mappings.push_back({static_cast<char*>(area), len, f, vma.vm_flags});
  *addr = area;
  return 0;
}

int user_mprotect(void* addr, size_t length, int prot) {
  const auto start = reinterpret_cast<uintptr_t>(addr);
  if (start & (PAGE_SIZE - 1)) return -EINVAL;
  if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC)) return -EINVAL;
  const size_t len = (length + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
  // A zero length succeeds without looking for a mapping, but only after the address and
  // protection checks.
  if (len == 0) return 0;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  for (auto& m : s.mappings) {
    const auto lo = reinterpret_cast<uintptr_t>(m.addr);
    // The range must lie wholly inside one mapping; one that spans two neighbours ends in -ENOMEM.
    if (start < lo || start + len > lo + m.length) continue;
    // A right the mapping may never have (its VM_MAY bit cleared, or never
    // given by the file's mode) cannot be added later.
    if (((prot & PROT_READ) && !(m.vm_flags & VM_MAYREAD)) || ((prot & PROT_WRITE) && !(m.vm_flags & VM_MAYWRITE)) ||
        ((prot & PROT_EXEC) && !(m.vm_flags & VM_MAYEXEC)))
      return -EACCES;
    if (mprotect(addr, len, prot) != 0) return -ENOMEM;
    m.vm_flags &= ~(VM_READ | VM_WRITE | VM_EXEC);
    if (prot & PROT_READ) m.vm_flags |= VM_READ;
    if (prot & PROT_WRITE) m.vm_flags |= VM_WRITE;
    if (prot & PROT_EXEC) m.vm_flags |= VM_EXEC;
    return 0;
  }
  return -ENOMEM;  // not inside one mapping of a device
}

int user_munmap(void* addr, size_t length) {
  size_t len = (length + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
  auto& s = state();
  file* f = nullptr;
  {
    std::lock_guard<std::mutex> g(s.lock);
    for (auto it = s.mappings.begin(); it != s.mappings.end(); ++it) {
      if (it->addr == addr && it->length == len) {
        f = it->f;
        munmap(it->addr, it->length);
        s.mappings.erase(it);
        break;
      }
    }
  }
  if (!f) return -EINVAL;  // only whole mappings are unmapped here
  // Done after the lock is dropped, because this may be the last reference and put_device_file
  // then runs the driver's release and takes the lock.
  put_device_file(f);
  return 0;
}

// The descriptor goes at once, but the driver's release waits for the last reference: with a
// mapping still in place, it runs from user_munmap instead.
int user_close(int fd) {
  auto& s = state();
  file* f;
  {
    std::lock_guard<std::mutex> g(s.lock);
    f = fd_file(s, fd);
    if (!f) return -EBADF;
    s.fds.erase(fd);
  }
  put_device_file(f);
  return 0;
}

// Takes no reference, so the pointer is good only while a descriptor or mapping keeps the file
// open.
file* file_of_fd(int fd) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return fd_file(s, fd);
}

// Returns a copy, which the caller can read without the lock while devices come and go.
std::vector<chrdev_region_info> chrdev_regions() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.regions;
}

std::vector<std::string> device_classes() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  std::vector<std::string> out;
  for (auto& c : s.classes) out.push_back(c->name);
  return out;
}

std::vector<node_info> device_nodes() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  std::vector<node_info> out;
  for (auto& d : s.devices) out.push_back({d->name, d->mode, d->devt});
  return out;
}

namespace detail {
// The caller holds the lock. Mappings and descriptors go before the files they point to. Driver
// release callbacks are not run, and module reference counts are left as they are.
void release_all_devices_locked(machine_state& s) {
  for (auto& m : s.mappings) munmap(m.addr, m.length);
  s.mappings.clear();
  s.fds.clear();
  s.files.clear();
  s.devices.clear();
  s.classes.clear();
  s.cdevs.clear();
  s.regions.clear();
}
}  // namespace detail

}  // namespace sim

ZERKA_TARGET_END
