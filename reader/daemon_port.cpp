// The consumer's side of a daemon connection (reader/daemon_port.h): the
// device port's calls as requests to the daemon, the rings mapped from the
// memory files it sends, ioctl windows copied to and from the program's own
// scratch memory.
#include "reader/daemon_port.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "reader/daemon_wire.h"
#include "schema/uapi.h"

namespace reader {

namespace {
// Both the length mapped for the info page and the limit by which mmap_device and munmap_device
// tell that page from the ring area.
constexpr size_t INFO_BYTES = 4096;
constexpr size_t SCRATCH_BYTES = wire::MAX_WINDOW;

// The port is a table of plain function pointers, so each p_ function gets its connection back
// from the ctx that port() filled in and forwards to the member of the same task.
daemon_connection* self(void* ctx) { return static_cast<daemon_connection*>(ctx); }
int p_open(void* ctx, const char* path) { return self(ctx)->open_device(path); }
long p_ioctl(void* ctx, int fd, unsigned int cmd, unsigned long arg) { return self(ctx)->ioctl_device(fd, cmd, arg); }
int p_mmap(void* ctx, void** addr, size_t length, int prot, int fd, unsigned long offset) {
  return self(ctx)->mmap_device(addr, length, prot, fd, offset);
}
int p_munmap(void* ctx, void* addr, size_t length) { return self(ctx)->munmap_device(addr, length); }
int p_close(void* ctx, int fd) { return self(ctx)->close_device(fd); }
uint64_t p_buffer_bytes(void* ctx) { return self(ctx)->ring_bytes(); }
bool p_write(void* ctx, uint64_t addr, const void* src, size_t n) { return self(ctx)->write_scratch(addr, src, n); }
bool p_read(void* ctx, void* dst, uint64_t addr, size_t n) { return self(ctx)->read_scratch(dst, addr, n); }

// Takes the descriptor by reference and leaves -1 behind, so a second call on the same field does
// nothing and cannot close a number the system has since given to someone else.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
}  // namespace

daemon_connection::daemon_connection() : scratch_(SCRATCH_BYTES) {}

// Unmaps whatever the user of the port left mapped, then closes the descriptors; a mapping does
// not depend on its descriptor staying open, so the order between the two is free.
daemon_connection::~daemon_connection() {
  for (const mapping& m : maps_) ::munmap(m.addr, m.length);
  for (device& d : devs_) {
    close_fd(d.info);
    close_fd(d.data);
  }
  if (sock_ >= 0) ::close(sock_);
}

// Ends the connection on an error: keeps the reason, closes the socket and hands the code back so
// callers can return it directly. From then on exchange and ioctl_device answer -ENOTCONN, while
// existing mappings and device descriptors stay until they are closed one by one or by the
// destructor.
int daemon_connection::fail(int err, const std::string& why) {
  why_ = why;
  if (sock_ >= 0) ::close(sock_);
  sock_ = -1;
  return err;
}

bool daemon_connection::alive() {
  if (sock_ < 0) return false;
  // The daemon sends nothing unasked: anything readable now is its end.
  pollfd p{sock_, POLLIN | POLLRDHUP, 0};
  // A timeout of 0 only looks and does not wait, so this can be called between requests; it must
  // not run while a reply is outstanding, since that reply would count as the end.
  if (poll(&p, 1, 0) == 0) return true;
  fail(-ECONNRESET, "the daemon closed the connection");
  return false;
}

int daemon_connection::connect(const std::string& socket_path) {
  // Only a live connection is refused here: fail() resets sock_ to -1, so connecting may be tried
  // again after an error.
  if (sock_ >= 0) return -EISCONN;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof a.sun_path)
    return fail(-ENAMETOOLONG, socket_path + ": not a socket path (1 to 107 bytes)");
  // The extra byte is the terminating NUL, which the length check above left room for: a 107-byte
  // path fills 108 bytes.
  std::memcpy(a.sun_path, socket_path.c_str(), socket_path.size() + 1);
  sock_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock_ < 0) return fail(-errno, std::string("socket: ") + std::strerror(errno));
  if (::connect(sock_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    // Saved first, because building the message and closing the socket in fail() may both
    // overwrite errno.
    const int err = errno;
    return fail(-err, socket_path + ": " + std::strerror(err) +
                          (err == ENOENT || err == ECONNREFUSED ? " (is zerka daemon running?)"
                           : err == EACCES                      ? " (the daemon's socket is root's alone)"
                                                                : ""));
  }
  wire::header h;
  int r = wire::recv_msg(sock_, 1u << wire::HELLO, &h, &buf_);
  if (r) return fail(r, socket_path + ": the daemon's greeting " + (r == -EPROTO ? "broke the protocol" : "did not come"));
  wire::hello hi{};
  if (buf_.size() != sizeof hi) return fail(-EPROTO, socket_path + ": the daemon's greeting has the wrong size");
  std::memcpy(&hi, buf_.data(), sizeof hi);
  // The text came over the socket and need not be terminated; without this, using it as a C string
  // could run past the struct.
  hi.text[sizeof hi.text - 1] = '\0';
  // Zero means accepted. A refusal must lie in the errno range -4095 to -1 to be passed on to the
  // caller, since a positive value would read as success.
  if (hi.status != 0) {
    if (hi.status > 0 || hi.status < -4095) return fail(-EPROTO, socket_path + ": the daemon's greeting has a bad status");
    return fail(hi.status, hi.text[0] ? hi.text : "the daemon refused the connection");
  }
  if (hi.version != wire::VERSION)
    return fail(-EPROTO, socket_path + ": the daemon speaks version " + std::to_string(hi.version) + ", this " +
                             std::to_string(wire::VERSION));
  // Checked before the count sizes devs_ and becomes the bound for device numbers.
  if (hi.devices == 0 || hi.devices > ZERKA_MAX_CPUS)
    return fail(-EPROTO, socket_path + ": the daemon names " + std::to_string(hi.devices) + " devices");
  devices_ = hi.devices;
  buffer_bytes_ = hi.buffer_bytes;
  devs_.assign(devices_, device{});
  return 0;
}

