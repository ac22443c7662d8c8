// The filler table against the event table, and the generic fillers run on
// the real rows: autofill sources, the generic event, single results, drop
// and hotplug notices, and a filler that writes the wrong parameter count.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "capture/filler_names.h"
#include "capture/fillers_table.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/usermem.h"
#include "module/consumer.h"
#include "schema/event_codes.h"

namespace {

// Checks that the rows of g_ppm_events agree with g_event_info and with the filler names, then
// that the generic fillers write the right bytes. The byte tests leave the recorder out: run()
// builds a filler_args by hand over a plain buffer and calls the row's callback, and params() cuts
// the written values out of that same buffer. Buffer and context are shared fixture state, so
// params() describes the latest run and has to be called before the next one.
TEST(FillerTable, AutofillRowsMatchTheirEvents) {
  // Event code to argument sources in parameter order: -1 is the call's result, 0 and 1 are its
  // first and second arguments.
  const std::map<uint16_t, std::vector<int16_t>> want = {
      {67, {-1, 0}},     {69, {-1, 0}},     {73, {-1, 0}},     {75, {-1, 0}},  {95, {-1, 0}},
      {267, {-1, 0}},    {279, {-1, 0}},    {301, {-1, 0}},    {321, {-1, 0}}, {175, {-1, 0, 1}},
      {179, {-1, 0, 1}}, {309, {-1, 0, 1}}, {427, {-1, 0, 1}}, {429, {-1, 0, 1}}, {203, {-1}},
      {205, {-1}},       {207, {-1}},       {209, {-1}},       {275, {-1}},
  };
  std::map<uint16_t, std::vector<int16_t>> got;
  for (uint32_t code = 0; code < PPM_EVENT_MAX; ++code) {
    const filler_entry& e = g_ppm_events[code];
    EXPECT_EQ(e.autofill_kind, 0u) << code;
    // A row without a callback must be blank throughout: filler number 0, no autofill entries and
    // no name.
    if (!e.callback) {
      EXPECT_EQ(e.filler_num, 0u) << code;
      EXPECT_EQ(e.n_autofill, 0u) << code;
      EXPECT_EQ(ppm_filler_name(code), nullptr) << code;
      continue;
    }
    EXPECT_NE(ppm_filler_name(code), nullptr) << "every filler has a name: " << code;
    if (e.callback != f_sys_autofill) {
      EXPECT_EQ(e.n_autofill, 0u) << code;
      continue;
    }
    EXPECT_EQ(e.filler_num, FILLER_f_sys_autofill);
    EXPECT_EQ(e.n_autofill, g_event_info[code].nparams) << "autofill writes the whole row of " << code;
    for (uint16_t i = 0; i < e.n_autofill; ++i) {
      // Collected only for rows that use f_sys_autofill, so the comparison of whole maps below
      // fails on an unexpected autofill row as well as on a missing one.
      got[static_cast<uint16_t>(code)].push_back(e.autofill[i].arg_id);
      EXPECT_EQ(e.autofill[i].default_value, 0);
    }
  }
  EXPECT_EQ(got, want);
}

TEST(FillerTable, NamesAndNumbersOfTheGenericFillers) {
  struct tcase {
    uint32_t code;
    filler_fn fn;
    const char* name;
  } cases[] = {
      {EVT_SYSCALL_X, f_sys_generic, "f_sys_generic"},
      {EVT_GETSOCKNAME_X, f_sys_empty, "f_sys_empty"},
      {EVT_GETPEERNAME_X, f_sys_empty, "f_sys_empty"},
      {EVT_FSTAT64_X, f_sys_single_x, "f_sys_single_x"},
      {EVT_SELECT_X, f_sys_single_x, "f_sys_single_x"},
      {EVT_UNLINK_X_109, f_sys_single_x, "f_sys_single_x"},
      {EVT_UNLINKAT_X_111, f_sys_single_x, "f_sys_single_x"},
      {EVT_CHDIR_X, f_sys_autofill, "f_sys_autofill"},
      {EVT_DROP_E, f_sched_drop, "f_sched_drop"},
      {EVT_DROP_X, f_sched_drop, "f_sched_drop"},
      {EVT_CPU_HOTPLUG_E, f_cpu_hotplug_e, "f_cpu_hotplug_e"},
      {EVT_READ_X, f_sys_read_x, "f_sys_read_x"},
  };
  for (const tcase& c : cases) {
    EXPECT_EQ(g_ppm_events[c.code].callback, c.fn) << c.code;
    EXPECT_STREQ(ppm_filler_name(c.code), c.name);
  }
  EXPECT_EQ(g_ppm_events[EVT_GETSOCKNAME_X].filler_num, g_ppm_events[EVT_GETPEERNAME_X].filler_num)
      << "a shared filler shares its number";
  EXPECT_NE(g_ppm_events[EVT_SYSCALL_X].filler_num, g_ppm_events[EVT_GETSOCKNAME_X].filler_num);
  EXPECT_EQ(ppm_filler_name(PPM_EVENT_MAX), nullptr);
}

// The generic fillers on the real rows, into a plain buffer.
class GenericFillers : public ::testing::Test {
 protected:
  sim::machine m;
  sim::user_memory mem;
  task_struct* task = nullptr;
  std::unique_ptr<sim::run_as> as;
  capture_consumer consumer{};
  abi::pt_regs regs{};
  std::vector<uint8_t> buf = std::vector<uint8_t>(4096, 0);
  std::vector<uint8_t> scratch = std::vector<uint8_t>(SCRATCH_SIZE, 0);
  filler_args a{};

