// The socket fillers on their real rows, over the simulated sockets: which
// endpoint is the source and which the destination, supplied addresses and
// their lengths, UNIX names and identities, accept queues, the message forms
// one message at a time, socket options, and the family, flag and shutdown
// conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/fillers.h"
#include "fillers/socket.h"
#include "kernel/abi_aarch64.h"
#include "kernel/sim/net.h"
#include "kernel/sim/task.h"
#include "module/consumer.h"
#include "schema/event_codes.h"
#include "tests/support/proc_harness.h"

namespace {

using pt::record;

// put() hands out pages from here upwards; 496 of them fit before BUF begins.
constexpr uint64_t ADDR = 0x10000;  // socket addresses, one page each
constexpr uint64_t BUF = 0x200000;  // data
constexpr uint64_t MSG = 0x300000;  // message headers and vectors
// No test writes here, so a pointer to it stands for user memory that cannot be read.
constexpr uint64_t HOLE = 0x7000000;

// One IPv4 or IPv6 endpoint as a tuple or address holds it: the address
// bytes, then the port in host order.
std::string ep(const sim::endpoint& e, bool v6 = false) {
  std::string s(reinterpret_cast<const char*>(e.addr.data()), v6 ? 16 : 4);
  // The low byte goes first: port 40000 is 0x9c40 and is written as 40 9c.
  s.push_back(static_cast<char>(e.port & 0xff));
  s.push_back(static_cast<char>(e.port >> 8));
  return s;
}
// The leading byte is the family, 2 for IPv4 and 10 for IPv6. An IPv4 tuple is 1 + 6 + 6 = 13
// bytes, an IPv6 one 1 + 18 + 18 = 37.
std::string tuple4(const sim::endpoint& src, const sim::endpoint& dst) { return "\x02" + ep(src) + ep(dst); }
std::string tuple6(const sim::endpoint& src, const sim::endpoint& dst) {
  return "\x0a" + ep(src, true) + ep(dst, true);
}
std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// The message count a filler hands back, caught as the recorder would.
filler_fn g_inner = nullptr;
uint64_t g_mmsg_count = 0;
// Runs in place of the filler under test and copies the count once that filler has returned. It is
// a plain function with no captures, so the real filler reaches it through g_inner, which call()
// must set first.
int catch_count(filler_args* a) {
  const int r = g_inner(a);
  g_mmsg_count = a->mmsg_count;
  return r;
}

const sim::endpoint CLIENT = sim::ip("10.0.0.2", 40000);
const sim::endpoint SERVER = sim::ip("10.0.0.1", 80);
// Belongs to neither connected pair, so a tuple that holds it must have taken it from an address
// passed to the call.
const sim::endpoint OTHER = sim::ip("192.168.1.9", 53);
const sim::endpoint CLIENT6 = sim::ip("fd00::2", 40001);
const sim::endpoint SERVER6 = sim::ip("fd00::1", 443);

// Drives one filler at a time. A test installs simulated sockets in app's descriptor table, stores
// the call's structures in user memory through put() and its sockaddr helpers, and passes the
// resulting addresses to call(), which returns the decoded record. Descriptors and memory last for
// the whole test, so later calls see what earlier steps left.
class SocketFillers : public pt::proc_test {
 protected:
  sim::net net;
  task_struct* app = nullptr;
  capture_consumer consumer{};
  uint64_t next_addr = ADDR;

