// The accessors of kernel/net.h on the simulated kernel's sockets, and the
// socket store sim::net.
#include "kernel/sim/net.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "kernel/sim/net_objects.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/trace_reads.h"
#include "kernel/target.h"

// Sockets are built by net::make as a chain of file, socket and sock that point at one another,
// all owned by the store of one net. A descriptor leads to the file through fget, from there to
// the socket and its sock, and the accessors read the fields make or pair filled in. Addresses
// come from socket_getname, which either replays captured bytes or builds them from the endpoints.
// Ports are kept in network order from make onwards, so readers copy them unchanged.
ZERKA_TARGET_BEGIN

namespace {

// Swaps the two bytes: port 80, 0x0050, becomes 0x5000.
uint16_t to_net(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// The address of one end of sk in the layout of its family.
int sock_address(const sock* sk, bool remote, uint8_t* buf) {
  // The whole storage size is cleared whatever the family, so buf must have room for all of it,
  // not just for the length returned.
  std::memset(buf, 0, abi::SOCKADDR_STORAGE_SIZE);
  switch (sk->family) {
    case abi::AF_INET_: {
      abi::sockaddr_in a{};
      a.sin_family = abi::AF_INET_;
      a.sin_port = remote ? sk->dport : sk->sport;
      std::memcpy(a.sin_addr, remote ? sk->daddr : sk->saddr, 4);
      std::memcpy(buf, &a, sizeof a);
      return sizeof a;
    }
    case abi::AF_INET6_: {
      abi::sockaddr_in6 a{};
      a.sin6_family = abi::AF_INET6_;
      a.sin6_port = remote ? sk->dport : sk->sport;
      std::memcpy(a.sin6_addr, remote ? sk->daddr : sk->saddr, 16);
      std::memcpy(buf, &a, sizeof a);
      return sizeof a;
    }
    case abi::AF_UNIX_: {
      // A remote UNIX address needs a non-null peer; socket_getname checks that before it calls.
      const sock* end = remote ? sk->peer : sk;
      abi::sockaddr_un a{};
      a.sun_family = abi::AF_UNIX_;
      const size_t n = std::min<size_t>(end->name.size(), abi::UNIX_PATH_MAX);
      std::memcpy(a.sun_path, end->name.data(), n);
      std::memcpy(buf, &a, sizeof a);
      // The family's 2 bytes plus the name, without a terminator: an unnamed socket gives 2 and
      // "/tmp/s" gives 8. The leading NUL of an abstract name is counted too.
      return static_cast<int>(2 + n);
    }
    default:
      // Other families get just the family number, low byte first.
      buf[0] = static_cast<uint8_t>(sk->family);
      buf[1] = static_cast<uint8_t>(sk->family >> 8);
      return 2;
  }
}

}  // namespace

socket* sockfd_lookup(int fd, int* err) {
  // Recorded before any check, so lookups that fail are traced as well.
  sim::detail::trace_descriptor(fd, sim::fd_lookup::sockfd_lookup);
  if (fd < 0) {
    *err = -EBADF;
    return nullptr;
  }
  file* f = fget(static_cast<unsigned>(fd));
  if (!f) {
    *err = -EBADF;
    return nullptr;
  }
  if (!f->sock) {
    fput(f);
    *err = -ENOTSOCK;
    return nullptr;
  }
  // The reference taken by fget stays with the caller, who gives it back with fput on
  // socket_file(). The error paths leave none behind.
  return f->sock;
}

file* socket_file(const socket* s) { return s->f; }
sock* socket_sk(const socket* s) {
  // The misuse is only noted; the pointer is still returned.
  if (s->f->released) sim::detail::note_misuse("socket_sk: the socket's file was released");
  return s->sk;
}

int socket_getname(socket* s, void* buf, int peer) {
  sock* sk = s->sk;
  if (!sk) return -ENOTCONN;
  // Captured names take precedence over the failure flags and the connection state, but not over a
  // missing sock, which has already returned -ENOTCONN.
  if (const sim::captured_names* names = s->captured) {
    // What the host's getname gave; a length of 0 is a call that failed.
    const int len = peer ? names->peer_len : names->local_len;
    if (len <= 0) return peer ? -ENOTCONN : -EINVAL;
    std::memset(buf, 0, abi::SOCKADDR_STORAGE_SIZE);
    std::memcpy(buf, peer ? names->peer : names->local, static_cast<size_t>(len));
    return len;
  }
  if (peer) {
    // UNIX sockets count as connected through the peer that pair() sets, other families through
    // the connected flag.
    const bool has_peer = sk->family == abi::AF_UNIX_ ? sk->peer != nullptr : sk->connected;
    if (s->peer_getname_fails || !has_peer) return -ENOTCONN;
  } else if (s->getname_fails) {
    return -EINVAL;
  }
  return sock_address(sk, peer != 0, static_cast<uint8_t*>(buf));
}

uint16_t sk_family(const sock* sk) { return sk->family; }
uint16_t sk_inet_sport(const sock* sk) { return sk->sport; }
// Remote port and addresses read as zero until the socket is connected.
uint16_t sk_dport(const sock* sk) { return sk->connected ? sk->dport : 0; }
uint32_t sk_daddr(const sock* sk) {
  uint32_t v = 0;
  if (sk->connected) std::memcpy(&v, sk->daddr, 4);
  return v;
}
void sk_v6_daddr(const sock* sk, uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (sk->connected) std::memcpy(out, sk->daddr, 16);
}
sock* sk_unix_peer(const sock* sk) { return sk->peer; }
uint32_t sk_ack_backlog(const sock* sk) { return sk->ack_backlog; }
uint32_t sk_max_ack_backlog(const sock* sk) { return sk->max_ack_backlog; }

namespace sim {

// Deques keep their elements in place as they grow at the end. The objects hold plain pointers to
// each other, which a growing vector would leave dangling.
struct net::store {
  std::deque<sock> socks;
  std::deque<socket> sockets;
  std::deque<file> files;
  std::deque<file_fs> ffs;
  std::deque<inode_fs> ifs;
  super_block sockfs;
  unsigned long next_ino = 9000;
};

net::net() : s_(std::make_unique<store>()) {
  s_->sockfs.s_magic = 0x534f434b;  // sockfs
  s_->sockfs.s_dev = MKDEV(0, 8);
}
// Defined here because destroying the unique_ptr needs the complete store type. Files made by this
// net end with it.
net::~net() = default;

file* net::make(const socket_def& def) {
  socket& so = s_->sockets.emplace_back();
  so.getname_fails = def.getname_fails;
  so.peer_getname_fails = def.peer_getname_fails;
  // Without a sock, so.sk stays null and socket_getname answers -ENOTCONN for both ends.
  if (def.has_sk) {
    sock& sk = s_->socks.emplace_back();
    sk.family = def.family;
    std::memcpy(sk.saddr, def.local.addr.data(), 16);
    sk.sport = to_net(def.local.port);
    sk.connected = def.connected;
    if (def.connected) {
      std::memcpy(sk.daddr, def.remote.addr.data(), 16);
      sk.dport = to_net(def.remote.port);
    }
    sk.name = def.name;
    sk.ack_backlog = def.ack_backlog;
    sk.max_ack_backlog = def.max_ack_backlog;
    so.sk = &sk;
  }
  inode_fs& ifs = s_->ifs.emplace_back();
  // Numbers start at 9000 and rise by one, so each file of this net has its own inode number.
  ifs.i_ino = s_->next_ino++;
  ifs.i_mode = abi::S_IFSOCK_ | 0777;
  ifs.i_sb = &s_->sockfs;
  file& f = s_->files.emplace_back();
  f.node.rdev = 0;
  f.node.fs = &ifs;
  // Points into the file itself, so the object must not be copied or moved afterwards.
  f.f_inode = &f.node;
  f.f_op = nullptr;
  f.flags = 0;
  f.refs = 1;
  f.fs = &s_->ffs.emplace_back();
  f.sock = &so;
  so.f = &f;
  return &f;
}

// A file that is null or has no sock counts as no peer, so the other end's peer becomes null.
void net::pair(file* a, file* b) {
  sock* x = sk_of(a);
  sock* y = sk_of(b);
  if (x) x->peer = y;
  if (y) y->peer = x;
}

sock* net::sk_of(const file* f) { return f && f->sock ? f->sock->sk : nullptr; }

}  // namespace sim

ZERKA_TARGET_END
