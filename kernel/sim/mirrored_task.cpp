// Mirrored tasks: a simulated task whose user memory and descriptor table are
// rebuilt for every event from what was captured with it.
#include "kernel/sim/mirrored_task.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "kernel/sim/files.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/net_objects.h"
#include "kernel/sim/pid.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/state.h"
#include "kernel/sim/task_table.h"
#include "kernel/tasks.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace sim {

// Every object one captured descriptor needs, reused from one event to the
// next once the file's last reference has gone.
struct mirrored_task::fd_slot {
  file f{};
  inode_fs ifs;
  file_fs ffs;
  super_block sb;
  dentry d;
  vfsmount mnt;
  // The upper layer of an overlay inode.
  inode_fs upper_ifs;
  inode upper_node{};
  dentry upper_d;
  // Sockets.
  ::socket so;
  sock sk, peer_sk;
  captured_names names;
  bool in_use = false;
};

namespace {

void set_dentry(dentry& d, std::string_view name, inode* in, super_block* sb) {
  d.d_parent = &d;
  // Appended, not assigned: GCC 12 at -O3 warns of an overlap that is not there.
  d.d_name.clear();
  d.d_name.append(name);
  d.d_inode = in;
  d.d_sb = sb;
  d.path_fails = false;
  // The name is the one the capturing kernel built for the file ("/tmp/x",
  // "pipe:[N]", "socket:[N]"), given back as it is.
  d.named_as_is = true;
  d.d_count.store(1);  // the open file's
  d.dead.store(false);
}

void copy_name(uint8_t* dst, int* len, std::string_view src) {
  const size_t n = std::min(src.size(), sizeof(captured_names::local));
  std::memcpy(dst, src.data(), n);
  *len = static_cast<int>(n);
}

// The name pipefs and sockfs give a file of inode ino: "pipe:[ino]".
std::string_view fs_name(char (&buf)[48], std::string_view prefix, uint64_t ino) {
  std::memcpy(buf, prefix.data(), prefix.size());
  char* end = std::to_chars(buf + prefix.size(), buf + sizeof buf - 1, ino).ptr;
  *end++ = ']';
  return {buf, static_cast<size_t>(end - buf)};
}

}  // namespace

mirrored_task::mirrored_task(const mirrored_ids& ids, const std::string& comm)
    : t_(create_task(ids.tid, ids.pid, comm)), ids_(ids), files_(std::make_unique<files_struct>()) {
  space_.use_exact(&mem_);
  t_->mm_space = &space_;
  t_->files = files_.get();
  t_->group_leader = t_;
  if (ids.ns) set_task_pid_ns(t_, ids.ns, ids.vtid);
}

mirrored_task::mirrored_task(task_struct* t, const mirrored_ids& ids)
    : t_(t), ids_(ids), files_(std::make_unique<files_struct>()) {
  get_task(t_);  // the maker keeps its own
  space_.use_exact(&mem_);
  t_->mm_space = &space_;
  t_->files = files_.get();
}

mirrored_task::~mirrored_task() {
  end_event();
  retire();
  t_->mm_space = nullptr;
  t_->files = nullptr;
  put_task(t_);
}

void mirrored_task::set_comm(std::string_view comm) {
  if (t_->comm != comm) t_->comm.assign(comm.data(), comm.size());
}

void mirrored_task::set_links(task_struct* leader, task_struct* parent) {
  // A link is read without a lock and changed under the task table's
  // (kernel/sim/task.cpp); one already pointing at its target is left as it
  // is, so a record that changes nothing takes no lock.
  t_->group_leader = leader ? leader : t_;
  t_->real_parent = parent;
}

mirrored_task::fd_slot* mirrored_task::take_slot() {
  fd_slot* s;
  if (!free_.empty()) {
    s = free_.back();
    free_.pop_back();
  } else {
    slots_.push_back(std::make_unique<fd_slot>());
    s = slots_.back().get();
  }
  s->in_use = true;
  return s;
}

