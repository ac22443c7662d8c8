// Names of the schema's tables and codes, for readers that render or export
// the stream: every name table by name (in the order the format documents
// them), the dynamic-parameter tables, and the names of type and format codes.
#include <cstddef>
#include <iterator>
#include <string_view>

#include "schema/event_schema.h"
#include "schema/name_tables.h"

namespace {

// A table holds exactly `listed` named entries, then the null entry, with no
// null name before it, no name twice, and exactly `aliases` entries that reuse
// an earlier entry's value.
template <size_t N>
constexpr bool table_is_sound(const name_value (&t)[N], size_t listed, size_t aliases = 0) {
  // The terminator is part of the array, so a table listed with 19 names must have 20 elements,
  // and the last one must hold a null name and the value 0. Testing the size first also keeps the
  // loop below, which runs to `listed`, inside the array.
  if (N != listed + 1 || t[N - 1].name != nullptr || t[N - 1].value != 0) return false;
  size_t reused = 0;
  // Each entry is compared with the ones before it, so a clash is found at the later of the two.
  // The work grows with the square of the table size, but all of it happens at compile time.
  for (size_t i = 0; i < listed; ++i) {
    if (t[i].name == nullptr) return false;
    bool seen_value = false;
    for (size_t j = 0; j < i; ++j) {
      // Going through string_view compares the characters, where two plain pointers would compare
      // addresses. t[j].name cannot be null here, because an earlier pass of the outer loop has
      // tested it.
      if (std::string_view(t[i].name) == t[j].name) return false;
      if (t[i].value == t[j].value) seen_value = true;
    }
    // Adds at most one per entry, however many earlier entries share its value: the values 1, 2,
    // 2, 2 give 2, from the third and fourth entries.
    reused += seen_value;
  }
  // The match is exact, so removing a known alias fails the build just as adding an unexpected one
  // does.
  return reused == aliases;
}

// The number counts names without the terminator, so adding a name to a table means raising its
// number here. Where the third argument is left out, a repeated value fails the build.
static_assert(table_is_sound(file_flags, 19));
static_assert(table_is_sound(creat_flags, 2));
static_assert(table_is_sound(access_flags, 4));
static_assert(table_is_sound(chmod_mode, 12));
static_assert(table_is_sound(mknod_mode, 17));
static_assert(table_is_sound(fcntl_commands, 25));
static_assert(table_is_sound(flock_flags, 5));
static_assert(table_is_sound(lseek_whence, 3));
static_assert(table_is_sound(splice_flags, 4));
static_assert(table_is_sound(close_range_flags, 2));
static_assert(table_is_sound(linkat_flags, 2));
static_assert(table_is_sound(unlinkat_flags, 1));
static_assert(table_is_sound(renameat2_flags, 3));
static_assert(table_is_sound(fchownat_flags, 2));
static_assert(table_is_sound(newfstatat_flags, 3));
static_assert(table_is_sound(openat2_flags, 6));
static_assert(table_is_sound(execveat_flags, 2));
static_assert(table_is_sound(execve_flags, 4));
static_assert(table_is_sound(poll_flags, 11));
static_assert(table_is_sound(anon_inode_fd_types, 14));
static_assert(table_is_sound(memfd_create_flags, 3));
static_assert(table_is_sound(epoll_create1_flags, 1));
static_assert(table_is_sound(mount_flags, 28));
static_assert(table_is_sound(umount_flags, 4));
static_assert(table_is_sound(fsconfig_cmds, 8));
static_assert(table_is_sound(clone_flags, 27));
static_assert(table_is_sound(prot_flags, 8));
static_assert(table_is_sound(mmap_flags, 15));
static_assert(table_is_sound(mlock2_flags, 1));
static_assert(table_is_sound(mlockall_flags, 3));
static_assert(table_is_sound(rlimit_resources, 17));
static_assert(table_is_sound(ptrace_requests, 39));
static_assert(table_is_sound(prctl_options, 22));
static_assert(table_is_sound(pf_flags, 8));
static_assert(table_is_sound(pidfd_open_flags, 1));
static_assert(table_is_sound(futex_operations, 15));
// 40 names in 41 elements, two of them reusing an earlier value, which leaves 38 distinct values.
// Looking up a name by value therefore has two possible answers for some families.
static_assert(table_is_sound(socket_families, 40, 2));
static_assert(table_is_sound(shutdown_how, 4));
static_assert(table_is_sound(sockopt_levels, 3));
static_assert(table_is_sound(sockopt_options, 54));
static_assert(table_is_sound(semop_flags, 2));
static_assert(table_is_sound(semget_flags, 2));
static_assert(table_is_sound(semctl_commands, 13));
static_assert(table_is_sound(quotactl_cmds, 15));
static_assert(table_is_sound(quotactl_types, 2));
static_assert(table_is_sound(quotactl_quota_fmts, 4));
static_assert(table_is_sound(quotactl_dqi_flags, 2));
// One of the 37 names repeats an earlier value, so there are 36 distinct commands.
static_assert(table_is_sound(bpf_commands, 37, 1));
static_assert(table_is_sound(keyctl_operations, 33));
static_assert(table_is_sound(io_uring_setup_flags, 8));
static_assert(table_is_sound(io_uring_setup_feats, 11));
static_assert(table_is_sound(io_uring_enter_flags, 4));
static_assert(table_is_sound(io_uring_register_opcodes, 22));
static_assert(table_is_sound(finit_module_flags, 3));
static_assert(table_is_sound(delete_module_flags, 2));

// A dynamic entry types a plain value: never another dynamic parameter, never
// a table of its own.
template <size_t N>
constexpr bool dynamic_is_sound(const param_desc (&t)[N], size_t listed) {
  // Unlike the name tables, these have no terminator: the array length is the entry count itself,
  // and readers need that count passed along.
  if (N != listed) return false;
  // The name must be an empty string, not a null pointer, since its first character is read. With
  // no info table and a plain type, an entry leads to no second lookup.
  for (const param_desc& d : t)
    if (d.name[0] != '\0' || d.type == PARAM_DYNAMIC || d.type == PARAM_NONE || d.info != nullptr ||
        d.ninfo != 0)
      return false;
  return true;
}
// The position of an entry is not checked here, only the number of entries and the shape of each
// one.
static_assert(dynamic_is_sound(sockopt_dynamic_param, 5));
static_assert(dynamic_is_sound(ptrace_dynamic_param, 2));
static_assert(dynamic_is_sound(bpf_dynamic_param, 2));
static_assert(dynamic_is_sound(keyctl_dynamic_param, 2));

}  // namespace

