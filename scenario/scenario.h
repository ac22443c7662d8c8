// Scenario files for `zerka sim`: the machine, its tasks and their user
// memory, the consumers and their settings, and a timeline of what happens.
// Parsing checks everything (ranges, references, order) before anything runs.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace scenario {

// Limits that keep a scenario within bounded memory and time.
inline constexpr size_t MAX_FILE_BYTES = 4u << 20;
inline constexpr size_t MAX_LINE_BYTES = 65536;
inline constexpr int MAX_CPUS = 64;
inline constexpr uint64_t MIN_BUFFER = 16384, MAX_BUFFER = 64u << 20;
inline constexpr int32_t MAX_TID = 4194304;
inline constexpr size_t MAX_TASKS = 4096;
inline constexpr size_t MAX_CONSUMERS = 32;
inline constexpr uint64_t USER_LIMIT = 1ull << 48;        // user addresses lie below
inline constexpr uint64_t MAX_MEM_OP = 1u << 20;          // bytes one mem directive touches
inline constexpr uint64_t MAX_MEM_TOTAL = 64u << 20;      // bytes all mem directives touch
inline constexpr size_t MAX_STEPS = 250000;               // timeline steps after repeats
inline constexpr int64_t MAX_SYSCALL_NR = 4095;
inline constexpr size_t MAX_ERRORS = 20;                  // reported before giving up

inline constexpr int32_t BOOT_TID = 1;  // the machine's own first task ("init")

struct machine_def {
  int line = 0;
  int cpus = 4;                       // possible CPUs 0 .. cpus - 1
  std::bitset<MAX_CPUS> online;       // online at start (all possible unless given)
  bool online_given = false;
  uint64_t buffer_bytes = 0;          // 0: the module's default
  uint32_t max_consumers = 0;         // 0: the module's default
  bool verbose = false;
  bool echo_log = false;              // print the kernel log on stderr
};

struct pidns_def {
  int line = 0;
  std::string name;
  std::string parent;  // "init" for the initial namespace
};

struct userns_def {
  int line = 0;
  std::string name;
  std::string parent = "init";
  // Extents: ids [first, first + count) inside are the kernel ids
  // [lower, lower + count).
  struct extent {
    uint32_t first, lower, count;
  };
  std::vector<extent> uid_map, gid_map;
};

// The file a process runs.
struct exe_def {
  std::string layer;  // "" (not on an overlay), "lower" or "upper"
  uint64_t ino = 1;
  uint64_t upper_ino = 1;  // of the copy in the upper layer
  uint64_t ctime_ns = 0, mtime_ns = 0;
  uint32_t uid = 0, gid = 0;  // owner
  uint32_t mode = 0755;
  bool acl_uncached = false;  // a permission test that may not block cannot read its ACL
};

struct task_def {
  int line = 0;
  int32_t tid = 0;
  int32_t tgid = 0;  // defaults to tid
  int32_t ppid = BOOT_TID;  // a thread's defaults to its process's
  bool ppid_given = false;
  std::string comm;  // defaults to the exe's base name, else "task<tid>"
  std::string exe;
  std::string cwd = "/";
  std::vector<std::string> args, env;
  uint32_t uid = 0, gid = 0, euid = 0, egid = 0;
  bool euid_given = false, egid_given = false;
  std::string pidns = "init";
  int32_t vtid = 0;  // id inside pidns (0: handed out by the namespace)
  bool compat = false;   // runs in 32-bit mode
  bool kthread = false;  // kernel thread: no user memory
  int32_t tty = 0;
  std::vector<std::pair<int, std::string>> cgroups;  // (controller id, path)
  int64_t loginuid = -1;                             // -1: unset
  // Process edge cases.
  exe_def exe_file;
  std::string userns = "init";   // the credentials' user namespace; ids above are kernel ids
  std::optional<uint64_t> cap_permitted, cap_effective;  // unset: as an exec gives the uids
  uint64_t cap_inheritable = 0;
  std::string pidns_children;    // pid namespace of the task's children; empty: pidns
  bool subreaper = false;        // PR_SET_CHILD_SUBREAPER
  uint64_t total_vm = 0, rss_file = 0, rss_anon = 0, rss_shmem = 0, swapents = 0;  // pages
  uint64_t maj_flt = 0, min_flt = 0;
  uint64_t nofile_cur = 1024, nofile_max = 4096;  // RLIMIT_NOFILE
  int32_t tty_major = 136, tty_minor = 0;         // the terminal's driver (136: pty slaves)
  std::string tty_fault;  // "", "signal", "tty" or "driver": that read of the terminal chain faults
};
// Controller names of cgroup= ("cpuset" -> 0), in the kernel's id order.
int cgroup_controller(std::string_view name);

