// The printer pool: printers on threads of their own, each following every
// record and making the lines of its share of the batches, write exactly
// what one printer writes, line for line and byte for byte, in every form
// whose lines depend on the records before them (paired calls, times since
// another record, descriptor tables, the summary), with failures and records
// only observed among the records, over many batches.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reader/capfile.h"
#include "reader/printer.h"
#include "reader/printer_pool.h"
#include "scenario/runner.h"
#include "scenario/scenario.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The records of the example of every routed call, as its capture file
// holds them: every kind of line, enters paired with exits, descriptors
// made and closed, threads and processes made and ended.
struct stream {
  std::string file;
  std::vector<reader::capfile::entry> records;
};

const stream& example() {
  static const stream s = [] {
    stream out;
    const std::string path = "examples/all_syscalls.scn";
    scenario::scenario sc;
    std::vector<scenario::error> errors;
    EXPECT_TRUE(scenario::parse(slurp(path), path, &sc, &errors));
    char capture[] = "/tmp/zerka-printer-pool-XXXXXX";
    const int fd = mkstemp(capture);
    close(fd);
    scenario::run_options opt;
    opt.print.events = {"no-such-event"};
    opt.capture_path = capture;
    EXPECT_EQ(scenario::run(sc, opt), 0);
    out.file = slurp(capture);
    std::remove(capture);
    reader::capfile::file_reader rd(out.file.data(), out.file.size());
    reader::capfile::header h;
    std::string why;
    EXPECT_TRUE(rd.read_header(&h, &why)) << why;
    reader::capfile::entry e;
    while (rd.next(&e, &why))
      if (e.kind == reader::capfile::entry_kind::record) out.records.push_back(e);
    return out;
  }();
  return s;
}

constexpr int ROUNDS = 80;  // the example again and again: many batches of the pool

// What happens to record i of a round: most are printed, some only
// observed, and a failure comes now and then.
bool observed(size_t i) { return i % 7 == 3; }
bool failure_before(size_t i) { return i % 301 == 17; }

std::string read_back(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

std::vector<std::string> names(bool two) { return two ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"capture"}; }

void seed(reader::printer& p) {
  p.fds(0).seed(1, 0, "/dev/pts/0");
  p.fds(0).seed(1, 3, "/etc/passwd", true);
}

std::string one_printer(const reader::print_options& opt, bool two) {
  std::FILE* f = std::tmpfile();
  reader::printer p(opt, names(two), f);
  seed(p);
  const auto& recs = example().records;
  for (int round = 0; round < ROUNDS; ++round)
    for (size_t i = 0; i < recs.size(); ++i) {
      const size_t c = two ? i % 2 : 0;
      if (failure_before(i)) p.failure(c, i % 2, recs[i].cpu, static_cast<uint32_t>(i), "a record past its end");
      if (observed(i))
        p.observe(c, recs[i].ev);
      else
        p.event(c, recs[i].cpu, recs[i].ev);
    }
  p.note("the end");
  EXPECT_TRUE(p.finish());
  return read_back(f);
}

std::string pooled(const reader::print_options& opt, bool two, unsigned workers) {
  std::FILE* f = std::tmpfile();
  std::vector<std::unique_ptr<reader::printer>> ps;
  for (unsigned k = 0; k < workers; ++k) {
    ps.push_back(std::make_unique<reader::printer>(opt, names(two), nullptr));
    seed(*ps.back());
  }
  reader::printer_pool pool(std::move(ps), f);
  const auto& recs = example().records;
  for (int round = 0; round < ROUNDS; ++round) {
    for (size_t i = 0; i < recs.size(); ++i) {
      const size_t c = two ? i % 2 : 0;
      if (failure_before(i)) pool.failure(c, i % 2, recs[i].cpu, static_cast<uint32_t>(i), "a record past its end");
      if (observed(i))
        pool.observe(c, recs[i].ev);
      else
        pool.event(c, recs[i].cpu, recs[i].ev);
      // Batches of every size: full ones, and a flush now and then, as a
      // capture's rounds.
      if ((round * recs.size() + i) % 3001 == 5) {
        EXPECT_TRUE(pool.flush());
      }
    }
  }
  std::unique_ptr<reader::printer> p = pool.finish();
  EXPECT_TRUE(p);
  if (!p) return {};
  p->note("the end");
  EXPECT_TRUE(p->finish());
  return read_back(f);
}

