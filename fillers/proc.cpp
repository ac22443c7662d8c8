// Process creation and program execution: the system-call exit events of the
// clone and execve families (f_proc_startupdate), the fork and exec
// tracepoint events, and the operations they share (process snapshot,
// control-group list, argv walk, terminal, executable file, overlay layer).
#include "fillers/proc.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "capture/fillers.h"
#include "capture/hot_fillers.h"
#include "capture/row_writer.h"
#include "kernel/proc.h"
#include "kernel/target.h"
#include "kernel/tasks.h"
#include "kernel/usermem.h"

// Builds the rows that record a task being created or starting a program, for system-call exits
// and for the fork and exec tracepoints. f_proc_startupdate picks the path: a child task or an
// exec context goes to the tracepoint fillers, and a system-call exit goes to write_clone_exit or
// write_exec_exit. These four paths write the result, the command line and the shared process
// snapshot, and then their own closing parameters. They pass a row writer from step to step and
// stop when it tests false. The scratch page is shared state: command line, control groups,
// environment and executable path pass through it in turn, so each has to be in the row before the
// next is read.
ZERKA_TARGET_BEGIN

namespace {

constexpr uint32_t PAGE = SCRATCH_SIZE;  // every variable-length part fits one page

uint64_t num(int64_t v) { return static_cast<uint64_t>(v); }

bool is_exec_event(uint32_t type) { return type == EVT_EXECVE_X || type == EVT_EXECVEAT_X; }

// Controllers of the control-group list, in the order they are written; the
// name lengths are constants.
struct controller {
  std::string_view name;
  int id;
};
constexpr controller k_controllers[] = {
    {"cpuset", abi::cpuset_cgrp_id},
    {"cpu", abi::cpu_cgrp_id},
    {"cpuacct", abi::cpuacct_cgrp_id},
    {"io", abi::io_cgrp_id},
    {"memory", abi::memory_cgrp_id},
    {"devices", abi::devices_cgrp_id},
    {"freezer", abi::freezer_cgrp_id},
    {"net_cls", abi::net_cls_cgrp_id},
    {"perf_event", abi::perf_event_cgrp_id},
    {"net_prio", abi::net_prio_cgrp_id},
    {"hugetlb", abi::hugetlb_cgrp_id},
    {"pids", abi::pids_cgrp_id},
    {"rdma", abi::rdma_cgrp_id},
};

struct clone_bit {
  uint64_t kernel;
  uint32_t encoded;
};
// A kernel flag without a row here is dropped from the encoded value.
constexpr clone_bit k_clone_bits[] = {
    {abi::CLONE_FILES_, PPM_CL_CLONE_FILES},
    {abi::CLONE_FS_, PPM_CL_CLONE_FS},
    {abi::CLONE_IO_, PPM_CL_CLONE_IO},
    {abi::CLONE_NEWIPC_, PPM_CL_CLONE_NEWIPC},
    {abi::CLONE_NEWNET_, PPM_CL_CLONE_NEWNET},
    {abi::CLONE_NEWNS_, PPM_CL_CLONE_NEWNS},
    {abi::CLONE_NEWPID_, PPM_CL_CLONE_NEWPID},
    {abi::CLONE_NEWUTS_, PPM_CL_CLONE_NEWUTS},
    {abi::CLONE_PARENT_, PPM_CL_CLONE_PARENT},
    {abi::CLONE_PARENT_SETTID_, PPM_CL_CLONE_PARENT_SETTID},
    {abi::CLONE_PTRACE_, PPM_CL_CLONE_PTRACE},
    {abi::CLONE_SIGHAND_, PPM_CL_CLONE_SIGHAND},
    {abi::CLONE_SYSVSEM_, PPM_CL_CLONE_SYSVSEM},
    {abi::CLONE_THREAD_, PPM_CL_CLONE_THREAD},
    {abi::CLONE_UNTRACED_, PPM_CL_CLONE_UNTRACED},
    {abi::CLONE_VM_, PPM_CL_CLONE_VM},
    {abi::CLONE_NEWUSER_, PPM_CL_CLONE_NEWUSER},
    {abi::CLONE_CHILD_CLEARTID_, PPM_CL_CLONE_CHILD_CLEARTID},
    {abi::CLONE_CHILD_SETTID_, PPM_CL_CLONE_CHILD_SETTID},
    {abi::CLONE_SETTLS_, PPM_CL_CLONE_SETTLS},
    {abi::CLONE_VFORK_, PPM_CL_CLONE_VFORK},
    {abi::CLONE_NEWCGROUP_, PPM_CL_CLONE_NEWCGROUP},
};

// Copies [start, end) of the current address space into the page, at most
// one page of it; an area that fits has its last byte forced to NUL. An
// empty or unreadable area gives 0 and a page starting with a NUL.
uint32_t read_user_area(unsigned long start, unsigned long end, char* page) {
  uint64_t len = static_cast<uint64_t>(end - start);
  page[0] = 0;
  if (len == 0) return 0;
  // An area longer than the page is cut: its last string keeps its bytes
  // and lacks its NUL, which marks the list as cut.
  const bool cut = len > PAGE;
  len = std::min<uint64_t>(len, PAGE);
  if (ppm_copy_from_user(page, start, len) != 0) {
    page[0] = 0;
    return 0;
  }
  if (!cut) page[len - 1] = 0;
  return static_cast<uint32_t>(len);
}

// Parameters 1 and 2: exe is the first string of the page, args the rest of
// its len bytes.
template <class W>
auto write_exe_args(W w, const char* page, uint32_t len) {
  // For the six bytes "ls\0-l\0", exe_len is 2 and skip is 3, so exe is "ls" and args are the
  // three bytes "-l\0". With len 0 both are 0 and args are empty. The skip passes the NUL only if
  // there is one within len, so len - skip cannot go below zero.
  const uint32_t exe_len = static_cast<uint32_t>(strnlen(page, len));
  const uint32_t skip = exe_len < len ? exe_len + 1 : exe_len;
  return w.str(page).bytes(page + skip, len - skip);
}

// One entry of the control-group list for the controller of id in css (see
// append_cgroup); the name's length is known.
int append_entry(css_set* css, std::string_view name, int id, char* dst, int* available) {
  // Every return of 1 leaves *available unchanged, so the caller's list keeps its length; bytes
  // already written past that length are not part of it.
  cgroup_subsys_state* st = css_set_subsys(css, id);
  if (!st) return 1;
  cgroup* cg = css_cgroup(st);
  if (!cg) return 1;
  if (*available <= 0) return 1;
  const int name_len = static_cast<int>(name.size());
  // The path goes straight to its place after "name=", with the space left
  // there; the path call's result is its length. A path that does not fit
  // there would not fit the list either.
  const int room = *available - name_len - 1;
  // The room counts the path's closing NUL. With 7 bytes available and the name "cpu", 3 are left,
  // just enough for "/a" and its NUL.
  if (room <= 0) return 1;
  char* path = dst + name_len + 1;
  const int res = kernfs_path_from_node(cgroup_kn(cg), nullptr, path, static_cast<size_t>(room));
  const bool unresolved = res < 0;
  // A path call that fails does not end the list: the entry is written with the two characters
  // "NA" in place of the path.
  const int path_len = unresolved ? 2 : res;
  // The 2 stands for the "=" and the closing NUL: "cpu=/a" takes 3 + 2 + 2 = 7 bytes. This test
  // also rejects a path whose reported length is greater than the room it was given.
  if (name_len + path_len + 2 > *available) return 1;
  // Copies three bytes to include the NUL. It comes after the size test, which has already made
  // sure that they fit.
  if (unresolved) std::memcpy(path, "NA", 3);
  std::memcpy(dst, name.data(), name.size());
  dst[name_len] = '=';
  *available -= name_len + path_len + 2;
  return 0;
}

// Builds the control-group list of the current task in the page; its length.
uint32_t build_cgroups(char* page) {
  // Looked up once, so that all entries of one list come from the same set.
  css_set* css = task_css_set(get_current());
  int available = static_cast<int>(PAGE);
  page[0] = 0;
  // PAGE - available is the offset of the next free byte. After "cpuset=/" and its NUL, 9 bytes
  // are used and the next entry starts at page + 9. The first entry that fails ends the list, so
  // the controllers after it are left out as well.
  for (const controller& c : k_controllers)
    if (append_entry(css, c.name, c.id, page + (PAGE - available), &available)) break;
  return PAGE - static_cast<uint32_t>(available);
}

// Parameters 3 to 14 of the process snapshot: ids, fault counters, memory
// figures and comm of task; fdlimit and cgroups of the current task.
template <class W>
auto write_snapshot_body(W w, task_struct* task, char* page) {
  // In the fork event task is the child while current is still the parent, so the two must not be
  // swapped here.
  task_struct* current = get_current();
  task_struct* parent = task_real_parent(task);
  const unsigned long fdlimit = signal_rlim_cur(task_signal(current), abi::RLIMIT_NOFILE);
  const mm_figures mem = ppm_get_mm_figures(task_mm(task));
  char comm[TASK_COMM_LEN];
  get_task_comm(comm, task);
  const auto body = w.num(num(task_pid_nr(task)))
                        .num(num(task_tgid_nr(task)))
                        .num(parent ? num(task_pid_nr(parent)) : 0)
                        .empty()  // cwd
                        .num(fdlimit)
                        .num(task_maj_flt(task))
                        .num(task_min_flt(task))
                        .num(mem.vm_size)
                        .num(mem.vm_rss)
                        .num(mem.vm_swap)
                        .str(comm);
  // The row has already failed, so the list is not built. The empty parameter gives this return
  // the same type as the one below; the caller then sees the failed writer and returns its result.
  if (!body) return body.empty();
  // Overwrites the page, which held exe and args until now; they are already in the row at this
  // point.
  return body.bytes(page, build_cgroups(page));
}

// Start time of the init process of the task's own pid namespace, or 0 when the namespace or its
// reaper is missing.
uint64_t reaper_start_time(const task_struct* task) {
  pid_namespace* ns = task_active_pid_ns(task);
  if (!ns) return 0;
  task_struct* reaper = pid_ns_child_reaper(ns);
  return reaper ? task_start_time(reaper) : 0;
}

uint64_t cap_value(kernel_cap_t c) {
  // Keeps bits 0 to CAP_LAST_CAP, so bits for capabilities the kernel does not define are not
  // reported. The set comes as two 32-bit words: capability 33 is bit 1 of the second word.
  constexpr uint64_t k_cap_mask = (1ull << (abi::CAP_LAST_CAP + 1)) - 1;
  return (c.cap[0] | (static_cast<uint64_t>(c.cap[1]) << 32)) & k_cap_mask;
}

// What the execution events say about the executable file. path points into
// the scratch page, or is null.
struct exe_info {
  uint32_t flags = 0;
  uint64_t ino = 0, ctime = 0, mtime = 0;
  const char* path = nullptr;
};

uint64_t ts_ns(timespec64 t) { return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec); }