enum class mem_kind : uint8_t { write, map, unmap, nonresident, resident };

struct mem_op {
  int line = 0;
  int32_t tid = 0;  // any thread of the process
  uint64_t addr = 0;
  mem_kind kind = mem_kind::write;
  std::string bytes;  // for write
  uint64_t len = 0;   // for the others
};

// ---- Files: mounts, files and directories, and open descriptors at start.
inline constexpr int32_t MAX_FD = 65535;
inline constexpr size_t MAX_PATH_BYTES = 4095;

struct mount_def {
  int line = 0;
  std::string path;  // absolute
  uint32_t major = 8, minor = 1;
  bool overlay = false;
};

struct file_def {
  int line = 0;
  std::string path;  // absolute
  uint64_t ino = 0;  // 0: the next free number of its mount
  bool dir = false;
  bool lower = false;  // on an overlay mount: only in a lower layer
};

struct fd_def {
  int line = 0;
  int32_t tid = 0;  // any thread of the process
  int32_t fd = 0;
  std::string path;  // made as a file when missing
};

// A socket open at start: socket TID FD [inet|inet6|unix] [stream|dgram]
// [local=ADDR:PORT] [remote=ADDR:PORT] [name=PATH|@ABSTRACT] [peer=[TID:]FD]
// [backlog=LEN/MAX] [nosk]. IPv6 addresses are written in brackets.
struct socket_decl {
  int line = 0;
  int32_t tid = 0;
  int32_t fd = 0;
  uint16_t family = 2;  // the kernel's family numbers
  uint32_t type = 1;    // stream
  std::string local_addr = "0.0.0.0", remote_addr;
  uint16_t local_port = 0, remote_port = 0;
  bool connected = false;  // a remote endpoint was given
  std::string name;        // UNIX: as in sun_path (an abstract name starts with NUL)
  int32_t peer_tid = 0;    // UNIX: the other end (peer=TID:FD; the same task for peer=FD)
  int32_t peer_fd = -1;
  uint32_t backlog = 0, max_backlog = 0;
  bool has_sk = true;
};

// One change of a consumer's settings, applied in order (one ioctl each, or a
// few for a set of system calls or tracepoints).
struct setting {
  enum kind_t : uint8_t {
    syscalls_only,    // exactly this set
    syscalls_add,
    syscalls_remove,
    tracepoints_only,
    tracepoints_add,
    tracepoints_remove,
    snaplen,
    sampling,         // value 0: dropping mode off
    dropfailed,       // value 0 / 1
    dynsnaplen,       // value 0 / 1
    fullcapture,      // value: start | end << 16
    statsd,
  } kind;
  uint64_t value = 0;
  std::bitset<512> syscalls;
  uint32_t tracepoints = 0;  // bit i: tracepoint index i
};

struct consumer_def {
  int line = 0;
  std::string name;
  int32_t tid = 0;  // the capturing thread; 0 before defaults are resolved
  bool tid_given = false;
  int cpu = 0;      // where the capturing thread runs
  std::vector<setting> settings;
};

