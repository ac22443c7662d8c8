// The consumer library: opening and mapping the devices, the ioctl settings
// and queries, and the merged read of the rings. head and every record byte
// come from pages the program (or a bug) can write, so each is checked
// against the ring's size before it is used; nothing is read outside the
// mapping.
#include "reader/consumer.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "schema/syscall_names.h"
#include "schema/uapi.h"

namespace reader {

// Turns per-CPU ring buffers shared with the kernel into one stream of decoded records, and steers
// capture by ioctl. open() fills rings_, whose elements then stay in place until close(), so
// pending_ can point into it. next() peeks at the readable rings, picks the earliest timestamp,
// decodes that record in place and moves the cursor. The tail is published one step later, by
// release(), because the caller still reads the record through views into the ring. Settings are
// mirrored in syscalls_ and tracepoints_ only after their ioctl succeeds, so the bulk setters can
// send just the differences.
const char* const g_drop_category_labels[10] = {
    "dr_buf_clone_fork_x", "dr_buf_execve_x", "dr_buf_connect_e",  "dr_buf_connect_x", "dr_buf_open_e",
    "dr_buf_open_x",       "dr_buf_dir_file_x", "dr_buf_other_x", "dr_buf_close_exit", "dr_buf_proc_exit",
};

namespace {
constexpr size_t INFO_MAP_BYTES = 4096;

// The shared page's words are written by the kernel (and tail by us) while
// the program reads them: every access is atomic. head is loaded with acquire
// order so that the record bytes before it are seen; tail is stored with
// release order so that the kernel reuses the room only after we are done.
template <class T>
T load_relaxed(const T& x) {
  return std::atomic_ref<T>(const_cast<T&>(x)).load(std::memory_order_relaxed);
}
template <class T>
T load_acquire(const T& x) {
  return std::atomic_ref<T>(const_cast<T&>(x)).load(std::memory_order_acquire);
}
template <class T>
void store_release(T& x, T v) {
  std::atomic_ref<T>(x).store(v, std::memory_order_release);
}
}  // namespace

consumer::consumer(const device_port& port) : port_(port) {}

consumer::~consumer() { close(); }

bool consumer::is_open() const {
  // A closed device leaves its element in rings_ with fd -1, so a non-empty vector alone does not
  // mean open.
  for (const ring& r : rings_)
    if (r.fd >= 0) return true;
  return false;
}

std::vector<int> consumer::cpus() const {
  std::vector<int> out;
  for (const ring& r : rings_)
    if (r.fd >= 0) out.push_back(r.cpu);
  return out;
}

consumer::ring* consumer::find_ring(int cpu) {
  for (ring& r : rings_)
    if (r.cpu == cpu && r.fd >= 0) return &r;
  return nullptr;
}

ring_info* consumer::info_page(int cpu) const {
  for (const ring& r : rings_)
    if (r.cpu == cpu && r.fd >= 0) return r.info;
  return nullptr;
}

const uint8_t* consumer::ring_data(int cpu) const {
  for (const ring& r : rings_)
    if (r.cpu == cpu && r.fd >= 0) return r.data;
  return nullptr;
}

int consumer::open() {
  if (is_open()) return -EBUSY;
  rings_.clear();
  open_failures_.clear();
  reset_reading();
  syscalls_.reset();
  tracepoints_ = 0;
  size_ = port_.buffer_bytes(port_.ctx);
  // The ring size must be one the double mapping and 32-bit offsets can hold.
  if (size_ < 2 * INFO_MAP_BYTES || size_ > (1ull << 31) || (size_ & (size_ - 1))) return -EINVAL;
  int first_error = 0;
  int devices = 0;
  for (int dev = 0; dev < ZERKA_MAX_CPUS; ++dev, ++devices) {
    char path[32];
    std::snprintf(path, sizeof path, "%s%d", ZERKA_DEVICE_PATH_PREFIX, dev);
    int fd = port_.open(port_.ctx, path);
    if (fd == -ENOENT) break;  // past the last device
    if (fd < 0) {
      open_failures_.push_back({dev, fd});
      if (fd != -ENODEV && !first_error) first_error = fd;
      continue;
    }
    ring r;
    r.cpu = dev;
    r.fd = fd;
    void* info = nullptr;
    void* data = nullptr;
    int err = port_.mmap(port_.ctx, &info, INFO_MAP_BYTES, PROT_READ | PROT_WRITE, fd, 0);
    if (err == 0) {
      err = port_.mmap(port_.ctx, &data, 2 * size_, PROT_READ, fd, 0);
      if (err) port_.munmap(port_.ctx, info, INFO_MAP_BYTES);
    }
    if (err) {
      port_.close(port_.ctx, fd);
      open_failures_.push_back({dev, err});
      if (!first_error) first_error = err;
      continue;
    }
    r.info = static_cast<ring_info*>(info);
    r.data = static_cast<const uint8_t*>(data);
    // A fresh open empties the ring; start where the kernel says it is.
    r.cursor = load_relaxed(r.info->tail);
    if (r.cursor >= size_) r.cursor = 0;
    r.head = r.cursor;
    r.published = r.cursor;
    rings_.push_back(r);
  }
  if (rings_.empty()) return first_error ? first_error : devices ? -ENODEV : -ENOENT;
  // Empty rings are looked at again after this many records: a few checks
  // of a head per hundred records, however many rings there are.
  refresh_every_ = std::max<uint32_t>(256, 4 * static_cast<uint32_t>(rings_.size()));
  while (leaves_ < rings_.size()) leaves_ *= 2;
  losers_.assign(leaves_, merge_key{});
  return 0;
}

int consumer::close_device(int cpu) {
  ring* r = find_ring(cpu);
  if (!r) return -EBADF;
  // Out of the merge (the tournament is replayed without it).
  const uint32_t idx = static_cast<uint32_t>(r - rings_.data());
  if (top_stale_ && winner_.idx == idx) top_stale_ = false;
  r->queued = false;
  if (r->dirty) {
    dirty_.erase(std::find(dirty_.begin(), dirty_.end(), idx));
    r->dirty = false;
  }
  port_.munmap(port_.ctx, const_cast<uint8_t*>(r->data), 2 * size_);
  port_.munmap(port_.ctx, r->info, INFO_MAP_BYTES);
  int err = port_.close(port_.ctx, r->fd);
  r->fd = -1;
  r->info = nullptr;
  r->data = nullptr;
  rebuild();
  return err;
}

void consumer::close() {
  for (ring& r : rings_)
    if (r.fd >= 0) close_device(r.cpu);
  rings_.clear();
  reset_reading();
}

void consumer::reset_reading() {
  losers_.clear();
  leaves_ = 1;
  winner_ = merge_key{};
  top_stale_ = false;
  dirty_.clear();
  refresh_ = true;
  since_refresh_ = 0;
}

// Settings and queries go once through the first open device, not once per ring, so they keep
// working while at least one device is open.
int consumer::any_fd() const {
  for (const ring& r : rings_)
    if (r.fd >= 0) return r.fd;
  return -1;
}

long consumer::ioctl(unsigned int cmd, unsigned long arg) {
  int fd = any_fd();
  if (fd < 0) return -EBADF;
  return port_.ioctl(port_.ctx, fd, cmd, arg);
}

// ---- Settings

int consumer::enable_syscall(int nr) {
  if (nr < 0 || nr >= 512) return -EINVAL;
  long r = ioctl(PPM_IOCTL_ENABLE_SYSCALL, static_cast<unsigned long>(nr));
  if (r == 0) syscalls_.set(static_cast<size_t>(nr));
  return static_cast<int>(r);
}

int consumer::disable_syscall(int nr) {
  if (nr < 0 || nr >= 512) return -EINVAL;
  long r = ioctl(PPM_IOCTL_DISABLE_SYSCALL, static_cast<unsigned long>(nr));
  if (r == 0) syscalls_.reset(static_cast<size_t>(nr));
  return static_cast<int>(r);
}

// Text that is a decimal number from end to end is used as the number, all else goes to the name
// lookup. So 59 is taken as it is, 59x stops at the x and is looked up, and -1 parses but fails
// the range check.
int consumer::enable_syscall(std::string_view name) {
  int64_t nr = -1;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), nr);
  if (name.empty() || ec != std::errc() || end != name.data() + name.size()) nr = syscall_nr_of_name(name);
  if (nr < 0 || nr >= 512) return -EINVAL;
  return enable_syscall(static_cast<int>(nr));
}

