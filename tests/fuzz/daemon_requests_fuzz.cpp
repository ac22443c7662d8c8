// Fuzzes what a consumer of zerka daemon may send: on a simulated machine
// with the module loaded, one connection's requests are served as the
// daemon serves them (live/daemon_host.h) over a socket pair, and the input
// is a program of requests - opens and closes of any device, ioctl commands
// with any number, argument and window (the right one, or a lie about it),
// trace requests, and raw bytes that break the framing. The server must
// answer or hang up, never read past what it was sent, and at the end have
// closed everything the consumer held: the module unloads with nothing left
// and the sim has seen no misuse of the kernel API.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/sim/machine.h"
#include "live/daemon_host.h"
#include "module/module.h"
#include "reader/daemon_wire.h"
#include "schema/uapi.h"

namespace {

namespace wire = reader::wire;

constexpr int CPUS = 2;
constexpr uint64_t RING = 16384;
constexpr unsigned DEVICES = CPUS;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "daemon_requests_fuzz: %s\n", what);
  __builtin_trap();
}

struct input {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  template <class T>
  T word() {
    T v{};
    const size_t k = n < sizeof v ? n : sizeof v;
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
};

constexpr uint32_t COMMANDS[] = {
    PPM_IOCTL_DISABLE_DROPPING_MODE, PPM_IOCTL_ENABLE_DROPPING_MODE, PPM_IOCTL_SET_SNAPLEN,
    PPM_IOCTL_DISABLE_DYNAMIC_SNAPLEN, PPM_IOCTL_ENABLE_DYNAMIC_SNAPLEN, PPM_IOCTL_GET_VTID,
    PPM_IOCTL_GET_VPID, PPM_IOCTL_GET_CURRENT_TID, PPM_IOCTL_GET_CURRENT_PID,
    PPM_IOCTL_GET_PROCLIST, PPM_IOCTL_GET_N_TRACEPOINT_HIT, PPM_IOCTL_GET_DRIVER_VERSION,
    PPM_IOCTL_SET_FULLCAPTURE_PORT_RANGE, PPM_IOCTL_SET_STATSD_PORT, PPM_IOCTL_GET_API_VERSION,
    PPM_IOCTL_GET_SCHEMA_VERSION, PPM_IOCTL_ENABLE_SYSCALL, PPM_IOCTL_DISABLE_SYSCALL,
    PPM_IOCTL_ENABLE_TP, PPM_IOCTL_DISABLE_TP, PPM_IOCTL_ENABLE_DROPFAILED, PPM_IOCTL_DISABLE_DROPFAILED,
};

void put(std::vector<uint8_t>& out, uint16_t type, uint16_t device, const void* a, size_t na, const void* b = nullptr,
         size_t nb = 0) {
  const wire::header h{wire::MAGIC, type, device, static_cast<uint32_t>(na + nb), 0};
  const auto* hp = reinterpret_cast<const uint8_t*>(&h);
  out.insert(out.end(), hp, hp + sizeof h);
  if (na) out.insert(out.end(), static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(a) + na);
  if (nb) out.insert(out.end(), static_cast<const uint8_t*>(b), static_cast<const uint8_t*>(b) + nb);
}

// The program's bytes as the consumer's stream.
std::vector<uint8_t> stream_of(input& in) {
  std::vector<uint8_t> out;
  while (!in.empty() && out.size() < (1u << 16)) {
    const uint8_t op = in.byte();
    const uint16_t dev = static_cast<uint16_t>(in.byte() % (DEVICES + 1));  // one past the last, too
    switch (op % 6) {
      case 0:
        put(out, wire::OPEN, dev, nullptr, 0);
        break;
      case 1:
        put(out, wire::CLOSE, dev, nullptr, 0);
        break;
      case 2:
      case 3: {
        const uint8_t pick = in.byte();
        const uint32_t cmd = pick < 2 * std::size(COMMANDS) ? COMMANDS[pick % std::size(COMMANDS)] : in.word<uint32_t>();
        wire::ioctl_request rq{cmd, 0, in.word<uint64_t>()};
        std::vector<uint8_t> bytes(sizeof(proclist_info), 0);
        // A process list's room, small: the window follows from it.
        proclist_info pl{0, static_cast<uint64_t>(in.byte() % 8)};
        if (in.byte() & 1) pl.max_entries = in.word<uint64_t>();
        std::memcpy(bytes.data(), &pl, sizeof pl);
        const int64_t w = wire::ioctl_window(cmd, bytes.data(), bytes.size());
        if (w < 0) break;
        bytes.resize(static_cast<size_t>(w));
        for (uint8_t& b : bytes)
          if (bytes.size() <= 64) b = in.byte();
        if (w >= static_cast<int64_t>(sizeof pl) && cmd == PPM_IOCTL_GET_PROCLIST) std::memcpy(bytes.data(), &pl, sizeof pl);
        rq.window = static_cast<uint32_t>(bytes.size());
        if (op % 6 == 3) rq.window += static_cast<uint32_t>(in.byte());  // a lie about the window
        put(out, wire::IOCTL, dev, &rq, sizeof rq, bytes.data(), bytes.size());
        break;
      }
      case 4: {
        if (op & 0x80) {
          // A drain mark, now and then with a payload it may not have.
          const uint8_t extra = 0;
          put(out, wire::DRAIN, 0, &extra, (op & 0x40) ? 1 : 0);
          break;
        }
        const wire::trace_request rq{in.word<uint32_t>(), 0};
        put(out, wire::TRACE, 0, &rq, sizeof rq);
        break;
      }
      default: {
        // Raw bytes: a header of any fields, or anything at all.
        const size_t n = in.byte() % 40;
        for (size_t k = 0; k < n; ++k) out.push_back(in.byte());
        break;
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim::machine_config cfg;
  cfg.possible_cpus = CPUS;
  sim::machine m(cfg);
  if (sim::insmod(g_zerka_module, "g_buffer_bytes_dim=" + std::to_string(RING) + " max_consumers=32") != 0)
    fault("the module did not load");
  input in{data, size};
  const std::vector<uint8_t> stream = stream_of(in);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fault("no socket pair");
  // The consumer's side: writes the stream, and reads every reply (closing
  // the descriptors they carry) until the server hangs up.
  std::thread writer([&] {
    size_t at = 0;
    while (at < stream.size()) {
      const ssize_t r = send(sv[0], stream.data() + at, stream.size() - at, MSG_NOSIGNAL);
      if (r <= 0) break;
      at += static_cast<size_t>(r);
    }
    shutdown(sv[0], SHUT_WR);
  });
  std::thread drainer([&] {
    std::vector<uint8_t> buf(1 << 16);
    while (true) {
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 8)];
      msghdr mh{};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = ctl;
      mh.msg_controllen = sizeof ctl;
      const ssize_t r = recvmsg(sv[0], &mh, MSG_CMSG_CLOEXEC);
      for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
          for (size_t k = 0; k < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++k) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
            close(fd);
          }
      if (r <= 0) break;
    }
  });
  task_struct* task = sim::create_task((1 << 22) + 16, (1 << 22) + 16, "zerka-consumer");
  live::consumer_host host;
  host.devices = DEVICES;
  host.ring_bytes = RING;
  host.trace = [](uint32_t) { return 0; };
  host.drain = [] { return 0; };
  live::serve_consumer(host, sv[1], task);
  shutdown(sv[1], SHUT_RDWR);
  writer.join();
  drainer.join();
  close(sv[0]);
  close(sv[1]);
  if (sim::rmmod() != 0) fault("the module did not unload: the consumer's devices were left open");
  for (const std::string& msg : sim::misuse()) std::fprintf(stderr, "misuse: %s\n", msg.c_str());
  if (!sim::misuse().empty()) fault("kernel API misuse");
  if (!(sim::outstanding() == sim::resources{})) {
    std::fprintf(stderr, "left behind: %s\n", sim::outstanding().describe().c_str());
    fault("resources left after unload");
  }
  return 0;
}
