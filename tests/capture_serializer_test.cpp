// The parameter serializer against rows built for each case: every width at
// its exact room, strings and buffers cut at the room, user faults, filler-built
// and dynamic parameters, the error lines, iovec gathering and time structures.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/serializer.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/usermem.h"
#include "module/consumer.h"

namespace {

constexpr uint64_t UBASE = 0x10000000;
// Tests place memory at whole-page offsets from UBASE, so an address such as UBASE + 8 * PG stays
// unmapped unless the test itself writes or maps it, and reading it gives the user fault a case
// wants.
constexpr uint64_t PG = sim::user_memory::page_size;

// info and ninfo matter to dynamic rows only: info is the table of alternative descriptors and
// ninfo how many of its entries may be selected. The table is referenced, not copied, so it must
// outlive the row.
param_desc pd(uint32_t type, const void* info = nullptr, uint8_t ninfo = 0) {
  param_desc p{};
  std::strcpy(p.name, "p");
  p.type = type;
  p.info = info;
  p.ninfo = ninfo;
  return p;
}

// nparams doubles as the write index, so it ends as the number of descriptors given. The list must
// not be longer than the params array of event_desc.
event_desc row_of(std::initializer_list<param_desc> params) {
  event_desc e{};
  std::strcpy(e.name, "testevent");
  for (const param_desc& p : params) e.params[e.nparams++] = p;
  return e;
}

// Each test calls start() to aim the context at a row and a room, runs the serializer on it, then
// reads the result back with len(), data() and str(). The context and the ring are shared by the
// cases of a test, so start() has to come before each new case.
class Serializer : public ::testing::Test {
 protected:
  sim::machine m;
  sim::user_memory mem;
  task_struct* task = nullptr;
  // While this object lives, the task is the running one on CPU 2; the serializer's log line shows
  // both, as "(2)" and "tid:321".
  std::unique_ptr<sim::run_as> as;
  capture_consumer consumer{};
  event_desc row{};
  // Large enough for the biggest room used here, 70000 bytes, plus the header and the lengths.
  // start() does not refill it, so bytes of an earlier case stay behind and only what the lengths
  // cover is meaningful.
  std::vector<uint8_t> ring = std::vector<uint8_t>(80000, 0xEE);
  std::vector<uint8_t> scratch = std::vector<uint8_t>(SCRATCH_SIZE, 0);
  filler_args a{};

  void SetUp() override {
    task = sim::create_task(321, 321, "writer");
    task->mm_space = &mem;
    as = std::make_unique<sim::run_as>(task, 2);
    // The cut that the cases with apply_snaplen expect: 100 or 300 bytes become 80.
    consumer.snaplen = 80;
    // Some tests compare the whole log, so lines logged during set-up must not be in it.
    sim::clear_log();
  }
  void TearDown() override {
    // The task stops being the running one before it loses its address space. The pointer is
    // cleared because mem is destroyed with the fixture and the task must not keep pointing at it.
    as.reset();
    task->mm_space = nullptr;
  }

