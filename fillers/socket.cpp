// Fillers of the socket calls: creation, naming, connection and acceptance,
// the data calls with their message forms, and socket options; and the
// helpers they share (fillers/socket.h). Addresses are copied into 128-byte
// buffers on the stack and packed into the ring's scratch page; every
// socket reference taken is released before the helper or filler returns.
#include "fillers/socket.h"

#include <cerrno>
#include <cstring>

#include "capture/fillers.h"
#include "capture/row_writer.h"
#include "fillers/files.h"
#include "kernel/abi.h"
#include "kernel/target.h"
#include "module/consumer.h"
#include "schema/event_codes.h"

// Turns the registers and arguments of a finished or starting socket call into one row by chaining
// parameters on a row_writer, so the order of the chain is the order of the row. Kernel-built
// values such as tuples and packed addresses pass through the one buffer args->scratch, and each
// must be written to the row before the next is built there. Failed calls still produce a row,
// with empty or zero parameters holding the places. Some unreadable user memory is recorded as
// empty or zero, while in other fillers it ends the row with FILL_USER_FAULT.
ZERKA_TARGET_BEGIN

namespace {

// Reads two bytes in host order without needing alignment. The address family is used as read,
// while a port must still go through ntoh16.
uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
// Swaps the two bytes unconditionally. Port 80 sits in memory as 00 50, loads as 0x5000 on a
// little-endian machine and comes out as 0x0050.
uint16_t ntoh16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// strscpy of at most max characters of src to dst, then a NUL: the number of
// characters copied.
uint32_t copy_name(uint8_t* dst, const char* src, uint32_t max) {
  uint32_t n = 0;
  while (n < max && src[n]) {
    dst[n] = static_cast<uint8_t>(src[n]);
    ++n;
  }
  // With n as high as max, the NUL can land at dst[max], so dst needs max + 1 bytes. The NUL is
  // not in the returned count, and callers that size a parameter add 1 for it.
  dst[n] = 0;
  return n;
}

// Ends the kernel copy of a UNIX address inside the copy.
void end_unix_copy(uint8_t* kaddr, uint32_t ulen) {
  // An address of 20 bytes gets its NUL at index 20, just after the supplied bytes. One that fills
  // all 128 bytes has no room behind it, so its last byte, index 127, is overwritten instead.
  // Without this NUL the scan in copy_name could run past what the caller supplied.
  kaddr[ulen >= SOCK_ADDR_COPY ? SOCK_ADDR_COPY - 1 : ulen] = 0;
}

// The name of a UNIX address: a path of up to 107 characters, or an abstract
// name after its leading NUL of up to 106; -1 when both first bytes are NUL.
int64_t unix_name(uint8_t* dst, const uint8_t* addr) {
  // The name starts after the two bytes of the family. An abstract name is stored without its
  // leading NUL, so in the output it looks the same as a path with those characters.
  const char* path = reinterpret_cast<const char*>(addr + 2);
  if (path[0]) return copy_name(dst, path, abi::UNIX_PATH_MAX - 1);
  if (path[1]) return copy_name(dst, path + 1, abi::UNIX_PATH_MAX - 2);
  return -1;
}

// Address bytes and host-order port of one IPv4 or IPv6 endpoint.
uint8_t* put_endpoint(uint8_t* out, const uint8_t* addr, uint32_t addr_len, uint16_t port) {
  // The result points just past the endpoint, 6 bytes on for IPv4 and 18 for IPv6, so a second
  // endpoint can be chained behind it. The port must already be in host order.
  std::memcpy(out, addr, addr_len);
  std::memcpy(out + addr_len, &port, 2);
  return out + addr_len + 2;
}

// Where an address and its port sit in a socket address of family.
struct inet_layout {
  uint32_t addr_off, addr_len;
};
// In both socket address types the port is at offset 2, which is why put_sockaddr reads it there
// for either layout. The IPv6 address starts at 8 rather than 4 because a four-byte flow field
// comes between.
constexpr inet_layout k_in4{4, 4};
constexpr inet_layout k_in6{8, 16};

uint8_t* put_sockaddr(uint8_t* out, const uint8_t* sa, inet_layout l) {
  return put_endpoint(out, sa + l.addr_off, l.addr_len, ntoh16(load16(sa + 2)));
}

// The tuple of an IPv4 or IPv6 socket.
uint16_t inet_tuple(socket* s, sock* sk, const uint8_t* local, const uint8_t* supplied, bool use_userdata,
                    bool is_inbound, uint8_t* out) {
  const bool v6 = sk_family(sk) == abi::AF_INET6_;
  const inet_layout l = v6 ? k_in6 : k_in4;
  // One family byte and two endpoints of address plus port: 1 + 2 * (4 + 2) = 13 bytes for IPv4
  // and 1 + 2 * (16 + 2) = 37 for IPv6.
  const uint16_t size = static_cast<uint16_t>(1 + 2 * (l.addr_len + 2));
  out[0] = static_cast<uint8_t>(sk_family(sk));
  uint8_t* p = out + 1;
  if (!use_userdata) {
    uint8_t peer[SOCK_ADDR_COPY] = {};
    // An IPv4 socket without a peer keeps its family byte but gets both endpoints zeroed, the
    // local one included. An IPv6 socket goes on instead, with its local address and whatever the
    // zero-filled peer buffer holds.
    if (sock_getname(s, peer, 1) != 0 && !v6) {
      std::memset(out + 1, 0, size - 1);
      return size;
    }
    // The source comes first in the tuple. For incoming data that is the peer, for outgoing data
    // the local end.
    const uint8_t* src = is_inbound ? peer : local;
    const uint8_t* dst = is_inbound ? local : peer;
    p = put_sockaddr(p, src, l);
    put_sockaddr(p, dst, l);
    return size;
  }
  if (!is_inbound) {
    p = put_sockaddr(p, local, l);
    put_sockaddr(p, supplied, l);
    return size;
  }
  // A non-zero remote port means the socket has a recorded peer, and that peer is preferred to the
  // address the caller's buffer holds. Only an unconnected socket, such as a UDP one receiving
  // from many senders, takes its source from the supplied address.
  const uint16_t dport = sk_dport(sk);
  if (dport != 0) {
    uint8_t daddr[16];
    if (v6) {
      sk_v6_daddr(sk, daddr);
    } else {
      const uint32_t d4 = sk_daddr(sk);
      std::memcpy(daddr, &d4, 4);
    }
    // The port read from the socket is in network order, as it is in a socket address, so it needs
    // the same swap before put_endpoint.
    p = put_endpoint(p, daddr, l.addr_len, ntoh16(dport));
  } else {
    p = put_sockaddr(p, supplied, l);
  }
  put_sockaddr(p, local, l);
  return size;
}

// The tuple of a UNIX socket: identities, then a name.
uint16_t unix_tuple(socket* s, sock* sk, const uint8_t* local, uint8_t* supplied, uint32_t ulen, bool is_inbound,
                    uint8_t* out) {
  // The identities are the kernel addresses of the two sock objects. An inbound tuple puts this
  // socket first and an outbound one its peer, and a socket without a peer gives 0 for that half
  // if sk_unix_peer returns null.
  const uint64_t self = reinterpret_cast<uintptr_t>(sk);
  const uint64_t peer_id = reinterpret_cast<uintptr_t>(sk_unix_peer(sk));
  const uint64_t src = is_inbound ? self : peer_id;
  const uint64_t dst = is_inbound ? peer_id : self;
  out[0] = abi::AF_UNIX_;
  std::memcpy(out + 1, &src, 8);
  std::memcpy(out + 9, &dst, 8);
  // The result of getname is ignored because the buffer starts zeroed: if the call leaves it
  // untouched, unix_name sees two NULs and reports no name.
  uint8_t peer[SOCK_ADDR_COPY] = {};
  const uint8_t* named = local;
  if (!is_inbound) {
    (void)sock_getname(s, peer, 1);
    named = peer;
  }
  int64_t n = unix_name(out + 17, named);
  // With no name on the socket the tuple carries an empty string. For outgoing data the address
  // the caller supplied is tried first, which names the target of a datagram sent on an
  // unconnected socket.
  if (n < 0) {
    n = 0;
    out[17] = 0;
    if (supplied) {
      end_unix_copy(supplied, ulen);
      if (!is_inbound) {
        const int64_t m = unix_name(out + 17, supplied);
        if (m > 0) n = m;
      }
    }
  }
  // The 17 bytes are the family and two 8-byte identities, then come the name and its NUL. The
  // name /tmp/s has 6 characters and gives 24 bytes, and an empty name gives 18.
  return static_cast<uint16_t>(17 + n + 1);
}

// The room every user value of an option is read into.
template <class T>
T user_value(uint64_t addr) {
  // A failed copy may have filled part of v, so a fresh zero value is returned instead. An
  // unreadable option is therefore recorded just like one whose value is 0.
  T v{};
  if (ppm_copy_from_user(&v, addr, sizeof v) != 0) return T{};
  return v;
}

// Options whose value is read as a 32-bit integer.
constexpr uint64_t bits(std::initializer_list<int> opts) {
  // Sets one bit for each option number, so bits({1, 3}) is 2 + 8 = 10. Numbers must be below 64
  // to fit the mask.
  uint64_t m = 0;
  for (int o : opts) m |= 1ull << o;
  return m;
}
// Numbers below 64 that are absent here either have a case of their own in parse_sockopt or are
// recorded as raw bytes, so adding a number changes the type under which its value is written.
constexpr uint64_t k_int_options =
    bits({1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 18, 19, 22, 23, 24, 25, 27, 30, 31, 32, 33, 34, 36, 38,
          39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49});

// The indexes of sockopt_dynamic_param.
constexpr uint8_t DYN_BYTES = 0, DYN_ERRNO = 1, DYN_U32 = 2, DYN_U64 = 3, DYN_RELTIME = 4;

int64_t result(const filler_args* args) { return regs_return_value(args->sc_regs); }

// The message count handed back to the probe's walk: the call's result, or 0
// for a failed call, so that its walk ends with the one record of the
// failure instead of reading a negative number as a huge count.
uint64_t mmsg_count_of(int64_t res) { return res < 0 ? 0 : static_cast<uint64_t>(res); }

// A kernel value built in the scratch page, or an empty parameter.
template <class W>
ZERKA_ROW_INLINE inline auto scratch_param(const W& w, filler_args* args, uint16_t len) {
  // The false marks the source as kernel memory, whereas control_data passes true for a user
  // pointer. A length of 0 is how the tuple and address helpers say they have nothing, and it
  // still yields a parameter, so later ones keep their position.
  return len ? w.value(reinterpret_cast<uint64_t>(args->scratch), len, false) : w.empty();
}

// The supplied address at uaddr of ulen bytes, copied into kaddr: true when
// both are non-zero and the copy succeeded.
bool supplied_addr(uint64_t uaddr, uint64_t ulen, uint8_t* kaddr) {
  // An address longer than 128 bytes fails in addr_to_kernel and is treated as if none had been
  // given. It is not cut short.
  return uaddr != 0 && ulen != 0 && addr_to_kernel(uaddr, static_cast<uint32_t>(ulen), kaddr) == 0;
}

// The address parameter of a supplied address (empty when there is none).
uint16_t packed_supplied(filler_args* args, uint64_t uaddr, uint64_t ulen) {
  uint8_t kaddr[SOCK_ADDR_COPY] = {};
  if (!supplied_addr(uaddr, ulen, kaddr)) return 0;
  return pack_addr(kaddr, static_cast<uint32_t>(ulen), args->scratch);
}

// The tuple of fd, with the supplied address at uaddr of ulen bytes when it
// can be copied.
uint16_t tuple_with(filler_args* args, int fd, uint64_t uaddr, uint64_t ulen, bool is_inbound) {
  uint8_t kaddr[SOCK_ADDR_COPY] = {};
  const bool have = supplied_addr(uaddr, ulen, kaddr);
  // Without a usable supplied address the tuple is still built, from what the socket itself knows.
  return fd_to_socktuple(fd, have ? kaddr : nullptr, have ? static_cast<uint32_t>(ulen) : 0, have, is_inbound,
                         args->scratch);
}

// The listening socket's queue: length, maximum and their percentage.
struct queue_figures {
  uint32_t len = 0, max = 0;
  uint8_t pct = 0;
};
// Returns all zeros when fd is no socket or has no protocol part. The length is widened to 64 bits
// before it is multiplied by 100, so a large backlog cannot overflow: 64 of 128 gives 6400 / 128 =
// 50. A maximum of 0 skips the division.
queue_figures accept_queue(int fd) {
  queue_figures q;
  int err = 0;
  socket* s = sockfd_lookup(fd, &err);
  if (!s) return q;
  if (sock* sk = socket_sk(s)) {
    q.len = sk_ack_backlog(sk);
    q.max = sk_max_ack_backlog(sk);
    if (q.max != 0) q.pct = static_cast<uint8_t>(static_cast<uint64_t>(q.len) * 100 / q.max);
  }
  fput(socket_file(s));
  return q;
}

// Returns the writer unfinished so that accept4 can append its flags. The tuple is taken from the
// new descriptor the call returned, but the queue figures come from the listening descriptor in
// the first argument. A failed call has no new socket and writes an empty tuple and three zeros,
// which keeps the number of parameters the same.
template <uint32_t Code>
ZERKA_ROW_INLINE inline auto accept_params(filler_args* args) {
  const int32_t fd = static_cast<int32_t>(result(args));
  const auto w = row_writer<Code>(args).num(static_cast<uint64_t>(static_cast<int64_t>(fd)));
  if (fd < 0) return w.empty().num(0).num(0).num(0);
  const uint16_t len = fd_to_socktuple(fd, nullptr, 0, false, true, args->scratch);
  const queue_figures q = accept_queue(static_cast<int32_t>(args->sc_args[0]));
  return scratch_param(w, args, len).num(q.pct).num(q.len).num(q.max);
}

// send and sendto: res, data, fd, size, then the tuple.
template <uint32_t Code>
ZERKA_ROW_INLINE inline auto send_params(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t res = result(args);
  args->snaplen_fd = static_cast<int32_t>(a[0]);
  const auto w = row_writer<Code>(args).num(static_cast<uint64_t>(res));
  args->apply_snaplen = 1;
  // Data is taken up to the number of bytes really sent. A send of 1000 bytes that returns 400
  // offers 400, while a failed one offers the 1000 it was asked to send. The size parameter holds
  // the requested length in both cases.
  const uint32_t len = res > 0 ? static_cast<uint32_t>(res) : static_cast<uint32_t>(a[2]);
  return w.user_bytes(a[1], len).num(signed_fd(a[0])).num(a[2]);
}

// setsockopt and getsockopt: res, fd, level, optname, val, optlen.
template <uint32_t Code>
ZERKA_ROW_INLINE inline int sockopt_params(filler_args* args, uint32_t optlen) {
  const uint64_t* a = args->sc_args;
  const int level = static_cast<int32_t>(a[1]);
  const int optname = static_cast<int32_t>(a[2]);
  // The value is pushed by parse_sockopt itself, which is why it goes through call<1>: the
  // callback accounts for exactly one parameter of the row.
  return row_writer<Code>(args)
      .num(static_cast<uint64_t>(result(args)))
      .num(signed_fd(a[0]))
      .num(sockopt_level_to_scap(level))
      .num(sockopt_optname_to_scap(level, optname))
      .template call<1>([&](filler_args* f) { return parse_sockopt(f, level, optname, a[3], optlen); })
      .num(optlen)
      .done();
}

// The gathered data of a message being sent (an unreadable vector gives an
// empty parameter) and its total size (0 when unreadable).
template <class W>
ZERKA_ROW_INLINE inline auto sent_data(const W& w, const abi::user_msghdr& h, int32_t fd, int64_t snaplen) {
  // Data and size are gathered by separate walks of the same vector because the events order them
  // differently: sendmsg puts the descriptor between data and size, and sendmmsg puts size first.
  // Only a user fault becomes an empty parameter, and other errors are passed on.
  return w.template call<1>([&](filler_args* f) {
    const int r = parse_readv_writev_bufs(f, h.msg_iov, h.msg_iovlen, snaplen, IOV_PUSH_DATA | IOV_IS_WRITE, fd);
    return r == FILL_USER_FAULT ? push_empty_param(f) : r;
  });
}
template <class W>
ZERKA_ROW_INLINE inline auto sent_size(const W& w, const abi::user_msghdr& h, int32_t fd, int64_t snaplen) {
  return w.template call<1>([&](filler_args* f) {
    const int r = parse_readv_writev_bufs(f, h.msg_iov, h.msg_iovlen, snaplen, IOV_PUSH_SIZE | IOV_IS_WRITE, fd);
    return r == FILL_USER_FAULT ? val_to_ring(f, 0, 0, false, 0) : r;
  });
}

// The control data of a message received.
template <class W>
ZERKA_ROW_INLINE inline auto control_data(const W& w, const abi::user_msghdr& h) {
  if (h.msg_control == 0 || h.msg_controllen == 0) return w.empty();
  return w.value(h.msg_control, static_cast<uint32_t>(h.msg_controllen), true);
}

// The size and data of a message received: len bytes at most.
template <class W>
ZERKA_ROW_INLINE inline auto received(const W& w, const abi::user_msghdr& h, int32_t fd, int64_t len) {
  // One walk pushes both parameters, size then data. The limit len matters because the receive
  // buffers are often larger than what arrived, and bytes beyond it are not part of the message. A
  // user fault is not replaced here, so callers check the writer before going on.
  return w.template call<2>([&](filler_args* f) {
    return parse_readv_writev_bufs(f, h.msg_iov, h.msg_iovlen, len, IOV_PUSH_SIZE | IOV_PUSH_DATA, fd);
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers.

int sock_getname(socket* s, void* buf, int peer) {
  const int r = socket_getname(s, buf, peer);
  // A protocol's getname may return the length of the address on success. Folding that to 0 lets
  // callers test for failure with a plain comparison to 0.
  return r < 0 ? r : 0;
}

int addr_to_kernel(uint64_t uaddr, uint32_t len, uint8_t* kaddr) {
  // The length is unsigned, so a negative length from the caller arrives as a huge number and is
  // refused here, before the copy into the 128-byte buffer.
  if (len > SOCK_ADDR_COPY) return -EINVAL;
  if (len == 0) return 0;
  return ppm_copy_from_user(kaddr, uaddr, len) != 0 ? -EFAULT : 0;
}

uint16_t pack_addr(uint8_t* kaddr, uint32_t ulen, uint8_t* out) {
  // The lengths returned are 1 + 4 + 2 = 7 for IPv4 and 1 + 16 + 2 = 19 for IPv6. ulen is not
  // compared with them: a shorter address reads as zeros past its end, because callers zero-fill
  // kaddr.
  switch (load16(kaddr)) {
    case abi::AF_INET_:
      out[0] = abi::AF_INET_;
      put_sockaddr(out + 1, kaddr, k_in4);
      return 7;
    case abi::AF_INET6_:
      out[0] = abi::AF_INET6_;
      put_sockaddr(out + 1, kaddr, k_in6);
      return 19;
    case abi::AF_UNIX_: {
      end_unix_copy(kaddr, ulen);
      out[0] = abi::AF_UNIX_;
      const char* path = reinterpret_cast<const char*>(kaddr + 2);
      // When both leading bytes are NUL the second branch copies nothing and the result is 2
      // bytes, the family and an empty string. That differs from a return of 0, which means no
      // address at all.
      const uint32_t n = path[0] ? copy_name(out + 1, path, abi::UNIX_PATH_MAX - 1)
                                 : copy_name(out + 1, path + 1, abi::UNIX_PATH_MAX - 2);
      return static_cast<uint16_t>(1 + n + 1);
    }
    default:
      return 0;
  }
}

uint16_t fd_to_socktuple(int fd, uint8_t* usrsockaddr, uint32_t ulen, bool use_userdata, bool is_inbound,
                         uint8_t* out) {
  int err = 0;
  socket* s = sockfd_lookup(fd, &err);
  // A failed lookup has taken no reference, so this return must not reach the fput below. From
  // here on the paths all lead to that fput, including the one for a socket without a protocol
  // part.
  if (!s) return 0;
  sock* sk = socket_sk(s);
  uint16_t size = 0;
  if (sk) {
    uint8_t local[SOCK_ADDR_COPY] = {};
    (void)sock_getname(s, local, 0);
    switch (sk_family(sk)) {
      case abi::AF_INET_:
      case abi::AF_INET6_:
        // The flag is combined with the pointer test because inet_tuple reads the supplied address
        // without checking for null. unix_tuple makes its own check and gets the pointer whatever
        // the flag says.
        size = inet_tuple(s, sk, local, usrsockaddr, use_userdata && usrsockaddr, is_inbound, out);
        break;
      case abi::AF_UNIX_:
        size = unix_tuple(s, sk, local, usrsockaddr, ulen, is_inbound, out);
        break;
      default:
        break;
    }
  }
  fput(socket_file(s));
  return size;
}

int parse_sockopt(filler_args* args, int level, int optname, uint64_t uval, uint32_t len) {
  // Option numbers have their meaning only within a level, so values of other levels are recorded
  // as raw bytes from user memory, as are socket-level numbers outside the known range.
  if (level != abi::SOL_SOCKET_ || optname <= 0 || optname > abi::SO_SNDTIMEO_NEW_)
    return val_to_ring(args, uval, len, true, DYN_BYTES);
  switch (optname) {
    case abi::SO_ERROR_: {
      const int32_t e = user_value<int32_t>(uval);
      // The option holds a positive error number and is recorded negated, as a failed call's
      // result would be: 111 becomes -111, and 0 stays 0.
      return val_to_ring(args, static_cast<uint64_t>(-static_cast<int64_t>(e)), 0, false, DYN_ERRNO);
    }
    case abi::SO_RCVTIMEO_OLD_:
    case abi::SO_SNDTIMEO_OLD_:
    case abi::SO_RCVTIMEO_NEW_:
    case abi::SO_SNDTIMEO_NEW_: {
      const abi::timeval tv = user_value<abi::timeval>(uval);
      // A timeout of 2 seconds and 500000 microseconds becomes 2000000000 + 500000000 = 2500000000
      // nanoseconds. The arithmetic is unsigned, so odd values from the caller wrap around instead
      // of overflowing a signed type.
      const uint64_t ns = static_cast<uint64_t>(tv.tv_sec) * 1000000000ull + static_cast<uint64_t>(tv.tv_usec) * 1000ull;
      return val_to_ring(args, ns, 0, false, DYN_RELTIME);
    }
    case abi::SO_COOKIE_:
      return val_to_ring(args, user_value<uint64_t>(uval), 0, false, DYN_U64);
    default:
      // The comparison with 64 must come first, since shifting a 64-bit mask by 64 or more is
      // undefined.
      if (optname < 64 && (k_int_options >> optname) & 1)
        return val_to_ring(args, user_value<uint32_t>(uval), 0, false, DYN_U32);
      return val_to_ring(args, uval, len, true, DYN_BYTES);
  }
}

uint32_t socket_family_to_scap(uint64_t domain) {
  // Only the low byte of the argument counts, so a domain of 0x102 is recorded as 2.
  const uint32_t d = static_cast<uint32_t>(domain & 0xff);
  if (d >= abi::AF_MAX_ || d == 27 || d == 28) return abi::AF_UNSPEC_;
  return d;
}

uint32_t socket_type_to_fd_flags(uint64_t type) {
  // The socket type shares its argument with these flag bits, and here only the flags are kept.
  // accept4 takes the same bits in its flags argument, so its filler uses this function too.
  uint32_t r = 0;
  if (type & abi::SOCK_NONBLOCK_) r |= PPM_O_NONBLOCK;
  if (type & abi::SOCK_CLOEXEC_) r |= PPM_O_CLOEXEC;
  return r;
}

uint8_t shutdown_how_to_scap(uint64_t how) {
  const uint32_t h = static_cast<uint32_t>(how & 0xff);
  if (h == abi::SHUT_RD_ || h == abi::SHUT_WR_ || h == abi::SHUT_RDWR_) return static_cast<uint8_t>(h);
  return static_cast<uint8_t>(0xffff);  // SHUT_UNKNOWN in the parameter's 8 bits
}

uint8_t sockopt_level_to_scap(int level) {
  if (level == abi::SOL_SOCKET_) return 1;
  if (level == abi::SOL_TCP_) return 2;
  return 0;
}

uint8_t sockopt_optname_to_scap(int level, int optname) {
  // The same number names different options at different levels: 1 is SO_DEBUG at the socket level
  // but TCP_NODELAY for TCP. Other levels are therefore recorded as 0 and not translated.
  if (level != abi::SOL_SOCKET_) return 0;
  if ((optname >= 1 && optname <= abi::SO_PEERNAME_) || (optname >= abi::SO_ACCEPTCONN_ && optname <= abi::SO_PASSSEC_) ||
      optname == abi::SO_MARK_ || (optname >= abi::SO_PROTOCOL_ && optname <= abi::SO_ATTACH_BPF_))
    return static_cast<uint8_t>(optname);
  // These options have kernel numbers that differ from their recorded ones. The two _NEW_ timeouts
  // are recorded as 20 and 21, so a reader of the row cannot tell them from options with those
  // kernel numbers.
  switch (optname) {
    case abi::SO_MEMINFO_: return 52;
    case abi::SO_COOKIE_: return 53;
    case abi::SO_PEERGROUPS_: return 51;
    case abi::SO_RCVTIMEO_NEW_: return 20;
    case abi::SO_SNDTIMEO_NEW_: return 21;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// Fillers.

int f_sys_socket_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_SOCKET_X>(args)
      .num(static_cast<uint64_t>(result(args)))
      .num(socket_family_to_scap(a[0]))
      .num(static_cast<uint32_t>(a[1]))
      .num(static_cast<uint32_t>(a[2]))
      .num(socket_type_to_fd_flags(a[1]))
      .done();
}

int f_sys_socket_bind_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const auto w = row_writer<EVT_BIND_X>(args).num(static_cast<uint64_t>(result(args)));
  // The address is recorded whatever the result, so a failed bind still shows what the caller
  // asked for.
  return scratch_param(w, args, packed_supplied(args, a[1], a[2])).num(signed_fd(a[0])).done();
}

int f_sys_connect_e(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const auto w = row_writer<EVT_CONNECT_E>(args).num(signed_fd(a[0]));
  return scratch_param(w, args, packed_supplied(args, a[1], a[2])).done();
}

int f_sys_connect_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t res = result(args);
  uint8_t kaddr[SOCK_ADDR_COPY] = {};
  const bool have = supplied_addr(a[1], a[2], kaddr);
  const uint32_t ulen = have ? static_cast<uint32_t>(a[2]) : 0;
  const auto w = row_writer<EVT_CONNECT_X>(args).num(static_cast<uint64_t>(res));
  // A non-blocking connect returns -EINPROGRESS with its target already chosen, so it gets a tuple
  // just as a completed one does. Other failures leave the tuple empty, and the supplied address
  // at the end of the row is then the only trace of the target.
  const uint16_t tlen = res == 0 || res == -abi::EINPROGRESS_
                            ? fd_to_socktuple(static_cast<int32_t>(a[0]), have ? kaddr : nullptr, ulen, have, false,
                                              args->scratch)
                            : 0;
  const auto t = scratch_param(w, args, tlen).num(signed_fd(a[0]));
  // The tuple has been written: the scratch page is free for the address.
  return scratch_param(t, args, have ? pack_addr(kaddr, ulen, args->scratch) : 0).done();
}

int f_sys_listen_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_LISTEN_X>(args)
      .num(static_cast<uint64_t>(result(args)))
      .num(signed_fd(a[0]))
      .num(a[1])
      .done();
}

int f_sys_send_x(filler_args* args) {
  const auto w = send_params<EVT_SEND_X>(args);
  // A failed send keeps the data and size written by send_params and leaves only the tuple empty.
  if (result(args) < 0) return w.empty().done();
  return scratch_param(w, args, fd_to_socktuple(static_cast<int32_t>(args->sc_args[0]), nullptr, 0, false, false,
                                                args->scratch))
      .done();
}

int f_sys_sendto_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const auto w = send_params<EVT_SENDTO_X>(args);
  if (result(args) < 0) return w.empty().done();
  return scratch_param(w, args, tuple_with(args, static_cast<int32_t>(a[0]), a[4], a[5], false)).done();
}

int f_sys_recv_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t res = result(args);
  args->snaplen_fd = static_cast<int32_t>(a[0]);
  const auto w = row_writer<EVT_RECV_X>(args).num(static_cast<uint64_t>(res));
  args->apply_snaplen = 1;
  // A result of 0, as when the peer has closed the connection, has no data but still gets a tuple
  // below. Only a negative result leaves that empty.
  const auto d = (res > 0 ? w.user_bytes(a[1], static_cast<uint32_t>(res)) : w.empty())
                     .num(signed_fd(a[0]))
                     .num(static_cast<uint32_t>(a[2]));
  if (res < 0) return d.empty().done();
  return scratch_param(d, args, fd_to_socktuple(static_cast<int32_t>(a[0]), nullptr, 0, false, true, args->scratch))
      .done();
}

