// The facts live capture needs, read from /proc and the kernel's files
// (capabilities, the BTF file, the lockdown mode), the lines naming what is
// missing, and -p's check that this user could trace the process.
#include "live/requirements.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace live {

// Returns the text between the first '[' and the next ']'. For "none [integrity] confidentiality"
// the brackets sit at 5 and 15, so nine characters from 6 give "integrity". Text without such a
// pair, including empty text, gives an empty string.
std::string lockdown_mode(std::string_view text) {
  const size_t open = text.find('[');
  if (open == std::string_view::npos) return {};
  // Searching from open keeps close past it, so the length below cannot wrap around.
  const size_t close = text.find(']', open);
  if (close == std::string_view::npos) return {};
  return std::string(text.substr(open + 1, close - open - 1));
}

constexpr const char* KERNEL_BTF = "/sys/kernel/btf/vmlinux";

// Fills only what files can tell. The probe results and refused_errno keep their defaults, for
// which missing_lines prints nothing.
kernel_facts read_process_facts(const std::string& btf_path) {
  kernel_facts f;
  uint64_t eff = 0;
  // The field defaults to true, so it is cleared first: if the file cannot be opened or has no
  // CapEff line, the capabilities count as unknown rather than lacking.
  f.caps_known = false;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("CapEff:", 0) == 0) {
      // Seven characters skip "CapEff:"; strtoull passes over the tab and reads the hexadecimal
      // mask.
      eff = std::strtoull(line.c_str() + 7, nullptr, 16);
      f.caps_known = true;
    }
  auto has = [&](int cap) { return (eff >> cap) & 1; };
  // CAP_SYS_ADMIN alone is enough, otherwise both others are needed. The last branch is reached
  // only with CAP_BPF held, so CAP_PERFMON must be the one lacking: a mask with only bit 39
  // (CAP_BPF) set gives "CAP_PERFMON".
  if (f.caps_known && !has(CAP_SYS_ADMIN) && !(has(CAP_BPF) && has(CAP_PERFMON)))
    f.caps_lacking = !has(CAP_BPF) && !has(CAP_PERFMON) ? "CAP_BPF and CAP_PERFMON"
                     : !has(CAP_BPF)                    ? "CAP_BPF"
                                                        : "CAP_PERFMON";
  f.btf_path = btf_path;
  // Opening is the whole test; nothing is read. The errno is stored at once, before another call
  // can change it.
  const int fd = open(btf_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    f.btf_errno = errno;
  else
    close(fd);
  // For the kernel's own path the open above has already answered, and own_btf_errno stays 0 so
  // that one failure does not yield two lines.
  if (btf_path != KERNEL_BTF) {
    const int own = open(KERNEL_BTF, O_RDONLY | O_CLOEXEC);
    if (own < 0)
      f.own_btf_errno = errno;
    else
      close(own);
  }
  // Only where securityfs is mounted; otherwise a refusal tells it.
  std::ifstream lock("/sys/kernel/security/lockdown");
  std::stringstream text;
  // If the file could not be opened, nothing is copied and the mode comes out empty, which reads
  // as not told.
  text << lock.rdbuf();
  f.lockdown = lockdown_mode(text.str());
  return f;
}