  // A fresh context for the row, with data_left bytes for parameter data.
  void start(const event_desc& r, uint32_t data_left) {
    // Callers pass a temporary from row_of(), while the context keeps a pointer to its row; the
    // copy in the fixture is what keeps a.evt valid after this call.
    row = r;
    a = filler_args{};
    a.rec_consumer = &consumer;
    // Offsets in the context count from the length array, just after the event header, and not
    // from the start of the record.
    a.rec_lens = ring.data() + EVENT_HEADER_SIZE;
    a.nargs = row.nparams;
    // Parameter data starts behind one 2-byte length per parameter: a row of two begins its data
    // at offset 4.
    a.data_off = 2 * row.nparams;
    a.data_left = data_left;
    // data_off + data_left equals rec_room from here on. A write moves bytes from one to the
    // other, and several tests check that the sum still holds.
    a.rec_room = a.data_off + data_left;
    // The type and the row's name appear in the expected log lines as "Event 7 (testevent)".
    a.evt_type = 7;
    a.evt = &row;
    a.sc_nr = -1;
    a.scratch = scratch.data();
  }
  uint16_t len(uint32_t i) const {
    uint16_t v;
    std::memcpy(&v, a.rec_lens + 2 * i, 2);
    return v;
  }
  // Data bytes of parameter i (the parameters before it are contiguous).
  std::vector<uint8_t> data(uint32_t i) const {
    // Sums the lengths in front, so parameters 0 to i must already have been written; an unwritten
    // length slot holds leftovers. With two parameters and a first length of 4, parameter 1 starts
    // at 4 + 4 = 8.
    uint32_t off = 2 * a.nargs;
    for (uint32_t k = 0; k < i; ++k) off += len(k);
    return {a.rec_lens + off, a.rec_lens + off + len(i)};
  }
  // Built from the byte range, so a terminating NUL counts as part of the string and must be in
  // the expected text too.
  std::string str(uint32_t i) const {
    auto d = data(i);
    return {d.begin(), d.end()};
  }
  // For a failed write: the parameter index, the data offset and the remaining room must be what
  // they were before it, so that the caller can still trust the context.
  void expect_unchanged(uint32_t curarg, uint32_t data_off, uint32_t data_left) {
    EXPECT_EQ(a.curarg, curarg);
    EXPECT_EQ(a.data_off, data_off);
    EXPECT_EQ(a.data_left, data_left);
  }
};

TEST_F(Serializer, EveryFixedWidthFitsItsExactRoomAndNotOneByteLess) {
  struct tcase {
    uint32_t type;
    uint32_t width;
  } cases[] = {
      {PARAM_INT8, 1},        {PARAM_UINT8, 1},       {PARAM_SIGNAL, 1},    {PARAM_FLAGS8, 1},
      {PARAM_ENUMFLAGS8, 1},  {PARAM_INT16, 2},       {PARAM_UINT16, 2},    {PARAM_SYSCALL_ID, 2},
      {PARAM_FLAGS16, 2},     {PARAM_ENUMFLAGS16, 2}, {PARAM_INT32, 4},     {PARAM_UINT32, 4},
      {PARAM_FLAGS32, 4},     {PARAM_UID, 4},         {PARAM_GID, 4},       {PARAM_SIGSET, 4},
      {PARAM_MODE, 4},        {PARAM_ENUMFLAGS32, 4}, {PARAM_INT64, 8},     {PARAM_UINT64, 8},
      {PARAM_ERRNO, 8},       {PARAM_FD, 8},          {PARAM_PID, 8},       {PARAM_RELTIME, 8},
      {PARAM_ABSTIME, 8},
  };
  // Eight different bytes, so a wrong width or a wrong end shows up. On a little-endian machine a
  // 2-byte parameter must hold 0x11 0x22, the first two bytes of the value in memory.
  const uint64_t value = 0x8877665544332211ull;
  for (const tcase& c : cases) {
    SCOPED_TRACE(param_type_name(c.type) ? param_type_name(c.type) : "?");
    // One byte short of the width, which for the 1-byte types means no room at all. The offset
    // stays at 2, the single length slot.
    start(row_of({pd(c.type)}), c.width - 1);
    EXPECT_EQ(val_to_ring(&a, value, 0, false, 0), FILL_NO_ROOM);
    expect_unchanged(0, 2, c.width - 1);

    start(row_of({pd(c.type)}), c.width);
    ASSERT_EQ(val_to_ring(&a, value, 0, false, 0), FILL_OK);
    EXPECT_EQ(len(0), c.width);
    auto d = data(0);
    EXPECT_EQ(std::memcmp(d.data(), &value, c.width), 0) << "keeps the low-order bytes";
    EXPECT_EQ(a.data_left, 0u);
    EXPECT_EQ(a.data_off + a.data_left, a.rec_room);
  }
}

// Three parameters put the data at offset 6. The 8-byte number uses up the room, so the next
// number fails, yet an empty parameter succeeds: it only stores a zero length in a slot that was
// reserved from the start.
TEST_F(Serializer, Int64AtExactRoomThenNoRoomButEmptyParamStillFits) {
  start(row_of({pd(PARAM_INT64), pd(PARAM_UINT8), pd(PARAM_UINT8)}), 8);
  EXPECT_EQ(val_to_ring(&a, static_cast<uint64_t>(-5), 0, false, 0), FILL_OK);
  EXPECT_EQ(val_to_ring(&a, 1, 0, false, 0), FILL_NO_ROOM);
  expect_unchanged(1, 6 + 8, 0);
  EXPECT_EQ(push_empty_param(&a), FILL_OK);
  EXPECT_EQ(len(1), 0);
  EXPECT_EQ(a.curarg, 2u);
  // A null string still needs data_left above 0.
  start(row_of({pd(PARAM_STRING)}), 0);
  EXPECT_EQ(val_to_ring(&a, 0, 0, false, 0), FILL_NO_ROOM);
}

// The stored length includes the NUL: 20 characters take 21 bytes, and in a room of 10 they become
// 9 characters and a NUL. An empty string therefore has length 1, while a null or unreadable one
// is still FILL_OK but has length 0.
TEST_F(Serializer, StringsFitOrAreCutWithANulInTheLastByte) {
  const std::string twenty = "abcdefghijklmnopqrst";
  mem.write_string(UBASE, twenty);
  mem.write_string(UBASE + 100, "");
  struct tcase {
    const char* what;
    bool user;
    uint32_t room;
    uint64_t addr;  // 0: null; else user address or kernel string
    uint16_t want_len;
    std::string want;
  } cases[] = {
      {"user fits", true, 64, UBASE, 21, twenty + '\0'},
      {"user exactly the room", true, 21, UBASE, 21, twenty + '\0'},
      {"user 20 chars, room 10", true, 10, UBASE, 10, "abcdefghi" + std::string(1, '\0')},
      {"user empty string", true, 64, UBASE + 100, 1, std::string(1, '\0')},
      {"user unreadable", true, 64, UBASE + 8 * PG, 0, ""},
      {"user null", true, 64, 0, 0, ""},
      {"kernel fits", false, 64, reinterpret_cast<uint64_t>(twenty.c_str()), 21, twenty + '\0'},
      {"kernel one short", false, 20, reinterpret_cast<uint64_t>(twenty.c_str()), 20,
       twenty.substr(0, 19) + '\0'},
      {"kernel null", false, 64, 0, 0, ""},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    start(row_of({pd(PARAM_PATH), pd(PARAM_UINT8)}), c.room);
    ASSERT_EQ(val_to_ring(&a, c.addr, 0, c.user, 0), FILL_OK);
    EXPECT_EQ(len(0), c.want_len);
    EXPECT_EQ(str(0), c.want);
    // Strings that were cut, or that fit exactly, leave no byte for the second parameter, so it is
    // written only when room remains. It proves that the offset moved by exactly the stored
    // length.
    if (c.want_len < c.room) {  // the next parameter follows directly
      ASSERT_EQ(val_to_ring(&a, 0x7f, 0, false, 0), FILL_OK);
      EXPECT_EQ(data(1), std::vector<uint8_t>{0x7f});
    }
  }
}

// The room would hold the whole string, so only the size cap can shorten it. Lengths are stored in
// 16 bits, which could not express 70000. The NUL counts within the cap.
TEST_F(Serializer, UserStringAboveRoomIsCutAt65000) {
  std::string big(70000, 'x');
  mem.write_string(UBASE, big);
  start(row_of({pd(PARAM_STRING)}), 70000);
  ASSERT_EQ(val_to_ring(&a, UBASE, 0, true, 0), FILL_OK);
  EXPECT_EQ(len(0), PPM_MAX_ARG_SIZE);
  EXPECT_EQ(data(0).back(), 0);
}

TEST_F(Serializer, ByteBuffersStrictRoomAndUserCuts) {
  std::vector<uint8_t> payload(300);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  mem.write(UBASE, payload.data(), payload.size());
  // A buffer whose first 16 bytes are readable and the rest not.
  mem.write(UBASE + 2 * PG - 16, payload.data(), 16);
  const uint64_t kbuf = reinterpret_cast<uint64_t>(payload.data());
  struct tcase {
    const char* what;
    bool user;
    uint32_t room;
    uint64_t addr;
    uint32_t n;
    uint8_t snap;  // apply_snaplen
    int want_res;
    uint16_t want_len;
  } cases[] = {
      {"kernel fits", false, 101, kbuf, 100, 0, FILL_OK, 100},
      {"kernel exactly the room", false, 100, kbuf, 100, 0, FILL_NO_ROOM, 0},
      {"kernel cut by snaplen first", false, 81, kbuf, 100, 1, FILL_OK, 80},
      {"user exactly the room is cut", true, 100, UBASE, 100, 0, FILL_OK, 100},
      {"user longer than the room", true, 50, UBASE, 300, 0, FILL_OK, 50},
      {"user head not below room", true, 16, UBASE, 16, 0, FILL_NO_ROOM, 0},
      {"user short buffer", true, 17, UBASE, 16, 0, FILL_OK, 16},
      {"user cut by snaplen", true, 300, UBASE, 300, 1, FILL_OK, 80},
      {"user at or below head keeps snaplen's bound too", true, 300, UBASE, 16, 1, FILL_OK, 16},
      {"user head readable, rest not", true, 300, UBASE + 2 * PG - 16, 100, 0, FILL_OK, 0},
      {"user head unreadable", true, 300, UBASE + 5 * PG, 100, 0, FILL_OK, 0},
      {"null", true, 300, 0, 100, 0, FILL_OK, 0},
      {"zero length", false, 300, kbuf, 0, 0, FILL_OK, 0},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    start(row_of({pd(PARAM_BYTES)}), c.room);
    a.apply_snaplen = c.snap;
    ASSERT_EQ(val_to_ring(&a, c.addr, c.n, c.user, 0), c.want_res);
    if (c.want_res != FILL_OK) {
      expect_unchanged(0, 2, c.room);
      continue;
    }
    EXPECT_EQ(len(0), c.want_len);
    if (c.want_len && c.addr != UBASE + 2 * PG - 16) {
      EXPECT_EQ(std::memcmp(data(0).data(), payload.data(), c.want_len), 0);
    }
  }
}

// A consumer that asks for fewer bytes than the 16-byte head gets no more,
// however short the buffer (the head used to be kept whole).
TEST_F(Serializer, SnaplenBelowTheHeadHolds) {
  const std::string payload = "hello-world\n and more bytes past the head";
  mem.write(UBASE, payload.data(), payload.size());
  struct tcase {
    uint32_t snaplen, n;
    bool dynamic;
    uint16_t want;
  } cases[] = {
      {0, 12, false, 0},  {5, 12, false, 5},   {5, 40, false, 5},   {12, 12, false, 12},
      {16, 40, false, 16}, {0, 12, true, 0},   {7, 40, true, 7},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(std::to_string(c.snaplen) + " of " + std::to_string(c.n) + (c.dynamic ? " dynamic" : ""));
    consumer.snaplen = c.snaplen;
    consumer.do_dynamic_snaplen = c.dynamic;
    start(row_of({pd(PARAM_BYTES)}), 300);
    a.apply_snaplen = 1;
    ASSERT_EQ(val_to_ring(&a, UBASE, c.n, true, 0), FILL_OK);
    ASSERT_EQ(len(0), c.want);
    if (c.want) {
      EXPECT_EQ(std::memcmp(data(0).data(), payload.data(), c.want), 0);
    }
  }
}

TEST_F(Serializer, SnaplenIsReadFromTheConsumer) {
  std::vector<uint8_t> payload(200, 0x42);
  mem.write(UBASE, payload.data(), payload.size());
  // Different from the 80 set in SetUp, so a result of 33 can only come from the consumer's
  // current value.
  consumer.snaplen = 33;
  start(row_of({pd(PARAM_BYTES)}), 1000);
  a.apply_snaplen = 1;
  ASSERT_EQ(val_to_ring(&a, UBASE, 200, true, 0), FILL_OK);
  EXPECT_EQ(len(0), 33);
}

// These types are never cut: 7 bytes need a room of 8, as for a kernel byte buffer. Null and
// unreadable user addresses still count as written, with length 0.
TEST_F(Serializer, FillerBuiltTypesAreStrictAndUserFaultsGiveEmpty) {
  const uint8_t addr[7] = {2, 127, 0, 0, 1, 0x50, 0};
  mem.write(UBASE, addr, sizeof addr);
  for (uint32_t type : {PARAM_SOCKADDR, PARAM_SOCKTUPLE, PARAM_FDLIST}) {
    SCOPED_TRACE(type);
    start(row_of({pd(type)}), 7);
    EXPECT_EQ(val_to_ring(&a, reinterpret_cast<uint64_t>(addr), 7, false, 0), FILL_NO_ROOM);
    start(row_of({pd(type)}), 8);
    ASSERT_EQ(val_to_ring(&a, reinterpret_cast<uint64_t>(addr), 7, false, 0), FILL_OK);
    EXPECT_EQ(data(0), std::vector<uint8_t>(addr, addr + 7));
    start(row_of({pd(type)}), 8);
    ASSERT_EQ(val_to_ring(&a, UBASE, 7, true, 0), FILL_OK);
    EXPECT_EQ(data(0), std::vector<uint8_t>(addr, addr + 7));
    start(row_of({pd(type)}), 8);
    ASSERT_EQ(val_to_ring(&a, UBASE + 3 * PG, 7, true, 0), FILL_OK);
    EXPECT_EQ(len(0), 0);
    start(row_of({pd(type)}), 8);
    ASSERT_EQ(val_to_ring(&a, 0, 7, false, 0), FILL_OK);
    EXPECT_EQ(len(0), 0);
  }
}

// The last argument of val_to_ring selects an entry of the row's table, and the value is then
// written as that entry's type behind one byte holding the index. A 64-bit number thus takes 1 + 8
// = 9 bytes.
TEST_F(Serializer, DynamicParametersWriteTheirIndexByte) {
  static const param_desc table[] = {pd(PARAM_UINT64), pd(PARAM_STRING), pd(PARAM_DYNAMIC)};
  const param_desc dyn = pd(PARAM_DYNAMIC, table, 3);
  // The same table with one entry fewer: index 2 is out of range here but reaches the nested
  // dynamic entry through dyn. Both are FILL_CORRUPT, and only the second logs a line.
  const param_desc dyn2 = pd(PARAM_DYNAMIC, table, 2);

  start(row_of({dyn}), 9);
  ASSERT_EQ(val_to_ring(&a, 0x1122334455667788ull, 0, false, 0), FILL_OK);
  EXPECT_EQ(len(0), 9);
  EXPECT_EQ(data(0)[0], 0);
  EXPECT_EQ(data(0)[1], 0x88);

  start(row_of({dyn}), 8);  // the index byte leaves 7 for the value
  EXPECT_EQ(val_to_ring(&a, 1, 0, false, 0), FILL_NO_ROOM);
  // Unlike the other failed writes, this one does not restore the context: the index byte was
  // taken before the value failed, so 8 became 7. The sum with data_off still holds.
  EXPECT_EQ(a.data_left, 7u) << "the index byte stays consumed";
  EXPECT_EQ(a.data_off + a.data_left, a.rec_room);

  start(row_of({dyn}), 10);
  ASSERT_EQ(val_to_ring(&a, 0, 0, false, 1), FILL_OK) << "string entry with a null pointer";
  // The null string adds no bytes, so the parameter is the index byte alone.
  EXPECT_EQ(len(0), 1);
  EXPECT_EQ(data(0)[0], 1);

  sim::clear_log();
  start(row_of({dyn2}), 10);
  EXPECT_EQ(val_to_ring(&a, 0, 0, false, 2), FILL_CORRUPT);
  expect_unchanged(0, 2, 10);
  EXPECT_TRUE(sim::log_texts().empty()) << "an index out of range logs nothing";

  const std::string invalid =
      "zerka: val_to_ring: invalid argument type 27. Event 7 (testevent) might have less parameters than what has "
      "been declared in nparams";
  start(row_of({dyn}), 10);
  EXPECT_EQ(val_to_ring(&a, 0, 0, false, 2), FILL_CORRUPT) << "an entry that is itself dynamic";
  EXPECT_TRUE(sim::log_has(invalid));

  // The next case expects the same text again; without clearing, the line from the nested entry
  // would satisfy the check.
  sim::clear_log();
  start(row_of({pd(PARAM_DYNAMIC)}), 10);
  EXPECT_EQ(val_to_ring(&a, 0, 0, false, 0), FILL_CORRUPT) << "dynamic without a table";
  EXPECT_TRUE(sim::log_has(invalid));
}

// A type outside the serializer's set is refused before anything is written, and the log names its
// number. The value 1 is no usable address, so the refusal must also come before it is followed as
// a pointer.
TEST_F(Serializer, TypesTheModuleNeverWritesAreRejected) {
  for (uint32_t type : std::initializer_list<uint32_t>{PARAM_NONE, PARAM_PORT, PARAM_IPV4_ADDR, PARAM_STRING_ARRAY, PARAM_STRING_PAIR_ARRAY,
                        PARAM_IPV6_ADDR, PARAM_FD32, PARAM_PID32, 23u, 33u, 41u}) {
    sim::clear_log();
    start(row_of({pd(type)}), 100);
    EXPECT_EQ(val_to_ring(&a, 1, 4, false, 0), FILL_CORRUPT);
    expect_unchanged(0, 2, 100);
    EXPECT_TRUE(sim::log_has("zerka: val_to_ring: invalid argument type " + std::to_string(type) +
                             ". Event 7 (testevent) might have less parameters than what has been declared in "
                             "nparams"));
  }
}

TEST_F(Serializer, TooManyArgumentsLogsTheRecordHead) {
  // A header whose first 32 bytes are 0x00..0x1f.
  for (int i = 0; i < 32; ++i) ring[i] = static_cast<uint8_t>(i);
  // With no declared parameters the first write is already one too many. The ring is filled before
  // this call, which leaves those bytes alone, so the dump shows them.
  start(row_of({}), 100);
  a.ring_seq = 41;
  EXPECT_EQ(val_to_ring(&a, 1, 0, false, 0), FILL_CORRUPT);
  EXPECT_EQ(push_empty_param(&a), FILL_CORRUPT);
  const std::vector<std::string> head = {
      "zerka: (2)val_to_ring: too many arguments for event #41, type=7, curarg=0, nargs=0 tid:321",
      "zerka: 00 01 02 03 04 05 06 07",
      "zerka: 08 09 0a 0b 0c 0d 0e 0f",
      "zerka: 10 11 12 13 14 15 16 17",
      "zerka: 18 19 1a 1b 1c 1d 1e 1f",
  };
  // push_empty_param logs the same five lines as val_to_ring, including the name val_to_ring, so
  // the expected log is the block twice.
  std::vector<std::string> want = head;
  want.insert(want.end(), head.begin(), head.end());
  EXPECT_EQ(sim::log_texts(), want);
  auto lines = sim::log();
  // The message is logged at level 3, an error in the Linux kernel's scale, and the hex dump at
  // level 6, informational.
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[1].level, 6);
}