int f_sys_recvfrom_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t res = result(args);
  const auto w = row_writer<EVT_RECVFROM_X>(args).num(static_cast<uint64_t>(res));
  if (res < 0) return w.empty().empty().num(signed_fd(a[0])).num(static_cast<uint32_t>(a[2])).done();
  args->snaplen_fd = static_cast<int32_t>(a[0]);
  args->apply_snaplen = 1;
  const auto d = w.user_bytes(a[1], static_cast<uint32_t>(res));
  // Stops before the address is fetched when the row has already failed, and hands that failure
  // on.
  if (!d) return d.result();
  uint8_t kaddr[SOCK_ADDR_COPY] = {};
  bool have = false;
  uint32_t ulen = 0;
  if (a[4] != 0 && a[5] != 0) {
    // Unlike sendto, the sixth argument is a pointer to the length, which the kernel updates on
    // return. A fault here gives up the row, whereas an unreadable or overlong address only means
    // that the tuple is built without it.
    if (ppm_copy_from_user(&ulen, a[5], sizeof ulen) != 0) return FILL_USER_FAULT;
    have = addr_to_kernel(a[4], ulen, kaddr) == 0 && ulen != 0;
  }
  const uint16_t tlen =
      fd_to_socktuple(static_cast<int32_t>(a[0]), have ? kaddr : nullptr, have ? ulen : 0, have, true, args->scratch);
  return scratch_param(d, args, tlen).num(signed_fd(a[0])).num(static_cast<uint32_t>(a[2])).done();
}

