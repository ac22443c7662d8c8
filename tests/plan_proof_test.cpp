// The capture plan is complete: for every event of every example and golden
// scenario, each user-memory read a filler makes lies inside what the plan
// takes of the task for that event, and each descriptor it looks up is one
// the plan names. Live capture gives the engine exactly what the plan takes,
// so a read outside it would see an unreadable page there and write another
// record than the module would.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "capture/fillers_table.h"
#include "capture/plan.h"
#include "scenario/runner.h"
#include "scenario/scenario.h"
#include "schema/event_schema.h"
#include "tests/support/plan_watch.h"
#include "tests/support/syscall_fillers.h"

namespace {

using zt::plan_watch;

// Every scenario of examples/ and tests/golden that parses.
std::vector<std::string> scenario_files() {
  std::vector<std::string> files;
  for (const char* dir : {"examples", "tests/golden"})
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == ".scn") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// Runs every scenario under the watch, its output thrown away.
void run_all(plan_watch& watch, const std::vector<std::string>& files) {
  scenario::run_options opt;
  opt.print.events = {"-"};  // no event has this name: nothing is printed
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved = dup(1), saved_err = dup(2);
  std::FILE* null = std::fopen("/dev/null", "w");
  ASSERT_TRUE(null);
  dup2(fileno(null), 1);
  dup2(fileno(null), 2);  // the lines about lost events
  for (const std::string& f : files) {
    scenario::scenario sc;
    std::vector<scenario::error> errors;
    if (!scenario::parse_file(f, &sc, &errors)) continue;  // the err_ goldens
    watch.set_source(f);
    (void)scenario::run(sc, opt);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved, 1);
  dup2(saved_err, 2);
  close(saved);
  close(saved_err);
  std::fclose(null);
}

std::string first_lines(const std::vector<std::string>& v, size_t n = 12) {
  std::string s;
  for (size_t k = 0; k < v.size() && k < n; ++k) s += v[k] + "\n";
  if (v.size() > n) s += "... and " + std::to_string(v.size() - n) + " more\n";
  return s;
}

TEST(PlanProof, EveryReadOfEveryScenarioLiesInsideThePlan) {
  plan_watch watch(g_capture_plan);
  run_all(watch, scenario_files());
  const auto failures = watch.failures();
  EXPECT_TRUE(failures.empty()) << first_lines(failures);
  // Not a vacuous pass: events were checked and their fillers read memory.
  EXPECT_GT(watch.checked().size(), 40u);
  EXPECT_GT(watch.reads_checked(), 100u);
  // No row is left unchecked.
  EXPECT_TRUE(watch.skipped().empty());
}

// Every row the filler table writes has its plan, and no row without a
// filler has one: a filler added without its line here fails at once, even
// before a scenario reaches it.
TEST(PlanTable, EveryRowWithAFillerIsPlannedAndNoOther) {
  for (uint32_t code = 0; code < PPM_EVENT_MAX; ++code) {
    SCOPED_TRACE(std::to_string(code) + " " + g_event_info[code].name);
    const bool has_filler = g_ppm_events[code].callback != nullptr;
    EXPECT_EQ(has_filler, g_capture_plan[code].status != plan_status::none);
    if (g_capture_plan[code].status != plan_status::planned) {
      EXPECT_EQ(g_capture_plan[code].plan.nitems, 0u);
    }
  }
}

// Each item names what its kind needs and is taken when its row is written.
TEST(PlanTable, ItemsAreWellFormed) {
  for (uint32_t code = 0; code < PPM_EVENT_MAX; ++code) {
    const zk_plan& p = g_capture_plan[code].plan;
    for (uint32_t k = 0; k < p.nitems; ++k) {
      const zk_plan_item& i = p.items[k];
      SCOPED_TRACE(std::to_string(code) + " item " + std::to_string(k) + ": " + zt::describe_item(i));
      EXPECT_EQ(i.when, code % 2 ? ZK_AT_EXIT : ZK_AT_ENTER);
      const bool fd = i.kind == ZK_ITEM_FD;
      EXPECT_TRUE(i.arg < 6 || (fd && i.arg == ZK_ARG_RESULT));
      switch (i.kind) {
        case ZK_ITEM_BUFFER:
        case ZK_ITEM_IOVEC:
        case ZK_ITEM_MSGHDR:
          EXPECT_TRUE(i.len < 6 || i.len == ZK_ARG_RESULT || (i.kind != ZK_ITEM_BUFFER && i.len == ZK_ARG_NONE));
          EXPECT_GT(i.scale, 0);
          break;
        case ZK_ITEM_BUFFER_ULEN:
          EXPECT_LT(i.len, 6);
          break;
        case ZK_ITEM_MMSGHDR:
          EXPECT_TRUE(i.len2 < 6 || i.len2 == ZK_ARG_RESULT);
          break;
        default:
          break;
      }
      if (i.kind == ZK_ITEM_IOVEC) {
        EXPECT_LT(i.len2, 6);
      }
      if (!fd && i.kind != ZK_ITEM_FD_PAIR) {
        EXPECT_GT(i.cap, 0u);
      }
    }
  }
}

// The proof catches a missing item: with one item taken out of the plan,
// the scenario that reaches the row fails, naming its event.
TEST(PlanProof, APlanWithoutOneOfItsItemsFails) {
  struct drop_case {
    uint16_t code;
    uint32_t item;
    const char* what;
  };
  const drop_case cases[] = {
      {307, 0, "openat's path"},
      {306, 0, "openat's path at the enter event"},
      {9, 0, "write's payload"},
      {31, 1, "sendto's descriptor, for the dynamic snapshot length"},
      {22, 0, "connect's address at the enter event"},
      {35, 2, "recvfrom's source address and its length"},
      {51, 0, "sendmmsg's message vector"},
      {393, 0, "pipe2's two descriptors"},
      {141, 0, "getrlimit's stored limits"},
      {255, 0, "ppoll's descriptor list"},
      {421, 0, "process_vm_readv's local iovec array"},
      {337, 0, "open_by_handle_at's new descriptor"},
      {335, 0, "clone3's argument structure"},
      {293, 0, "a failed execve's file name"},
  };
  const std::vector<std::string> files = scenario_files();
  for (const drop_case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = std::make_unique<zt::plan_table>(g_capture_plan);
    zk_plan& p = (*plan)[c.code].plan;
    ASSERT_LT(c.item, p.nitems);
    for (uint32_t k = c.item; k + 1 < p.nitems; ++k) p.items[k] = p.items[k + 1];
    --p.nitems;
    plan_watch watch(*plan);
    run_all(watch, files);
    const auto failures = watch.failures();
    const std::string tag = "(" + std::to_string(c.code) + ")";
    bool named = false;
    for (const std::string& f : failures) named = named || f.find(tag) != std::string::npos;
    EXPECT_TRUE(named) << first_lines(failures);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Rows no call of the simulated target routes to (the calls only x86_64 has,
// and enter events its probe does not write) are proven on their fillers
// directly: each case runs the row's filler on a call whose memory holds what
// the call would, under the watch. Each item of the row is needed: without
// it, the same case fails.

namespace {

constexpr uint64_t P1 = 0x10000, P2 = 0x11000;  // two paths
constexpr uint64_t DATA = 0x20000;              // a payload
constexpr uint64_t FDS = 0x30000;               // two ints
constexpr uint64_t POLLFDS = 0x31000;           // two pollfd records
constexpr uint64_t HOW = 0x32000;               // an open_how
constexpr uint64_t CWD = static_cast<uint64_t>(int64_t{-100});
constexpr uint64_t ARGV = 0x33000, ENVP = 0x34000;  // argv and envp arrays

struct row_case {
  uint16_t code;
  int64_t ret;
  std::vector<uint64_t> args;
};

class PlanFillers : public pt::syscall_filler_test {
 protected:
  void SetUp() override {
    pt::syscall_filler_test::SetUp();
    mem().write_string(P1, "/tmp/plan/first");
    mem().write_string(P2, "/tmp/plan/second");
    mem().write(DATA, "0123456789abcdefghijklmnopqrstuvwxyz", 36);
    const int32_t fds[2] = {3, 4};
    mem().write(FDS, fds, sizeof fds);
    const abi::pollfd polls[2] = {{3, 1, 1}, {4, 4, 0}};
    mem().write(POLLFDS, polls, sizeof polls);
    mem().map(HOW, 24);
    // Two arguments (not the file name) and one variable, each array
    // NULL-ended.
    const uint64_t argv[3] = {P2, DATA + 96, 0}, envp[2] = {DATA + 64, 0};
    mem().write_string(DATA + 96, "-v");
    mem().write_string(DATA + 64, "HOME=/root");
    mem().write(ARGV, argv, sizeof argv);
    mem().write(ENVP, envp, sizeof envp);
  }

  // The failures of the case's filler under plan, and whether it was checked.
  std::vector<std::string> prove(const zt::plan_table& plan, const row_case& c, uint64_t* reads) {
    zt::plan_watch w(plan);
    w.set_source("row " + std::to_string(c.code));
    zt::plan_call call{};
    for (size_t k = 0; k < c.args.size(); ++k) call.args[k] = c.args[k];
    call.ret = c.ret;
    w.open_event(c.code, call, app, plan_buffer_cap(consumer.snaplen.load(), false));
    const pt::record r = this->call(g_ppm_events[c.code].callback, c.code, c.ret, c.args);
    w.close_event();
    EXPECT_EQ(r.result, FILL_OK);
    EXPECT_EQ(w.checked().count(c.code), 1u);
    *reads = w.reads_checked();
    return w.failures();
  }
};

TEST_F(PlanFillers, RowsOnlyAnotherTargetRoutesReadInsideTheirPlans) {
  const row_case cases[] = {
      {2, 0, {P1, 0, 0}},            {3, 5, {P1, 0, 0}},
      {58, 0, {P1, 0644}},           {59, 5, {P1, 0644}},
      {326, 0, {CWD, P1, HOW, 24}},  {327, 5, {CWD, P1, HOW, 24}},
      {29, 10, {3, DATA, 36, 0}},    {33, 10, {3, DATA, 36, 0}},
      {61, 0, {FDS}},                {81, 1, {POLLFDS, 2, 0}},
      {67, 0, {P1, 0}},              {69, 0, {P1, 0}},
      {73, 0, {P1, 0}},              {75, 0, {P1, 0}},
      {175, 0, {P1, P2}},            {179, 0, {P1, P2}},
      {309, 0, {P1, P2}},            {265, 0, {P1, 4}},
      {277, 0, {P1, 0755}},          {279, 0, {P1}},
      {301, 0, {P1}},                {315, 0, {P1, 0644}},
      {379, 0, {P1, 0, 0}},          {381, 0, {P1, 0, 0}},
      {387, 0, {P1}},                {415, 0, {P1, 0644, 0}},
      // program starts that failed: their file name and arrays
      {293, -2, {P1, ARGV, ENVP}},   {331, -2, {CWD, P1, ARGV, ENVP, 0}},
  };
  for (const row_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + g_event_info[c.code].name);
    ASSERT_EQ(g_capture_plan[c.code].status, plan_status::planned);
    uint64_t reads = 0;
    const auto failures = prove(g_capture_plan, c, &reads);
    EXPECT_TRUE(failures.empty()) << first_lines(failures);
    EXPECT_GT(reads, 0u);
    // Each item is needed by the case.
    const zk_plan& full = g_capture_plan[c.code].plan;
    for (uint32_t drop = 0; drop < full.nitems; ++drop) {
      SCOPED_TRACE("without " + zt::describe_item(full.items[drop]));
      auto plan = std::make_unique<zt::plan_table>(g_capture_plan);
      zk_plan& p = (*plan)[c.code].plan;
      for (uint32_t k = drop; k + 1 < p.nitems; ++k) p.items[k] = p.items[k + 1];
      --p.nitems;
      EXPECT_FALSE(prove(*plan, c, &reads).empty());
    }
  }
}

}  // namespace
