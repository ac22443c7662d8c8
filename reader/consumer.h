// The consumer library: what a capturing program does with the devices. It
// opens every CPU's device as one consumer, maps each ring_info page and
// double-mapped buffer, steers capture through ioctl, and reads the rings
// merged in time order, moving each ring's tail as records are consumed.
// Everything read from the mapped pages is untrusted and checked first.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reader/decode.h"
#include "reader/threads.h"
#include "schema/uapi.h"

namespace reader {

// The system calls of the capturing program, as the library reaches them.
// Results are system-call results: >= 0, or -errno. Memory that ioctl
// arguments point at is the program's own: `scratch` is an area of it that
// the library may use, reached through write_user / read_user.
struct device_port {
  void* ctx = nullptr;
  int (*open)(void* ctx, const char* path) = nullptr;
  long (*ioctl)(void* ctx, int fd, unsigned int cmd, unsigned long arg) = nullptr;
  int (*mmap)(void* ctx, void** addr, size_t length, int prot, int fd, unsigned long offset) = nullptr;
  int (*munmap)(void* ctx, void* addr, size_t length) = nullptr;
  int (*close)(void* ctx, int fd) = nullptr;
  // The module parameter g_buffer_bytes_dim as the program reads it.
  uint64_t (*buffer_bytes)(void* ctx) = nullptr;
  uint64_t scratch = 0;
  size_t scratch_size = 0;
  bool (*write_user)(void* ctx, uint64_t addr, const void* src, size_t n) = nullptr;
  bool (*read_user)(void* ctx, void* dst, uint64_t addr, size_t n) = nullptr;
};

// One ring's counters as the kernel last wrote them.
struct ring_counters {
  uint32_t head = 0, tail = 0;
  uint64_t n_evts = 0;
  uint64_t n_drops_buffer = 0;
  uint64_t n_drops_category[10] = {};  // the ten category counters, in page order
  uint64_t n_drops_pf = 0;
  uint64_t n_preemptions = 0;
  uint64_t n_context_switches = 0;
};
// Log labels of the ten category counters, in page order ("dr_buf_clone_fork_x", ...).
extern const char* const g_drop_category_labels[10];

// What next() hands back.
enum class read_kind : uint8_t {
  event,         // a record that decoded; `ev` views into the ring
  bad_record,    // a record of sound length that did not decode; skipped
  ring_corrupt,  // the ring cannot be read on; no more is read from it
};

struct read_item {
  read_kind kind = read_kind::event;
  int cpu = -1;
  uint32_t offset = 0;  // ring offset of the record (or of the failure)
  decoded_event ev;     // for event: valid until the next call of next() or close
  decode_error err;     // for bad_record
  std::string why;      // for bad_record and ring_corrupt: what is wrong
};

class consumer {
 public:
  explicit consumer(const device_port& port);
  ~consumer();  // closes what is still open
  consumer(const consumer&) = delete;
  consumer& operator=(const consumer&) = delete;

  // Opens /dev/zerka0 .. /dev/zerka<n-1> until a device does not exist, and
  // maps every device it could open. A device whose CPU has no ring (-ENODEV)
  // is skipped. Returns 0 when at least one ring is mapped, else the first
  // error. The settings are then the module's defaults after an open.
  int open();
  // Closes one CPU's device (unmapping it first), or every device.
  int close_device(int cpu);
  void close();
  bool is_open() const;

  uint64_t buffer_bytes() const { return size_; }
  // CPUs whose ring is open and mapped, ascending.
  std::vector<int> cpus() const;
  // Why a device could not be opened: (device number, -errno), in order.
  const std::vector<std::pair<int, int>>& open_failures() const { return open_failures_; }

  // ---- Settings; each returns 0 or the first ioctl error.
  int set_syscalls(const std::bitset<512>& set);  // exactly this set
  int enable_syscall(int nr);
  int disable_syscall(int nr);
  int enable_syscall(std::string_view name);  // name or number; -EINVAL for an unknown one
  const std::bitset<512>& syscalls() const { return syscalls_; }
  int set_tracepoints(uint32_t set);  // bit i: tracepoint index i
  int enable_tracepoint(int index);
  int disable_tracepoint(int index);
  uint32_t tracepoints() const { return tracepoints_; }
  int set_snaplen(uint32_t len);
  int set_dropping(uint32_t ratio);  // 0: dropping mode off
  int set_drop_failed(bool on);
  int set_dynamic_snaplen(bool on);
  int set_fullcapture_ports(uint16_t start, uint16_t end);
  int set_statsd_port(uint16_t port);

