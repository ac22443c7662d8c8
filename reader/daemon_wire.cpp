// Sending and receiving the daemon's messages (reader/daemon_wire.h): whole
// messages over a stream socket, descriptors as SCM_RIGHTS, every header
// checked before its payload is read.
#include "reader/daemon_wire.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace reader::wire {

namespace {
constexpr int MAX_FDS = 4;

// Keeps the descriptors a control message carried: up to maxfds into fds,
// the rest closed.
void take_fds(msghdr* m, int* fds, int maxfds, int* nfds) {
  for (cmsghdr* c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t k = 0; k < n; ++k) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
      if (fds && nfds && *nfds < maxfds)
        fds[(*nfds)++] = fd;
      else
        close(fd);
    }
  }
}

// Reads exactly n bytes (gathering descriptors on the way). 0, -ECONNRESET
// at an end before the first byte, -EPROTO at an end after it, else -errno.
int read_all(int sock, void* dst, size_t n, int* fds, int maxfds, int* nfds) {
  size_t got = 0;
  while (got < n) {
    iovec iov{static_cast<char*>(dst) + got, n - got};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * MAX_FDS)];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    const ssize_t r = recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -errno;
    take_fds(&m, fds, maxfds, nfds);
    // Descriptors cut for want of room were closed by the kernel: the
    // message cannot be the one sent.
    if (m.msg_flags & MSG_CTRUNC) return -EPROTO;
    if (r == 0) return got == 0 ? -ECONNRESET : -EPROTO;
    got += static_cast<size_t>(r);
  }
  return 0;
}
}  // namespace

int send_msg(int sock, uint16_t type, uint16_t device, const void* a, size_t na, const void* b, size_t nb,
             const int* fds, int nfds) {
  if (na + nb > max_payload(type) || nfds < 0 || nfds > MAX_FDS) return -EINVAL;
  header h{MAGIC, type, device, static_cast<uint32_t>(na + nb), 0};
  iovec iov[3] = {{&h, sizeof h}, {const_cast<void*>(a), na}, {const_cast<void*>(b), nb}};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * MAX_FDS)] = {};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = 3;
  if (nfds > 0) {
    m.msg_control = ctl;
    m.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<size_t>(nfds));
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(nfds));
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<size_t>(nfds));
  }
  size_t left = sizeof h + na + nb;
  while (left > 0) {
    const ssize_t r = sendmsg(sock, &m, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -errno;
    left -= static_cast<size_t>(r);
    // The descriptors went with the first bytes; what is left goes plain.
    m.msg_control = nullptr;
    m.msg_controllen = 0;
    size_t skip = static_cast<size_t>(r);
    while (m.msg_iovlen > 0 && skip >= m.msg_iov[0].iov_len) {
      skip -= m.msg_iov[0].iov_len;
      ++m.msg_iov;
      --m.msg_iovlen;
    }
    if (m.msg_iovlen > 0) {
      m.msg_iov[0].iov_base = static_cast<char*>(m.msg_iov[0].iov_base) + skip;
      m.msg_iov[0].iov_len -= skip;
    }
  }
  return 0;
}

int recv_msg(int sock, unsigned allowed, header* h, std::vector<uint8_t>* payload, int* fds, int maxfds, int* nfds) {
  if (nfds) *nfds = 0;
  if (int r = read_all(sock, h, sizeof *h, fds, maxfds, nfds)) return r;
  if (h->magic != MAGIC || h->type >= 16 || !(allowed & (1u << h->type)) || h->length > max_payload(h->type))
    return -EPROTO;
  payload->resize(h->length);
  if (h->length == 0) return 0;
  const int r = read_all(sock, payload->data(), h->length, fds, maxfds, nfds);
  return r == -ECONNRESET ? -EPROTO : r;
}

}  // namespace reader::wire
