// Capture files: what the writer puts down the reader hands back, entry by
// entry; a file cut anywhere gives the entries before the cut and then a
// truncation error; each corrupt field is named; a failed write is reported.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "module/module.h"
#include "reader/capfile.h"
#include "tests/support/record_builder.h"

namespace cf = reader::capfile;

namespace {

constexpr uint16_t READ_X = 7;

// Builds a read exit with a fixed two-byte payload, descriptor 3 and size 64, whatever res says.
// The record comes to 56 bytes: 26 of header, four lengths of 2 bytes and 22 of parameters.
// ARecordMustFillItsPayload names that 56 in its expected error, so a change to the parameters
// must be carried there.
bytes read_x(uint64_t ts, int64_t tid, int64_t res) {
  return record_builder(READ_X, ts, tid).param(le<int64_t>(res)).param(raw("hi")).param(le<int64_t>(3)).param(le<uint32_t>(64)).build();
}

// The header shared by the writing tests. The corrupt-field cases lean on its shape: two consumers
// make index 2 the first unknown one, four CPUs make CPU 4 the first past the end, and the seven
// letters of the first name fix where its settings begin.
cf::header two_consumers() {
  cf::header h;
  h.cpus = 4;
  h.schema_version = 0x400005000000;
  h.ring_bytes = 1 << 16;
  cf::consumer_info a{"capture", {}};
  // Bits at the edges: 63 is the last of the first 64-bit word and 511 the last of the eighth, so
  // a mask packed in the wrong word size or cut short does not compare equal.
  a.set.syscalls.set(63);
  a.set.syscalls.set(511);
  a.set.tracepoints = 0x1cf;
  a.set.snaplen = 16;
  a.set.sampling = 2;
  a.set.fullcapture_start = 80;
  a.set.fullcapture_end = 8080;
  a.set.statsd_port = 8125;
  a.set.dropfailed = true;
  cf::consumer_info b{"second", {}};
  // Everything else in the second set keeps its default, so settings swapped or shared between the
  // two consumers show up in the comparison.
  b.set.dynsnaplen = true;
  h.consumers = {a, b};
  return h;
}

// Writes a file through the writer and returns its bytes.
std::string write_file(const std::function<void(cf::file_writer&)>& body) {
  char path[] = "/tmp/zerka-capture-XXXXXX";
  // mkstemp creates the file to claim a unique name; its descriptor is closed at once because the
  // writer opens the path itself.
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  {
    cf::file_writer w;
    EXPECT_TRUE(w.open(path, true));
    body(w);
    // The bodies write no end entry; the writer adds it when it is finished. The inner scope then
    // destroys the writer before the file is read back.
    EXPECT_TRUE(w.finish());
  }
  std::string data;
  std::FILE* f = std::fopen(path, "rb");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  std::fclose(f);
  std::remove(path);
  return data;
}

// The sample file: every entry kind once, in this order.
std::string sample_file() {
  // The order is a contract: other tests pick entries by index, 0 and 5 the records, 1 the note, 2
  // and 3 the failures, 4 the settings, 6 the counters, 7 the module's figures and 8 the end. An
  // entry added or moved here shifts those indices and the counts of 8 and 9.
  return write_file([](cf::file_writer& w) {
    w.write_header(two_consumers());
    const bytes r1 = read_x(1000, 101, 2);
    const bytes r2 = read_x(2000, 102, -11);
    w.record(0, 1, r1.data(), static_cast<uint32_t>(r1.size()));
    w.note(0, "capture: line 4: snaplen refused: -EINVAL");
    w.failure(cf::entry_kind::bad_record, 1, 2, 4096, "event 7 (read): bad width");
    w.failure(cf::entry_kind::ring_corrupt, 1, 3, 40000, "head 40000 lies outside the ring");
    cf::settings s;
    s.snaplen = 300;
    w.settings_changed(1, s);
    w.record(1, 0, r2.data(), static_cast<uint32_t>(r2.size()));
    reader::ring_counters k;
    // Each counter gets a value of its own, so two fields exchanged on the way to the file or back
    // cannot cancel out.
    k.head = 10;
    k.tail = 20;
    k.n_evts = 7;
    k.n_drops_buffer = 5;
    k.n_drops_category[9] = 4;
    k.n_drops_pf = 3;
    k.n_preemptions = 2;
    k.n_context_switches = 1;
    w.counters(0, 1, k, 6);
    w.stats(reader::module_stats{"10.1.0+driver", 0xa00000000000, 0x400005000000, {10, 7, 6, 5}});
  });
}

// The outcome of one reading. An empty error does not mean a complete file: a cut between two
// entries leaves error empty and whole false.
struct read_result {
  std::vector<cf::entry> entries;
  std::string error;
  bool whole = false;
};

// Reads until the reader stops, at the end or at the first error, keeping the entries that came
// before. A refused header returns early with no entries and whole false. Pass h to look at the
// header; otherwise a local one takes it.
read_result read_all(const std::string& data, cf::header* h = nullptr) {
  cf::file_reader in(data.data(), data.size());
  cf::header hh;
  read_result r;
  if (!in.read_header(h ? h : &hh, &r.error)) return r;
  cf::entry e;
  while (in.next(&e, &r.error)) r.entries.push_back(e);
  // Asked only after next has returned false, since completeness is known once the end entry has
  // been reached.
  r.whole = in.whole();
  return r;
}

TEST(CaptureFile, WhatIsWrittenIsReadBack) {
  const std::string data = sample_file();
  cf::header h;
  read_result r = read_all(data, &h);
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.whole);
  EXPECT_EQ(h.version, cf::FORMAT_VERSION);
  EXPECT_EQ(h.cpus, 4u);
  EXPECT_EQ(h.schema_version, 0x400005000000u);
  EXPECT_EQ(h.ring_bytes, 1u << 16);
  ASSERT_EQ(h.consumers.size(), 2u);
  EXPECT_EQ(h.consumers[0].name, "capture");
  EXPECT_TRUE(h.consumers[0].set == two_consumers().consumers[0].set);
  EXPECT_TRUE(h.consumers[1].set == two_consumers().consumers[1].set);

