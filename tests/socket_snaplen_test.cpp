// The dynamic snapshot length: how many payload bytes each socket payload
// keeps, by the consumer's settings, the socket's ports (or the address the
// call names) and the payload's first bytes; and that the data fillers
// consult it for the descriptor of the call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/fillers.h"
#include "capture/snaplen.h"
#include "kernel/abi_aarch64.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/net.h"
#include "kernel/sim/task.h"
#include "module/consumer.h"
#include "module/module.h"
#include "schema/event_codes.h"
#include "tests/support/proc_harness.h"

namespace {

// ADDR is where the tests place socket addresses and message headers, BUF where they place
// payload. Nothing is ever written at HOLE, and the cases that name it rely on a read there
// failing.
constexpr uint64_t ADDR = 0x10000;
constexpr uint64_t BUF = 0x200000;
constexpr uint64_t HOLE = 0x7000000;

// Swaps the two bytes whatever the host, so it gives network order on a little-endian one: 53 is
// 0x0035, becomes 0x3500, and lies in memory as 00 35.
uint16_t net16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// What the consumer asked for.
struct settings {
  // The case tables fill these fields by position, so their order matters: {true, 80, 0, 0, 0}
  // sets the statsd port to 0. A row that leaves fields out gets the defaults, where a range end
  // of 0 keeps full capture off.
  bool dynamic = true;
  uint32_t snaplen = 80;
  uint16_t range_start = 0, range_end = 0;
  uint16_t statsd = 8125;
};

// The socket at descriptor 3.
struct sock_case {
  uint16_t family = abi::AF_INET_;  // 0: a regular file, not a socket
  // A remote port of 0 means the socket is never connected. The cases that take the port from the
  // call's address depend on that.
  uint16_t lport = 40000, rport = 0;
  bool has_sk = true;
};

// Holds one task, one consumer and the socket at descriptor 3. Each case first calls configure and
// socket_at3, then asks compute_snaplen directly through snaplen_of or runs a whole filler. The
// consumer and descriptor 3 keep their state within a test, so a case that skips a step inherits
// what the last one left.
class DynamicSnaplen : public pt::proc_test {
 protected:
  sim::net net;
  sim::vfs fs;
  task_struct* app = nullptr;
  capture_consumer consumer{};

