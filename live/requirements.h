// What live capture needs of this process and of the kernel before any of
// its programs is loaded, and the one line per missing piece that says what
// it is and which kernel or setting has it. The facts are gathered apart
// from the lines, so every case is checked without such a kernel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace live {

enum class probed { yes, no, unknown };

struct kernel_facts {
  bool caps_known = true;  // /proc/self/status told the capabilities
  std::string caps_lacking; // "CAP_BPF", "CAP_PERFMON", both with " and ", or empty
  std::string btf_path;     // where the kernel's BTF is read from
  int btf_errno = 0;        // why it could not be opened, or 0
  // With another file named, why the kernel's own BTF could not be opened
  // (BTF tracepoints are found in it whatever file the types come from), or 0.
  int own_btf_errno = 0;
  std::string lockdown;     // the kernel's lockdown mode, empty when not told
  probed ringbuf = probed::unknown;  // BPF_MAP_TYPE_RINGBUF
  probed tp_btf = probed::unknown;   // tracing programs at BTF tracepoints
  probed syscall_tracepoints = probed::unknown;  // sys_enter/sys_exit in the BTF
  int refused_errno = 0;    // a probe's load was refused with this (EPERM: not let)
};

// One line per missing piece, in the order they are looked at; empty when
// nothing is missing or unknown pieces are all that is left.
std::vector<std::string> missing_lines(const kernel_facts& f);

// The selected mode of /sys/kernel/security/lockdown's text
// ("none integrity [confidentiality]"), or empty.
std::string lockdown_mode(std::string_view text);

// The facts that need no BPF call: capabilities, the BTF file, lockdown.
kernel_facts read_process_facts(const std::string& btf_path);

// Whose a process is, for the question whether another may read it: the
// real, effective and saved user and group ids (/proc/PID/status).
struct process_ids {
  bool known = false;
  uint32_t uid[3] = {}, gid[3] = {};
};
process_ids read_process_ids(int pid);

// Who asks: its real ids and whether CAP_SYS_PTRACE is in its effective set.
struct asker {
  uint32_t uid = 0, gid = 0;
  bool sys_ptrace = false;
};
asker this_asker();

// Why `asker` may not read process `pid` as ptrace would let it
// (PTRACE_MODE_READ_REALCREDS: the asker's real user and group ids are
// each of the target's, or it has CAP_SYS_PTRACE), or empty. A capture of a
// process reads its memory and arguments whatever its owner: CAP_BPF and
// CAP_PERFMON alone would reach any user's.
std::string read_refusal(const asker& a, const process_ids& p, int pid);

}  // namespace live
