// The simulated kernel's sockets behind kernel/net.h: a socket file with its
// socket and protocol part, local and remote endpoints, UNIX names (a path,
// an abstract name with its leading NUL, or none), UNIX peers, listening
// queues, and a getname that can be made to fail. sim::net owns them; tests
// and scenarios install the files it makes in descriptor tables.
//
// make(socket_def) takes the family, type, endpoints, a UNIX name (leading NUL
// for an abstract one), queue figures, a getname that fails or no protocol
// part; pair joins two UNIX ends. Scenarios declare them with `socket TID FD
// ...`.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "kernel/abi.h"
#include "kernel/net.h"
#include "kernel/sim/files.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace sim {

// An address and a port (host byte order). IPv4 uses the first 4 bytes.
struct endpoint {
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;
};
// "10.0.0.1" or "fd00::1" with a port; an unparsable text gives zeros.
endpoint ip(const std::string& text, uint16_t port);

struct socket_def {
  uint16_t family = abi::AF_INET_;
  uint32_t type = abi::SOCK_STREAM_;
  bool has_sk = true;      // false: a socket without its protocol part
  endpoint local;          // IPv4 and IPv6
  endpoint remote;         // used when connected
  bool connected = false;  // has a remote endpoint (IPv4, IPv6)
  // UNIX: the bound name as it sits in sun_path: "" unnamed, "/path", or a
  // NUL then an abstract name.
  std::string name;
  uint32_t ack_backlog = 0, max_ack_backlog = 0;
  bool getname_fails = false;       // the local getname reports -EINVAL
  bool peer_getname_fails = false;  // the peer getname reports -ENOTCONN
};

class net {
 public:
  net();
  ~net();
  net(const net&) = delete;
  net& operator=(const net&) = delete;
  // A new socket file with one reference, for fd_install.
  file* make(const socket_def& def);
  // Connects two UNIX sockets: each becomes the other's peer.
  static void pair(file* a, file* b);
  static sock* sk_of(const file* f);

 private:
  struct store;
  std::unique_ptr<store> s_;
};

}  // namespace sim

ZERKA_TARGET_END