  ASSERT_EQ(r.entries.size(), 9u);
  EXPECT_EQ(r.entries[8].kind, cf::entry_kind::end);
  // The end entry counts those before it and not itself, hence 8 in a list of 9.
  EXPECT_EQ(r.entries[8].entries, 8u);
  const cf::entry& rec = r.entries[0];
  EXPECT_EQ(rec.kind, cf::entry_kind::record);
  EXPECT_EQ(rec.cpu, 1);
  EXPECT_EQ(rec.ev.ts, 1000u);
  EXPECT_EQ(rec.ev.tid, 101);
  EXPECT_EQ(rec.ev.params[1].as_bytes(), "hi");
  EXPECT_EQ(r.entries[1].kind, cf::entry_kind::note);
  EXPECT_EQ(r.entries[1].text, "capture: line 4: snaplen refused: -EINVAL");
  EXPECT_EQ(r.entries[2].kind, cf::entry_kind::bad_record);
  EXPECT_EQ(r.entries[2].consumer, 1);
  EXPECT_EQ(r.entries[2].cpu, 2);
  EXPECT_EQ(r.entries[2].ring_offset, 4096u);
  EXPECT_EQ(r.entries[2].text, "event 7 (read): bad width");
  EXPECT_EQ(r.entries[3].kind, cf::entry_kind::ring_corrupt);
  EXPECT_EQ(r.entries[3].ring_offset, 40000u);
  EXPECT_EQ(r.entries[4].kind, cf::entry_kind::settings);
  EXPECT_EQ(r.entries[4].set.snaplen, 300u);
  EXPECT_EQ(r.entries[5].ev.params[0].as_int(), -11);
  const cf::entry& k = r.entries[6];
  EXPECT_EQ(k.kind, cf::entry_kind::counters);
  EXPECT_EQ(k.counters.head, 10u);
  EXPECT_EQ(k.counters.tail, 20u);
  EXPECT_EQ(k.counters.n_evts, 7u);
  EXPECT_EQ(k.counters.n_drops_buffer, 5u);
  EXPECT_EQ(k.counters.n_drops_category[9], 4u);
  EXPECT_EQ(k.counters.n_drops_pf, 3u);
  EXPECT_EQ(k.counters.n_preemptions, 2u);
  EXPECT_EQ(k.counters.n_context_switches, 1u);
  EXPECT_EQ(k.read, 6u);
  const cf::entry& st = r.entries[7];
  EXPECT_EQ(st.kind, cf::entry_kind::stats);
  EXPECT_EQ(st.stats.driver, "10.1.0+driver");
  EXPECT_EQ(st.stats.api, 0xa00000000000u);
  EXPECT_EQ(st.stats.schema, 0x400005000000u);
  EXPECT_EQ(st.stats.hits, (std::vector<uint64_t>{10, 7, 6, 5}));
}