  void SetUp() override {
    proc_test::SetUp();
    app = sim::create_task(100, 100, "app");
    objs.setup_process(app, sim::process_def{});
    // The payloads in these tests stay under 80 bytes, so where data comes out shorter than its
    // buffer, the call's result has cut it and not this limit.
    consumer.snaplen = 80;
    consumer.statsd_port = 8125;
  }
  sim::user_memory& mem() { return *app->mm_space; }
  // The file is returned so that a test can pair it with another or take its socket's identity.
  file* install(unsigned fd, const sim::socket_def& d) {
    file* f = net.make(d);
    sim::fd_install(app->files, fd, f);
    return f;
  }
  // A connected IPv4 TCP socket at fd 3 (client side).
  void connected4(unsigned fd = 3) {
    sim::socket_def d;
    d.local = CLIENT;
    d.remote = SERVER;
    d.connected = true;
    install(fd, d);
  }
  // A socket address in user memory; its address.
  uint64_t sockaddr4(const sim::endpoint& e) {
    abi::sockaddr_in a{};
    a.sin_family = abi::AF_INET_;
    // Network byte order on a little-endian host: port 53 is 0x0035 and becomes 0x3500, stored as
    // 00 35.
    a.sin_port = static_cast<uint16_t>((e.port >> 8) | (e.port << 8));
    std::memcpy(a.sin_addr, e.addr.data(), 4);
    return put(&a, sizeof a);
  }
  uint64_t sockaddr6(const sim::endpoint& e) {
    abi::sockaddr_in6 a{};
    a.sin6_family = abi::AF_INET6_;
    a.sin6_port = static_cast<uint16_t>((e.port >> 8) | (e.port << 8));
    std::memcpy(a.sin6_addr, e.addr.data(), 16);
    return put(&a, sizeof a);
  }
  uint64_t sockaddr_unix(const std::string& path) {
    abi::sockaddr_un a{};
    a.sun_family = abi::AF_UNIX_;
    // The copy adds no NUL. A shorter path is ended by the zeroed structure, while one of 108
    // characters fills sun_path completely, which is a case the name tests need. The address
    // length is not kept here; each test passes its own.
    std::memcpy(a.sun_path, path.data(), std::min<size_t>(path.size(), sizeof a.sun_path));
    return put(&a, sizeof a);
  }
  // Each object gets a fresh page and none is reused, so addresses from earlier calls stay valid
  // through the test. An object larger than 4096 bytes would be overwritten by the next one.
  uint64_t put(const void* p, size_t n) {
    const uint64_t at = next_addr;
    next_addr += 4096;
    mem().write(at, p, n);
    return at;
  }
  record call(filler_fn fn, uint32_t type, int64_t ret, std::vector<uint64_t> args, uint64_t mmsg_index = 0) {
    regs = abi::pt_regs{};
    // On arm64 a system call leaves its result in x0, so ret goes into register 0.
    regs.regs[0] = static_cast<uint64_t>(ret);
    g_inner = fn;
    // Cleared so that a count left by the previous call cannot pass for this one's.
    g_mmsg_count = 0;
    return run(catch_count, type, app, [&](filler_args& a) {
      a.sc_regs = &regs;
      a.rec_consumer = &consumer;
      a.mmsg_index = mmsg_index;
      a.snaplen_fd = -1;
      // Arguments past SYSCALL_ARGS are dropped, and those a test leaves out are not written here.
      for (size_t k = 0; k < args.size() && k < abi::SYSCALL_ARGS; ++k) a.sc_args[k] = args[k];
    });
  }
};

// ---------------------------------------------------------------------------
// Connection and naming.

TEST_F(SocketFillers, ConnectWritesATupleOnlyForSuccessAndInProgress) {
  // Only 0 and -EINPROGRESS may give a tuple. The row with result 1 catches a check written as
  // "not negative", and the two other errors catch one that lets every failure through.
  struct tcase {
    const char* what;
    int64_t res;
    bool tuple;
  } cases[] = {
      {"connected", 0, true},
      {"non-blocking connect under way", -abi::EINPROGRESS_, true},
      {"refused", -111, false},
      {"timed out", -110, false},
      {"a positive result", 1, false},
  };
  sim::socket_def d;
  d.local = CLIENT;  // not connected yet: the tuple's destination is the supplied address
  install(3, d);
  const uint64_t to = sockaddr4(SERVER);
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    const record x = call(f_sys_connect_x, EVT_CONNECT_X, c.res, {3, to, 16});
    ASSERT_EQ(x.result, FILL_OK);
    EXPECT_EQ(x.i("res"), c.res);
    // The source comes from the socket's local end and the destination from the passed address, as
    // the socket has no peer yet.
    EXPECT_EQ(x.raw("tuple"), c.tuple ? tuple4(CLIENT, SERVER) : "");
    EXPECT_EQ(x.i("fd"), 3);
    EXPECT_EQ(x.raw("addr"), "\x02" + ep(SERVER)) << "the address passed is written whatever the result";
  }
  // The enter event carries the same packed address, before any result exists.
  const record e = call(f_sys_connect_e, EVT_CONNECT_E, 0, {3, to, 16});
  ASSERT_EQ(e.result, FILL_OK);
  EXPECT_EQ(e.raw("addr"), "\x02" + ep(SERVER));
}

// Runs every address through bind and sendto, so both must accept and reject the same lengths. The
// upper bound is inclusive: 128 is packed, 129 is not. A length of 0xffffffff, which is -1 as a
// signed 32-bit value, must count as too long and not slip under the bound.
TEST_F(SocketFillers, SuppliedAddressesThatAreAbsentTooLongOrUnreadable) {
  connected4();
  const uint64_t to = sockaddr4(OTHER);
  struct tcase {
    const char* what;
    uint64_t addr, len;
    bool packed;
  } cases[] = {
      {"a 16-byte address", to, 16, true},
      {"the full 128 bytes", to, 128, true},
      {"129 bytes: no address", to, 129, false},
      {"a length above 32 bits' worth of sign", to, 0xffffffffull, false},
      {"length 0", to, 0, false},
      {"null pointer", 0, 16, false},
      {"unreadable", HOLE, 16, false},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    const record b = call(f_sys_socket_bind_x, EVT_BIND_X, 0, {3, c.addr, c.len});
    ASSERT_EQ(b.result, FILL_OK);
    // A rejected address leaves the parameter empty and the event still succeeds; an unreadable
    // one is treated the same way as a null one.
    EXPECT_EQ(b.raw("addr"), c.packed ? "\x02" + ep(OTHER) : "");
    EXPECT_EQ(b.i("fd"), 3);
    // sendto falls back to the socket's own tuple without an address.
    const record s = call(f_sys_sendto_x, EVT_SENDTO_X, 4, {3, BUF, 4, 0, c.addr, c.len});
    ASSERT_EQ(s.result, FILL_OK);
    EXPECT_EQ(s.raw("tuple"), c.packed ? tuple4(CLIENT, OTHER) : tuple4(CLIENT, SERVER));
  }
}