// Fills in what can be found and leaves the defaults for the rest, so a task without memory
// descriptor or executable file gives zeros and a null path.
exe_info read_exe_info(mm_struct* mm, char* page) {
  exe_info info;
  if (!mm) return info;
  file* exe = ppm_get_mm_exe_file(mm);
  if (!exe) return info;
  if (inode* in = file_inode(exe)) {
    // Writable means that the current task may write the file now, or that it owns the inode or
    // has the capability to act as owner, and so could change the mode. MAY_NOT_BLOCK keeps the
    // permission check from sleeping.
    if (inode_permission(in, abi::MAY_WRITE | abi::MAY_NOT_BLOCK) == 0 || inode_owner_or_capable(in))
      info.flags |= PPM_EXE_WRITABLE;
    const path p = file_path(exe);
    // A memfd file has no directory above it, so its dentry is its own parent. Testing that as
    // well as the name keeps an ordinary file called "memfd:x" in some directory from being
    // flagged.
    if (p.dentry && dentry_parent(p.dentry) == p.dentry && std::strncmp(dentry_name(p.dentry), "memfd:", 6) == 0)
      info.flags |= PPM_EXE_FROM_MEMFD;
    const int layer = ppm_get_overlay_layer(exe);
    if (layer == OVERLAY_UPPER)
      info.flags |= PPM_EXE_UPPER_LAYER;
    else if (layer == OVERLAY_LOWER)
      info.flags |= PPM_EXE_LOWER_LAYER;
    info.ino = inode_ino(in);
    info.ctime = ts_ns(inode_ctime(in));
    info.mtime = ts_ns(inode_mtime(in));
  }
  const path p = file_path(exe);
  // d_path builds the path backwards from the end of the buffer, so the returned pointer is
  // usually not the start of the page. An error pointer leaves the path null.
  char* name = d_path(&p, page, static_cast<int>(PAGE));
  if (!IS_ERR(name)) info.path = name;
  // Gives back the reference taken by ppm_get_mm_exe_file. The path stays usable afterwards
  // because its text is in the page, not in the file.
  fput(exe);
  return info;
}