// With 0 and 1 enabled and 1 and 2 wanted, this disables 0, skips 1 and enables 2. After an error
// the earlier changes stand and are mirrored, so a repeated call carries on from there.
int consumer::set_syscalls(const std::bitset<512>& set) {
  for (int nr = 0; nr < 512; ++nr) {
    const size_t i = static_cast<size_t>(nr);
    if (set.test(i) == syscalls_.test(i)) continue;
    int r = set.test(i) ? enable_syscall(nr) : disable_syscall(nr);
    if (r) return r;
  }
  return 0;
}

int consumer::enable_tracepoint(int index) {
  long r = ioctl(PPM_IOCTL_ENABLE_TP, static_cast<unsigned long>(index));
  // The index was passed on as given, but the mirror has 32 bits and a shift outside 0 to 31 would
  // be undefined.
  if (r == 0 && index >= 0 && index < 32) tracepoints_ |= 1u << index;
  return static_cast<int>(r);
}

int consumer::disable_tracepoint(int index) {
  long r = ioctl(PPM_IOCTL_DISABLE_TP, static_cast<unsigned long>(index));
  if (r == 0 && index >= 0 && index < 32) tracepoints_ &= ~(1u << index);
  return static_cast<int>(r);
}

int consumer::set_tracepoints(uint32_t set) {
  for (int i = 0; i < static_cast<int>(KMOD_PROG_COUNT); ++i) {
    const uint32_t bit = 1u << i;
    if (((set ^ tracepoints_) & bit) == 0) continue;
    int r = (set & bit) ? enable_tracepoint(i) : disable_tracepoint(i);
    if (r) return r;
  }
  return 0;
}