// Which endpoint is the source, for each call and state of the socket.
TEST_F(SocketFillers, TupleEndpointsOfTheDataCalls) {
  mem().write_string(BUF, "hello");
  connected4(3);
  sim::socket_def unconnected;
  unconnected.local = CLIENT;
  install(4, unconnected);
  sim::socket_def v6;
  v6.family = abi::AF_INET6_;
  v6.local = CLIENT6;
  install(5, v6);
  // Copies taken from v6c below inherit its family and both ends, so each differs from a working
  // connected socket only in the lookup that fails.
  sim::socket_def v6c = v6;
  v6c.remote = SERVER6;
  v6c.connected = true;
  install(6, v6c);
  sim::socket_def no_local = v6c;
  no_local.getname_fails = true;
  install(7, no_local);
  sim::socket_def no_peer;
  no_peer.local = CLIENT;
  no_peer.remote = SERVER;
  no_peer.connected = true;
  no_peer.peer_getname_fails = true;
  install(8, no_peer);
  sim::socket_def no_peer6 = v6c;
  no_peer6.peer_getname_fails = true;
  install(10, no_peer6);
  sim::socket_def netlink;
  netlink.family = abi::AF_NETLINK_;
  install(11, netlink);
  const uint64_t other = sockaddr4(OTHER);
  // recvfrom takes its address length by pointer, so the 16 has to lie in user memory. The
  // temporary vector lives until the end of the statement, long enough for put() to copy from it.
  const uint64_t other_len = put(std::vector<uint32_t>{16}.data(), 4);
  const uint64_t server6 = sockaddr6(SERVER6);
  const uint64_t other6 = sockaddr6(sim::ip("fd00::9", 53));
  const uint64_t other6_len = put(std::vector<uint32_t>{28}.data(), 4);
  // An endpoint is the address plus a two-byte port: 4 + 2 = 6 bytes for IPv4 and 16 + 2 = 18 for
  // IPv6.
  const std::string zero_ep4(6, '\0'), zero_ep6(18, '\0');
  struct tcase {
    const char* what;
    filler_fn fn;
    uint32_t type;
    std::vector<uint64_t> args;
    // The families differ when the peer is missing: IPv4 zeroes both ends, while IPv6 keeps the
    // local end and zeroes only the peer. For recvfrom, a connected socket's own peer wins over
    // the address buffer, and only an unconnected socket takes the sender from it.
    std::string tuple;
  } cases[] = {
      {"send on a connected socket", f_sys_send_x, EVT_SEND_X, {3, BUF, 5}, tuple4(CLIENT, SERVER)},
      {"recv on a connected socket", f_sys_recv_x, EVT_RECV_X, {3, BUF, 5}, tuple4(SERVER, CLIENT)},
      {"sendto a connected socket with an explicit destination", f_sys_sendto_x, EVT_SENDTO_X,
       {3, BUF, 5, 0, other, 16}, tuple4(CLIENT, OTHER)},
      {"recvfrom a connected socket reports its own remote end", f_sys_recvfrom_x, EVT_RECVFROM_X,
       {3, BUF, 5, 0, other, other_len}, tuple4(SERVER, CLIENT)},
      {"recvfrom an unconnected socket reports the sender", f_sys_recvfrom_x, EVT_RECVFROM_X,
       {4, BUF, 5, 0, other, other_len}, tuple4(OTHER, CLIENT)},
      {"recvfrom without an address pointer", f_sys_recvfrom_x, EVT_RECVFROM_X, {3, BUF, 5, 0, 0, other_len},
       tuple4(SERVER, CLIENT)},
      {"recvfrom without a length pointer", f_sys_recvfrom_x, EVT_RECVFROM_X, {3, BUF, 5, 0, other, 0},
       tuple4(SERVER, CLIENT)},
      {"send on an unconnected IPv4 socket: all zero", f_sys_send_x, EVT_SEND_X, {4, BUF, 5},
       "\x02" + zero_ep4 + zero_ep4},
      {"send on an unconnected IPv6 socket: the local end and a zero peer", f_sys_send_x, EVT_SEND_X, {5, BUF, 5},
       tuple6(CLIENT6, sim::endpoint{})},
      {"recv on a connected IPv6 socket", f_sys_recv_x, EVT_RECV_X, {6, BUF, 5}, tuple6(SERVER6, CLIENT6)},
      {"recvfrom a connected IPv6 socket reports its own remote end", f_sys_recvfrom_x, EVT_RECVFROM_X,
       {6, BUF, 5, 0, other6, other6_len}, tuple6(SERVER6, CLIENT6)},
      {"sendto an IPv6 destination", f_sys_sendto_x, EVT_SENDTO_X, {5, BUF, 5, 0, server6, 28},
       tuple6(CLIENT6, SERVER6)},
      {"a descriptor that is no socket", f_sys_send_x, EVT_SEND_X, {9, BUF, 5}, ""},
      {"a netlink socket has no tuple", f_sys_recv_x, EVT_RECV_X, {11, BUF, 5}, ""},
      {"the local getname fails: a zero local end", f_sys_send_x, EVT_SEND_X, {7, BUF, 5},
       tuple6(sim::endpoint{}, SERVER6)},
      {"the peer getname of IPv4 fails: all zero", f_sys_send_x, EVT_SEND_X, {8, BUF, 5},
       "\x02" + zero_ep4 + zero_ep4},
      {"the peer getname of IPv6 fails: a zero peer", f_sys_recv_x, EVT_RECV_X, {10, BUF, 5},
       tuple6(sim::endpoint{}, CLIENT6)},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    const record x = call(c.fn, c.type, 5, c.args);
    ASSERT_EQ(x.result, FILL_OK);
    EXPECT_EQ(x.raw("tuple"), c.tuple);
    // The payload is expected in every row, so a missing or zeroed tuple must not cost the event
    // its data.
    EXPECT_EQ(x.raw("data"), "hello");
  }
}

