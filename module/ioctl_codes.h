// The control commands of the capture devices: plain ioctl numbers with type
// byte 0x73 ('s') and no direction or size bits. Shared by the ioctl handler,
// the consumer library and the schema export.
#pragma once

#include <cstddef>
#include <cstdint>

// Defines the command numbers of the capture devices and a table that describes them. Each number
// is built by ppm_ioctl_code from the type byte and a small index, and ppm_ioctl_find maps a
// number back to its table entry. The ioctl handler uses that entry to decide whether a caller's
// consumer must be looked up. Everything is constexpr, so the assertions check the table at
// compile time.
inline constexpr uint32_t PPM_IOCTL_MAGIC = 0x73;

// Puts the type byte in bits 8 to 15 and the index below it: 21 (0x15) becomes 0x7315. The index
// must stay under 256, or it would run into the type byte.
constexpr uint32_t ppm_ioctl_code(uint32_t n) { return (PPM_IOCTL_MAGIC << 8) | n; }

// User space passes these values directly, so an existing number cannot change without breaking
// its callers. The indexes have gaps, for example 5 to 7 and 26 to 28.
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

// The flag also chooses the switch in module/ioctl.cpp that must handle the command:
// consumer_command when true, query when false. An entry with the wrong flag reaches the other
// switch and ends in -ENOTTY.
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
// Makes a forgotten or extra table entry a compile error; adding a command means raising this
// number too.
static_assert(PPM_IOCTL_COUNT == 22);

// The supported command of this number, or nullptr.
constexpr const ppm_ioctl_desc* ppm_ioctl_find(uint32_t cmd) {
  // A linear scan is enough for so short a table, and it does not depend on the order of the
  // entries. Values must be unique, since the first match wins.
  for (const ppm_ioctl_desc& d : g_ppm_ioctls)
    if (d.value == cmd) return &d;
  return nullptr;
}

// Pins the encoding at both ends of the range: index 2 gives 0x7302 and index 34 (0x22) gives
// 0x7322.
static_assert(PPM_IOCTL_DISABLE_DROPPING_MODE == 0x7302 && PPM_IOCTL_DISABLE_DROPFAILED == 0x7322);
// Indexes 1 and 26 (0x1a) belong to no command, so the lookup must report them as unsupported.
static_assert(ppm_ioctl_find(0x7301) == nullptr && ppm_ioctl_find(0x731a) == nullptr);
