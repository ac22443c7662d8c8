// Capture settings applied to an open consumer: what a scenario's consumer
// lines and `set` steps ask, and the options of `zerka sim` and `zerka
// capture`. The consumer library does the asking; this only maps a setting
// onto its call and keeps what the module took.
#pragma once

#include "reader/capfile.h"
#include "reader/consumer.h"
#include "scenario/scenario.h"

namespace scenario {

// Applies one setting; returns 0 or the module's -errno, with *what naming
// the setting ("syscalls", "snaplen", ...). A setting the module took is
// recorded in *applied (the system-call and tracepoint sets too).
int apply_setting(reader::consumer& k, const setting& s, const char** what, reader::capfile::settings* applied);

// The settings a consumer starts with: everything, unless `given` (its own
// settings, then the command line's) chooses system calls or tracepoints,
// followed by `given`.
std::vector<setting> with_defaults(const std::vector<const std::vector<setting>*>& given);

}  // namespace scenario
