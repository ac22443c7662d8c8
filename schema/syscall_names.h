// System calls by name, as scenarios, the command line and the consumer
// library name them: a routed call by the name of its exit event ("openat"),
// or by its own kernel name ("pread64", recorded as pread) from the table
// syscall_names of schema/value_names.h, which names every call the routing
// table knows.
#pragma once

#include <cstdint>
#include <string_view>

// The system-call number of a name, or -1 if no call has it.
int64_t syscall_nr_of_name(std::string_view name);
// The same for the x86_64 numbers (schema/syscall_table_x86_64.h).
int64_t syscall_nr_of_name_x86_64(std::string_view name);