TEST(PrinterPool, WritesWhatOnePrinterWrites) {
  ASSERT_GT(example().records.size() * ROUNDS, 4 * 2048u);
  struct form {
    const char* name;
    reader::print_options opt;
    bool two = false;  // two consumers: lines name theirs
  };
  const auto with = [](auto set) {
    reader::print_options o;
    set(o);
    return o;
  };
  using reader::line_form;
  using reader::stamp_form;
  using reader::summary_mode;
  using reader::time_mode;
  const std::vector<form> forms = {
      {"records", with([](auto&) {})},
      {"records, time since the first", with([](auto& o) { o.time = time_mode::rel; })},
      {"records, time since the thread's last, two consumers", with([](auto& o) { o.time = time_mode::delta; }), true},
      {"records, descriptors with their paths", with([](auto& o) { o.fd_paths = true; })},
      {"json", with([](auto& o) { o.json = true; }), true},
      {"calls", with([](auto& o) { o.form = line_form::calls; })},
      {"calls, descriptors with their paths, verbose",
       with([](auto& o) {
         o.form = line_form::calls;
         o.fd_paths = true;
         o.verbose = true;
       })},
      {"calls, stamps since the line before",
       with([](auto& o) {
         o.form = line_form::calls;
         o.stamp = stamp_form::since_prev;
       })},
      {"calls, then the summary",
       with([](auto& o) {
         o.form = line_form::calls;
         o.summary = summary_mode::after;
       })},
      {"the summary alone", with([](auto& o) { o.summary = summary_mode::only; })},
      {"some events of some threads",
       with([](auto& o) {
         o.events = {"read", "openat", "procexit", "getpid"};
         o.tids = {1, 2, 3, 42};
       })},
  };
  for (const form& f : forms) {
    SCOPED_TRACE(f.name);
    const std::string want = one_printer(f.opt, f.two);
    ASSERT_GT(want.size(), 0u);
    for (unsigned workers : {1u, 3u}) {
      SCOPED_TRACE(std::to_string(workers) + " workers");
      const std::string got = pooled(f.opt, f.two, workers);
      EXPECT_EQ(got.size(), want.size());
      if (got != want) {
        // The first line that differs, rather than megabytes.
        size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
        const size_t from = want.rfind('\n', at) == std::string::npos ? 0 : want.rfind('\n', at) + 1;
        ADD_FAILURE() << "differs at byte " << at << ": want \"" << want.substr(from, want.find('\n', at) - from)
                      << "\"\n got \"" << got.substr(from, got.find('\n', at) - from) << "\"";
      }
    }
  }
}

// Once a stop is asked nothing more is written, and the records whose lines
// were not are counted.
TEST(PrinterPool, AStopWritesNothingMoreAndCountsWhatItLeft) {
  const auto& recs = example().records;
  const reader::print_options opt;
  std::FILE* f = std::tmpfile();
  std::vector<std::unique_ptr<reader::printer>> ps;
  for (int k = 0; k < 3; ++k) ps.push_back(std::make_unique<reader::printer>(opt, names(false), nullptr));
  bool stop = false;
  reader::printer_pool pool(std::move(ps), f, {}, [&] { return stop; });
  for (int round = 0; round < 20; ++round)
    for (const auto& r : recs) pool.event(0, r.cpu, r.ev);
  // Everything so far written.
  while (pool.flush() && pool.in_flight()) std::this_thread::yield();
  stop = true;
  for (int round = 0; round < 20; ++round)
    for (const auto& r : recs) pool.event(0, r.cpu, r.ev);
  std::unique_ptr<reader::printer> p = pool.finish();
  EXPECT_EQ(pool.unwritten(), 20 * recs.size());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->finish());
  const std::string got = read_back(f);
  // What one printer writes of the first half.
  std::FILE* g = std::tmpfile();
  reader::printer one(opt, names(false), g);
  for (int round = 0; round < 20; ++round)
    for (const auto& r : recs) one.event(0, r.cpu, r.ev);
  EXPECT_TRUE(one.flush());
  const std::string want = read_back(g);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// A write error of the pool's file is the first printer's afterwards.
TEST(PrinterPool, AWriteErrorIsReported) {
  std::FILE* f = std::fopen("/dev/full", "w");
  ASSERT_NE(f, nullptr);
  std::vector<std::unique_ptr<reader::printer>> ps;
  for (int k = 0; k < 2; ++k) ps.push_back(std::make_unique<reader::printer>(reader::print_options{}, names(false), nullptr));
  reader::printer_pool pool(std::move(ps), f);
  for (const auto& r : example().records) pool.event(0, r.cpu, r.ev);
  std::unique_ptr<reader::printer> p = pool.finish();
  ASSERT_TRUE(p);
  errno = 0;
  EXPECT_FALSE(p->finish());
  EXPECT_EQ(errno, ENOSPC);
  std::fclose(f);
}

}  // namespace
