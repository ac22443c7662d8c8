// Running a parsed scenario in the simulated machine (the body of `zerka
// sim`): the machine, the module, the tasks and the consumers are built from
// the scenario, the timeline is played, and what the consumers read is
// printed on standard output, as text or one JSON object per line.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "scenario/scenario.h"

namespace scenario {

struct run_options {
  bool json = false;
  bool stats = false;                 // print versions, hit counts and ring counters at the end
  std::vector<setting> overrides;     // applied after each consumer's own settings
  std::set<std::string> events;       // empty: all
  std::set<int64_t> tids;             // empty: all
};

// Runs the scenario; returns the exit status: 0, or 1 when the module did
// not load or unload or the output could not be written.
int run(const scenario& sc, const run_options& opt);

}  // namespace scenario