// Each string must spell the array's own name, because info_table_name hands it out as the name of
// that array. A new table needs a row here, a soundness assert above and a higher total below; the
// position of the row is part of the documented order.
const named_table g_name_tables[] = {
    {"file_flags", file_flags},
    {"creat_flags", creat_flags},
    {"access_flags", access_flags},
    {"chmod_mode", chmod_mode},
    {"mknod_mode", mknod_mode},
    {"fcntl_commands", fcntl_commands},
    {"flock_flags", flock_flags},
    {"lseek_whence", lseek_whence},
    {"splice_flags", splice_flags},
    {"close_range_flags", close_range_flags},
    {"linkat_flags", linkat_flags},
    {"unlinkat_flags", unlinkat_flags},
    {"renameat2_flags", renameat2_flags},
    {"fchownat_flags", fchownat_flags},
    {"newfstatat_flags", newfstatat_flags},
    {"openat2_flags", openat2_flags},
    {"execveat_flags", execveat_flags},
    {"execve_flags", execve_flags},
    {"poll_flags", poll_flags},
    {"anon_inode_fd_types", anon_inode_fd_types},
    {"memfd_create_flags", memfd_create_flags},
    {"epoll_create1_flags", epoll_create1_flags},
    {"mount_flags", mount_flags},
    {"umount_flags", umount_flags},
    {"fsconfig_cmds", fsconfig_cmds},
    {"clone_flags", clone_flags},
    {"prot_flags", prot_flags},
    {"mmap_flags", mmap_flags},
    {"mlock2_flags", mlock2_flags},
    {"mlockall_flags", mlockall_flags},
    {"rlimit_resources", rlimit_resources},
    {"ptrace_requests", ptrace_requests},
    {"prctl_options", prctl_options},
    {"pf_flags", pf_flags},
    {"pidfd_open_flags", pidfd_open_flags},
    {"futex_operations", futex_operations},
    {"socket_families", socket_families},
    {"shutdown_how", shutdown_how},
    {"sockopt_levels", sockopt_levels},
    {"sockopt_options", sockopt_options},
    {"semop_flags", semop_flags},
    {"semget_flags", semget_flags},
    {"semctl_commands", semctl_commands},
    {"quotactl_cmds", quotactl_cmds},
    {"quotactl_types", quotactl_types},
    {"quotactl_quota_fmts", quotactl_quota_fmts},
    {"quotactl_dqi_flags", quotactl_dqi_flags},
    {"bpf_commands", bpf_commands},
    {"keyctl_operations", keyctl_operations},
    {"io_uring_setup_flags", io_uring_setup_flags},
    {"io_uring_setup_feats", io_uring_setup_feats},
    {"io_uring_enter_flags", io_uring_enter_flags},
    {"io_uring_register_opcodes", io_uring_register_opcodes},
    {"finit_module_flags", finit_module_flags},
    {"delete_module_flags", delete_module_flags},
};
// Taken from the array itself, so it follows when a row is added or removed.
const size_t g_name_tables_count = std::size(g_name_tables);
// Stops the build when a row is added or dropped by accident. The number equals the count of
// name-table asserts above, one for each table.
static_assert(std::size(g_name_tables) == 55);