  void SetUp() override {
    proc_test::SetUp();
    // The HTTP prefix values that the last test checks are read after this call, so it comes
    // before any payload is examined. If it fails, the test body does not run.
    ASSERT_EQ(dpi_lookahead_init(), 0);
    app = sim::create_task(100, 100, "app");
    objs.setup_process(app, sim::process_def{});
  }
  // Writes all five settings on each call, so none from an earlier case survives; configure({})
  // restores the defaults.
  void configure(const settings& s) {
    consumer.do_dynamic_snaplen = s.dynamic;
    consumer.snaplen = s.snaplen;
    consumer.fullcapture_port_range_start = s.range_start;
    consumer.fullcapture_port_range_end = s.range_end;
    consumer.statsd_port = s.statsd;
  }
  void socket_at3(const sock_case& c) {
    // Descriptor 3 is freed first because every case installs its own file or socket at that
    // number.
    sim::close_fd(app->files, 3);
    if (c.family == 0) {
      sim::fd_install(app->files, 3, fs.open("/var/log/app.log"));
      return;
    }
    sim::socket_def d;
    d.family = c.family;
    d.has_sk = c.has_sk;
    // A UNIX socket also gets the IPv4 text and lport here. The UNIX cases still expect its ports
    // to count as 0: with lport 40000, the range 0 to 10 must match.
    d.local = sim::ip(c.family == abi::AF_INET6_ ? "fd00::2" : "10.0.0.2", c.lport);
    if (c.rport) {
      d.connected = true;
      d.remote = sim::ip(c.family == abi::AF_INET6_ ? "fd00::1" : "10.0.0.1", c.rport);
    }
    sim::fd_install(app->files, 3, net.make(d));
  }
  // compute_snaplen for event type on descriptor fd with the lookahead
  // head, system-call arguments args.
  uint32_t snaplen_of(uint32_t type, int32_t fd, const std::string& head, std::vector<uint64_t> args = {}) {
    filler_args a{};
    a.rec_consumer = &consumer;
    a.evt_type = type;
    a.snaplen_fd = fd;
    // Arguments beyond SYSCALL_ARGS are dropped, and those not given stay 0 from the initializer
    // above.
    for (size_t k = 0; k < args.size() && k < abi::SYSCALL_ARGS; ++k) a.sc_args[k] = args[k];
    // The guard lives until the return, so compute_snaplen runs as app, whose descriptors and
    // memory hold the case.
    sim::run_as guard(app, 1);
    // The length is passed explicitly, so zero bytes inside head count as data and a short head is
    // seen as short.
    return compute_snaplen(&a, reinterpret_cast<const uint8_t*>(head.data()), static_cast<uint32_t>(head.size()));
  }
  // Writes a socket address at the given place in app's memory and returns that place, ready for
  // use as an argument. Only family and port are set; the host address stays zero.
  uint64_t sockaddr_port(uint16_t family, uint16_t port, uint64_t at) {
    if (family == abi::AF_INET6_) {
      abi::sockaddr_in6 a{};
      a.sin6_family = family;
      a.sin6_port = net16(port);
      app->mm_space->write_struct(at, a);
    } else {
      abi::sockaddr_in a{};
      a.sin_family = family;
      a.sin_port = net16(port);
      app->mm_space->write_struct(at, a);
    }
    return at;
  }
};

std::string head16(const std::string& start) {
  std::string s = start;
  // Pads with a byte that is neither 0 nor 3, so the filling cannot satisfy the MySQL or
  // PostgreSQL tests by itself. A longer start would be cut to 16.
  s.resize(16, 'x');
  return s;
}
std::string with_opcode(int32_t op) {
  std::string s(16, 'z');
  // The opcode takes bytes 12 to 15 in host order: 2004 is 0x7d4, stored as d4 07 00 00 on a
  // little-endian host. The z bytes before it match no HTTP prefix.
  std::memcpy(s.data() + 12, &op, 4);
  return s;
}
// Matches none of the payload tests, so a raised length in a case that uses it must come from the
// ports or the settings.
const std::string PLAIN = head16("just some bytes");

TEST_F(DynamicSnaplen, PortsPrefixesAndSettings) {
  // The shorter names carry their trailing space, and the loop below adds a slash, so "GET "
  // becomes "GET /" followed by padding.
  const std::string http_methods[] = {"GET ", "POST", "PUT ", "DELETE", "TRACE", "CONNECT", "OPTIONS", "HEAD "};
  struct tcase {
    const char* what;
    settings set;
    sock_case sock;
    std::string head;
    uint32_t want;
  } cases[] = {
      {"dynamic off: snaplen whatever the port", {false}, {abi::AF_INET_, 40000, 53}, PLAIN, 80},
      {"not a socket", {}, {0}, head16("GET /"), 80},
      {"a socket without its protocol part", {}, {abi::AF_INET_, 40000, 53, false}, PLAIN, 80},
      {"DNS: remote port 53", {}, {abi::AF_INET_, 40000, 53}, PLAIN, 512},
      {"DNS never lowers a larger snaplen", {true, 1000}, {abi::AF_INET_, 40000, 53}, PLAIN, 1000},
      {"DNS is the remote port only", {}, {abi::AF_INET_, 53, 40000}, PLAIN, 80},
      {"DNS over IPv6", {}, {abi::AF_INET6_, 40000, 53}, PLAIN, 512},
      {"full capture: local port in range", {true, 80, 1000, 2000}, {abi::AF_INET_, 1500, 9999}, PLAIN, 16000},
      {"full capture: local port on the lower bound", {true, 80, 1000, 2000}, {abi::AF_INET_, 1000, 9999}, PLAIN,
       16000},
      {"full capture: local port on the upper bound", {true, 80, 1000, 2000}, {abi::AF_INET_, 2000, 9999}, PLAIN,
       16000},
      {"full capture: remote port on the lower bound", {true, 80, 1000, 2000}, {abi::AF_INET_, 40000, 1000}, PLAIN,
       16000},
      {"full capture: remote port on the upper bound", {true, 80, 1000, 2000}, {abi::AF_INET_, 40000, 2000}, PLAIN,
       16000},
      {"full capture: outside the range", {true, 80, 1000, 2000}, {abi::AF_INET_, 40000, 2001}, PLAIN, 80},
      {"full capture: range end 0 turns it off", {true, 80, 1000, 0}, {abi::AF_INET_, 1500, 9999}, PLAIN, 80},
      {"full capture from 0 takes UNIX sockets", {true, 80, 0, 10}, {abi::AF_UNIX_}, PLAIN, 16000},
      {"statsd port", {}, {abi::AF_INET_, 40000, 8125}, PLAIN, 2000},
      {"statsd port 0 takes UNIX sockets", {true, 80, 0, 0, 0}, {abi::AF_UNIX_}, PLAIN, 2000},
      {"statsd port 0 takes unconnected sockets", {true, 80, 0, 0, 0}, {abi::AF_INET_, 40000, 0}, PLAIN, 2000},
      {"statsd port 0 leaves connected sockets", {true, 80, 0, 0, 0}, {abi::AF_INET_, 40000, 9999}, PLAIN, 80},
      {"HTTP response", {}, {abi::AF_INET_, 8080, 40000}, head16("HTTP/1.1 200 OK"), 2000},
      {"HTTPS is no response", {}, {abi::AF_INET_, 8080, 40000}, head16("HTTPS"), 80},
      {"HTTP without the slash", {}, {abi::AF_INET_, 8080, 40000}, head16("HTTP 1.1"), 80},
      {"a lower-case method", {}, {abi::AF_INET_, 40000, 8080}, head16("get /"), 80},
      {"MongoDB opcode 2004", {}, {abi::AF_INET_, 40000, 8080}, with_opcode(2004), 2000},
      {"MongoDB opcode 1", {}, {abi::AF_INET_, 40000, 8080}, with_opcode(1), 2000},
      {"MongoDB opcode 2001", {}, {abi::AF_INET_, 40000, 8080}, with_opcode(2001), 2000},
      {"MongoDB opcode 2007", {}, {abi::AF_INET_, 40000, 8080}, with_opcode(2007), 2000},
      {"opcode 2008", {}, {abi::AF_INET_, 40000, 8080}, with_opcode(2008), 80},
      {"opcode 2000", {}, {abi::AF_INET_, 40000, 8080}, with_opcode(2000), 80},
      {"MongoDB port", {}, {abi::AF_INET_, 40000, 27017}, PLAIN, 2000},
      {"MySQL: a 3 among bytes 0 to 4", {}, {abi::AF_INET_, 40000, 3306}, head16("ab\x03zzz"), 2000},
      {"MySQL: bytes 2 and 3 zero", {}, {abi::AF_INET_, 3306, 40000}, head16(std::string("\x01\x00\x00\x00\x01", 5)),
       2000},
      // A packet of 64 KiB or more: its length's third byte is set, only the
      // command byte says query.
      {"MySQL: a query of 64 KiB, by its fifth byte", {}, {abi::AF_INET_, 40000, 3306},
       head16(std::string("\x00\x00\x01\x00\x03", 5)), 2000},
      {"MySQL: neither ends the search, HTTP included", {}, {abi::AF_INET_, 40000, 3306}, head16("GET /index"), 80},
      {"PostgreSQL: Q then 0", {}, {abi::AF_INET_, 40000, 5432}, head16(std::string("Q\0zz", 4)), 2000},
      {"PostgreSQL: P then 0", {}, {abi::AF_INET_, 40000, 5432}, head16(std::string("P\0zz", 4)), 2000},
      {"PostgreSQL: E then 0", {}, {abi::AF_INET_, 5432, 40000}, head16(std::string("E\0zz", 4)), 2000},
      {"PostgreSQL: startup 0 3 0", {}, {abi::AF_INET_, 40000, 5432},
       head16(std::string("\0\0\0\x08\0\x03\0", 7)), 2000},
      {"PostgreSQL: neither ends the search", {}, {abi::AF_INET_, 40000, 5432}, head16("GET /index"), 80},
  };
  // The array is copied to a vector so that a row for each HTTP method can be appended.
  std::vector<tcase> all(std::begin(cases), std::end(cases));
  for (const std::string& m : http_methods)
    all.push_back({"HTTP request method", {}, {abi::AF_INET_, 40000, 8080}, head16(m + "/"), 2000});
  for (const tcase& c : all) {
    // The method rows share one description, so the first bytes of the head tell them apart in a
    // failure.
    SCOPED_TRACE(std::string(c.what) + " [" + c.head.substr(0, 8) + "]");
    configure(c.set);
    socket_at3(c.sock);
    // A write event carries no socket address, so the ports can come only from the socket itself.
    EXPECT_EQ(snaplen_of(EVT_WRITE_X, 3, c.head), c.want);
  }
  // Descriptor 3 still holds the last row's socket, for which this payload would give 2000. With
  // -1 the answer is the plain snaplen, so the payload test is not reached without a socket.
  configure({});
  EXPECT_EQ(snaplen_of(EVT_WRITE_X, -1, head16("GET /")), 80u) << "descriptor -1 is never looked up";
}

// Lookaheads of the gathered form are as long as the data: the protocol
// tests that need more bytes than there are let the later ones run.
TEST_F(DynamicSnaplen, ShortLookaheads) {
  // Length decides which test applies. "GET /x" on port 5432 has 6 bytes, too few for the
  // PostgreSQL test, so the HTTP test runs and gives 2000; the 16-byte GET on that port in the
  // test above gives 80. In the opcode row the byte cut off is a zero, so only the length can
  // cause the miss.
  struct tcase {
    const char* what;
    uint16_t rport;
    std::string head;
    uint32_t want;
  } cases[] = {
      {"MySQL, 5 bytes, bytes 2 and 3 zero", 3306, std::string("\x01\x00\x00\x00\x01", 5), 2000},
      {"MySQL, 5 bytes, no 3 and byte 2 set", 3306, std::string("\x01\x00\x05\x00\x01", 5), 80},
      {"MySQL, 4 bytes", 3306, std::string("\x03\x00\x00\x00", 4), 80},
      {"PostgreSQL, 6 bytes, then HTTP", 5432, "GET /x", 2000},
      {"PostgreSQL, 7 bytes", 5432, std::string("Q\0zzzzz", 7), 2000},
      {"HTTP needs more than 4 bytes", 8080, "GET ", 80},
      {"HTTP in 5 bytes", 8080, "GET /", 2000},
      {"the opcode needs 16 bytes", 8080, with_opcode(2004).substr(0, 15) + "", 80},
  };
  configure({});
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    // The local port is 40000 throughout, which no rule here matches, so the remote port alone
    // selects the protocol.
    socket_at3({abi::AF_INET_, 40000, c.rport});
    EXPECT_EQ(snaplen_of(EVT_WRITEV_X, 3, c.head), c.want);
  }
}

