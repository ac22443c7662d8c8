// The printer behind zerka sim and decode: the summary pairs enter and exit
// records per thread, counts errors and names generic calls by their native
// number; the time modes measure from the right base; the loss line names
// every reason and CPU; the filters apply to lines and summary alike.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "reader/printer.h"
#include "tests/support/record_builder.h"

namespace {

// Event types as the records carry them. The summary pairs READ_E with READ_X as one call, while
// SWITCH_E belongs to no system call and must not show up there.
constexpr uint16_t READ_E = 6, READ_X = 7, SWITCH_E = 152;

bytes read_e(uint64_t ts, int64_t tid) {
  return record_builder(READ_E, ts, tid).param(le<int64_t>(3)).param(le<uint32_t>(64)).build();
}
// The parameters follow the order in which the printer shows them: res, data, fd, size. The data
// is one byte whatever res says, and a negative res, such as -11, makes the call an error in the
// summary.
bytes read_x(uint64_t ts, int64_t tid, int64_t res) {
  return record_builder(READ_X, ts, tid).param(le<int64_t>(res)).param(raw("x")).param(le<int64_t>(3)).param(le<uint32_t>(64)).build();
}
// Types 0 and 1 are the generic enter and exit. The second parameter, the native number, picks the
// row of the summary: 172 gives getpid, 43 gives statfs. There is no result among the parameters,
// so errors of such calls stay unknown.
bytes generic(bool exit, uint64_t ts, int64_t tid, uint16_t native) {
  return record_builder(exit ? 1 : 0, ts, tid).param(le<uint16_t>(16)).param(le<uint16_t>(native)).build();
}
bytes switch_e(uint64_t ts, int64_t tid) {
  record_builder r(SWITCH_E, ts, tid);
  r.param(le<int64_t>(0)).param(le<uint64_t>(0)).param(le<uint64_t>(0));
  r.param(le<uint32_t>(0)).param(le<uint32_t>(0)).param(le<uint32_t>(0));
  return r.build();
}

// Prints the records through a printer and returns what it wrote.
std::string print(const reader::print_options& opt, const std::vector<bytes>& records,
                  std::vector<std::string> names = {""}) {
  std::FILE* f = std::tmpfile();
  {
    // The inner scope ends the printer's life before the file is rewound, read and closed below.
    reader::printer p(opt, names, f);
    for (size_t i = 0; i < records.size(); ++i) {
      reader::decoded_event ev;
      EXPECT_TRUE(reader::decode_event(records[i].data(), records[i].size(), &ev).ok()) << i;
      // With several names the records are dealt out in turn: of two consumers, records 0, 2, 4 go
      // to the first and 1, 3, 5 to the second. With one name all go to consumer 0. The CPU is 0
      // throughout.
      p.event(names.size() > 1 ? i % names.size() : 0, 0, ev);
    }
    EXPECT_TRUE(p.finish());
  }
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Splits at newlines and drops them: "a\nb\n" gives two lines, an empty string none. The text must
// end in a newline, since the step to the next line starts from the one found.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Expected numbers: read has five calls, one for each of threads 1 to 5, but only threads 1 and 2
// give a pair, so the total is 50 + 300 = 350 ns and the average 350 / 2 = 175 ns, or 0.175 us.
// The average is over timed calls, not all five. The getpid of thread 5 is counted but untimed,
// leaving 10 ns over one call. The total row adds 5 + 2 + 2 + 1 calls and 350 + 10 ns.
TEST(Printer, SummaryPairsCallsPerThreadAndCountsErrors) {
  reader::print_options opt;
  opt.summary = reader::summary_mode::only;
  const std::string out = print(opt, {
                                         read_e(100, 1),
                                         read_e(120, 2),         // paired with its own exit below
                                         read_x(150, 1, 5),      // 50 ns
                                         read_x(200, 3, -11),    // no enter: untimed, an error
                                         generic(false, 300, 1, 172),
                                         switch_e(305, 1),       // not a system call
                                         generic(true, 310, 1, 172),  // getpid, 10 ns
                                         read_x(420, 2, 0),      // 300 ns
                                         read_e(500, 4),         // never returns: untimed
                                         generic(false, 600, 5, 172),
                                         read_x(610, 5, 1),      // another call's exit: both untimed
                                         record_with(307, "fd", le<int64_t>(-2)),  // openat: its result is fd
                                         record_with(307, "fd", le<int64_t>(4)),
                                         record_with(223, "res", le<int64_t>(7)),  // clone in the parent
                                         record_with(223, "res", le<int64_t>(0)),  // the same call in the child
                                     });
  // read_e(500, 4) never returned and the generic getpid carries no result:
  // their errors are unknown.
  EXPECT_EQ(out,
            "   calls  errors       total s      avg us  syscall\n"
            "       5       -   0.000000350       0.175  read\n"
            "       2       -   0.000000010       0.010  getpid\n"
            "       2       1             -           -  openat\n"
            "       1       0             -           -  clone\n"
            "      10       -   0.000000360              total\n");
}

// Errors are counted only where every call of a row told its result; else
// the column says "-" (null in JSON), never 0.
TEST(Printer, SummaryErrorsTheRecordsCannotTellAreUnknown) {
  struct tcase {
    const char* what;
    bool dropfailed;
    std::vector<bytes> records;
    std::string row;  // the first row
  } cases[] = {
      {"results told", false, {read_x(1, 1, 5), read_x(2, 1, -11)}, "       2       1             -           -  read"},
      {"the generic event has no result", false, {generic(true, 1, 1, 43), generic(true, 2, 1, 43)},
       "       2       -             -           -  statfs"},
      {"an exit never seen", false, {read_x(1, 1, 5), read_e(2, 1)}, "       2       -             -           -  read"},
      {"failed returns left out", true, {read_x(1, 1, 5)}, "       1       -             -           -  read"},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    std::FILE* f = std::tmpfile();
    {
      reader::print_options opt;
      opt.summary = reader::summary_mode::only;
      reader::printer p(opt, {""}, f);
      reader::capfile::settings set;
      // With failed returns left out of the capture, a single successful read cannot prove that
      // none failed, so the row must say "-" rather than 0.
      set.dropfailed = c.dropfailed;
      p.settings(0, set);
      for (const bytes& r : c.records) {
        reader::decoded_event ev;
        ASSERT_TRUE(reader::decode_event(r.data(), r.size(), &ev).ok());
        p.event(0, 0, ev);
      }
      ASSERT_TRUE(p.finish());
    }
    std::rewind(f);
    char buf[4096];
    // One read is enough, as the summary here is a few short lines. The string is built only after
    // fread has filled buf, because arguments are evaluated before the constructor runs.
    const std::string out(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
    const std::vector<std::string> l = lines(out);
    // The heading, one row and the total.
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[1], c.row);
    // The first 16 characters are the calls and errors columns, eight wide each. With a single row
    // the total must repeat both, the unknown "-" included.
    EXPECT_EQ(l.back().substr(0, 16), c.row.substr(0, 16)) << "the total";
  }
  reader::print_options opt;
  opt.summary = reader::summary_mode::only;
  opt.json = true;
  EXPECT_EQ(lines(print(opt, {generic(true, 1, 1, 43)}))[0],
            "{\"summary\":{\"syscall\":\"statfs\",\"calls\":1,\"errors\":null}}");
}

TEST(Printer, SummaryAfterTheRecordsAndInJson) {
  reader::print_options opt;
  opt.summary = reader::summary_mode::after;
  std::vector<std::string> l = lines(print(opt, {read_e(100, 1), read_x(150, 1, 5)}));
  // Two record lines, then the heading, the read row and the total, so the row is at index 3.
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0].rfind("0.000000100 0 1 read >", 0), 0u) << l[0];
  EXPECT_EQ(l[3], "       1       0   0.000000050       0.050  read");