// The port holds this object's address and that of its scratch storage, so the connection must
// outlive each copy of the port and must not be moved meanwhile.
device_port daemon_connection::port() {
  device_port p;
  p.ctx = this;
  p.open = p_open;
  p.ioctl = p_ioctl;
  p.mmap = p_mmap;
  p.munmap = p_munmap;
  p.close = p_close;
  p.buffer_bytes = p_buffer_bytes;
  p.scratch = reinterpret_cast<uint64_t>(scratch_.data());
  p.scratch_size = scratch_.size();
  p.write_user = p_write;
  p.read_user = p_read;
  return p;
}

// The descriptor stays owned by the connection: close_device and the destructor close it, so the
// caller must not. -1 stands for a number out of range or a device that is not open.
int daemon_connection::info_fd(int d) const {
  return d >= 0 && static_cast<size_t>(d) < devs_.size() && devs_[static_cast<size_t>(d)].open ? devs_[static_cast<size_t>(d)].info : -1;
}
int daemon_connection::data_fd(int d) const {
  return d >= 0 && static_cast<size_t>(d) < devs_.size() && devs_[static_cast<size_t>(d)].open ? devs_[static_cast<size_t>(d)].data : -1;
}

// Sends one request and blocks for its one reply. At least reply_len bytes must arrive and are
// copied to `reply`; the full message stays in buf_, where callers compare its size to reject a
// longer one. On failure the received descriptors are closed here, so the caller owns them only
// when 0 is returned.
int daemon_connection::exchange(uint16_t type, uint16_t dev, const void* payload, size_t len, void* reply,
                                size_t reply_len, size_t* got, int* fds, int nfds) {
  if (sock_ < 0) return -ENOTCONN;
  if (int r = wire::send_msg(sock_, type, dev, payload, len, nullptr, 0)) return fail(r, "the daemon went away");
  wire::header h;
  int n = 0;
  int r = wire::recv_msg(sock_, 1u << wire::REPLY, &h, &buf_, fds, nfds, &n);
  if (r) {
    // Descriptors may have arrived before the error showed; nobody else knows of them, so they
    // would leak.
    for (int k = 0; k < n; ++k) ::close(fds[k]);
    return fail(r == -ECONNRESET ? -EPIPE : r, "the daemon went away");
  }
  // Descriptors come with an open's success only.
  if (n != 0 && n != nfds) {
    for (int k = 0; k < n; ++k) ::close(fds[k]);
    return fail(-EPROTO, "the daemon sent a reply with a wrong number of descriptors");
  }
  // After an open that brought none, both slots read -1, which lets the caller test fds[0] alone.
  for (int k = n; k < nfds; ++k) fds[k] = -1;
  *got = std::min(buf_.size(), reply_len);
  if (buf_.size() < reply_len) {
    for (int k = 0; k < n; ++k) ::close(fds[k]);
    return fail(-EPROTO, "the daemon sent a short reply");
  }
  std::memcpy(reply, buf_.data(), reply_len);
  return 0;
}

