// The value name tables: error and signal numbers as the C library of a Linux
// host names them (the target shares their numbering), system calls as the
// routing table and the event table know them.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "schema/value_names.h"

namespace {

#if defined(__linux__) && defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
TEST(ValueNames, ErrorAndSignalNumbersAsTheHostNamesThem) {
  for (uint64_t e = 1; e <= 133; e++) {
    const char* host = strerrorname_np(static_cast<int>(e));
    const char* ours = errno_name(e);
    if (e == 41 || e == 58) {  // aliases (EWOULDBLOCK, EDEADLOCK) have no number of their own
      EXPECT_EQ(ours, nullptr) << e;
      continue;
    }
    ASSERT_NE(host, nullptr) << e;
    ASSERT_NE(ours, nullptr) << e;
    EXPECT_STREQ(ours, host) << e;
  }
  char buf[16];
  for (uint64_t s = 1; s < 32; s++) {
    const char* ours = signal_name(s, buf);
    ASSERT_NE(ours, nullptr) << s;
    if (s == 29) {  // the C library takes the alias SIGPOLL for SIGIO
      EXPECT_STREQ(ours, "SIGIO");
      continue;
    }
    EXPECT_EQ(std::string("SIG") + sigabbrev_np(static_cast<int>(s)), ours) << s;
  }
}
#endif

TEST(ValueNames, BoundsOfTheNumberings) {
  char buf[16];
  EXPECT_EQ(errno_name(0), nullptr);
  EXPECT_STREQ(errno_name(512), "ERESTARTSYS");
  EXPECT_EQ(errno_name(519), nullptr);
  EXPECT_EQ(errno_name(~0ull), nullptr);
  EXPECT_EQ(signal_name(0, buf), nullptr);
  EXPECT_STREQ(signal_name(33, buf), "SIGRTMIN+1");
  EXPECT_EQ(signal_name(65, buf), nullptr);
  EXPECT_EQ(syscall_name(244), nullptr);
  EXPECT_EQ(syscall_name(512), nullptr);
  EXPECT_EQ(syscall_code_name(0), nullptr);
  EXPECT_EQ(syscall_code_name(~0ull), nullptr);
}

TEST(ValueNames, NoNameTwice) {
  for (const name_value* table : {errno_names, signal_names, syscall_names}) {
    std::set<std::string_view> seen;
    for (const name_value* e = table; e->name; e++) EXPECT_TRUE(seen.insert(e->name).second) << e->name;
  }
}

TEST(ValueNames, SystemCallsAsTheRoutingTableKnowsThem) {
  for (uint32_t nr = 0; nr < SYSCALL_TABLE_SIZE; nr++) {
    SCOPED_TRACE(nr);
    const syscall_route& r = g_syscall_table[nr];
    const char* name = syscall_name(nr);
    // Exactly the numbers that are system calls on the target have a name.
    EXPECT_EQ(name != nullptr, r.sc_code != 0);
    if (!name) continue;
    EXPECT_STREQ(syscall_code_name(r.sc_code), name);
    if (!(r.flags & UF_USED)) continue;
    // A routed call's event carries its name, without the width suffix.
    std::string_view event(g_event_info[r.exit_event].name);
    std::string_view own(name);
    if (own.size() > 2 && own.substr(own.size() - 2) == "64" && event == own.substr(0, own.size() - 2))
      continue;
    EXPECT_EQ(event, own);
  }
}

}  // namespace