TEST_F(SocketFillers, FailedDataCallsWriteNoTuple) {
  connected4();
  // One argument list serves all four calls: the zeros after the length mean no flags and no
  // address.
  const std::pair<filler_fn, uint32_t> calls[] = {
      {f_sys_send_x, EVT_SEND_X}, {f_sys_sendto_x, EVT_SENDTO_X}, {f_sys_recv_x, EVT_RECV_X}, {f_sys_recvfrom_x, EVT_RECVFROM_X}};
  for (auto [fn, type] : calls) {
    SCOPED_TRACE(g_event_info[type].name);
    const record x = call(fn, type, -11, {3, BUF, 64, 0, 0, 0});
    ASSERT_EQ(x.result, FILL_OK);
    EXPECT_TRUE(x["tuple"].empty());
    EXPECT_EQ(x.i("res"), -11);
    // With no byte count to report, size is the 64 bytes asked for.
    EXPECT_EQ(x.u("size"), 64u);
  }
  // recvfrom whose address length cannot be read fails the event.
  const record r = call(f_sys_recvfrom_x, EVT_RECVFROM_X, 5, {3, BUF, 64, 0, sockaddr4(OTHER), HOLE});
  // A successful call reads the length through its pointer, and here a failed read ends the event
  // instead of falling back to the socket's own tuple.
  EXPECT_EQ(r.result, FILL_USER_FAULT);
}

// ---------------------------------------------------------------------------
// UNIX sockets.

TEST_F(SocketFillers, UnixNamesInAddresses) {
  const std::string p108(108, 'p');
  // One NUL and 107 letters fill the 108 bytes of sun_path. The leading NUL is dropped from the
  // result and one more letter gives way to the terminator, which leaves 106.
  const std::string abs106 = std::string(1, '\0') + std::string(107, 'a');
  struct tcase {
    const char* what;
    std::string path;
    // The length counts the two family bytes: 2 + 4 = 6 keeps "/run" of the longer path, and 2
    // alone means no name at all.
    uint32_t len;
    std::string name;
  } cases[] = {
      {"a path", "/run/app.sock", 16, "/run/app.sock"},
      {"a path of 108 characters without a NUL", p108, 110, std::string(107, 'p')},
      {"a path cut at the supplied length", "/run/app.sock", 2 + 4, "/run"},
      {"an abstract name", std::string("\0bus", 4), 6, "bus"},
      {"an abstract name of 107 characters keeps 106", abs106, 110, std::string(106, 'a')},
      {"no name", "", 2, ""},
  };
  sim::socket_def d;
  d.family = abi::AF_UNIX_;
  install(3, d);
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    const record b = call(f_sys_socket_bind_x, EVT_BIND_X, 0, {3, sockaddr_unix(c.path), c.len});
    ASSERT_EQ(b.result, FILL_OK);
    // The terminator is appended as a one-character string, because adding the literal "\0" would
    // append nothing.
    EXPECT_EQ(b.raw("addr"), "\x01" + c.name + std::string(1, '\0'));
  }
}

// A UNIX tuple is the family byte, two 8-byte socket identities and a NUL-terminated name. In
// these rows a send writes the peer's identity first and its own second, a receive its own first
// and the peer's second. The paired rows name the receiving end, so a send from the client and a
// receive on the server give identical bytes.
TEST_F(SocketFillers, UnixTuplesNameIdentitiesAndTheRightEnd) {
  sim::socket_def server, client, lone;
  server.family = client.family = lone.family = abi::AF_UNIX_;
  server.name = "/run/db.sock";
  client.name = std::string("\0cli", 4);
  file* s = install(3, server);
  file* c = install(4, client);
  sim::net::pair(s, c);
  install(5, lone);
  // Identities are the addresses of the simulated socks, which vary between runs, so they are read
  // from the files and not written as constants.
  const uint64_t ids = reinterpret_cast<uintptr_t>(sim::net::sk_of(s));
  const uint64_t idc = reinterpret_cast<uintptr_t>(sim::net::sk_of(c));
  mem().write_string(BUF, "ping");
  const uint64_t to_db = sockaddr_unix("/run/db.sock");
  // The name length is passed without a terminating NUL: 2 family bytes plus the 12 characters of
  // the path.
  const uint32_t db_name_len = 2 + 12;
  const uint64_t db_len = put(&db_name_len, 4);
  struct tcase {
    const char* what;
    filler_fn fn;
    uint32_t type;
    std::vector<uint64_t> args;
    // The lone socket has no peer, so that identity is 0 while its own is still written. Its empty
    // name may be filled from a sendto destination but not from a recvfrom sender.
    std::string tuple;
  } cases[] = {
      {"send from the client: peer to self, the peer's name", f_sys_send_x, EVT_SEND_X, {4, BUF, 4},
       "\x01" + u64(ids) + u64(idc) + "/run/db.sock" + std::string(1, '\0')},
      {"recv on the server: self to peer, its own name", f_sys_recv_x, EVT_RECV_X, {3, BUF, 4},
       "\x01" + u64(ids) + u64(idc) + "/run/db.sock" + std::string(1, '\0')},
      {"recv on the client: its abstract name", f_sys_recv_x, EVT_RECV_X, {4, BUF, 4},
       "\x01" + u64(idc) + u64(ids) + "cli" + std::string(1, '\0')},
      {"unnamed and unconnected: 17 + 1 bytes", f_sys_send_x, EVT_SEND_X, {5, BUF, 4},
       "\x01" + u64(0) + u64(reinterpret_cast<uintptr_t>(sim::net::sk_of(sim::fd_file(app->files, 5)))) +
           std::string(1, '\0')},
      {"sendto an unnamed socket takes the supplied name", f_sys_sendto_x, EVT_SENDTO_X,
       {5, BUF, 4, 0, to_db, 2 + 12},
       "\x01" + u64(0) + u64(reinterpret_cast<uintptr_t>(sim::net::sk_of(sim::fd_file(app->files, 5)))) +
           "/run/db.sock" + std::string(1, '\0')},
      {"recvfrom on an unnamed socket does not take the sender's name", f_sys_recvfrom_x, EVT_RECVFROM_X,
       {5, BUF, 4, 0, to_db, db_len},
       "\x01" + u64(reinterpret_cast<uintptr_t>(sim::net::sk_of(sim::fd_file(app->files, 5)))) + u64(0) +
           std::string(1, '\0')},
  };
  for (const tcase& k : cases) {
    SCOPED_TRACE(k.what);
    const record x = call(k.fn, k.type, 4, k.args);
    ASSERT_EQ(x.result, FILL_OK);
    EXPECT_EQ(x.raw("tuple"), k.tuple);
  }
}

