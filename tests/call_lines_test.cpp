// The lines of capture in strace's shape: a record (or an enter and exit
// pair) gives the call as strace prints it, with AT_FDCWD, NULL, flag and
// errno names, strace's quoting and cut mark, an exec's environment counted
// unless verbose, "?" for what the records lack, and strace's timestamp forms;
// the printer pairs an enter with its exit into one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "reader/printer.h"
#include "reader/render.h"
#include "schema/syscall_table_x86_64.h"
#include "tests/support/record_builder.h"

namespace {

constexpr uint16_t GENERIC_X = 1, CLOSE_X = 5, READ_X = 7, WRITE_X = 9, EXECVE_X = 173, SWITCH = 152,
                   OPENAT_OLD_X = 103, OPENAT_E = 306, OPENAT_X = 307, MMAP_X = 161, SETUID_X = 199,
                   PROCEXIT = 186, SIGNALDELIVER = 232, CLONE_X = 15;

bytes openat_x(int64_t fd, std::string_view path, uint32_t flags, uint32_t mode = 0, uint64_t ts = 1000000000,
               int64_t tid = 42) {
  return record_builder(OPENAT_X, ts, tid)
      .param(le<int64_t>(fd)).param(le<int64_t>(-100)).param(cstr(path)).param(le<uint32_t>(flags))
      .param(le<uint32_t>(mode)).param(le<uint32_t>(0xfe00)).param(le<uint64_t>(77)).build();
}
bytes openat_e(std::string_view path, uint32_t flags, uint64_t ts = 1000000000, int64_t tid = 42) {
  return record_builder(OPENAT_E, ts, tid)
      .param(le<int64_t>(-100)).param(cstr(path)).param(le<uint32_t>(flags)).param(le<uint32_t>(0)).build();
}
bytes io_x(uint16_t type, int64_t res, std::string_view data, int64_t fd, uint32_t size, uint64_t ts = 1000000000,
           int64_t tid = 42) {
  return record_builder(type, ts, tid).param(le<int64_t>(res)).param(raw(data)).param(le<int64_t>(fd))
      .param(le<uint32_t>(size)).build();
}
bytes close_x(int64_t fd, uint64_t ts = 1000000000, int64_t tid = 42) {
  return record_builder(CLOSE_X, ts, tid).param(le<int64_t>(0)).param(le<int64_t>(fd)).build();
}
bytes execve_x(std::string_view env, std::string_view args = std::string_view("/etc/hostname\0", 14)) {
  record_builder r(EXECVE_X);
  r.param(le<int64_t>(0)).param(cstr("cat")).param(raw(args));
  r.param(le<int64_t>(42)).param(le<int64_t>(42)).param(le<int64_t>(1)).param(cstr("/")).param(le<uint64_t>(1024));
  r.param(le<uint64_t>(0)).param(le<uint64_t>(0)).param(le<uint32_t>(0)).param(le<uint32_t>(0)).param(le<uint32_t>(0));
  return r.param(raw(env)).build();
}
// A clone's return on the side of `tid`: the parent's (res the child) or the child's own (res 0).
bytes clone_x(int64_t tid, int64_t res, uint32_t flags, uint64_t ts = 1000000000) {
  return record_builder(CLONE_X, ts, tid).param(le<int64_t>(res)).param(cstr("sh")).param(raw(""))
      .param(le<int64_t>(tid)).param(le<int64_t>(tid)).param(le<int64_t>(1)).param(cstr("/"))
      .param(le<int64_t>(1024)).param(le<uint32_t>(flags)).param(le<uint32_t>(0)).param(le<uint32_t>(0)).build();
}
bytes procexit(int64_t ret, uint8_t sig) {
  return record_builder(PROCEXIT).param(le<int64_t>(ret << 8)).param(le<int64_t>(ret)).param(bytes{sig})
      .param(bytes{0}).param(le<int64_t>(0)).build();
}
bytes switch_e(uint64_t ts, int64_t tid) {
  record_builder r(SWITCH, ts, tid);
  r.param(le<int64_t>(0)).param(le<uint64_t>(0)).param(le<uint64_t>(0));
  r.param(le<uint32_t>(0)).param(le<uint32_t>(0)).param(le<uint32_t>(0));
  return r.build();
}

reader::decoded_event decoded(const bytes& b) {
  reader::decoded_event ev;
  EXPECT_TRUE(reader::decode_event(b.data(), b.size(), &ev).ok());
  return ev;
}

// strace starts the result at column 40.
std::string line(std::string call, const std::string& result) {
  if (call.size() < 39) call.append(39 - call.size(), ' ');
  return call + " = " + result;
}

TEST(CallLines, ARecordReadsAsStracePrintsItsCall) {
  struct call_case {
    const char* what;
    std::vector<bytes> records;  // the exit (or the only record), then an enter if any
    bool verbose;
    std::string call, result;
  };
  const std::string env("A=1\0B=2\0C=3\0", 12);
  const call_case cases[] = {
      {"a file opened", {openat_x(3, "/etc/passwd", 0x1001)}, false,
       "openat(AT_FDCWD, \"/etc/passwd\", O_RDONLY|O_CLOEXEC)", "3"},
      {"an error by name and message", {openat_x(-2, "/nonexistent", 0x1)}, false,
       "openat(AT_FDCWD, \"/nonexistent\", O_RDONLY)", "-1 ENOENT (No such file or directory)"},
      // The mode only where the flags create; zerka's own bit (O_F_CREATED) is no flag of the call.
      {"a file created", {openat_x(4, "f", 0x4006, 0644)}, false, "openat(AT_FDCWD, \"f\", O_WRONLY|O_CREAT, 0644)", "4"},
      // Octal as short as it can be unless a digit follows; cut at the snapshot: "..." after the quote.
      {"binary payload cut", {io_x(READ_X, 832, std::string_view("\177ELF\2\0" "1\n\t\v", 10), 3, 832)}, false,
       "read(3, \"\\177ELF\\2\\0001\\n\\t\\v\"..., 832)", "832"},
      {"quotes and backslashes", {io_x(WRITE_X, 4, "a\"\\b", 1, 4)}, false, "write(1, \"a\\\"\\\\b\", 4)", "4"},
      // A failed read's buffer is an address strace shows and the record has not.
      {"failed read", {io_x(READ_X, -11, "", 3, 64)}, false, "read(3, ?, 64)",
       "-1 EAGAIN (Resource temporarily unavailable)"},
      {"an exec, its environment counted", {execve_x(env)}, false,
       "execve(?, [\"cat\", \"/etc/hostname\"], /* 3 vars */)", "0"},
      {"an exec with -v", {execve_x(env)}, true,
       "execve(?, [\"cat\", \"/etc/hostname\"], [\"A=1\", \"B=2\", \"C=3\"])", "0"},
      // Lists the engine could not keep whole: the last string lacks its NUL.
      {"an exec's lists cut", {execve_x(std::string_view("A=1\0B=", 6), "/etc/host")}, true,
       "execve(?, [\"cat\", \"/etc/host\"...], [\"A=1\", \"B=\"...])", "0"},
      {"NULL and a hex result",
       {record_builder(MMAP_X).param(le<int64_t>(0x7f0000001000)).param(le<uint32_t>(1)).param(le<uint32_t>(1))
            .param(le<uint32_t>(0)).param(le<uint64_t>(0)).param(le<uint64_t>(8192)).param(le<uint32_t>(3))
            .param(le<uint32_t>(0x0a)).param(le<int64_t>(-1)).param(le<uint64_t>(0)).build()},
       false, "mmap(NULL, 8192, PROT_READ|PROT_WRITE, MAP_PRIVATE|MAP_ANONYMOUS, -1, 0)", "0x7f0000001000"},
      // An exit with the descriptor alone takes the arguments of its enter.
      {"enter and exit merged",
       {record_builder(OPENAT_OLD_X).param(le<int64_t>(5)).build(), openat_e("/etc/passwd", 0x1)}, false,
       "openat(AT_FDCWD, \"/etc/passwd\", O_RDONLY)", "5"},
      {"an enter whose exit never came", {openat_e("/x", 0x1)}, false, "openat(AT_FDCWD, \"/x\", O_RDONLY)", "?"},
      {"a call known by its number only",
       {record_builder(GENERIC_X).param(le<uint16_t>(0)).param(le<uint16_t>(158)).build()}, false, "arch_prctl(?)",
       "?"},
      // The flags as strace names them; the stack and the thread id pointers are not recorded.
      {"a fork", {clone_x(42, 101, 0x1)}, false, "clone(flags=CLONE_FILES)", "101"},
      {"a call without a layout", {record_builder(SETUID_X).param(le<int64_t>(-1)).param(le<uint32_t>(1000)).build()},
       false, "setuid(uid=1000)", "-1 EPERM (Operation not permitted)"},
  };
  for (const call_case& c : cases) {
    SCOPED_TRACE(c.what);
    const reader::decoded_event ev = decoded(c.records[0]);
    reader::decoded_event en;
    if (c.records.size() > 1) en = decoded(c.records[1]);
    reader::call_options o;
    o.stamp = reader::stamp_form::none;
    o.show_thread = false;
    o.verbose = c.verbose;
    o.native_name = syscall_name_x86_64;
    EXPECT_EQ(reader::render_call(ev, c.records.size() > 1 ? &en : nullptr, o), line(c.call, c.result));
  }
}

TEST(CallLines, NotesThreadAndTimeForms) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2027-01-03 15:27:49.606911 UTC
  const uint64_t ts = 1798990069ull * 1000000000 + 606911123;
  struct form_case {
    reader::stamp_form stamp;
    bytes record;
    std::string text;
  };
  const form_case cases[] = {
      {reader::stamp_form::tod_us, close_x(3, ts), "[pid 42] 15:27:49.606911 close(3)       = 0"},
      {reader::stamp_form::tod, close_x(3, ts), "[pid 42] 15:27:49 close(3)              = 0"},
      {reader::stamp_form::epoch_us, close_x(3, ts), "[pid 42] 1798990069.606911 close(3)     = 0"},
      {reader::stamp_form::none, procexit(2, 0), "[pid 42] +++ exited with 2 +++"},
      {reader::stamp_form::none, procexit(0, 9), "[pid 42] +++ killed by SIGKILL +++"},
      {reader::stamp_form::none,
       record_builder(SIGNALDELIVER).param(le<int64_t>(7)).param(le<int64_t>(42)).param(bytes{17}).build(),
       "[pid 42] --- SIGCHLD {si_pid=7} ---"},
  };
  for (const form_case& c : cases) {
    reader::call_options o;
    o.stamp = c.stamp;
    EXPECT_EQ(reader::render_call(decoded(c.record), nullptr, o), c.text);
  }
  // -r: since the previous line, whichever thread printed it.
  uint64_t prev = 0;
  reader::call_options o;
  o.stamp = reader::stamp_form::since_prev;
  o.show_thread = false;
  o.prev_ts = &prev;
  EXPECT_EQ(reader::render_call(decoded(close_x(3, ts, 1)), nullptr, o).substr(0, 14), "     0.000000 ");
  EXPECT_EQ(reader::render_call(decoded(close_x(3, ts + 1500000, 2)), nullptr, o).substr(0, 14), "     0.001500 ");
}