int f_sys_shutdown_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_SHUTDOWN_X>(args)
      .num(static_cast<uint64_t>(result(args)))
      .num(signed_fd(a[0]))
      .num(shutdown_how_to_scap(a[1]))
      .done();
}

int f_sys_socketpair_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t res = result(args);
  // The descriptors stay -1 and the identities 0 for a failed call, because the user array is read
  // only after success.
  int32_t fds[2] = {-1, -1};
  uint64_t source = 0, peer = 0;
  if (res == 0) {
    if (ppm_copy_from_user(fds, a[3], sizeof fds) != 0) return FILL_USER_FAULT;
    int err = 0;
    // Looking up the first descriptor is enough, since the two sockets of a pair are each other's
    // peer. The lookup can fail even after success, for example when another thread has closed the
    // descriptor, and its error then ends the filler.
    socket* s = sockfd_lookup(fds[0], &err);
    if (!s) return err;
    if (sock* sk = socket_sk(s)) {
      source = reinterpret_cast<uintptr_t>(sk);
      peer = reinterpret_cast<uintptr_t>(sk_unix_peer(sk));
    }
    fput(socket_file(s));
  }
  return row_writer<EVT_SOCKETPAIR_X>(args)
      .num(static_cast<uint64_t>(res))
      .num(signed_fd(static_cast<uint32_t>(fds[0])))
      .num(signed_fd(static_cast<uint32_t>(fds[1])))
      .num(source)
      .num(peer)
      .num(a[0])
      .num(a[1])
      .num(a[2])
      .done();
}