void mirrored_task::install(const mirrored_fd& d) {
  // A record played after the task's end (it came late through another
  // CPU's ring) still carries what it captured; the exit let go of the
  // table, so it is the task's again for this event.
  if (!t_->files) {
    t_->files = files_.get();
    lent_files_ = true;
  }
  fd_slot& s = *take_slot();
  s.sb.s_magic = d.s_magic;
  s.sb.s_dev = d.dev;
  s.ifs = inode_fs{};
  s.ifs.i_ino = d.ino;
  s.ifs.i_mode = d.i_mode;
  s.ifs.i_sb = &s.sb;
  if (d.ovl_upper) {
    // The overlay's copy in its upper layer: a dentry with an inode of its
    // own (a number other than 0 marks it as there).
    s.upper_ifs = inode_fs{};
    s.upper_ifs.i_ino = d.ino ? d.ino : 1;
    s.upper_ifs.i_mode = d.i_mode;
    s.upper_ifs.i_sb = &s.sb;
    s.upper_node.rdev = 0;
    s.upper_node.fs = &s.upper_ifs;
    set_dentry(s.upper_d, "/", &s.upper_node, &s.sb);
    s.ifs.ovl_upper = &s.upper_d;
  }
  file& f = s.f;
  f.node.rdev = 0;
  f.node.fs = &s.ifs;
  f.f_inode = &f.node;
  f.f_op = nullptr;
  f.private_data = nullptr;
  f.flags = static_cast<int>(d.f_flags);
  f.refs = 1;  // the descriptor's
  f.f_mode = d.f_mode;
  f.released = false;
  f.fs = &s.ffs;
  f.sock = nullptr;
  char made[48];
  std::string_view name = d.path;
  bool named = d.has_path;
  if (!named && (d.kind == mirrored_kind::pipe || d.kind == mirrored_kind::socket)) {
    name = fs_name(made, d.kind == mirrored_kind::pipe ? "pipe:[" : "socket:[", d.ino);
    named = true;
  }
  set_dentry(s.d, name, &f.node, &s.sb);
  s.d.path_fails = !named;
  s.mnt.mnt_root = &s.d;
  s.mnt.mnt_sb = &s.sb;
  s.ffs.f_path = {&s.mnt, &s.d};
  if (d.kind == mirrored_kind::socket) {
    s.so = ::socket{};
    s.so.f = &f;
    if (d.family != 0) {
      s.sk.family = d.family;
      s.sk.sport = d.sport;
      s.sk.dport = d.dport;
      s.sk.connected = true;  // the accessors give the captured fields as they are
      std::memset(s.sk.saddr, 0, sizeof s.sk.saddr);
      std::memset(s.sk.daddr, 0, sizeof s.sk.daddr);
      if (d.family == abi::AF_INET6_ && d.daddr6)
        std::memcpy(s.sk.daddr, d.daddr6, sizeof s.sk.daddr);
      else
        std::memcpy(s.sk.daddr, &d.daddr, sizeof d.daddr);
      s.sk.name.clear();
      s.sk.ack_backlog = d.ack_backlog;
      s.sk.max_ack_backlog = d.max_ack_backlog;
      s.sk.peer = nullptr;
      if (d.has_unix_peer) {
        s.peer_sk.family = abi::AF_UNIX_;
        s.peer_sk.peer = &s.sk;
        s.sk.peer = &s.peer_sk;
      }
      s.so.sk = &s.sk;
    }
    copy_name(s.names.local, &s.names.local_len, d.local);
    copy_name(s.names.peer, &s.names.peer_len, d.peer);
    s.so.captured = &s.names;
    f.sock = &s.so;
  }
  fd_install(files_.get(), d.fd, &f);
  installed_.push_back(d.fd);
}

void mirrored_task::end_event() {
  mem_.clear();
  for (unsigned fd : installed_)
    if (fd_file(files_.get(), fd)) close_fd(files_.get(), fd);
  installed_.clear();
  if (lent_files_) {
    t_->files = nullptr;
    lent_files_ = false;
  }
  // A file nothing holds any more is free for the next event; one still
  // held keeps its slot.
  for (auto& s : slots_)
    if (s->in_use && s->f.released) {
      s->in_use = false;
      free_.push_back(s.get());
    }
}

void mirrored_task::retire() {
  t_->exited.store(true, std::memory_order_release);
  detail::release_task(t_);
}

size_t mirrored_task::descriptor_objects_held() const {
  return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s->in_use; }));
}

}  // namespace sim

ZERKA_TARGET_END
