// Decoding of hand-built records: typed access for every parameter type the
// module writes, the edge cases of empty and cut values, and every validation
// fault, including that no prefix of a good record is mistaken for a record.
#include <gtest/gtest.h>

#include <string>

#include "reader/decode.h"
#include "tests/support/record_builder.h"

using reader::decode_error;
using reader::decode_event;
using reader::decode_fault;
using reader::decoded_event;
using reader::param_view;

namespace {

// Decodes from an exactly sized heap copy, so that any read past the end is
// caught by AddressSanitizer.
decode_error decode(const bytes& b, decoded_event* ev) {
  // The copy is freed on return, so views left in ev must not be followed afterwards. Callers use
  // this helper to look at the error; good_record is the one for reading values.
  std::vector<uint8_t> exact(b);
  exact.shrink_to_fit();
  return decode_event(exact.data(), exact.size(), ev);
}

// Decodes a record that must be good; keeps the bytes alive with the views.
struct good_record {
  // The bytes are moved into the member first and decoded from there, because the views in ev
  // point into that buffer and must live as long as the object.
  explicit good_record(bytes b) : data(std::move(b)) {
    // The check below is an EXPECT because a fatal assertion cannot be used in a constructor. A
    // test therefore carries on after a bad record, with the decoder's message already reported.
    decode_error e = decode_event(data.data(), data.size(), &ev);
    EXPECT_TRUE(e.ok()) << reader::describe(e);
  }
  // Finds the position by name in the row of the decoded event type, so it is meaningful only once
  // the record has decoded.
  const param_view& param(std::string_view name) const {
    return ev.params[param_index(ev.type, name)];
  }
  bytes data;
  decoded_event ev;
};

TEST(Decode, EventWithoutParametersIsTheBareHeader) {
  good_record r(record_builder(39, 7, -3).build());
  // With no parameters there is no length table either, so the 26 bytes are the header alone.
  EXPECT_EQ(r.data.size(), 26u);
  EXPECT_EQ(r.ev.len, 26u);
  EXPECT_EQ(r.ev.type, 39);
  EXPECT_EQ(r.ev.nparams, 0u);
  EXPECT_EQ(r.ev.ts, 7u);
  EXPECT_EQ(r.ev.tid, -3);
  EXPECT_EQ(r.ev.name(), "getsockname");
  EXPECT_FALSE(r.ev.is_enter());
}

TEST(Decode, FixedWidthTypesKeepTheirWidthAndSign) {
  struct fixed_case {
    uint16_t code;
    const char* param;
    bytes value;
    // The two readings differ for narrow signed types. An INT16 of -2 is -2 as a signed value, but
    // as_uint gives its 16 bits zero-extended, 0xfffe, rather than 64 bits of ones. Unsigned types
    // are zero-extended in both, so a UINT8 of 0xfe is 254 either way.
    int64_t as_int;
    uint64_t as_uint;
  };
  // Values with their top bit set show a wrong width or sign at once.
  const fixed_case cases[] = {
      {251, "sem_op_0", le<int16_t>(-2), -2, 0xfffe},  // INT16: as_uint is the bits
      {25, "backlog", le<int32_t>(-5), -5, 0xfffffffb},  // INT32
      {141, "cur", le<int64_t>(-1), -1, ~0ull},                           // INT64
      {137, "clockid", {0xfe}, 0xfe, 0xfe},                                // UINT8
      {1, "nativeID", le<uint16_t>(0xfffe), 0xfffe, 0xfffe},               // UINT16
      {7, "size", le<uint32_t>(0xfffffffe), 0xfffffffe, 0xfffffffe},       // UINT32
      {171, "request", le<uint64_t>(0x8000000000000001), INT64_MIN + 1, 0x8000000000000001},
      {7, "res", le<int64_t>(-11), -11, static_cast<uint64_t>(-11)},       // ERRNO
      {7, "fd", le<int64_t>(-100), -100, static_cast<uint64_t>(-100)},     // FD
      {129, "pid", le<int64_t>(-1), -1, ~0ull},                            // PID
      {1, "ID", le<uint16_t>(0x8001), 0x8001, 0x8001},                     // SYSCALL_ID
      {129, "sig", {0x89}, 0x89, 0x89},                                    // SIGNAL
      {135, "interval", le<uint64_t>(1500000000), 1500000000, 1500000000}, // RELTIME
      {293, "exe_ino_ctime", le<uint64_t>(1700000000000000000), 1700000000000000000,
       1700000000000000000},                                               // ABSTIME
      {190, "type", {0x82}, 0x82, 0x82},                                   // FLAGS8
      {65, "op", le<uint16_t>(0x8081), 0x8081, 0x8081},                    // FLAGS16
      {307, "flags", le<uint32_t>(0x80004006), 0x80004006, 0x80004006},    // FLAGS32
      {199, "uid", le<uint32_t>(0xfffffffe), 0xfffffffe, 0xfffffffe},      // UID
      {201, "gid", le<uint32_t>(0x80000000), 0x80000000, 0x80000000},      // GID
      {255, "sigmask", le<uint32_t>(0x80000001), 0x80000001, 0x80000001},  // SIGSET
      {313, "mode", le<uint32_t>(0x1ed), 0x1ed, 0x1ed},                    // MODE
      {141, "resource", {0xff}, 0xff, 0xff},                               // ENUMFLAGS8
      {169, "request", le<uint16_t>(0x8026), 0x8026, 0x8026},              // ENUMFLAGS16
      {19, "domain", le<uint32_t>(0x80000010), 0x80000010, 0x80000010},    // ENUMFLAGS32
  };
  for (const fixed_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + "." + c.param);
    good_record r(record_with(c.code, c.param, c.value));
    const param_view& p = r.param(c.param);
    // Ties the decoder's width for the type to the bytes in the case, so a row whose type is not
    // the one the case means to cover is noticed when the widths differ.
    EXPECT_EQ(reader::fixed_width(p.type()), c.value.size());
    EXPECT_EQ(p.as_int(), c.as_int);
    EXPECT_EQ(p.as_uint(), c.as_uint);
  }
}

