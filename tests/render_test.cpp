// Rendering of values and whole records: flag and enumeration names (the
// alias, zero-name and remainder rules), numbers by print format, names of
// results, signals and system calls, quoting and the cut marker, the lossless
// JSON form of bytes, addresses, tuples, descriptor lists, dynamic values,
// thread names and time modes; text and JSON forms.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <span>
#include <string>

#include "reader/decode.h"
#include "reader/render.h"
#include "reader/json.h"
#include "reader/threads.h"
#include "schema/name_tables.h"
#include "schema/syscall_table_x86_64.h"
#include "tests/support/record_builder.h"

namespace {

// Calls the two name renderers directly, with no record around the value. In 0x1043 the entry
// O_RDWR takes both low bits as a whole, so O_RDONLY and O_WRONLY are not listed beside it. Bits
// that no entry covers end up in one hex remainder: 0x80000001 gives O_RDONLY for bit 0 and then
// 0x80000000.
TEST(RenderNames, FlagAndEnumerationRules) {
  struct name_case {
    const name_value* table;
    // True means the whole value has to equal one entry, so 0x20 among the resource limits is
    // printed as hex and not split. False means the value is taken apart into the entries it
    // contains.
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

// One parameter of one event type: the bytes as they stand in the record, then both expected
// forms. The json text is what follows the key, so a named number carries a second member:
// 16,"ID_name":"getpid" is no JSON value by itself but fits after "ID":. The coverage test
// EveryTypeTheRowsUseHasACase walks the same tables, so deleting the last row with some parameter
// type makes that test fail too.
struct value_case {
  uint16_t code;
  const char* param;
  bytes value;
  std::string text;
  std::string json;
};

// Each value is rendered inside its record, whose other parameters are empty.
void check_values(const value_case* begin, const value_case* end) {
  // The range is half open, as std::begin and std::end give it. The trace names code, parameter
  // and expected text, since a failure inside this shared loop would otherwise not tell which row
  // it belongs to.
  for (const value_case* c = begin; c != end; c++) {
    SCOPED_TRACE(std::to_string(c->code) + "." + c->param + " " + c->text);
    bytes rec = record_with(c->code, c->param, c->value);
    reader::decoded_event ev;
    reader::decode_error e = reader::decode_event(rec.data(), rec.size(), &ev);
    // A fatal assertion returns from this helper, so a row that fails to decode also ends the
    // check of the rows after it. The two comparisons below are not fatal and let the loop go on.
    ASSERT_TRUE(e.ok()) << reader::describe(e);
    const uint32_t at = static_cast<uint32_t>(param_index(c->code, c->param));
    EXPECT_EQ(reader::render_param_text(ev, at), c->text);
    // Must start empty for each row, because append_param_json adds to the string it is given.
    std::string json;
    reader::append_param_json(json, ev, at);
    EXPECT_EQ(json, c->json);
  }
}

// Names depend on the parameter and not just on the width of its value: mode 0644 of event 313 is
// spelled out as permission names, while mode 0644 of event 307 in the next table stays octal. The
// JSON form is a quoted string even when no name fits, as with "0x81". That op also shows the
// single-entry rule: 0x80 alone is FUTEX_PRIVATE_FLAG, but 0x81 is not reported as that name plus
// a remainder.
const value_case g_named_cases[] = {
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
    {168, "request", le<uint16_t>(0x14), "PTRACE_SEIZE", "\"PTRACE_SEIZE\""},
    {168, "request", le<uint16_t>(0x99), "0x99", "\"0x99\""},
};

// Decimal numbers are bare in JSON; hex and octal become strings, because JSON has no literal for
// them. Hex keeps the width of the stored value: a 32-bit -1 is 0xffffffff, not sixteen digits.
// Signals from 32 to 64 count up from SIGRTMIN, so 34 is SIGRTMIN+2; here SIGRTMIN is the kernel's
// 32 and not the higher value glibc reports. 0 and 65 lie outside the named range and stay bare.
// An empty number is an empty text but null in JSON.
const value_case g_number_cases[] = {
    {171, "request", le<uint64_t>(0x1f), "0x1f", "\"0x1f\""},
    {307, "mode", le<uint32_t>(0644), "0644", "\"0644\""},
    {307, "mode", le<uint32_t>(0), "0", "\"0\""},
    {7, "res", le<int64_t>(2), "2", "2"},
    {161, "res", le<int64_t>(0x7f0000), "0x7f0000", "\"0x7f0000\""},
    {263, "key", le<int32_t>(-1), "0xffffffff", "\"0xffffffff\""},
    {7, "size", le<uint32_t>(0xffffffff), "4294967295", "4294967295"},
    {71, "fd", le<int64_t>(-100), "-100", "-100"},  // no print format: decimal
    {251, "sem_op_0", le<int16_t>(-3), "-3", "-3"},
    {1, "ID", le<uint16_t>(65535), "65535", "65535"},
    {1, "ID", le<uint16_t>(16), "16(getpid)", "16,\"ID_name\":\"getpid\""},
    {1, "ID", le<uint16_t>(159), "159(io_setup)", "159,\"ID_name\":\"io_setup\""},
    {1, "ID", le<uint16_t>(0), "0", "0"},  // no system call
    {1, "nativeID", le<uint16_t>(172), "172", "172"},
    {128, "sig", {17}, "17(SIGCHLD)", "17,\"sig_name\":\"SIGCHLD\""},
    {128, "sig", {31}, "31(SIGSYS)", "31,\"sig_name\":\"SIGSYS\""},
    {128, "sig", {0}, "0", "0"},
    {128, "sig", {32}, "32(SIGRTMIN)", "32,\"sig_name\":\"SIGRTMIN\""},
    {128, "sig", {34}, "34(SIGRTMIN+2)", "34,\"sig_name\":\"SIGRTMIN+2\""},
    {128, "sig", {64}, "64(SIGRTMIN+32)", "64,\"sig_name\":\"SIGRTMIN+32\""},
    {128, "sig", {65}, "65", "65"},
    {134, "interval", le<uint64_t>(1500000000), "1500000000", "1500000000"},
    {293, "exe_ino_ctime", le<uint64_t>(1700000000000000000), "1700000000000000000", "1700000000000000000"},
    {15, "fdlimit", le<int64_t>(-5), "-5", "-5"},  // not param 0: never a result
    {24, "backlog", le<int32_t>(-7), "-7", "-7"},
    {27, "queuepct", {200}, "200", "200"},
    {192, "ruid", le<uint32_t>(0xffffffff), "4294967295", "4294967295"},
    {194, "rgid", le<uint32_t>(1000), "1000", "1000"},
    {254, "sigmask", le<uint32_t>(0x10002), "65538", "65538"},
    {3, "ino", le<uint64_t>(~0ull), "18446744073709551615", "18446744073709551615"},
    {13, "tid", le<int64_t>(-1), "-1", "-1"},
    {7, "res", {}, "", "null"},
};

// The two forms treat bytes above 0x7f differently: text escapes them one by one, while JSON keeps
// them if the whole value is valid UTF-8 and otherwise turns the whole value into the hex object.
// Empty values differ by type: "" for paths and buffers, null for addresses, [] for descriptor
// lists. In the dynamic values the first byte picks the alternative, so {1, 9} is alternative 1
// holding signal 9. Parameters stored as plain buffers show their raw bytes: port 80 is 50 00 in
// little endian, hence "P\0".
const value_case g_buffer_cases[] = {
    {93, "path", cstr("a b\n\"\\"), "\"a b\\n\\\"\\\\\"", "\"a b\\n\\\"\\\\\""},
    {93, "path", cstr("/etc/hosts"), "/etc/hosts", "\"/etc/hosts\""},
    {2, "name", cstr("/tmp/a b"), "\"/tmp/a b\"", "\"/tmp/a b\""},
    {93, "path", cstr("\x01\xff" "\xc3\xa9"), "\"\\x01\\xff\\xc3\\xa9\"", "{\"hex\":\"01ffc3a9\"}"},
    {93, "path", cstr("caf\xc3\xa9\x7f"), "\"caf\\xc3\\xa9\\x7f\"", "\"caf\xc3\xa9\\u007f\""},
    {177, "oldpath", cstr("a\tb"), "\"a\\tb\"", "\"a\\tb\""},
    {13, "exe", cstr("my prog"), "\"my prog\"", "\"my prog\""},
    {93, "path", {}, "", "\"\""},
    {7, "data", raw(std::string("a\0\xff", 3)), "\"a\\0\\xff\"", "{\"hex\":\"6100ff\"}"},
    {7, "data", raw(std::string("a\0\r", 3)), "\"a\\0\\r\"", "\"a\\u0000\\r\""},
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
    {169, "data", {1, 9}, "9(SIGKILL)", "9,\"data_name\":\"SIGKILL\""},
    {45, "val", cat({{3}, le<uint64_t>(4096)}), "4096", "4096"},
    {45, "val", cat({{4}, le<uint64_t>(250)}), "250", "250"},
    {297, "res_or_fd", cat({{0}, le<int64_t>(5)}), "5", "5"},
    {453, "arg2", cat({{1}, cstr("user key")}), "\"user key\"", "\"user key\""},
    {453, "arg2", {1}, "", "\"\""},  // null string: only the index byte
    {440, "local_ip", {127, 0, 0, 1}, "\"\\x7f\\0\\0\\x01\"", "\"\\u007f\\u0000\\u0000\\u0001\""},
    {440, "local_port", le<uint16_t>(80), "\"P\\0\"", "\"P\\u0000\""},
    {442, "local_ip", bytes(4, 0xfe), "\"\\xfe\\xfe\\xfe\\xfe\"", "{\"hex\":\"fefefefe\"}"},
    {430, "ppid", le<int32_t>(1), "\"\\x01\\0\\0\\0\"", "\"\\u0001\\u0000\\u0000\\u0000\""},
    {432, "fd", le<int32_t>(3), "\"\\x03\\0\\0\\0\"", "\"\\u0003\\u0000\\u0000\\u0000\""},
    {268, "tags", raw(std::string("a\0b\0", 4)), "\"a\\0b\\0\"", "\"a\\u0000b\\u0000\""},
    {268, "args", raw(std::string("k\0v\0", 4)), "\"k\\0v\\0\"", "\"k\\u0000v\\u0000\""},
};

TEST(RenderValues, NamedParametersUseTheirTablesRule) { check_values(std::begin(g_named_cases), std::end(g_named_cases)); }

TEST(RenderValues, NumbersByPrintFormat) { check_values(std::begin(g_number_cases), std::end(g_number_cases)); }

TEST(RenderValues, StringsBuffersAndAddresses) { check_values(std::begin(g_buffer_cases), std::end(g_buffer_cases)); }

// A decoded record of `code` from its parameters, kept alive with its bytes.
struct record {
  bytes raw;
  reader::decoded_event ev;
  // Decoding has to read the member raw and not b, which has been moved from and is gone once the
  // constructor returns. As both are members, ev and its bytes also end together, which lets a
  // test write record(...).ev inside a single expression.
  explicit record(bytes b) : raw(std::move(b)) {
    reader::decode_error e = reader::decode_event(raw.data(), raw.size(), &ev);
    // Throws because the fatal gtest assertions contain a return statement that a constructor
    // cannot use. An exception that leaves a test body is reported by gtest as a failure of that
    // test.
    if (!e.ok()) throw std::runtime_error(reader::describe(e));
  }
};

// An error name is added when parameter 0 of a call's record lies in the kernel's error range,
// -4095 to -1, and the number has a name. -41 and -4095 are in range but nameless, so they stay
// plain. In JSON the extra key is built from the parameter's own name: res gives res_name, fd
// gives fd_name. For the hex result, -12 is stored as 2^64 - 12, which is 0xfffffffffffffff4; text
// switches to the signed number while JSON keeps the hex string.
TEST(RenderValues, ResultsNamedByTheirErrorNumber) {
  struct result_case {
    uint16_t code;
    bytes res;
    const char* text;
    const char* json;
  };
  const result_case cases[] = {
      {7, le<int64_t>(-11), "-11(EAGAIN)", "-11,\"res_name\":\"EAGAIN\""},
      {7, le<int64_t>(-1), "-1(EPERM)", "-1,\"res_name\":\"EPERM\""},
      {7, le<int64_t>(-133), "-133(EHWPOISON)", "-133,\"res_name\":\"EHWPOISON\""},
      {7, le<int64_t>(-512), "-512(ERESTARTSYS)", "-512,\"res_name\":\"ERESTARTSYS\""},
      {7, le<int64_t>(-41), "-41", "-41"},  // a gap in the numbering
      {7, le<int64_t>(-4095), "-4095", "-4095"},
      {7, le<int64_t>(-4096), "-4096", "-4096"},  // below the error range: a value
      {7, le<int64_t>(0), "0", "0"},
      {307, le<int64_t>(-2), "-2(ENOENT)", "-2,\"fd_name\":\"ENOENT\""},  // a descriptor result
      {223, le<int64_t>(-12), "-12(ENOMEM)", "-12,\"res_name\":\"ENOMEM\""},  // a pid result
      {421, le<int64_t>(-14), "-14(EFAULT)", "-14,\"res_name\":\"EFAULT\""},  // a 64-bit count
      // A hex result reads as the signed number it is once it is an error.
      {161, le<int64_t>(-12), "-12(ENOMEM)", "\"0xfffffffffffffff4\",\"res_name\":\"ENOMEM\""},
      {161, le<int64_t>(0x7f0000), "0x7f0000", "\"0x7f0000\""},
  };
  for (const result_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.text);
    // The result parameter is called res in some events and fd in others, so its name comes from
    // the event table. Index 0 is then also the position rendered below.
    const record r(record_with(c.code, g_event_info[c.code].params[0].name, c.res));
    EXPECT_EQ(reader::render_param_text(r.ev, 0), c.text);
    std::string json;
    reader::append_param_json(json, r.ev, 0);
    EXPECT_EQ(json, c.json);
  }
  // Negative values that are no system call's result keep their number.
  const record exit(record_builder(186).param(le<int64_t>(-2)).param(le<int64_t>(-2)).param({0}).param({0})
                        .param(le<int64_t>(0)).build());  // procexit: status and ret
  // Both -2 values would read ENOENT if they were taken for results, though status is parameter 0
  // here. The time 1.000000000 and thread 42 are the builder's defaults, as this record is built
  // from the event code alone.
  EXPECT_EQ(reader::render_text(exit.ev), "1.000000000 42 procexit > status=-2 ret=-2 sig=0 core=0 reaper_tid=0");
  // -100 is AT_FDCWD on Linux and also the negated number of ENETDOWN. It stays a plain number
  // because dirfd is parameter 1, not the result.
  const record dirfd(record_with(307, "dirfd", le<int64_t>(-100)));
  EXPECT_EQ(reader::render_param_text(dirfd.ev, 1), "-100");
  // Outside a record a value is no result.
  EXPECT_EQ(reader::render_param_text(record(record_with(7, "res", le<int64_t>(-11))).ev.params[0]), "-11");
}

// The cut mark comes from comparing parameter 0 with the length of the payload: a result of 37
// over 16 stored bytes means 21 are absent, so the text ends in "...". A result equal to or below
// the stored length adds no mark, and neither does a negative one, which is an error and not a
// length. A cut payload is quoted even if its bytes could stand bare, which keeps the dots apart
// from the data.
TEST(RenderValues, PayloadShorterThanItsResultIsMarkedCut) {
  struct cut_case {
    uint16_t code;
    int64_t res;
    bytes data;
    const char* text;
  };
  const cut_case cases[] = {
      {7, 37, raw("GET /status HTTP"), "\"GET /status HTTP\"..."},
      {7, 17, raw("0123456789abcdef"), "\"0123456789abcdef\"..."},  // quoted although bare
      {7, 16, raw("0123456789abcdef"), "0123456789abcdef"},          // all of it
      {7, 2, raw("a b"), "\"a b\""},                                   // more than the result
      {7, -11, raw("x"), "x"},                                         // a failed call
      {7, 36, {}, "\"\"..."},                                          // snapshot length 0
      {7, 0, {}, ""},
      {9, 100, raw("abc"), "\"abc\"..."},   // write
      {113, 9, raw("ab"), "\"ab\"..."},     // pread
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.text);
    // The payload does not sit at the same position in all these events, so its index is looked up
    // by name.
    const uint32_t data = static_cast<uint32_t>(param_index(c.code, "data"));
    record_builder b(c.code);
    // Two parameters must be filled together here, which record_with does not do. The builder
    // takes parameters in the order of the event table, so this loop adds exactly one per table
    // entry and leaves the others empty; skipping one would shift those behind it.
    for (uint32_t i = 0; i < g_event_info[c.code].nparams; i++) {
      if (i == 0)
        b.param(le<int64_t>(c.res));
      else if (i == data)
        b.param(c.data);
      else
        b.empty();
    }
    const record r(b.build());
    EXPECT_EQ(reader::render_param_text(r.ev, data), c.text);
  }
}

// Text stays bare unless it holds a space, a quote, a backslash, a control byte, 0x7f or a byte
// from 0x80 up. Characters such as = , : and / do not force quotes. An empty value prints nothing,
// but once cut it needs "" so that the mark has something to follow.
TEST(RenderValues, QuotingRules) {
  struct quote_case {
    // A std::string and not a C string, so that a case can hold a NUL byte; such a case passes its
    // length explicitly.
    std::string bytes;
    bool cut;
    const char* text;
  };
  const quote_case cases[] = {
      {"plain", false, "plain"},
      {"a=b,c:d/e", false, "a=b,c:d/e"},
      {"", false, ""},
      {"", true, "\"\"..."},
      {"two words", false, "\"two words\""},
      {" ", false, "\" \""},
      {"say \"hi\"", false, "\"say \\\"hi\\\"\""},
      {"a\\b", false, "\"a\\\\b\""},
      {std::string("\n\t\r\0", 4), false, "\"\\n\\t\\r\\0\""},
      {"\x01\x1f\x7f\x80\xff", false, "\"\\x01\\x1f\\x7f\\x80\\xff\""},
      // Tricky: \x01 followed by a hex digit still takes exactly two digits.
      {"\x01" "a", false, "\"\\x01a\""},
      {"abc", true, "\"abc\"..."},
  };
  for (const quote_case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    reader::append_quoted_text(out, c.bytes, c.cut);
    EXPECT_EQ(out, c.text);
  }
}

// The JSON value of bytes read back: a string with its escapes, or the hex
// object; anything else fails the test.
std::string json_bytes_back(const std::string& v) {
  std::string out;
  // The prefix is 8 characters and the closing "} is 2, hence size - 10: {"hex":"e9"} has 12
  // characters and yields the 2 digits at offset 8. A payload that happens to contain this prefix
  // is not mistaken for the object, because a rendered string begins with a quote.
  if (v.rfind("{\"hex\":\"", 0) == 0) {
    EXPECT_EQ(v.substr(v.size() - 2), "\"}");
    const std::string hex = v.substr(8, v.size() - 10);
    EXPECT_EQ(hex.size() % 2, 0u);
    // The bound i + 1 < size keeps an odd number of digits from reading a half pair, since the
    // length check above does not stop the function.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  }
  // Not fatal, because fatal gtest assertions work only in functions that return void. The loop
  // below therefore has to cope with a malformed value: writing the bound as i + 1 < size avoids
  // the unsigned underflow that size - 1 would give on an empty string.
  EXPECT_TRUE(v.size() >= 2 && v.front() == '"' && v.back() == '"') << v;
  for (size_t i = 1; i + 1 < v.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    EXPECT_TRUE(c >= 0x20 && c != 0x7f && c != '"') << "raw byte " << int(c) << " in " << v;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    const char e = v[++i];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        // i stands on the u, so the four digits begin at i + 1. Adding 4 leaves i on the last
        // digit and the loop's own increment steps past it. The code point must be below 0x80
        // because it is put back as one byte; a higher one would need several bytes in UTF-8.
        const int cp = std::stoi(v.substr(i + 1, 4), nullptr, 16);
        EXPECT_LT(cp, 0x80) << "the renderer escapes only ASCII";
        out += static_cast<char>(cp);
        i += 4;
        break;
      }
      // Also reached by the escape \/, which JSON permits: this reader accepts the forms expected
      // of the renderer, not the full grammar.
      default: ADD_FAILURE() << "escape \\" << e;
    }
  }
  // Applies to the string form alone, since the hex branch has already returned. Bytes that are
  // not UTF-8 must have taken that branch.
  EXPECT_TRUE(json::utf8_valid(out)) << "a JSON string must hold valid UTF-8";
  return out;
}

