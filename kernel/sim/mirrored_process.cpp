// The process model of mirrored tasks (kernel/sim/mirrored_process.h).
#include "kernel/sim/mirrored_process.h"

#include <atomic>

#include "kernel/platform.h"
#include "kernel/sim/events.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/pid.h"
#include "kernel/sim/state.h"
#include "kernel/sim/task.h"
#include "kernel/sim/task_table.h"
#include "kernel/sim/usermem.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace sim {

namespace {

// Host thread ids stop below this (the kernel's PID_MAX_LIMIT); the model's
// own stand-ins for children it never saw are numbered from here.
constexpr int32_t STAND_IN_IDS = 1 << 22;
std::atomic<int32_t> g_next_stand_in{STAND_IN_IDS};

bool same_tty(const tty_struct* tty, const std::optional<tty_def>& def) {
  if (!def) return tty == nullptr;
  return tty && tty->index == def->index && tty->driver && tty->driver->major == def->major &&
         tty->driver->minor_start == def->minor_start;
}

bool same_exe(const file* f, const std::optional<file_def>& def) {
  if (!def) return f == nullptr;
  if (!f || !f->f_inode || !f->f_inode->fs) return false;
  const inode_fs* fs = f->f_inode->fs;
  return fs->i_ino == def->ino && fs->i_mode == def->mode && fs->i_uid.val == def->uid &&
         fs->i_gid.val == def->gid && fs->i_ctime.tv_sec == def->ctime.tv_sec &&
         fs->i_ctime.tv_nsec == def->ctime.tv_nsec && fs->i_mtime.tv_sec == def->mtime.tv_sec &&
         fs->i_mtime.tv_nsec == def->mtime.tv_nsec;
}

// Whether c holds exactly the image's ids and capability sets.
bool same_cred(const cred* c, const proc_image& img) {
  if (!c) return false;
  const auto caps = [](kernel_cap_t k) { return k.cap[0] | (static_cast<uint64_t>(k.cap[1]) << 32); };
  return c->uid.val == img.uid && c->euid.val == img.euid && c->fsuid.val == img.fsuid && c->gid.val == img.gid &&
         c->egid.val == img.egid && c->fsgid.val == img.fsgid && caps(c->cap_inheritable) == img.cap_inheritable &&
         caps(c->cap_permitted) == img.cap_permitted && caps(c->cap_effective) == img.cap_effective &&
         from_kuid(c->user_ns, kuid_t{img.euid}) == img.ns_euid &&
         from_kgid(c->user_ns, kgid_t{img.egid}) == img.ns_egid &&
         from_kuid(c->user_ns, kuid_t{img.loginuid}) == img.ns_loginuid;
}

bool same_groups(const css_set* cset, const std::vector<std::pair<int, std::string>>& groups) {
  if (!cset) return groups.empty();
  size_t present = 0;
  for (int id = 0; id < abi::CGROUP_SUBSYS_COUNT; ++id)
    if (cset->subsys[id]) ++present;
  if (present != groups.size()) return false;
  for (const auto& [id, path] : groups) {
    const cgroup_subsys_state* css = cset->subsys[id];
    if (!css || !css->cgroup || !css->cgroup->kn || css->cgroup->kn->path != path) return false;
  }
  return true;
}


}  // namespace

void write_areas(task_struct* t, const captured_area& args, const captured_area& env) {
  if (!t->mm_space) return;
  // Nothing of either area may read as what the address held before.
  for (const captured_area* a : {&args, &env})
    if (a->end > a->start) t->mm_space->unmap(a->start, a->end - a->start);
  for (const captured_area* a : {&args, &env})
    if (!a->fault && !a->bytes.empty()) t->mm_space->write(a->start, a->bytes.data(), a->bytes.size());
}

process_model::process_model(kernel_objects& objs, area_sink sink) : objs_(objs), sink_(std::move(sink)) {}

void process_model::use(task_source src) { src_ = std::move(src); }

task_struct* process_model::find(int32_t tid) const {
  if (src_.find) return src_.find(tid);
  task_struct* t = find_task(tid);
  return t && !t->exited.load() ? t : nullptr;
}

task_struct* process_model::idle(int cpu) {
  if (src_.idle) return src_.idle(cpu);
  if (cpu < 0) return kernel_init_task();
  if (idle_.size() <= static_cast<size_t>(cpu)) idle_.resize(static_cast<size_t>(cpu) + 1);
  task_struct*& t = idle_[static_cast<size_t>(cpu)];
  if (!t) {
    // As the kernel's: a kernel thread without memory.
    t = create_task(0, 0, "swapper/" + std::to_string(cpu));
    t->flags |= PF_KTHREAD;
    t->mm_space = nullptr;
    t->real_parent = kernel_init_task();
  }
  return t;
}

