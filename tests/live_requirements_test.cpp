// The checks zerka capture makes before it loads anything: from the facts
// of a process and kernel to the lines that name what is missing, for
// kernels this machine is not (no ring buffer, no BTF tracepoints, locked
// down), and the lockdown file's text read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "live/requirements.h"

namespace {

using live::kernel_facts;
using live::probed;

// A process and kernel with everything.
kernel_facts all_there() {
  // Fields not set here keep the defaults of kernel_facts, and those too must mean nothing is
  // wrong: the first case passes this value on unchanged and expects no lines.
  kernel_facts f;
  f.btf_path = "/sys/kernel/btf/vmlinux";
  f.lockdown = "none";
  f.ringbuf = f.tp_btf = f.syscall_tracepoints = probed::yes;
  return f;
}

// One row is a single change to a healthy machine and the lines it must cause. want and kernels
// run in parallel: the test checks the size of want only and then indexes both, so a row needs as
// many entries in kernels as in want.
struct lines_case {
  const char* name;
  // A plain function pointer, so the lambdas in the table can capture nothing.
  void (*change)(kernel_facts&);
  std::vector<std::string> want;  // the lines' starts, in order
  std::vector<std::string> kernels;  // what each names as the way out
};

const lines_case CASES[] = {
    {"nothing missing", [](kernel_facts&) {}, {}, {}},
    {"unknown probes say nothing",
     [](kernel_facts& f) { f.ringbuf = f.tp_btf = f.syscall_tracepoints = probed::unknown; f.lockdown = ""; },
     {},
     {}},
    {"no capabilities",
     [](kernel_facts& f) { f.caps_lacking = "CAP_BPF and CAP_PERFMON"; },
     {"not allowed to load BPF programs: this process lacks CAP_BPF and CAP_PERFMON"},
     {"run it as root"}},
    {"capabilities not told",
     [](kernel_facts& f) { f.caps_known = false; },
     {"cannot tell this process's capabilities"},
     {"CapEff"}},
    {"no BTF",
     [](kernel_facts& f) {
       f.btf_path = "/nonexistent";
       // The error's text is expected in the line, in parentheses after the path: ENOENT gives "No
       // such file or directory".
       f.btf_errno = ENOENT;
     },
     {"the kernel's BTF is not readable (/nonexistent: No such file or directory)"},
     {"CONFIG_DEBUG_INFO_BTF=y, Linux 5.4 or later"}},
    {"no ring buffer",
     [](kernel_facts& f) { f.ringbuf = probed::no; },
     {"the kernel has no BPF ring buffer"},
     {"Linux 5.8 or later"}},
    {"no BTF tracepoints",
     [](kernel_facts& f) { f.tp_btf = probed::no; },
     {"the kernel cannot attach BPF programs to BTF tracepoints"},
     {"Linux 5.5 or later"}},
    {"no system-call tracepoints",
     [](kernel_facts& f) { f.syscall_tracepoints = probed::no; },
     {"the kernel has no system-call tracepoints"},
     {"CONFIG_FTRACE_SYSCALLS=y"}},
    {"lockdown for confidentiality",
     [](kernel_facts& f) { f.lockdown = "confidentiality"; },
     {"the kernel is locked down for confidentiality"},
     {"lockdown=integrity or none at boot"}},
    {"lockdown for integrity lets BPF read", [](kernel_facts& f) { f.lockdown = "integrity"; }, {}, {}},
    {"refused though privileged",
     [](kernel_facts& f) {
       // With the mode unknown, the refusal cannot be put down to lockdown for certain, so the
       // expected line offers lockdown or a security module as possible causes.
       f.lockdown = "";
       f.refused_errno = EPERM;
       // Unknown probes add no lines of their own, which leaves the refusal as the one line
       // expected.
       f.ringbuf = f.tp_btf = probed::unknown;
     },
     {"the kernel refused a BPF program with EPERM although this process has the capabilities"},
     {"lockdown in confidentiality mode or a security module"}},
    // The lockdown's own line says it; a refusal it causes adds nothing.
    {"refused under lockdown",
     [](kernel_facts& f) {
       f.lockdown = "confidentiality";
       // Set together with the lockdown mode, so that two facts lead to one line; a second line
       // would fail the size check.
       f.refused_errno = EPERM;
     },
     {"the kernel is locked down for confidentiality"},
     {"lockdown=integrity"}},
    // Without the capabilities EPERM is theirs.
    {"refused without capabilities",
     [](kernel_facts& f) {
       f.caps_lacking = "CAP_BPF";
       f.refused_errno = EPERM;
     },
     {"not allowed to load BPF programs: this process lacks CAP_BPF "},
     {"run it as root"}},
    {"an old kernel lacks several, each on its line",
     [](kernel_facts& f) {
       // Both probes fail, and the order is fixed: the ring buffer's line with 5.8 comes first,
       // then the tracepoints' with 5.5.
       f.ringbuf = probed::no;
       f.tp_btf = probed::no;
     },
     {"the kernel has no BPF ring buffer", "the kernel cannot attach BPF programs to BTF tracepoints"},
     {"5.8", "5.5"}},
    {"the types from another file, and the kernel without BTF of its own",
     [](kernel_facts& f) {
       f.btf_path = "/var/lib/btf/this-kernel.btf";
       // btf_errno is left alone, since the file named in btf_path can be read. The line must
       // still come, and must name both the kernel's own path and the file used instead.
       f.own_btf_errno = ENOENT;
     },
     {"the kernel has no BTF of its own (/sys/kernel/btf/vmlinux: No such file or directory); "
      "/var/lib/btf/this-kernel.btf fits the programs' types"},
     {"CONFIG_DEBUG_INFO_BTF=y"}},
    {"no capabilities and no BTF",
     [](kernel_facts& f) {
       f.caps_lacking = "CAP_PERFMON";
       // The capabilities' line comes before the BTF one. For the second line the kernels entry
       // holds the text of EACCES, not a way out.
       f.btf_errno = EACCES;
     },
     {"not allowed to load BPF programs: this process lacks CAP_PERFMON ", "the kernel's BTF is not readable"},
     {"root", "Permission denied"}},
};

TEST(LiveRequirements, EachMissingPieceIsOneLineNamingWhatHasIt) {
  for (const lines_case& c : CASES) {
    SCOPED_TRACE(c.name);
    // Fresh facts for each case, so no change carries over into the next.
    kernel_facts f = all_there();
    c.change(f);
    const std::vector<std::string> got = live::missing_lines(f);
    // Fatal, because the loop below indexes want by the lines got: one line too many would read
    // past its end.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // rfind with position 0 can match only at the start, so 0 means the line begins with the
      // wanted text and npos that it does not.
      EXPECT_EQ(got[i].rfind(c.want[i], 0), 0u) << got[i];
      EXPECT_NE(got[i].find(c.kernels[i]), std::string::npos) << got[i];
      EXPECT_EQ(got[i].find('\n'), std::string::npos) << got[i];
    }
  }
}