TEST(Decode, ParametersFollowEachOtherInRowOrder) {
  // read exit: res, data, fd, size; the empty data parameter takes no bytes.
  good_record r(record_builder(7)
                    .param(le<int64_t>(5))
                    .empty()
                    .param(le<int64_t>(3))
                    .param(le<uint32_t>(4096))
                    .build());
  // The header, then four length entries of 2 bytes, then 8 for res, 8 for fd and 4 for size: 54
  // in all. The empty parameter still has its entry in the length table, and without it fd and
  // size would be taken for the wrong columns.
  EXPECT_EQ(r.ev.len, 26u + 8 + 8 + 8 + 4);
  EXPECT_EQ(r.param("res").as_int(), 5);
  EXPECT_TRUE(r.param("data").empty());
  EXPECT_EQ(r.param("fd").as_int(), 3);
  EXPECT_EQ(r.param("size").as_uint(), 4096u);
}

TEST(Decode, StringsAndBuffers) {
  struct text_case {
    uint16_t code;
    const char* param;
    bytes value;
    std::string text;
  };
  // With its NUL this makes 65000 bytes, the longest parameter accepted. EveryFaultIsNamed covers
  // one byte more.
  const std::string cut(64999, 'a');
  const text_case cases[] = {
      {93, "path", cstr("/home/u"), "/home/u"},                  // STRING
      {93, "path", {}, ""},                                      // empty: no NUL either
      {93, "path", cstr(cut), cut},                              // cut to the room: 65000 bytes
      {2, "name", cstr("/etc/passwd"), "/etc/passwd"},          // PATH
      {307, "name", cstr("rel/x"), "rel/x"},                     // RELPATH
      {7, "data", raw(std::string("a\0b\xff", 4)), std::string("a\0b\xff", 4)},  // BYTES
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + "." + c.param);
    good_record r(record_with(c.code, c.param, c.value));
    const param_view& p = r.param(c.param);
    // The length is that of the stored bytes, including a string's NUL, while the text compared
    // below is without it: "/home/u" has length 8 and seven characters.
    EXPECT_EQ(p.len, c.value.size());
    // Buffers have no terminator and may hold NULs of their own, so they are compared through
    // as_bytes, which must return all four bytes of "a\0b\xff".
    if (reader::is_string_type(p.type()))
      EXPECT_EQ(p.as_string(), c.text);
    else
      EXPECT_EQ(p.as_bytes(), c.text);
  }
}