// Renders each value as the data of event 7, reads the JSON back with json_bytes_back and expects
// the same bytes. That proves nothing is lost but not which form was chosen, so the forms table
// further down pins the choice separately.
TEST(RenderJson, BytesRoundTripLosslessly) {
  std::vector<std::string> values = {
      "", "plain", "\xe9", "\xc3\xa9", std::string("\0\x01\x1f\x7f", 4), "\"\\/", "\n\r\t\b\f",
      "\xf0\x9f\x98\x80",  // a 4-byte sequence
      "\xc0\x80",          // overlong NUL
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\xe2\x82",          // cut short
      "ok \xe2\x82\xac then \xff",
  };
  // The fixed seed lets a failing value come back on the next run of the same build.
  std::mt19937 rng(1234);
  for (int n = 0; n < 300; n++) {
    std::string v(rng() % 40, '\0');
    // Odd rounds draw from all 256 byte values and so mostly give invalid UTF-8. Even rounds draw
    // 0x20 to 0x7f and raise about one byte in eight by 0x60, to 0x80 to 0xdf, which leaves many
    // strings printable with a few stray high bytes.
    for (char& c : v) c = static_cast<char>(n % 2 ? rng() % 256 : 0x20 + rng() % 0x60 + (rng() % 8 == 0 ? 0x60 : 0));
    values.push_back(v);
  }
  // Collects the rendered forms for the comparison of e9 with c3 a9 below. That comparison
  // dereferences the result of find, so "\xe9" and "\xc3\xa9" have to remain in the list of
  // values.
  std::set<std::string> rendered;
  for (const std::string& v : values) {
    SCOPED_TRACE(testing::PrintToString(v));
    const record r(record_with(7, "data", raw(v)));
    std::string json;
    reader::append_param_json(json, r.ev, 1);
    EXPECT_EQ(json_bytes_back(json), v) << json;
    rendered.insert(json);
  }
  // Which bytes are a string and which the hex object, by the UTF-8 rules
  // (checked here without the renderer's own validator).
  struct form_case {
    std::string bytes;
    bool string;
  };
  // The cases sit on the edges of the encoding. f4 8f bf bf is U+10FFFF, the last code point, and
  // f4 90 80 80 is the one after it. e0 9f bf would be U+07FF, which fits in two bytes and is
  // therefore overlong. ed a0 80 would be the surrogate U+D800.
  const form_case forms[] = {
      {"\xc3\xa9", true},          {"\xe2\x82\xac", true},     {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},    {"\x7f", true},            {"\xe9", false},
      {"\xc0\x80", false},         {"\xc1\xbf", false},         {"\xe0\x9f\xbf", false},  // overlong
      {"\xed\xa0\x80", false},     {"\xf4\x90\x80\x80", false}, {"\xf8\x88\x80\x80\x80", false},
      {"\x80", false},             {"\xe2\x82", false},
  };
  for (const form_case& f : forms) {
    SCOPED_TRACE(testing::PrintToString(f.bytes));
    std::string json;
    // The temporary record lives until the end of this full expression, so its bytes are still
    // there while the parameter is rendered.
    reader::append_param_json(json, record(record_with(7, "data", raw(f.bytes))).ev, 1);
    EXPECT_EQ(json.front() == '"', f.string) << json;
  }
  // Byte e9 and the UTF-8 pair c3 a9 are told apart.
  EXPECT_NE(*rendered.find("{\"hex\":\"e9\"}"), *rendered.find("\"\xc3\xa9\""));
  // Repeats the distinction for a path, a NUL-terminated string type, as the loops above went
  // through the data buffer alone.
  std::string e9, c3a9;
  reader::append_param_json(e9, record(record_with(93, "path", cstr("\xe9"))).ev, 1);
  reader::append_param_json(c3a9, record(record_with(93, "path", cstr("\xc3\xa9"))).ev, 1);
  EXPECT_EQ(e9, "{\"hex\":\"e9\"}");
  EXPECT_EQ(c3a9, "\"\xc3\xa9\"");
}