class Iovecs : public Serializer {
 protected:
  // n records of len bytes each; buffer j is filled with byte j.
  void iovecs(uint64_t at, size_t n, uint64_t len, uint64_t bufs = UBASE + 16 * PG) {
    for (size_t j = 0; j < n; ++j) {
      // The buffers lie end to end from bufs, with the default well away from the arrays the tests
      // put at the start of UBASE.
      abi::iovec v{bufs + j * len, len};
      mem.write_struct(at + 16 * j, v);
      // The fill value is j + 1: the first buffer holds ones and the second twos, so the tests can
      // tell where one ends and the next begins.
      std::vector<uint8_t> b(len, static_cast<uint8_t>(j + 1));
      mem.write(v.iov_base, b.data(), b.size());
    }
  }
  // The size goes into the first parameter and the gathered bytes into the second. 60000 bytes
  // exceed the scratch page, so in these tests the room is never what limits the data.
  void start_rw() { start(row_of({pd(PARAM_UINT32), pd(PARAM_BYTES)}), 60000); }
};

TEST_F(Iovecs, ArrayLimitIsTheScratchPage) {
  iovecs(UBASE, 256, 1);
  start_rw();
  EXPECT_EQ(parse_readv_writev_bufs(&a, UBASE, 255, 255, IOV_PUSH_SIZE | IOV_PUSH_DATA, 3), FILL_OK);
  EXPECT_EQ(a.curarg, 2u);
  EXPECT_EQ(data(0), (std::vector<uint8_t>{255, 0, 0, 0}));
  // 4096 - 255 * 16 - 1 = 15 bytes of data fit beside the array.
  EXPECT_EQ(len(1), 15);
  EXPECT_EQ(a.snaplen_fd, 3);
  start_rw();
  // 256 records of 16 bytes fill the 4096-byte page and leave nothing for data. The records are
  // readable, so the refusal is about size, and it comes before the size parameter is written.
  EXPECT_EQ(parse_readv_writev_bufs(&a, UBASE, 256, 256, IOV_PUSH_SIZE | IOV_PUSH_DATA, 3), FILL_NO_ROOM);
  EXPECT_EQ(a.curarg, 0u);
  start_rw();
  // The count is 2^32, which would turn into 0 if it were narrowed to 32 bits and would then pass
  // the limit.
  EXPECT_EQ(parse_readv_writev_bufs(&a, UBASE, 0x100000000ull, 1, IOV_PUSH_SIZE, 3), FILL_NO_ROOM);
}

