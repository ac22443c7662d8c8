// Capture files: what a consumer read, saved as it was read. A small
// versioned header (format version, schema version, ring size, CPU count and
// every consumer's name and settings) is followed by entries, each one frame
// of kind, consumer, CPU and payload length. A record's payload is the record
// exactly as it lay in the ring, so writing decodes nothing. The layout is
// described in docs/capture-format.md.
//
// The reader checks every length against what is left of the bytes it is
// given before it looks at them: a truncated or corrupt file stops it with
// the file offset and what is wrong, after the entries before that point.
#pragma once

#include <bitset>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "reader/consumer.h"

namespace reader {

// What a consumer asks the module at the end of a run, for --stats.
struct module_stats {
  std::string driver;
  uint64_t api = 0, schema = 0;  // version words
  std::vector<uint64_t> hits;    // tracepoint hits per possible CPU
};

}  // namespace reader

namespace reader::capfile {

inline constexpr char MAGIC[8] = {'Z', 'E', 'R', 'K', 'A', 'C', 'A', 'P'};
// Version 2 ends every whole file with an end entry; version 1 files, which
// have none, are still read.
inline constexpr uint16_t FORMAT_VERSION = 2;
inline constexpr uint16_t FIRST_VERSION_WITH_END = 2;
inline constexpr size_t HEADER_BYTES = 32;       // the fixed part of the header
inline constexpr size_t FRAME_BYTES = 8;         // kind, consumer, cpu, payload length
inline constexpr size_t SETTINGS_BYTES = 84;     // a consumer's settings, without its name
inline constexpr size_t COUNTERS_BYTES = 17 * 8; // head and tail, 15 counters, records read
inline constexpr uint32_t MAX_PAYLOAD = 1u << 26;
inline constexpr size_t MAX_CONSUMERS = 64;
inline constexpr size_t MAX_NAME = 255;
inline constexpr size_t MAX_HITS = 4096;  // CPUs a stats entry may list
inline constexpr size_t END_BYTES = 8;    // the number of entries before it

// A ring size the module takes: a power of two from 16 KiB to 2 GiB (head and
// tail are 32-bit offsets), or 0 when no consumer mapped a ring.
constexpr bool ring_size_allowed(uint64_t bytes) {
  return bytes == 0 || (bytes >= (1u << 14) && bytes <= (1ull << 31) && (bytes & (bytes - 1)) == 0);
}

// A consumer's capture settings as they were applied.
struct settings {
  std::bitset<512> syscalls;
  uint32_t tracepoints = 0;
  uint32_t snaplen = 0;
  uint32_t sampling = 0;  // dropping ratio, 0 when off
  uint16_t fullcapture_start = 0, fullcapture_end = 0;
  uint16_t statsd_port = 0;
  bool dropfailed = false;
  bool dynsnaplen = false;
  bool operator==(const settings&) const = default;
};

struct consumer_info {
  std::string name;
  settings set;
};

struct header {
  uint16_t version = FORMAT_VERSION;
  uint32_t cpus = 0;             // possible CPUs of the machine
  uint64_t schema_version = 0;   // the module's schema version word
  uint64_t ring_bytes = 0;       // size of every ring's data buffer
  std::vector<consumer_info> consumers;
};

enum class entry_kind : uint8_t {
  record = 1,        // payload: one record as read
  bad_record = 2,    // payload: u32 ring offset, then what was wrong (text)
  ring_corrupt = 3,  // payload: u32 ring offset, then what was wrong (text)
  note = 4,          // payload: a line about the run (text)
  settings = 5,      // payload: the consumer's new settings
  counters = 6,      // payload: one ring's counters when its reading ended
  stats = 7,         // payload: the module's versions and tracepoint hits at the end
  end = 8,           // payload: u64 number of entries before it; the file is whole
  target = 9,        // payload: the target whose system-call numbers the records carry ("x86_64")
};

struct entry {
  entry_kind kind = entry_kind::record;
  uint8_t consumer = 0;
  uint16_t cpu = 0;
  uint64_t file_offset = 0;      // of the frame
  const uint8_t* data = nullptr; // the payload, viewing into the reader's bytes
  uint32_t len = 0;
  // Filled by the reader for the kinds they belong to.
  decoded_event ev;              // record
  uint32_t ring_offset = 0;      // bad_record, ring_corrupt
  std::string_view text;         // bad_record, ring_corrupt, note, target
  settings set;                  // settings
  ring_counters counters;        // counters
  uint64_t read = 0;             // counters: records the consumer read from the ring
  module_stats stats;            // stats
  uint64_t entries = 0;          // end: the entries the writer put before it
};

// True when the bytes start with the capture-file magic.
bool is_capture_file(const void* data, size_t size);

// Reads a capture file held in memory; the bytes must outlive the reader and
// the entries it hands back.
class file_reader {
 public:
  file_reader(const void* data, size_t size) : p_(static_cast<const uint8_t*>(data)), size_(size) {}
  // Reads and checks the header; false with *why on a bad one.
  bool read_header(header* out, std::string* why);
  // The next entry, checked and filled. False at the end (why empty) or at a
  // truncated or corrupt point (why says what, at offset()).
  bool next(entry* out, std::string* why);
  uint64_t offset() const { return off_; }
  // After next() returned false without an error: whether the file ended
  // with its end entry. A file cut at an entry boundary (its writer killed,
  // its disk full) reads without an error but is not whole; a version 1 file
  // never has an end entry (has_end_entry() tells which applies).
  bool whole() const { return ended_; }
  bool has_end_entry() const { return version_ >= FIRST_VERSION_WITH_END; }