// Parameters 16 to 29 of the execution events, for the current task.
template <class W>
auto write_exec_tail(W w, filler_args* args) {
  task_struct* current = get_current();
  // This reuses the scratch page, so the environment must already be in the row, and the page must
  // stay untouched until exe.path is written below.
  const exe_info exe = read_exe_info(task_mm(current), reinterpret_cast<char*>(args->scratch));
  const cred* creds = task_cred(current);
  pid_namespace* ns = task_active_pid_ns(current);
  // from_kuid gives -1 for a user id with no mapping in the namespace, whereas the munged form
  // used for the effective ids below gives the overflow id.
  const uint32_t loginuid = from_kuid(cred_user_ns(creds), audit_get_loginuid(current));
  const cap_sets caps = ppm_get_cap_sets();
  return w.num(ppm_get_tty())
      .num(num(task_pgrp_nr_ns(current, ns)))
      .num(loginuid)
      .num(exe.flags)
      .num(caps.inheritable)
      .num(caps.permitted)
      .num(caps.effective)
      .num(exe.ino)
      .num(exe.ctime)
      .num(exe.mtime)
      .num(from_kuid_munged(cred_user_ns(creds), cred_euid(creds)))
      .str(exe.path)
      .num(num(task_pgrp_nr_ns(current, &init_pid_ns)))
      .num(from_kgid_munged(cred_user_ns(creds), cred_egid(creds)));
}

