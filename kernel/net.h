// Sockets as the socket fillers and the dynamic snapshot length read them: a
// descriptor's socket (sockfd_lookup), its protocol part `sk`, the protocol's
// getname, and the few fields of `sk` the engine reports (family, ports and
// remote addresses, the UNIX peer, the accept queue). Each read is one small
// free function on opaque pointers; kernel/sim/net.cpp implements them.
// Fields are read without the socket lock: a value changing at that moment
// is reported as read.
//
// sockfd_lookup(fd, &err) takes a reference on the socket's file (-EBADF,
// -ENOTSOCK): release it with fput(socket_file(s)) on every path. socket_sk
// may be null and socket_getname can fail. Addresses and ports are in network
// order. A UNIX endpoint's identity is the address of its protocol part. The
// user layouts (sockaddr_in, sockaddr_in6, sockaddr_un, user_msghdr, mmsghdr,
// timeval) are in the target's ABI header (kernel/abi.h).
#pragma once

#include <cstdint>

#include "kernel/platform.h"
#include "kernel/proc.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

struct socket;  // the socket of an open file
struct sock;    // its protocol part

// The current task's socket at fd with one reference on its file taken
// (release it with fput(socket_file(s))), or null with *err set: -EBADF when
// the descriptor is not open, -ENOTSOCK when it is not a socket.
struct socket* sockfd_lookup(int fd, int* err);
file* socket_file(const struct socket* s);
// The protocol part; null while the socket has none.
sock* socket_sk(const struct socket* s);

// The protocol's getname: the local (peer 0) or peer (peer 1) address into
// buf, which has room for 128 bytes. Its length, or a negative error number.
int socket_getname(struct socket* s, void* buf, int peer);

uint16_t sk_family(const sock* sk);
// Ports in network byte order; addresses as the kernel holds them.
uint16_t sk_inet_sport(const sock* sk);
uint16_t sk_dport(const sock* sk);
uint32_t sk_daddr(const sock* sk);
void sk_v6_daddr(const sock* sk, uint8_t out[16]);
// The UNIX peer's protocol part, null when it has none.
sock* sk_unix_peer(const sock* sk);
uint32_t sk_ack_backlog(const sock* sk);
uint32_t sk_max_ack_backlog(const sock* sk);

ZERKA_TARGET_END