void process_model::unknown_process(task_struct* t) {
  if (t->mm) return;
  // An area that starts where it ends, at an address past every user
  // range: it reads as nothing, whatever the event's memory holds.
  constexpr unsigned long NOWHERE = ~0ul;
  mm_struct* mm = objs_.make_mm();
  mm->arg_start = mm->arg_end = mm->env_start = mm->env_end = NOWHERE;
  t->mm = mm;
}

void process_model::apply(task_struct* t, const proc_image& img) {
  // The memory descriptor: the figures change in place; another program
  // (other areas or executable) is another descriptor.
  if (!img.has_mm) {
    mmput(t->mm);
    t->mm = nullptr;
  } else {
    mm_struct* mm = t->mm;
    if (!mm || mm->arg_start != img.args.start || mm->env_start != img.env.start ||
        !same_exe(mm->exe_file.load(), img.exe)) {
      mmput(mm);
      mm = objs_.make_mm();
      if (img.exe) mm->exe_file.store(objs_.make_file(*img.exe));
      t->mm = mm;
    }
    mm->arg_start = img.args.start;
    mm->arg_end = img.args.end;
    mm->env_start = img.env.start;
    mm->env_end = img.env.end;
    mm->total_vm = img.total_vm;
    mm->rss_stat[MM_FILEPAGES] = img.rss_file;
    mm->rss_stat[MM_ANONPAGES] = img.rss_anon;
    mm->rss_stat[MM_SWAPENTS] = img.rss_swap;
    mm->rss_stat[MM_SHMEMPAGES] = img.rss_shmem;
    sink_(t, img.args, img.env);
  }
  t->maj_flt = img.maj_flt;
  t->min_flt = img.min_flt;
  t->loginuid = img.loginuid;
  t->start_time = img.start_ns;
  if (img.pgid != 0) {
    task_struct* leader = img.pgid == t->tgid ? nullptr : find(img.pgid);
    if (img.pgid != t->tgid && !leader) leader = stand_in(img.pgid, img.pgid);
    t->pgrp_leader = leader;
  }

  // Credentials, in a user namespace that maps the ids as the host's did.
  if (!same_cred(t->cred, img)) {
    cred_def c;
    c.uid = c.suid = img.uid;
    c.euid = img.euid;
    c.fsuid = img.fsuid;
    c.gid = c.sgid = img.gid;
    c.egid = img.egid;
    c.fsgid = img.fsgid;
    c.cap_inheritable = img.cap_inheritable;
    c.cap_permitted = img.cap_permitted;
    c.cap_effective = img.cap_effective;
    const bool identity = img.ns_euid == img.euid && img.ns_egid == img.egid && img.ns_loginuid == img.loginuid;
    if (!identity) {
      std::vector<user_namespace::extent> uids, gids;
      if (img.ns_euid != abi::INVALID_UID) uids.push_back({img.ns_euid, img.euid, 1});
      if (img.ns_loginuid != abi::INVALID_UID && img.loginuid != img.euid)
        uids.push_back({img.ns_loginuid, img.loginuid, 1});
      if (img.ns_egid != abi::INVALID_UID) gids.push_back({img.ns_egid, img.egid, 1});
      c.user_ns = objs_.make_user_ns(std::move(uids), std::move(gids));
    }
    const ::cred* old = t->cred;
    t->cred = objs_.make_cred(c);
    if (old) put_cred(old);
  }

  // The signal structure: limits, terminal, subreaper flags.
  if (!t->signal) t->signal = objs_.make_signal(img.nofile_cur, img.nofile_max);
  t->signal->rlim[abi::RLIMIT_NOFILE] = {img.nofile_cur, img.nofile_max};
  if (!same_tty(t->signal->tty, img.tty)) t->signal->tty = img.tty ? objs_.make_tty(*img.tty) : nullptr;
  t->signal->tty_unreadable = false;
  t->signal->is_child_subreaper = img.subreaper;
  t->signal->has_child_subreaper = img.has_subreaper;

  if (!same_groups(t->cgroups, img.cgroups)) {
    css_set* old = t->cgroups;
    t->cgroups = objs_.make_css_set(img.cgroups);
    put_css_set(old);
  }
}

void process_model::copy_to_parent(task_struct* parent, const proc_image& child_img) {
  // What the child copied of its parent is the parent's too: the limits and
  // the control groups.
  if (!parent->signal) parent->signal = objs_.make_signal(child_img.nofile_cur, child_img.nofile_max);
  parent->signal->rlim[abi::RLIMIT_NOFILE] = {child_img.nofile_cur, child_img.nofile_max};
  if (!same_groups(parent->cgroups, child_img.cgroups)) {
    css_set* old = parent->cgroups;
    parent->cgroups = objs_.make_css_set(child_img.cgroups);
    put_css_set(old);
  }
}