TEST(Decode, SocketAddresses) {
  {
    good_record r(record_with(21, "addr", inet_addr4(10, 0, 0, 1, 8080)));
    reader::sockaddr_value a;
    ASSERT_TRUE(reader::read_sockaddr(r.param("addr"), &a));
    EXPECT_EQ(a.family, 2);
    // Only the first four bytes belong to an IPv4 address; the same array has room for the sixteen
    // of IPv6.
    EXPECT_EQ(bytes(a.ep.addr, a.ep.addr + 4), (bytes{10, 0, 0, 1}));
    EXPECT_EQ(a.ep.port, 8080);
  }
  {
    good_record r(record_with(21, "addr", inet_addr6(ipv6_loopback(), 53)));
    reader::sockaddr_value a;
    ASSERT_TRUE(reader::read_sockaddr(r.param("addr"), &a));
    EXPECT_EQ(a.family, 10);
    EXPECT_EQ(a.ep.addr[15], 1);
    EXPECT_EQ(a.ep.port, 53);
  }
  {
    good_record r(record_with(21, "addr", unix_addr("/run/s.sock")));
    reader::sockaddr_value a;
    ASSERT_TRUE(reader::read_sockaddr(r.param("addr"), &a));
    EXPECT_EQ(a.family, 1);
    EXPECT_EQ(a.path, "/run/s.sock");
  }
  {
    good_record r(record_with(21, "addr", {}));  // other families are written empty
    reader::sockaddr_value a;
    // An empty address is a valid record without a value to read, so decoding succeeds and the
    // reader returns false. A non-empty address of an unsupported family is a fault instead.
    EXPECT_FALSE(reader::read_sockaddr(r.param("addr"), &a));
  }
}

TEST(Decode, SocketTuples) {
  {
    // Thirteen bytes: the family, then 4 of address and 2 of port for the source, and the same for
    // the destination. Checking the first source byte and the last destination byte shows a wrong
    // offset at either end.
    bytes t = cat({{2, 1, 2, 3, 4}, le<uint16_t>(40000), {5, 6, 7, 8}, le<uint16_t>(80)});
    good_record r(record_with(23, "tuple", t));
    reader::socktuple_value v;
    ASSERT_TRUE(reader::read_socktuple(r.param("tuple"), &v));
    EXPECT_EQ(v.src.addr[0], 1);
    EXPECT_EQ(v.src.port, 40000);
    EXPECT_EQ(v.dst.addr[3], 8);
    EXPECT_EQ(v.dst.port, 80);
  }
  {
    // Both ends have the same address, so the ports 1 and 2 are what tells source from
    // destination. The length is 1 + 16 + 2 + 16 + 2 = 37 bytes.
    bytes t = cat({{10}, ipv6_loopback(), le<uint16_t>(1), ipv6_loopback(), le<uint16_t>(2)});
    good_record r(record_with(23, "tuple", t));
    reader::socktuple_value v;
    ASSERT_TRUE(reader::read_socktuple(r.param("tuple"), &v));
    EXPECT_EQ(v.src.port, 1);
    EXPECT_EQ(v.dst.port, 2);
  }
  {
    // A unix tuple has two 8-byte socket values after the family, followed by one path with its
    // NUL, so its length varies with the path.
    bytes t = cat({{1}, le<uint64_t>(0xffff000011112222), le<uint64_t>(0xffff000033334444),
                   cstr("/tmp/x")});
    good_record r(record_with(23, "tuple", t));
    reader::socktuple_value v;
    ASSERT_TRUE(reader::read_socktuple(r.param("tuple"), &v));
    EXPECT_EQ(v.src_sock, 0xffff000011112222u);
    EXPECT_EQ(v.dst_sock, 0xffff000033334444u);
    EXPECT_EQ(v.path, "/tmp/x");
  }
}

