// Capture files as bytes: the header and entry frames little-endian, the
// reader checking each length before it reads, the writer buffering its
// writes and counting the records that reached the file.
#include "reader/capfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace reader::capfile {

namespace {

// Reads and writes the capture format: a fixed header, a name and settings block per consumer,
// then a run of framed entries. put_le and encode_settings on the writing side mirror get_le and
// decode_settings on the reading side, so a change of layout has to be made in both. file_reader
// works over bytes in memory, and read_header comes first because it sets the limits next checks
// entries against. file_writer sends its output through put into one buffer, and the first write
// error stops later output. Its calls go open, write_header, the entries, finish.
template <typename T>
void put_le(std::string& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out += static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff);
}

// Works byte by byte, so the result does not depend on the host's byte order or on alignment: the
// bytes 34 12 read as 0x1234. The caller has checked that sizeof(T) bytes are there.
template <typename T>
T get_le(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return static_cast<T>(v);
}

std::string at(size_t off) { return "offset " + std::to_string(off) + ": "; }

// Names and texts of a file end up on a terminal: printable ASCII only (and
// spaces in texts), so a crafted file cannot send control sequences.
bool printable(std::string_view s, bool spaces) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e || (c == ' ' && !spaces)) return false;
  return true;
}

const char* kind_name(entry_kind k) {
  switch (k) {
    case entry_kind::record: return "record";
    case entry_kind::bad_record: return "bad-record";
    case entry_kind::ring_corrupt: return "ring-corrupt";
    case entry_kind::note: return "note";
    case entry_kind::settings: return "settings";
    case entry_kind::counters: return "counters";
    case entry_kind::stats: return "stats";
    case entry_kind::end: return "end";
    case entry_kind::target: return "target";
  }
  return "?";
}

}  // namespace

// Writes 84 bytes: 64 of system-call mask, 12 of 32-bit values, 6 of ports and two flag bytes.
// System call n is bit n % 8 of byte n / 8, so 59 is bit 3 of byte 7.
void encode_settings(std::string& out, const settings& s) {
  for (size_t byte = 0; byte < 64; ++byte) {
    uint8_t b = 0;
    for (size_t bit = 0; bit < 8; ++bit)
      if (s.syscalls.test(byte * 8 + bit)) b |= static_cast<uint8_t>(1u << bit);
    out += static_cast<char>(b);
  }
  put_le<uint32_t>(out, s.tracepoints);
  put_le<uint32_t>(out, s.snaplen);
  put_le<uint32_t>(out, s.sampling);
  put_le<uint16_t>(out, s.fullcapture_start);
  put_le<uint16_t>(out, s.fullcapture_end);
  put_le<uint16_t>(out, s.statsd_port);
  out += static_cast<char>(s.dropfailed);
  out += static_cast<char>(s.dynsnaplen);
}

// Fills a local copy and assigns it last, so *out is unchanged when the length or a flag byte is
// wrong.
bool decode_settings(const uint8_t* p, size_t n, settings* out) {
  if (n != SETTINGS_BYTES) return false;
  settings s;
  for (size_t i = 0; i < 512; ++i) s.syscalls[i] = (p[i / 8] >> (i % 8)) & 1;
  s.tracepoints = get_le<uint32_t>(p + 64);
  s.snaplen = get_le<uint32_t>(p + 68);
  s.sampling = get_le<uint32_t>(p + 72);
  s.fullcapture_start = get_le<uint16_t>(p + 76);
  s.fullcapture_end = get_le<uint16_t>(p + 78);
  s.statsd_port = get_le<uint16_t>(p + 80);
  if (p[82] > 1 || p[83] > 1) return false;
  s.dropfailed = p[82];
  s.dynsnaplen = p[83];
  *out = s;
  return true;
}

bool is_capture_file(const void* data, size_t size) {
  return size >= sizeof MAGIC && std::memcmp(data, MAGIC, sizeof MAGIC) == 0;
}

// ---------------------------------------------------------------------------
// Reading.