int consumer::set_snaplen(uint32_t len) { return static_cast<int>(ioctl(PPM_IOCTL_SET_SNAPLEN, len)); }

int consumer::set_dropping(uint32_t ratio) {
  if (ratio == 0) return static_cast<int>(ioctl(PPM_IOCTL_DISABLE_DROPPING_MODE, 0));
  return static_cast<int>(ioctl(PPM_IOCTL_ENABLE_DROPPING_MODE, ratio));
}

int consumer::set_drop_failed(bool on) {
  return static_cast<int>(ioctl(on ? PPM_IOCTL_ENABLE_DROPFAILED : PPM_IOCTL_DISABLE_DROPFAILED, 0));
}

int consumer::set_dynamic_snaplen(bool on) {
  return static_cast<int>(ioctl(on ? PPM_IOCTL_ENABLE_DYNAMIC_SNAPLEN : PPM_IOCTL_DISABLE_DYNAMIC_SNAPLEN, 0));
}

int consumer::set_fullcapture_ports(uint16_t start, uint16_t end) {
  // The start port takes the low 16 bits and the end port the next 16: 80 and 443 give 443 * 65536
  // + 80 = 29032528. Widening before the shift keeps a large end port from overflowing int.
  return static_cast<int>(
      ioctl(PPM_IOCTL_SET_FULLCAPTURE_PORT_RANGE, static_cast<unsigned long>(start) | static_cast<unsigned long>(end) << 16));
}

int consumer::set_statsd_port(uint16_t port) { return static_cast<int>(ioctl(PPM_IOCTL_SET_STATSD_PORT, port)); }

// ---- Queries: arguments live in the program's scratch memory.

int consumer::driver_version(std::string* out) {
  if (port_.scratch_size < 64) return -ENOMEM;
  const char zeros[64] = {};
  if (!port_.write_user(port_.ctx, port_.scratch, zeros, sizeof zeros)) return -EFAULT;
  long r = ioctl(PPM_IOCTL_GET_DRIVER_VERSION, port_.scratch);
  if (r) return static_cast<int>(r);
  char buf[64];
  if (!port_.read_user(port_.ctx, buf, port_.scratch, sizeof buf)) return -EFAULT;
  buf[sizeof buf - 1] = '\0';
  *out = buf;
  return 0;
}

namespace {
// The ioctl has already run when its result arrives here as r; the word is fetched from scratch
// only if that result is 0.
int read_word(const device_port& port, long r, uint64_t* out) {
  if (r) return static_cast<int>(r);
  if (!port.read_user(port.ctx, out, port.scratch, sizeof *out)) return -EFAULT;
  return 0;
}
}  // namespace