// Compares two sets of parameter types: those that the value tables render and those that the
// event table uses. A new type in the schema fails here until a row for it is added to one of the
// three tables.
TEST(RenderValues, EveryTypeTheRowsUseHasACase) {
  std::set<uint32_t> rendered;
  // Spans give the three arrays, which differ in length, one common type to loop over.
  for (std::span<const value_case> table : {std::span<const value_case>(g_named_cases),
                                             std::span<const value_case>(g_number_cases),
                                             std::span<const value_case>(g_buffer_cases)}) {
    for (const value_case& c : table) {
      const record r(record_with(c.code, c.param, c.value));
      const reader::param_view& p = r.ev.params[param_index(c.code, c.param)];
      // A row with an empty value shows only how absence is printed, so it does not count as a
      // case for its type.
      if (!p.empty()) rendered.insert(p.type());
    }
  }
  std::set<uint32_t> used;
  for (uint32_t t = 0; t < PPM_EVENT_MAX; t++) {
    const event_desc& d = g_event_info[t];
    for (uint32_t i = 0; i < d.nparams; i++) {
      const param_desc& p = d.params[i];
      // A dynamic parameter is a choice between alternatives, so the types of its alternatives are
      // counted and not PARAM_DYNAMIC itself.
      if (p.type != PARAM_DYNAMIC) {
        used.insert(p.type);
        continue;
      }
      for (uint8_t k = 0; k < p.ninfo; k++) used.insert(static_cast<const param_desc*>(p.info)[k].type);
    }
  }
  // The check is not fatal, so one run lists all the types that lack a case.
  for (uint32_t type : used)
    EXPECT_TRUE(rendered.count(type)) << param_type_name(type) << " has no render case";
}

