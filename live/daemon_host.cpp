// One consumer's connection (live/daemon_host.h): its requests checked and
// run on the simulated machine as the consumer's own task, its devices'
// memory files sent, and at its end everything it held closed.
#include "live/daemon_host.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/sim/machine.h"
#include "live/mirror.h"
#include "reader/daemon_wire.h"
#include "scenario/consumer_port.h"
#include "schema/uapi.h"

namespace live {
ZERKA_TARGET_BEGIN

namespace {

constexpr size_t INFO_BYTES = 4096;

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "zerka daemon: %s\n", line);
}

// The commands whose success changes what the BPF side must capture.
bool changes_union(uint32_t cmd) {
  switch (cmd) {
    case PPM_IOCTL_ENABLE_SYSCALL:
    case PPM_IOCTL_DISABLE_SYSCALL:
    case PPM_IOCTL_ENABLE_TP:
    case PPM_IOCTL_DISABLE_TP:
    case PPM_IOCTL_SET_SNAPLEN:
    case PPM_IOCTL_ENABLE_DYNAMIC_SNAPLEN:
    case PPM_IOCTL_DISABLE_DYNAMIC_SNAPLEN:
      return true;
    default:
      return false;
  }
}

// The command that takes back an enabling one, or 0: what a consumer
// enables and the BPF side cannot capture is not left enabled.
uint32_t undoing(uint32_t cmd) {
  switch (cmd) {
    case PPM_IOCTL_ENABLE_SYSCALL:
      return PPM_IOCTL_DISABLE_SYSCALL;
    case PPM_IOCTL_ENABLE_TP:
      return PPM_IOCTL_DISABLE_TP;
    default:
      return 0;
  }
}

// Opens device `dev` as the consumer and finds the memory files behind its
// two mappings: the device maps real shared memory, and the daemon's own
// mapping of it names the file (/proc/self/map_files), which the consumer
// then maps as it would map the device.
int open_device(const consumer_host& h, int* fds, unsigned dev, int* info_fd, int* data_fd) {
  *info_fd = *data_fd = -1;
  if (fds[dev] >= 0) return -EBUSY;  // as the module answers a second open
  const std::string path = std::string(ZERKA_DEVICE_PATH_PREFIX) + std::to_string(dev);
  const int fd = sim::user_open(path, sim::O_RDWR_);
  if (fd < 0) return fd;
  void* info = nullptr;
  void* data = nullptr;
  int err = sim::user_mmap(&info, INFO_BYTES, PROT_READ | PROT_WRITE, fd, 0);
  if (!err) {
    err = sim::user_mmap(&data, 2 * h.ring_bytes, PROT_READ, fd, 0);
    if (err) sim::user_munmap(info, INFO_BYTES);
  }
  if (err) {
    sim::user_close(fd);
    return err;
  }
  auto map_file = [](const void* at, size_t len, int flags) {
    char name[96];
    const auto lo = reinterpret_cast<uintptr_t>(at);
    std::snprintf(name, sizeof name, "/proc/self/map_files/%lx-%lx", static_cast<unsigned long>(lo),
                  static_cast<unsigned long>(lo + len));
    return ::open(name, flags | O_CLOEXEC);
  };
  *info_fd = map_file(info, INFO_BYTES, O_RDWR);
  // Read-only: the consumer can neither write the ring nor map it writable.
  *data_fd = map_file(data, static_cast<size_t>(h.ring_bytes), O_RDONLY);
  err = *info_fd < 0 || *data_fd < 0 ? -errno : 0;
  sim::user_munmap(data, 2 * h.ring_bytes);
  sim::user_munmap(info, INFO_BYTES);
  if (err) {
    if (*info_fd >= 0) ::close(*info_fd);
    if (*data_fd >= 0) ::close(*data_fd);
    *info_fd = *data_fd = -1;
    sim::user_close(fd);
    return err;
  }
  fds[dev] = fd;
  return 0;
}

// Every device the consumer still has open is closed: its last close, as a
// process's exit closes its files.
void release_all(const consumer_host& h, int* fds) {
  int closed = 0;
  for (unsigned d = 0; d < h.devices; ++d)
    if (fds[d] >= 0) {
      sim::user_close(fds[d]);
      fds[d] = -1;
      ++closed;
    }
  if (closed && h.changed) h.changed();
}