  opt.json = true;
  l = lines(print(opt, {read_e(100, 1), read_x(150, 1, -2)}, {"a", "b"}));
  // Two records and one object for each consumer's read: JSON has neither heading nor total.
  ASSERT_EQ(l.size(), 4u);
  // Each consumer has its own calls: the enter was a's, the exit b's.
  // a never saw its call return: it cannot tell whether it failed.
  EXPECT_EQ(l[2], "{\"summary\":{\"consumer\":\"a\",\"syscall\":\"read\",\"calls\":1,\"errors\":null}}");
  EXPECT_EQ(l[3], "{\"summary\":{\"consumer\":\"b\",\"syscall\":\"read\",\"calls\":1,\"errors\":1}}");
}

TEST(Printer, TimeModesMeasureFromTheirBase) {
  // Threads 1 and 2 alternate, so that each mode gives other stamps. For the last record, rel
  // subtracts the first record of all, 2.250000001 - 1.5 = 0.750000001, and delta the last record
  // of thread 2, 2.250000001 - 2.0 = 0.250000001. A thread's first record has delta 0.
  const std::vector<bytes> recs = {read_x(1'500'000'000, 1, 0), read_x(2'000'000'000, 2, 0),
                                   read_x(2'250'000'000, 1, 0), read_x(2'250'000'001, 2, 0)};
  struct time_case {
    reader::time_mode mode;
    std::vector<std::string> stamps;
    const char* json_member;  // beside the absolute time in JSON
  } cases[] = {
      {reader::time_mode::abs, {"1.500000000", "2.000000000", "2.250000000", "2.250000001"}, nullptr},
      {reader::time_mode::rel, {"0.000000000", "0.500000000", "0.750000000", "0.750000001"}, "\"rel_ns\":750000001"},
      {reader::time_mode::delta, {"0.000000000", "0.000000000", "0.750000000", "0.250000001"},
       "\"delta_ns\":250000001"},
  };
  for (const time_case& c : cases) {
    reader::print_options opt;
    opt.time = c.mode;
    const std::vector<std::string> l = lines(print(opt, recs));
    ASSERT_EQ(l.size(), c.stamps.size());
    for (size_t i = 0; i < l.size(); ++i) EXPECT_EQ(l[i].substr(0, l[i].find(' ')), c.stamps[i]) << i;
    // Only the stamp depends on the mode; the rest of the line stays the same.
    EXPECT_EQ(l[2].substr(l[2].find(' ')), " 0 1 read < res=0 data=x fd=3 size=64");
    opt.json = true;
    const std::vector<std::string> j = lines(print(opt, recs));
    // JSON keeps the absolute time in every mode, and the relative one comes as a member of its
    // own.
    EXPECT_EQ(j[3].rfind("{\"ts\":2250000001,", 0), 0u) << j[3];
    if (c.json_member) {
      // The commas on both sides make the whole member match, not just the beginning of a longer
      // number.
      EXPECT_NE(j[3].find(std::string(",") + c.json_member + ","), std::string::npos) << j[3];
    }
  }
}