std::string print(const reader::print_options& opt, const std::vector<bytes>& records) {
  std::FILE* f = std::tmpfile();
  {
    reader::printer p(opt, {""}, f);
    for (const bytes& b : records) p.event(0, 0, decoded(b));
    EXPECT_TRUE(p.finish());
  }
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The printer holds an enter until its thread's exit: one line per call,
// whatever other threads and switches come between; an enter left without
// its exit is printed with "?" when its thread goes on, and at the end.
TEST(CallLines, ThePrinterMakesOneLinePerCall) {
  reader::print_options opt;
  opt.form = reader::line_form::calls;
  opt.stamp = reader::stamp_form::none;
  const bytes exit5 = record_builder(OPENAT_OLD_X, 1000000300, 1).param(le<int64_t>(5)).build();
  const std::string out = print(opt, {
      openat_e("/a", 0x1, 1000000000, 1),
      switch_e(1000000100, 1),
      close_x(7, 1000000200, 2),
      exit5,
      openat_e("/b", 0x1, 1000000400, 2),
      close_x(8, 1000000500, 2),
      clone_x(4, 0, 0, 1000000550),  // a child's own return: its parent's call
      openat_e("/c", 0x1, 1000000600, 3),
  });
  const std::string want = line("[pid 2] close(7)", "0") + "\n" +
                           line("[pid 1] openat(AT_FDCWD, \"/a\", O_RDONLY)", "5") + "\n" +
                           line("[pid 2] openat(AT_FDCWD, \"/b\", O_RDONLY)", "?") + "\n" +
                           line("[pid 2] close(8)", "0") + "\n" +
                           line("[pid 3] openat(AT_FDCWD, \"/c\", O_RDONLY)", "?") + "\n";
  EXPECT_EQ(out, want);
  // zerka's own form prints every record.
  opt.form = reader::line_form::records;
  const std::string records = print(opt, {openat_e("/a", 1, 1, 1), switch_e(2, 1), exit5});
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 3) << records;
}

}  // namespace
