// The vocabulary of the capture stream: the record header, parameter types,
// print formats, categories, event flags, and the schema structures that
// describe every event. A stream reader needs this header and the schema
// library's tables, nothing else of zerka.
#pragma once

#include <cstddef>
#include <cstdint>

// One record in a ring: this header, then nparams u16 lengths, then the
// parameter bytes. Packed, little-endian, no alignment anywhere.
struct __attribute__((packed)) event_header {
  uint64_t ts;       // wall-clock nanoseconds since the epoch
  int64_t tid;       // thread id of the task the event belongs to
  uint32_t len;      // whole record, header included
  uint16_t type;     // event code: index into g_event_info
  uint32_t nparams;  // the row's nparams
};
static_assert(sizeof(event_header) == 26);

inline constexpr uint32_t EVENT_HEADER_SIZE = sizeof(event_header);
inline constexpr uint32_t PPM_MAX_EVENT_PARAMS = 32;
inline constexpr uint32_t PPM_MAX_ARG_SIZE = 65000;  // one parameter never exceeds this
inline constexpr uint32_t PPM_EVENT_MAX = 454;
inline constexpr uint32_t PPM_NAME_LEN = 32;

enum ppm_param_type : uint32_t {
  PARAM_NONE = 0,
  PARAM_INT8 = 1,
  PARAM_INT16 = 2,
  PARAM_INT32 = 3,
  PARAM_INT64 = 4,
  PARAM_UINT8 = 5,
  PARAM_UINT16 = 6,
  PARAM_UINT32 = 7,
  PARAM_UINT64 = 8,
  PARAM_STRING = 9,
  PARAM_BYTES = 10,
  PARAM_ERRNO = 11,
  PARAM_SOCKADDR = 12,
  PARAM_SOCKTUPLE = 13,
  PARAM_FD = 14,
  PARAM_PID = 15,
  PARAM_FDLIST = 16,
  PARAM_PATH = 17,
  PARAM_SYSCALL_ID = 18,
  PARAM_SIGNAL = 19,
  PARAM_RELTIME = 20,
  PARAM_ABSTIME = 21,
  PARAM_PORT = 22,
  PARAM_IPV4_ADDR = 26,
  PARAM_DYNAMIC = 27,
  PARAM_FLAGS8 = 28,
  PARAM_FLAGS16 = 29,
  PARAM_FLAGS32 = 30,
  PARAM_UID = 31,
  PARAM_GID = 32,
  PARAM_SIGSET = 34,
  PARAM_STRING_ARRAY = 35,
  PARAM_STRING_PAIR_ARRAY = 36,
  PARAM_IPV6_ADDR = 38,
  PARAM_MODE = 42,
  PARAM_RELPATH = 43,
  PARAM_ENUMFLAGS8 = 44,
  PARAM_ENUMFLAGS16 = 45,
  PARAM_ENUMFLAGS32 = 46,
  PARAM_FD32 = 47,
  PARAM_PID32 = 48,
};

enum ppm_print_format : uint32_t {
  PRINT_NA = 0,
  PRINT_DEC = 1,
  PRINT_HEX = 2,
  PRINT_OCT = 6,
};

enum ppm_event_category : uint32_t {
  EVC_NONE = 0,
  EVC_MISC = 1,
  EVC_FILE = 2,
  EVC_NETWORK = 3,
  EVC_IPC = 4,
  EVC_MEMORY = 5,
  EVC_PROCESS = 6,
  EVC_SLEEP = 7,
  EVC_SYSTEM = 8,
  EVC_SIGNAL = 9,
  EVC_IDENTITY = 10,
  EVC_TIMER = 11,
  EVC_READ = 0x20,
  EVC_WRITE = 0x21,
  EVC_IO_CONTROL = 0x22,
  EVC_WAIT = 0x40,
  EVC_SCHED = 0x80,
  EVC_INTERNAL = 0x100,
  EVC_FROM_SYSCALL = 0x200,
  EVC_FROM_TRACEPOINT = 0x400,
  EVC_FROM_PLUGIN = 0x800,
  EVC_META = 0x1000,
  EVC_SNAPSHOT = 0x2000,
};

enum ppm_event_flags : uint32_t {
  EVF_NONE = 0,
  EVF_FD_CREATE = 0x1,
  EVF_FD_CLOSE = 0x2,
  EVF_FD_USE = 0x4,
  EVF_FD_READ = 0x8,
  EVF_FD_WRITE = 0x10,
  EVF_STATE = 0x20,
  EVF_NO_EVENT = 0x40,
  EVF_WAITS = 0x80,
  EVF_INFO = 0x100,
  EVF_OLD = 0x200,
  EVF_UNUSED_800 = 0x800,   // carried, no name
  EVF_UNUSED_1000 = 0x1000, // carried, no name
};

// One entry of a flag or enumeration table; a table ends with {nullptr, 0}.
struct name_value {
  const char* name;
  uint32_t value;
};

struct param_desc {
  char name[PPM_NAME_LEN];
  uint32_t type;       // ppm_param_type
  uint32_t fmt;        // ppm_print_format
  const void* info;    // name_value table, or param_desc table for PARAM_DYNAMIC
  uint8_t ninfo;       // entries of a dynamic table; else 0
};

struct event_desc {
  char name[PPM_NAME_LEN];
  uint32_t category;
  uint32_t flags;
  uint32_t nparams;
  param_desc params[PPM_MAX_EVENT_PARAMS];
};

// Route and drop flags: the routing table's flags are also the drop flags a
// probe hands the recorder with each event.
enum ppm_route_flags : uint32_t {
  UF_NONE = 0,
  UF_USED = 0x1,
  UF_SAMPLING_EXEMPT = 0x2,
  UF_DROPPING_DISCARD = 0x4,
  UF_QUIET = 0x10,
};

struct syscall_route {
  uint32_t flags;
  uint32_t enter_event;
  uint32_t exit_event;
  uint32_t sc_code;
};

// A routed call: recorded as the exit event exit_event and, at its entry, the
// enter event before it.
constexpr syscall_route routed_call(uint32_t flags, uint32_t exit_event, uint32_t sc_code) {
  return syscall_route{flags, exit_event - 1, exit_event, sc_code};
}

inline constexpr uint32_t SYSCALL_TABLE_SIZE = 512;

extern const event_desc (&g_event_info)[PPM_EVENT_MAX];
// The AArch64 routing table (schema/syscall_table.h).
extern const syscall_route g_syscall_table[SYSCALL_TABLE_SIZE];

// Name tables by name, for readers that export or look up the schema.
struct named_table {
  const char* name;
  const name_value* entries;  // ends with the null entry
};
struct named_dynamic_table {
  const char* name;
  const param_desc* entries;
  uint32_t count;
};
extern const named_table g_name_tables[];
extern const size_t g_name_tables_count;
extern const named_dynamic_table g_dynamic_tables[];
extern const size_t g_dynamic_tables_count;

// Names of the codes, for rendering and export.
const char* param_type_name(uint32_t type);    // "PARAM_INT8", or nullptr
const char* print_format_name(uint32_t fmt);   // "PRINT_DEC", or nullptr
// The table name of a parameter's info pointer ("file_flags"), or nullptr.
const char* info_table_name(const void* info);
