// The helpers the socket fillers share: a socket's local or peer address,
// the kernel copy of an address the caller passed, one endpoint in the
// record's address form, both endpoints of a descriptor's socket in the
// tuple form, and a socket-option value as a dynamic parameter.
//
// addr_to_kernel copies 128 bytes; fd_to_socktuple builds the tuple in
// `scratch`. sendmmsg and recvmmsg record one message per call (mmsg_index)
// and hand back the message count (0 for a failed call).
#pragma once

#include <cstdint>

#include "capture/serializer.h"
#include "kernel/net.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

// Room of the kernel copy of a supplied address.
inline constexpr uint32_t SOCK_ADDR_COPY = 128;

// The protocol's getname for the local (peer 0) or peer (1) address into
// buf (128 bytes): 0, or the negative error number.
int sock_getname(socket* s, void* buf, int peer);

// Copies the address the caller passed (len bytes at uaddr) into kaddr (128
// bytes, zero-filled by the caller): 0 (len 0 copies nothing), -EINVAL for a
// length above 128, -EFAULT when it cannot be read.
int addr_to_kernel(uint64_t uaddr, uint32_t len, uint8_t* kaddr);

// One endpoint of the kernel copy kaddr of a supplied address of ulen bytes,
// in the address form, into out: the bytes written, 0 for a family the form
// does not have. A UNIX name is ended with a NUL inside kaddr first.
uint16_t pack_addr(uint8_t* kaddr, uint32_t ulen, uint8_t* out);

// Both endpoints of the current task's socket at fd in the tuple form, into
// out: the bytes written, 0 when fd is no socket, has no protocol part or is
// of a family the form does not have. usrsockaddr (ulen bytes, may be null)
// is the kernel copy of an address the caller passed; use_userdata makes it
// an endpoint of IPv4 and IPv6 tuples; is_inbound orders the endpoints for
// data coming in.
uint16_t fd_to_socktuple(int fd, uint8_t* usrsockaddr, uint32_t ulen, bool use_userdata, bool is_inbound,
                         uint8_t* out);

// Writes the value of option optname at level (the kernel's numbers) found
// at user address uval with length len, as one dynamic parameter.
int parse_sockopt(filler_args* args, int level, int optname, uint64_t uval, uint32_t len);

// The encodings of the socket events.
uint32_t socket_family_to_scap(uint64_t domain);
uint32_t socket_type_to_fd_flags(uint64_t type);
uint8_t shutdown_how_to_scap(uint64_t how);
uint8_t sockopt_level_to_scap(int level);
uint8_t sockopt_optname_to_scap(int level, int optname);

ZERKA_TARGET_END