// One request; false ends the connection (a protocol error, or the peer gone).
bool handle(const consumer_host& host, int sock, int* fds, const reader::wire::header& h,
            const std::vector<uint8_t>& payload) {
  namespace wire = reader::wire;
  if (h.device >= host.devices) {
    logf("consumer %u: device %u of %u: protocol error, disconnected", host.number, h.device, host.devices);
    return false;
  }
  const unsigned dev = h.device;
  switch (h.type) {
    case wire::OPEN: {
      int mf[2];
      wire::open_reply rep{open_device(host, fds, dev, &mf[0], &mf[1]), 0};
      const int r = wire::send_msg(sock, wire::REPLY, h.device, &rep, sizeof rep, nullptr, 0, rep.status ? nullptr : mf,
                                   rep.status ? 0 : 2);
      if (!rep.status) {
        ::close(mf[0]);
        ::close(mf[1]);
      }
      if (host.verbose) logf("consumer %u: open %u: %d", host.number, dev, rep.status);
      return r == 0;
    }
    case wire::CLOSE: {
      wire::status_reply rep{-EBADF};
      if (fds[dev] >= 0) {
        rep.result = sim::user_close(fds[dev]);
        fds[dev] = -1;
        if (host.changed) host.changed();
      }
      return wire::send_msg(sock, wire::REPLY, h.device, &rep, sizeof rep, nullptr, 0) == 0;
    }
    case wire::IOCTL: {
      wire::ioctl_request rq;
      if (payload.size() < sizeof rq) {
        logf("consumer %u: a short ioctl request: protocol error, disconnected", host.number);
        return false;
      }
      std::memcpy(&rq, payload.data(), sizeof rq);
      const uint8_t* bytes = payload.data() + sizeof rq;
      const size_t nbytes = payload.size() - sizeof rq;
      const int64_t window = wire::ioctl_window(rq.cmd, bytes, nbytes);
      if (window < 0 || rq.window != static_cast<uint64_t>(window) || nbytes != static_cast<size_t>(window)) {
        logf("consumer %u: ioctl 0x%x with a window of %u bytes (%zu sent): protocol error, disconnected", host.number,
             rq.cmd, rq.window, nbytes);
        return false;
      }
      wire::ioctl_reply rep{-EBADF, rq.window, 0};
      std::vector<uint8_t> out(bytes, bytes + nbytes);
      if (fds[dev] >= 0) {
        if (window == 0) {
          rep.result = sim::user_ioctl(fds[dev], rq.cmd, static_cast<unsigned long>(rq.arg));
        } else {
          // The window as the consumer's memory at its argument: the module
          // reads and writes it there, the copy goes back whole.
          const reader::device_port p = sim::consumer_port();
          if (!p.write_user(p.ctx, p.scratch, out.data(), out.size())) {
            rep.result = -ENOMEM;
          } else {
            rep.result = sim::user_ioctl(fds[dev], rq.cmd, static_cast<unsigned long>(p.scratch));
            if (!p.read_user(p.ctx, out.data(), p.scratch, out.size())) rep.result = -EFAULT;
          }
        }
        if (rep.result == 0 && changes_union(rq.cmd) && host.changed)
          if (const int err = host.changed()) {
            if (const uint32_t undo = undoing(rq.cmd)) {
              sim::user_ioctl(fds[dev], undo, static_cast<unsigned long>(rq.arg));
              host.changed();
            }
            logf("consumer %u: ioctl 0x%x: the capture it asks for could not be set up: %s", host.number, rq.cmd,
                 std::strerror(-err));
            rep.result = err;
          }
      }
      if (host.verbose) logf("consumer %u: ioctl 0x%x: %lld", host.number, rq.cmd, static_cast<long long>(rep.result));
      return wire::send_msg(sock, wire::REPLY, h.device, &rep, sizeof rep, out.data(), out.size()) == 0;
    }
    case wire::TRACE: {
      wire::trace_request rq{};
      wire::status_reply rep{0};
      if (payload.size() != sizeof rq) {
        logf("consumer %u: a trace request of %zu bytes: protocol error, disconnected", host.number, payload.size());
        return false;
      }
      std::memcpy(&rq, payload.data(), sizeof rq);
      if (rq.tgid == 0 || rq.tgid >= HOST_PID_LIMIT || !host.trace)
        rep.result = -EINVAL;
      else
        rep.result = host.trace(rq.tgid);
      return wire::send_msg(sock, wire::REPLY, 0, &rep, sizeof rep, nullptr, 0) == 0;
    }
    case wire::DRAIN: {
      if (!payload.empty()) {
        logf("consumer %u: a drain request of %zu bytes: protocol error, disconnected", host.number, payload.size());
        return false;
      }
      const wire::status_reply rep{host.drain ? host.drain() : -EOPNOTSUPP};
      return wire::send_msg(sock, wire::REPLY, 0, &rep, sizeof rep, nullptr, 0) == 0;
    }
    default:
      return false;
  }
}

}  // namespace

void serve_consumer(const consumer_host& host, int sock, task_struct* task) {
  namespace wire = reader::wire;
  int fds[ZERKA_MAX_CPUS];
  for (int& f : fds) f = -1;
  sim::run_as as(task, 0);
  std::vector<uint8_t> payload;
  wire::header h;
  while (host.devices <= ZERKA_MAX_CPUS) {
    const int r = wire::recv_msg(sock, (1u << wire::OPEN) | (1u << wire::CLOSE) | (1u << wire::IOCTL) | (1u << wire::TRACE) |
                                     (1u << wire::DRAIN),
                                 &h, &payload);
    if (r == -EPROTO) logf("consumer %u: a message that breaks the protocol: disconnected", host.number);
    if (r) break;
    if (!handle(host, sock, fds, h, payload)) break;
  }
  if (host.leaving) host.leaving();
  release_all(host, fds);
}

ZERKA_TARGET_END
}  // namespace live
