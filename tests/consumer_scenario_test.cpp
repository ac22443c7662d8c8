// The scenario parser: what a valid file turns into, and the line and message
// of every kind of error, including the checks across lines.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "scenario/scenario.h"

namespace {

// Parses text that must be refused and returns the errors in the order the parser gives them. The
// partly filled scenario is thrown away.
std::vector<scenario::error> errors_of(const std::string& text) {
  scenario::scenario sc;
  std::vector<scenario::error> errs;
  EXPECT_FALSE(scenario::parse(text, "t.scn", &sc, &errs)) << text;
  return errs;
}

// Parses text that must be accepted. Each unexpected error becomes a test failure of its own with
// its line and message, and the scenario is returned even then, so the caller's checks still run
// on whatever was parsed.
scenario::scenario parse_ok(const std::string& text) {
  scenario::scenario sc;
  std::vector<scenario::error> errs;
  bool ok = scenario::parse(text, "t.scn", &sc, &errs);
  EXPECT_TRUE(ok) << text;
  for (const auto& e : errs) ADD_FAILURE() << scenario::format_error("t.scn", e);
  return sc;
}

// One text that uses most directives and actions once, followed by checks on the derived values:
// defaults taken from other fields, names turned into numbers, relative times made absolute, and
// repeats written out as single steps.
TEST(ScenarioParse, FullScenario) {
  auto sc = parse_ok(R"(# a comment
machine cpus=3 online=0,1 buffer=32K max_consumers=2 verbose=on
clock 1700000000.5
pidns box
task 100 exe=/bin/sh arg=sh arg=-c arg="echo \"hi\"" env=A=1 uid=1000 gid=50 euid=0
task 101 tgid=100 comm=worker
task 200 pidns=box vtid=1 ppid=100
task 300 kthread comm=kworker cgroup=memory:/sys loginuid=1000
mem 100 0x1000 string "/etc/hosts"
mem 101 0x2000 u32 1 0xffffffff
mem 100 0x3000 iovec 0x1000 11 0x2000 8
mem 100 0x5000 unmap 4K
consumer c1 syscalls=read,openat,0 tracepoints=sys_enter,sys_exit snaplen=16 dropfailed
consumer c2 task=101 cpu=1 sampling=4
at 0 cpu=1 syscall 100 openat -100 0x1000 0 0 = 3   # comment after
at +10us syscall 100 read 3 0x2000 8 = -EAGAIN
at 1ms cpu=0 repeat=3 every=2us switch 100 idle
at +1ns online 2
at +1ns fork 100 102
at +1ns cpu=2 exec 102 /bin/ls arg=ls arg=-l
at +1ns exit 102 code=3
at +1ns set c1 syscalls+=write snaplen=200 sampling=off
at +1ns read c2 max=5
at +1ns poke c1 device=0 head=99999
at +1ns close c2 device=1
)");
  EXPECT_EQ(sc.machine.cpus, 3);
  // CPU n is bit n, so online=0,1 sets bits 0 and 1 and leaves CPU 2 offline until the timeline
  // brings it up.
  EXPECT_EQ(sc.machine.online.to_ulong(), 0b011u);
  EXPECT_EQ(sc.machine.buffer_bytes, 32768u);
  // The fraction is kept in whole nanoseconds: .5 adds 500000000 to 1700000000 * 10^9.
  EXPECT_EQ(sc.clock_ns, 1700000000500000000ull);
  ASSERT_EQ(sc.tasks.size(), 5u);  // four declared and c1's own thread
  // The task gives no comm, so it is the last part of the exe path /bin/sh.
  EXPECT_EQ(sc.tasks[0].comm, "sh");
  EXPECT_EQ(sc.tasks[0].args, (std::vector<std::string>{"sh", "-c", "echo \"hi\""}));
  EXPECT_EQ(sc.tasks[0].env, (std::vector<std::string>{"A=1"}));
  EXPECT_EQ(sc.tasks[0].euid, 0u);
  // Only euid was given apart from uid; egid was not, so it follows gid=50.
  EXPECT_EQ(sc.tasks[0].egid, 50u);
  EXPECT_EQ(sc.tasks[1].tgid, 100);
  EXPECT_EQ(sc.tasks[4].comm, "zerka");
  EXPECT_EQ(sc.tasks[3].cgroups, (std::vector<std::pair<int, std::string>>{{4, "/sys"}}));
  EXPECT_EQ(sc.tasks[3].loginuid, 1000);
  // c1 names no task, so the parser made a thread for it and put it after the declared ones, at
  // index 4. c2 says task=101 and uses that task instead.
  EXPECT_EQ(sc.consumers[0].tid, sc.tasks[4].tid);
  EXPECT_EQ(sc.consumers[1].tid, 101);
  // A string is stored with its closing NUL, 10 + 1 = 11 bytes. The explicit length is needed
  // here, because a plain literal would end at the NUL.
  EXPECT_EQ(sc.memory[0].bytes, std::string("/etc/hosts\0", 11));
  // Each u32 is laid out as four little-endian bytes, so 1 becomes 01 00 00 00.
  EXPECT_EQ(sc.memory[1].bytes, std::string("\1\0\0\0\xff\xff\xff\xff", 8));
  // Two entries of a base address and a length, 8 bytes each: 2 * 16 = 32.
  EXPECT_EQ(sc.memory[2].bytes.size(), 32u);
  EXPECT_EQ(sc.memory[3].kind, scenario::mem_kind::unmap);
  const auto& s0 = sc.consumers[0].settings;
  // Settings stay a list in the order of the line, one entry for each option, so the indexes below
  // depend on how the consumer line is written.
  ASSERT_EQ(s0.size(), 4u);
  // A list may mix names and numbers: read is 63, openat is 56, and 0 is taken as it stands.
  EXPECT_TRUE(s0[0].syscalls.test(63) && s0[0].syscalls.test(56) && s0[0].syscalls.test(0));
  EXPECT_EQ(s0[0].syscalls.count(), 3u);
  EXPECT_EQ(s0[1].tracepoints, 0b11u);
  EXPECT_EQ(s0[2].value, 16u);
  EXPECT_EQ(s0[3].kind, scenario::setting::dropfailed);

  // There are eleven "at" lines, but repeat=3 turns the switch into three steps, at indexes 2 to
  // 4. The fork is therefore step 6, the exec step 7, the set step 9 and the poke step 11.
  ASSERT_EQ(sc.steps.size(), 13u);
  const auto& sys = std::get<scenario::syscall_step>(sc.steps[0].body);
  EXPECT_EQ(sc.steps[0].cpu, 1);
  EXPECT_EQ(sys.nr, 56);
  EXPECT_EQ(sys.nargs, 4);
  // Arguments are kept as raw 64-bit register values; the cast brings back the sign of -100.
  EXPECT_EQ(static_cast<int64_t>(sys.args[0]), -100);
  EXPECT_EQ(sys.ret, 3);
  // A time with + counts from the step before it: 0 + 10us = 10000 ns.
  EXPECT_EQ(sc.steps[1].t_ns, 10000u);
  // An error name after the minus sign becomes its number; EAGAIN is 11.
  EXPECT_EQ(std::get<scenario::syscall_step>(sc.steps[1].body).ret, -11);
  EXPECT_EQ(sc.steps[2].t_ns, 1000000u);
  // The third of the repeated steps: 1 ms + 2 * 2 us = 1004000 ns. The next + time counts from
  // this last repetition, not from the first.
  EXPECT_EQ(sc.steps[4].t_ns, 1004000u);
  // The word idle stands for thread id 0.
  EXPECT_EQ(std::get<scenario::switch_step>(sc.steps[4].body).next, 0);
  const auto& fk = std::get<scenario::fork_step>(sc.steps[6].body);
  EXPECT_EQ(fk.child.tid, 102);
  // Neither "thread" nor flags= was given, so the child leads a thread group of its own.
  EXPECT_EQ(fk.child.tgid, 102);
  EXPECT_EQ(fk.child.ppid, 100);
  EXPECT_EQ(fk.child.comm, "sh");  // the parent's, as everything else
  EXPECT_EQ(fk.child.uid, 1000u);
  const auto& ex = std::get<scenario::exec_step>(sc.steps[7].body);
  EXPECT_EQ(ex.comm, "ls");
  EXPECT_EQ(ex.env, (std::vector<std::string>{"A=1"}));  // kept from the parent
  const auto& st = std::get<scenario::set_step>(sc.steps[9].body);
  ASSERT_EQ(st.settings.size(), 3u);
  EXPECT_EQ(st.settings[0].kind, scenario::setting::syscalls_add);
  // sampling=off is stored as 0, a value that no valid ratio has, as ratios start at 1.
  EXPECT_EQ(st.settings[2].value, 0u);
  EXPECT_EQ(std::get<scenario::poke_step>(sc.steps[11].body).head, 99999u);
}

// Checks which parts of a task a fork copies, which it resets and which the clone flags decide.
// The tasks differ in just these points: 101 is a thread of 100, and 200 lives in one pid
// namespace while its children go to another.
TEST(ScenarioParse, AForkedChildIsItsParentsCopyAsTheFlagsMakeIt) {
  auto sc = parse_ok(R"(consumer c
pidns box
pidns jail
userns cont uid=0:100000:65536 gid=0:100000:65536
task 100 exe=/bin/sh uid=100000 userns=cont cap_effective=0x3 tty=3 tty_major=4 nofile=64:128 subreaper maj_flt=7
task 101 tgid=100
task 200 pidns=box vtid=5 pidns_children=jail
at 0 fork 100 102
at 1ns fork 101 103 flags=PARENT|SIGCHLD
at 2ns fork 100 104 flags=NEWPID|SIGCHLD
at 3ns fork 200 201
at 4ns fork 200 202 thread
at 5ns exec 101 /bin/x
at 6ns exit 102
at 7ns syscall 100 wait4 -1 0 0 0 = 102
)");
  // Returns a copy of the fork at that step. The index must be that of a fork line, 0 to 4 here,
  // or std::get throws.
  auto child = [&](size_t step) { return std::get<scenario::fork_step>(sc.steps[step].body); };
  const scenario::task_def c102 = child(0).child;
  EXPECT_EQ(c102.ppid, 100);
  // Ids are kept as seen from outside the user namespace: the map 0:100000:65536 makes 100000 the
  // namespace's own id 0, and the child has the outer number as well.
  EXPECT_EQ(c102.uid, 100000u);
  EXPECT_EQ(c102.userns, "cont");
  EXPECT_EQ(c102.cap_effective, 0x3u);
  EXPECT_EQ(c102.tty, 3);
  EXPECT_EQ(c102.tty_major, 4);
  EXPECT_EQ(c102.nofile_cur, 64u);
  EXPECT_FALSE(c102.subreaper) << "not inherited";
  EXPECT_EQ(c102.maj_flt, 0u) << "a child's fault counters start at 0";
  // The low byte 0x11 is SIGCHLD, sent to the parent at exit. The rest is CLONE_CHILD_SETTID
  // (0x1000000) and CLONE_CHILD_CLEARTID (0x200000).
  EXPECT_EQ(child(0).flags, 0x1200011u) << "fork()'s flags";
  // The caller is thread 101 of process 100. Without the flag the parent would be 100; with it,
  // the child gets the parent of process 100, which is 1.
  EXPECT_EQ(child(1).child.ppid, 1) << "CLONE_PARENT: the caller's parent";
  // No pidns line names this namespace, so the parser makes up a name that starts with #.
  EXPECT_EQ(child(2).child.pidns.substr(0, 1), "#") << "a namespace of its own";
  EXPECT_EQ(child(3).child.pidns, "jail") << "the parent's namespace for children";
  EXPECT_EQ(child(4).child.pidns, "box") << "a thread stays in the parent's";
  // 0xf00 is VM, FS, FILES and SIGHAND. 0x3d0000 is THREAD, SYSVSEM, SETTLS, PARENT_SETTID and
  // CHILD_CLEARTID. The low byte is 0, since a thread sends no exit signal.
  EXPECT_EQ(child(4).flags, 0x3d0f00u) << "pthread_create()'s flags";
  // An exec from a thread other than the leader ends the rest of the group and takes over the
  // leader's id, so 101 goes on as 100. The last line of the text relies on that: task 100 can
  // still make a call and reap 102, its child, which exited one nanosecond earlier.
  EXPECT_EQ(std::get<scenario::exec_step>(sc.steps[5].body).tid_after, 100);
}

// One refused scenario and the first error it must give. Rows about other faults still have a
// consumer line, since a file without one is an error in itself.
struct error_case {
  // Names the row in the output when a check fails; the parser does not see it.
  const char* what;
  const char* text;
  int line;
  // Compared as a whole, numbers included. Some depend on state the parser keeps along the
  // timeline. In the row about a freed vtid, tasks 6 and 7 hold 1 and 2; 7 exits, yet the fork of
  // 8 gets 3 rather than the freed 2, so asking for 3 for task 9 is refused.
  const char* message;
};

// Each scenario has one fault; the rest of it is sound.
const error_case g_errors[] = {
    {"unknown directive", "consumer c\nfrobnicate 1\n", 2, "unknown directive 'frobnicate'"},
    {"unterminated string", "consumer c\ntask 100 comm=\"abc\n", 2, "unterminated string"},
    {"bad escape", "consumer c\nmem 100 0 string \"\\q\"\ntask 100\n", 2, "unknown escape \\q"},
    {"machine twice", "machine\nmachine\nconsumer c\n", 2, "machine: given twice"},
    {"machine late", "consumer c\nmachine cpus=2\n", 2, "machine: must come before tasks, consumers and the timeline"},
    {"too many cpus", "machine cpus=65\nconsumer c\n", 1, "machine cpus: 65 is out of range (1 to 64)"},
    {"buffer not power of two", "machine buffer=24K\nconsumer c\n", 1,
     "machine buffer: 24K must be a power of two from 16K to 64M"},
    {"online outside", "machine cpus=2 online=0-3\nconsumer c\n", 1, "machine online: CPU 3 is not below cpus=2"},
    {"cpu0 offline", "machine cpus=2 online=1\nconsumer c\n", 1, "machine online: CPU 0 must be online"},
    {"bad clock", "clock yesterday\nconsumer c\n", 1, "clock: 'yesterday' is not seconds since the epoch (up to 9 decimals)"},
    {"tid 1", "task 1\nconsumer c\n", 1, "task: thread id 1 is the machine's init task"},
    {"tid too big", "task 5000000\nconsumer c\n", 1, "task: 5000000 is out of range (1 to 4194304)"},
    {"task twice", "task 7\ntask 7\nconsumer c\n", 2, "task 7: declared twice"},
    {"unknown task option", "task 7 colour=red\nconsumer c\n", 1, "task: unknown option 'colour'"},
    {"comm too long", "task 7 comm=abcdefghijklmnop\nconsumer c\n", 1, "task comm: 1 to 15 characters"},
    {"tgid undeclared", "task 7 tgid=8\nconsumer c\n", 1, "task 7: tgid 8 is not a declared task"},
    {"unknown pidns", "task 7 pidns=box\nconsumer c\n", 1, "task 7: unknown pidns 'box'"},
    {"unknown controller", "task 7 cgroup=cpux:/a\nconsumer c\n", 1,
     "task cgroup: expected CONTROLLER:PATH with a controller such as cpuset, memory or pids"},
    {"relative cgroup path", "task 7 cgroup=memory:a\nconsumer c\n", 1, "task cgroup: the path must start with /"},
    {"vtid without pidns", "task 7 vtid=1\nconsumer c\n", 1, "task 7: vtid needs a pidns other than init"},
    {"mem unknown kind", "task 7\nmem 7 0x1000 float 1.5\nconsumer c\n", 2, "mem: unknown kind 'float'"},
    {"mem beyond user space", "task 7\nmem 7 0xffffffffffff string \"ab\"\nconsumer c\n", 2,
     "mem: the range does not lie below the user address limit 0x1000000000000"},
    {"mem too large", "task 7\nmem 7 0 map 2M\nconsumer c\n", 2, "mem: more than 1M bytes in one directive"},
    {"mem value too wide", "task 7\nmem 7 0 u8 256\nconsumer c\n", 2, "mem: 256 does not fit in 8 bits"},
    {"mem of a kernel thread", "task 7 kthread\nmem 7 0 u8 1\nconsumer c\n", 2,
     "mem: task 7 is a kernel thread (no user memory)"},
    {"mem of unknown task", "mem 9 0 u8 1\nconsumer c\n", 1, "mem: unknown task 9"},
    {"consumer name with a newline", "consumer \"a\\nb\"\n", 1,
     "consumer: a name of 1 to 32 letters, digits, '_', '-' or '.'"},
    {"consumer twice", "consumer c\nconsumer c\n", 2, "consumer: 'c' declared twice"},
    {"unknown syscall", "consumer c syscalls=read,frob\n", 1, "consumer syscalls: unknown system call 'frob'"},
    {"syscall number too big", "consumer c syscalls=512\n", 1,
     "consumer syscalls: system call number 512 is out of range (0 to 511)"},
    {"unknown tracepoint", "consumer c tracepoints=sys_exit,sys_bogus\n", 1,
     "consumer tracepoints: unknown tracepoint 'sys_bogus'"},
    {"snaplen too big", "consumer c snaplen=65001\n", 1, "consumer snaplen: 65001 is out of range (0 to 65000)"},
    {"bad ratio", "consumer c sampling=3\n", 1, "consumer sampling: '3' is not off or a ratio 1, 2, 4, ..., 128"},
    {"consumer of unknown task", "consumer c task=55\n", 1, "consumer c: unknown task 55"},
    {"consumer on offline cpu", "machine cpus=2 online=0\nconsumer c cpu=1\n", 2, "consumer c: CPU 1 is offline"},
    {"no consumer", "task 7\n", 0, "no consumer: nothing would be captured"},
    {"bad time", "consumer c\ntask 7\nat soon syscall 7 read = 0\n", 3,
     "at: 'soon' is not a time (like 1.5s, 250ms, 10us, 7ns, or +10us after the previous step)"},
    {"time backwards", "consumer c\ntask 7\nat 2ms syscall 7 read = 0\nat 1ms syscall 7 read = 0\n", 4,
     "at: time goes backwards (the previous step is later)"},
    {"unknown action", "consumer c\nat 0 dance\n", 2, "at: unknown action 'dance'"},
    {"cpu out of range", "machine cpus=2\nconsumer c\ntask 7\nat 0 cpu=2 syscall 7 read = 0\n", 4,
     "at cpu: 2 is out of range (0 to 1)"},
    {"cpu offline at step", "machine cpus=2 online=0\nconsumer c\ntask 7\nat 0 cpu=1 syscall 7 read = 0\n", 4,
     "CPU 1 is offline at this time"},
    {"missing result", "consumer c\ntask 7\nat 0 syscall 7 read 3 0 0\n", 3, "syscall: missing '= RESULT'"},
    {"bad result", "consumer c\ntask 7\nat 0 syscall 7 read = -EWHAT\n", 3,
     "syscall: '-EWHAT' is not a result (a number or -ENAME)"},
    {"seven arguments", "consumer c\ntask 7\nat 0 syscall 7 read 1 2 3 4 5 6 7 = 0\n", 3, "syscall: more than 6 arguments"},
    {"syscall option", "consumer c\ntask 7\nat 0 syscall 7 read 3 0 0 fd=3 = 0\n", 3, "syscall: unexpected option 'fd'"},
    {"two results", "consumer c\ntask 7\nat 0 syscall 7 read = 0 1\n", 3, "syscall: expected one result after '='"},
    {"option for a result", "consumer c\ntask 7\nat 0 syscall 7 pipe2 0 0 = ino=5\n", 3,
     "syscall: expected one result after '='"},
    {"pipe inode of another call", "consumer c\ntask 7\nat 0 syscall 7 dup 3 = 4 ino=5\n", 3,
     "syscall: ino= names the inode of the pipe a pipe2 makes"},
    {"pipe inode of a failed call", "consumer c\ntask 7\nat 0 sysexit 7 pipe2 0 0 = -EMFILE ino=5\n", 3,
     "sysexit: ino= on a pipe2 that fails, which makes no pipe"},
    {"pipe inode at the entry", "consumer c\ntask 7\nat 0 sysenter 7 pipe2 0 0 ino=5\n", 3,
     "sysenter: ino= goes with the return, where the pipe is made"},
    {"pipe inode 0", "consumer c\ntask 7\nat 0 syscall 7 pipe2 0 0 = 0 ino=0\n", 3,
     "syscall ino: 0 is out of range (1 to 9223372036854775807)"},
    {"pid namespace of another call", "consumer c\ntask 7\nat 0 syscall 7 unshare 0x20000000 = 0 pidns_of=1\n", 3,
     "syscall: pidns_of= names the pid namespace a setns enters"},
    {"pid namespace of a failed setns", "consumer c\ntask 7\nat 0 syscall 7 setns 3 0 = -EPERM pidns_of=1\n", 3,
     "syscall: pidns_of= on a setns that fails, which enters nothing"},
    {"pid namespace at the entry", "consumer c\ntask 7\nat 0 sysenter 7 setns 3 0 pidns_of=1\n", 3,
     "sysenter: pidns_of= goes with the return, where the namespace is entered"},
    {"pid namespace of a network setns", "consumer c\ntask 7\nat 0 syscall 7 setns 3 0x40000000 = 0 pidns_of=1\n", 3,
     "syscall: pidns_of= needs nstype 0 or one with CLONE_NEWPID (0x20000000)"},
    {"pid namespace of an exited task", "consumer c\ntask 7\ntask 8\nat 0 exit 8\nat 1ns syscall 7 setns 3 0 = 0 pidns_of=8\n", 5,
     "setns pidns_of: task 8 has exited"},
    {"pid namespace above the caller's", "consumer c\npidns box\ntask 7 pidns=box\nat 0 syscall 7 setns 3 0 = 0 pidns_of=1\n", 4,
     "setns: task 1's pid namespace is not task 7's or one below it (the kernel fails it with -EINVAL)"},
    {"pid namespace beside the caller's", "consumer c\npidns a\npidns b\ntask 7 pidns=a\ntask 8 pidns=b\n"
     "at 0 syscall 7 setns 3 0 = 0 pidns_of=8\n", 6,
     "setns: task 8's pid namespace is not task 7's or one below it (the kernel fails it with -EINVAL)"},
    {"second pid namespace for children", "consumer c\ntask 7\nat 0 syscall 7 unshare 0x20000000 = 0\n"
     "at 1ns syscall 7 unshare 0x20000000 = 0\n", 4,
     "unshare: task 7's children already go to another pid namespace (the kernel fails it with -EINVAL)"},
    {"vtid in the pid namespace entered", "consumer c\npidns box\ntask 6 pidns=box vtid=1\ntask 7\n"
     "at 0 syscall 7 setns 3 0 = 0 pidns_of=6\nat 1ns fork 7 8 vtid=1\n", 6,
     "task 8: vtid 1 is held by another task in pidns 'box'"},
    {"pid namespace of init", "consumer c\nat 0 syscall 1 unshare 0x20000000 = 0\n", 2,
     "unshare: the init task keeps its pid namespace"},
    {"syscall number out of range", "consumer c\ntask 7\nat 0 syscall 7 5000 = 0\n", 3,
     "syscall: system call number 5000 is out of range (0 to 4095)"},
    {"syscall of unknown task", "consumer c\nat 0 syscall 8 read = 0\n", 2, "syscall: unknown task 8"},
    {"syscall after exit", "consumer c\ntask 7\nat 0 exit 7\nat 1ns syscall 7 read = 0\n", 4,
     "syscall: task 7 has exited"},
    {"switch to self", "consumer c\ntask 7\nat 0 switch 7 7\n", 3, "switch: the previous and the next task are the same"},
    {"unknown signal", "consumer c\ntask 7\nat 0 signal 7 SIGFOO\n", 3, "signal: unknown signal 'SIGFOO'"},
    {"fork to used tid", "consumer c\ntask 7\ntask 8\nat 0 fork 7 8\n", 4, "fork: thread id 8 is already in use"},
    {"exit of consumer thread", "task 7\nconsumer c task=7\nat 0 exit 7\n", 3, "exit: task 7 is consumer c's thread"},
    {"exec of init", "consumer c\nat 0 exec 1 /bin/sh\n", 2, "exec: the init task keeps its program"},
    {"online twice", "consumer c\nat 0 online 1\n", 2, "online: CPU 1 is already online"},
    {"unknown consumer", "consumer c\nat 0 read d\n", 2, "read: unknown consumer 'd'"},
    {"poke without field", "consumer c\nat 0 poke c device=0\n", 2, "poke: expected head=N or tail=N"},
    {"cpu on consumer action", "consumer c\nat 0 cpu=1 read c\n", 2, "read: takes no cpu="},
    {"repeat fork", "consumer c\ntask 7\nat 0 repeat=2 fork 7 8\n", 3, "fork: cannot be repeated"},
    {"repeat too large", "consumer c\ntask 7\nat 0 repeat=250001 syscall 7 read = 0\n", 3,
     "at repeat: 250001 is out of range (1 to 250000)"},
    {"too many steps", "consumer c\ntask 7\nat 0 repeat=250000 syscall 7 read = 0\nat 1ns syscall 7 read = 0\n", 4,
     "at: more than 250000 timeline steps"},
    {"repeat set", "consumer c\nat 0 repeat=2 set c snaplen=1\n", 2, "set: cannot be repeated"},
    {"consumer after timeline", "consumer c\nat 0 read c\nconsumer d\n", 3, "consumer: must come before the timeline"},
    // The process model.
    {"fork with arguments", "consumer c\ntask 7\nat 0 fork 7 8 arg=ls\n", 3,
     "fork: a child runs its parent's program; 'arg' changes with exec"},
    {"fork with credentials", "consumer c\ntask 7\nat 0 fork 7 8 uid=5\n", 3,
     "fork: the child is a copy of its parent; 'uid' cannot be given"},
    {"fork into a namespace", "consumer c\npidns box\ntask 7\nat 0 fork 7 8 pidns=box\n", 4,
     "fork: the child's pidns follows from the parent and the flags"},
    {"fork thread and flags", "consumer c\ntask 7\nat 0 fork 7 8 thread flags=VM\n", 3,
     "fork: 'thread' and flags= together; flags= says CLONE_THREAD"},
    {"fork unknown flag", "consumer c\ntask 7\nat 0 fork 7 8 flags=CLONE_VM|CLONE_WHAT\n", 3,
     "fork flags: 'CLONE_VM|CLONE_WHAT' is not a list of CLONE_ names and at most one signal, joined by |"},
    {"fork thread without sighand", "consumer c\ntask 7\nat 0 fork 7 8 flags=VM|THREAD\n", 3,
     "fork flags: CLONE_THREAD needs CLONE_SIGHAND"},
    {"fork sighand without vm", "consumer c\ntask 7\nat 0 fork 7 8 flags=SIGHAND|SIGCHLD\n", 3,
     "fork flags: CLONE_SIGHAND needs CLONE_VM"},
    {"fork vtid in init", "consumer c\ntask 7\nat 0 fork 7 8 vtid=3\n", 3,
     "fork: vtid needs the child in a pid namespace other than init"},
    {"kernel thread makes a thread", "consumer c\ntask 7 kthread\nat 0 fork 7 8 thread\n", 3,
     "fork: a kernel thread makes kernel threads, not threads of its own"},
    {"vtid twice", "consumer c\npidns box\ntask 7 pidns=box vtid=1\ntask 8 pidns=box vtid=1\n", 4,
     "task 8: vtid 1 is held by another task in pidns 'box'"},
    {"vtid handed out before", "consumer c\npidns box\ntask 7 pidns=box\ntask 8 pidns=box vtid=1\n", 4,
     "task 8: vtid 1 is held by another task in pidns 'box'"},
    {"vtid of a zombie", "consumer c\npidns box\ntask 6 pidns=box\ntask 7 pidns=box pidns_children=box\nat 0 exit 6\n"
     "at 1ns fork 7 9 vtid=1\n", 6, "task 9: vtid 1 is held by another task in pidns 'box'"},
    {"vtid handed out after a freed one", "consumer c\npidns box\ntask 6 pidns=box\ntask 7 tgid=6 pidns=box\nat 0 exit 7\n"
     "at 1ns fork 6 8 thread\nat 2ns fork 6 9 thread vtid=3\n", 7, "task 9: vtid 3 is held by another task in pidns 'box'"},
    {"wait for a live child", "consumer c\ntask 7\nat 0 fork 7 8\nat 1ns syscall 7 wait4 -1 0 0 0 = 8\n", 4,
     "wait4: task 8 is not a zombie (a process that exited and was not reaped)"},
    {"wait for another's child", "consumer c\ntask 6\ntask 7\nat 0 fork 7 8\nat 1ns exit 8\nat 2ns syscall 6 wait4 -1 0 0 0 = 8\n",
     6, "wait4: task 8 is not a child of task 6's process"},
    {"old id after exec", "consumer c\ntask 7\nat 0 fork 7 8 thread\nat 1ns exec 8 /bin/x\nat 2ns syscall 8 read = 0\n", 5,
     "syscall: task 8 has exited"},
    {"exec ends a consumer", "task 7\ntask 8 tgid=7\nconsumer c task=8\nat 0 exec 7 /bin/x\n", 4,
     "exec: task 8 is consumer c's thread"},
    {"core without signal", "consumer c\ntask 7\nat 0 exit 7 core\n", 3, "exit: core needs signal="},
    {"unknown userns", "consumer c\ntask 7 userns=box\n", 2, "task 7: unknown userns 'box'"},
    {"userns map", "consumer c\nuserns box uid=0:100000\n", 2,
     "userns uid: expected FIRST:LOWER:COUNT[,...] with ids below 2^32"},
    {"unknown pidns for children", "consumer c\ntask 7 pidns_children=box\n", 2, "task 7: unknown pidns 'box'"},
    {"terminal fault", "consumer c\ntask 7 tty_fault=line\n", 2, "task tty_fault: expected signal, tty or driver"},
    {"limits", "consumer c\ntask 7 nofile=10:5\n", 2, "task nofile: the soft limit is above the hard limit"},
    {"exe layer", "consumer c\ntask 7 exe=/x exe_layer=middle\n", 2, "task exe_layer: expected lower or upper"},
};

// Runs every row on its own. Only the first error is compared, so a row may lead to further
// errors, but the one it is about must come first.
TEST(ScenarioParse, EachErrorHasItsLineAndMessage) {
  for (const error_case& c : g_errors) {
    SCOPED_TRACE(c.what);
    auto errs = errors_of(c.text);
    // Guards errs[0] below. A failure here ends the whole test, so the rows after it are not run.
    ASSERT_FALSE(errs.empty());
    EXPECT_EQ(errs[0].line, c.line);
    EXPECT_EQ(errs[0].message, c.message);
  }
}

// Tricky: the refused task still forks; its child's namespace walk once
// followed made-up parents forever.
TEST(ScenarioParse, AForkFromATaskInAnUnknownNamespaceIsRefusedToo) {
  auto errs = errors_of("consumer c\ntask 100 pidns=box\nat 1ms fork 100 101\n");
  // The child copies its parent's namespace name, so it fails the same check under its own number
  // and on the line of the fork.
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(scenario::format_error("x.scn", errs[0]), "x.scn:2: task 100: unknown pidns 'box'");
  EXPECT_EQ(scenario::format_error("x.scn", errs[1]), "x.scn:3: task 101: unknown pidns 'box'");
}

// Covers the list of errors as a whole: its order, its upper limit, and how bytes that cannot be
// printed are shown in a message.
TEST(ScenarioParse, ReportsSeveralErrorsInLineOrderAndStopsAtTwenty) {
  std::string text = "consumer c\n";
  for (int i = 0; i < 30; ++i) text += "bogus\n";
  auto errs = errors_of(text);
  ASSERT_EQ(errs.size(), scenario::MAX_ERRORS);
  EXPECT_EQ(errs[0].line, 2);
  EXPECT_EQ(errs[19].line, 21);

  // Both faults can be found only once all tasks are known, as a task may be declared after the
  // line that names it. They must still come out in line order.
  errs = errors_of("task 7 tgid=9\nconsumer c task=8\n");
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].line, 1);
  EXPECT_EQ(errs[1].line, 2);
  EXPECT_EQ(scenario::format_error("x.scn", errs[1]), "x.scn:2: consumer c: unknown task 8");

  errs = errors_of("consumer c\n\xff\x01 oops\n");
  ASSERT_EQ(errs.size(), 1u);
  // Raw bytes are written as hex escapes, which keeps the output readable on a terminal. The
  // directive ends at the blank, so "oops" is not part of the name.
  EXPECT_EQ(scenario::format_error("x.scn", errs[0]), "x.scn:2: unknown directive '\\xff\\x01'");
}