// The remote port of an unconnected socket comes from the call's address
// for sendto, recvfrom, sendmsg and recvmsg only.
TEST_F(DynamicSnaplen, AddressArgumentsGiveThePort) {
  configure({});
  const uint64_t to53 = sockaddr_port(abi::AF_INET_, 53, ADDR);
  const uint64_t to53v6 = sockaddr_port(abi::AF_INET6_, 53, ADDR + 0x1000);
  abi::user_msghdr h{};
  h.msg_name = to53;
  h.msg_namelen = 0;  // the length plays no part
  app->mm_space->write_struct(ADDR + 0x2000, h);
  // The header is reused with only its name changed. The second copy can be read itself but points
  // to an address that cannot, so the two reads fail separately.
  h.msg_name = HOLE;
  app->mm_space->write_struct(ADDR + 0x3000, h);
  // Names port 53 just as the sendmsg header does, so the sendmmsg row differs by its event type
  // and not by lacking an address.
  abi::mmsghdr m{};
  m.msg_hdr.msg_name = to53;
  app->mm_space->write_struct(ADDR + 0x4000, m);
  // An IPv4 address in the last 16 bytes before unmapped memory: only 16
  // bytes may be read for it.
  const uint64_t edge = sockaddr_port(abi::AF_INET_, 53, ADDR + 0x6000 - 16);
  // The edge address starts at 0x15ff0 and its 16 bytes end just below 0x16000; reading the 28
  // bytes of an IPv6 address would run past that. In the rows, args follow system-call order, so
  // the address is the fifth argument of sendto and recvfrom, and the header the second of sendmsg
  // and recvmsg.
  struct tcase {
    const char* what;
    uint16_t family, rport;
    uint32_t type;
    std::vector<uint64_t> args;
    uint32_t want;
  } cases[] = {
      {"sendto port 53", abi::AF_INET_, 0, EVT_SENDTO_X, {3, BUF, 100, 0, to53, 16}, 512},
      {"recvfrom port 53", abi::AF_INET_, 0, EVT_RECVFROM_X, {3, BUF, 100, 0, to53, 0}, 512},
      {"sendto port 53 over IPv6", abi::AF_INET6_, 0, EVT_SENDTO_X, {3, BUF, 100, 0, to53v6, 28}, 512},
      {"sendto a connected socket keeps its own port", abi::AF_INET_, 9999, EVT_SENDTO_X,
       {3, BUF, 100, 0, to53, 16}, 80},
      {"sendto port 53 with the address at the end of memory", abi::AF_INET_, 0, EVT_SENDTO_X,
       {3, BUF, 100, 0, edge, 16}, 512},
      {"sendto without an address", abi::AF_INET_, 0, EVT_SENDTO_X, {3, BUF, 100, 0, 0, 0}, 80},
      {"sendto with an unreadable address", abi::AF_INET_, 0, EVT_SENDTO_X, {3, BUF, 100, 0, HOLE, 16}, 80},
      {"sendmsg naming port 53", abi::AF_INET_, 0, EVT_SENDMSG_X, {3, ADDR + 0x2000}, 512},
      {"recvmsg naming port 53", abi::AF_INET_, 0, EVT_RECVMSG_X, {3, ADDR + 0x2000}, 512},
      {"sendmsg with an unreadable name", abi::AF_INET_, 0, EVT_SENDMSG_X, {3, ADDR + 0x3000}, 80},
      {"sendmsg with an unreadable header", abi::AF_INET_, 0, EVT_SENDMSG_X, {3, HOLE}, 80},
      {"sendmmsg is not among them", abi::AF_INET_, 0, EVT_SENDMMSG_X, {3, ADDR + 0x4000, 1}, 80},
      {"write is not among them", abi::AF_INET_, 0, EVT_WRITE_X, {3, BUF, 100, 0, to53, 16}, 80},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    socket_at3({c.family, 40000, c.rport});
    // PLAIN rules out the payload tests, so 512 means port 53 was found and 80 means no port rule
    // matched.
    EXPECT_EQ(snaplen_of(c.type, 3, PLAIN, c.args), c.want);
  }
}