// The checks are independent, so one call can return several lines.
std::vector<std::string> missing_lines(const kernel_facts& f) {
  std::vector<std::string> out;
  if (!f.caps_known)
    out.push_back("cannot tell this process's capabilities (/proc/self/status has no CapEff line)");
  else if (!f.caps_lacking.empty())
    out.push_back("not allowed to load BPF programs: this process lacks " + f.caps_lacking +
                  " (CAP_SYS_ADMIN stands for both); run it as root");
  if (f.btf_errno)
    out.push_back("the kernel's BTF is not readable (" + f.btf_path + ": " + std::strerror(f.btf_errno) +
                  "); the programs need a kernel built with BTF type information "
                  "(CONFIG_DEBUG_INFO_BTF=y, Linux 5.4 or later)");
  if (f.own_btf_errno)
    out.push_back(std::string("the kernel has no BTF of its own (") + KERNEL_BTF + ": " +
                  std::strerror(f.own_btf_errno) + "); " + f.btf_path +
                  " fits the programs' types, but the kernel finds BTF tracepoints in its own "
                  "(CONFIG_DEBUG_INFO_BTF=y, Linux 5.4 or later)");
  // Lockdown lowers only at boot: confidentiality takes the reads of kernel
  // memory away from every BPF program.
  const bool locked = f.lockdown == "confidentiality";
  if (locked)
    out.push_back("the kernel is locked down for confidentiality (/sys/kernel/security/lockdown), which refuses "
                  "BPF programs that read kernel memory; it needs lockdown=integrity or none at boot "
                  "(Secure Boot may set it)");
  // EPERM gets this line only when nothing above explains it: known, sufficient capabilities and
  // no confidentiality lockdown. Other errno values add no line here.
  if (f.refused_errno == EPERM && !locked && f.caps_known && f.caps_lacking.empty())
    out.push_back("the kernel refused a BPF program with EPERM although this process has the capabilities: "
                  "a lockdown in confidentiality mode or a security module forbids BPF here");
  if (f.ringbuf == probed::no)
    out.push_back("the kernel has no BPF ring buffer (BPF_MAP_TYPE_RINGBUF), which the programs write their "
                  "records to; it needs Linux 5.8 or later");
  if (f.tp_btf == probed::no)
    out.push_back("the kernel cannot attach BPF programs to BTF tracepoints (tp_btf, BPF_PROG_TYPE_TRACING); "
                  "it needs Linux 5.5 or later");
  if (f.syscall_tracepoints == probed::no)
    out.push_back("the kernel has no system-call tracepoints (no btf_trace_sys_enter in its BTF); it needs "
                  "CONFIG_FTRACE_SYSCALLS=y");
  return out;
}

// A process that has gone leaves the stream unopened, so known stays false and the ids stay 0;
// check known before using them.
process_ids read_process_ids(int pid) {
  process_ids p;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  int found = 0;
  for (std::string line; std::getline(status, line);) {
    const bool u = line.rfind("Uid:", 0) == 0, g = line.rfind("Gid:", 0) == 0;
    if (!u && !g) continue;
    uint32_t* ids = u ? p.uid : p.gid;
    // Both prefixes are four characters long. The first three numbers are the real, effective and
    // saved ids; the fourth, the filesystem id, is left unread.
    std::istringstream in(line.substr(4));
    unsigned long v[3];
    if (in >> v[0] >> v[1] >> v[2]) {
      for (int i = 0; i < 3; ++i) ids[i] = static_cast<uint32_t>(v[i]);
      ++found;
    }
  }
  // Both the Uid and the Gid line must have parsed in full.
  p.known = found == 2;
  return p;
}

// Without a CapEff line sys_ptrace stays false, so read_refusal falls back to comparing ids.
asker this_asker() {
  asker a;
  a.uid = getuid();
  a.gid = getgid();
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("CapEff:", 0) == 0) a.sys_ptrace = (std::strtoull(line.c_str() + 7, nullptr, 16) >> CAP_SYS_PTRACE) & 1;
  return a;
}

// The capability is tested first because it makes the ids irrelevant; after that, unknown ids
// refuse rather than allow.
std::string read_refusal(const asker& a, const process_ids& p, int pid) {
  const std::string who = "-p " + std::to_string(pid);
  if (a.sys_ptrace) return {};
  if (!p.known) return who + ": cannot tell whose process it is (/proc/" + std::to_string(pid) + "/status)";
  bool own = true;
  // All six ids must match. An asker with uid 1000 is refused a set-user-ID program with uids 1000
  // 0 0, although the real uid is its own.
  for (int i = 0; i < 3; ++i) own = own && p.uid[i] == a.uid && p.gid[i] == a.gid;
  if (own) return {};
  return who + ": a process of user " + std::to_string(p.uid[0]) + " (uids " + std::to_string(p.uid[0]) + " " +
         std::to_string(p.uid[1]) + " " + std::to_string(p.uid[2]) + ", gids " + std::to_string(p.gid[0]) + " " +
         std::to_string(p.gid[1]) + " " + std::to_string(p.gid[2]) + "), which user " + std::to_string(a.uid) +
         " could not trace without CAP_SYS_PTRACE; --force captures it anyway";
}

}  // namespace live