int f_sys_setsockopt_x(filler_args* args) {
  return sockopt_params<EVT_SETSOCKOPT_X>(args, static_cast<uint32_t>(args->sc_args[4]));
}

int f_sys_getsockopt_x(filler_args* args) {
  // getsockopt passes a pointer to the length where setsockopt passes the length itself. A null or
  // unreadable pointer gives a length of 0.
  return sockopt_params<EVT_GETSOCKOPT_X>(args, args->sc_args[4] ? user_value<uint32_t>(args->sc_args[4]) : 0);
}

int f_sys_sendmsg_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t res = result(args);
  const int32_t fd = static_cast<int32_t>(a[0]);
  const auto w = row_writer<EVT_SENDMSG_X>(args).num(static_cast<uint64_t>(res));
  abi::user_msghdr h;
  if (ppm_copy_from_user(&h, a[1], sizeof h) != 0) return w.empty().num(signed_fd(a[0])).empty().empty().done();
  // Loaded once so that the data walk and the size walk work with the same limit even if the
  // setting changes between them.
  const int64_t snaplen = args->rec_consumer->snaplen.load(std::memory_order_relaxed);
  const auto s = sent_size(sent_data(w, h, fd, snaplen).num(signed_fd(a[0])), h, fd, snaplen);
  if (res < 0) return s.empty().done();
  return scratch_param(s, args, tuple_with(args, fd, h.msg_name, static_cast<uint32_t>(h.msg_namelen), false)).done();
}

