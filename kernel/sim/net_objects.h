// The simulated kernel's socket objects behind kernel/net.h, for the files of
// kernel/sim/ that make them (the socket store of kernel/sim/net.cpp, the
// mirror's descriptors of kernel/sim/mirrored_task.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "kernel/sim/state.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace sim {
// The local and peer addresses a socket's getname gives as they were
// captured, in place of the ones its endpoints would make; a length of 0 is
// a getname that failed.
struct captured_names {
  int local_len = 0, peer_len = 0;
  uint8_t local[128] = {};
  uint8_t peer[128] = {};
};
}  // namespace sim

struct sock {
  uint16_t family = 0;
  uint8_t saddr[16] = {};
  uint16_t sport = 0;  // network order
  uint8_t daddr[16] = {};
  uint16_t dport = 0;  // network order
  bool connected = false;
  std::string name;  // UNIX: as in sun_path
  sock* peer = nullptr;
  uint32_t ack_backlog = 0, max_ack_backlog = 0;
};

struct socket {
  file* f = nullptr;
  sock* sk = nullptr;
  bool getname_fails = false, peer_getname_fails = false;
  const sim::captured_names* captured = nullptr;  // null: getname builds the addresses
};

ZERKA_TARGET_END