// End to end through the fillers: the payload written is min(its length,
// the snapshot length), for the descriptor of the call.
TEST_F(DynamicSnaplen, FillersCutTheirPayloads) {
  configure({});
  std::string request = "GET /index.html HTTP/1.1\r\nHost: example\r\n";
  // The request text is 41 bytes long, so everything from offset 100 on is h. Payloads taken from
  // there have no HTTP prefix, and only a port can raise their length.
  request.resize(3000, 'h');
  app->mm_space->write(BUF, request.data(), request.size());
  const uint64_t to53 = sockaddr_port(abi::AF_INET_, 53, ADDR);
  const abi::iovec v{BUF + 100, 2000};
  app->mm_space->write_struct(ADDR + 0x1000, v);
  abi::mmsghdr m{};
  m.msg_hdr.msg_name = to53;
  m.msg_hdr.msg_namelen = 16;
  m.msg_hdr.msg_iov = ADDR + 0x1000;
  m.msg_hdr.msg_iovlen = 1;
  // For sendmmsg the return value counts messages, so the row's result is 1 and the byte count of
  // the message stands here.
  m.msg_len = 2000;
  app->mm_space->write_struct(ADDR + 0x2000, m);
  // res is the system call's return value. The recvfrom row returns 2900 although 3000 was asked
  // for, because its buffer begins 100 bytes into the 3000 written.
  struct tcase {
    const char* what;
    filler_fn fn;
    uint32_t type;
    uint16_t rport;
    std::vector<uint64_t> args;
    int64_t res;
    uint32_t want;
  } cases[] = {
      {"write of an HTTP request", f_sys_write_x, EVT_WRITE_X, 8080, {3, BUF, 3000}, 3000, 2000},
      {"sendto of an HTTP request", f_sys_sendto_x, EVT_SENDTO_X, 8080, {3, BUF, 3000, 0, 0, 0}, 3000, 2000},
      {"recvfrom from port 53", f_sys_recvfrom_x, EVT_RECVFROM_X, 53, {3, BUF + 100, 3000, 0, 0, 0}, 2900, 512},
      {"sendmmsg to port 53 keeps snaplen", f_sys_sendmmsg_x, EVT_SENDMMSG_X, 0, {3, ADDR + 0x2000, 1}, 1, 80},
      {"a short payload is written whole", f_sys_write_x, EVT_WRITE_X, 9999, {3, BUF + 2990, 10}, 10, 10},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    socket_at3({abi::AF_INET_, 40000, c.rport});
    regs = abi::pt_regs{};
    // On AArch64 register 0 carries the return value, which the fillers get through sc_regs. The
    // registers are cleared before each case.
    regs.regs[0] = static_cast<uint64_t>(c.res);
    const pt::record x = run(c.fn, c.type, app, [&](filler_args& a) {
      a.sc_regs = &regs;
      a.rec_consumer = &consumer;
      // Starts as no descriptor, for which the plain snaplen of 80 would apply. The 2000 and 512
      // rows therefore pass only if the filler itself sets it from the call's first argument.
      a.snaplen_fd = -1;
      // Unlike snaplen_of, this loop has no upper bound; the rows have at most six arguments.
      for (size_t k = 0; k < c.args.size(); ++k) a.sc_args[k] = c.args[k];
    });
    // Stops the test before the data parameter of a record that was not filled is looked up.
    ASSERT_EQ(x.result, FILL_OK);
    EXPECT_EQ(x["data"].len, c.want);
  }
}

// A prefix is four characters with the first in the lowest byte: "GET " is 47 45 54 20, hence
// 0x20544547. Longer names are represented by their first four, OPTI and CONN. This test does not
// use the fixture, so it calls the init function itself.
TEST(DpiLookahead, PrefixesAreTheCharactersReadLittleEndian) {
  ASSERT_EQ(dpi_lookahead_init(), 0);
  EXPECT_EQ(g_http_get_intval, 0x20544547u);
  EXPECT_EQ(g_http_resp_intval, 0x50545448u);
  EXPECT_EQ(g_http_options_intval, 0x4954504fu);
  EXPECT_EQ(g_http_connect_intval, 0x4e4e4f43u);
}

}  // namespace
