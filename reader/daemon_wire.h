// The wire protocol between `zerka daemon` (live/daemon.cpp) and a consumer
// connected to it (reader/daemon_port.h), over a UNIX stream socket.
//
// Every message is a `header` and `length` bytes of payload. The daemon
// speaks first: a HELLO with the result of the connect (0, or -errno and a
// line of text: not allowed, too many consumers) and, when 0, the number of
// devices and the ring size. Then the consumer asks and the daemon answers
// each request with one REPLY, in order:
//   OPEN  device d         -> open_reply; with status 0 two descriptors ride
//                             along (SCM_RIGHTS): the ring_info page's memory
//                             file (read-write) and the ring area's (read-only)
//   CLOSE device d         -> status_reply: the device's release
//   IOCTL device d, ioctl_request + window bytes
//                          -> ioctl_reply + window bytes
//   TRACE trace_request    -> status_reply: this consumer's events are those
//                             of the process and its descendants (again for
//                             more roots); without one, of the whole host
//   DRAIN (no payload)     -> status_reply: once every record the programs
//                             committed before the request is in the
//                             consumers' rings (0), or -errno
// An ioctl's window is the bytes of the caller's memory the command reads
// or writes at its argument (ioctl_window): the consumer sends them as they
// are, the daemon runs the command on a copy in the consumer's own memory of
// the simulated machine and sends the copy back. A command whose argument is
// a value has a window of 0 and its argument goes as is.
//
// Both sides check every length and field on receipt: a message that breaks
// a rule ends the connection (the daemon then releases what the consumer
// held, as at its last close).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "schema/uapi.h"

namespace reader::wire {

inline constexpr uint32_t MAGIC = 0x444b525a;  // "ZRKD"
inline constexpr uint32_t VERSION = 1;

enum msg_type : uint16_t {
  HELLO = 1,
  OPEN = 2,
  CLOSE = 3,
  IOCTL = 4,
  REPLY = 5,
  TRACE = 6,
  DRAIN = 7,
};

struct header {
  uint32_t magic;
  uint16_t type;    // msg_type
  uint16_t device;  // OPEN, CLOSE, IOCTL: the device (CPU); else 0
  uint32_t length;  // payload bytes after the header
  uint32_t reserved;
};
static_assert(sizeof(header) == 16);

inline constexpr size_t TEXT_BYTES = 200;

struct hello {
  int32_t status;  // 0, or -errno: the connect is refused and the daemon closes
  uint32_t version;
  uint32_t devices;  // /dev/zerka0 .. devices-1
  uint32_t reserved;
  uint64_t buffer_bytes;    // each ring's size (the module's g_buffer_bytes_dim)
  char text[TEXT_BYTES];    // on a refusal: why, NUL-terminated
};
static_assert(sizeof(hello) == 224);

struct open_reply {
  int32_t status;  // the open's result (0, or -errno); with 0, two descriptors
  uint32_t reserved;
};
static_assert(sizeof(open_reply) == 8);

struct status_reply {
  int64_t result;
};
static_assert(sizeof(status_reply) == 8);

struct ioctl_request {
  uint32_t cmd;
  uint32_t window;  // bytes that follow: ioctl_window of cmd and those bytes
  uint64_t arg;     // the argument, for a window of 0
};
static_assert(sizeof(ioctl_request) == 16);

struct ioctl_reply {
  int64_t result;
  uint32_t window;  // bytes that follow: the request's window
  uint32_t reserved;
};
static_assert(sizeof(ioctl_reply) == 16);

struct trace_request {
  uint32_t tgid;  // a process id of the host, above 0
  uint32_t reserved;
};
static_assert(sizeof(trace_request) == 8);

// The largest window: the daemon's copy lives in the consumer's 1 MiB of
// scratch memory in the simulated machine.
inline constexpr uint32_t MAX_WINDOW = 1u << 20;
inline constexpr uint32_t DRIVER_VERSION_BYTES = 64;

// The window of an ioctl command, from the first bytes at its argument
// (`head`, `head_len` of them: a process-list request's header says its
// room). 0 for a command whose argument is a value; -1 when the window
// would be larger than MAX_WINDOW.
inline int64_t ioctl_window(uint32_t cmd, const void* head, size_t head_len) {
  switch (cmd) {
    case PPM_IOCTL_GET_API_VERSION:
    case PPM_IOCTL_GET_SCHEMA_VERSION:
      return 8;
    case PPM_IOCTL_GET_DRIVER_VERSION:
      return DRIVER_VERSION_BYTES;
    case PPM_IOCTL_GET_N_TRACEPOINT_HIT:
      return 8 * ZERKA_MAX_CPUS;
    case PPM_IOCTL_GET_PROCLIST: {
      if (head_len < sizeof(proclist_info)) return sizeof(proclist_info);
      proclist_info h;
      std::memcpy(&h, head, sizeof h);
      // A request past the module's limit is refused after its header.
      if (h.max_entries > PROCLIST_MAX_ENTRIES) return sizeof(proclist_info);
      const uint64_t w = sizeof(proclist_info) + h.max_entries * sizeof(proclist_entry);
      return w > MAX_WINDOW ? -1 : static_cast<int64_t>(w);
    }
    default:
      return 0;
  }
}

// The largest payload of each message a side may receive.
inline constexpr size_t max_payload(uint16_t type) {
  switch (type) {
    case HELLO:
      return sizeof(hello);
    case OPEN:
    case CLOSE:
      return 0;
    case TRACE:
      return sizeof(trace_request);
    case IOCTL:
    case REPLY:
      return sizeof(ioctl_request) + MAX_WINDOW;
    default:
      return 0;
  }
}

}  // namespace reader::wire

namespace reader::wire {

// Sends one message: the header, then a and b (either may be empty), with
// nfds descriptors riding on its first byte. 0, or -errno (EPIPE: the peer
// went; never a SIGPIPE).
int send_msg(int sock, uint16_t type, uint16_t device, const void* a, size_t na, const void* b, size_t nb,
             const int* fds = nullptr, int nfds = 0);
// Receives one message whole. Its header must have the magic, a type in
// `allowed` (a bit per msg_type) and a length up to max_payload(type); the
// payload goes to `payload` (resized). Descriptors that came with it are
// received close-on-exec into fds (up to maxfds, *nfds of them; any more are
// closed). 0; -ECONNRESET when the peer closed between messages; -EPROTO for
// a header that breaks the rules or a message cut short; else -errno.
int recv_msg(int sock, unsigned allowed, header* h, std::vector<uint8_t>* payload, int* fds = nullptr,
             int maxfds = 0, int* nfds = nullptr);

}  // namespace reader::wire
