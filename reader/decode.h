// Decoding of one event record from a byte range: the record is checked
// against its event row, then each parameter is reachable as a typed view.
// Nothing here reads outside the range it is given, whatever the bytes hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "schema/event_schema.h"

namespace reader {

enum class decode_fault : uint8_t {
  none,
  short_header,           // fewer than 26 bytes left in the range
  bad_total_length,       // total length below the header's 26 bytes
  truncated,              // total length runs past the end of the range
  bad_event_type,         // event type outside the event table
  bad_param_count,        // parameter count differs from the row's nparams
  length_table_overflow,  // the length table does not fit in the record
  length_mismatch,        // the lengths do not add up to the total length
  bad_width,              // fixed-width parameter of another length
  bad_dynamic_index,      // dynamic index byte at or above the table's size
  bad_dynamic_entry,      // dynamic parameter without a table, or nested
  bad_sockaddr,           // socket address of an unknown layout
  bad_socktuple,          // socket tuple of an unknown layout
  bad_fdlist,             // descriptor-list count disagrees with its length
  bad_string,             // string whose last byte is not its NUL
  param_too_long,         // parameter of more than 65000 bytes
};

// Short description of a fault ("total length below 26").
const char* decode_fault_text(decode_fault f);

struct decode_error {
  decode_fault fault = decode_fault::none;
  int32_t param = -1;            // faulty parameter, or -1 for the record itself
  int64_t event_type = -1;       // once the header was read
  uint64_t got = 0;              // the offending length, count or value
  uint64_t want = 0;             // what the format asks for, where one value does
  int32_t family = -1;           // address family of a malformed address or tuple
  bool ok() const { return fault == decode_fault::none; }
};

// "event 307 (openat) parameter 3 (flags): fixed-width parameter of 3 bytes, expected 4".
std::string describe(const decode_error& e);

// One parameter. For a dynamic parameter `value_desc` is the entry its index
// byte selects and `data`/`len` cover the value after that byte.
struct param_view {
  const param_desc* desc = nullptr;        // the parameter in the event's row
  const param_desc* value_desc = nullptr;  // what types the value
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  int dyn_index = -1;  // selected entry of a dynamic parameter, else -1

  uint32_t type() const { return value_desc->type; }
  uint32_t fmt() const { return value_desc->fmt; }
  std::string_view name() const;
  bool empty() const { return len == 0; }
  // Value of a fixed-width parameter, sign- or zero-extended; 0 if empty.
  inline int64_t as_int() const;
  inline uint64_t as_uint() const;
  // A string parameter without its terminating NUL.
  std::string_view as_string() const;
  std::string_view as_bytes() const {
    return {reinterpret_cast<const char*>(data), len};
  }
};

// Width of a fixed-width type in bytes, or 0 for the other types.
constexpr uint32_t fixed_width(uint32_t type) {
  switch (type) {
    case PARAM_INT8: case PARAM_UINT8: case PARAM_SIGNAL: case PARAM_FLAGS8: case PARAM_ENUMFLAGS8:
      return 1;
    case PARAM_INT16: case PARAM_UINT16: case PARAM_SYSCALL_ID: case PARAM_FLAGS16:
    case PARAM_ENUMFLAGS16:
      return 2;
    case PARAM_INT32: case PARAM_UINT32: case PARAM_FLAGS32: case PARAM_UID: case PARAM_GID:
    case PARAM_SIGSET: case PARAM_MODE: case PARAM_ENUMFLAGS32:
      return 4;
    case PARAM_INT64: case PARAM_UINT64: case PARAM_ERRNO: case PARAM_FD: case PARAM_PID:
    case PARAM_RELTIME: case PARAM_ABSTIME:
      return 8;
    default:
      return 0;
  }
}
constexpr bool is_signed_type(uint32_t type) {
  switch (type) {
    case PARAM_INT8: case PARAM_INT16: case PARAM_INT32: case PARAM_INT64: case PARAM_ERRNO:
    case PARAM_FD: case PARAM_PID:
      return true;
    default:
      return false;
  }
}
// PARAM_STRING, PARAM_PATH, PARAM_RELPATH
constexpr bool is_string_type(uint32_t type) {
  return type == PARAM_STRING || type == PARAM_PATH || type == PARAM_RELPATH;
}

inline uint64_t param_view::as_uint() const {
  uint64_t v = 0;
  switch (fixed_width(type()) == len ? len : 0) {
    case 1: return data[0];
    case 2: std::memcpy(&v, data, 2); return v;
    case 4: std::memcpy(&v, data, 4); return v;
    case 8: std::memcpy(&v, data, 8); return v;
    default: return 0;
  }
}

inline int64_t param_view::as_int() const {
  const uint64_t v = as_uint();
  if (!is_signed_type(type())) return static_cast<int64_t>(v);
  switch (len) {
    case 1: return static_cast<int8_t>(v);
    case 2: return static_cast<int16_t>(v);
    case 4: return static_cast<int32_t>(v);
    default: return static_cast<int64_t>(v);
  }
}

// Socket address or one end of a tuple; addresses in network byte order.
struct sock_endpoint {
  uint8_t addr[16] = {};
  uint16_t port = 0;
};
struct sockaddr_value {
  uint8_t family = 0;
  sock_endpoint ep;       // AF_INET (first 4 bytes of addr) and AF_INET6
  std::string_view path;  // AF_UNIX, without the NUL
};
struct socktuple_value {
  uint8_t family = 0;
  sock_endpoint src, dst;          // AF_INET, AF_INET6
  uint64_t src_sock = 0, dst_sock = 0;  // AF_UNIX: kernel addresses of the two sockets
  std::string_view path;           // AF_UNIX, without the NUL
};
struct fdlist_entry {
  int64_t fd;
  uint16_t flags;  // poll_flags encoding
};

// Readers of the filler-built types; false for an empty or other parameter.
// The record must have passed decode_event.
bool read_sockaddr(const param_view& p, sockaddr_value* out);
bool read_socktuple(const param_view& p, socktuple_value* out);
uint16_t fdlist_count(const param_view& p);
fdlist_entry fdlist_at(const param_view& p, uint16_t i);

// A decoded record. Only params[0] .. params[nparams - 1] are valid: the
// views past nparams are left as they were, whatever an earlier record put
// there.
struct decoded_event {
  const uint8_t* record = nullptr;  // first byte of the record
  uint32_t len = 0;                 // total length: the next record starts here
  uint64_t ts = 0;
  int64_t tid = 0;
  uint16_t type = 0;
  uint32_t nparams = 0;
  const event_desc* desc = nullptr;
  param_view params[PPM_MAX_EVENT_PARAMS];

  bool is_enter() const { return (type & 1) == 0; }
  std::string_view name() const;
};

// Decodes the record at the start of [data, data + size) in one pass over its
// length table. On success `out` views into the range, which must outlive it;
// on failure `out` holds nothing usable.
decode_error decode_event(const void* data, size_t size, decoded_event* out);

}  // namespace reader