TEST(Decode, DescriptorLists) {
  // A list with no entries still has its 2-byte count, so it is not the same as an empty
  // parameter.
  good_record none(record_with(81, "fds", fdlist({})));  // unreadable user array
  EXPECT_EQ(none.param("fds").len, 2u);
  EXPECT_EQ(reader::fdlist_count(none.param("fds")), 0);

  // Each entry is an 8-byte descriptor and 2 bytes of flags, making 22 bytes with the count. The
  // -1 shows that descriptors are read as signed.
  good_record two(record_with(81, "fds", fdlist({{3, 0x1}, {-1, 0x24}})));
  const param_view& p = two.param("fds");
  // Fatal, so that the entries are not indexed when the count is wrong.
  ASSERT_EQ(reader::fdlist_count(p), 2);
  EXPECT_EQ(reader::fdlist_at(p, 0).fd, 3);
  EXPECT_EQ(reader::fdlist_at(p, 0).flags, 0x1);
  EXPECT_EQ(reader::fdlist_at(p, 1).fd, -1);
  EXPECT_EQ(reader::fdlist_at(p, 1).flags, 0x24);
}

TEST(Decode, DynamicParameterIsTypedByItsSelectedEntry) {
  // setsockopt val: entries BYTES, ERRNO, UINT32, UINT64, RELTIME.
  good_record u32(record_with(45, "val", cat({{2}, le<uint32_t>(0x80000000)})));
  const param_view& p = u32.param("val");
  EXPECT_EQ(p.dyn_index, 2);
  EXPECT_EQ(p.type(), PARAM_UINT32);
  EXPECT_EQ(p.len, 4u);
  EXPECT_EQ(p.as_uint(), 0x80000000u);

  // keyctl arg2 with a null string: only the index byte.
  good_record only_index(record_with(453, "arg2", {1}));
  const param_view& q = only_index.param("arg2");
  EXPECT_EQ(q.dyn_index, 1);
  EXPECT_EQ(q.type(), PARAM_STRING);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.as_string(), "");
}

TEST(Decode, TypesOfOtherProducersAreRawBytes) {
  // Three bytes would be the wrong size for an IPv4 address, yet the record decodes: no width is
  // checked for such types, and the bytes are handed over as they are.
  good_record r(record_with(440, "local_ip", {127, 0, 0}));
  EXPECT_EQ(r.param("local_ip").as_bytes(), std::string("\x7f\0\0", 3));
}

TEST(Decode, RecordsLieBackToBack) {
  bytes stream = cat({record_builder(39).build(), record_with(25, "backlog", le<int32_t>(9))});
  decoded_event first, second;
  // The size passed covers both records. Bytes beyond the first record's own total length are not
  // a fault, and that length is the step to the next record.
  ASSERT_TRUE(decode_event(stream.data(), stream.size(), &first).ok());
  ASSERT_EQ(first.len, 26u);
  ASSERT_TRUE(decode_event(stream.data() + first.len, stream.size() - first.len, &second).ok());
  EXPECT_EQ(second.type, 25);
  EXPECT_EQ(first.len + second.len, stream.size());
}

struct fault_case {
  const char* what;
  bytes record;
  decode_fault fault;
  int param;  // -1: the record as a whole
};

