// The descriptor table of the consumer library: the calls that make, copy and
// end descriptors, an exec's closing of close-on-exec ones, a fork's copy, a
// thread's shared table, a process's end freeing its table, and the seeds of
// a process captured mid-life; and the printer's -y lines in text and JSON.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "reader/fd_table.h"
#include "reader/printer.h"
#include "schema/event_codes.h"
#include "tests/support/record_builder.h"

namespace {

constexpr uint16_t CLOSE_X = 5, CLONE_X = 15, FCNTL_X = 151, EXECVE_X = 173, PROCEXIT = 186, OPENAT_X = 307,
                   DUP2_X = 363, DUP3_X = 365, DUP_X = 367, PIPE2_X = 393, READ_X = 7;
constexpr uint32_t O_RDONLY_F = 0x1, O_DIRECTORY_F = 0x400, O_CLOEXEC_F = 0x1000;
constexpr uint32_t CLONE_FILES_F = 0x1, CLONE_THREAD_F = 0x2000;
constexpr uint8_t F_SETFD_C = 0x3, F_DUPFD_CLOEXEC_C = 0x1a;

bytes openat_x(int64_t tid, int64_t fd, std::string_view path, uint32_t flags = O_RDONLY_F, int64_t dirfd = -100) {
  return record_builder(OPENAT_X, 1, tid).param(le<int64_t>(fd)).param(le<int64_t>(dirfd)).param(cstr(path))
      .param(le<uint32_t>(flags)).param(le<uint32_t>(0)).param(le<uint32_t>(0)).param(le<uint64_t>(0)).build();
}
bytes close_x(int64_t tid, int64_t fd, int64_t res = 0) {
  return record_builder(CLOSE_X, 1, tid).param(le<int64_t>(res)).param(le<int64_t>(fd)).build();
}
bytes dup_x(int64_t tid, int64_t res, int64_t old) {
  return record_builder(DUP_X, 1, tid).param(le<int64_t>(res)).param(le<int64_t>(old)).build();
}
bytes dup2_x(int64_t tid, int64_t res, int64_t old) {
  return record_builder(DUP2_X, 1, tid).param(le<int64_t>(res)).param(le<int64_t>(old)).param(le<int64_t>(res)).build();
}
bytes dup3_x(int64_t tid, int64_t res, int64_t old, uint32_t flags) {
  return record_builder(DUP3_X, 1, tid).param(le<int64_t>(res)).param(le<int64_t>(old)).param(le<int64_t>(res))
      .param(le<uint32_t>(flags)).build();
}
bytes fcntl_x(int64_t tid, int64_t res, int64_t fd, uint8_t cmd, uint64_t arg) {
  return record_builder(FCNTL_X, 1, tid).param(le<int64_t>(res)).param(le<int64_t>(fd)).param(bytes{cmd})
      .param(le<uint64_t>(arg)).build();
}
bytes pipe2_x(int64_t tid, int64_t a, int64_t b, uint64_t ino) {
  return record_builder(PIPE2_X, 1, tid).param(le<int64_t>(0)).param(le<int64_t>(a)).param(le<int64_t>(b))
      .param(le<uint64_t>(ino)).param(le<uint32_t>(0)).build();
}
bytes memfd_create_x(int64_t tid, int64_t fd) {
  return record_builder(EVT_MEMFD_CREATE_X, 1, tid).param(le<int64_t>(fd)).param(cstr("buf")).param(le<uint32_t>(0))
      .build();
}
bytes execve_x(int64_t tid, int64_t res = 0) {
  record_builder r(EXECVE_X, 1, tid);
  r.param(le<int64_t>(res)).param(cstr("sh")).param(raw(""));
  r.param(le<int64_t>(tid)).param(le<int64_t>(tid)).param(le<int64_t>(1)).param(cstr("/")).param(le<uint64_t>(1024));
  r.param(le<uint64_t>(0)).param(le<uint64_t>(0)).param(le<uint32_t>(0)).param(le<uint32_t>(0)).param(le<uint32_t>(0));
  return r.param(raw("")).build();
}
// A clone's record on the side of `tid`: the parent's (res the child) or the child's own (res 0).
bytes clone_x(int64_t tid, int64_t res, int64_t pid, int64_t ptid, uint32_t flags) {
  return record_builder(CLONE_X, 1, tid).param(le<int64_t>(res)).param(cstr("sh")).param(raw(""))
      .param(le<int64_t>(tid)).param(le<int64_t>(pid)).param(le<int64_t>(ptid)).param(cstr("/"))
      .param(le<int64_t>(1024)).param(le<uint32_t>(flags)).param(le<uint32_t>(0)).param(le<uint32_t>(0)).build();
}
bytes procexit(int64_t tid) {
  return record_builder(PROCEXIT, 1, tid).param(le<int64_t>(0)).param(le<int64_t>(0)).param(bytes{0})
      .param(bytes{0}).param(le<int64_t>(0)).build();
}

void feed(reader::fd_table& t, const bytes& b) {
  reader::decoded_event ev;
  ASSERT_TRUE(reader::decode_event(b.data(), b.size(), &ev).ok());
  t.observe(ev);
}

struct want {
  int64_t tid, fd;
  std::optional<std::string> what;
};
void expect(const reader::fd_table& t, const std::vector<want>& wants) {
  for (const want& w : wants) {
    SCOPED_TRACE("thread " + std::to_string(w.tid) + " fd " + std::to_string(w.fd));
    const std::string* got = t.find(w.tid, w.fd);
    if (w.what)
      EXPECT_EQ(got ? *got : std::string("(none)"), *w.what);
    else
      EXPECT_EQ(got, nullptr) << *got;
  }
}

TEST(FdTable, FollowsTheCallsThatMakeCopyAndEndDescriptors) {
  reader::fd_table t;
  for (const bytes& b : {
           openat_x(10, 3, "/etc/passwd"),
           openat_x(10, 4, "/etc", O_RDONLY_F | O_DIRECTORY_F | O_CLOEXEC_F),
           openat_x(10, 5, "hosts", O_RDONLY_F, 4),  // relative to a directory the table knows
           openat_x(10, -2, "/nonexistent"),
           dup_x(10, 6, 3),
           dup2_x(10, 1, 3),
           dup3_x(10, 7, 3, O_CLOEXEC_F),
           fcntl_x(10, 8, 3, F_DUPFD_CLOEXEC_C, 0),
           fcntl_x(10, 0, 6, F_SETFD_C, 1),
           pipe2_x(10, 9, 11, 555),
           close_x(10, 3),
           close_x(10, 11, -9),  // EBADF: nothing was closed
       })
    feed(t, b);
  expect(t, {{10, 3, std::nullopt},
             {10, 5, "/etc/hosts"},
             {10, -2, std::nullopt},
             {10, 6, "/etc/passwd"},
             {10, 1, "/etc/passwd"},
             {10, 7, "/etc/passwd"},
             {10, 8, "/etc/passwd"},
             {10, 9, "pipe:[555]"},
             {10, 11, "pipe:[555]"},
             {11, 5, std::nullopt}});  // another process's
  // A failed exec closes nothing; one that worked closes the close-on-exec ones.
  feed(t, execve_x(10, -2));
  expect(t, {{10, 4, "/etc"}, {10, 7, "/etc/passwd"}});
  feed(t, execve_x(10));
  expect(t, {{10, 4, std::nullopt},
             {10, 6, std::nullopt},
             {10, 7, std::nullopt},
             {10, 8, std::nullopt},
             {10, 1, "/etc/passwd"},
             {10, 5, "/etc/hosts"},
             {10, 9, "pipe:[555]"}});
}

// What the table cannot describe is shown bare, never as what it held before.
TEST(FdTable, WhatTheRecordsDoNotTellIsNotShown) {
  reader::fd_table t;
  t.seed(10, 3, "/etc/passwd");  // its close went unseen
  for (const bytes& b : {memfd_create_x(10, 3), pipe2_x(10, 4, 5, 0)}) feed(t, b);
  expect(t, {{10, 3, std::nullopt}, {10, 4, "pipe"}, {10, 5, "pipe"}});
}

TEST(FdTable, AForkCopiesAThreadSharesAnEndFrees) {
  reader::fd_table t;
  feed(t, openat_x(10, 3, "/a"));
  // A fork, told by the parent's record: the child has a copy.
  feed(t, clone_x(10, 11, 10, 1, 0));
  feed(t, close_x(10, 3));
  expect(t, {{10, 3, std::nullopt}, {11, 3, "/a"}});
  // A thread, told by its own record: one table for both.
  feed(t, clone_x(12, 0, 10, 10, CLONE_THREAD_F | CLONE_FILES_F));
  feed(t, openat_x(10, 4, "/b"));
  expect(t, {{12, 4, "/b"}});
  feed(t, close_x(12, 4));
  expect(t, {{10, 4, std::nullopt}});
  // The child's own record after its parent's changes nothing.
  feed(t, openat_x(11, 5, "/c"));
  feed(t, clone_x(11, 0, 11, 10, 0));
  expect(t, {{11, 5, "/c"}, {11, 3, "/a"}});
  EXPECT_EQ(t.tables(), 2u);
  feed(t, procexit(11));
  expect(t, {{11, 3, std::nullopt}});
  EXPECT_EQ(t.tables(), 1u);
  feed(t, procexit(10));
  expect(t, {{12, 0, std::nullopt}});
  feed(t, openat_x(12, 6, "/d"));
  expect(t, {{12, 6, "/d"}});
  feed(t, procexit(12));
  EXPECT_EQ(t.tables(), 0u);
  // A process captured mid-life, its threads with it.
  t.seed(20, 0, "/dev/pts/0");
  t.seed(20, 3, "socket:[77]", true);
  t.seed_thread(21, 20);
  expect(t, {{21, 0, "/dev/pts/0"}, {20, 3, "socket:[77]"}});
  feed(t, execve_x(21));
  expect(t, {{21, 3, std::nullopt}, {21, 0, "/dev/pts/0"}});
}

std::string print(const reader::print_options& opt, const std::vector<bytes>& records) {
  std::FILE* f = std::tmpfile();
  {
    reader::printer p(opt, {""}, f);
    p.fds(0).seed(10, 1, "/dev/null");
    for (const bytes& b : records) {
      reader::decoded_event ev;
      EXPECT_TRUE(reader::decode_event(b.data(), b.size(), &ev).ok());
      p.event(0, 0, ev);
    }
    EXPECT_TRUE(p.finish());
  }
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// -y: a descriptor reads with what it is open on, in the call that made it
// and up to the one that closes it; unknown ones read bare.
TEST(FdTable, ThePrinterAnnotatesDescriptors) {
  const std::vector<bytes> records = {
      openat_x(10, 3, "/etc/hostname"),
      record_builder(READ_X, 1, 10).param(le<int64_t>(3)).param(raw("vm\n")).param(le<int64_t>(3))
          .param(le<uint32_t>(64)).build(),
      close_x(10, 3),
      close_x(10, 1),
      close_x(10, 3, -9),
  };
  reader::print_options opt;
  opt.fd_paths = true;
  opt.form = reader::line_form::calls;
  opt.stamp = reader::stamp_form::none;
  const std::string text = print(opt, records);
  for (const char* line : {"openat(AT_FDCWD, \"/etc/hostname\", O_RDONLY) = 3</etc/hostname>\n",
                           "read(3</etc/hostname>, \"vm\\n\", 64)", "close(3</etc/hostname>)", "close(1</dev/null>)",
                           "close(3) "})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  opt.form = reader::line_form::records;
  const std::string records_text = print(opt, records);
  EXPECT_NE(records_text.find(" fd=3</etc/hostname> "), std::string::npos) << records_text;
  opt.json = true;
  const std::string json = print(opt, records);
  EXPECT_NE(json.find("\"fd\":3,\"fd_path\":\"/etc/hostname\""), std::string::npos) << json;
  // Without -y nothing is annotated.
  opt.fd_paths = false;
  EXPECT_EQ(print(opt, records).find("_path"), std::string::npos);
}

}  // namespace