TEST(ScenarioParse, RefusesNulBytesAndOversizedInput) {
  // The length is 11 + 6 + 1 + 1 = 19, counting the NUL and the last newline. Without it the
  // string would stop at the NUL and the rest would be a valid scenario.
  auto errs = errors_of(std::string("consumer c\ntask 7\0\n", 19));
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].line, 2);
  EXPECT_EQ(errs[0].message, "NUL byte in the file");

  // One byte over the limit. The size is reported for the file as a whole, and it is the only
  // error: the missing consumer is not reported as well.
  errs = errors_of(std::string(scenario::MAX_FILE_BYTES + 1, '#'));
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].line, 0);

  // The # and 65536 more characters make 65537 bytes. The limit counts the whole line, so a
  // comment can exceed it too.
  errs = errors_of("consumer c\n#" + std::string(scenario::MAX_LINE_BYTES, 'x') + "\n");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].message, "line longer than 65536 bytes");
}

TEST(ScenarioParse, MemoryTotalIsBounded) {
  std::string text = "consumer c\ntask 7\n";
  for (int i = 0; i < 65; ++i) text += "mem 7 " + std::to_string(i * (1 << 20)) + " fill 1M\n";
  auto errs = errors_of(text);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].line, 67);
  EXPECT_EQ(errs[0].message, "mem: more than 64M bytes in all mem directives");
}

