// Row writers against the serializer they stand in for: the same parameters
// written through row_writer and through val_to_ring give the same result and,
// when they succeed, the same bytes and context, at every room from none to
// more than enough; a row of numbers takes one room test.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/row_writer.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/usermem.h"
#include "module/consumer.h"
#include "schema/event_codes.h"

namespace {

constexpr uint32_t EVT_CHDIR_X = 95;  // res, path
constexpr uint64_t UBASE = 0x10000000;
constexpr uint64_t PG = sim::user_memory::page_size;

// Two records side by side: one written by a row writer, one by val_to_ring.
class RowWriter : public ::testing::Test {
 protected:
  sim::machine m;
  sim::user_memory mem;
  task_struct* task = nullptr;
  std::unique_ptr<sim::run_as> as;
  capture_consumer consumer{};

  struct record {
    std::vector<uint8_t> ring = std::vector<uint8_t>(140000, 0xEE);
    std::vector<uint8_t> scratch = std::vector<uint8_t>(SCRATCH_SIZE, 0);
    filler_args a{};
  };

  void SetUp() override {
    task = sim::create_task(321, 321, "writer");
    task->mm_space = &mem;
    as = std::make_unique<sim::run_as>(task, 2);
    consumer.snaplen = 80;
  }
  void TearDown() override {
    as.reset();
    task->mm_space = nullptr;
  }

  void start(record& r, uint32_t code, uint32_t data_left) {
    r.ring.assign(r.ring.size(), 0xEE);
    r.a = filler_args{};
    r.a.rec_consumer = &consumer;
    r.a.rec_lens = r.ring.data() + EVENT_HEADER_SIZE;
    r.a.nargs = g_event_info[code].nparams;
    r.a.data_off = 2 * r.a.nargs;
    r.a.data_left = data_left;
    r.a.rec_room = r.a.data_off + data_left;
    r.a.evt_type = code;
    r.a.evt = &g_event_info[code];
    r.a.sc_nr = -1;
    r.a.scratch = r.scratch.data();
  }