// Cut at every length: the header is refused while it is incomplete; after
// it, the entries that fit whole come back and the cut one is named; a cut
// between two entries is told by the missing end.
TEST(CaptureFile, ACutFileGivesTheEntriesBeforeTheCut) {
  const std::string data = sample_file();
  const read_result whole = read_all(data);
  std::vector<size_t> ends;  // file offset after each entry
  // len covers the payload alone, so the frame is added. The first record, 8 bytes of frame and 56
  // of payload, ends 64 bytes after its offset.
  for (const cf::entry& e : whole.entries) ends.push_back(e.file_offset + cf::FRAME_BYTES + e.len);
  const size_t header_end = whole.entries[0].file_offset;
  // The full length is left out, so the end entry is never complete here and whole must be false
  // at every cut.
  for (size_t cut = 0; cut < data.size(); ++cut) {
    std::vector<char> exact(data.begin(), data.begin() + static_cast<long>(cut));
    const std::string part(exact.begin(), exact.end());
    const read_result r = read_all(part);
    SCOPED_TRACE("cut at " + std::to_string(cut));
    if (cut < header_end) {
      EXPECT_TRUE(r.entries.empty());
      EXPECT_NE(r.error, "");
      continue;
    }
    size_t whole_entries = 0;
    while (whole_entries < ends.size() && ends[whole_entries] <= cut) ++whole_entries;
    EXPECT_EQ(r.entries.size(), whole_entries);
    EXPECT_FALSE(r.whole);
    // True when the cut falls inside an entry, past the end of the last whole one. A cut exactly
    // on a boundary, the header's end included, takes the other branch and must give no error.
    if (whole_entries < ends.size() && cut > (whole_entries ? ends[whole_entries - 1] : header_end)) {
      EXPECT_NE(r.error.find("truncated"), std::string::npos) << r.error;
      const size_t at = whole_entries ? ends[whole_entries - 1] : header_end;
      // rfind from position 0 tests for a prefix: the message must open with the offset where the
      // cut entry's frame starts, not with the offset of the cut.
      EXPECT_EQ(r.error.rfind("offset " + std::to_string(at) + ": ", 0), 0u) << r.error;
    } else {
      EXPECT_EQ(r.error, "");
    }
  }
}

