// What live capture needs of this process and of the kernel before any of
// its programs is loaded, and the one line per missing piece that says what
// it is and which kernel or setting has it. The facts are gathered apart
// from the lines, so every case is checked without such a kernel.
#pragma once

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

}  // namespace live