  // Runs both writers at every room from 0 to max_room and compares them.
  void agree(uint32_t code, uint32_t max_room, const std::function<int(filler_args*)>& by_row,
             const std::function<int(filler_args*)>& by_serializer) {
    record x, y;
    for (uint32_t room = 0; room <= max_room; ++room) {
      SCOPED_TRACE("room " + std::to_string(room));
      start(x, code, room);
      start(y, code, room);
      const int rx = by_row(&x.a);
      const int ry = by_serializer(&y.a);
      ASSERT_EQ(rx, ry);
      if (rx != FILL_OK) continue;
      ASSERT_EQ(x.a.curarg, y.a.curarg);
      ASSERT_EQ(x.a.data_off, y.a.data_off);
      ASSERT_EQ(x.a.data_left, y.a.data_left);
      ASSERT_EQ(0, std::memcmp(x.a.rec_lens, y.a.rec_lens, x.a.data_off));
    }
  }
};

// Each writer of the row writer on the rows it is made for, with the hostile
// inputs of each: nulls, buffers of every length class, unreadable pages,
// the snapshot length, the 65000-byte cap.
TEST_F(RowWriter, AgreesWithTheSerializerAtEveryRoom) {
  std::string text(300, 0);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  mem.write(UBASE, text.data(), text.size());
  mem.map(UBASE + 2 * PG - 16, 16);  // 16 readable bytes before an unmapped page
  mem.map(UBASE + 4 * PG, 70000);
  mem.map(UBASE + 39 * PG, 2 * PG);
  mem.set_resident(UBASE + 40 * PG, 1, false);  // the second page is not resident

  // read: a number, the user buffer or an empty parameter, two numbers.
  struct user_case {
    uint64_t addr;
    uint32_t len;
    uint8_t snap;
  } users[] = {
      {UBASE, 0, 1},  {0, 80, 1},          {UBASE, 10, 1},  {UBASE, 16, 1}, {UBASE, 17, 1},
      {UBASE, 80, 1}, {UBASE, 200, 1},     {UBASE, 200, 0}, {UBASE + 2 * PG - 16, 100, 1},
      {UBASE + 2 * PG, 40, 1},             {UBASE + 40 * PG - 8, 40, 0},
  };
  for (const user_case& u : users) {
    SCOPED_TRACE("user buffer of " + std::to_string(u.len) + " at " + std::to_string(u.addr));
    agree(
        EVT_READ_X, 260,
        [&](filler_args* a) {
          a->apply_snaplen = u.snap;
          return row_writer<EVT_READ_X>(a).num(u.len).user_bytes(u.addr, u.len).num(3).num(4096).done();
        },
        [&](filler_args* a) {
          a->apply_snaplen = u.snap;
          for (int r : {val_to_ring(a, u.len, 0, false, 0), val_to_ring(a, u.addr, u.len, true, 0),
                        val_to_ring(a, 3, 0, false, 0), val_to_ring(a, 4096, 0, false, 0)})
            if (r) return r;
          return FILL_OK;
        });
  }
  // The cap: a user buffer longer than 65000 bytes with room for it.
  consumer.snaplen = 100000;
  agree(
      EVT_READ_X, 0,
      [&](filler_args* a) {
        a->data_left = 130000;
        a->apply_snaplen = 1;
        return row_writer<EVT_READ_X>(a).num(1).user_bytes(UBASE + 4 * PG, 66000).num(3).num(4).done();
      },
      [&](filler_args* a) {
        a->data_left = 130000;
        a->apply_snaplen = 1;
        for (int r : {val_to_ring(a, 1, 0, false, 0), val_to_ring(a, UBASE + 4 * PG, 66000, true, 0),
                      val_to_ring(a, 3, 0, false, 0), val_to_ring(a, 4, 0, false, 0)})
          if (r) return r;
        return FILL_OK;
      });
  consumer.snaplen = 80;

  // Kernel buffers, empty, and the snapshot length on kernel bytes.
  for (uint32_t n : {0u, 5u, 79u, 80u, 81u, 200u}) {
    SCOPED_TRACE("kernel buffer of " + std::to_string(n));
    agree(
        EVT_READ_X, 240,
        [&](filler_args* a) {
          a->apply_snaplen = n == 200;
          return row_writer<EVT_READ_X>(a).num(n).bytes(text.data(), n).num(3).num(4).done();
        },
        [&](filler_args* a) {
          a->apply_snaplen = n == 200;
          for (int r : {val_to_ring(a, n, 0, false, 0), val_to_ring(a, reinterpret_cast<uintptr_t>(text.data()), n,
                                                                   false, 0),
                        val_to_ring(a, 3, 0, false, 0), val_to_ring(a, 4, 0, false, 0)})
            if (r) return r;
          return FILL_OK;
        });
  }

  // chdir: kernel strings (null, short, cut at the room) and user strings
  // through value().
  const std::string long_path(120, 'p');
  for (const char* s : {static_cast<const char*>(nullptr), "", "/tmp", long_path.c_str()}) {
    agree(
        EVT_CHDIR_X, 140, [&](filler_args* a) { return row_writer<EVT_CHDIR_X>(a).num(0).str(s).done(); },
        [&](filler_args* a) {
          if (int r = val_to_ring(a, 0, 0, false, 0)) return r;
          return val_to_ring(a, reinterpret_cast<uintptr_t>(s), 0, false, 0);
        });
  }
  for (uint64_t addr : {UBASE, UBASE + 2 * PG - 16, UBASE + 2 * PG}) {
    agree(
        EVT_CHDIR_X, 330,
        [&](filler_args* a) { return row_writer<EVT_CHDIR_X>(a).num(0).value(addr, 0, true).done(); },
        [&](filler_args* a) {
          if (int r = val_to_ring(a, 0, 0, false, 0)) return r;
          return val_to_ring(a, addr, 0, true, 0);
        });
  }
}

// A row of numbers: one test of the room before the first number, so a room
// one byte short fails with nothing written, and an empty parameter among
// the numbers still counts them all.
TEST_F(RowWriter, ARowOfNumbersTestsItsRoomOnce) {
  record r;
  constexpr uint32_t all = 8 + 8 + 8 + 4 + 4 + 4;  // the switch row
  start(r, EVT_SWITCH_E, all - 1);
  const uint32_t off = r.a.data_off;
  EXPECT_EQ(row_writer<EVT_SWITCH_E>(&r.a).num(1).num(2).num(3).num(4).num(5).num(6).done(), FILL_NO_ROOM);
  EXPECT_EQ(r.a.curarg, 0u);
  EXPECT_EQ(r.a.data_off, off);
  EXPECT_EQ(r.a.data_left, all - 1);
  EXPECT_EQ(r.ring[EVENT_HEADER_SIZE + off], 0xEE) << "nothing written";

  start(r, EVT_SWITCH_E, all);
  ASSERT_EQ(row_writer<EVT_SWITCH_E>(&r.a).num(1).num(2).empty().num(4).num(5).num(6).done(), FILL_OK);
  EXPECT_EQ(r.a.curarg, 6u);
  EXPECT_EQ(r.a.data_left, 8u) << "the empty parameter took nothing";
}

// A failure sticks: later writes do nothing and the context is as it was
// before the failing write; call<K> hands over the context and takes it back.
TEST_F(RowWriter, FailuresStickAndHelpersShareTheContext) {
  record r;
  start(r, EVT_READ_X, 8 + 4);
  const auto w = row_writer<EVT_READ_X>(&r.a).num(7);
  ASSERT_TRUE(w);
  const auto failed = w.bytes("0123456789abcdef", 16);
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.result(), FILL_NO_ROOM);
  EXPECT_EQ(failed.num(1).num(2).done(), FILL_NO_ROOM);
  EXPECT_EQ(r.a.curarg, 1u);
  EXPECT_EQ(r.a.data_left, 4u);

  start(r, EVT_READ_X, 100);
  int calls = 0;
  const int res = row_writer<EVT_READ_X>(&r.a)
                      .num(5)
                      .call<2>([&](filler_args* a) {
                        ++calls;
                        EXPECT_EQ(a->curarg, 1u);
                        if (int x = push_empty_param(a)) return x;
                        return val_to_ring(a, 9, 0, false, 0);
                      })
                      .num(1)
                      .done();
  EXPECT_EQ(res, FILL_OK);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.a.curarg, 4u);
  EXPECT_EQ(r.a.data_off, 8u + 8 + 8 + 4);

  // A helper that writes one parameter short of its promise leaves the count
  // wrong, for the recorder to reject.
  start(r, EVT_READ_X, 100);
  EXPECT_EQ(row_writer<EVT_READ_X>(&r.a).num(5).call<2>([](filler_args* a) { return push_empty_param(a); }).num(1).done(),
            FILL_OK);
  EXPECT_EQ(r.a.curarg, 3u);
}

}  // namespace
