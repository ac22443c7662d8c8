// Socket calls through the probes and the recorder: the per-message walk of
// sendmmsg and recvmmsg gives one record per message, each with its message,
// and the consumer's dynamic snapshot length applies to the payloads.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/abi_aarch64.h"
#include "kernel/sim/events.h"
#include "kernel/sim/net.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "schema/event_codes.h"
#include "schema/uapi.h"
#include "tests/support/capture_user.h"

namespace {

constexpr int CPU = 1;
// User memory is laid out from here: the message vector at U, iovecs at U + 0x8000, socket
// addresses at U + 0x9000, texts from U + 0x10000 one page apart. The snapshot test writes at U +
// 0x20000, clear of up to 16 texts.
constexpr uint64_t U = 0x500000;

// Swaps the two bytes, so on a little-endian host the port lies in network order: 1000 is 0x03e8
// and becomes 0xe803, stored as 03 e8.
uint16_t net16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

class SocketEvents : public zt::capture_test {
 protected:
  void SetUp() override {
    zt::capture_test::SetUp();
    objs = std::make_unique<sim::kernel_objects>();
    net = std::make_unique<sim::net>();
    app = sim::create_task(100, 100, "app");
    objs->setup_process(app, sim::process_def{});
    sim::socket_def d;
    d.type = abi::SOCK_DGRAM_;
    d.local = sim::ip("10.0.0.2", 40000);
    // Both tests pass descriptor 3. The socket has a local end but no remote one, so a destination
    // can only come from a message's msg_name.
    sim::fd_install(app->files, 3, net->make(d));
    sim::clear_log();
  }
  // Members go in reverse order of their creation, after the capture and before the base class's
  // own teardown.
  void TearDown() override {
    cap.reset();
    net.reset();
    objs.reset();
    zt::capture_test::TearDown();
  }
  // A vector of n messages at U, message i carrying texts[i] to port 1000 + i.
  uint64_t messages(const std::vector<std::string>& texts) {
    std::vector<abi::mmsghdr> vec(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      const uint64_t data = U + 0x10000 + 0x1000 * i;
      app->mm_space->write(data, texts[i].data(), texts[i].size());
      const abi::iovec v{data, texts[i].size()};
      app->mm_space->write_struct(U + 0x8000 + 16 * i, v);
      abi::sockaddr_in a{};
      a.sin_family = abi::AF_INET_;
      a.sin_port = net16(static_cast<uint16_t>(1000 + i));
      a.sin_addr[0] = 10;
      a.sin_addr[3] = static_cast<uint8_t>(i + 1);
      app->mm_space->write_struct(U + 0x9000 + 32 * i, a);
      vec[i].msg_hdr.msg_name = U + 0x9000 + 32 * i;
      vec[i].msg_hdr.msg_namelen = sizeof a;
      vec[i].msg_hdr.msg_iov = U + 0x8000 + 16 * i;
      vec[i].msg_hdr.msg_iovlen = 1;
      // A real kernel fills msg_len in on return; here it is set beforehand, because the test
      // expects each record's result to come from it.
      vec[i].msg_len = static_cast<uint32_t>(texts[i].size());
    }
    app->mm_space->write(U, vec.data(), vec.size() * sizeof(abi::mmsghdr));
    return U;
  }

  std::unique_ptr<sim::kernel_objects> objs;
  std::unique_ptr<sim::net> net;
  task_struct* app = nullptr;
};

TEST_F(SocketEvents, EachMessageOfAMultiMessageCallIsARecord) {
  const std::vector<std::string> texts = {"alpha", "bravo-two", "charlie-three"};
  const uint64_t vec = messages(texts);
  struct tcase {
    long nr;
    uint32_t exit_event;
    uint32_t data_param, tuple_param;
  } cases[] = {
      {abi::NR_sendmmsg, EVT_SENDMMSG_X, 3, 4},
      {abi::NR_recvmmsg, EVT_RECVMMSG_X, 3, 4},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.nr);
    // The return value 3 is the number of messages handled, and it matches the vector length, so
    // all three are due a record.
    sim::do_syscall(app, CPU, c.nr, {3, vec, 3, 0, 0, 0}, 3);
    const std::vector<zt::ring_record> got = cap->drain();
    // This has to stop the test on a mismatch, since the loop below indexes texts by the record
    // count.
    ASSERT_EQ(got.size(), 3u) << "one record per message, no enter event";
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].type, c.exit_event);
      const reader::decoded_event ev = got[i].decode();
      // The call itself returned 3, so a 5 for "alpha" can only be the message's own length.
      EXPECT_EQ(ev.params[0].as_int(), static_cast<int64_t>(texts[i].size())) << "res is the message's msg_len";
      EXPECT_EQ(ev.params[c.data_param].as_bytes(), texts[i]);
      reader::socktuple_value t{};
      ASSERT_TRUE(reader::read_socktuple(ev.params[c.tuple_param], &t));
    }
  }
  // A call that failed is one record with its result.
  sim::do_syscall(app, CPU, abi::NR_sendmmsg, {3, vec, 3, 0, 0, 0}, -11);
  // The vector still holds three readable messages, so a walk that ignored the failure would give
  // three records here.
  const std::vector<zt::ring_record> failed = cap->drain();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].param_int(0), -11);
}

TEST_F(SocketEvents, TheConsumersDynamicSnaplenCutsSocketPayloads) {
  std::string request = "GET /index.html HTTP/1.1\r\n";
  // Padded to 3000 bytes, the payload exceeds both expected lengths, 80 and 2000, so the length
  // seen is the limit and not the payload's end.
  request.resize(3000, 'h');
  app->mm_space->write(U + 0x20000, request.data(), request.size());
  struct tcase {
    const char* what;
    bool dynamic;
    uint32_t want;
  } cases[] = {{"dynamic off", false, 80}, {"dynamic on", true, 2000}};
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case sets its mode explicitly, so neither relies on the state the consumer starts in.
    EXPECT_EQ(cap->ioctl(c.dynamic ? PPM_IOCTL_ENABLE_DYNAMIC_SNAPLEN : PPM_IOCTL_DISABLE_DYNAMIC_SNAPLEN), 0);
    sim::do_syscall(app, CPU, abi::NR_sendto, {3, U + 0x20000, 3000, 0, 0, 0}, 3000);
    const std::vector<zt::ring_record> got = cap->drain();
    ASSERT_EQ(got.size(), 1u) << "sendto has no enter event";
    EXPECT_EQ(got[0].type, EVT_SENDTO_X);
    EXPECT_EQ(got[0].decode().params[1].len, c.want);
  }
}

}  // namespace
