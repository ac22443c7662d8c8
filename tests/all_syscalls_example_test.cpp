// The example of every routed system call does what it says: played in the
// simulated machine, it gives each routed call's exit event (and the enter
// events of openat and connect) at least once, with the generic event and
// the scheduler's events besides; nothing is lost, and every record it gives
// decodes against its row.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "reader/capfile.h"
#include "scenario/runner.h"
#include "scenario/scenario.h"
#include "schema/event_schema.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AllSyscallsExample, EveryRoutedCallGivesItsEventsAndEveryRecordDecodes) {
  const std::string path = "examples/all_syscalls.scn";
  scenario::scenario sc;
  std::vector<scenario::error> errors;
  ASSERT_TRUE(scenario::parse(slurp(path), path, &sc, &errors)) << (errors.empty() ? "" : errors[0].message);

  char capture[] = "/tmp/zerka-all-syscalls-XXXXXX";
  const int fd = mkstemp(capture);
  ASSERT_GE(fd, 0);
  close(fd);
  scenario::run_options opt;
  opt.print.events = {"no-such-event"};  // print nothing; the capture file has it all
  opt.capture_path = capture;
  ASSERT_EQ(scenario::run(sc, opt), 0);
  const std::string bytes = slurp(capture);
  std::remove(capture);

  reader::capfile::file_reader rd(bytes.data(), bytes.size());
  reader::capfile::header h;
  std::string why;
  ASSERT_TRUE(rd.read_header(&h, &why)) << why;
  std::multiset<uint32_t> seen;
  bool counted = false;
  reader::capfile::entry e;
  while (rd.next(&e, &why)) {
    EXPECT_NE(e.kind, reader::capfile::entry_kind::bad_record) << e.text;
    EXPECT_NE(e.kind, reader::capfile::entry_kind::ring_corrupt) << e.text;
    if (e.kind == reader::capfile::entry_kind::counters) {
      EXPECT_EQ(e.counters.n_drops_buffer + e.counters.n_drops_pf, 0u) << "nothing is lost, cpu " << e.cpu;
      counted = true;
    }
    if (e.kind != reader::capfile::entry_kind::record) continue;
    EXPECT_EQ(e.ev.nparams, g_event_info[e.ev.type].nparams) << g_event_info[e.ev.type].name;
    seen.insert(e.ev.type);
  }
  EXPECT_TRUE(why.empty()) << why;
  EXPECT_TRUE(counted) << "the rings' counters are in the file";

  std::set<uint32_t> want = {1, 306, 22, 152, 186, 232};  // generic, enters, switch, exit, signal
  for (uint32_t nr = 0; nr < SYSCALL_TABLE_SIZE; ++nr)
    if (g_syscall_table[nr].flags & UF_USED) want.insert(g_syscall_table[nr].exit_event);
  for (uint32_t code : want) EXPECT_GE(seen.count(code), 1u) << code << " " << g_event_info[code].name;
  for (uint32_t code : seen) EXPECT_EQ(want.count(code), 1u) << "unexpected " << g_event_info[code].name;
}

}  // namespace
