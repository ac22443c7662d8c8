// Rendering of values and whole records: flag and enumeration names (the
// alias, zero-name and remainder rules), numbers by print format, escaping,
// addresses, tuples, descriptor lists, dynamic values; text and JSON forms.
#include <gtest/gtest.h>

#include <string>

#include "reader/decode.h"
#include "reader/render.h"
#include "schema/name_tables.h"
#include "tests/support/record_builder.h"

namespace {

TEST(RenderNames, FlagAndEnumerationRules) {
  struct name_case {
    const name_value* table;
    bool enumeration;
    uint32_t value;
    const char* text;
  };
  const name_case cases[] = {
      // Tricky: O_RDWR (0x3) comes first but is not contained in 0x4006.
      {file_flags, false, 0x4006, "O_WRONLY|O_CREAT|O_F_CREATED"},
      {file_flags, false, 0x3, "O_RDWR"},
      {file_flags, false, 0x1043, "O_RDWR|O_NONBLOCK|O_CLOEXEC"},
      {file_flags, false, 0, "O_NONE"},
      {prot_flags, false, 0, "PROT_NONE"},
      {file_flags, false, 0x80000001, "O_RDONLY|0x80000000"},
      // Tricky: S_IFCHR (0x2000) and S_IFREG (0x8000) come before the
      // file types whose values contain them.
      {mknod_mode, false, 0x6000, "S_IFBLK"},
      {mknod_mode, false, 0xc000, "S_IFSOCK"},
      {mknod_mode, false, 0x2000, "S_IFCHR"},
      {mknod_mode, false, 0x81a4, "S_IROTH|S_IRGRP|S_IWUSR|S_IRUSR|S_IFREG"},
      {splice_flags, false, 0x30, "0x30"},  // no entry covers a bit
      {splice_flags, false, 0, "0"},        // no zero-valued entry
      {socket_families, true, 1, "AF_LOCAL"},
      {socket_families, true, 0x10, "AF_ROUTE"},
      {rlimit_resources, true, 0xff, "RLIMIT_UNKNOWN"},
      {rlimit_resources, true, 0, "RLIMIT_CPU"},
      {rlimit_resources, true, 0x20, "0x20"},
      {bpf_commands, true, 0xa, "BPF_PROG_TEST_RUN"},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.enumeration ? reader::render_enum(c.table, c.value)
                            : reader::render_flags(c.table, c.value),
              c.text);
  }
}

struct value_case {
  uint16_t code;
  const char* param;
  bytes value;
  std::string text;
  std::string json;
};

void check_values(const value_case* begin, const value_case* end) {
  for (const value_case* c = begin; c != end; c++) {
    SCOPED_TRACE(std::to_string(c->code) + "." + c->param + " " + c->text);
    bytes rec = record_with(c->code, c->param, c->value);
    reader::decoded_event ev;
    reader::decode_error e = reader::decode_event(rec.data(), rec.size(), &ev);
    ASSERT_TRUE(e.ok()) << reader::describe(e);
    const reader::param_view& p = ev.params[param_index(c->code, c->param)];
    EXPECT_EQ(reader::render_param_text(p), c->text);
    std::string json;
    reader::append_param_json(json, p);
    EXPECT_EQ(json, c->json);
  }
}