TEST(Printer, FiltersApplyToLinesAndSummary) {
  reader::print_options opt;
  opt.events = {"read"};
  opt.tids = {1};
  // Only the first record passes both filters: the second is of another thread, the third and
  // fourth are of thread 1 but other events.
  const std::vector<bytes> recs = {read_x(1, 1, 0), read_x(2, 2, 0), switch_e(3, 1), generic(true, 4, 1, 172)};
  const std::vector<std::string> l = lines(print(opt, recs));
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].rfind("0.000000001 0 1 read", 0), 0u);
  opt.summary = reader::summary_mode::only;
  // The same filters leave one read in the summary, untimed because its enter is not among the
  // records.
  EXPECT_EQ(lines(print(opt, recs))[1], "       1       0             -           -  read");
}

TEST(Printer, LossLinesNameEveryReasonAndCpu) {
  struct loss_case {
    const char* what;
    std::vector<std::pair<int, reader::ring_counters>> rings;
    std::vector<std::string> want;
  };
  reader::ring_counters full, pf, pr, quiet;
  full.n_drops_buffer = 94656;
  full.n_drops_category[0] = 4;  // part of dr_buf, not counted again
  full.n_evts = 10;
  pf.n_drops_pf = 2;
  pr.n_preemptions = 1;
  // Events and context switches without drops are no loss and must give no line.
  quiet.n_evts = 5;
  quiet.n_context_switches = 3;
  // Counts add up over the rings: two full ones give 2 * 94656 = 189312, and every reason together
  // 94656 + 2 + 1 = 94659. A single reason stands without a count of its own, and the advice about
  // the buffer comes only when a ring was full.
  const loss_case cases[] = {
      {"nothing lost", {{0, quiet}, {1, quiet}}, {}},
      {"one ring full", {{0, full}, {1, quiet}}, {"lost 94656 events: ring full (dr_buf) on cpu 0; use a larger buffer"}},
      {"two rings full", {{0, full}, {3, full}},
       {"lost 189312 events: ring full (dr_buf) on cpus 0, 3; use a larger buffer"}},
      {"one nested event", {{2, pr}}, {"lost 1 event: the CPU was already recording (pr) on cpu 2"}},
      {"every reason",
       {{0, full}, {1, pf}, {2, pr}},
       {"lost 94659 events: 94656 ring full (dr_buf) on cpu 0; 2 user memory could not be read (dr_pf) on cpu 1; "
        "1 the CPU was already recording (pr) on cpu 2; use a larger buffer"}},
  };
  for (const loss_case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new printer for each case, so that no counters carry over from the case before.
    reader::printer p({}, {""}, std::tmpfile());
    for (const auto& [cpu, k] : c.rings) p.counters(0, cpu, k);
    EXPECT_EQ(p.loss_lines(), c.want);
  }
  reader::printer two({}, {"a", "b"}, std::tmpfile());
  // Only the second consumer lost something. With two consumers the line starts with the name of
  // the one concerned, and the first gets no line.
  two.counters(1, 0, pr);
  EXPECT_EQ(two.loss_lines(),
            std::vector<std::string>{"b: lost 1 event: the CPU was already recording (pr) on cpu 0"});
}

TEST(Printer, AWriteErrorIsReported) {
  // Opening /dev/full succeeds, but writes to it fail for want of space. As stdio buffers the
  // output, the error may show only when the buffer is flushed, so finish() is where it has to be
  // reported.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  reader::printer p({}, {""}, full);
  const bytes r = read_x(1, 1, 0);
  reader::decoded_event ev;
  ASSERT_TRUE(reader::decode_event(r.data(), r.size(), &ev).ok());
  p.event(0, 0, ev);
  EXPECT_FALSE(p.finish());
  std::fclose(full);
}

}  // namespace
