// Address texts of the simulated sockets, kept apart from the socket
// objects: the C library's socket declarations would hide the kernel's
// socket type there.
#include <arpa/inet.h>

#include "kernel/sim/net.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace sim {

endpoint ip(const std::string& text, uint16_t port) {
  endpoint e;
  e.port = port;
  if (inet_pton(AF_INET, text.c_str(), e.addr.data()) != 1 && inet_pton(AF_INET6, text.c_str(), e.addr.data()) != 1)
    e.addr = {};
  return e;
}

}  // namespace sim

ZERKA_TARGET_END