// "/dev/zerkaN" with N below the daemon's device count; other names are
// not the daemon's devices.
int daemon_connection::open_device(const char* path) {
  const size_t prefix = std::strlen(ZERKA_DEVICE_PATH_PREFIX);
  if (std::strncmp(path, ZERKA_DEVICE_PATH_PREFIX, prefix) != 0) return -ENOENT;
  uint32_t n = 0;
  const char* p = path + prefix;
  // A bare prefix has no number and must not pass as device 0.
  if (!*p) return -ENOENT;
  for (; *p; ++p) {
    // The bound is tested before the multiplication, so n stays small however many digits follow
    // and cannot wrap round to a valid number. For "12", n goes 0, 1, 12.
    if (*p < '0' || *p > '9' || n > ZERKA_MAX_CPUS) return -ENOENT;
    n = n * 10 + static_cast<uint32_t>(*p - '0');
  }
  // Before a successful connect devices_ gives no room for any number; afterwards this -ENOENT is
  // what ends a caller's walk over the devices.
  if (n >= devices_) return -ENOENT;
  wire::open_reply rep{};
  size_t got = 0;
  int fds[2] = {-1, -1};
  if (int r = exchange(wire::OPEN, static_cast<uint16_t>(n), nullptr, 0, &rep, sizeof rep, &got, fds, 2)) return r;
  // Success and descriptors must come together: status 0 without them, or an error status with
  // them, breaks the protocol. exchange() has already made sure that there are two or none.
  if (buf_.size() != sizeof rep || rep.status > 0 || rep.status < -4095 || (rep.status == 0) != (fds[0] >= 0)) {
    close_fd(fds[0]);
    close_fd(fds[1]);
    return fail(-EPROTO, "the daemon's reply to an open broke the protocol");
  }
  if (rep.status) return rep.status;
  device& d = devs_[n];
  // The module refuses a second open of one device: the daemon did too.
  close_fd(d.info);
  close_fd(d.data);
  d.open = true;
  d.info = fds[0];
  d.data = fds[1];
  // The device number itself serves as the port's fd; it indexes devs_ and is not a descriptor of
  // this process.
  return static_cast<int>(n);
}

int daemon_connection::close_device(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= devs_.size() || !devs_[static_cast<size_t>(fd)].open) return -EBADF;
  device& d = devs_[static_cast<size_t>(fd)];
  // Local state goes first, so the device counts as closed even if the request then fails, and a
  // second close gets -EBADF. Mappings made from it remain until munmap_device.
  d.open = false;
  close_fd(d.info);
  close_fd(d.data);
  wire::status_reply rep{};
  size_t got = 0;
  if (int r = exchange(wire::CLOSE, static_cast<uint16_t>(fd), nullptr, 0, &rep, sizeof rep, &got, nullptr, 0)) return r;
  if (buf_.size() != sizeof rep) return fail(-EPROTO, "the daemon's reply to a close broke the protocol");
  return static_cast<int>(rep.result);
}

