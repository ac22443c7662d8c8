// System calls by name, as scenarios, the command line and the consumer
// library name them: a routed call by the name of its exit event ("openat"),
// any other known call by its own name ("exit_group").
#pragma once

#include <cstdint>
#include <string_view>

// The system-call number of a name, or -1 if no call has it.
int64_t syscall_nr_of_name(std::string_view name);