TEST_F(SocketFillers, SocketpairReportsBothIdentities) {
  sim::socket_def d;
  d.family = abi::AF_UNIX_;
  file* a = install(7, d);
  file* b = install(8, d);
  sim::net::pair(a, b);
  // These must be the descriptors installed above: the filler reads the pair from user memory and
  // looks up each socket by number.
  const int32_t fds[2] = {7, 8};
  const uint64_t pair = put(fds, sizeof fds);
  const record x = call(f_sys_socketpair_x, EVT_SOCKETPAIR_X, 0, {abi::AF_UNIX_, abi::SOCK_STREAM_, 0, pair});
  ASSERT_EQ(x.result, FILL_OK);
  EXPECT_EQ(x.i("fd1"), 7);
  EXPECT_EQ(x.i("fd2"), 8);
  // The source is the socket of the first descriptor and the peer that of the second.
  EXPECT_EQ(x.u("source"), reinterpret_cast<uintptr_t>(sim::net::sk_of(a)));
  EXPECT_EQ(x.u("peer"), reinterpret_cast<uintptr_t>(sim::net::sk_of(b)));
  EXPECT_EQ(x.u("domain"), abi::AF_UNIX_);

  // The array is still readable and names two live sockets, so the -1s and zeros show that a
  // failed call does not use it.
  const record failed = call(f_sys_socketpair_x, EVT_SOCKETPAIR_X, -24, {abi::AF_UNIX_, 1, 0, pair});
  ASSERT_EQ(failed.result, FILL_OK);
  EXPECT_EQ(failed.i("fd1"), -1);
  EXPECT_EQ(failed.i("fd2"), -1);
  EXPECT_EQ(failed.u("source"), 0u);
  EXPECT_EQ(failed.u("peer"), 0u);

  // On success an unreadable array fails the event, as there are no descriptors to report.
  EXPECT_EQ(call(f_sys_socketpair_x, EVT_SOCKETPAIR_X, 0, {1, 1, 0, HOLE}).result, FILL_USER_FAULT);
  // Nothing is installed at 20 and 21. The array reads well but the lookup fails, and the result
  // is then a plain negative errno and not one of the FILL_ codes.
  const int32_t stale[2] = {20, 21};
  EXPECT_EQ(call(f_sys_socketpair_x, EVT_SOCKETPAIR_X, 0, {1, 1, 0, put(stale, sizeof stale)}).result, -EBADF);
}

// ---------------------------------------------------------------------------
// Acceptance.

TEST_F(SocketFillers, AcceptQueueFigures) {
  struct tcase {
    const char* what;
    uint32_t len, max;
    // The percentage is len * 100 / max in whole numbers: 100 / 3 gives 33, and 500 / 4 gives 125,
    // with no cap at 100. A maximum of 0 gives 0 whatever the length, since there is nothing to
    // divide by.
    uint8_t pct;
  } cases[] = {
      {"backlog 0", 0, 0, 0},
      {"backlog 0 with a connection waiting", 2, 0, 0},
      {"half full", 64, 128, 50},
      {"a third, rounded down", 1, 3, 33},
      {"over the maximum", 5, 4, 125},
  };
  // This is the accepted socket. The calls below return 4, so the tuple comes from here and the
  // queue figures from the listener at 3.
  sim::socket_def conn;
  conn.local = SERVER;
  conn.remote = CLIENT;
  conn.connected = true;
  install(4, conn);
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    // Frees descriptor 3 so that each row installs a listener with its own queue figures.
    sim::close_fd(app->files, 3);
    sim::socket_def listener;
    listener.local = SERVER;
    listener.ack_backlog = c.len;
    listener.max_ack_backlog = c.max;
    install(3, listener);
    const record x = call(f_sys_accept4_x, EVT_ACCEPT4_X, 4, {3, 0, 0, abi::SOCK_NONBLOCK_ | abi::SOCK_CLOEXEC_});
    ASSERT_EQ(x.result, FILL_OK);
    EXPECT_EQ(x.i("fd"), 4);
    // The accepted socket's local end is the server, yet the tuple runs from client to server, the
    // direction of the connection.
    EXPECT_EQ(x.raw("tuple"), tuple4(CLIENT, SERVER));
    EXPECT_EQ(x.u("queuepct"), c.pct);
    EXPECT_EQ(x.u("queuelen"), c.len);
    EXPECT_EQ(x.u("queuemax"), c.max);
    // Both flags are converted to the event's own bits: 0x1000 for close-on-exec and 0x40 for
    // non-blocking.
    EXPECT_EQ(x.u("flags"), 0x1040u);
  }
  // The last row's listener, with 5 waiting, is still at descriptor 3, so a queue length of 0
  // shows that a failed accept does not report the queue.
  const record failed = call(f_sys_accept_x, EVT_ACCEPT_X, -11, {3, 0, 0});
  ASSERT_EQ(failed.result, FILL_OK);
  EXPECT_TRUE(failed["tuple"].empty());
  EXPECT_EQ(failed.u("queuelen"), 0u);
  sim::socket_def no_sk;
  no_sk.has_sk = false;
  install(5, no_sk);
  const record bare = call(f_sys_accept_x, EVT_ACCEPT_X, 4, {5, 0, 0});
  ASSERT_EQ(bare.result, FILL_OK);
  EXPECT_EQ(bare.u("queuemax"), 0u) << "a listener without its protocol part gives zeros";
}