// Device 0 in the request is a filler, as the call concerns the connection as a whole; the result
// is 0 or a negative errno from the daemon.
int daemon_connection::trace(uint32_t tgid) {
  const wire::trace_request rq{tgid, 0};
  wire::status_reply rep{};
  size_t got = 0;
  if (int r = exchange(wire::TRACE, 0, &rq, sizeof rq, &rep, sizeof rep, &got, nullptr, 0)) return r;
  if (buf_.size() != sizeof rep || rep.result > 0 || rep.result < -4095)
    return fail(-EPROTO, "the daemon's reply to a trace request broke the protocol");
  return static_cast<int>(rep.result);
}

int daemon_connection::drain() {
  wire::status_reply rep{};
  size_t got = 0;
  if (int r = exchange(wire::DRAIN, 0, nullptr, 0, &rep, sizeof rep, &got, nullptr, 0)) return r;
  if (buf_.size() != sizeof rep || rep.result > 0 || rep.result < -4095)
    return fail(-EPROTO, "the daemon's reply to a drain request broke the protocol");
  return static_cast<int>(rep.result);
}

// Written with subtractions because addr + n could wrap. Testing n first keeps size - n from going
// below zero: with 100 bytes of scratch and n = 40, offsets 0 to 60 pass and 61 fails.
bool daemon_connection::in_scratch(uint64_t addr, size_t n) const {
  const uint64_t lo = reinterpret_cast<uint64_t>(scratch_.data());
  return addr >= lo && n <= scratch_.size() && addr - lo <= scratch_.size() - n;
}

bool daemon_connection::write_scratch(uint64_t addr, const void* src, size_t n) {
  if (!in_scratch(addr, n)) return false;
  std::memcpy(reinterpret_cast<void*>(addr), src, n);
  return true;
}

bool daemon_connection::read_scratch(void* dst, uint64_t addr, size_t n) {
  if (!in_scratch(addr, n)) return false;
  std::memcpy(dst, reinterpret_cast<const void*>(addr), n);
  return true;
}

long daemon_connection::ioctl_device(int fd, unsigned int cmd, unsigned long arg) {
  if (fd < 0 || static_cast<size_t>(fd) >= devs_.size() || !devs_[static_cast<size_t>(fd)].open) return -EBADF;
  // The window lies in this program's memory: only the scratch area is the
  // port's to read and write, anything else is an argument the module could
  // not reach either.
  int64_t w = wire::ioctl_window(cmd, nullptr, 0);
  // This command's window depends on the header the caller placed at arg, so the first answer only
  // says that there is one. The header must be shown to lie in scratch before it is read to get
  // the real size.
  if (w > 0 && cmd == PPM_IOCTL_GET_PROCLIST) {
    if (!in_scratch(arg, sizeof(proclist_info))) return -EINVAL;
    w = wire::ioctl_window(cmd, reinterpret_cast<const void*>(arg), sizeof(proclist_info));
  }
  // A negative size marks a command that is not carried over. The whole window is checked here,
  // since it is both read for the request and overwritten by the reply.
  if (w < 0 || (w > 0 && !in_scratch(arg, static_cast<size_t>(w)))) return -EINVAL;
  const size_t window = static_cast<size_t>(w);
  // With a window, arg is an address that means nothing in the daemon, so 0 is sent and the bytes
  // follow; without one, arg is the value itself.
  wire::ioctl_request rq{cmd, static_cast<uint32_t>(window), window ? 0 : static_cast<uint64_t>(arg)};
  if (sock_ < 0) return -ENOTCONN;
  if (int r = wire::send_msg(sock_, wire::IOCTL, static_cast<uint16_t>(fd), &rq, sizeof rq,
                             window ? reinterpret_cast<const void*>(arg) : nullptr, window))
    return fail(r, "the daemon went away");
  wire::header h;
  if (int r = wire::recv_msg(sock_, 1u << wire::REPLY, &h, &buf_))
    return fail(r == -ECONNRESET ? -EPIPE : r, "the daemon went away");
  wire::ioctl_reply rep;
  if (buf_.size() < sizeof rep) return fail(-EPROTO, "the daemon's ioctl reply is short");
  std::memcpy(&rep, buf_.data(), sizeof rep);
  // The size must match exactly, as the copy below writes `window` bytes and only that many were
  // checked against scratch.
  if (rep.window != window || buf_.size() != sizeof rep + window)
    return fail(-EPROTO, "the daemon's ioctl reply has the wrong window");
  // Copied back whatever the result is, so a failed ioctl may also change the caller's window.
  if (window) std::memcpy(reinterpret_cast<void*>(arg), buf_.data() + sizeof rep, window);
  return static_cast<long>(rep.result);
}

