// The fillers' own tests, run again under a plan watch: every filler a test
// runs through the fixtures, and every tracepoint a test fires, must read
// only what the capture plan takes for its row. The tests' own checks run as
// usual; the program fails when any of them read outside the plan.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "capture/plan.h"
#include "tests/support/plan_watch.h"

namespace {

std::vector<std::string> g_outside;
uint64_t g_checked = 0;  // events whose reads were checked, in all tests

// Tests whose calls no kernel makes, left unwatched: a write whose result
// is above its count (the filler then reads the result's length, the plan
// takes the count).
const char* const k_unwatched[] = {
    "FileEvents.EveryRoutedCallOfTheFamilyGivesARecordOfItsRow",
};

class watch_each_test : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& t) override {
    const std::string name = std::string(t.test_suite_name()) + "." + t.name();
    for (const char* u : k_unwatched)
      if (name == u) return;
    watch_ = std::make_unique<zt::plan_watch>(g_capture_plan);
    watch_->set_source(name);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (!watch_) return;
    for (const std::string& f : watch_->failures()) g_outside.push_back(f);
    for (const auto& [code, n] : watch_->checked()) g_checked += n;
    watch_.reset();
  }
  std::unique_ptr<zt::plan_watch> watch_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new watch_each_test);
  const int status = RUN_ALL_TESTS();
  for (const std::string& f : g_outside) std::fprintf(stderr, "outside the plan: %s\n", f.c_str());
  if (!g_outside.empty()) std::fprintf(stderr, "%zu reads or lookups outside the capture plan\n", g_outside.size());
  // Not a vacuous pass: the program's tests ran fillers under the watch.
  const bool filtered = ::testing::GTEST_FLAG(filter) != "*";
  if (g_checked == 0 && !filtered) std::fprintf(stderr, "no event was checked against the capture plan\n");
  return status != 0 || !g_outside.empty() || (g_checked == 0 && !filtered) ? 1 : 0;
}