int f_sys_sendmmsg_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t res = result(args);
  const int32_t fd = static_cast<int32_t>(a[0]);
  args->mmsg_count = mmsg_count_of(res);
  abi::mmsghdr m;
  const bool unreadable = res >= 0 && ppm_copy_from_user(&m, a[1] + sizeof(abi::mmsghdr) * args->mmsg_index, sizeof m) != 0;
  // A message the call sent whose entry cannot be read is lost, as one
  // received: its size and data are not known, and 0 and nothing would be
  // values it never had. A call that sent nothing still has its record.
  if (unreadable && args->mmsg_index < args->mmsg_count) return FILL_USER_FAULT;
  if (res < 0 || unreadable)
    return row_writer<EVT_SENDMMSG_X>(args)
        .num(static_cast<uint64_t>(res))
        .num(signed_fd(a[0]))
        .num(0)
        .empty()
        .empty()
        .done();
  const int64_t snaplen = args->rec_consumer->snaplen.load(std::memory_order_relaxed);
  const abi::user_msghdr& h = m.msg_hdr;
  const auto w = row_writer<EVT_SENDMMSG_X>(args).num(m.msg_len).num(signed_fd(a[0]));
  const auto d = sent_data(sent_size(w, h, fd, snaplen), h, fd, snaplen);
  uint8_t kaddr[SOCK_ADDR_COPY] = {};
  if (!supplied_addr(h.msg_name, static_cast<uint32_t>(h.msg_namelen), kaddr)) return d.empty().done();
  return scratch_param(d, args,
                       fd_to_socktuple(fd, kaddr, static_cast<uint32_t>(h.msg_namelen), true, false, args->scratch))
      .done();
}

