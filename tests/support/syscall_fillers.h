// A process "app" with its own user memory and a consumer, and the exit
// event one filler writes for a system call of it: for the tests of the
// fillers that take their parameters from a call's arguments, its result and
// the user memory they point to.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "capture/fillers.h"
#include "kernel/sim/task.h"
#include "module/consumer.h"
#include "tests/support/proc_harness.h"

namespace pt {

// Parameter name and the value it must have (signed).
using want_list = std::vector<std::pair<const char*, int64_t>>;

// One call of a table: the filler, its event, the result and arguments of the
// call, and the parameters the event must have.
struct call_case {
  const char* what;
  filler_fn fn;
  uint32_t type;
  int64_t res;
  std::vector<uint64_t> args;
  want_list want;
};

class syscall_filler_test : public proc_test {
 protected:
  task_struct* app = nullptr;
  capture_consumer consumer{};

  void SetUp() override {
    proc_test::SetUp();
    app = sim::create_task(200, 200, "app");
    objs.setup_process(app, def());
    consumer.snaplen = 80;
  }
  // The process app is made from.
  virtual sim::process_def def() { return sim::process_def{}; }
  sim::user_memory& mem() { return *app->mm_space; }

  // The exit event written by fn for app's call with result ret.
  record call(filler_fn fn, uint32_t type, int64_t ret, std::vector<uint64_t> args, uint32_t room = 70000,
              task_struct* as = nullptr) {
    regs = abi::pt_regs{};
    regs.regs[0] = static_cast<uint64_t>(ret);
    return run(
        fn, type, as ? as : app,
        [&](filler_args& a) {
          a.sc_regs = &regs;
          a.rec_consumer = &consumer;
          for (size_t k = 0; k < args.size() && k < abi::SYSCALL_ARGS; ++k) a.sc_args[k] = args[k];
        },
        room);
  }

  // Every parameter of want has its value.
  static void expect(const record& r, const want_list& want) {
    for (const auto& [name, v] : want) EXPECT_EQ(r.i(name), v) << name;
  }
  // Each case's event is written whole, with the values it wants.
  void check(const std::vector<call_case>& cases) {
    for (const call_case& c : cases) {
      SCOPED_TRACE(c.what);
      const record r = call(c.fn, c.type, c.res, c.args);
      ASSERT_EQ(r.result, FILL_OK);
      expect(r, c.want);
    }
  }
};

}  // namespace pt