TEST_F(Iovecs, ReadFormsAreLimitedByTheResult) {
  iovecs(UBASE, 2, 100);
  start_rw();
  // The buffers offer 200 bytes but the call returned 10, so both the size and the data stop at
  // 10, within the first buffer.
  ASSERT_EQ(parse_readv_writev_bufs(&a, UBASE, 2, 10, IOV_PUSH_SIZE | IOV_PUSH_DATA, 4), FILL_OK);
  EXPECT_EQ(data(0), (std::vector<uint8_t>{10, 0, 0, 0}));
  EXPECT_EQ(data(1), std::vector<uint8_t>(10, 1));
  // Two buffers of 50, result 60: all of the first, 10 of the second.
  iovecs(UBASE + PG, 2, 50, UBASE + 32 * PG);
  start_rw();
  ASSERT_EQ(parse_readv_writev_bufs(&a, UBASE + PG, 2, 60, IOV_PUSH_SIZE | IOV_PUSH_DATA, 4), FILL_OK);
  EXPECT_EQ(data(0), (std::vector<uint8_t>{60, 0, 0, 0}));
  ASSERT_EQ(len(1), 60);
  EXPECT_EQ(data(1)[49], 1);
  EXPECT_EQ(data(1)[50], 2);
}

TEST_F(Iovecs, WriteFormsTakeWholeBuffersCutBySnaplen) {
  iovecs(UBASE, 2, 50);
  start_rw();
  ASSERT_EQ(parse_readv_writev_bufs(&a, UBASE, 2, 10, IOV_PUSH_SIZE | IOV_PUSH_DATA | IOV_IS_WRITE, 4), FILL_OK);
  // For a write the size is the sum of the buffers, 50 + 50, and the result of 10 does not reduce
  // it. Only the data is cut.
  EXPECT_EQ(data(0), (std::vector<uint8_t>{100, 0, 0, 0}));
  EXPECT_EQ(len(1), 80) << "the snapshot length";
  // start() leaves this at 0, so the gathering itself turned the snapshot length on.
  EXPECT_EQ(a.apply_snaplen, 1);
}