// The clone flags of a system-call exit event.
uint32_t syscall_clone_flags(const filler_args* args) {
  // Stays 0 for fork and vfork, which take no flags, and for a clone3 whose argument structure
  // cannot be read.
  uint64_t kernel = 0;
  if (args->evt_type == EVT_CLONE_X) {
    kernel = args->sc_args[0];
  } else if (args->evt_type == EVT_CLONE3_X) {
    uint8_t* buf = args->scratch;
    // clone3 passes a pointer to a structure instead of the flags. The copy goes through the
    // scratch page, so this function may run only after the snapshot has been written.
    if (ppm_copy_from_user(buf, args->sc_args[0], abi::CLONE_ARGS_SIZE_VER0_) == 0) {
      abi::clone_args ca;
      std::memcpy(&ca, buf, sizeof ca);
      kernel = ca.flags;
    }
  }
  uint32_t flags = clone_flags_to_scap(kernel);
  task_struct* current = get_current();
  if (task_active_pid_ns(current) != &init_pid_ns) {
    flags |= PPM_CL_CHILD_IN_PIDNS;
  } else if (nsproxy* nsp = task_nsproxy(current)) {
    // After unshare or setns a task stays in its own pid namespace while its children are created
    // in another, so the namespace for children is tested too.
    if (nsproxy_pid_ns_for_children(nsp) != &init_pid_ns) flags |= PPM_CL_CHILD_IN_PIDNS;
  }
  return flags;
}