int consumer::api_version(uint64_t* out) {
  if (port_.scratch_size < 8) return -ENOMEM;
  return read_word(port_, ioctl(PPM_IOCTL_GET_API_VERSION, port_.scratch), out);
}

int consumer::schema_version(uint64_t* out) {
  if (port_.scratch_size < 8) return -ENOMEM;
  return read_word(port_, ioctl(PPM_IOCTL_GET_SCHEMA_VERSION, port_.scratch), out);
}

int consumer::tracepoint_hits(std::vector<uint64_t>* out) {
  const size_t bytes = sizeof(uint64_t) * ZERKA_MAX_CPUS;
  if (port_.scratch_size < bytes) return -ENOMEM;
  std::vector<uint64_t> words(ZERKA_MAX_CPUS, 0);
  if (!port_.write_user(port_.ctx, port_.scratch, words.data(), bytes)) return -EFAULT;
  long r = ioctl(PPM_IOCTL_GET_N_TRACEPOINT_HIT, port_.scratch);
  if (r) return static_cast<int>(r);
  if (!port_.read_user(port_.ctx, words.data(), port_.scratch, bytes)) return -EFAULT;
  // One word per possible CPU: the devices are one per possible CPU.
  int ndev = 0;
  // The array is cut to the highest device number plus one, counting failed devices and closed
  // ones. Rings 0, 1 and 3 with a failure at 2 give 4 words.
  for (const ring& x : rings_) ndev = std::max(ndev, x.cpu + 1);
  for (const auto& f : open_failures_) ndev = std::max(ndev, f.first + 1);
  words.resize(static_cast<size_t>(ndev));
  *out = std::move(words);
  return 0;
}

int consumer::process_list(std::vector<proclist_entry>* out, size_t max_entries) {
  if (port_.scratch_size < sizeof(proclist_info)) return -ENOMEM;
  const size_t room = (port_.scratch_size - sizeof(proclist_info)) / sizeof(proclist_entry);
  // Capping the request at what fits behind the header also bounds the copy below, since a larger
  // reply count is refused.
  max_entries = std::min(max_entries, room);
  proclist_info hdr{0, max_entries};
  if (!port_.write_user(port_.ctx, port_.scratch, &hdr, sizeof hdr)) return -EFAULT;
  long r = ioctl(PPM_IOCTL_GET_PROCLIST, port_.scratch);
  if (r && r != -ENOSPC) return static_cast<int>(r);
  if (!port_.read_user(port_.ctx, &hdr, port_.scratch, sizeof hdr)) return -EFAULT;
  if (r == -ENOSPC) return -ENOSPC;
  if (hdr.n_entries > max_entries) return -EIO;  // the reply cannot be bigger than asked for
  out->resize(hdr.n_entries);
  if (hdr.n_entries &&
      !port_.read_user(port_.ctx, out->data(), port_.scratch + sizeof hdr, hdr.n_entries * sizeof(proclist_entry)))
    return -EFAULT;
  return 0;
}

int consumer::load_threads(size_t max_entries) {
  std::vector<proclist_entry> list;
  if (int r = process_list(&list, max_entries)) return r;
  for (const proclist_entry& e : list) threads_.add(e.pid);
  return 0;
}

long consumer::current_tid() { return ioctl(PPM_IOCTL_GET_CURRENT_TID, 0); }
long consumer::current_pid() { return ioctl(PPM_IOCTL_GET_CURRENT_PID, 0); }

// ---- Reading

ring_counters consumer::counters(int cpu) const {
  ring_counters c;
  const ring_info* i = info_page(cpu);
  if (!i) return c;
  c.head = load_relaxed(i->head);
  c.tail = load_relaxed(i->tail);
  c.n_evts = load_relaxed(i->n_evts);
  c.n_drops_buffer = load_relaxed(i->n_drops_buffer);
  const uint64_t* cat = &i->n_drops_buffer_clone_fork_exit;
  // Walking the counters as an array relies on their being ten adjacent uint64_t fields of
  // ring_info, in the order of g_drop_category_labels.
  for (int k = 0; k < 10; ++k) c.n_drops_category[k] = load_relaxed(cat[k]);
  c.n_drops_pf = load_relaxed(i->n_drops_pf);
  c.n_preemptions = load_relaxed(i->n_preemptions);
  c.n_context_switches = load_relaxed(i->n_context_switches);
  return c;
}

