// Fillers of the calls by which a process changes or reads its identity,
// enters or leaves namespaces, signals or traces other processes, limits
// itself, and reads or writes another process's memory. Most copy their
// arguments; ptrace picks the type of its data by request and reads the
// peeked word, prctl the parameter its option names, getresuid/getresgid read
// back the ids the call stored, capset writes the sets it left.
#include <cstring>

#include "capture/fillers.h"
#include "capture/row_writer.h"
#include "fillers/files.h"
#include "fillers/memory.h"
#include "fillers/proc.h"
#include "kernel/abi.h"
#include "kernel/target.h"
#include "kernel/usermem.h"

ZERKA_TARGET_BEGIN

namespace {

uint64_t num(int64_t v) { return static_cast<uint64_t>(v); }
int64_t result(const filler_args* args) { return regs_return_value(args->sc_regs); }
uint64_t s32(uint64_t arg) { return signed_fd(arg); }
uint64_t u32(uint64_t arg) { return static_cast<uint32_t>(arg); }
uint8_t signal_of(uint64_t arg) { return static_cast<uint8_t>(arg); }

// Index of the dynamic ptrace parameter: a hexadecimal word, or a signal.
constexpr uint8_t PTRACE_IDX_UINT64 = 0;
constexpr uint8_t PTRACE_IDX_SIG = 1;

struct request_map {
  uint64_t kernel;
  uint16_t encoded;
};
// The ptrace_requests encoding of each kernel request it names.
constexpr request_map k_ptrace_requests[] = {
    {abi::PTRACE_TRACEME_, 0x1},     {abi::PTRACE_PEEKTEXT_, 0x2},     {abi::PTRACE_PEEKDATA_, 0x3},
    {abi::PTRACE_PEEKUSR_, 0x4},     {abi::PTRACE_POKETEXT_, 0x5},     {abi::PTRACE_POKEDATA_, 0x6},
    {abi::PTRACE_POKEUSR_, 0x7},     {abi::PTRACE_CONT_, 0x8},         {abi::PTRACE_KILL_, 0x9},
    {abi::PTRACE_SINGLESTEP_, 0xa},  {abi::PTRACE_ATTACH_, 0xb},       {abi::PTRACE_DETACH_, 0xc},
    {abi::PTRACE_SYSCALL_, 0xd},     {abi::PTRACE_SYSEMU_, 0x24},      {abi::PTRACE_SYSEMU_SINGLESTEP_, 0x25},
    {abi::PTRACE_SETOPTIONS_, 0xe},  {abi::PTRACE_GETEVENTMSG_, 0xf},  {abi::PTRACE_GETSIGINFO_, 0x10},
    {abi::PTRACE_SETSIGINFO_, 0x11}, {abi::PTRACE_GETREGSET_, 0x12},   {abi::PTRACE_SETREGSET_, 0x13},
    {abi::PTRACE_SEIZE_, 0x14},      {abi::PTRACE_INTERRUPT_, 0x15},   {abi::PTRACE_LISTEN_, 0x16},
    {abi::PTRACE_PEEKSIGINFO_, 0x17}, {abi::PTRACE_GETSIGMASK_, 0x18}, {abi::PTRACE_SETSIGMASK_, 0x19},
};

// The requests that resume the tracee with a signal in their data.
bool resumes_with_signal(uint64_t request) {
  return request == abi::PTRACE_CONT_ || request == abi::PTRACE_SINGLESTEP_ || request == abi::PTRACE_DETACH_ ||
         request == abi::PTRACE_SYSCALL_;
}

bool is_peek(uint64_t request) {
  return request == abi::PTRACE_PEEKTEXT_ || request == abi::PTRACE_PEEKDATA_ || request == abi::PTRACE_PEEKUSR_;
}

// kill and tkill: res, the target, the signal.
template <uint32_t Code>
int kill_row(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<Code>(args).num(num(result(args))).num(s32(a[0])).num(signal_of(a[1])).done();
}

// setresuid and setresgid: res and the three ids asked for.
template <uint32_t Code>
int setres_row(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<Code>(args).num(num(result(args))).num(u32(a[0])).num(u32(a[1])).num(u32(a[2])).done();
}

// setuid and setgid: res and the id asked for.
template <uint32_t Code>
int setid_row(filler_args* args) {
  return row_writer<Code>(args).num(num(result(args))).num(u32(args->sc_args[0])).done();
}

// process_vm_readv and process_vm_writev: res, pid, the bytes of the local
// buffers the call moved. They have no descriptor for the snapshot length.
template <uint32_t Code>
int process_vm_row(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t res = result(args);
  const auto w = row_writer<Code>(args).num(num(res)).num(s32(a[0]));
  if (res <= 0) return w.empty().done();
  return w
      .template call<1>(
          [&](filler_args* f) { return parse_readv_writev_bufs(f, a[1], a[2], res, IOV_PUSH_DATA, -1); })
      .done();
}

}  // namespace

uint16_t ptrace_request_to_scap(uint64_t request) {
  for (const request_map& m : k_ptrace_requests)
    if (m.kernel == request) return m.encoded;
  return 0;  // PTRACE_UNKNOWN
}