TEST(Decode, EveryFaultIsNamed) {
  // A good record of 52 bytes: 26 of header, 6 of length table and 20 of values. Its first 25
  // bytes make the short-header case.
  const bytes listen = record_builder(25).param(le<int64_t>(0)).param(le<int64_t>(3)).param(le<int32_t>(1)).build();
  // Cases are built so that no earlier check can answer for the one meant. The cut length table
  // gets two extra bytes, so the data reaches its claimed total of 28 and the fault is that three
  // entries need 6 bytes where 2 are left. Changing the last length to 5 or 3 makes the sum 21 or
  // 19 against 20 bytes present. In bytes(18, 10) every byte is 10, so the first one is the IPv6
  // family; bytes(13, 3) has the length of an IPv4 tuple but another family.
  const fault_case cases[] = {
      {"shorter than a header", bytes(listen.begin(), listen.begin() + 25), decode_fault::short_header, -1},
      {"total length below 26", record_builder(39).total_length(25).build(), decode_fault::bad_total_length, -1},
      {"total length past the data", record_builder(39).total_length(27).build(), decode_fault::truncated, -1},
      {"event type past the table", record_builder(454).build(), decode_fault::bad_event_type, -1},
      {"event type 0xffff", record_builder(0xffff).build(), decode_fault::bad_event_type, -1},
      {"fewer parameters than the row", record_builder(25).param(le<int64_t>(0)).build(), decode_fault::bad_param_count, -1},
      {"count claims the row's but table is cut",
       cat({record_builder(25).param_count(3).total_length(28).build(), {0, 0}}),
       decode_fault::length_table_overflow, -1},
      {"lengths exceed the total",
       record_builder(25).param(le<int64_t>(0)).param(le<int64_t>(3)).param(le<int32_t>(1)).length_entry(2, 5).build(),
       decode_fault::length_mismatch, -1},
      {"lengths fall short of the total",
       record_builder(25).param(le<int64_t>(0)).param(le<int64_t>(3)).param(le<int32_t>(1)).length_entry(2, 3).build(),
       decode_fault::length_mismatch, -1},
      {"int32 of three bytes", record_with(25, "backlog", {1, 2, 3}), decode_fault::bad_width, 2},
      // Tricky: both values are wrong; the first one is named.
      {"two faulty values",
       record_builder(25).param(le<int32_t>(0)).param(le<int64_t>(3)).param({1, 2, 3}).build(),
       decode_fault::bad_width, 0},
      {"errno of four bytes", record_with(25, "res", le<int32_t>(-1)), decode_fault::bad_width, 0},
      {"uint8 of two bytes", record_with(137, "clockid", {1, 0}), decode_fault::bad_width, 1},
      {"dynamic index at the table's size", record_with(45, "val", {5}), decode_fault::bad_dynamic_index, 4},
      {"dynamic value of the wrong width", record_with(45, "val", {2, 1, 2, 3}), decode_fault::bad_width, 4},
      {"inet address of 6 bytes", record_with(21, "addr", {2, 1, 2, 3, 4, 0}), decode_fault::bad_sockaddr, 1},
      {"inet6 address of 18 bytes", record_with(21, "addr", bytes(18, 10)), decode_fault::bad_sockaddr, 1},
      {"unix path without its NUL", record_with(21, "addr", raw("\x01/tmp")), decode_fault::bad_sockaddr, 1},
      {"unix path past 107 characters", record_with(21, "addr", unix_addr(std::string(108, 'p'))), decode_fault::bad_sockaddr, 1},
      {"address of another family", record_with(21, "addr", {16, 0, 0}), decode_fault::bad_sockaddr, 1},
      {"inet tuple of 12 bytes", record_with(23, "tuple", cat({{2}, bytes(11, 0)})), decode_fault::bad_socktuple, 1},
      {"inet6 tuple of 38 bytes", record_with(23, "tuple", cat({{10}, bytes(37, 0)})), decode_fault::bad_socktuple, 1},
      {"unix tuple without sockets", record_with(23, "tuple", cat({{1}, bytes(16, 0)})), decode_fault::bad_socktuple, 1},
      {"tuple of another family", record_with(23, "tuple", bytes(13, 3)), decode_fault::bad_socktuple, 1},
      {"descriptor list of one byte", record_with(81, "fds", {0}), decode_fault::bad_fdlist, 1},
      {"descriptor list count above its entries", record_with(81, "fds", cat({le<uint16_t>(2), bytes(10, 0)})), decode_fault::bad_fdlist, 1},
      {"descriptor list count below its entries", record_with(81, "fds", cat({le<uint16_t>(0), bytes(10, 0)})), decode_fault::bad_fdlist, 1},
      {"string without its NUL", record_with(93, "path", raw("/tmp")), decode_fault::bad_string, 1},
      {"path with a NUL that is not its last byte", record_with(2, "name", raw(std::string("a\0b", 3))), decode_fault::bad_string, 0},
      {"dynamic string without its NUL", record_with(453, "arg2", cat({{1}, raw("ab")})), decode_fault::bad_string, 2},
      {"buffer of 65001 bytes", record_with(7, "data", bytes(65001, 'x')), decode_fault::param_too_long, 1},
      {"string of 65001 bytes", record_with(93, "path", cstr(std::string(65000, 'a'))), decode_fault::param_too_long, 1},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.what);
    decoded_event ev;
    decode_error e = decode(c.record, &ev);
    EXPECT_EQ(e.fault, c.fault) << reader::describe(e);
    // Parameters count from 0, so backlog, the third of listen, is 2.
    EXPECT_EQ(e.param, c.param);
  }
}