// ---------------------------------------------------------------------------
// Conversions.

TEST_F(SocketFillers, SocketDomainTypeAndFlags) {
  struct tcase {
    uint64_t domain, type;
    // A domain with no conversion becomes 0 and does not fail the event: 27, 28 and 40 do so,
    // while 39 is kept. 0x102 is reduced to 0x02 before the conversion and so reads as IPv4.
    uint32_t want_domain, want_flags;
  } cases[] = {
      {abi::AF_INET_, abi::SOCK_STREAM_ | abi::SOCK_NONBLOCK_ | abi::SOCK_CLOEXEC_, 2, 0x1040},
      {abi::AF_INET6_, abi::SOCK_DGRAM_, 10, 0},
      {abi::AF_UNIX_, abi::SOCK_STREAM_ | abi::SOCK_CLOEXEC_, 1, 0x1000},
      {abi::AF_NETLINK_, abi::SOCK_DGRAM_ | abi::SOCK_NONBLOCK_, 16, 0x40},
      {27, 1, 0, 0},
      {28, 1, 0, 0},
      {39, 1, 39, 0},
      {40, 1, 0, 0},
      {0x102, 1, 2, 0},  // only the low 8 bits
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.domain);
    const record x = call(f_sys_socket_x, EVT_SOCKET_X, 3, {c.domain, c.type, 6});
    ASSERT_EQ(x.result, FILL_OK);
    EXPECT_EQ(x.i("fd"), 3);
    EXPECT_EQ(x.u("domain"), c.want_domain);
    // The flag bits appear twice in the record, raw inside the type and converted in flags.
    EXPECT_EQ(x.u("type"), static_cast<uint32_t>(c.type)) << "the type keeps its flag bits";
    EXPECT_EQ(x.u("proto"), 6u);
    EXPECT_EQ(x.u("flags"), c.want_flags);
  }
}

TEST_F(SocketFillers, ShutdownHowAndListen) {
  // Only the low 8 bits of how count, so 257 becomes 1. Values other than 0, 1 and 2 become 0xff,
  // which is also what 0xff itself gives.
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {257, 1}, {3, 0xff}, {0xff, 0xff}};
  for (auto [how, want] : cases) {
    SCOPED_TRACE(how);
    const record x = call(f_sys_shutdown_x, EVT_SHUTDOWN_X, 0, {3, how});
    ASSERT_EQ(x.result, FILL_OK);
    EXPECT_EQ(x.u("how"), want);
  }
  // The descriptor is taken as a signed 32-bit number, so 0xffffffff must read as -1 and not as
  // 4294967295.
  const record l = call(f_sys_listen_x, EVT_LISTEN_X, 0, {0xffffffffull, 4096});
  ASSERT_EQ(l.result, FILL_OK);
  EXPECT_EQ(l.i("fd"), -1);
  EXPECT_EQ(l.i("backlog"), 4096);
}