bool file_reader::read_header(header* out, std::string* why) {
  off_ = 0;
  if (!is_capture_file(p_, size_)) {
    *why = "not a capture file (no ZERKACAP magic)";
    return false;
  }
  if (size_ < HEADER_BYTES) {
    *why = "truncated header: " + std::to_string(size_) + " bytes of " + std::to_string(HEADER_BYTES);
    return false;
  }
  header h;
  h.version = get_le<uint16_t>(p_ + 8);
  if (h.version < 1 || h.version > FORMAT_VERSION) {
    *why = "format version " + std::to_string(h.version) + " is not one this program reads (1 to " +
           std::to_string(FORMAT_VERSION) + ")";
    return false;
  }
  const uint16_t n = get_le<uint16_t>(p_ + 10);
  h.cpus = get_le<uint32_t>(p_ + 12);
  h.schema_version = get_le<uint64_t>(p_ + 16);
  h.ring_bytes = get_le<uint64_t>(p_ + 24);
  if (n == 0 || n > MAX_CONSUMERS) {
    *why = "header: " + std::to_string(n) + " consumers, expected 1 to " + std::to_string(MAX_CONSUMERS);
    return false;
  }
  // An entry names its CPU in 16 bits, so 65536 CPUs, numbered 0 to 65535, are the most it can
  // address.
  if (h.cpus == 0 || h.cpus > 65536) {
    *why = "header: " + std::to_string(h.cpus) + " CPUs";
    return false;
  }
  if (!ring_size_allowed(h.ring_bytes)) {
    *why = "header: a ring of " + std::to_string(h.ring_bytes) +
           " bytes, which no module makes (a power of two from 16384 to 2^31)";
    return false;
  }
  size_t off = HEADER_BYTES;
  for (uint16_t i = 0; i < n; ++i) {
    // off never passes size_, so this subtraction cannot wrap; the one below then has at least the
    // length byte to take away.
    if (size_ - off < 1) {
      *why = at(off) + "truncated header: consumer " + std::to_string(i) + " is missing";
      return false;
    }
    const size_t name_len = p_[off];
    if (size_ - off - 1 < name_len + SETTINGS_BYTES) {
      *why = at(off) + "truncated header: consumer " + std::to_string(i) + " is cut short";
      return false;
    }
    consumer_info ci;
    ci.name.assign(reinterpret_cast<const char*>(p_ + off + 1), name_len);
    if (name_len == 0 || !printable(ci.name, false)) {
      *why = at(off) + "header: consumer " + std::to_string(i) + " has an empty name or one with unprintable bytes";
      return false;
    }
    if (!decode_settings(p_ + off + 1 + name_len, SETTINGS_BYTES, &ci.set)) {
      *why = at(off) + "header: consumer " + std::to_string(i) + " has bad settings";
      return false;
    }
    h.consumers.push_back(std::move(ci));
    off += 1 + name_len + SETTINGS_BYTES;
  }
  // Set only after the whole header has passed. Resetting the counts and marks here lets a reader
  // go through the same bytes again.
  consumers_ = n;
  version_ = h.version;
  cpus_ = h.cpus;
  entries_ = 0;
  ended_ = false;
  stats_seen_ = false;
  counters_seen_.clear();
  off_ = off;
  *out = std::move(h);
  return true;
}