// As the device's mmap: a page or less is the ring_info page (shared, never
// executable), twice the ring size is the ring area (read-only, mapped twice
// back to back), anything else is refused.
int daemon_connection::mmap_device(void** addr, size_t length, int prot, int fd, unsigned long offset) {
  if (fd < 0 || static_cast<size_t>(fd) >= devs_.size() || !devs_[static_cast<size_t>(fd)].open) return -EBADF;
  const device& d = devs_[static_cast<size_t>(fd)];
  if (length == 0) return -EINVAL;
  if (offset != 0 || (prot & PROT_EXEC)) return -EIO;
  if (length <= INFO_BYTES) {
    // Maps the full page even when less was asked for. MAP_SHARED makes stores to it visible to
    // the other holders of the memory file.
    void* p = ::mmap(nullptr, INFO_BYTES, prot, MAP_SHARED, d.info, 0);
    if (p == MAP_FAILED) return -errno;
    maps_.push_back({p, INFO_BYTES});
    *addr = p;
    return 0;
  }
  // A writable ring mapping is refused, as is any length but the double one: for a ring of 8192
  // bytes only 16384 passes.
  if (length != 2 * buffer_bytes_ || (prot & PROT_WRITE)) return -EIO;
  const size_t half = static_cast<size_t>(buffer_bytes_);
  // Reserves one unbroken address range first. The MAP_FIXED calls below replace whatever lies at
  // their address, so they may only land inside a range this call owns.
  void* area = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) return -ENOMEM;
  // Both halves show the same file bytes, so a record that wraps reads straight on: in a ring of
  // 8192 bytes, 100 bytes at offset 8150 run to 8250, and bytes 8192 to 8249 are ring bytes 0 to
  // 57.
  for (size_t copy = 0; copy < 2; ++copy) {
    void* at = static_cast<char*>(area) + copy * half;
    if (::mmap(at, half, prot, MAP_SHARED | MAP_FIXED, d.data, 0) == MAP_FAILED) {
      // Saved before munmap can change it; that one munmap removes the reservation together with a
      // half already placed over it.
      const int err = errno;
      ::munmap(area, length);
      return -err;
    }
  }
  maps_.push_back({area, length});
  *addr = area;
  return 0;
}

int daemon_connection::munmap_device(void* addr, size_t length) {
  for (auto it = maps_.begin(); it != maps_.end(); ++it) {
    // Rounds a short length up as mmap_device did, so an info page mapped with length 100 is found
    // again with 100.
    if (it->addr != addr || it->length != (length <= INFO_BYTES ? INFO_BYTES : length)) continue;
    ::munmap(it->addr, it->length);
    // Dropping the entry keeps the destructor from unmapping an address that may since belong to
    // something else. The iterator is invalid from here, hence the immediate return.
    maps_.erase(it);
    return 0;
  }
  return -EINVAL;  // only whole mappings of this port
}

}  // namespace reader