TEST_F(SocketFillers, SocketOptionValues) {
  const int32_t err111 = 111, one = 1;
  // 1 second and 500 microseconds are 1000000000 + 500000 = 1000500000 nanoseconds, the value both
  // timeout rows expect.
  const abi::timeval tv{1, 500};
  const uint64_t cookie = 0x1122334455667788ull;
  const uint64_t a_err = put(&err111, 4), a_one = put(&one, 4), a_tv = put(&tv, sizeof tv), a_cookie = put(&cookie, 8);
  struct tcase {
    const char* what;
    int level, opt;
    uint64_t addr;
    uint32_t len;
    // Level 1 is the socket level, 2 is TCP and 0 any other. An option code of 0 marks an option
    // the conversion has no name for; its value is still recorded as raw bytes.
    uint8_t want_level, want_opt;
    // Which form the value takes: 0 raw bytes, 1 a negated error number, 2 an integer, 3 a 64-bit
    // number, 4 a time in nanoseconds. In the typed forms an unreadable value is recorded as 0.
    int dyn;
    int64_t value;  // numbers
    std::string bytes;
  } cases[] = {
      {"SO_ERROR negated", abi::SOL_SOCKET_, abi::SO_ERROR_, a_err, 4, 1, 4, 1, -111, ""},
      {"SO_ERROR unreadable", abi::SOL_SOCKET_, abi::SO_ERROR_, HOLE, 4, 1, 4, 1, 0, ""},
      {"SO_RCVTIMEO", abi::SOL_SOCKET_, abi::SO_RCVTIMEO_OLD_, a_tv, 16, 1, 20, 4, 1000500000, ""},
      {"the 64-bit-time send timeout", abi::SOL_SOCKET_, abi::SO_SNDTIMEO_NEW_, a_tv, 16, 1, 21, 4, 1000500000, ""},
      {"SO_COOKIE", abi::SOL_SOCKET_, abi::SO_COOKIE_, a_cookie, 8, 1, 53, 3, static_cast<int64_t>(cookie), ""},
      {"SO_KEEPALIVE as an integer", abi::SOL_SOCKET_, 9, a_one, 4, 1, 9, 2, 1, ""},
      {"SO_INCOMING_CPU", abi::SOL_SOCKET_, abi::SO_INCOMING_CPU_, a_one, 4, 1, 49, 2, 1, ""},
      {"an integer option unreadable", abi::SOL_SOCKET_, 9, HOLE, 4, 1, 9, 2, 0, ""},
      {"SO_PEERNAME raw", abi::SOL_SOCKET_, abi::SO_PEERNAME_, a_one, 4, 1, 28, 0, 0, std::string("\1\0\0\0", 4)},
      {"SO_TIMESTAMP (29) raw and unnamed", abi::SOL_SOCKET_, 29, a_one, 4, 1, 0, 0, 0, std::string("\1\0\0\0", 4)},
      {"SO_MEMINFO", abi::SOL_SOCKET_, abi::SO_MEMINFO_, a_one, 2, 1, 52, 0, 0, std::string("\1\0", 2)},
      {"SO_PEERGROUPS", abi::SOL_SOCKET_, abi::SO_PEERGROUPS_, a_one, 1, 1, 51, 0, 0, std::string("\1", 1)},
      {"SO_ATTACH_BPF (50) raw", abi::SOL_SOCKET_, abi::SO_ATTACH_BPF_, a_one, 4, 1, 50, 0, 0,
       std::string("\1\0\0\0", 4)},
      {"option 68 at SOL_SOCKET", abi::SOL_SOCKET_, 68, a_one, 1, 1, 0, 0, 0, std::string("\1", 1)},
      {"option 0", abi::SOL_SOCKET_, 0, a_one, 1, 1, 0, 0, 0, std::string("\1", 1)},
      {"TCP level", abi::SOL_TCP_, 1, a_one, 4, 2, 0, 0, 0, std::string("\1\0\0\0", 4)},
      {"another level", 41, 1, a_one, 4, 0, 0, 0, 0, std::string("\1\0\0\0", 4)},
  };
  connected4();
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    // setsockopt takes the length by value and getsockopt through a pointer, so the same number is
    // passed both ways.
    const uint64_t lenp = put(&c.len, 4);
    const record set = call(f_sys_setsockopt_x, EVT_SETSOCKOPT_X, 0,
                            {3, static_cast<uint64_t>(c.level), static_cast<uint64_t>(c.opt), c.addr, c.len});
    const record get = call(f_sys_getsockopt_x, EVT_GETSOCKOPT_X, 0,
                            {3, static_cast<uint64_t>(c.level), static_cast<uint64_t>(c.opt), c.addr, lenp});
    // Both directions share one set of expectations, so the two fillers must convert level, option
    // and value alike.
    for (const record* x : {&set, &get}) {
      ASSERT_EQ(x->result, FILL_OK);
      EXPECT_EQ(x->u("level"), c.want_level);
      EXPECT_EQ(x->u("optname"), c.want_opt);
      EXPECT_EQ(x->u("optlen"), c.len);
      const reader::param_view& v = (*x)["val"];
      EXPECT_EQ(v.dyn_index, c.dyn);
      if (c.dyn == 0)
        EXPECT_EQ(v.as_bytes(), c.bytes);
      else
        EXPECT_EQ(v.as_int(), c.value);
    }
  }
  // An unreadable length gives an optlen of 0 and an empty value, and the event succeeds, unlike
  // recvfrom, which fails on its length pointer.
  const record unreadable_len =
      call(f_sys_getsockopt_x, EVT_GETSOCKOPT_X, 0, {3, abi::SOL_SOCKET_, 28, a_one, HOLE});
  ASSERT_EQ(unreadable_len.result, FILL_OK);
  EXPECT_EQ(unreadable_len.u("optlen"), 0u);
  EXPECT_EQ(unreadable_len["val"].as_bytes(), "");
}

// ---------------------------------------------------------------------------
// The message forms.

class SocketMessages : public SocketFillers {
 protected:
  // A message header with one buffer holding text, optionally naming dest.
  abi::user_msghdr message(const std::string& text, uint64_t name, int32_t namelen, uint64_t slot) {
    // Each slot has its own data page and its own iovec, so several messages can exist at once;
    // two with the same slot would overwrite each other. The header is returned by value, and the
    // caller still has to store it in user memory.
    const uint64_t data = BUF + slot * 0x1000;
    mem().write(data, text.data(), text.size());
    const abi::iovec v{data, text.size()};
    const uint64_t iov = MSG + 0x10000 + slot * 0x100;
    mem().write(iov, &v, sizeof v);
    abi::user_msghdr h{};
    h.msg_name = name;
    h.msg_namelen = namelen;
    h.msg_iov = iov;
    h.msg_iovlen = 1;
    return h;
  }
};

