// The consumer library's thread table: what clone, execve and procexit
// records tell it, the process list's ids, and its bounds on names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader/decode.h"
#include "reader/threads.h"
#include "tests/support/process_records.h"

namespace {

struct fed_table {
  reader::thread_table t;
  void feed(const bytes& rec) {
    reader::decoded_event ev;
    reader::decode_error e = reader::decode_event(rec.data(), rec.size(), &ev);
    ASSERT_TRUE(e.ok()) << reader::describe(e);
    t.observe(ev);
  }
};

TEST(ThreadTable, ProcessRecordsNameAndRetireThreads) {
  struct step {
    bytes record;
    int64_t tid;          // thread to look at after the record
    const char* command;  // its command then ("" for known without a name, nullptr for unknown)
  };
  const uint64_t T = 1000;
  const step steps[] = {
      // The parent's clone record names the parent and its new child.
      {process_record(EVT_CLONE_X, T, 100, 101, 100, "bash"), 100, "bash"},
      {process_record(EVT_CLONE_X, T, 100, 101, 100, "bash"), 101, "bash"},
      // The child's own record (result 0) names it too.
      {process_record(EVT_CLONE_X, T, 102, 0, 102, "bash"), 102, "bash"},
      // Other clone forms count the same.
      {process_record(EVT_CLONE3_X, T, 100, 103, 100, "bash"), 103, "bash"},
      {process_record(EVT_FORK_X, T, 104, 0, 104, "sh"), 104, "sh"},
      {process_record(EVT_VFORK_X, T, 105, 0, 105, "sh"), 105, "sh"},
      // execve renames its thread, also through execveat.
      {process_record(EVT_EXECVE_X, T, 101, 0, 101, "cat"), 101, "cat"},
      {process_record(EVT_EXECVEAT_X, T, 102, 0, 102, "wc"), 102, "wc"},
      // A failed clone makes no child; the caller keeps its name.
      {process_record(EVT_CLONE_X, T, 100, -11, 100, "bash"), 100, "bash"},
      // procexit keeps the name for its own line and retires the thread once
      // the following record is observed.
      {procexit_record(T, 101), 101, "cat"},
      {process_record(EVT_CLONE_X, T, 102, 0, 102, "wc"), 101, nullptr},
      // A parent's return read after its child's own records (a vfork's
      // parent resumes once the child has started its program) leaves the
      // child's name as the child's records gave it.
      {process_record(EVT_VFORK_X, T, 107, 0, 107, "sh"), 107, "sh"},
      {process_record(EVT_EXECVE_X, T, 107, 0, 107, "ls"), 107, "ls"},
      {process_record(EVT_VFORK_X, T, 105, 107, 105, "sh"), 107, "ls"},
      // A name longer than a task's is cut to 15 bytes.
      {process_record(EVT_EXECVE_X, T, 106, 0, 106, "a-very-long-command-name"), 106, "a-very-long-com"},
  };
  fed_table f;
  for (const step& s : steps) {
    f.feed(s.record);
    SCOPED_TRACE(std::to_string(s.tid));
    const reader::thread_info* t = f.t.find(s.tid);
    if (!s.command) {
      EXPECT_EQ(t, nullptr);
      continue;
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->command(), s.command);
    EXPECT_EQ(f.t.command(s.tid), s.command);
  }
  EXPECT_EQ(f.t.find(100)->pid, 100);
  EXPECT_EQ(f.t.find(103)->pid, -1);  // the parent's record does not say the child's group
}

TEST(ThreadTable, ProcessListIdsAreKnownWithoutNames) {
  reader::thread_table t;
  t.add(7);
  ASSERT_NE(t.find(7), nullptr);
  EXPECT_EQ(t.command(7), "");
  t.set(7, 7, "init");
  t.add(7);  // a later list does not forget the name
  EXPECT_EQ(t.command(7), "init");
  EXPECT_EQ(t.command(8), "");
  EXPECT_EQ(t.find(8), nullptr);
  t.remove(7);
  EXPECT_EQ(t.size(), 0u);
}

TEST(ThreadTable, RecordsWithoutTheirParametersChangeNothing) {
  fed_table f;
  // A clone record whose result or comm is empty names nobody.
  record_builder b(EVT_CLONE_X, 1, 100);
  b.empty(g_event_info[EVT_CLONE_X].nparams);
  f.feed(b.build());
  // Other events are no process records.
  f.feed(record_builder(EVT_GENERIC_X, 1, 100).param(le<uint16_t>(16)).param(le<uint16_t>(172)).build());
  EXPECT_EQ(f.t.size(), 0u);
}

}  // namespace