// A zero or negative result means no data was moved, so the data parameter is empty for reads and
// writes alike. An empty array gives the same even with a positive result.
TEST_F(Iovecs, NoResultGivesEmptyData) {
  iovecs(UBASE, 2, 50);
  for (int64_t ret : {0, -11}) {
    for (uint32_t w : {0u, IOV_IS_WRITE}) {
      start_rw();
      ASSERT_EQ(parse_readv_writev_bufs(&a, UBASE, 2, ret, IOV_PUSH_SIZE | IOV_PUSH_DATA | w, 4), FILL_OK);
      EXPECT_EQ(len(1), 0) << ret << " " << w;
    }
  }
  start(row_of({pd(PARAM_BYTES)}), 100);
  ASSERT_EQ(parse_readv_writev_bufs(&a, UBASE, 0, 5, IOV_PUSH_DATA, 4), FILL_OK);
  EXPECT_EQ(len(0), 0);
}

// Here an unreadable address is returned as FILL_USER_FAULT, whereas val_to_ring turns one into an
// empty parameter. The second half maps the first buffer only, so the array reads well and the
// fault comes while gathering.
TEST_F(Iovecs, UnreadableArrayOrBufferIsAUserFault) {
  start_rw();
  EXPECT_EQ(parse_readv_writev_bufs(&a, UBASE + 40 * PG, 2, 10, IOV_PUSH_SIZE | IOV_PUSH_DATA, 4),
            FILL_USER_FAULT);
  abi::iovec v[2] = {{UBASE + 16 * PG, 8}, {UBASE + 50 * PG, 8}};
  mem.write(UBASE, v, sizeof v);
  mem.map(UBASE + 16 * PG, 8);
  start_rw();
  EXPECT_EQ(parse_readv_writev_bufs(&a, UBASE, 2, 16, IOV_PUSH_SIZE | IOV_PUSH_DATA, 4), FILL_USER_FAULT);
  // The size needs only the array, not the buffers, so it is already in the record when the second
  // buffer faults.
  EXPECT_EQ(a.curarg, 1u) << "the size was written before the fault";
}