// Compares complete lines, including the order of the header fields and the spacing. The
// nanosecond stamp is split into seconds and nine padded digits, so a time of 5 prints as
// 0.000000005. The same ev is decoded into three times; the last record has no parameters, so its
// output also shows that nothing of the previous six remains.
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
  // The first 29 characters reach just past the thread id: 20 for the time, 2 for " 2", 5 for "
  // 4242" and 2 for " o". They show that the processor number goes between time and thread.
  EXPECT_EQ(reader::render_text(ev, {.cpu = 2}).substr(0, 29), "1700000000.123456789 2 4242 o");
  EXPECT_EQ(reader::render_json(ev, {.cpu = 2}),
            "{\"ts\":1700000000123456789,\"cpu\":2,\"tid\":4242,\"type\":307,\"name\":\"openat\","
            "\"dir\":\"<\",\"params\":{\"fd\":3,\"dirfd\":-100,\"name\":\"/etc/hosts\","
            "\"flags\":\"O_RDONLY\",\"mode\":\"0\",\"dev\":\"0x803\",\"ino\":77}}");

  // Six parameters that are present but empty keep their keys, with nothing after = in text and
  // null in JSON.
  const bytes bare = record_builder(152, 5, 1).empty(6).build();  // switch: an enter event
  ASSERT_TRUE(reader::decode_event(bare.data(), bare.size(), &ev).ok());
  EXPECT_EQ(reader::render_text(ev),
            "0.000000005 1 switch > next= pgft_maj= pgft_min= vm_size= vm_rss= vm_swap=");
  EXPECT_EQ(reader::render_json(ev),
            "{\"ts\":5,\"tid\":1,\"type\":152,\"name\":\"switch\",\"dir\":\">\",\"params\":{"
            "\"next\":null,\"pgft_maj\":null,\"pgft_min\":null,\"vm_size\":null,\"vm_rss\":null,"
            "\"vm_swap\":null}}");

  // With no parameters at all the text ends at the direction sign, without a trailing space, and
  // JSON has an empty params object. The thread id is signed: -1 prints as such.
  const bytes none = record_builder(39, 0, -1).build();
  ASSERT_TRUE(reader::decode_event(none.data(), none.size(), &ev).ok());
  EXPECT_EQ(reader::render_text(ev), "0.000000000 -1 getsockname <");
  EXPECT_EQ(reader::render_json(ev),
            "{\"ts\":0,\"tid\":-1,\"type\":39,\"name\":\"getsockname\",\"dir\":\"<\",\"params\":{}}");
}

}  // namespace