// False with an empty why means the bytes are used up. False with a text means they are wrong, and
// since off_ has not moved, another call meets the same place again. *out is filled while the
// checks run, so do not use it after false; fields that belong to other kinds keep what an earlier
// call left. e.data and e.text point into the reader's input and live only as long as it does.
bool file_reader::next(entry* out, std::string* why) {
  why->clear();
  if (off_ >= size_) return false;
  const size_t left = size_ - off_;
  if (ended_) {
    *why = at(off_) + std::to_string(left) + " bytes after the end entry";
    return false;
  }
  if (left < FRAME_BYTES) {
    *why = at(off_) + "truncated: " + std::to_string(left) + " bytes of an entry's 8-byte frame";
    return false;
  }
  const uint8_t* f = p_ + off_;
  entry& e = *out;
  e.file_offset = off_;
  e.kind = static_cast<entry_kind>(f[0]);
  e.consumer = f[1];
  e.cpu = get_le<uint16_t>(f + 2);
  e.len = get_le<uint32_t>(f + 4);
  e.data = f + FRAME_BYTES;
  // The range test relies on the kinds being numbered in a row from record; target is let through
  // by a test of its own, whatever last_kind is.
  const uint8_t last_kind = static_cast<uint8_t>(has_end_entry() ? entry_kind::end : entry_kind::stats);
  if (f[0] < static_cast<uint8_t>(entry_kind::record) || (f[0] > last_kind && f[0] != static_cast<uint8_t>(entry_kind::target))) {
    *why = at(off_) + "unknown entry kind " + std::to_string(f[0]);
    return false;
  }
  // Built only for an error: entries are read by the million.
  auto what = [&] { return at(off_) + kind_name(e.kind) + " entry: "; };
  // Consumer and CPU are checked for every kind, so entries that concern neither carry 0 for both,
  // which a header with at least one of each admits.
  if (e.consumer >= consumers_) {
    *why = what() + "consumer " + std::to_string(e.consumer) + " is not in the header";
    return false;
  }
  if (e.cpu >= cpus_) {
    *why = what() + "CPU " + std::to_string(e.cpu) + ", the header has " + std::to_string(cpus_);
    return false;
  }
  if (e.len > MAX_PAYLOAD) {
    *why = what() + "payload of " + std::to_string(e.len) + " bytes is above the limit";
    return false;
  }
  if (left - FRAME_BYTES < e.len) {
    *why = what() + "truncated: payload of " + std::to_string(e.len) + " bytes, " +
           std::to_string(left - FRAME_BYTES) + " left in the file";
    return false;
  }
  switch (e.kind) {
    case entry_kind::record: {
      decode_error err = decode_event(e.data, e.len, &e.ev);
      if (!err.ok()) {
        *why = what() + describe(err);
        return false;
      }
      // The record's own length must match the frame's, or bytes after the record would be skipped
      // unnoticed.
      if (e.ev.len != e.len) {
        *why = what() + "record of " + std::to_string(e.ev.len) + " bytes in a payload of " + std::to_string(e.len);
        return false;
      }
      break;
    }
    case entry_kind::bad_record:
    case entry_kind::ring_corrupt:
      if (e.len < 4) {
        *why = what() + "payload of " + std::to_string(e.len) + " bytes, shorter than its ring offset";
        return false;
      }
      e.ring_offset = get_le<uint32_t>(e.data);
      e.text = std::string_view(reinterpret_cast<const char*>(e.data + 4), e.len - 4);
      if (!printable(e.text, true)) {
        *why = what() + "text with unprintable bytes";
        return false;
      }
      break;
    case entry_kind::note:
    case entry_kind::target:
      e.text = std::string_view(reinterpret_cast<const char*>(e.data), e.len);
      if (!printable(e.text, e.kind == entry_kind::note)) {
        *why = what() + "text with unprintable bytes";
        return false;
      }
      break;
    case entry_kind::settings:
      if (!decode_settings(e.data, e.len, &e.set)) {
        *why = what() + "bad settings";
        return false;
      }
      break;
    case entry_kind::counters: {
      if (e.len != COUNTERS_BYTES) {
        *why = what() + "payload of " + std::to_string(e.len) + " bytes, expected " + std::to_string(COUNTERS_BYTES);
        return false;
      }
      const uint8_t* q = e.data;
      ring_counters& k = e.counters;
      k.head = get_le<uint32_t>(q);
      k.tail = get_le<uint32_t>(q + 4);
      // The 15 words fill offsets 8 to 127, after head and tail: two totals, ten category counts
      // in v[2] to v[11], then three more. read follows at 128, which makes 136 bytes.
      uint64_t v[15];
      for (size_t i = 0; i < 15; ++i) v[i] = get_le<uint64_t>(q + 8 + 8 * i);
      k.n_evts = v[0];
      k.n_drops_buffer = v[1];
      for (size_t i = 0; i < 10; ++i) k.n_drops_category[i] = v[2 + i];
      k.n_drops_pf = v[12];
      k.n_preemptions = v[13];
      k.n_context_switches = v[14];
      e.read = get_le<uint64_t>(q + 128);
      // One ring's counters are its last: a second set would count it twice.
      if (!counters_seen_.insert(static_cast<uint32_t>(e.consumer) << 16 | e.cpu).second) {
        *why = what() + "consumer " + std::to_string(e.consumer) + " CPU " + std::to_string(e.cpu) +
               " has its counters already";
        return false;
      }
      break;
    }
    case entry_kind::stats: {
      // api, schema, driver version (u16 length, bytes), hits (u16 count, u64 each)
      const uint8_t* q = e.data;
      // 20 is two 8-byte versions and two 2-byte lengths, so the length of the driver version lies
      // inside the payload.
      if (e.len < 20) {
        *why = what() + "payload of " + std::to_string(e.len) + " bytes, shorter than its fixed part";
        return false;
      }
      e.stats.api = get_le<uint64_t>(q);
      e.stats.schema = get_le<uint64_t>(q + 8);
      const size_t dlen = get_le<uint16_t>(q + 16);
      // Leaves room for the hit count behind the driver version: with dlen 13 it sits at offset 31
      // and the hits start at 33.
      if (e.len < 20 + dlen) {
        *why = what() + "driver version of " + std::to_string(dlen) + " bytes runs past the payload";
        return false;
      }
      e.stats.driver.assign(reinterpret_cast<const char*>(q + 18), dlen);
      const size_t nhits = get_le<uint16_t>(q + 18 + dlen);
      // The length must fit exactly: a 13-byte driver version and 4 hits take 20 + 13 + 32 = 65
      // bytes. MAX_HITS bounds the resize below.
      if (!printable(e.stats.driver, false) || nhits > MAX_HITS || e.len != 20 + dlen + 8 * nhits) {
        *why = what() + "bad driver version or hit counts";
        return false;
      }
      e.stats.hits.resize(nhits);
      for (size_t i = 0; i < nhits; ++i) e.stats.hits[i] = get_le<uint64_t>(q + 20 + dlen + 8 * i);
      if (stats_seen_) {
        *why = what() + "the module's figures are given already";
        return false;
      }
      stats_seen_ = true;
      break;
    }
    case entry_kind::end:
      if (e.len != END_BYTES) {
        *why = what() + "payload of " + std::to_string(e.len) + " bytes, expected " + std::to_string(END_BYTES);
        return false;
      }
      e.entries = get_le<uint64_t>(e.data);
      // entries_ is raised only after the switch, so the end entry does not count itself.
      if (e.entries != entries_) {
        *why = what() + "it counts " + std::to_string(e.entries) + " entries before it, the file has " +
               std::to_string(entries_);
        return false;
      }
      ended_ = true;
      break;
  }
  ++entries_;
  off_ += FRAME_BYTES + e.len;
  return true;
}

