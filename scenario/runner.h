// Running a parsed scenario in the simulated machine (the body of `zerka
// sim`): the machine, the module, the tasks and the consumers are built from
// the scenario, the timeline is played, and what the consumers read is
// printed on standard output, as text or one JSON object per line.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "reader/printer.h"
#include "scenario/scenario.h"

namespace scenario {

struct run_options {
  reader::print_options print;        // text or JSON, filters, time mode, summary
  bool stats = false;                 // print versions, hit counts and ring counters at the end
  std::vector<setting> overrides;     // applied after each consumer's own settings
  std::string capture_path;           // -o: the capture file, or empty
};

// Runs the scenario; returns the exit status: 0; 1 when the module refused a
// setting or an open, a record or ring failed its checks, the module did not
// load or unload, or the output or the capture file could not be written; 2
// when the capture file cannot be created. Lost events are told on stderr.
int run(const scenario& sc, const run_options& opt);

}  // namespace scenario