// Without a complete bracketed word the mode is the empty string: for empty text, for no brackets
// and for a bracket never closed. An empty mode is what the cases above use for a lockdown that is
// not known.
TEST(LiveRequirements, LockdownModeIsTheBracketedWord) {
  const struct {
    const char* text;
    const char* mode;
  } cases[] = {
      {"[none] integrity confidentiality\n", "none"},
      {"none integrity [confidentiality]\n", "confidentiality"},
      {"none [integrity] confidentiality", "integrity"},
      {"", ""},
      {"none integrity confidentiality\n", ""},
      {"none [integrity", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(live::lockdown_mode(c.text), c.mode) << c.text;
}

}  // namespace

// -p's rule, ptrace's for reading a process: the asker's real user and group
// ids must each be all three of the target's (a set-user-id program that
// kept root in one of them is not the asker's), or it has CAP_SYS_PTRACE.
TEST(LiveRequirements, APidIsReadOnlyAsPtraceWouldLetIt) {
  // Takes real, effective and saved ids, the user's three before the group's. It marks them known;
  // the cases for an unknown owner use a default process_ids instead.
  const auto ids = [](uint32_t ru, uint32_t eu, uint32_t su, uint32_t rg, uint32_t eg, uint32_t sg) {
    live::process_ids p;
    p.known = true;
    p.uid[0] = ru, p.uid[1] = eu, p.uid[2] = su;
    p.gid[0] = rg, p.gid[1] = eg, p.gid[2] = sg;
    return p;
  };
  // The last value is sys_ptrace. root_without shows that uid 0 alone gives no right to read
  // another's process.
  const live::asker user{1000, 1000, false}, tracer{1000, 1000, true}, root_without{0, 0, false};
  const struct {
    const char* name;
    live::asker a;
    live::process_ids p;
    // For example, uids 1000, 0, 0 are refused to user 1000 because the effective and saved ids
    // differ, though the real one matches.
    bool refused;
  } cases[] = {
      {"its own process", user, ids(1000, 1000, 1000, 1000, 1000, 1000), false},
      {"another user's", user, ids(1001, 1001, 1001, 1001, 1001, 1001), true},
      {"root's", user, ids(0, 0, 0, 0, 0, 0), true},
      {"its own, set-user-id root", user, ids(1000, 0, 0, 1000, 1000, 1000), true},
      {"its own, saved root", user, ids(1000, 1000, 0, 1000, 1000, 1000), true},
      {"its own, set-group-id", user, ids(1000, 1000, 1000, 1000, 50, 50), true},
      {"with CAP_SYS_PTRACE, root's", tracer, ids(0, 0, 0, 0, 0, 0), false},
      {"uid 0 without CAP_SYS_PTRACE, another's", root_without, ids(1000, 1000, 1000, 1000, 1000, 1000), true},
      {"whose it is unknown", user, live::process_ids{}, true},
      {"whose it is unknown, with CAP_SYS_PTRACE", tracer, live::process_ids{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty string means reading is allowed; otherwise it is the reason, which must carry the
    // pid given here as "-p 42: ".
    const std::string why = live::read_refusal(c.a, c.p, 42);
    EXPECT_EQ(!why.empty(), c.refused) << why;
    if (!why.empty()) {
      EXPECT_EQ(why.rfind("-p 42: ", 0), 0u) << why;
      EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    }
  }
  // This process's own ids are read as the asker's.
  const live::process_ids self = live::read_process_ids(getpid());
  // Unknown ids are refused without the capability, so going on would fail the last check for the
  // wrong reason.
  ASSERT_TRUE(self.known);
  live::asker me = live::this_asker();
  // Cleared because a test run as root may hold the capability, which lets even unknown ids pass;
  // now the comparison of ids alone must allow it.
  me.sys_ptrace = false;
  EXPECT_EQ(live::read_refusal(me, self, getpid()), "");
}