task_struct* process_model::fork(task_struct* parent, int cpu, fork_def def, const proc_image& child_img,
                                 bool shares_files) {
  // The child's argument area is read through the parent's memory.
  if (child_img.has_mm) sink_(parent, child_img.args, {});
  if (!parent->files) parent->files = objs_.make_files();
  copy_to_parent(parent, child_img);
  def.objs = nullptr;
  def.setup = [&](task_struct* child) {
    apply(child, child_img);
    if (shares_files) {
      child->files = parent->files;
      child->files->count.fetch_add(1);
    } else {
      child->files = objs_.make_files();
    }
  };
  return fork_task(parent, cpu, def);
}

void process_model::fork_into(task_struct* parent, int cpu, task_struct* child, bool thread,
                              const proc_image& child_img, bool shares_files) {
  if (child_img.has_mm) sink_(parent, child_img.args, {});
  copy_to_parent(parent, child_img);
  // The links fork_task gives a child (each changed under the task table's
  // lock, where other CPUs' exits hand children on).
  {
    task_struct* leader = task_group_leader(parent);
    child->group_leader = thread ? leader : child;
    child->real_parent = thread ? parent->real_parent : parent;
    child->pgrp_leader = parent->pgrp_leader ? parent->pgrp_leader : leader;
  }
  child->flags = parent->flags;
  child->thread_flags = parent->thread_flags;
  apply(child, child_img);
  // The child's own table is the caller's to keep; for the event it holds
  // the parent's when the host's child shared it.
  files_struct* own = child->files;
  if (shares_files) child->files = parent->files;
  fire_process_fork(parent, cpu, child);
  child->files = own;
}

void process_model::exec(task_struct* t, int cpu, const proc_image& img, const std::string& filename) {
  // An exec always brings a new memory descriptor.
  mmput(t->mm);
  t->mm = nullptr;
  apply(t, img);
  // The threads the host's exec ended tell their own end (their signal and
  // exit records); none is ended here.
  exec_task(t, cpu, objs_.make_bprm(filename), exec_threads::keep);
}

namespace {
bool any_figure(unsigned long total_vm, const long rss[NR_MM_COUNTERS]) {
  bool any = total_vm != 0;
  for (int i = 0; i < NR_MM_COUNTERS; ++i) any = any || rss[i] != 0;
  return any;
}
}  // namespace

bool process_model::figures_change_mm(const task_struct* t, unsigned long total_vm, const long rss[NR_MM_COUNTERS]) {
  return any_figure(total_vm, rss) != (t->mm != nullptr);
}

void process_model::set_figures(task_struct* t, unsigned long maj_flt, unsigned long min_flt,
                                unsigned long total_vm, const long rss[NR_MM_COUNTERS]) {
  t->maj_flt = maj_flt;
  t->min_flt = min_flt;
  if (!any_figure(total_vm, rss)) {
    mmput(t->mm);
    t->mm = nullptr;
    return;
  }
  if (!t->mm) t->mm = objs_.make_mm();
  t->mm->total_vm = total_vm;
  for (int i = 0; i < NR_MM_COUNTERS; ++i) t->mm->rss_stat[i] = rss[i];
}

task_struct* process_model::stand_in(int32_t tid, int32_t pid, pid_namespace* ns, int32_t vtid) {
  const bool nested = ns && ns != &init_pid_ns;
  task_struct* t;
  if (src_.make) {
    t = src_.make({tid, pid, nested ? ns : nullptr, nested ? vtid : tid}, "");
  } else {
    t = create_task(tid, pid, "");
    if (nested) set_task_pid_ns(t, ns, vtid);
  }
  t->real_parent = kernel_init_task();
  return t;
}

void process_model::exit(task_struct* t, int cpu, int exit_code, int32_t reaper_tid) {
  t->exit_code = exit_code;
  t->flags |= abi::PF_EXITING;
  // The host handed children on: t has one for the sim to hand on too, and
  // the sim's choice must come out as the host's.
  task_struct* stand_in_child = nullptr;
  if (reaper_tid != 0) {
    if (!task_has_children(t)) {
      const int32_t id = g_next_stand_in.fetch_add(1);
      stand_in_child = create_task(id, id, "");
      stand_in_child->real_parent = t;
    }
    task_struct* reaper = find(reaper_tid);
    if (!reaper) reaper = stand_in(reaper_tid, reaper_tid);
    if (reaper->tgid != t->tgid && pid_ns_child_reaper(task_active_pid_ns(t)) != reaper) {
      // Neither a thread of t's process nor the namespace's init: a child
      // subreaper above t.
      if (!reaper->signal) reaper->signal = objs_.make_signal();
      reaper->signal->is_child_subreaper = true;
      if (!t->signal) t->signal = objs_.make_signal();
      t->signal->has_child_subreaper = true;
    }
  }
  exit_task(t, cpu);
  if (stand_in_child) {
    stand_in_child->exited.store(true);
    detail::release_task(stand_in_child);
    put_task(stand_in_child);
  }
  // The host's parent collects it in its own time; the mirror has no use for
  // a zombie.
  if (!t->reaped.load()) reap_task(t);
}

}  // namespace sim

ZERKA_TARGET_END