// ---- The merge. Keys are (ts, ring index); rings_ is in CPU order, so the
// index breaks ties, and a ring with no record is later than any record.
// The selects are written without branches: which ring wins a match is as
// good as random while every CPU writes.

namespace {
template <class K>
bool key_before(const K& a, const K& b) {
  return (a.ts < b.ts) | ((a.ts == b.ts) & (a.idx < b.idx));
}
}  // namespace

// The winner's ring has a new key k: plays its matches up to the root again.
inline void consumer::replay(uint32_t idx, merge_key k) {
  for (uint32_t n = (leaves_ + idx) >> 1; n; n >>= 1) {
    const merge_key l = losers_[n];
    const bool lw = key_before(l, k);
    losers_[n].ts = lw ? k.ts : l.ts;
    losers_[n].idx = lw ? k.idx : l.idx;
    k.ts = lw ? l.ts : k.ts;
    k.idx = lw ? l.idx : k.idx;
  }
  winner_ = k;
}

// Plays the whole tournament from every ring's key.
void consumer::rebuild() {
  merge_key won[2 * ZERKA_MAX_CPUS];
  for (uint32_t i = 0; i < leaves_; ++i) {
    merge_key k;
    if (i < rings_.size() && rings_[i].queued) k = {rings_[i].ts, i};
    won[leaves_ + i] = k;
  }
  for (uint32_t n = leaves_ - 1; n >= 1; --n) {
    const merge_key& a = won[2 * n];
    const merge_key& b = won[2 * n + 1];
    const bool bw = key_before(b, a);
    losers_[n] = bw ? a : b;
    won[n] = bw ? b : a;
  }
  winner_ = won[1];
}

// ---- Tails. The kernel reuses a ring's room only once tail passes it, so
// tail never passes the record next() handed back last until the caller is
// done with it (its next call, or release()).

void consumer::publish(ring& r) {
  if (r.fd < 0 || r.published == r.cursor) return;
  store_release(r.info->tail, r.cursor);
  r.published = r.cursor;
}

void consumer::publish_all() {
  for (uint32_t idx : dirty_) {
    publish(rings_[idx]);
    rings_[idx].dirty = false;
  }
  dirty_.clear();
}

void consumer::release() {
  publish_all();
  // The caller may have let the kernel run: every ring is looked at again.
  refresh_ = true;
}

namespace {
// What is wrong with a ring, off the path of every record.
[[gnu::cold, gnu::noinline]] std::string head_outside(uint32_t h, uint64_t size) {
  return "head " + std::to_string(h) + " lies outside the ring of " + std::to_string(size) + " bytes";
}
[[gnu::cold, gnu::noinline]] std::string short_of_header(uint32_t a) {
  return "only " + std::to_string(a) + " bytes up to head, less than a record header";
}
[[gnu::cold, gnu::noinline]] std::string bad_length(uint32_t len, uint32_t a) {
  return "record length " + std::to_string(len) +
         (len < EVENT_HEADER_SIZE ? " is below the header's 26 bytes" : " runs past head (" + std::to_string(a) + " bytes left)");
}
}  // namespace

// Looks at the record at r's cursor, with every earlier record done with:
// once the cursor reaches the head read last, publishes the tail and loads
// head again (acquire: the record bytes before it are seen), checks it, and
// reads the record's timestamp and length.
inline consumer::peek_result consumer::peek(ring& r, std::string* why) {
  if (r.cursor == r.head) {
    publish(r);
    const uint32_t h = load_acquire(r.info->head);
    if (h >= size_) {
      *why = head_outside(h, size_);
      return peek_result::corrupt;
    }
    r.head = h;
    if (r.cursor == r.head) return peek_result::empty;
  }
  const uint32_t a = r.head > r.cursor ? r.head - r.cursor : static_cast<uint32_t>(size_ - r.cursor + r.head);
  if (a < EVENT_HEADER_SIZE) {
    *why = short_of_header(a);
    return peek_result::corrupt;
  }
  // The second half of the mapping repeats the first, so the header and the
  // whole record read contiguously from cursor < size.
  event_header h;
  std::memcpy(&h, r.data + r.cursor, sizeof h);
  if (h.len < EVENT_HEADER_SIZE || h.len > a) {
    *why = bad_length(h.len, a);
    return peek_result::corrupt;
  }
  r.ts = h.ts;
  r.len = h.len;
  return peek_result::ready;
}

