// What a capturing program prints of what it read: one line per record (text
// or JSON) with the thread and event filters and the time mode, the lines
// about failed records and about the run, a per-system-call summary, and the
// line about lost events. `zerka sim` and `zerka decode` print through it, so
// a capture read back prints as it did live.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "reader/capfile.h"
#include "reader/consumer.h"
#include "reader/decode.h"
#include "reader/fd_table.h"
#include "reader/render.h"
#include "reader/threads.h"

namespace reader {

enum class summary_mode : uint8_t {
  none,
  only,   // -c: the table alone
  after,  // -C: the records, then the table
};

// How text lines read: zerka's records one by one (sim and decode), or one
// line per system call in strace's shape (capture).
enum class line_form : uint8_t { records, calls };

struct print_options {
  bool json = false;
  line_form form = line_form::records;
  stamp_form stamp = stamp_form::tod_us;  // the calls form's timestamps
  bool verbose = false;                   // the calls form: an exec's environment in full
  bool fd_paths = false;                  // -y: descriptors with what they are open on
  time_mode time = time_mode::abs;
  summary_mode summary = summary_mode::none;
  std::set<std::string> events;  // empty: every event
  std::set<int64_t> tids;        // empty: every thread
  // Names a generic event's native call number in the summary: the names of
  // the target that wrote the stream (null: the simulated target's).
  const char* (*native_name)(uint64_t native_nr) = nullptr;
};

class printer {
 public:
  // With more than one consumer every line names its consumer. Without a
  // file (null) nothing is written: the text waits for take_text().
  printer(const print_options& opt, std::vector<std::string> consumer_names, std::FILE* out = stdout);

  void event(size_t consumer, int cpu, const decoded_event& ev);
  // A record that is not printed (the program's own filters) still tells
  // the thread and descriptor tables.
  void observe(size_t consumer, const decoded_event& ev);
  void failure(size_t consumer, bool corrupt, int cpu, uint32_t ring_offset, std::string_view why);
  void note(std::string_view text);
  // A consumer's settings, at its start and at every change: a consumer
  // that leaves out failed returns cannot tell its calls' errors.
  void settings(size_t consumer, const capfile::settings& s);
  // The names of the native numbers of the target that wrote the stream,
  // once a capture file has told it.
  void native_names(const char* (*name)(uint64_t native_nr)) { opt_.native_name = name; }
  // A consumer's table of descriptors, followed from its records; the
  // program seeds it with what the host showed of processes at the start.
  fd_table& fds(size_t consumer);
  // Lines the program adds itself (statistics); they are printed in place.
  std::string& text() { return out_; }

  // Whether the records' lines are made (on by default). Off, the printer
  // follows every record as if it printed it (its tables, the calls it
  // pairs, its clocks and counts) and makes no text, so that printers given
  // the same records stay alike while each prints only some of them
  // (reader/printer_pool.h).
  void make_lines(bool on) { lines_ = on; }
  // The text made and not yet written, taken.
  std::string take_text();
  // Writes to `out` from now on; `err`, if not 0, is a write error met
  // elsewhere on that file (an errno), which flush() and finish() report as
  // their own.
  void write_to(std::FILE* out, int err = 0);

  // One ring's counters when its reading ended, and the records read from it
  // (the last call for a ring wins).
  void counters(size_t consumer, int cpu, const ring_counters& k, uint64_t read = 0);
  // The lines of --stats: the module's versions and tracepoint hits (when a
  // consumer could ask), then every ring's counters given so far, or
  // "NAME: no rings" for a consumer without any.
  void stats(const module_stats* m);

  // Prints the summary table, if asked, and flushes everything. False on a
  // write error (errno set).
  bool finish();
  // Writes what is buffered; false once a write failed.
  bool flush();
  // The lines about lost events, one per consumer that lost any (empty if
  // none): "lost 94656 events: ring full (dr_buf) on cpu 0; use a larger buffer".
  std::vector<std::string> loss_lines() const;

 private:
  // The per-consumer tables reach `consumer`.
  void grow(size_t consumer);
  struct call_stats {
    uint64_t calls = 0, errors = 0, timed = 0, total_ns = 0;
    // Calls whose records cannot tell whether they failed: no result in the
    // record, an exit never seen, or failed returns left out.
    uint64_t untold = 0;
  };
  struct pending_enter {
    uint32_t key;
    uint64_t ts;
  };
  using thread_key = std::pair<size_t, int64_t>;  // consumer, thread
  bool wanted(const decoded_event& ev) const;
  void count(size_t consumer, const decoded_event& ev);
  void prefix(size_t consumer);
  void summary_table();
  // The calls form: an enter record waits for its exit, to make one line.
  void call_line(size_t consumer, const decoded_event& ev);
  void line(size_t consumer, int cpu, const decoded_event& ev);
  void put_call(size_t consumer, const decoded_event& ev, const decoded_event* enter);
  void release_held(size_t consumer, int64_t tid);

  print_options opt_;
  std::vector<std::string> names_;
  std::FILE* f_;
  std::string out_;
  bool multi_;
  bool failed_ = false;
  int errno_ = 0;
  bool lines_ = true;
  render_clock rel_clock_;                    // for --time=rel
  std::vector<render_clock> delta_clocks_;    // for --time=delta, one per consumer
  std::vector<thread_table> threads_;         // one per consumer, from every record it was given
  std::vector<fd_table> fds_;                 // one per consumer, from every record, with -y
  std::map<thread_key, pending_enter> pending_;     // the enter record not yet paired
  std::map<std::pair<size_t, uint32_t>, call_stats> calls_;  // consumer, system call
  struct ring_end {
    ring_counters k;
    uint64_t read = 0;
  };
  std::map<std::pair<size_t, int>, ring_end> rings_;
  std::set<size_t> drops_failed_;
  std::map<thread_key, std::vector<uint8_t>> held_;  // the calls form's enter records awaiting their exit
  uint64_t prev_ts_ = 0;                             // the time of the calls form's previous line  // consumers leaving out failed returns now
};

}  // namespace reader