  // ---- Queries.
  int driver_version(std::string* out);
  int api_version(uint64_t* out);
  int schema_version(uint64_t* out);
  int tracepoint_hits(std::vector<uint64_t>* out);  // one per possible CPU
  // Ids and CPU times of every thread; max_entries bounds the reply.
  int process_list(std::vector<proclist_entry>* out, size_t max_entries);
  long current_tid();
  long current_pid();

  // ---- Threads. The table starts with the threads of the process list
  // (load_threads, when capture starts: ids alone) and follows the clone,
  // execve and procexit records next() hands back.
  int load_threads(size_t max_entries = 65536);
  const thread_table& threads() const { return threads_; }
  thread_table& threads() { return threads_; }

  // ---- Reading. Records of all rings, merged by timestamp (equal timestamps
  // in CPU order); one ring's records in ring order. A ring's head is read
  // once per run of records up to it; a ring found empty is looked at again
  // on the first call after release(), wait() or a false return, and every
  // few hundred records, so a record arriving there meanwhile may come after
  // later-stamped ones of busy rings (reader/reorder.h puts live records in
  // order). False when no ring has anything more to read right now.
  bool next(read_item* out);
  // Publishes the tail of every ring up to what next() handed back: the
  // kernel may then reuse that room, and the item last handed back is no
  // longer valid. next() publishes a ring's tail itself when it reaches the
  // head it read last, when a ring's consumed bytes pass an eighth of it,
  // and before it returns false.
  void release();
  // Polls the rings' heads with a bounded back-off until one has data or
  // timeout_ns passes. True when there is data.
  bool wait(uint64_t timeout_ns);
  ring_counters counters(int cpu) const;
  // The ring_info page of a mapped CPU (null if none), for programs that must
  // write it themselves.
  ring_info* info_page(int cpu) const;
  // The start of a mapped CPU's ring area (mapped twice; null if none).
  const uint8_t* ring_data(int cpu) const;

 private:
  struct ring {
    int cpu = -1;
    int fd = -1;
    ring_info* info = nullptr;      // the shared page
    const uint8_t* data = nullptr;  // the ring area, twice
    uint32_t cursor = 0;            // first byte not yet handed back
    uint32_t head = 0;              // last head read and checked
    uint32_t published = 0;         // tail as last stored
    bool corrupt = false;           // reported; nothing more is read
    bool queued = false;            // ts and len below describe the record at cursor
    bool dirty = false;             // in dirty_: consumed since its tail was last published
    uint64_t ts = 0;
    uint32_t len = 0;
  };
  enum class peek_result : uint8_t { empty, ready, corrupt };
  int any_fd() const;
  ring* find_ring(int cpu);
  peek_result peek(ring& r, std::string* why);
  void publish(ring& r);
  void publish_all();
  struct merge_key {
    uint64_t ts = UINT64_MAX;
    uint32_t idx = UINT32_MAX;  // UINT32_MAX: no record, later than any
  };
  void replay(uint32_t idx, merge_key k);
  void rebuild();
  void reset_reading();
  long ioctl(unsigned int cmd, unsigned long arg);

  device_port port_;
  uint64_t size_ = 0;
  std::vector<ring> rings_;
  std::vector<std::pair<int, int>> open_failures_;
  std::bitset<512> syscalls_;
  uint32_t tracepoints_ = 0;
  // The merge: a tournament over the rings by the (ts, CPU) of the record at
  // their cursor, each inner node keeping the loser of its match (the first
  // leaves_ ring indices; leaves_ a power of two). winner_ is the earliest.
  // While top_stale_, winner_ is the record handed back last: its ring is
  // looked at again on the next call.
  std::vector<merge_key> losers_;
  uint32_t leaves_ = 1;
  merge_key winner_;
  bool top_stale_ = false;
  std::vector<uint32_t> dirty_;  // rings whose tail is behind their cursor
  bool refresh_ = true;          // look at every ring without a record on the next call
  uint32_t since_refresh_ = 0;   // records handed back since
  uint32_t refresh_every_ = 0;
  thread_table threads_;
};

}  // namespace reader
