// The memory formats and helpers of the control interface: the process-list
// request and reply, the version words and the CPU-time conversion. The
// handler itself, ppm_ioctl, is declared with the module frame.
#pragma once

#include <cstddef>
#include <cstdint>

// One thread of the process list (24 bytes).
struct proclist_entry {
  int64_t pid;     // thread id in the initial pid namespace
  uint64_t utime;  // user CPU time in clock ticks of 1/100 s
  uint64_t stime;  // system CPU time in clock ticks of 1/100 s
};
static_assert(sizeof(proclist_entry) == 24);

// The request and reply in user memory: this 16-byte header, then room for
// max_entries entries.
struct proclist_info {
  uint64_t n_entries;    // on return: threads found, also when they did not fit
  uint64_t max_entries;  // set by user space: room of the entry area
};
static_assert(sizeof(proclist_info) == 16);

// The largest max_entries a request may give.
inline constexpr uint64_t PROCLIST_MAX_ENTRIES = 1000000;

// A version major.minor.patch as one word.
constexpr uint64_t ppm_version_word(uint64_t major, uint64_t minor, uint64_t patch) {
  return (major << 44) | (minor << 24) | patch;
}
inline constexpr uint64_t PPM_API_VERSION_WORD = ppm_version_word(10, 0, 0);
inline constexpr uint64_t PPM_SCHEMA_VERSION_WORD = ppm_version_word(4, 5, 0);
static_assert(PPM_API_VERSION_WORD == 0xa00000000000 && PPM_SCHEMA_VERSION_WORD == 0x400005000000);

// Nanoseconds to clock ticks of 1/100 second, truncated.
constexpr uint64_t nsec_to_clock_t(uint64_t ns) { return ns / 10000000; }