// Logs the reason, empties the scratch page and returns the code that makes the caller give up the
// event.
int drop_event(filler_args* args, const char* line) {
  printk(KERN_INFO "%s\n", line);
  args->scratch[0] = 0;
  return FILL_CORRUPT;
}

// The current task's command line into the page, or the drop of an event
// whose task has no memory descriptor or no argument area.
int read_own_cmdline(filler_args* args, char* page, uint32_t* len) {
  // The order matters: mm must be known to exist before its argument area is looked at. Callers
  // use this only when the system call did not fail.
  mm_struct* mm = task_mm(get_current());
  if (!mm) return drop_event(args, "zerka: f_proc_startupdate drop, mm=NULL");
  if (!mm_arg_end(mm)) return drop_event(args, "zerka: f_proc_startupdate drop, mm->arg_end=NULL");
  *len = read_user_area(mm_arg_start(mm), mm_arg_end(mm), page);
  return FILL_OK;
}

// The clone family's exit events (clone, fork, vfork, clone3).
template <class W>
int write_clone_exit(W w, filler_args* args, int64_t retval) {
  char* page = reinterpret_cast<char*>(args->scratch);
  task_struct* current = get_current();
  const auto w1 = w.num(num(retval));
  if (!w1) return w1.result();
  uint32_t len = 0;
  // A call that failed is still recorded, with empty exe and args: len stays 0 and the page holds
  // an empty string.
  if (retval < 0) {
    page[0] = 0;
  } else if (int res = read_own_cmdline(args, page, &len)) {
    return res;
  }
  const auto body = write_snapshot_body(write_exe_args(w1, page, len), current, page);
  if (!body) return body.result();
  const cred* creds = task_cred(current);
  pid_namespace* ns = task_active_pid_ns(current);
  // Computed only now because for clone3 it overwrites the page, whose contents the snapshot has
  // just put in the row.
  const uint32_t flags = syscall_clone_flags(args);
  // A result of 0 means that this is the child's side of the call. The last parameter is filled
  // only there; the parent's exit and a failed call record 0.
  return body.num(flags)
      .num(from_kuid_munged(cred_user_ns(creds), cred_euid(creds)))
      .num(from_kgid_munged(cred_user_ns(creds), cred_egid(creds)))
      .num(num(task_pid_nr_ns(current, PIDTYPE_PID, ns)))
      .num(num(task_pid_nr_ns(current, PIDTYPE_TGID, ns)))
      .num(retval == 0 ? reaper_start_time(current) : 0)
      .done();
}