TEST(ScenarioNames, SyscallsTracepointsSignals) {
  // These are the numbers of the generic table that arm64 uses, not those of x86-64, where read is
  // 0. Digits are taken as a number without looking up a name.
  EXPECT_EQ(scenario::syscall_number("openat"), 56);
  EXPECT_EQ(scenario::syscall_number("read"), 63);
  EXPECT_EQ(scenario::syscall_number("clone"), 220);
  EXPECT_EQ(scenario::syscall_number("172"), 172);
  // Unknown names give -1, because 0 is a valid system call number.
  EXPECT_EQ(scenario::syscall_number("nosuch"), -1);
  // The result is the bit position in a tracepoint mask, so index 8 is the highest bit of the
  // 0x1ff that a consumer uses to ask for all nine.
  EXPECT_EQ(scenario::tracepoint_index("sched_process_exec"), 8);
  EXPECT_EQ(scenario::tracepoint_index("page_fault_user"), 4);
  EXPECT_EQ(scenario::signal_number("SIGKILL"), 9);
  // The SIG prefix may be left out. Signals run from 1 to 64, which leaves 0 free to mean unknown
  // or out of range, unlike the -1 for system calls.
  EXPECT_EQ(scenario::signal_number("TERM"), 15);
  EXPECT_EQ(scenario::signal_number("64"), 64);
  EXPECT_EQ(scenario::signal_number("65"), 0);
  std::bitset<512> set;
  std::string why;
  ASSERT_TRUE(scenario::parse_syscall_list("all", &set, &why));
  // "all" sets every bit of the mask, including numbers that no system call name stands for.
  EXPECT_EQ(set.count(), 512u);
}

}  // namespace
