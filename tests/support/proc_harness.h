// Runs one filler of the process events on a record buffer of its own, as
// the recorder would, and decodes what it wrote. The fixture gives a fresh
// machine and a store of process objects for each test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/fillers.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/pid.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/usermem.h"
#include "reader/decode.h"
#include "schema/event_schema.h"
#include "tests/support/plan_watch.h"

namespace pt {

struct record {
  int result = 0;
  std::vector<uint8_t> bytes;
  reader::decoded_event ev{};

  // The parameter of that name in the event's row.
  const reader::param_view& operator[](std::string_view name) const {
    for (uint32_t i = 0; i < ev.nparams; ++i)
      if (name == ev.desc->params[i].name) return ev.params[i];
    throw std::invalid_argument("no such parameter");
  }
  std::string str(std::string_view name) const { return std::string((*this)[name].as_string()); }
  std::string raw(std::string_view name) const { return std::string((*this)[name].as_bytes()); }
  uint64_t u(std::string_view name) const { return (*this)[name].as_uint(); }
  int64_t i(std::string_view name) const { return (*this)[name].as_int(); }
};

// "a\0b\0" from {"a", "b"}.
inline std::string nul_joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    out += p;
    out.push_back('\0');
  }
  return out;
}

class proc_test : public ::testing::Test {
 protected:
  sim::machine machine_{};
  sim::kernel_objects objs;
  std::vector<uint8_t> scratch = std::vector<uint8_t>(SCRATCH_SIZE, 0xAA);
  abi::pt_regs regs{};

  void SetUp() override { sim::clear_log(); }
  void TearDown() override {
    for (const std::string& m : sim::misuse()) ADD_FAILURE() << "sim misuse: " << m;
  }

  // Runs fn for event type as task `as`. prep fills in the event's inputs.
  // room is the record's room after the header.
  record run(filler_fn fn, uint32_t type, task_struct* as, const std::function<void(filler_args&)>& prep = {},
             uint32_t room = 70000) {
    record r;
    r.bytes.assign(EVENT_HEADER_SIZE + room, 0);
    filler_args a{};
    const event_desc& row = g_event_info[type];
    a.rec_lens = r.bytes.data() + EVENT_HEADER_SIZE;
    a.rec_room = room;
    a.sc_nr = -1;
    a.nargs = row.nparams;
    a.data_off = 2 * row.nparams;
    a.data_left = room - 2 * row.nparams;
    a.evt_type = type;
    a.evt = &row;
    a.scratch = scratch.data();
    a.sig_dst_pid = as->pid;
    if (prep) prep(a);
    {
      sim::run_as guard(as, 1);
      // Under a plan watch (tests/plan_fixture_main.cpp) the filler's reads
      // are checked against the capture plan of its row.
      zt::plan_watch* watch = zt::plan_watch::active();
      if (watch) watch->open_filler(a, as);
      r.result = fn(&a);
      if (watch) watch->close_event();
    }
    if (r.result != FILL_OK) return r;
    EXPECT_EQ(a.curarg, row.nparams) << "parameters written";
    event_header h{};
    h.ts = 1;
    h.tid = a.child_task ? a.child_task->pid : as->pid;
    h.len = EVENT_HEADER_SIZE + a.data_off;
    h.type = static_cast<uint16_t>(type);
    h.nparams = row.nparams;
    std::memcpy(r.bytes.data(), &h, sizeof h);
    r.bytes.resize(h.len);
    const reader::decode_error e = reader::decode_event(r.bytes.data(), r.bytes.size(), &r.ev);
    EXPECT_TRUE(e.ok()) << reader::describe(e);
    return r;
  }

  // A system-call exit of type with result ret and arguments args.
  record run_syscall_exit(filler_fn fn, uint32_t type, task_struct* as, int64_t ret,
                          std::vector<uint64_t> args = {}, uint32_t room = 70000) {
    regs = abi::pt_regs{};
    regs.regs[0] = static_cast<uint64_t>(ret);
    return run(
        fn, type, as,
        [&](filler_args& a) {
          a.sc_regs = &regs;
          for (size_t k = 0; k < args.size() && k < abi::SYSCALL_ARGS; ++k) a.sc_args[k] = args[k];
        },
        room);
  }
};

}  // namespace pt