namespace {
void corrupt_item(read_item* out, int cpu, uint32_t offset, std::string why) {
  *out = read_item{};
  out->kind = read_kind::ring_corrupt;
  out->cpu = cpu;
  out->offset = offset;
  out->why = std::move(why);
}
}  // namespace

// A call costs the same whatever the number of rings but for the log2 of
// it: the ring of the record handed back last is looked at again and plays
// its matches up the tournament; only every refresh_every_ records, or after
// a pause, are the rings without a record looked at (and the tournament
// played anew).
bool consumer::next(read_item* out) {
  std::string why;
  if (top_stale_) {
    // The record handed back last is done with: its ring goes on.
    top_stale_ = false;
    const uint32_t idx = winner_.idx;
    ring& r = rings_[idx];
    const uint32_t consumed = static_cast<uint32_t>((r.cursor + size_ - r.published) & (size_ - 1));
    if (consumed >= size_ / 8) publish(r);
    if (refresh_ || since_refresh_ >= refresh_every_) {
      // Looked at below with the others, in CPU order.
      r.queued = false;
      refresh_ = true;
    } else {
      switch (peek(r, &why)) {
        case peek_result::ready:
          replay(idx, {r.ts, idx});
          break;
        case peek_result::empty:
          r.queued = false;
          replay(idx, merge_key{});
          break;
        case peek_result::corrupt:
          r.queued = false;
          replay(idx, merge_key{});
          r.corrupt = true;
          corrupt_item(out, r.cpu, r.cursor, std::move(why));
          return true;
      }
    }
  }
  if (refresh_ || winner_.idx == UINT32_MAX) {
    // Stays set until every ring was looked at: a corrupt ring reported
    // midway leaves the rest for the next call.
    refresh_ = true;
    for (ring& r : rings_) {
      if (r.fd < 0 || r.corrupt || r.queued) continue;
      switch (peek(r, &why)) {
        case peek_result::ready:
          r.queued = true;
          break;
        case peek_result::empty:
          break;
        case peek_result::corrupt:
          r.corrupt = true;
          corrupt_item(out, r.cpu, r.cursor, std::move(why));
          return true;
      }
    }
    rebuild();
    refresh_ = false;
    since_refresh_ = 0;
  }
  if (winner_.idx == UINT32_MAX) {
    publish_all();
    return false;
  }
  const uint32_t idx = winner_.idx;
  ring& r = rings_[idx];
  out->cpu = r.cpu;
  out->offset = r.cursor;
  out->why.clear();
  out->err = decode_event(r.data + r.cursor, r.len, &out->ev);
  if (out->err.ok()) {
    out->kind = read_kind::event;
    threads_.observe(out->ev);
  } else {
    out->kind = read_kind::bad_record;
    out->why = describe(out->err);
  }
  // The length was checked against head, so the next record starts there.
  // cursor < size and len <= what lies before head, so one subtraction wraps.
  uint64_t c = static_cast<uint64_t>(r.cursor) + r.len;
  if (c >= size_) c -= size_;
  r.cursor = static_cast<uint32_t>(c);
  if (!r.dirty) {
    r.dirty = true;
    dirty_.push_back(idx);
  }
  top_stale_ = true;
  ++since_refresh_;
  return true;
}

bool consumer::wait(uint64_t timeout_ns) {
  release();
  // The ring of the record handed back last is looked at again below and
  // on the next call, with the others.
  if (top_stale_) {
    top_stale_ = false;
    rings_[winner_.idx].queued = false;
  }
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::nanoseconds(timeout_ns);
  auto pause = std::chrono::microseconds(1);
  while (true) {
    for (ring& r : rings_) {
      if (r.fd < 0 || r.corrupt) continue;
      if (r.queued || r.cursor != load_relaxed(r.info->head)) return true;
    }
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(1000));
  }
}

}  // namespace reader
