// What user space shares with the module: the device names, the ring_info
// page at the start of each CPU's mapping, the tracepoint indexes, the control
// commands and the memory formats of their arguments. The module, the
// consumer library and the schema export all include this header; it needs
// nothing but the C++ standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// ---- Devices: one per possible CPU, "/dev/zerka0" for CPU 0 and so on.
inline constexpr const char* ZERKA_DEVICE_NAME = "zerka";
inline constexpr const char* ZERKA_DEVICE_PATH_PREFIX = "/dev/zerka";
// The most CPUs (and so devices) there can be; the tracepoint hit query
// writes one word per possible CPU, never more than this many.
inline constexpr int ZERKA_MAX_CPUS = 64;

// ---- The page shared with user space at the start of each CPU's mapping.
// Only the first 128 bytes are used; the kernel writes head and the counters,
// user space writes tail. Both come back untrusted.
struct ring_info {
  uint32_t head;  // offset in the ring area where the next record will start
  uint32_t tail;  // offset of the first byte not yet consumed
  uint64_t n_evts;
  uint64_t n_drops_buffer;
  uint64_t n_drops_buffer_clone_fork_exit;
  uint64_t n_drops_buffer_execve_exit;
  uint64_t n_drops_buffer_connect_enter;
  uint64_t n_drops_buffer_connect_exit;
  uint64_t n_drops_buffer_open_enter;
  uint64_t n_drops_buffer_open_exit;
  uint64_t n_drops_buffer_dir_file_exit;
  uint64_t n_drops_buffer_other_interest_exit;
  uint64_t n_drops_buffer_close_exit;
  uint64_t n_drops_buffer_proc_exit;
  uint64_t n_drops_pf;
  uint64_t n_preemptions;
  uint64_t n_context_switches;
};
static_assert(std::is_standard_layout_v<ring_info>);
static_assert(sizeof(ring_info) == 128);
static_assert(offsetof(ring_info, head) == 0);
static_assert(offsetof(ring_info, tail) == 4);
static_assert(offsetof(ring_info, n_evts) == 8);
static_assert(offsetof(ring_info, n_drops_buffer) == 16);
static_assert(offsetof(ring_info, n_drops_buffer_clone_fork_exit) == 24);
static_assert(offsetof(ring_info, n_drops_buffer_execve_exit) == 32);
static_assert(offsetof(ring_info, n_drops_buffer_connect_enter) == 40);
static_assert(offsetof(ring_info, n_drops_buffer_connect_exit) == 48);
static_assert(offsetof(ring_info, n_drops_buffer_open_enter) == 56);
static_assert(offsetof(ring_info, n_drops_buffer_open_exit) == 64);
static_assert(offsetof(ring_info, n_drops_buffer_dir_file_exit) == 72);
static_assert(offsetof(ring_info, n_drops_buffer_other_interest_exit) == 80);
static_assert(offsetof(ring_info, n_drops_buffer_close_exit) == 88);
static_assert(offsetof(ring_info, n_drops_buffer_proc_exit) == 96);
static_assert(offsetof(ring_info, n_drops_pf) == 104);
static_assert(offsetof(ring_info, n_preemptions) == 112);
static_assert(offsetof(ring_info, n_context_switches) == 120);

// ---- Tracepoint indexes: the argument of PPM_IOCTL_ENABLE_TP and
// PPM_IOCTL_DISABLE_TP, bits of every tracepoint set.
enum tp_index : uint32_t {
  TP_SYS_ENTER = 0,
  TP_SYS_EXIT = 1,
  TP_SCHED_PROCESS_EXIT = 2,
  TP_SCHED_SWITCH = 3,
  TP_PAGE_FAULT_USER = 4,    // no probe: only takes part in the sets
  TP_PAGE_FAULT_KERNEL = 5,  // no probe: only takes part in the sets
  TP_SIGNAL_DELIVER = 6,
  TP_SCHED_PROC_FORK = 7,
  TP_SCHED_PROC_EXEC = 8,
};
inline constexpr uint32_t KMOD_PROG_COUNT = 9;

// ---- Control commands: plain ioctl numbers with type byte 0x73 ('s') and no
// direction or size bits.