 private:
  const uint8_t* p_;
  size_t size_;
  size_t off_ = 0;
  size_t consumers_ = 0;
  uint16_t version_ = 0;
  uint32_t cpus_ = 0;
  uint64_t entries_ = 0;  // read so far
  bool ended_ = false;
  bool stats_seen_ = false;
  std::set<uint32_t> counters_seen_;  // consumer << 16 | CPU
};

// Writes a capture file. Every call after a failed write does nothing; ok(),
// flush() and finish() tell, and what reached the file is known to the record.
class file_writer {
 public:
  file_writer() = default;
  ~file_writer();
  file_writer(const file_writer&) = delete;
  file_writer& operator=(const file_writer&) = delete;

  // Creates the file, mode 0600, never through a symbolic link (ELOOP). An
  // existing file is refused (EEXIST) unless `overwrite`: then a regular
  // file is replaced by a new one and a character device (/dev/null) is
  // written to. False with errno set.
  bool open(const std::string& path, bool overwrite);
  // Whether open() made the file (not a device written as it is).
  bool created() const { return created_; }
  void write_header(const header& h);
  void record(uint8_t consumer, uint16_t cpu, const uint8_t* rec, uint32_t len);
  void failure(entry_kind kind, uint8_t consumer, uint16_t cpu, uint32_t ring_offset, std::string_view why);
  void note(uint8_t consumer, std::string_view text);
  void settings_changed(uint8_t consumer, const settings& s);
  void counters(uint8_t consumer, uint16_t cpu, const ring_counters& k, uint64_t read);
  void stats(const module_stats& m);
  // Names the target whose native numbers the records carry; a file without
  // it carries the simulated target's.
  void target(std::string_view name);
  bool ok() const { return ok_; }
  // What reached the file: the records written whole, and the bytes.
  uint64_t records_kept() const { return records_kept_; }
  uint64_t bytes_kept() const { return written_; }
  // Hands what is buffered to the file now; false if anything failed.
  bool flush();
  // Ends the file with its end entry, flushes and closes; false (with errno
  // set) if anything failed. A file closed otherwise has no end entry, and
  // its reader tells it was cut.
  bool finish();

 private:
  void frame(entry_kind kind, uint8_t consumer, uint16_t cpu, uint32_t len);
  void put(const void* p, size_t n);
  void drain();
  void write_out(const uint8_t* p, size_t n);

  static constexpr size_t BUFFER_BYTES = 1 << 16;
  int fd_ = -1;
  bool created_ = false;
  std::vector<uint8_t> buf_;
  uint64_t put_bytes_ = 0;              // handed to put(), written or not
  uint64_t written_ = 0;                // reached the file
  std::vector<uint64_t> record_ends_;   // file offsets where records not yet written end
  uint64_t records_kept_ = 0;
  uint64_t entries_ = 0;
  bool header_ = false;  // written: only then does the file get its end
  bool ok_ = true;
  int errno_ = 0;
};

// Encodings shared by writer, reader and tests.
void encode_settings(std::string& out, const settings& s);
bool decode_settings(const uint8_t* p, size_t n, settings* out);

}  // namespace reader::capfile