TEST_F(SocketMessages, SendmsgAndRecvmsg) {
  sim::socket_def d;
  d.family = abi::AF_INET_;
  d.type = abi::SOCK_DGRAM_;
  d.local = CLIENT;
  install(3, d);
  abi::user_msghdr h = message("query", sockaddr4(OTHER), 16, 0);
  const char ctl[] = "CTRL";
  h.msg_control = put(ctl, 4);
  h.msg_controllen = 4;
  // The header is copied at this point, so the control fields must be set before it. The same copy
  // serves both the send and the receive.
  const uint64_t hp = put(&h, sizeof h);
  const record s = call(f_sys_sendmsg_x, EVT_SENDMSG_X, 5, {3, hp, 0});
  ASSERT_EQ(s.result, FILL_OK);
  EXPECT_EQ(s.raw("data"), "query");
  EXPECT_EQ(s.u("size"), 5u);
  EXPECT_EQ(s.raw("tuple"), tuple4(CLIENT, OTHER));
  const record r = call(f_sys_recvmsg_x, EVT_RECVMSG_X, 3, {3, hp, 0});
  ASSERT_EQ(r.result, FILL_OK);
  // The buffer holds five bytes, but a result of 3 means only three arrived.
  EXPECT_EQ(r.raw("data"), "que") << "at most the result";
  EXPECT_EQ(r.u("size"), 3u) << "limited to the result";
  EXPECT_EQ(r.raw("tuple"), tuple4(OTHER, CLIENT));
  EXPECT_EQ(r.raw("msgcontrol"), "CTRL");
  EXPECT_EQ(r.i("fd"), 3);

  // An unreadable header: sendmsg still writes its event, recvmsg fails.
  const record su = call(f_sys_sendmsg_x, EVT_SENDMSG_X, 5, {3, HOLE, 0});
  ASSERT_EQ(su.result, FILL_OK);
  EXPECT_TRUE(su["data"].empty());
  // These parameters are empty, not zero: with the header unread, no size is known.
  EXPECT_TRUE(su["size"].empty());
  EXPECT_TRUE(su["tuple"].empty());
  EXPECT_EQ(call(f_sys_recvmsg_x, EVT_RECVMSG_X, 5, {3, HOLE, 0}).result, FILL_USER_FAULT);
  // With a negative result the same bad pointer does no harm, and size is written as 0.
  const record rf = call(f_sys_recvmsg_x, EVT_RECVMSG_X, -11, {3, HOLE, 0});
  ASSERT_EQ(rf.result, FILL_OK) << "a failed call reads no header";
  EXPECT_EQ(rf.u("size"), 0u);
}

TEST_F(SocketMessages, EachMessageOfSendmmsgAndRecvmmsg) {
  sim::socket_def d;
  d.type = abi::SOCK_DGRAM_;
  d.local = CLIENT;
  install(3, d);
  const sim::endpoint dests[3] = {sim::ip("10.1.0.1", 1001), sim::ip("10.1.0.2", 1002), sim::ip("10.1.0.3", 1003)};
  const std::string texts[3] = {"first", "second!", "third one"};
  abi::mmsghdr vec[3];
  for (int i = 0; i < 3; ++i) {
    vec[i] = abi::mmsghdr{};
    vec[i].msg_hdr = message(texts[i], sockaddr4(dests[i]), 16, static_cast<uint64_t>(i));
    // The lengths become 5, 6 and 7 against texts of 5, 7 and 9 bytes. From the second message on
    // they differ, which shows which of the two numbers a filler used.
    vec[i].msg_len = static_cast<uint32_t>(texts[i].size()) - static_cast<uint32_t>(i);
  }
  const uint64_t vp = put(vec, sizeof vec);
  for (uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The filler handles one message for each run; the index passed last picks the element of the
    // vector.
    const record s = call(f_sys_sendmmsg_x, EVT_SENDMMSG_X, 3, {3, vp, 3}, i);
    ASSERT_EQ(s.result, FILL_OK);
    // The count handed back is the call's result, the number of messages the walk has to cover.
    EXPECT_EQ(g_mmsg_count, 3u);
    EXPECT_EQ(s.u("res"), vec[i].msg_len);
    EXPECT_EQ(s.raw("data"), texts[i]);
    // A send reports the full buffer and not msg_len, so size is 7 for "second!" although res is
    // 6.
    EXPECT_EQ(s.u("size"), texts[i].size());
    EXPECT_EQ(s.raw("tuple"), tuple4(CLIENT, dests[i]));
    const record r = call(f_sys_recvmmsg_x, EVT_RECVMMSG_X, 3, {3, vp, 3}, i);
    ASSERT_EQ(r.result, FILL_OK);
    EXPECT_EQ(r.u("res"), vec[i].msg_len);
    // A receive cuts the data at msg_len: "third one" with a length of 7 gives "third o".
    EXPECT_EQ(r.raw("data"), texts[i].substr(0, vec[i].msg_len));
    EXPECT_EQ(r.raw("tuple"), tuple4(dests[i], CLIENT));
  }
  // A failed call, and an element that cannot be read: a message the call
  // handled is lost (its size and data are not known), in either direction;
  // a call that sent nothing still has its one record.
  const record sf = call(f_sys_sendmmsg_x, EVT_SENDMMSG_X, -9, {3, vp, 3});
  ASSERT_EQ(sf.result, FILL_OK);
  EXPECT_EQ(g_mmsg_count, 0u) << "a failed call ends the walk";
  EXPECT_EQ(sf.i("res"), -9);
  EXPECT_EQ(sf.u("size"), 0u);
  // Index 1 of a call that handled three messages, so this element should exist and its loss is
  // reported as a fault.
  EXPECT_EQ(call(f_sys_sendmmsg_x, EVT_SENDMMSG_X, 3, {3, HOLE, 3}, 1).result, FILL_USER_FAULT);
  EXPECT_EQ(g_mmsg_count, 3u) << "the walk goes on to the next message";
  EXPECT_EQ(call(f_sys_recvmmsg_x, EVT_RECVMMSG_X, 3, {3, HOLE, 3}, 1).result, FILL_USER_FAULT);
  // The pointer is just as unreadable, but with a result of 0 no message was handled, so the
  // record is written with no data.
  const record sn = call(f_sys_sendmmsg_x, EVT_SENDMMSG_X, 0, {3, HOLE, 0});
  ASSERT_EQ(sn.result, FILL_OK);
  EXPECT_EQ(sn.i("res"), 0);
  EXPECT_TRUE(sn["data"].empty());
}

}  // namespace
