// A stream reader built against the installed headers and library: it
// decodes and renders one record laid out by hand, names a system call and
// an ioctl command, and opens the consumer library over a machine that has
// no capture device.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "reader/consumer.h"
#include "reader/decode.h"
#include "reader/render.h"
#include "schema/event_codes.h"
#include "schema/event_schema.h"
#include "schema/syscall_names.h"
#include "schema/uapi.h"

namespace {

// close exit: res and fd, both 8 bytes.
std::vector<uint8_t> close_exit_record() {
  const int64_t res = 0, fd = 3;
  const uint16_t lens[2] = {sizeof res, sizeof fd};
  event_header h{};
  h.ts = 1700000000123456789ull;
  h.tid = 42;
  h.type = EVT_CLOSE_X;
  h.nparams = 2;
  h.len = static_cast<uint32_t>(sizeof h + sizeof lens + sizeof res + sizeof fd);
  std::vector<uint8_t> out(h.len);
  uint8_t* p = out.data();
  std::memcpy(p, &h, sizeof h);
  std::memcpy(p += sizeof h, lens, sizeof lens);
  std::memcpy(p += sizeof lens, &res, sizeof res);
  std::memcpy(p + sizeof res, &fd, sizeof fd);
  return out;
}

int no_device(void*, const char*) { return -ENOENT; }
uint64_t ring_bytes(void*) { return 1u << 20; }

}  // namespace

int main() {
  const std::vector<uint8_t> rec = close_exit_record();
  reader::decoded_event ev;
  const reader::decode_error err = reader::decode_event(rec.data(), rec.size(), &ev);
  if (!err.ok()) {
    std::printf("decode: %s\n", reader::describe(err).c_str());
    return 1;
  }
  std::printf("%s\n", reader::render_text(ev).c_str());
  std::printf("openat is system call %lld\n", static_cast<long long>(syscall_nr_of_name("openat")));
  const ppm_ioctl_desc* d = ppm_ioctl_find(PPM_IOCTL_ENABLE_TP);
  std::printf("ioctl 0x%x is %s\n", PPM_IOCTL_ENABLE_TP, d ? d->name : "unknown");

  reader::device_port port;
  port.open = no_device;
  port.buffer_bytes = ring_bytes;
  reader::consumer c(port);
  std::printf("open without devices: %s\n", c.open() == -ENOENT ? "ENOENT" : "unexpected");
  return 0;
}