inline constexpr uint32_t PPM_IOCTL_MAGIC = 0x73;

constexpr uint32_t ppm_ioctl_code(uint32_t n) { return (PPM_IOCTL_MAGIC << 8) | n; }

inline constexpr uint32_t PPM_IOCTL_DISABLE_DROPPING_MODE = ppm_ioctl_code(2);
inline constexpr uint32_t PPM_IOCTL_ENABLE_DROPPING_MODE = ppm_ioctl_code(3);
inline constexpr uint32_t PPM_IOCTL_SET_SNAPLEN = ppm_ioctl_code(4);
inline constexpr uint32_t PPM_IOCTL_DISABLE_DYNAMIC_SNAPLEN = ppm_ioctl_code(8);
inline constexpr uint32_t PPM_IOCTL_ENABLE_DYNAMIC_SNAPLEN = ppm_ioctl_code(9);
inline constexpr uint32_t PPM_IOCTL_GET_VTID = ppm_ioctl_code(10);
inline constexpr uint32_t PPM_IOCTL_GET_VPID = ppm_ioctl_code(11);
inline constexpr uint32_t PPM_IOCTL_GET_CURRENT_TID = ppm_ioctl_code(12);
inline constexpr uint32_t PPM_IOCTL_GET_CURRENT_PID = ppm_ioctl_code(13);
inline constexpr uint32_t PPM_IOCTL_GET_PROCLIST = ppm_ioctl_code(16);
inline constexpr uint32_t PPM_IOCTL_GET_N_TRACEPOINT_HIT = ppm_ioctl_code(20);
inline constexpr uint32_t PPM_IOCTL_GET_DRIVER_VERSION = ppm_ioctl_code(21);
inline constexpr uint32_t PPM_IOCTL_SET_FULLCAPTURE_PORT_RANGE = ppm_ioctl_code(22);
inline constexpr uint32_t PPM_IOCTL_SET_STATSD_PORT = ppm_ioctl_code(23);
inline constexpr uint32_t PPM_IOCTL_GET_API_VERSION = ppm_ioctl_code(24);
inline constexpr uint32_t PPM_IOCTL_GET_SCHEMA_VERSION = ppm_ioctl_code(25);
inline constexpr uint32_t PPM_IOCTL_ENABLE_SYSCALL = ppm_ioctl_code(29);
inline constexpr uint32_t PPM_IOCTL_DISABLE_SYSCALL = ppm_ioctl_code(30);
inline constexpr uint32_t PPM_IOCTL_ENABLE_TP = ppm_ioctl_code(31);
inline constexpr uint32_t PPM_IOCTL_DISABLE_TP = ppm_ioctl_code(32);
inline constexpr uint32_t PPM_IOCTL_ENABLE_DROPFAILED = ppm_ioctl_code(33);
inline constexpr uint32_t PPM_IOCTL_DISABLE_DROPFAILED = ppm_ioctl_code(34);

struct ppm_ioctl_desc {
  uint32_t value;
  const char* name;
  bool needs_consumer;  // false: answered without looking up the caller's consumer
};