// ---------------------------------------------------------------------------
// Writing.

file_writer::~file_writer() {
  // Closes without writing buf_ out: a caller who wants the buffered bytes and the end entry in
  // the file calls finish first.
  if (fd_ >= 0) ::close(fd_);
}

bool file_writer::open(const std::string& path, bool overwrite) {
  // Never through a symbolic link (O_EXCL refuses one, O_NOFOLLOW too), and
  // readable by its owner only: a capture holds every captured process's
  // arguments, environment and payloads.
  constexpr int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
  fd_ = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
  // True only for a file this writer made, not for a device that was already there.
  created_ = fd_ >= 0;
  if (fd_ >= 0 || errno != EEXIST) return fd_ >= 0;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return false;
  }
  if (!overwrite) {
    errno = EEXIST;
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    // Replaced, not truncated: the new file is this writer's, 0600, and no
    // other name (a hard link) shares it.
    if (unlink(path.c_str()) != 0) return false;
    // Exclusive again: if the name reappears after the unlink, the open fails instead of writing
    // to someone else's file.
    fd_ = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    created_ = fd_ >= 0;
  } else if (S_ISCHR(st.st_mode)) {
    fd_ = ::open(path.c_str(), flags);  // a device (/dev/null) is written as it is
  } else {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  return fd_ >= 0;
}

