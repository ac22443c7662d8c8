// A connection to `zerka daemon` as a device port: the consumer library
// (reader/consumer.h) opens, maps and steers the daemon's devices through
// the same calls as the simulated machine's, so a program reads a live
// capture it shares with other consumers:
//
//   reader::daemon_connection d;
//   if (int err = d.connect("/run/zerka.sock")) { puts(d.why().c_str()); ... }
//   reader::consumer c(d.port());
//   c.open();  // each CPU's ring, mapped from the memory files the daemon sent
//
// The ring_info page is mapped read-write and the ring area read-only,
// twice back to back, as the devices map them; an ioctl goes to the daemon
// as one request (reader/daemon_wire.h) and comes back with the module's
// result. Whatever the daemon sends is checked before it is used. One
// thread uses a connection at a time; it must outlive the consumer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reader/consumer.h"

namespace reader {

class daemon_connection {
 public:
  daemon_connection();
  ~daemon_connection();  // closes the socket: the daemon lets go of everything
  daemon_connection(const daemon_connection&) = delete;
  daemon_connection& operator=(const daemon_connection&) = delete;

  // Connects to the daemon's socket and reads its greeting. 0, or -errno
  // with why(): the socket's error, or the daemon's refusal in its words.
  int connect(const std::string& socket_path);
  const std::string& why() const { return why_; }
  bool connected() const { return sock_ >= 0; }
  // Whether the daemon still serves this connection, without a request: a
  // consumer that only reads its rings learns so that the daemon ended (or
  // hung up on it), when the rings would only stay quiet. False with why()
  // once it is gone; the rings stay mapped, and what they hold may be read.
  bool alive();
  // This consumer's events are those of the process tgid and its
  // descendants (again for more roots); without a call, the whole host's.
  // 0 or -errno. Before the settings that start the capture, so that the
  // daemon does not capture the whole host meanwhile.
  int trace(uint32_t tgid);
  // Returns once every record the programs committed before the call is in
  // this consumer's rings: read them until empty and the capture of what
  // happened before the call is whole. 0 or -errno (-ETIMEDOUT when the
  // daemon's readers did not get there in time).
  int drain();
  // The port over this connection (valid while the connection is).
  device_port port();
  // Devices and ring size as the daemon said.
  uint32_t devices() const { return devices_; }
  uint64_t ring_bytes() const { return buffer_bytes_; }
  // The socket, for a test that must misbehave on it.
  int socket_fd() const { return sock_; }
  // The memory files of an open device (-1 if none), for the same use.
  int info_fd(int device) const;
  int data_fd(int device) const;

  // The port's calls (public for the port's trampolines).
  int open_device(const char* path);
  long ioctl_device(int fd, unsigned int cmd, unsigned long arg);
  int mmap_device(void** addr, size_t length, int prot, int fd, unsigned long offset);
  int munmap_device(void* addr, size_t length);
  int close_device(int fd);
  bool write_scratch(uint64_t addr, const void* src, size_t n);
  bool read_scratch(void* dst, uint64_t addr, size_t n);

 private:
  struct device {
    bool open = false;
    int info = -1, data = -1;
  };
  struct mapping {
    void* addr;
    size_t length;
  };
  // One request and its reply; the reply's payload goes to *payload (up to
  // `room` bytes, the rest of the check is the caller's); received
  // descriptors to fds. -errno when the connection broke (it is closed).
  int exchange(uint16_t type, uint16_t device, const void* payload, size_t len, void* reply, size_t reply_len,
               size_t* got, int* fds, int nfds);
  int fail(int err, const std::string& why);
  bool in_scratch(uint64_t addr, size_t n) const;

  int sock_ = -1;
  uint32_t devices_ = 0;
  uint64_t buffer_bytes_ = 0;
  std::vector<device> devs_;
  std::vector<mapping> maps_;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> buf_;
  std::string why_;
};

}  // namespace reader