// Every supported command, in command-number order.
inline constexpr ppm_ioctl_desc g_ppm_ioctls[] = {
    {PPM_IOCTL_DISABLE_DROPPING_MODE, "PPM_IOCTL_DISABLE_DROPPING_MODE", true},
    {PPM_IOCTL_ENABLE_DROPPING_MODE, "PPM_IOCTL_ENABLE_DROPPING_MODE", true},
    {PPM_IOCTL_SET_SNAPLEN, "PPM_IOCTL_SET_SNAPLEN", true},
    {PPM_IOCTL_DISABLE_DYNAMIC_SNAPLEN, "PPM_IOCTL_DISABLE_DYNAMIC_SNAPLEN", true},
    {PPM_IOCTL_ENABLE_DYNAMIC_SNAPLEN, "PPM_IOCTL_ENABLE_DYNAMIC_SNAPLEN", true},
    {PPM_IOCTL_GET_VTID, "PPM_IOCTL_GET_VTID", true},
    {PPM_IOCTL_GET_VPID, "PPM_IOCTL_GET_VPID", true},
    {PPM_IOCTL_GET_CURRENT_TID, "PPM_IOCTL_GET_CURRENT_TID", true},
    {PPM_IOCTL_GET_CURRENT_PID, "PPM_IOCTL_GET_CURRENT_PID", true},
    {PPM_IOCTL_GET_PROCLIST, "PPM_IOCTL_GET_PROCLIST", false},
    {PPM_IOCTL_GET_N_TRACEPOINT_HIT, "PPM_IOCTL_GET_N_TRACEPOINT_HIT", false},
    {PPM_IOCTL_GET_DRIVER_VERSION, "PPM_IOCTL_GET_DRIVER_VERSION", false},
    {PPM_IOCTL_SET_FULLCAPTURE_PORT_RANGE, "PPM_IOCTL_SET_FULLCAPTURE_PORT_RANGE", true},
    {PPM_IOCTL_SET_STATSD_PORT, "PPM_IOCTL_SET_STATSD_PORT", true},
    {PPM_IOCTL_GET_API_VERSION, "PPM_IOCTL_GET_API_VERSION", false},
    {PPM_IOCTL_GET_SCHEMA_VERSION, "PPM_IOCTL_GET_SCHEMA_VERSION", false},
    {PPM_IOCTL_ENABLE_SYSCALL, "PPM_IOCTL_ENABLE_SYSCALL", true},
    {PPM_IOCTL_DISABLE_SYSCALL, "PPM_IOCTL_DISABLE_SYSCALL", true},
    {PPM_IOCTL_ENABLE_TP, "PPM_IOCTL_ENABLE_TP", true},
    {PPM_IOCTL_DISABLE_TP, "PPM_IOCTL_DISABLE_TP", true},
    {PPM_IOCTL_ENABLE_DROPFAILED, "PPM_IOCTL_ENABLE_DROPFAILED", true},
    {PPM_IOCTL_DISABLE_DROPFAILED, "PPM_IOCTL_DISABLE_DROPFAILED", true},
};
inline constexpr size_t PPM_IOCTL_COUNT = sizeof(g_ppm_ioctls) / sizeof(g_ppm_ioctls[0]);
static_assert(PPM_IOCTL_COUNT == 22);

// The supported command of this number, or nullptr.
constexpr const ppm_ioctl_desc* ppm_ioctl_find(uint32_t cmd) {
  for (const ppm_ioctl_desc& d : g_ppm_ioctls)
    if (d.value == cmd) return &d;
  return nullptr;
}

static_assert(PPM_IOCTL_DISABLE_DROPPING_MODE == 0x7302 && PPM_IOCTL_DISABLE_DROPFAILED == 0x7322);
static_assert(ppm_ioctl_find(0x7301) == nullptr && ppm_ioctl_find(0x731a) == nullptr);

// ---- Argument formats of the queries.

// One thread of the process list (24 bytes).
struct proclist_entry {
  int64_t pid;     // thread id in the initial pid namespace
  uint64_t utime;  // user CPU time in clock ticks of 1/100 s
  uint64_t stime;  // system CPU time in clock ticks of 1/100 s
};
static_assert(sizeof(proclist_entry) == 24);

// The request and reply of PPM_IOCTL_GET_PROCLIST in user memory: this
// 16-byte header, then room for max_entries entries.
struct proclist_info {
  uint64_t n_entries;    // on return: threads found, also when they did not fit
  uint64_t max_entries;  // set by user space: room of the entry area
};
static_assert(sizeof(proclist_info) == 16);

// The largest max_entries a request may give.
inline constexpr uint64_t PROCLIST_MAX_ENTRIES = 1000000;

// A version major.minor.patch as one word (PPM_IOCTL_GET_API_VERSION and
// PPM_IOCTL_GET_SCHEMA_VERSION write one).
constexpr uint64_t ppm_version_word(uint64_t major, uint64_t minor, uint64_t patch) {
  return (major << 44) | (minor << 24) | patch;
}
inline constexpr uint64_t PPM_API_VERSION_WORD = ppm_version_word(10, 0, 0);
inline constexpr uint64_t PPM_SCHEMA_VERSION_WORD = ppm_version_word(4, 5, 0);
static_assert(PPM_API_VERSION_WORD == 0xa00000000000 && PPM_SCHEMA_VERSION_WORD == 0x400005000000);