// The execve family's exit events; only execve ends with the file name.
template <class W>
int write_exec_exit(W w, filler_args* args, int64_t retval) {
  constexpr bool is_execve = W::code == EVT_EXECVE_X;
  char* page = reinterpret_cast<char*>(args->scratch);
  task_struct* current = get_current();
  const auto w1 = w.num(num(retval));
  if (!w1) return w1.result();
  uint32_t len = 0;
  // After a failed exec the task still runs its old program, so its memory would show the old
  // command line. The arguments come from the vector given to the call: the second argument of
  // execve, the third of execveat, which takes a directory descriptor first.
  if (retval < 0) {
    len = accumulate_argv_or_env(is_execve ? args->sc_args[1] : args->sc_args[2], page);
  } else if (int res = read_own_cmdline(args, page, &len)) {
    return res;
  }
  const auto body = write_snapshot_body(write_exe_args(w1, page, len), current, page);
  if (!body) return body.result();
  if (retval < 0) {
    len = accumulate_argv_or_env(is_execve ? args->sc_args[2] : args->sc_args[3], page);
  } else {
    // Not null here: read_own_cmdline has already dropped the event of a task without one.
    mm_struct* mm = task_mm(current);
    len = read_user_area(mm_env_start(mm), mm_env_end(mm), page);
  }
  const auto env = body.bytes(page, len);
  if (!env) return env.result();
  const auto tail = write_exec_tail(env, args);
  if constexpr (is_execve)
    return tail.value(args->sc_args[0], 0, true).done();
  else
    return tail.done();
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared operations.

uint32_t clone_flags_to_scap(uint64_t flags) {
  // clone3 flags are 64 bits wide, but only the low 32 are looked up. The exit signal that clone
  // carries in the low byte matches no row: CLONE_VM with SIGCHLD (0x111) gives PPM_CL_CLONE_VM
  // alone.
  const uint32_t low = static_cast<uint32_t>(flags);
  uint32_t out = 0;
  for (const clone_bit& b : k_clone_bits)
    if (low & b.kernel) out |= b.encoded;
  return out;
}

// Looks up the current task's set on each call, unlike build_cgroups. The name becomes a
// string_view, so it must be a non-null string that ends with a NUL.
int append_cgroup(const char* subsys_name, int subsys_id, char* dst, int* available) {
  return append_entry(task_css_set(get_current()), subsys_name, subsys_id, dst, available);
}

namespace {
// Ptr is the width of one pointer in the caller's array, 8 or 4 bytes; it sets both the size read
// and the step to the next slot.
template <class Ptr>
uint32_t accumulate_strings(uint64_t array, char* page) {
  if (array == 0) {
    page[0] = 0;
    return 0;
  }
  uint32_t total = 0;
  for (;;) {
    Ptr slot;
    // An unreadable slot ends the walk just as the closing null pointer does; the strings
    // collected so far are kept.
    if (ppm_copy_from_user(&slot, array, sizeof slot) != 0 || slot == 0) break;
    // Strings are packed one after another. With counts of 3 for "ls" and 3 for "-l", their NULs
    // included, total becomes 6. A string that cannot be read adds nothing and the walk goes on
    // with the next pointer.
    const int64_t n = ppm_strncpy_from_user(page + total, slot, PAGE - total);
    if (n > 0) total += static_cast<uint32_t>(n);
    // Stops once the page is full, so PAGE - total is above 0 at every copy.
    if (total > PAGE - 1) {
      page[PAGE - 1] = 0;
      return PAGE;
    }
    array += sizeof slot;
    // Stops when the address wraps around. For a 32-bit array the slot at 0xfffffffc is followed
    // by 0x100000000, which is 0 once cut to Ptr.
    if (static_cast<Ptr>(array) == 0) break;
  }
  // Without this return, total - 1 below would wrap around and write far outside the page.
  if (total == 0) {
    page[0] = 0;
    return 0;
  }
  page[total - 1] = 0;
  return total;
}
}  // namespace

uint32_t accumulate_argv_or_env(uint64_t array, char* page) { return accumulate_strings<uint64_t>(array, page); }

uint32_t compat_accumulate_argv_or_env(uint32_t array, char* page) {
  return accumulate_strings<uint32_t>(array, page);
}

// The current task's controlling terminal as a packed device number. A missing object or a failed
// probe at any step gives 0.
uint32_t ppm_get_tty() {
  signal_struct* sig = task_signal(get_current());
  if (!sig) return 0;
  tty_struct* tty = nullptr;
  if (probe_signal_tty(sig, &tty) || !tty) return 0;
  int index = 0, major = 0, minor_start = 0;
  tty_driver* drv = nullptr;
  if (probe_tty_index(tty, &index) || probe_tty_driver(tty, &drv) || !drv) return 0;
  if (probe_driver_major(drv, &major) || probe_driver_minor_start(drv, &minor_start)) return 0;
  // For major 136, minor start 0 and index 3, this is device 136:3, which the return below packs
  // as 3 | 136 << 8 = 0x8803. Minor 300 (0x12c) would split into 0x2c in the low byte and 0x100 <<
  // 12 = 0x100000.
  const uint32_t dev = MKDEV(static_cast<unsigned>(major), static_cast<unsigned>(minor_start)) + static_cast<uint32_t>(index);
  const uint32_t minor = MINOR(dev);
  const uint32_t maj = MAJOR(dev);
  return (minor & 0xff) | (maj << 8) | ((minor & ~0xffu) << 12);
}

// A file that is returned carries a reference of its own, which the caller must give back with
// fput.
file* ppm_get_mm_exe_file(mm_struct* mm) {
  if (!mm) return nullptr;
  file* exe = mm_exe_file(mm);
  if (!exe) return nullptr;
  // Take a reference only while the count is above 0: at 0 the file is
  // being released and must not come back.
  long count = file_count(exe);
  // A failed exchange reloads count with the current value, so the loop retries with a fresh
  // number and ends if it has dropped to 0 meanwhile.
  while (count != 0)
    if (file_count_try_cmpxchg(exe, &count, count + 1)) return exe;
  return nullptr;
}

int ppm_get_overlay_layer(file* f) {
  if (!f) return OVERLAY_NONE;
  const path p = file_path(f);
  if (!p.dentry) return OVERLAY_NONE;
  super_block* sb = dentry_sb(p.dentry);
  // Only a file whose dentry lies on an overlay file system has a layer to report.
  if (!sb || sb_magic(sb) != abi::OVERLAYFS_SUPER_MAGIC) return OVERLAY_NONE;
  inode* in = d_inode(p.dentry);
  if (!in) return OVERLAY_LOWER;
  dentry* upper = ovl_inode_upper_dentry(in);
  // Upper needs an upper dentry with an inode whose number is not 0; any other overlay file counts
  // as lower.
  if (upper) {
    inode* upper_inode = d_inode(upper);
    if (upper_inode && inode_ino(upper_inode) != 0) return OVERLAY_UPPER;
  }
  return OVERLAY_LOWER;
}

// ---------------------------------------------------------------------------
// Fillers.

int f_proc_startupdate(filler_args* args) {
  // The fork and exec tracepoints carry no system call; their events have
  // fillers of their own.
  if (args->child_task) return f_sched_prog_fork(args);
  if (args->exec_ctx) return f_sched_prog_exec(args);
  // Tested after the two tracepoint cases, since the result below is read from these registers.
  if (!args->sc_regs) return FILL_CORRUPT;

  const int64_t retval = regs_return_value(args->sc_regs);
  if (is_exec_event(args->evt_type)) {
    // A successful exec is left to f_sched_prog_exec, which writes an execve row with result 0;
    // recording it here too would report it twice.
    if (retval == 0) return FILL_SKIP;
    return for_row<EVT_EXECVE_X, EVT_EXECVEAT_X>(args, [&](auto w) { return write_exec_exit(w, args, retval); });
  }
  return for_row<EVT_CLONE_X, EVT_FORK_X, EVT_VFORK_X, EVT_CLONE3_X>(
      args, [&](auto w) { return write_clone_exit(w, args, retval); });
}

// Records an exec that succeeded, as an execve row. Arguments and environment come from the task's
// memory, which already belongs to the new program, and the row ends with the file name held by
// the exec context.
int f_sched_prog_exec(filler_args* args) {
  return for_row<EVT_EXECVE_X>(args, [args](auto w) {
    char* page = reinterpret_cast<char*>(args->scratch);
    task_struct* current = get_current();
    const auto w1 = w.num(0);
    if (!w1) return w1.result();
    mm_struct* mm = task_mm(current);
    if (!mm) return drop_event(args, "zerka: 'f_sched_prog_exec' drop, mm=NULL");
    if (!mm_arg_end(mm)) return drop_event(args, "zerka: 'f_sched_prog_exec' drop, mm->arg_end=NULL");
    uint32_t len = read_user_area(mm_arg_start(mm), mm_arg_end(mm), page);
    const auto body = write_snapshot_body(write_exe_args(w1, page, len), current, page);
    if (!body) return body.result();
    // Reuses the page, which is possible because the arguments and the control groups were written
    // by the snapshot above.
    len = read_user_area(mm_env_start(mm), mm_env_end(mm), page);
    const auto env = body.bytes(page, len);
    if (!env) return env.result();
    const char* filename = args->exec_ctx ? bprm_filename(args->exec_ctx) : nullptr;
    return write_exec_tail(env, args).str(filename).done();
  });
}

// Records a new task from the parent's context, in the form of the clone exit seen by the child:
// result 0, with ids, counters and namespace taken from the child rather than from current.
int f_sched_prog_fork(filler_args* args) {
  return for_row<EVT_CLONE_X>(args, [args](auto w) {
    char* page = reinterpret_cast<char*>(args->scratch);
    task_struct* child = args->child_task;
    if (!child) return FILL_CORRUPT;
    mm_struct* mm = task_mm(child);
    const cred* child_cred = task_cred(child);
    // These are the kernel's own id values, not mapped into the child's user namespace;
    // write_clone_exit maps its ids.
    const uint32_t euid = cred_euid(child_cred).val;
    const uint32_t egid = cred_egid(child_cred).val;
    pid_namespace* ns = task_active_pid_ns(child);

    const auto w1 = w.num(0);
    if (!w1) return w1.result();
    if (!mm) return drop_event(args, "zerka: 'f_sched_prog_fork' drop, mm=NULL");
    if (!mm_arg_end(mm)) return drop_event(args, "zerka: 'f_sched_prog_fork' drop, mm->arg_end=NULL");

    // The child's addresses, read through the parent's address space: until
    // the child runs they hold the same bytes.
    const uint32_t len = read_user_area(mm_arg_start(mm), mm_arg_end(mm), page);
    const auto body = write_snapshot_body(write_exe_args(w1, page, len), child, page);
    if (!body) return body.result();

    // The call's flags are not read here, so the ones that leave a trace in the child are worked
    // out from its state.
    uint32_t flags = 0;
    // A pid that differs from the tgid marks a thread. The kernel accepts CLONE_THREAD only with
    // CLONE_SIGHAND, and that only with CLONE_VM, so all three follow.
    if (task_pid_nr(child) != task_tgid_nr(child))
      flags |= PPM_CL_CLONE_VM | PPM_CL_CLONE_SIGHAND | PPM_CL_CLONE_THREAD;
    // Sharing the descriptor table means pointing to the same structure. The null test keeps two
    // tasks without a table from counting as sharing.
    if (task_files(child) && task_files(child) == task_files(get_current())) flags |= PPM_CL_CLONE_FILES;
    if (ns != &init_pid_ns) flags |= PPM_CL_CHILD_IN_PIDNS;
    return body.num(flags)
        .num(euid)
        .num(egid)
        .num(num(task_pid_nr_ns(child, PIDTYPE_PID, ns)))
        .num(num(task_pid_nr_ns(child, PIDTYPE_TGID, ns)))
        .num(reaper_start_time(child))
        .done();
  });
}

cap_sets ppm_get_cap_sets() {
  // The reference keeps the credentials alive until all three sets are read, so it is released
  // only after the last read.
  const cred* held = get_cred(task_cred(get_current()));
  const cap_sets caps{cap_value(cred_cap_inheritable(held)), cap_value(cred_cap_permitted(held)),
                      cap_value(cred_cap_effective(held))};
  put_cred(held);
  return caps;
}

ZERKA_TARGET_END