  void SetUp() override {
    task = sim::create_task(42, 42, "t");
    // User addresses in the tests, such as 0x1000, are looked up in mem through the current task.
    task->mm_space = &mem;
    as = std::make_unique<sim::run_as>(task, 0);
  }
  void TearDown() override {
    // Stops running as the task before its address space is taken away.
    as.reset();
    task->mm_space = nullptr;
  }
  // Calls the filler of row `code` and returns its outcome. The callback is not tested for null,
  // so the row must have one. `res` becomes the call's result and `args` its arguments, while `nr`
  // is the native system-call number.
  int run(uint32_t code, int64_t res, std::initializer_list<uint64_t> args, int32_t nr = 0) {
    a = filler_args{};
    a.rec_consumer = &consumer;
    a.rec_lens = buf.data() + EVENT_HEADER_SIZE;
    a.evt_type = code;
    a.evt = &g_event_info[code];
    a.nargs = a.evt->nparams;
    a.rec_room = 1000;
    // Values start after a table of 2-byte lengths, one per declared parameter. With three
    // parameters data_off is 6 and data_left 994.
    a.data_off = 2 * a.nargs;
    a.data_left = a.rec_room - a.data_off;
    a.scratch = scratch.data();
    a.sc_nr = nr;
    regs = abi::pt_regs{};
    int i = 0;
    for (uint64_t v : args) a.sc_args[i++] = v;
    // A negative result keeps its two's complement bits: -14 is stored as 0xfffffffffffffff2.
    regs.regs[0] = static_cast<uint64_t>(res);
    a.sc_regs = &regs;
    return g_ppm_events[code].callback(&a);
  }
  // Splits the buffer by the length table. The values start after nargs table entries, but only
  // the first curarg are read, so a filler that stopped early shows fewer parameters. For the
  // symlink case the lengths 8, 4 and 4 put the values at offsets 6, 14 and 18.
  std::vector<std::vector<uint8_t>> params() const {
    std::vector<std::vector<uint8_t>> out;
    uint32_t off = 2 * a.nargs;
    for (uint32_t i = 0; i < a.curarg; ++i) {
      uint16_t l;
      std::memcpy(&l, a.rec_lens + 2 * i, 2);
      out.emplace_back(a.rec_lens + off, a.rec_lens + off + l);
      off += l;
    }
    return out;
  }
};

using bytes = std::vector<uint8_t>;

TEST_F(GenericFillers, AutofillReadsArgumentsAndResult) {
  mem.write_string(0x1000, "old");
  mem.write_string(0x2000, "new");
  ASSERT_EQ(run(179, 0, {0x1000, 0x2000}), FILL_OK);  // symlink: result, target, linkpath
  EXPECT_EQ(params(), (std::vector<bytes>{bytes(8, 0), {'o', 'l', 'd', 0}, {'n', 'e', 'w', 0}}));
  ASSERT_EQ(run(427, 0, {1000, 2000}), FILL_OK);  // setreuid: numbers as they are
  EXPECT_EQ(params(), (std::vector<bytes>{bytes(8, 0), {0xe8, 3, 0, 0}, {0xd0, 7, 0, 0}}));
  // An unreadable path is no failure of the filler: the parameter is still counted, with length 0.
  ASSERT_EQ(run(95, -14, {0x9000}), FILL_OK);  // chdir into unreadable memory
  EXPECT_EQ(params(), (std::vector<bytes>{{0xf2, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {}}));
}

TEST_F(GenericFillers, GenericEventCarriesCodeAndNativeNumber) {
  ASSERT_EQ(run(1, 0, {}, 300), FILL_OK);
  // 300 is 0x012c, low byte first; its event code in the first parameter is 0.
  EXPECT_EQ(params(), (std::vector<bytes>{{0, 0}, {0x2c, 1}}));
  ASSERT_EQ(run(1, 0, {}, static_cast<int32_t>(abi::NR_read)), FILL_OK);
  const uint16_t code = static_cast<uint16_t>(g_syscall_table[abi::NR_read].sc_code);
  EXPECT_EQ(params()[0], (bytes{static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8)}));
}

TEST_F(GenericFillers, SingleResultEmptyDropAndHotplug) {
  ASSERT_EQ(run(77, -2, {}), FILL_OK);
  EXPECT_EQ(params(), (std::vector<bytes>{{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}));
  ASSERT_EQ(run(39, 0, {}), FILL_OK);
  EXPECT_EQ(a.curarg, 0u);
  // The drop filler takes its parameter from the consumer, not from the registers.
  consumer.sampling_ratio.store(4);
  ASSERT_EQ(run(148, 0, {}), FILL_OK);
  EXPECT_EQ(params(), (std::vector<bytes>{{4, 0, 0, 0}}));
  a = filler_args{};
  a.rec_lens = buf.data() + EVENT_HEADER_SIZE;
  a.evt_type = 244;
  a.evt = &g_event_info[244];
  a.nargs = 2;
  a.data_off = 4;
  a.rec_room = 100;
  a.data_left = 96;
  // The pointer's value is itself the CPU number, so 5 is never followed as an address.
  a.prev_task = reinterpret_cast<task_struct*>(uintptr_t{5});
  ASSERT_EQ(f_cpu_hotplug_e(&a), FILL_OK);
  EXPECT_EQ(params(), (std::vector<bytes>{{5, 0, 0, 0}, {0, 0, 0, 0}}));
}

TEST_F(GenericFillers, FailuresPassUpTheSerializersResult) {
  a = filler_args{};
  // Room for the generic event's first number only.
  ASSERT_EQ(run(1, 0, {}, 300), FILL_OK);
  // Rewinds the context of the successful run and leaves its inputs alone. The two numbers take 2
  // bytes each, so 4 are needed and 2 are left.
  a.curarg = 0;
  a.data_off = 4;
  a.data_left = 2;
  EXPECT_EQ(f_sys_generic(&a), FILL_NO_ROOM);
  // A row of numbers tests its room once, before its first number: the
  // context is left as it was.
  EXPECT_EQ(a.curarg, 0u);
  EXPECT_EQ(a.data_off, 4u);
  EXPECT_EQ(a.data_left, 2u);
}

}  // namespace
