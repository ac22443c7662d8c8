// The command line of `zerka capture` (tools/cmd_capture.cpp): strace's
// options and zerka's own, parsed into the settings a capture session runs
// with (live/session.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "live/session.h"

namespace live_cmd {

// Parses argv[1..]; returns -1 to go on, else the exit status (help printed,
// or a usage error told on stderr). System-call names go through
// `nr_of_name` (the host's numbers: host_syscall_nr).
int parse_options(int argc, char** argv, options* o, int64_t (*nr_of_name)(std::string_view));

}  // namespace live_cmd