TEST(CaptureFile, EachCorruptFieldIsNamed) {
  const std::string good = sample_file();
  const read_result whole = read_all(good);
  const size_t first = whole.entries[0].file_offset;  // the first record's frame
  const size_t counters = whole.entries[6].file_offset;
  const size_t note = whole.entries[1].file_offset, bad = whole.entries[2].file_offset;
  const size_t stats = whole.entries[7].file_offset;
  const size_t end = whole.entries[8].file_offset;
  // One overwrite of the good file per row. In a frame, byte 0 is the kind, 1 the consumer, 2 and
  // 3 the CPU, 4 to 7 the payload length, and the payload starts at 8. Numbers are little-endian:
  // 00 30 00 00 is 0x3000, the 12288 of the message.
  struct bad_case {
    const char* what;
    // Offsets inside a payload are summed from its parts. The hit count of the stats entry lies at
    // 8 + 18 + 13: the frame, two 8-byte versions with a 2-byte length, and the 13 characters of
    // the driver version.
    size_t at;
    // Values holding a NUL are built with an explicit length, as a plain literal would stop at the
    // first zero byte and overwrite less than meant.
    std::string bytes;
    // A part of the expected message, searched for anywhere in it, so the offset in front need not
    // be spelled out.
    const char* error;
  } cases[] = {
      {"magic", 0, "ZERKACAQ", "not a capture file"},
      {"version", 8, std::string("\x03\x00", 2), "format version 3"},
      {"ring size no module makes", 24, std::string("\x00\x30\x00\x00", 4), "a ring of 12288 bytes"},
      {"ring size not a power of two", 24, std::string("\x00\x00\x03\x00", 4), "a ring of 196608 bytes"},
      {"no consumers", 10, std::string("\x00\x00", 2), "0 consumers"},
      {"no CPUs", 12, std::string("\x00\x00\x00\x00", 4), "0 CPUs"},
      {"setting not a boolean", cf::HEADER_BYTES + 1 + 7 + 82, "\x02", "bad settings"},
      {"name with a control byte", cf::HEADER_BYTES + 1 + 2, "\x1b", "consumer 0 has an empty name or one with unprintable bytes"},
      {"note with a control byte", note + 8 + 3, "\x1b", "note entry: text with unprintable bytes"},
      {"failure text with a control byte", bad + 8 + 4, "\x07", "bad-record entry: text with unprintable bytes"},
      {"kind", first, "\x0a", "unknown entry kind 10"},
      {"consumer", first + 1, "\x02", "consumer 2 is not in the header"},
      {"CPU past the header's", first + 2, std::string("\x04\x00", 2), "CPU 4, the header has 4"},
      {"counters' CPU past the header's", counters + 2, std::string("\xff\xff", 2), "CPU 65535, the header has 4"},
      {"end with another count", end + 8, "\x07", "it counts 7 entries before it, the file has 8"},
      {"end of another size", end + 4, "\x07", "payload of 7 bytes, expected 8"},
      {"payload over the limit", first + 4, std::string("\x00\x00\x00\x10", 4), "above the limit"},
      {"record that does not decode", first + 8 + 20, std::string("\xff\x7f", 2), "event type"},
      {"counters of another size", counters + 4, std::string("\x87\x00\x00\x00", 4), "expected 136"},
      {"driver version past the payload", stats + 8 + 16, std::string("\x40\x00", 2), "driver version of 64 bytes"},
      {"hit count past the payload", stats + 8 + 18 + 13, std::string("\x05\x00", 2), "bad driver version or hit counts"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data = good;
    // Replaces as many bytes as it puts in, so the file keeps its length and the offsets taken
    // from the good copy stay right.
    data.replace(c.at, c.bytes.size(), c.bytes);
    const read_result r = read_all(data);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    // Nothing of a file with a bad header is read; a bad entry stops there.
    EXPECT_LE(r.entries.size(), c.at < first ? 0u : 8u);
    EXPECT_FALSE(r.whole);
  }
}

// What a file may give once is refused the second time, and nothing may
// follow its end.
TEST(CaptureFile, WhatComesOnceOrLast) {
  const std::string one = sample_file();
  const read_result whole = read_all(one);
  const cf::entry& k = whole.entries[6];
  const cf::entry& st = whole.entries[7];
  const cf::entry& end = whole.entries[8];
  auto bytes_of = [&](const cf::entry& e) { return one.substr(e.file_offset, cf::FRAME_BYTES + e.len); };
  // The entry given twice, the end entry counting one more.
  auto twice = [&](const cf::entry& e) {
    // The copy goes in just before the end entry, because after it the reader would complain of
    // trailing bytes instead.
    std::string data = one.substr(0, end.file_offset) + bytes_of(e) + bytes_of(end);
    // The low byte of the end's count, which opens its payload. The sample has 8 entries before
    // the end and the copy makes 9; without this the case with another CPU below would fail on the
    // count.
    data[data.size() - cf::END_BYTES] = 9;
    return data;
  };
  const struct {
    const char* what;
    std::string data;
    const char* error;
  } cases[] = {
      {"counters of a ring twice", twice(k), "counters entry: consumer 0 CPU 1 has its counters already"},
      {"the module's figures twice", twice(st), "stats entry: the module's figures are given already"},
      {"an entry after the end", one + bytes_of(k), "bytes after the end entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const read_result r = read_all(c.data);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
  // Counters of another ring (CPU) are another's.
  std::string other = twice(k);
  // Counts back from the end of the file over the end entry's payload and frame, then the copied
  // entry's payload and frame, to the start of that frame; 2 more is the low byte of its CPU. The
  // copy thus becomes consumer 0 CPU 2, while the first stays CPU 1.
  other[other.size() - cf::END_BYTES - cf::FRAME_BYTES - k.len - cf::FRAME_BYTES + 2] = 2;
  EXPECT_EQ(read_all(other).error, "");
}

// A file of format 1, written before the end entry existed, reads whole with
// no error; whether it is complete cannot be told. Kind 8 is not one of its.
TEST(CaptureFile, AFormat1FileHasNoEnd) {
  std::string two = sample_file();
  const read_result whole = read_all(two);
  // Drops the end entry, the last in the file, and the next line sets the low byte of the version
  // to 1.
  std::string one = two.substr(0, whole.entries[8].file_offset);
  one[8] = 1;
  cf::file_reader in(one.data(), one.size());
  cf::header h;
  std::string why;
  ASSERT_TRUE(in.read_header(&h, &why)) << why;
  EXPECT_EQ(h.version, 1);
  cf::entry e;
  size_t n = 0;
  while (in.next(&e, &why)) ++n;
  EXPECT_EQ(why, "");
  EXPECT_EQ(n, 8u);
  EXPECT_FALSE(in.whole());
  EXPECT_FALSE(in.has_end_entry());
  // The same change with the end entry left in: its kind, 8, must be refused under format 1.
  two[8] = 1;
  EXPECT_NE(read_all(two).error.find("unknown entry kind 8"), std::string::npos);
}

// The reader takes the ring sizes the module takes, and no other.
TEST(CaptureFile, RingSizesAreTheModules) {
  // The list mixes powers of two, multiples of 4096 that are not, and sizes around 2^31 and 2^32,
  // where a 32-bit value would overflow. What is tested is agreement with the module's setter, so
  // a new limit there needs the same one in the reader.
  for (uint64_t bytes : {0ull, 4096ull, 8192ull, 12288ull, 16384ull, 65536ull, 98304ull, 8388608ull, 1ull << 31,
                         (1ull << 31) + 4096, 1ull << 32}) {
    const std::string text = std::to_string(bytes);
    unsigned long set = 0;
    const kernel_param kp{"g_buffer_bytes_dim", &g_buffer_bytes_dim_ops, 0644, &set, ""};
    // Zero counts as allowed without asking the setter; for the other sizes a return of 0 means
    // the module accepts it.
    const bool module_takes = bytes == 0 || set_g_buffer_bytes_dim(text.c_str(), &kp) == 0;
    EXPECT_EQ(cf::ring_size_allowed(bytes), module_takes) << bytes;
  }
}

TEST(CaptureFile, ARecordMustFillItsPayload) {
  const std::string data = write_file([](cf::file_writer& w) {
    w.write_header(two_consumers());
    bytes r = read_x(1, 1, 0);
    // The extra byte enlarges the frame's payload to 57 while the length inside the record still
    // says 56; the reader must compare the two.
    r.push_back(0);
    w.record(0, 0, r.data(), static_cast<uint32_t>(r.size()));
  });
  const read_result r = read_all(data);
  EXPECT_TRUE(r.entries.empty());
  EXPECT_NE(r.error.find("record of 56 bytes in a payload of 57"), std::string::npos) << r.error;
}

// An entry's length takes all four bytes of its frame: a recvmsg with a large
// control buffer is a record of more than 64 KiB, and the entries after it
// must still be found.
TEST(CaptureFile, AnEntryOf64KiBOrMoreAndTheOnesAfterIt) {
  constexpr uint16_t RECVMSG_X = 53;
  const bytes big = record_builder(RECVMSG_X, 1500, 101)
                        .param(le<int64_t>(60000))
                        .param(le<uint32_t>(60000))
                        .param(bytes(60000, 'd'))
                        .empty()
                        .param(bytes(10000, 'c'))
                        .param(le<int64_t>(3))
                        .build();
  // Guards the test itself: the two large parameters, 60000 and 10000 bytes, are each below 65536
  // and pass it only together.
  ASSERT_GT(big.size(), 1u << 16);
  const bytes small = read_x(2000, 102, 2);
  const std::string data = write_file([&](cf::file_writer& w) {
    w.write_header(two_consumers());
    w.record(0, 1, big.data(), static_cast<uint32_t>(big.size()));
    w.record(0, 2, small.data(), static_cast<uint32_t>(small.size()));
  });
  const read_result r = read_all(data);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].len, big.size());
  EXPECT_EQ(r.entries[0].ev.params[4].as_bytes(), std::string(10000, 'c'));
  EXPECT_EQ(r.entries[1].cpu, 2);
  // The small record is found only if the reader skipped the full length of the big one; with the
  // upper two bytes lost it would land inside the big payload.
  EXPECT_EQ(r.entries[1].ev.ts, 2000u);
  EXPECT_EQ(r.entries[2].kind, cf::entry_kind::end);
}

TEST(CaptureFile, AFailedWriteIsReported) {
  cf::file_writer w;
  // On Linux, /dev/full opens normally and fails each write with ENOSPC, so the open must succeed
  // and the error surface later.
  ASSERT_TRUE(w.open("/dev/full", true));
  w.write_header(two_consumers());
  const bytes r = read_x(1, 1, 0);
  // About 640 kB in all, enough to overflow an ordinary output buffer, so a write can fail long
  // before finish, which must still report it.
  for (int i = 0; i < 10000; ++i) w.record(0, 0, r.data(), static_cast<uint32_t>(r.size()));
  EXPECT_FALSE(w.finish());
  EXPECT_EQ(errno, ENOSPC);
}

TEST(CaptureFile, BareRecordsAreNotACaptureFile) {
  const bytes r = read_x(1, 1, 0);
  EXPECT_FALSE(cf::is_capture_file(r.data(), r.size()));
  // Five bytes that match the start of the magic are too few; the eight of the next line suffice
  // without a header after them.
  EXPECT_FALSE(cf::is_capture_file("ZERKA", 5));
  EXPECT_TRUE(cf::is_capture_file("ZERKACAP", 8));
}

}  // namespace