TEST(RenderValues, NamedParametersUseTheirTablesRule) {
  const value_case cases[] = {
      {307, "flags", le<uint32_t>(0x4006), "O_WRONLY|O_CREAT|O_F_CREATED", "\"O_WRONLY|O_CREAT|O_F_CREATED\""},
      {19, "domain", le<uint32_t>(1), "AF_LOCAL", "\"AF_LOCAL\""},
      {19, "domain", le<uint32_t>(0x10), "AF_ROUTE", "\"AF_ROUTE\""},
      {141, "resource", {0xff}, "RLIMIT_UNKNOWN", "\"RLIMIT_UNKNOWN\""},
      {141, "resource", {0}, "RLIMIT_CPU", "\"RLIMIT_CPU\""},
      {161, "prot", le<uint32_t>(0), "PROT_NONE", "\"PROT_NONE\""},
      {313, "mode", le<uint32_t>(0644), "S_IROTH|S_IRGRP|S_IWUSR|S_IRUSR", "\"S_IROTH|S_IRGRP|S_IWUSR|S_IRUSR\""},
      {417, "mode", le<uint32_t>(0x61b0), "S_IWGRP|S_IRGRP|S_IWUSR|S_IRUSR|S_IFBLK",
       "\"S_IWGRP|S_IRGRP|S_IWUSR|S_IRUSR|S_IFBLK\""},
      // Flag-typed parameters that carry a command take one entry, never a combination.
      {65, "op", le<uint16_t>(0x81), "0x81", "\"0x81\""},
      {65, "op", le<uint16_t>(0x80), "FUTEX_PRIVATE_FLAG", "\"FUTEX_PRIVATE_FLAG\""},
      {253, "cmd", le<uint16_t>(0x3), "0x3", "\"0x3\""},
      {190, "cmd", le<uint16_t>(0x20), "Q_GETQUOTA", "\"Q_GETQUOTA\""},
      {448, "fd_type", {0}, "ANON_INODE_FD_TYPE_UNKNOWN", "\"ANON_INODE_FD_TYPE_UNKNOWN\""},
      {151, "cmd", {0}, "UNKNOWN", "\"UNKNOWN\""},
  };
  check_values(std::begin(cases), std::end(cases));
}

TEST(RenderValues, NumbersByPrintFormat) {
  const value_case cases[] = {
      {171, "request", le<uint64_t>(0x1f), "0x1f", "\"0x1f\""},
      {307, "mode", le<uint32_t>(0644), "0644", "\"0644\""},
      {307, "mode", le<uint32_t>(0), "0", "\"0\""},
      {7, "res", le<int64_t>(-2), "-2", "-2"},
      {161, "res", le<int64_t>(-1), "0xffffffffffffffff", "\"0xffffffffffffffff\""},
      {263, "key", le<int32_t>(-1), "0xffffffff", "\"0xffffffff\""},
      {7, "size", le<uint32_t>(0xffffffff), "4294967295", "4294967295"},
      {71, "fd", le<int64_t>(-100), "-100", "-100"},  // no print format: decimal
      {251, "sem_op_0", le<int16_t>(-3), "-3", "-3"},
      {1, "ID", le<uint16_t>(65535), "65535", "65535"},
      {7, "res", {}, "", "null"},
  };
  check_values(std::begin(cases), std::end(cases));
}

TEST(RenderValues, StringsBuffersAndAddresses) {
  const value_case cases[] = {
      {93, "path", cstr("a b\n\"\\"), "a b\\n\"\\\\", "\"a b\\n\\\"\\\\\""},
      {93, "path", cstr("\x01\xff" "\xc3\xa9"), "\\x01\\xff\\xc3\\xa9", "\"\\u0001\\u00ff\xc3\xa9\""},
      {93, "path", {}, "", "\"\""},
      {7, "data", raw(std::string("a\0\xff", 3)), "a\\0\\xff", "\"a\\u0000\\u00ff\""},
      {7, "data", {}, "", "\"\""},
      {45, "val", {0, 0xde, 0xad}, "dead", "\"dead\""},  // bytes entry printed as hex
      {21, "addr", inet_addr4(1, 2, 3, 4, 80), "1.2.3.4:80", "\"1.2.3.4:80\""},
      {21, "addr", inet_addr6(ipv6_loopback(), 53), "[::1]:53", "\"[::1]:53\""},
      {21, "addr", unix_addr("/run/s"), "/run/s", "\"/run/s\""},
      {21, "addr", {}, "", "null"},
      {23, "tuple", cat({{2, 1, 2, 3, 4}, le<uint16_t>(40000), {5, 6, 7, 8}, le<uint16_t>(80)}),
       "1.2.3.4:40000->5.6.7.8:80", "\"1.2.3.4:40000->5.6.7.8:80\""},
      {23, "tuple", cat({{10}, ipv6_loopback(), le<uint16_t>(1), ipv6_loopback(), le<uint16_t>(2)}),
       "[::1]:1->[::1]:2", "\"[::1]:1->[::1]:2\""},
      {23, "tuple", cat({{1}, le<uint64_t>(0xffff000011112222), le<uint64_t>(0xffff000033334444), cstr("/tmp/x")}),
       "0xffff000011112222->0xffff000033334444:/tmp/x", "\"0xffff000011112222->0xffff000033334444:/tmp/x\""},
      {81, "fds", fdlist({{3, 0x5}, {-1, 0}}), "3:POLLIN|POLLOUT,-1:0",
       "[{\"fd\":3,\"flags\":\"POLLIN|POLLOUT\"},{\"fd\":-1,\"flags\":\"0\"}]"},
      {81, "fds", fdlist({}), "", "[]"},
      {169, "addr", {0, 0, 0, 0xff, 0x7f, 0, 0, 0, 0}, "0x7fff0000", "\"0x7fff0000\""},
      {169, "data", {1, 9}, "9", "9"},
      {453, "arg2", {1}, "", "\"\""},  // null string: only the index byte
      {440, "local_ip", {127, 0, 0, 1}, "\\x7f\\0\\0\\x01", "\"\\u007f\\u0000\\u0000\\u0001\""},
  };
  check_values(std::begin(cases), std::end(cases));
}