TEST(Decode, FaultMessageNamesTheEventAndParameter) {
  decoded_event ev;
  // The message gives the event number and name, the parameter's position and name, the fault, and
  // then the sizes or family that led to it.
  decode_error e = decode(record_with(25, "backlog", {1, 2, 3}), &ev);
  EXPECT_EQ(reader::describe(e),
            "event 25 (listen) parameter 2 (backlog): fixed-width parameter of the wrong length "
            "(3 bytes, expected 4)");
  // The family byte is printed in decimal, and the three bytes are rejected for the family rather
  // than for their length.
  e = decode(record_with(21, "addr", {16, 0, 0}), &ev);
  EXPECT_EQ(reader::describe(e),
            "event 21 (bind) parameter 1 (addr): malformed socket address (family 16 has no layout)");
  e = decode(record_with(23, "tuple", cat({{2}, bytes(11, 0)})), &ev);
  EXPECT_EQ(reader::describe(e),
            "event 23 (connect) parameter 1 (tuple): malformed socket tuple (family 2: 12 bytes, "
            "expected 13)");
  e = decode(record_with(7, "data", bytes(65001, 'x')), &ev);
  EXPECT_EQ(reader::describe(e),
            "event 7 (read) parameter 1 (data): parameter longer than 65000 bytes (65001 bytes)");
  e = decode(record_with(93, "path", raw("/tmp")), &ev);
  EXPECT_EQ(reader::describe(e),
            "event 93 (getcwd) parameter 1 (path): string does not end with its NUL (4 bytes)");
  // A type past the table has no name to print, and no parameter is mentioned because the fault
  // concerns the whole record.
  e = decode(record_builder(454).build(), &ev);
  EXPECT_EQ(reader::describe(e), "event 454: event type outside the event table");
  // Ten bytes do not make a header, so no event type can be named and the message speaks of a
  // record.
  e = decode(bytes(10, 0), &ev);
  EXPECT_EQ(reader::describe(e), "record: fewer bytes than an event header (10 bytes left)");
}

TEST(Decode, NoPrefixOfARecordDecodes) {
  // A connect exit of 70 bytes: 26 of header, 8 of length table, then values of 8, 13, 8 and 7
  // bytes. The cuts below therefore fall in every part of the layout, including between values.
  const bytes full = record_builder(23)
                         .param(le<int64_t>(0))
                         .param(cat({{2, 1, 2, 3, 4}, le<uint16_t>(1), {5, 6, 7, 8}, le<uint16_t>(2)}))
                         .param(le<int64_t>(3))
                         .param(inet_addr4(5, 6, 7, 8, 2))
                         .build();
  decoded_event ev;
  // The whole record has to be good, or the failures of its prefixes would prove nothing.
  ASSERT_TRUE(decode(full, &ev).ok());
  // Stops before the full size, which decodes. From 26 bytes on the header can be read and claims
  // 70, so each cut up to 69 is reported as truncated rather than as a fault in some parameter.
  for (size_t n = 0; n < full.size(); n++) {
    decode_error e = decode(bytes(full.begin(), full.begin() + n), &ev);
    EXPECT_EQ(e.fault, n < 26 ? decode_fault::short_header : decode_fault::truncated) << n;
  }
}

}  // namespace