// ---- Timeline steps.
struct syscall_step {
  enum part_t : uint8_t { both, enter, exit } part = both;
  int32_t tid = 0;
  int64_t nr = 0;
  uint64_t args[6] = {};
  int nargs = 0;
  int64_t ret = 0;
  uint64_t pipe_ino = 0;  // pipe2: the new pipe's inode number (0: handed out)
  // setns: the descriptor names this task's pid namespace (0: a namespace
  // the scenario does not follow).
  int32_t pidns_of = 0;
};
struct switch_step {
  int32_t prev = 0, next = 0;  // 0: the CPU's idle task
  int64_t prev_state = 0;
};
struct signal_step {
  int32_t tid = 0;
  int sig = 0;
  int32_t from = 0;  // sender's tid, 0 for the kernel
  int32_t code = 0;  // si_code
};
struct fork_step {
  int32_t parent = 0;
  task_def child;  // the parent's copy, filled in by the checks
  uint64_t flags = 0;           // the clone call's flags (fork's or pthread_create's unless given)
  bool flags_given = false;
  bool thread = false;          // flags has CLONE_THREAD
  bool kernel = false;          // a kernel thread's clone: no system call
};
struct exec_step {
  int32_t tid = 0;
  std::string exe;
  std::vector<std::string> args, env;
  bool args_given = false, env_given = false;
  std::string comm;
  exe_def exe_file;
  int32_t tid_after = 0;  // the thread's id after the exec (its process id)
};
struct exit_step {
  int32_t tid = 0;
  int32_t code = 0;
  int sig = 0;
  bool core = false;  // the signal dumped core
};
struct cpu_step {
  int cpu = 0;
  bool online = true;
};
struct set_step {
  int consumer = 0;
  std::vector<setting> settings;
};
struct read_step {
  int consumer = 0;
  uint64_t max = UINT64_MAX;
};
struct close_step {
  int consumer = 0;
  int cpu = -1;  // -1: every device
};
struct poke_step {
  int consumer = 0;
  int cpu = 0;
  bool set_head = false, set_tail = false;
  uint32_t head = 0, tail = 0;
};
struct mem_step {
  mem_op op;
};

using step_body = std::variant<syscall_step, switch_step, signal_step, fork_step, exec_step, exit_step,
                               cpu_step, set_step, read_step, close_step, poke_step, mem_step>;

struct step {
  int line = 0;
  uint64_t t_ns = 0;  // since the clock's start
  int cpu = 0;
  step_body body;
};

struct scenario {
  std::string file;
  machine_def machine;
  uint64_t clock_ns = 1700000000ull * 1000000000ull;  // wall-clock time at t = 0
  std::vector<pidns_def> pidns;
  std::vector<userns_def> userns;
  std::vector<task_def> tasks;  // declared tasks (forked children are in their steps)
  std::vector<mem_op> memory;    // initial user memory
  std::vector<mount_def> mounts;
  std::vector<file_def> files;
  std::vector<fd_def> fds;       // open descriptors at start
  std::vector<socket_decl> sockets;  // open sockets at start
  std::vector<consumer_def> consumers;
  std::vector<step> steps;       // in time order
};

struct error {
  int line = 0;  // 0: the file as a whole
  std::string message;
};

// Parses and checks a scenario. On failure returns false with the errors in
// file order (at most MAX_ERRORS); nothing of `out` is to be used then.
bool parse(std::string_view text, const std::string& file, scenario* out, std::vector<error>* errors);
// Reads the file (bounded by MAX_FILE_BYTES) and parses it.
bool parse_file(const std::string& path, scenario* out, std::vector<error>* errors);
// "FILE:LINE: message"
std::string format_error(const std::string& file, const error& e);

// ---- Name tables shared with the command line.
// The tracepoint index of a name ("sys_exit" -> 1), or -1.
int tracepoint_index(std::string_view name);
const char* tracepoint_name(int index);
inline constexpr int N_TRACEPOINTS = 9;
// Parses a comma-separated list of system calls (names of the event table,
// numbers 0 to 511, "all") into a set; false with a message on error. Names
// are the simulated machine's unless `nr_of_name` gives another target's.
bool parse_syscall_list(std::string_view list, std::bitset<512>* out, std::string* why,
                        int64_t (*nr_of_name)(std::string_view) = nullptr);
// A comma-separated list of tracepoint names or "all"; false with a message.
bool parse_tracepoint_list(std::string_view list, uint32_t* out, std::string* why);
// A system call by name ("openat") or number; -1 if unknown.
int64_t syscall_number(std::string_view name);
// Signal number of "SIGTERM" / "TERM" / "15", or 0.
int signal_number(std::string_view name);

}  // namespace scenario
