// The dynamic snapshot length: the consumer's snaplen, raised for one payload
// when the socket's ports or the payload's first bytes show traffic whose
// interesting part is longer (full-capture ports, statsd, DNS, MySQL,
// PostgreSQL, MongoDB, HTTP). It never lowers the snaplen.
#include "capture/snaplen.h"

#include <cstring>

#include "kernel/abi.h"
#include "kernel/net.h"
#include "kernel/target.h"
#include "module/module.h"
#include "schema/event_codes.h"

ZERKA_TARGET_BEGIN

// The first four characters of the HTTP request methods and of a response,
// each read as a little-endian 32-bit number. Written once at load, read
// only afterwards.
uint32_t g_http_options_intval;
uint32_t g_http_get_intval;
uint32_t g_http_head_intval;
uint32_t g_http_post_intval;
uint32_t g_http_put_intval;
uint32_t g_http_delete_intval;
uint32_t g_http_trace_intval;
uint32_t g_http_connect_intval;
uint32_t g_http_resp_intval;

namespace {

uint32_t le32(const char* four) {
  const auto* b = reinterpret_cast<const uint8_t*>(four);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

constexpr uint32_t SNAPLEN_EXTENDED = 2000;
constexpr uint32_t SNAPLEN_DNS = 512;
constexpr uint16_t PORT_DNS = 53;
constexpr uint16_t PORT_MYSQL = 3306;
constexpr uint16_t PORT_POSTGRES = 5432;
constexpr uint16_t PORT_MONGODB = 27017;

uint16_t ntoh16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// The port of the socket address at user address uaddr (16 bytes read for
// IPv4, 28 for IPv6), or 0 when it cannot be read.
uint16_t user_addr_port(uint64_t uaddr, bool v6) {
  uint8_t sa[sizeof(abi::sockaddr_in6)];
  const size_t n = v6 ? sizeof(abi::sockaddr_in6) : sizeof(abi::sockaddr_in);
  if (ppm_copy_from_user(sa, uaddr, n) != 0) return 0;
  uint16_t port;
  std::memcpy(&port, sa + 2, 2);
  return ntoh16(port);
}

// The local and remote ports of the socket, for the event being written.
void socket_ports(const filler_args* args, const sock* sk, uint16_t* sport, uint16_t* dport) {
  const uint16_t family = sk_family(sk);
  if (family != abi::AF_INET_ && family != abi::AF_INET6_) return;
  const bool v6 = family == abi::AF_INET6_;
  *sport = ntoh16(sk_inet_sport(sk));
  *dport = ntoh16(sk_dport(sk));
  switch (args->evt_type) {
    case EVT_SENDTO_X:
    case EVT_RECVFROM_X:
      if (*dport == 0 && args->sc_args[4] != 0) *dport = user_addr_port(args->sc_args[4], v6);
      break;
    case EVT_SENDMSG_X:
    case EVT_RECVMSG_X: {
      abi::user_msghdr h;
      if (ppm_copy_from_user(&h, args->sc_args[1], sizeof h) != 0) break;
      if (*dport == 0 && h.msg_name != 0) *dport = user_addr_port(h.msg_name, v6);
      break;
    }
    default:
      break;
  }
}

uint32_t raise_to(uint32_t snaplen, uint32_t n) { return n > snaplen ? n : snaplen; }

// Steps from the ports and the lookahead, once the ports are known.
uint32_t by_traffic(const capture_consumer* c, uint32_t snaplen, uint16_t sport, uint16_t dport, const uint8_t* buf,
                    uint32_t len) {
  const uint16_t range_end = c->fullcapture_port_range_end.load(std::memory_order_relaxed);
  if (range_end != 0) {
    const uint16_t range_start = c->fullcapture_port_range_start.load(std::memory_order_relaxed);
    if ((sport >= range_start && sport <= range_end) || (dport >= range_start && dport <= range_end))
      return raise_to(snaplen, SNAPLEN_FULLCAPTURE);
  }
  if (dport == c->statsd_port.load(std::memory_order_relaxed)) return raise_to(snaplen, SNAPLEN_EXTENDED);
  if (dport == PORT_DNS) return raise_to(snaplen, SNAPLEN_DNS);

  if ((sport == PORT_MYSQL || dport == PORT_MYSQL) && len > 4) {
    if (buf[0] == 3 || buf[1] == 3 || buf[2] == 3 || buf[3] == 3 || buf[4] == 3 || (buf[2] == 0 && buf[3] == 0))
      return raise_to(snaplen, SNAPLEN_EXTENDED);
    return snaplen;
  }
  if ((sport == PORT_POSTGRES || dport == PORT_POSTGRES) && len > 6) {
    if (((buf[0] == 'P' || buf[0] == 'Q') && buf[1] == 0) || (buf[4] == 0 && buf[5] == 3 && buf[6] == 0) ||
        (buf[0] == 'E' && buf[1] == 0))
      return raise_to(snaplen, SNAPLEN_EXTENDED);
    return snaplen;
  }
  if (sport == PORT_MONGODB || dport == PORT_MONGODB) return raise_to(snaplen, SNAPLEN_EXTENDED);
  if (len >= 16) {
    int32_t op;
    std::memcpy(&op, buf + 12, 4);  // little-endian target
    if (op == 1 || (op >= 2001 && op <= 2007)) return raise_to(snaplen, SNAPLEN_EXTENDED);
  }
  if (len <= 4) return snaplen;

  uint32_t head;
  std::memcpy(&head, buf, 4);
  if (head == g_http_get_intval || head == g_http_post_intval || head == g_http_put_intval ||
      head == g_http_delete_intval || head == g_http_trace_intval || head == g_http_connect_intval ||
      head == g_http_options_intval || head == g_http_head_intval)
    return raise_to(snaplen, SNAPLEN_EXTENDED);
  if (head == g_http_resp_intval && buf[4] == '/') return raise_to(snaplen, SNAPLEN_EXTENDED);
  return snaplen;
}

}  // namespace

int dpi_lookahead_init() {
  g_http_options_intval = le32("OPTI");
  g_http_get_intval = le32("GET ");
  g_http_head_intval = le32("HEAD");
  g_http_post_intval = le32("POST");
  g_http_put_intval = le32("PUT ");
  g_http_delete_intval = le32("DELE");
  g_http_trace_intval = le32("TRAC");
  g_http_connect_intval = le32("CONN");
  g_http_resp_intval = le32("HTTP");
  return 0;
}

uint32_t compute_snaplen_dynamic(filler_args* args, const uint8_t* head, uint32_t head_len) {
  const capture_consumer* c = args->rec_consumer;
  const uint32_t snaplen = c->snaplen.load(std::memory_order_relaxed);
  if (args->snaplen_fd == -1) return snaplen;
  int err = 0;
  socket* s = sockfd_lookup(args->snaplen_fd, &err);
  if (!s) return snaplen;
  uint32_t res = snaplen;
  if (const sock* sk = socket_sk(s)) {
    uint16_t sport = 0, dport = 0;
    socket_ports(args, sk, &sport, &dport);
    res = by_traffic(c, snaplen, sport, dport, head, head_len);
  }
  fput(socket_file(s));
  return res;
}

ZERKA_TARGET_END