TEST_F(Iovecs, CompatRecordsAreEightBytes) {
  for (size_t j = 0; j < 512; ++j) {
    abi::compat_iovec v{static_cast<uint32_t>(UBASE + 16 * PG + j), 1};
    mem.write_struct(UBASE + 8 * j, v);
  }
  mem.map(UBASE + 16 * PG, PG);
  start_rw();
  ASSERT_EQ(compat_parse_readv_writev_bufs(&a, UBASE, 511, 511, IOV_PUSH_SIZE | IOV_PUSH_DATA, 4), FILL_OK);
  // 511 is 0x1FF, stored low byte first as 255, 1.
  EXPECT_EQ(data(0), (std::vector<uint8_t>{255, 1, 0, 0}));
  // The array takes 511 * 8 = 4088 bytes of the page, which leaves 7 for data after the one byte
  // held back.
  EXPECT_EQ(len(1), 4096 - 511 * 8 - 1);
  start_rw();
  EXPECT_EQ(compat_parse_readv_writev_bufs(&a, UBASE, 512, 512, IOV_PUSH_SIZE, 4), FILL_NO_ROOM);
}

// The size takes 4 of the 54 bytes and leaves 50. The gathered bytes follow the strict rule of a
// kernel buffer, so 50 bytes do not fit in 50, and the snapshot length of 1000 is too large to
// shorten them.
TEST_F(Iovecs, GatheredDataMustFitTheRoom) {
  iovecs(UBASE, 1, 50);
  start(row_of({pd(PARAM_UINT32), pd(PARAM_BYTES)}), 4 + 50);
  consumer.snaplen = 1000;
  EXPECT_EQ(parse_readv_writev_bufs(&a, UBASE, 1, 50, IOV_PUSH_SIZE | IOV_PUSH_DATA, 4), FILL_NO_ROOM);
}

// The two fields become one count of nanoseconds: 3 * 1000000000 + 250. A null or unreadable
// address is no error but gives 0, still as a full 8-byte parameter; the last case starts 8 bytes
// before the end of the page, so only half of the structure is there.
TEST_F(Serializer, TimespecParse) {
  abi::kernel_timespec ts{3, 250};
  mem.write_struct(UBASE, ts);
  struct tcase {
    uint64_t addr;
    uint64_t want;
  } cases[] = {{UBASE, 3000000250ull}, {0, 0}, {UBASE + 9 * PG, 0}, {UBASE + PG - 8, 0}};
  for (const tcase& c : cases) {
    start(row_of({pd(PARAM_RELTIME)}), 8);
    ASSERT_EQ(timespec_parse(&a, c.addr), FILL_OK);
    uint64_t got;
    std::memcpy(&got, data(0).data(), 8);
    EXPECT_EQ(got, c.want) << std::hex << c.addr;
  }
}

}  // namespace