void file_writer::write_out(const uint8_t* p, size_t n) {
  while (ok_ && n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is recorded as EIO; going round again could loop
    // forever.
    if (w <= 0) {
      ok_ = false;
      errno_ = w < 0 ? errno : EIO;
      break;
    }
    written_ += static_cast<uint64_t>(w);
    p += w;
    n -= static_cast<size_t>(w);
  }
  // record_ends_ holds rising byte positions, so the records fully in the file are a prefix. With
  // ends 100, 250 and 400 and 300 bytes written, two are counted and removed, and 400 waits for a
  // later write. This runs after an error too, so records that got out before it still count.
  size_t k = 0;
  while (k < record_ends_.size() && record_ends_[k] <= written_) ++k;
  records_kept_ += k;
  record_ends_.erase(record_ends_.begin(), record_ends_.begin() + static_cast<long>(k));
}

void file_writer::drain() {
  if (ok_ && fd_ >= 0 && !buf_.empty()) write_out(buf_.data(), buf_.size());
  buf_.clear();
}

void file_writer::put(const void* p, size_t n) {
  if (!ok_ || fd_ < 0) return;
  // Counts bytes accepted, while written_ counts those the file took; record_ends_ is in the same
  // positions, which is what lets write_out compare them.
  put_bytes_ += n;
  // Older bytes leave first, so the order in the file holds even when a piece larger than the
  // buffer bypasses it.
  if (buf_.size() + n > BUFFER_BYTES) drain();
  if (n > BUFFER_BYTES) {
    write_out(static_cast<const uint8_t*>(p), n);
    return;
  }
  const uint8_t* b = static_cast<const uint8_t*>(p);
  buf_.insert(buf_.end(), b, b + n);
}

// The caller must put exactly len bytes next, because the reader finds the following entry by it.
// The fields are split by hand into little-endian bytes: cpu 258 goes out as 02 01.
void file_writer::frame(entry_kind kind, uint8_t consumer, uint16_t cpu, uint32_t len) {
  const uint8_t fr[FRAME_BYTES] = {static_cast<uint8_t>(kind),       consumer,
                                   static_cast<uint8_t>(cpu),        static_cast<uint8_t>(cpu >> 8),
                                   static_cast<uint8_t>(len),        static_cast<uint8_t>(len >> 8),
                                   static_cast<uint8_t>(len >> 16),  static_cast<uint8_t>(len >> 24)};
  put(fr, sizeof fr);
  ++entries_;
}

// Comes before the first entry, and header_ then makes finish add the end entry. A name's length
// takes one byte, so MAX_NAME must stay within 255. Names must be printable, without spaces and
// not empty, or read_header refuses the file.
void file_writer::write_header(const header& h) {
  std::string out(MAGIC, sizeof MAGIC);
  put_le<uint16_t>(out, h.version);
  put_le<uint16_t>(out, static_cast<uint16_t>(h.consumers.size()));
  put_le<uint32_t>(out, h.cpus);
  put_le<uint64_t>(out, h.schema_version);
  put_le<uint64_t>(out, h.ring_bytes);
  for (const consumer_info& c : h.consumers) {
    const size_t n = std::min(c.name.size(), MAX_NAME);
    out += static_cast<char>(n);
    out.append(c.name, 0, n);
    encode_settings(out, c.set);
  }
  put(out.data(), out.size());
  header_ = true;
}

void file_writer::record(uint8_t consumer, uint16_t cpu, const uint8_t* rec, uint32_t len) {
  frame(entry_kind::record, consumer, cpu, len);
  // Noted before the payload is put: a payload larger than the buffer is written within that put,
  // and write_out must already know where it ends. The frame is in put_bytes_ by now, so adding
  // len gives the record's end.
  if (ok_ && fd_ >= 0) record_ends_.push_back(put_bytes_ + len);
  put(rec, len);
}