namespace {

// The name is looked up by the thread id in the record. Text puts it in brackets behind the id,
// and JSON adds a comm member after tid.
TEST(RenderRecord, ThreadCommandBesideItsId) {
  reader::thread_table threads;
  threads.set(100, 100, "bash");
  threads.set(101, 101, "my app");  // quoted as any text is
  threads.add(102);                 // known, not named
  const record getuid(record_builder(203, 5, 100).param(le<uint32_t>(0)).build());
  const reader::render_options with{.cpu = 1, .threads = &threads};
  EXPECT_EQ(reader::render_text(getuid.ev, with), "0.000000005 1 100(bash) getuid < uid=0");
  EXPECT_EQ(reader::render_json(getuid.ev, with),
            "{\"ts\":5,\"cpu\":1,\"tid\":100,\"comm\":\"bash\",\"type\":203,\"name\":\"getuid\",\"dir\":\"<\","
            "\"params\":{\"uid\":0}}");
  struct id_case {
    int64_t tid;
    const char* text;
  };
  // Thread 102 is in the table without a name and 103 is not in it; both print the bare id,
  // without empty brackets.
  for (const id_case& c : {id_case{101, "0.000000005 101(\"my app\") getuid < uid=0"},
                           id_case{102, "0.000000005 102 getuid < uid=0"},
                           id_case{103, "0.000000005 103 getuid < uid=0"}}) {
    const record r(record_builder(203, 5, c.tid).param(le<uint32_t>(0)).build());
    EXPECT_EQ(reader::render_text(r.ev, {.threads = &threads}), c.text);
  }
  EXPECT_EQ(reader::render_text(getuid.ev), "0.000000005 100 getuid < uid=0");  // no table
}

// A generic call with no portable code (ID=0) reads by the native name of
// the target that wrote it; one with a code keeps its number bare.
TEST(RenderRecord, ACallWithoutPortableCodeIsNamedByItsNativeNumber) {
  struct tcase {
    uint16_t id, native;
    // Maps a native number to its name. With nullptr the renderer falls back to a table of its
    // own: 43 reads statfs there, whereas on x86_64 it is accept.
    const char* (*names)(uint64_t);
    const char* text;
    const char* json;  // the params member
  } cases[] = {
      {0, 158, syscall_name_x86_64, "ID=0 nativeID=158(arch_prctl)",
       "{\"ID\":0,\"nativeID\":158,\"nativeID_name\":\"arch_prctl\"}"},
      {0, 37, syscall_name_x86_64, "ID=0 nativeID=37(alarm)", "{\"ID\":0,\"nativeID\":37,\"nativeID_name\":\"alarm\"}"},
      {16, 39, syscall_name_x86_64, "ID=16(getpid) nativeID=39", "{\"ID\":16,\"ID_name\":\"getpid\",\"nativeID\":39}"},
      {0, 511, syscall_name_x86_64, "ID=0 nativeID=511", "{\"ID\":0,\"nativeID\":511}"},  // no such call
      {0, 43, nullptr, "ID=0 nativeID=43(statfs)", "{\"ID\":0,\"nativeID\":43,\"nativeID_name\":\"statfs\"}"},
  };
  // Native number 39 is getpid on x86_64, yet it stays bare in the row with ID 16, because the
  // portable code already supplies the name. Number 511 has no name and stays bare even with ID 0.
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.text);
    const record r(record_builder(1, 5, 7).param(le<uint16_t>(c.id)).param(le<uint16_t>(c.native)).build());
    const reader::render_options o{.native_name = c.names};
    EXPECT_EQ(reader::render_text(r.ev, o), std::string("0.000000005 7 syscall < ") + c.text);
    const std::string j = reader::render_json(r.ev, o);
    // Skips the 9 characters of "params": and compares the rest of the line. The added brace
    // closes the outer object.
    EXPECT_EQ(j.substr(j.find("\"params\":") + 9), std::string(c.json) + "}");
  }
}

