// Fillers of the calls that read or change resource limits and that map,
// unmap, protect or lock memory. The calls that change the address space add
// the caller's memory figures after the call; the limit calls read the
// struct rlimit the call was given or has just filled in.
#include "fillers/memory.h"

#include "capture/fillers.h"
#include "capture/hot_fillers.h"
#include "capture/row_writer.h"
#include "fillers/files.h"
#include "fillers/proc.h"
#include "kernel/abi.h"
#include "kernel/proc.h"
#include "kernel/target.h"
#include "kernel/usermem.h"

ZERKA_TARGET_BEGIN

uint8_t rlimit_resource_to_scap(uint64_t resource) {
  const uint32_t r = static_cast<uint32_t>(resource);
  return r < abi::RLIM_NLIMITS_ ? static_cast<uint8_t>(r) : PPM_RLIMIT_UNKNOWN;
}

uint32_t prot_flags_to_scap(uint64_t prot) {
  uint32_t r = static_cast<uint32_t>(prot & (abi::PROT_READ_ | abi::PROT_WRITE_ | abi::PROT_EXEC_ | abi::PROT_SEM_));
  if (prot & abi::PROT_GROWSDOWN_) r |= PPM_PROT_GROWSDOWN;
  if (prot & abi::PROT_GROWSUP_) r |= PPM_PROT_GROWSUP;
  return r;
}

namespace {

struct flag_map {
  uint64_t kernel;
  uint32_t encoded;
};
// The mmap_flags encoding of each kernel mapping flag it carries; the two low
// bits (shared, private) are copied as they stand.
constexpr flag_map k_mmap_flags[] = {
    {abi::MAP_FIXED_, 0x4},          {abi::MAP_ANONYMOUS_, 0x8},   {abi::MAP_GROWSDOWN_, 0x200},
    {abi::MAP_DENYWRITE_, 0x400},    {abi::MAP_EXECUTABLE_, 0x800}, {abi::MAP_LOCKED_, 0x4000},
    {abi::MAP_NORESERVE_, 0x40},     {abi::MAP_POPULATE_, 0x80},   {abi::MAP_NONBLOCK_, 0x100},
};

}  // namespace

uint32_t mmap_flags_to_scap(uint64_t flags) {
  uint32_t r = static_cast<uint32_t>(flags & (abi::MAP_SHARED_ | abi::MAP_PRIVATE_));
  for (const flag_map& m : k_mmap_flags)
    if (flags & m.kernel) r |= m.encoded;
  return r;
}

namespace {

uint64_t num(int64_t v) { return static_cast<uint64_t>(v); }
int64_t result(const filler_args* args) { return regs_return_value(args->sc_regs); }

// The limits the kernel stored at addr after a successful call; 0 and 0 when
// they cannot be read, -1 and -1 when the call failed.
abi::rlimit64 stored_rlimit(int64_t res, uint64_t addr) {
  abi::rlimit64 l{~0ull, ~0ull};
  if (res != 0) return l;
  if (ppm_copy_from_user(&l, addr, sizeof l) != 0) l = abi::rlimit64{0, 0};
  return l;
}

// The limits the call was given at addr: what could be read of them, 0 for
// the rest (and for a null address).
abi::rlimit64 given_rlimit(uint64_t addr) {
  abi::rlimit64 l{0, 0};
  if (addr) (void)ppm_copy_from_user(&l, addr, sizeof l);
  return l;
}

// mmap and mmap2: the same parameters, the last one under another name.
template <uint32_t Code>
int mmap_row(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const mm_figures mem = ppm_get_mm_figures(task_mm(get_current()));
  return row_writer<Code>(args)
      .num(num(result(args)))
      .num(mem.vm_size)
      .num(mem.vm_rss)
      .num(mem.vm_swap)
      .num(a[0])
      .num(a[1])
      .num(prot_flags_to_scap(a[2]))
      .num(mmap_flags_to_scap(a[3]))
      .num(signed_fd(a[4]))
      .num(a[5])
      .done();
}

// mlock and munlock: res, addr, len.
template <uint32_t Code>
int mlock_row(filler_args* args) {
  return row_writer<Code>(args).num(num(result(args))).num(args->sc_args[0]).num(args->sc_args[1]).done();
}

}  // namespace

