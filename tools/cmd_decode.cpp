// zerka decode [options] [FILE|-]: prints a capture file written by
// `zerka sim -o`, or records laid back to back as they lie in a ring, with the
// output options of `zerka sim`. A truncated or corrupt point stops the run
// with its offset and fault on stderr, after everything before it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "reader/capfile.h"
#include "reader/decode.h"
#include "reader/printer.h"
#include "reader/reorder.h"
#include "schema/syscall_table_x86_64.h"
#include "schema/value_names.h"
#include "tools/args.h"
#include "tools/commands.h"

namespace {

// Reads the whole input into memory, then picks one of two paths by looking at the bytes. A
// capture file is walked entry by entry and its consumers, failures, notes and counters go to a
// printer. Other data is decoded as records at successive offsets. Both paths end in finish, which
// flushes the printer, reports losses and chooses the exit status, and they call it before naming
// a fault so that the message follows everything printed so far.
constexpr args::option_def DECODE_OPTIONS[] = {
    {"stats", 0, nullptr, "the module's versions, tracepoint hits and every ring's counters, as sim --stats printed them"},
};

std::string help_text() {
  return "usage: zerka decode [options] [FILE|-]\n"
         "Prints a capture file saved with `zerka sim -o FILE`, or records laid back to back as\n"
         "they lie in a ring, as `zerka sim` prints them. Without FILE, or with -, it reads\n"
         "standard input. Options:\n" +
         args::describe(args::OUTPUT_OPTIONS) + args::describe(DECODE_OPTIONS) +
         "Exit status: 0 done, 1 a bad record, a truncated or corrupt file or one without its\n"
         "end entry (after printing what came before), or a write error, 2 wrong usage or an\n"
         "unreadable file. A format 1 file has no end entry: it is read with a warning.\n";
}

// The names of a target's native numbers; a target this build does not know
// leaves them unnamed rather than named by another's table.
const char* (*native_names_of(std::string_view target))(uint64_t) {
  if (target == "x86_64") return syscall_name_x86_64;
  if (target == "aarch64") return syscall_name;
  return [](uint64_t) -> const char* { return nullptr; };
}

// Prints the losses, flushes; the status of a run that got this far.
int finish(reader::printer& out, bool bad) {
  // The flush comes before the loss lines, and its result is kept until they are out, so a failed
  // write still shows what was lost. A write failure gives EXIT_BAD_INPUT even when every record
  // was good.
  const bool written = out.finish();
  for (const std::string& line : out.loss_lines()) std::fprintf(stderr, "%s\n", line.c_str());
  if (!written) {
    std::fprintf(stderr, "zerka decode: write error: %s\n", std::strerror(errno));
    return args::EXIT_BAD_INPUT;
  }
  return bad ? args::EXIT_BAD_INPUT : args::EXIT_DONE;
}

int decode_capture(const std::string& path, const std::string& data, const reader::print_options& opt,
                   bool stats) {
  reader::capfile::file_reader in(data.data(), data.size());
  reader::capfile::header h;
  std::string why;
  if (!in.read_header(&h, &why)) {
    std::fprintf(stderr, "zerka decode: %s: %s\n", path.c_str(), why.c_str());
    return args::EXIT_BAD_INPUT;
  }
  std::vector<std::string> names;
  for (const auto& c : h.consumers) names.push_back(c.name);
  reader::printer out(opt, names);
  for (size_t c = 0; c < h.consumers.size(); ++c) out.settings(c, h.consumers[c].set);
  bool bad = false;
  bool have_stats = false;
  reader::module_stats module;
  reader::capfile::entry e;
  // Records are kept in the file as they were read; they print in time order
  // through the same window as live, on the clock of the newest record read.
  reader::reorder order;
  const auto print = [&out](size_t c, int cpu, const reader::decoded_event& ev) { out.event(c, cpu, ev); };
  while (in.next(&e, &why)) {
    using reader::capfile::entry_kind;
    if (e.kind == entry_kind::record) {
      order.push(e.consumer, e.cpu, e.data, e.len, e.ev.ts);
      order.release(order.newest(), print);
      continue;
    }
    // Everything else tells of the run where it was read: the records before it go first.
    order.release_all(print);
    switch (e.kind) {
      case entry_kind::record: break;
      case entry_kind::bad_record:
      case entry_kind::ring_corrupt:
        out.failure(e.consumer, e.kind == entry_kind::ring_corrupt, e.cpu, e.ring_offset, e.text);
        bad = true;
        break;
      case entry_kind::note: out.note(e.text); break;
      case entry_kind::settings: out.settings(e.consumer, e.set); break;
      case entry_kind::target: out.native_names(native_names_of(e.text)); break;
      case entry_kind::counters: out.counters(e.consumer, e.cpu, e.counters, e.read); break;
      case entry_kind::stats:
        module = e.stats;
        have_stats = true;
        break;
      case entry_kind::end: break;
    }
  }
  order.release_all(print);
  if (order.late()) std::fprintf(stderr, "%s\n", reader::late_line(order.late(), order.window_ns()).c_str());
  if (!why.empty()) {
    const int status = finish(out, true);
    std::fprintf(stderr, "zerka decode: %s: %s\n", path.c_str(), why.c_str());
    return status == args::EXIT_DONE ? args::EXIT_BAD_INPUT : status;
  }
  if (stats) out.stats(have_stats ? &module : nullptr);
  // A file cut between two entries reads without an error: only its missing
  // end tells, after everything it holds.
  if (!in.whole()) {
    const int status = finish(out, bad || in.has_end_entry());
    if (in.has_end_entry())
      std::fprintf(stderr,
                   "zerka decode: %s: offset %llu: the file has no end entry: the capture was cut there (its "
                   "writer was killed or could not write); everything before it was printed\n",
                   path.c_str(), static_cast<unsigned long long>(in.offset()));
    else
      std::fprintf(stderr,
                   "zerka decode: %s: a format 1 file has no end entry: whether it is whole cannot be told\n",
                   path.c_str());
    return status;
  }
  return finish(out, bad);
}

int decode_records(const std::string& data, const reader::print_options& opt) {
  reader::printer out(opt, {""});
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t off = 0;
  // Each good record moves `off` by its own length, so ev.len must be above zero for the loop to
  // advance. Records of 40 and 32 bytes are decoded at 0 and 40, and the loop ends at 72 if that
  // is the data's size. Empty input prints no record and counts as done.
  while (off < data.size()) {
    reader::decoded_event ev;
    reader::decode_error err = reader::decode_event(p + off, data.size() - off, &ev);
    if (!err.ok()) {
      finish(out, true);
      std::fprintf(stderr, "zerka decode: bad record at offset %zu: %s\n", off, reader::describe(err).c_str());
      return args::EXIT_BAD_INPUT;
    }
    out.event(0, -1, ev);
    off += ev.len;
  }
  return finish(out, false);
}

}  // namespace

