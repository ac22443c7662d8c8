// The effects of a scenario's memory, limit, identity, tracing, prctl and
// io_uring_setup calls (see call_effects.h). Only a successful call has any.
#include "scenario/call_effects.h"

#include <cstring>
#include <string>

#include "kernel/abi.h"
#include "kernel/sim/facility_calls.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"
#include "kernel/sim/task_calls.h"
#include "kernel/sim/usermem.h"

namespace scenario {

namespace {

// The kernel's copies to and from the caller: false when a byte cannot be
// reached (nothing is mapped for the call).
bool store(task_struct* t, uint64_t addr, const void* src, size_t n) {
  // A task without an mm_space, such as a kernel thread, fails here and in load before any memory
  // is touched. Otherwise a result of 0 from the copy is what counts as success.
  return t->mm_space && t->mm_space->copy_in(addr, src, n, true) == 0;
}
bool load(task_struct* t, void* dst, uint64_t addr, size_t n) {
  return t->mm_space && t->mm_space->copy_out(dst, addr, n, true) == 0;
}

void store_rlimit(task_struct* t, uint64_t addr, const sim::rlimit_value& v) {
  const abi::rlimit64 l{v.cur, v.max};
  // The result of store is dropped here and in the other effects: the call's return value was
  // already given by the scenario, so a bad address cannot turn it into an error.
  store(t, addr, &l, sizeof l);
}
bool load_rlimit(task_struct* t, uint64_t addr, sim::rlimit_value* v) {
  abi::rlimit64 l;
  // When the read fails v is left untouched, so callers must set limits only after a true result.
  if (!load(t, &l, addr, sizeof l)) return false;
  *v = {l.rlim_cur, l.rlim_max};
  return true;
}

// The first three arguments are the addresses for the real, effective and saved id, in that order,
// 4 bytes each. The stores are independent, so one bad address does not stop the other two.
void store_ids(task_struct* t, const sim::syscall_args& a, uint32_t r, uint32_t e, uint32_t s) {
  store(t, a[0], &r, 4);
  store(t, a[1], &e, 4);
  store(t, a[2], &s, 4);
}

// The limits of prlimit64: the old ones stored first, then the new ones set.
void prlimit(task_struct* t, const sim::syscall_args& a, const std::function<task_struct*(int32_t)>& find) {
  const int32_t pid = static_cast<int32_t>(a[0]);
  // Pid 0 means the caller. The limits belong to the target, but both addresses are in the
  // caller's memory, and either may be null to skip that half.
  task_struct* target = pid == 0 ? t : find(pid);
  const unsigned res = static_cast<unsigned>(a[1]);
  if (!target) return;
  if (a[3]) store_rlimit(t, a[3], sim::task_rlimit(target, res));
  sim::rlimit_value v;
  if (a[2] && load_rlimit(t, a[2], &v)) sim::set_task_rlimit(target, res, v);
}

// setuid and setgid: all three ids for a caller with the effective id 0,
// the effective one only otherwise.
sim::id_change single_id(const task_struct* t, uint32_t id, bool group) {
  sim::id_change c;
  const bool root = t->cred && t->cred->euid.val == 0;
  // ids[0], ids[1] and ids[2] stand for the real, effective and saved id, which ties this to the
  // order of the members in id_change. With effective id 0, setuid(1000) fills all three with
  // 1000; otherwise just ids[1] is filled and the other two keep id_change's defaults.
  uint32_t* ids = group ? &c.gid : &c.uid;
  ids[1] = id;
  if (root) ids[0] = ids[2] = id;
  return c;
}

// The word is read from the tracee's memory at a[2] and stored in the caller's at a[3]. The raw
// system call returns 0 and hands the word over through that pointer, unlike the C library's
// wrapper, which returns it.
void ptrace_peek(task_struct* t, const sim::syscall_args& a, const std::function<task_struct*(int32_t)>& find) {
  task_struct* tracee = find(static_cast<int32_t>(a[1]));
  uint64_t word;
  if (tracee && load(tracee, &word, a[2], sizeof word)) store(t, a[3], &word, sizeof word);
}

void prctl(task_struct* t, const sim::syscall_args& a) {
  if (a[0] == abi::PR_SET_NAME_) {
    char name[16] = {};
    // Reading byte by byte lets a short name that ends just before an unmapped page still be
    // taken. At most 15 bytes are read, so name[15] stays 0: "a-very-long-command" becomes
    // "a-very-long-com".
    for (size_t k = 0; k + 1 < sizeof name; ++k)
      if (!load(t, &name[k], a[1] + k, 1) || name[k] == 0) break;
    t->comm = name;
  } else if (a[0] == abi::PR_GET_NAME_) {
    char name[16] = {};
    std::memcpy(name, t->comm.data(), std::min<size_t>(t->comm.size(), 15));
    // The full 16 bytes are stored whatever the name's length, with zeros after it.
    store(t, a[1], name, sizeof name);
  } else if (a[0] == abi::PR_GET_CHILD_SUBREAPER_ && t->signal) {
    const int32_t flag = t->signal->is_child_subreaper ? 1 : 0;
    store(t, a[1], &flag, sizeof flag);
  }
}

// The parameter block io_uring_setup fills in, when the caller's can be
// read and its sizes are ones the kernel takes.
void io_uring_setup(task_struct* t, const sim::syscall_args& a) {
  // The block is both input and output: it is read first, filled in, and written back whole.
  abi::io_uring_params p;
  if (load(t, &p, a[1], sizeof p) && sim::io_uring_setup_params(static_cast<uint32_t>(a[0]), &p))
    store(t, a[1], &p, sizeof p);
}

}  // namespace

void call_effects(sim::kernel_objects& objs, task_struct* t, long nr, const sim::syscall_args& a, int64_t ret,
                  const std::function<task_struct*(int32_t)>& find) {
  if (ret < 0) return;
  // mmap returns an address and io_uring_setup a descriptor, so both must be handled before the
  // test below that takes a nonzero return as having no effect. In the switch they would be
  // dropped.
  if (nr == abi::NR_mmap) {
    sim::mm_add_mapping(t, static_cast<uint64_t>(ret), a[1]);
    return;
  }
  if (nr == abi::NR_io_uring_setup) {
    io_uring_setup(t, a);
    return;
  }
  if (ret != 0) return;
  const ::cred* c = t->cred;
  switch (nr) {
    case abi::NR_munmap:
      sim::mm_remove_mapping(t, a[0], a[1]);
      break;
    case abi::NR_getrlimit:
      store_rlimit(t, a[1], sim::task_rlimit(t, static_cast<unsigned>(a[0])));
      break;
    case abi::NR_setrlimit: {
      sim::rlimit_value v;
      if (load_rlimit(t, a[1], &v)) sim::set_task_rlimit(t, static_cast<unsigned>(a[0]), v);
      break;
    }
    case abi::NR_prlimit64:
      prlimit(t, a, find);
      break;
    case abi::NR_setuid:
      sim::commit_ids(objs, t, single_id(t, static_cast<uint32_t>(a[0]), false));
      break;
    case abi::NR_setgid:
      sim::commit_ids(objs, t, single_id(t, static_cast<uint32_t>(a[0]), true));
      break;
    case abi::NR_setresuid: {
      sim::id_change ch;
      // An argument of -1, the call's way to keep an id, arrives as 0xffffffff and is passed on to
      // commit_ids as it is.
      ch.uid = static_cast<uint32_t>(a[0]), ch.euid = static_cast<uint32_t>(a[1]), ch.suid = static_cast<uint32_t>(a[2]);
      sim::commit_ids(objs, t, ch);
      break;
    }
    case abi::NR_setresgid: {
      sim::id_change ch;
      ch.gid = static_cast<uint32_t>(a[0]), ch.egid = static_cast<uint32_t>(a[1]), ch.sgid = static_cast<uint32_t>(a[2]);
      sim::commit_ids(objs, t, ch);
      break;
    }
    case abi::NR_getresuid:
      if (c) store_ids(t, a, c->uid.val, c->euid.val, c->suid.val);
      break;
    case abi::NR_getresgid:
      if (c) store_ids(t, a, c->gid.val, c->egid.val, c->sgid.val);
      break;
    case abi::NR_ptrace:
      if (a[0] == abi::PTRACE_PEEKTEXT_ || a[0] == abi::PTRACE_PEEKDATA_) ptrace_peek(t, a, find);
      break;
    case abi::NR_prctl:
      prctl(t, a);
      break;
    default:
      break;
  }
}

}  // namespace scenario