TEST(RenderRecord, TextAndJsonLines) {
  const bytes rec = record_builder(307, 1700000000123456789ull, 4242)
                        .param(le<int64_t>(3))
                        .param(le<int64_t>(-100))
                        .param(cstr("/etc/hosts"))
                        .param(le<uint32_t>(0x1))
                        .param(le<uint32_t>(0))
                        .param(le<uint32_t>(0x803))
                        .param(le<uint64_t>(77))
                        .build();
  reader::decoded_event ev;
  ASSERT_TRUE(reader::decode_event(rec.data(), rec.size(), &ev).ok());
  EXPECT_EQ(reader::render_text(ev),
            "1700000000.123456789 4242 openat < fd=3 dirfd=-100 name=/etc/hosts flags=O_RDONLY "
            "mode=0 dev=0x803 ino=77");
  EXPECT_EQ(reader::render_text(ev, {.cpu = 2}).substr(0, 29), "1700000000.123456789 2 4242 o");
  EXPECT_EQ(reader::render_json(ev, {.cpu = 2}),
            "{\"ts\":1700000000123456789,\"cpu\":2,\"tid\":4242,\"type\":307,\"name\":\"openat\","
            "\"dir\":\"<\",\"params\":{\"fd\":3,\"dirfd\":-100,\"name\":\"/etc/hosts\","
            "\"flags\":\"O_RDONLY\",\"mode\":\"0\",\"dev\":\"0x803\",\"ino\":77}}");

  const bytes bare = record_builder(152, 5, 1).empty(6).build();  // switch: an enter event
  ASSERT_TRUE(reader::decode_event(bare.data(), bare.size(), &ev).ok());
  EXPECT_EQ(reader::render_text(ev),
            "0.000000005 1 switch > next= pgft_maj= pgft_min= vm_size= vm_rss= vm_swap=");
  EXPECT_EQ(reader::render_json(ev),
            "{\"ts\":5,\"tid\":1,\"type\":152,\"name\":\"switch\",\"dir\":\">\",\"params\":{"
            "\"next\":null,\"pgft_maj\":null,\"pgft_min\":null,\"vm_size\":null,\"vm_rss\":null,"
            "\"vm_swap\":null}}");

  const bytes none = record_builder(39, 0, -1).build();
  ASSERT_TRUE(reader::decode_event(none.data(), none.size(), &ev).ok());
  EXPECT_EQ(reader::render_text(ev), "0.000000000 -1 getsockname <");
  EXPECT_EQ(reader::render_json(ev),
            "{\"ts\":0,\"tid\":-1,\"type\":39,\"name\":\"getsockname\",\"dir\":\"<\",\"params\":{}}");
}

}  // namespace