// rel measures from the first line the clock has seen, delta from the previous line of the same
// thread. For the fourth line rel is 2000000100 - 500 = 1999999600 ns, while delta is 2000000100 -
// 1500 = 1999998600 ns, since thread 2 began at 1500. A line that is out of order gives a negative
// time, with the sign kept even when the seconds are 0.
TEST(RenderRecord, TimeModes) {
  struct line {
    uint64_t ts;
    int64_t tid;
    const char* abs;
    const char* rel;
    const char* delta;
  };
  const uint64_t T = 1700000000ull * 1000000000ull;
  const line lines[] = {
      {T + 500, 1, "1700000000.000000500", "0.000000000", "0.000000000"},
      {T + 1500, 2, "1700000000.000001500", "0.000001000", "0.000000000"},  // first of thread 2
      {T + 2000000000, 1, "1700000002.000000000", "1.999999500", "1.999999500"},
      {T + 2000000100, 2, "1700000002.000000100", "1.999999600", "1.999998600"},
      {T + 100, 1, "1700000000.000000100", "-0.000000400", "-1.999999900"},  // out of order
  };
  // The clocks carry state from line to line, so they live outside the loop and the order of the
  // lines matters. Delta and JSON have clocks of their own so that their calls do not depend on
  // what another mode has recorded.
  reader::render_clock rel, delta, json_clock;
  for (const line& l : lines) {
    SCOPED_TRACE(l.abs);
    const record r(record_builder(203, l.ts, l.tid).param(le<uint32_t>(0)).build());
    const std::string tail = std::string(" ") + std::to_string(l.tid) + " getuid < uid=0";
    // Shares its clock with the rel call below. Both render the same record, so the first time
    // that clock can meet is that of the first line either way.
    EXPECT_EQ(reader::render_text(r.ev, {.time = reader::time_mode::abs, .clock = &rel}), l.abs + tail);
    EXPECT_EQ(reader::render_text(r.ev, {.time = reader::time_mode::rel, .clock = &rel}), l.rel + tail);
    EXPECT_EQ(reader::render_text(r.ev, {.time = reader::time_mode::delta, .clock = &delta}), l.delta + tail);
    // JSON keeps the absolute time and adds the one shown.
    const std::string json = reader::render_json(r.ev, {.time = reader::time_mode::rel, .clock = &json_clock});
    // Compares the line up to the thread id. rel_ns is a signed count of nanoseconds: for the last
    // line the unsigned difference 100 - 500 wraps around and the cast turns it into -400.
    EXPECT_EQ(json.substr(0, json.find(",\"tid\"")),
              "{\"ts\":" + std::to_string(l.ts) + ",\"rel_ns\":" + std::to_string(static_cast<int64_t>(l.ts - lines[0].ts)));
  }
  // Without a clock a line shows the absolute time.
  const record r(record_builder(203, T, 1).param(le<uint32_t>(0)).build());
  EXPECT_EQ(reader::render_text(r.ev, {.time = reader::time_mode::delta}), "1700000000.000000000 1 getuid < uid=0");
}

}  // namespace