uint32_t pidfd_open_flags_to_scap(uint64_t flags) { return (flags & abi::PIDFD_NONBLOCK_) ? PPM_PIDFD_NONBLOCK : 0; }

int f_sys_kill_x(filler_args* args) { return kill_row<EVT_KILL_X>(args); }
int f_sys_tkill_x(filler_args* args) { return kill_row<EVT_TKILL_X>(args); }

int f_sys_tgkill_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_TGKILL_X>(args).num(num(result(args))).num(s32(a[0])).num(s32(a[1])).num(signal_of(a[2])).done();
}

int f_sys_ptrace_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t res = result(args);
  const uint64_t request = a[0];
  const auto w = row_writer<EVT_PTRACE_X>(args).num(num(res));
  const auto tail = [&](auto data) { return data.num(ptrace_request_to_scap(request)).num(s32(a[1])).done(); };
  if (res < 0) return tail(w.value(0, 0, false, PTRACE_IDX_UINT64).value(0, 0, false, PTRACE_IDX_UINT64));
  const auto addr = w.value(a[2], 0, false, PTRACE_IDX_UINT64);
  if (is_peek(request)) {
    // The kernel stored the word it read at the address in data.
    if (!addr) return addr.result();
    uint64_t word = 0;
    if (ppm_copy_from_user(&word, a[3], sizeof word) != 0) return FILL_USER_FAULT;
    return tail(addr.value(word, 0, false, PTRACE_IDX_UINT64));
  }
  if (resumes_with_signal(request)) return tail(addr.value(signal_of(a[3]), 0, false, PTRACE_IDX_SIG));
  return tail(addr.value(a[3], 0, false, PTRACE_IDX_UINT64));
}

int f_sys_setresuid_x(filler_args* args) { return setres_row<EVT_SETRESUID_X>(args); }
int f_sys_setresgid_x(filler_args* args) { return setres_row<EVT_SETRESGID_X>(args); }
int f_sys_setuid_x(filler_args* args) { return setid_row<EVT_SETUID_X>(args); }
int f_sys_setgid_x(filler_args* args) { return setid_row<EVT_SETGID_X>(args); }

// getresuid and getresgid: the real, effective and saved ids the call stored
// at its three pointers. An id that cannot be read drops the event.
int f_sys_getresuid_and_gid_x(filler_args* args) {
  uint32_t ids[3];
  for (int k = 0; k < 3; ++k)
    if (ppm_copy_from_user(&ids[k], args->sc_args[k], sizeof ids[k]) != 0) return FILL_USER_FAULT;
  return for_row<EVT_GETRESUID_X, EVT_GETRESGID_X>(args, [&](auto w) {
    return w.num(num(result(args))).num(ids[0]).num(ids[1]).num(ids[2]).done();
  });
}

int f_sys_setns_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_SETNS_X>(args).num(num(result(args))).num(s32(a[0])).num(clone_flags_to_scap(a[1])).done();
}

int f_sys_unshare_x(filler_args* args) {
  return row_writer<EVT_UNSHARE_X>(args).num(num(result(args))).num(clone_flags_to_scap(args->sc_args[0])).done();
}

int f_sys_setpgid_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_SETPGID_X>(args).num(num(result(args))).num(s32(a[0])).num(s32(a[1])).done();
}

int f_sys_seccomp_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_SECCOMP_X>(args).num(num(result(args))).num(u32(a[0])).num(a[1]).done();
}

int f_sys_capset_x(filler_args* args) {
  const cap_sets caps = ppm_get_cap_sets();
  return row_writer<EVT_CAPSET_X>(args)
      .num(num(result(args)))
      .num(caps.inheritable)
      .num(caps.permitted)
      .num(caps.effective)
      .done();
}

int f_sys_prctl_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const uint64_t option = u32(a[0]);
  const auto w = row_writer<EVT_PRCTL_X>(args).num(s32(static_cast<uint64_t>(result(args)))).num(option);
  if (option == abi::PR_SET_NAME_ || option == abi::PR_GET_NAME_)
    return w.value(a[1], 0, true).num(0).done();
  if (option == abi::PR_GET_CHILD_SUBREAPER_) {
    int32_t flag = 0;
    if (ppm_copy_from_user(&flag, a[1], sizeof flag) != 0) flag = 0;
    return w.empty().num(num(flag)).done();
  }
  return w.empty().num(a[1]).done();
}

int f_sys_pidfd_getfd_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_PIDFD_GETFD_X>(args).num(num(result(args))).num(s32(a[0])).num(s32(a[1])).num(a[2]).done();
}

int f_sys_pidfd_open_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_PIDFD_OPEN_X>(args)
      .num(num(result(args)))
      .num(s32(a[0]))
      .num(pidfd_open_flags_to_scap(a[1]))
      .done();
}

int f_sys_process_vm_readv_x(filler_args* args) { return process_vm_row<EVT_PROCESS_VM_READV_X>(args); }
int f_sys_process_vm_writev_x(filler_args* args) { return process_vm_row<EVT_PROCESS_VM_WRITEV_X>(args); }

ZERKA_TARGET_END