// These rows carry a count because the tables have no null entry to stop at, while a name table
// can be walked until its null name.
const named_dynamic_table g_dynamic_tables[] = {
    {"sockopt_dynamic_param", sockopt_dynamic_param, sockopt_dynamic_param_count},
    {"ptrace_dynamic_param", ptrace_dynamic_param, ptrace_dynamic_param_count},
    {"bpf_dynamic_param", bpf_dynamic_param, bpf_dynamic_param_count},
    {"keyctl_dynamic_param", keyctl_dynamic_param, keyctl_dynamic_param_count},
};
const size_t g_dynamic_tables_count = std::size(g_dynamic_tables);

// Takes a plain integer, so a code read from a stream can be passed without a cast. The result is
// a string literal that the caller must not free, or null for an unknown code. A new type code
// needs its own case here, otherwise it is reported as unknown.
const char* param_type_name(uint32_t type) {
  switch (type) {
    // PARAM_NONE has a name too, so a null result means an unknown code and not an absent type.
    case PARAM_NONE: return "PARAM_NONE";
    case PARAM_INT8: return "PARAM_INT8";
    case PARAM_INT16: return "PARAM_INT16";
    case PARAM_INT32: return "PARAM_INT32";
    case PARAM_INT64: return "PARAM_INT64";
    case PARAM_UINT8: return "PARAM_UINT8";
    case PARAM_UINT16: return "PARAM_UINT16";
    case PARAM_UINT32: return "PARAM_UINT32";
    case PARAM_UINT64: return "PARAM_UINT64";
    case PARAM_STRING: return "PARAM_STRING";
    case PARAM_BYTES: return "PARAM_BYTES";
    case PARAM_ERRNO: return "PARAM_ERRNO";
    case PARAM_SOCKADDR: return "PARAM_SOCKADDR";
    case PARAM_SOCKTUPLE: return "PARAM_SOCKTUPLE";
    case PARAM_FD: return "PARAM_FD";
    case PARAM_PID: return "PARAM_PID";
    case PARAM_FDLIST: return "PARAM_FDLIST";
    case PARAM_PATH: return "PARAM_PATH";
    case PARAM_SYSCALL_ID: return "PARAM_SYSCALL_ID";
    case PARAM_SIGNAL: return "PARAM_SIGNAL";
    case PARAM_RELTIME: return "PARAM_RELTIME";
    case PARAM_ABSTIME: return "PARAM_ABSTIME";
    case PARAM_PORT: return "PARAM_PORT";
    case PARAM_IPV4_ADDR: return "PARAM_IPV4_ADDR";
    case PARAM_DYNAMIC: return "PARAM_DYNAMIC";
    case PARAM_FLAGS8: return "PARAM_FLAGS8";
    case PARAM_FLAGS16: return "PARAM_FLAGS16";
    case PARAM_FLAGS32: return "PARAM_FLAGS32";
    case PARAM_UID: return "PARAM_UID";
    case PARAM_GID: return "PARAM_GID";
    case PARAM_SIGSET: return "PARAM_SIGSET";
    case PARAM_STRING_ARRAY: return "PARAM_STRING_ARRAY";
    case PARAM_STRING_PAIR_ARRAY: return "PARAM_STRING_PAIR_ARRAY";
    case PARAM_IPV6_ADDR: return "PARAM_IPV6_ADDR";
    case PARAM_MODE: return "PARAM_MODE";
    case PARAM_RELPATH: return "PARAM_RELPATH";
    case PARAM_ENUMFLAGS8: return "PARAM_ENUMFLAGS8";
    case PARAM_ENUMFLAGS16: return "PARAM_ENUMFLAGS16";
    case PARAM_ENUMFLAGS32: return "PARAM_ENUMFLAGS32";
    case PARAM_FD32: return "PARAM_FD32";
    case PARAM_PID32: return "PARAM_PID32";
  }
  // Reached for codes without a case; callers must test for null before printing.
  return nullptr;
}

// Works like param_type_name: a literal for a known code, null for any other, and PRINT_NA counts
// as known.
const char* print_format_name(uint32_t fmt) {
  switch (fmt) {
    case PRINT_NA: return "PRINT_NA";
    case PRINT_DEC: return "PRINT_DEC";
    case PRINT_HEX: return "PRINT_HEX";
    case PRINT_OCT: return "PRINT_OCT";
  }
  return nullptr;
}

// Finds a table by its address, not by its contents, so only a pointer to the first element of a
// listed array matches; a copy or a pointer into the middle gives null. The untyped pointer lets
// one function serve both kinds of table.
const char* info_table_name(const void* info) {
  // A parameter without a table has no name to report, so both scans are skipped.
  if (info == nullptr) return nullptr;
  for (const named_table& t : g_name_tables)
    if (t.entries == info) return t.name;
  // Name tables and dynamic tables are different arrays with different addresses, so the order of
  // the two scans does not affect the answer.
  for (const named_dynamic_table& t : g_dynamic_tables)
    if (t.entries == info) return t.name;
  return nullptr;
}
