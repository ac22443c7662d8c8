// The socket directive of scenarios: what it declares, and the lines it
// refuses with their reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/abi_aarch64.h"
#include "scenario/scenario.h"

namespace {

// Declares the only two tasks the socket lines may refer to, which is why task 999 is refused
// below.
const std::string HEAD = "task 200 exe=/usr/bin/curl\ntask 300 exe=/usr/sbin/nginx\n";

// Places the lines between the tasks and a consumer. They must end in a newline, or the last one
// would run into the consumer line. Messages are appended to err, so a caller passes an empty
// string.
bool parse(const std::string& lines, scenario::scenario* sc, std::string* err) {
  std::vector<scenario::error> errors;
  const bool ok = scenario::parse(HEAD + lines + "consumer c\n", "t.scn", sc, &errors);
  for (const scenario::error& e : errors) *err += e.message + "; ";
  return ok;
}

TEST(SocketScenario, DeclaresEndpointsNamesPeersAndQueues) {
  scenario::scenario sc;
  std::string err;
  ASSERT_TRUE(parse("socket 200 3 inet6 dgram local=[fd00::2]:40053 remote=[fd00::1]:53\n"
                    "socket 300 6 unix name=@bus backlog=2/16\n"
                    "socket 200 5 unix peer=300:6\n"
                    "socket 300 3 nosk\n",
                    &sc, &err))
      << err;
  // The declarations are kept in the order of the lines, which the indexes below depend on.
  ASSERT_EQ(sc.sockets.size(), 4u);
  const scenario::socket_decl& v6 = sc.sockets[0];
  EXPECT_EQ(v6.family, abi::AF_INET6_);
  EXPECT_EQ(v6.type, abi::SOCK_DGRAM_);
  EXPECT_EQ(v6.local_addr, "fd00::2");
  EXPECT_EQ(v6.local_port, 40053);
  EXPECT_EQ(v6.remote_addr, "fd00::1");
  EXPECT_EQ(v6.remote_port, 53);
  // No word in the line says so: giving a remote end is what makes the socket connected.
  EXPECT_TRUE(v6.connected);
  EXPECT_EQ(sc.sockets[1].name, std::string("\0bus", 4)) << "@ names an abstract socket";
  EXPECT_EQ(sc.sockets[1].backlog, 2u);
  EXPECT_EQ(sc.sockets[1].max_backlog, 16u);
  EXPECT_EQ(sc.sockets[2].peer_tid, 300);
  EXPECT_EQ(sc.sockets[2].peer_fd, 6);
  // The line names no family, so this is the default.
  EXPECT_EQ(sc.sockets[3].family, abi::AF_INET_);
  EXPECT_FALSE(sc.sockets[3].has_sk);
}

TEST(SocketScenario, RefusedLines) {
  // The reason need only occur somewhere in the message. Port 65536 is one above the largest, and
  // an IPv6 address without brackets is refused. The last row holds two lines, since a duplicate
  // needs both.
  struct tcase {
    const char* line;
    const char* reason;
  } cases[] = {
      {"socket 200 3 inet local=10.0.0.300:80", "expected ADDR:PORT"},
      {"socket 200 3 inet local=10.0.0.1", "expected ADDR:PORT"},
      {"socket 200 3 inet local=10.0.0.1:65536", "expected ADDR:PORT"},
      {"socket 200 3 inet6 local=fd00::1:80", "expected ADDR:PORT"},
      {"socket 200 3 inet name=/run/x", "unknown"},
      {"socket 200 3 unix remote=10.0.0.1:80", "unknown"},
      {"socket 200 3 raw", "unexpected 'raw'"},
      {"socket 200 3 backlog=5", "expected LEN/MAX"},
      {"socket 999 3", "999"},
      {"socket 200 3\nsocket 200 3 unix", "declared twice"},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.line);
    scenario::scenario sc;
    std::string err;
    EXPECT_FALSE(parse(std::string(c.line) + "\n", &sc, &err));
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
}

}  // namespace