int cmd_decode(int argc, char** argv) {
  args::parsed a;
  std::vector<args::option_def> table(std::begin(args::OUTPUT_OPTIONS), std::end(args::OUTPUT_OPTIONS));
  table.insert(table.end(), std::begin(DECODE_OPTIONS), std::end(DECODE_OPTIONS));
  if (!args::parse("decode", argc, argv, table, &a)) return args::EXIT_USAGE;
  if (a.help) {
    return args::print_out("decode", help_text());
  }
  reader::print_options opt;
  bool stats = false;
  for (const args::option& o : a.options) {
    std::string why;
    if (!args::output_option(o, &opt, &why)) stats = true;
    if (!why.empty()) return args::usage_error("decode", why);
  }
  if (a.operands.size() > 1)
    return args::usage_error("decode", "one file at most, got '" + a.operands[1] + "' too");
  const std::string path = a.operands.empty() ? "-" : a.operands[0];
  std::string data, why;
  if (!args::read_input(path, &data, &why)) {
    std::fprintf(stderr, "zerka decode: %s: %s\n", path == "-" ? "standard input" : path.c_str(), why.c_str());
    return args::EXIT_USAGE;
  }
  if (reader::capfile::is_capture_file(data.data(), data.size())) return decode_capture(path, data, opt, stats);
  return decode_records(data, opt);
}
