// A capture session of this host, `zerka capture`'s run: the settings it is
// given (options, filled by the command line of tools/cmd_capture.cpp), and
// the parts its tests reach one by one (live/session_parts.cpp): the checks
// made before anything is loaded, the command started stopped, the stop
// signals, the losses told, and the run itself (live/session.cpp).
#pragma once

#include <sys/types.h>

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "live/plan_map.h"
#include "live/requirements.h"
#include "reader/capfile.h"
#include "reader/consumer.h"
#include "reader/printer.h"
#include "scenario/scenario.h"
#include "schema/event_schema.h"

namespace live_cmd {

// Each CPU's buffers by default: the BPF ring buffer and the engine's ring.
// Both are mapped whole at start, twice over: this keeps a capture of a
// many-CPU host small and quick to start, and -b gives more.
inline constexpr uint32_t DEFAULT_BUFFER_BYTES = 1u << 20;
inline constexpr uint32_t MIN_BUFFER_BYTES = 16u << 10;
inline constexpr uint32_t MAX_BUFFER_BYTES = 1u << 30;

// How a run ends, as the command's exit status: done (or stopped by a
// signal), a record failed its checks or a write failed, or the capture
// could not start (usage, privileges, the kernel, the programs). With a
// command, its own status instead (exit_status).
inline constexpr int EXIT_DONE = 0, EXIT_BAD_INPUT = 1, EXIT_USAGE = 2;

// What a session is given: the command line's settings.
struct options {
  reader::print_options print;
  bool stats = false;
  std::string capture_path;                // -o, or empty
  bool overwrite = false;                  // --overwrite: -o may replace a file
  bool print_too = false;                  // --print: the trace as well as -o
  std::vector<scenario::setting> settings; // in the order given
  std::vector<int32_t> pids;               // -p, each
  bool force = false;                      // --force: -p a process this user could not trace
  uint32_t buffer_bytes = DEFAULT_BUFFER_BYTES;  // -b
  std::vector<std::string> cmd;            // after --, or empty
  // What is printed of what was captured (the file keeps every record):
  // -Z failed calls only, -z successful ones only, -P calls that name a path.
  enum class status_filter : uint8_t { all, failed, successful } status = status_filter::all;
  std::vector<std::string> paths;
  // -y with a narrower set of calls: the calls that change descriptors are
  // captured too, for the table, and only the set asked for is printed
  // (by event, and the generic event's calls by number).
  bool calls_printed_only = false;
  std::bitset<PPM_EVENT_MAX> printed_events;
  std::bitset<512> printed_generic;
  bool verbose = false;                    // -v
  // One line for each option given that the records cannot honour.
  std::vector<std::string> warnings;
  std::string program;                     // cmd[0] found in PATH
  bool leave_running = false;              // --leave-running
  std::string daemon;                      // --daemon: a zerka daemon's socket, or empty
};

// Whether a record is printed under the filters of -Z, -z and -P.
bool shown(const options& o, const reader::decoded_event& ev);

// The host's system calls: the number of a name (or -1), the kernel's name
// of a number (or null), and the routing table of the host's target.
int64_t host_syscall_nr(std::string_view name);
const char* host_syscall_name(uint64_t nr);
const syscall_route* host_routes();

// Why -o's file could not be written, in words (EEXIST: "the file exists
// (--overwrite replaces it)"), and the check made with the options, before
// anything loads: the reason it could not be, or empty.
std::string output_error_text(int err);
std::string output_problem(const options& o);

// What this process or kernel lacks for live capture, one line each
// (capabilities, the kernel's BTF, a lockdown, the BPF pieces the programs
// use); empty when nothing is missing. Loads none of the programs.
std::vector<std::string> missing_requirements();
// Fills the facts only BPF calls can tell (live::probe_kernel); a build
// without the programs leaves them unknown.
void probe_kernel(live::kernel_facts* f);
// The kernel's BTF: $ZERKA_KERNEL_BTF, or /sys/kernel/btf/vmlinux.
std::string kernel_btf_path();

// What zerka was given when it started, taken before it opens or changes
// anything (main calls it first): signal dispositions and mask, limits, open
// descriptors. A closed standard descriptor is held on /dev/null from then
// on, so that nothing zerka opens takes it; the command gets it closed.
void take_given_state();

// A command that cannot start, as a shell tells it.
inline constexpr int EXIT_NOT_RUNNABLE = 126, EXIT_NOT_FOUND = 127;
// The program a command names: as it is with a '/', else searched in PATH
// as execvp would. 0 with *path, or the exit status with *why.
int find_program(const std::string& name, std::string* path, std::string* why);

// A command started stopped: the child stops itself before its exec, so that
// the capture sees its first system call and nothing of zerka's. It starts
// with what zerka was given (take_given_state), and dies with zerka if
// `die_with_zerka`. `release` continues it and tells whether the exec worked
// (*why is the system's reason if not); `abandon` kills it unstarted and
// reaps it.
struct child {
  pid_t pid = -1;
  int err_fd = -1;      // the exec's error, if it fails
  bool ended = false;   // reaped, with this wait status
  int status = 0;
  bool killed = false;  // by zerka, at a stop
};
bool start_stopped(const std::string& program, const std::vector<std::string>& cmd, bool die_with_zerka, child* c,
                   std::string* why);
bool release(child* c, std::string* why);
void abandon(child* c);
// Reaps the child if it ended (or waits for it); true with its status.
bool reap(child* c, int* status, bool wait);
// With zerka the subreaper of the command's tree: reaps the command and any
// descendant left to zerka that ended; true once nothing of the tree is left.
bool reap_tree(child* c);
// Kills the command (if it runs) and reaps it.
void kill_command(child* c);
// A wait status as a shell gives it: the exit status, or 128 + the signal.
int exit_status(int status);
// "exited with status 3", "was killed by SIGKILL".
std::string exit_text(int status);

// SIGINT and SIGTERM ask for a stop (the number of the last one, or 0);
// SIGPIPE is ignored, so a closed output is a write error.
void catch_stop_signals();
int stop_signal();

// The plan the programs get for consumers with these settings (buffers up
// to what snaplen keeps; no payload descriptors without the dynamic
// snapshot length); empty with *why when it is not whole.
std::vector<live::plan_entry> capture_plans(uint32_t snaplen, bool dynsnaplen, std::string* why);

// What was lost, per CPU: records the BPF ring buffers had no room for
// (bpf_lost), and those the engine's rings lost as the ring counters say.
struct losses {
  std::vector<uint64_t> bpf;         // bpf_lost
  std::vector<uint64_t> ring_full;   // dr_buf
  std::vector<uint64_t> unreadable;  // dr_pf
  std::vector<uint64_t> busy;        // pr
};
// One line for each kind of loss, saying what was lost, why, and the option
// that keeps more when one does ("lost 5 events: ... on cpu 1 3, cpu 4 2:
// ...; -b 4M ..."); empty when nothing was lost.
std::vector<std::string> loss_lines(const losses& l, uint32_t buffer_bytes);
// The end of a run's reading: each CPU ring's counters (with the records
// read from it, read_of(cpu)) to the printer, to the capture file when one is
// open, and into the losses; the module's figures to the file and, with
// --stats, to the printer.
void finish_counters(reader::consumer& cons, uint64_t (*read_of)(const void* ctx, int cpu), const void* ctx,
                     reader::printer* out, reader::capfile::file_writer* file, bool stats, losses* l);
// "1M", "16K", "1G", or the bytes.
std::string size_text(uint64_t bytes);

// Runs the capture with the checks passed; returns the exit status.
int run(const options& o);

}  // namespace live_cmd