int f_sys_recvmsg_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t res = result(args);
  const int32_t fd = static_cast<int32_t>(a[0]);
  const auto w = row_writer<EVT_RECVMSG_X>(args).num(static_cast<uint64_t>(res));
  // The order here must match the successful row below: result, size, data, tuple, control data,
  // descriptor.
  if (res < 0) return w.num(0).empty().empty().empty().num(signed_fd(a[0])).done();
  abi::user_msghdr h;
  if (ppm_copy_from_user(&h, a[1], sizeof h) != 0) return FILL_USER_FAULT;
  // The call's result is the number of bytes received and caps the walk of the vector.
  const auto d = received(w, h, fd, res);
  if (!d) return d.result();
  const auto t = scratch_param(d, args, tuple_with(args, fd, h.msg_name, static_cast<uint32_t>(h.msg_namelen), true));
  return control_data(t, h).num(signed_fd(a[0])).done();
}

int f_sys_recvmmsg_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t res = result(args);
  const int32_t fd = static_cast<int32_t>(a[0]);
  args->mmsg_count = mmsg_count_of(res);
  // The headers are not read for a failed call, since no message was received to fill them in.
  if (res < 0)
    return row_writer<EVT_RECVMMSG_X>(args)
        .num(static_cast<uint64_t>(res))
        .num(signed_fd(a[0]))
        .num(0)
        .empty()
        .empty()
        .empty()
        .done();
  abi::mmsghdr m;
  if (ppm_copy_from_user(&m, a[1] + sizeof(abi::mmsghdr) * args->mmsg_index, sizeof m) != 0) return FILL_USER_FAULT;
  const abi::user_msghdr& h = m.msg_hdr;
  const auto w = row_writer<EVT_RECVMMSG_X>(args).num(m.msg_len).num(signed_fd(a[0]));
  // The cap is this message's own length, because the result of recvmmsg counts messages and not
  // bytes.
  const auto d = received(w, h, fd, m.msg_len);
  if (!d) return d.result();
  uint8_t kaddr[SOCK_ADDR_COPY] = {};
  const bool have = supplied_addr(h.msg_name, static_cast<uint32_t>(h.msg_namelen), kaddr);
  const auto t = have ? scratch_param(d, args,
                                      fd_to_socktuple(fd, kaddr, static_cast<uint32_t>(h.msg_namelen), true, true,
                                                      args->scratch))
                      : d.empty();
  return control_data(t, h).done();
}

int f_sys_accept_x(filler_args* args) { return accept_params<EVT_ACCEPT_X>(args).done(); }
int f_sys_accept4_x(filler_args* args) {
  // The fourth argument holds the accept flags, added after the parameters that both accept calls
  // share.
  return accept_params<EVT_ACCEPT4_X>(args).num(socket_type_to_fd_flags(args->sc_args[3])).done();
}

ZERKA_TARGET_END