int f_sys_getrlimit_x(filler_args* args) {
  const int64_t res = result(args);
  const abi::rlimit64 l = stored_rlimit(res, args->sc_args[1]);
  return row_writer<EVT_GETRLIMIT_X>(args)
      .num(num(res))
      .num(l.rlim_cur)
      .num(l.rlim_max)
      .num(rlimit_resource_to_scap(args->sc_args[0]))
      .done();
}

int f_sys_setrlimit_x(filler_args* args) {
  const abi::rlimit64 l = given_rlimit(args->sc_args[1]);
  return row_writer<EVT_SETRLIMIT_X>(args)
      .num(num(result(args)))
      .num(l.rlim_cur)
      .num(l.rlim_max)
      .num(rlimit_resource_to_scap(args->sc_args[0]))
      .done();
}

int f_sys_prlimit_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t res = result(args);
  const abi::rlimit64 given = given_rlimit(a[2]);
  const abi::rlimit64 old = stored_rlimit(res, a[3]);
  return row_writer<EVT_PRLIMIT_X>(args)
      .num(num(res))
      .num(given.rlim_cur)
      .num(given.rlim_max)
      .num(old.rlim_cur)
      .num(old.rlim_max)
      .num(signed_fd(a[0]))
      .num(rlimit_resource_to_scap(a[1]))
      .done();
}

int f_sys_brk_x(filler_args* args) {
  const mm_figures mem = ppm_get_mm_figures(task_mm(get_current()));
  return row_writer<EVT_BRK_X>(args)
      .num(num(result(args)))
      .num(mem.vm_size)
      .num(mem.vm_rss)
      .num(mem.vm_swap)
      .num(args->sc_args[0])
      .done();
}

int f_sys_mmap_x(filler_args* args) { return mmap_row<EVT_MMAP_X>(args); }
int f_sys_mmap2_x(filler_args* args) { return mmap_row<EVT_MMAP2_X>(args); }

int f_sys_munmap_x(filler_args* args) {
  const mm_figures mem = ppm_get_mm_figures(task_mm(get_current()));
  return row_writer<EVT_MUNMAP_X>(args)
      .num(num(result(args)))
      .num(mem.vm_size)
      .num(mem.vm_rss)
      .num(mem.vm_swap)
      .num(args->sc_args[0])
      .num(args->sc_args[1])
      .done();
}

int f_sys_mprotect_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_MPROTECT_X>(args).num(num(result(args))).num(a[0]).num(a[1]).num(prot_flags_to_scap(a[2])).done();
}

int f_sys_mlock_x(filler_args* args) { return mlock_row<EVT_MLOCK_X>(args); }
int f_sys_munlock_x(filler_args* args) { return mlock_row<EVT_MUNLOCK_X>(args); }

int f_sys_mlock2_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_MLOCK2_X>(args).num(num(result(args))).num(a[0]).num(a[1]).num(a[2] & abi::MLOCK_ONFAULT_).done();
}

int f_sys_mlockall_x(filler_args* args) {
  constexpr uint64_t k_mcl = abi::MCL_CURRENT_ | abi::MCL_FUTURE_ | abi::MCL_ONFAULT_;
  return row_writer<EVT_MLOCKALL_X>(args).num(num(result(args))).num(args->sc_args[0] & k_mcl).done();
}

int f_sys_munlockall_x(filler_args* args) { return row_writer<EVT_MUNLOCKALL_X>(args).num(num(result(args))).done(); }

ZERKA_TARGET_END