// Fits the kinds whose payload is a ring offset and a text. The text is cut to leave four bytes
// for the offset and has to be printable ASCII, or next refuses the entry.
void file_writer::failure(entry_kind kind, uint8_t consumer, uint16_t cpu, uint32_t ring_offset, std::string_view why) {
  std::string p;
  put_le<uint32_t>(p, ring_offset);
  p.append(why.substr(0, MAX_PAYLOAD - 4));
  frame(kind, consumer, cpu, static_cast<uint32_t>(p.size()));
  put(p.data(), p.size());
}

void file_writer::target(std::string_view name) {
  name = name.substr(0, MAX_NAME);
  frame(entry_kind::target, 0, 0, static_cast<uint32_t>(name.size()));
  put(name.data(), name.size());
}

void file_writer::note(uint8_t consumer, std::string_view text) {
  text = text.substr(0, MAX_PAYLOAD);
  frame(entry_kind::note, consumer, 0, static_cast<uint32_t>(text.size()));
  put(text.data(), text.size());
}

void file_writer::settings_changed(uint8_t consumer, const settings& s) {
  std::string p;
  encode_settings(p, s);
  frame(entry_kind::settings, consumer, 0, static_cast<uint32_t>(p.size()));
  put(p.data(), p.size());
}

// The order of the fields is fixed by the offsets in next; moving one shifts those after it. Write
// this once per consumer and CPU, since next refuses a second set.
void file_writer::counters(uint8_t consumer, uint16_t cpu, const ring_counters& k, uint64_t read) {
  std::string p;
  put_le<uint32_t>(p, k.head);
  put_le<uint32_t>(p, k.tail);
  put_le<uint64_t>(p, k.n_evts);
  put_le<uint64_t>(p, k.n_drops_buffer);
  for (uint64_t c : k.n_drops_category) put_le<uint64_t>(p, c);
  put_le<uint64_t>(p, k.n_drops_pf);
  put_le<uint64_t>(p, k.n_preemptions);
  put_le<uint64_t>(p, k.n_context_switches);
  put_le<uint64_t>(p, read);
  frame(entry_kind::counters, consumer, cpu, static_cast<uint32_t>(p.size()));
  put(p.data(), p.size());
}

// next accepts one such entry per file. The driver version is cut at 65535 bytes, the most its
// 16-bit length can tell, and the hits at MAX_HITS.
void file_writer::stats(const module_stats& m) {
  std::string p;
  put_le<uint64_t>(p, m.api);
  put_le<uint64_t>(p, m.schema);
  const size_t dlen = std::min<size_t>(m.driver.size(), 0xffff);
  put_le<uint16_t>(p, static_cast<uint16_t>(dlen));
  p.append(m.driver, 0, dlen);
  const size_t nhits = std::min(m.hits.size(), MAX_HITS);
  put_le<uint16_t>(p, static_cast<uint16_t>(nhits));
  for (size_t i = 0; i < nhits; ++i) put_le<uint64_t>(p, m.hits[i]);
  frame(entry_kind::stats, 0, 0, static_cast<uint32_t>(p.size()));
  put(p.data(), p.size());
}

// errno_ keeps the error of the failed write and is put back here, since later calls may have
// changed errno.
bool file_writer::flush() {
  drain();
  if (!ok_) errno = errno_;
  return ok_;
}

bool file_writer::finish() {
  if (fd_ < 0) return ok_;
  if (header_) {
    std::string p;
    // Taken before frame raises entries_: after 10 entries the payload says 10, the number next
    // compares with.
    put_le<uint64_t>(p, entries_);
    frame(entry_kind::end, 0, 0, static_cast<uint32_t>(p.size()));
    put(p.data(), p.size());
  }
  drain();
  // close can report a write error that came late; an earlier error keeps its place in errno_.
  if (::close(fd_) != 0 && ok_) {
    ok_ = false;
    errno_ = errno;
  }
  // Cleared even when close failed, so neither the destructor nor a second finish closes the
  // descriptor again.
  fd_ = -1;
  if (!ok_) errno = errno_;
  return ok_;
}

}  // namespace reader::capfile
