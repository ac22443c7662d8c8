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

// Facts are read with memcpy: the bytes handed over need not be aligned.
template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

constexpr size_t pad8(size_t n) { return (n + 7) & ~size_t{7}; }

constexpr size_t FACT = sizeof(zk_fd_fact);
constexpr size_t SOCK = sizeof(zk_sock_fact);
// What follows a fact's fixed part, and the next fact, stay 8-aligned within
// the record.
static_assert(FACT % 8 == 0 && SOCK % 8 == 0);

// The name pipefs and sockfs give a file of inode ino: "pipe:[ino]".
std::string_view fs_name(char (&buf)[48], std::string_view prefix, uint64_t ino) {
  std::memcpy(buf, prefix.data(), prefix.size());
  char* end = std::to_chars(buf + prefix.size(), buf + sizeof buf - 1, ino).ptr;
  *end++ = ']';
  return {buf, static_cast<size_t>(end - buf)};
}

}  // namespace

fd_fact_fault check_fd_fact(const uint8_t* p, size_t room, size_t* size) {
  if (room < FACT) return fd_fact_fault::past_end;
  const auto f = load<zk_fd_fact>(p);
  if (f.size > room) return fd_fact_fault::past_end;
  if (f.fd < 0 || f.fd > MAX_MIRRORED_FD) return fd_fact_fault::bad_fd;
  if (f.kind > ZK_FD_OTHER) return fd_fact_fault::bad_kind;
  // Only a file has a path, a socket its facts and names after the fixed
  // part; the size is exactly what they make it.
  if (f.path_len > ZK_PATH_MAX || (f.path_len && f.kind != ZK_FD_FILE)) return fd_fact_fault::bad_path_len;
  size_t want = FACT + pad8(f.path_len);
  if (f.kind == ZK_FD_SOCKET) {
    if (f.size < FACT + SOCK) return fd_fact_fault::bad_size;
    const auto k = load<zk_sock_fact>(p + FACT);
    if (k.local_len > ZK_SOCKADDR_MAX || k.peer_len > ZK_SOCKADDR_MAX) return fd_fact_fault::bad_name_len;
    want = FACT + SOCK + pad8(k.local_len) + pad8(k.peer_len);
  }
  if (f.size != want) return fd_fact_fault::bad_size;
  *size = f.size;
  return fd_fact_fault::none;
}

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

size_t mirrored_task::install(const uint8_t* fact) {
  const auto d = load<zk_fd_fact>(fact);
  if (d.kind == ZK_FD_NONE) return d.size;  // not open: the slot stays empty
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
  // The path as the capturing kernel built it. A path cut to its last
  // components is not the file's: it fails, as one that was never built.
  // Without one, a pipe or a socket is named as its file system names it;
  // building the path of anything else fails.
  char made[48];
  std::string_view name(reinterpret_cast<const char*>(fact + FACT), d.path_len);
  bool named = d.path_len != 0 && !(d.path_flags & ZK_PATHF_CUT);
  if (!named && (d.kind == ZK_FD_PIPE || d.kind == ZK_FD_SOCKET)) {
    name = fs_name(made, d.kind == ZK_FD_PIPE ? "pipe:[" : "socket:[", d.ino);
    named = true;
  }
  set_dentry(s.d, name, &f.node, &s.sb);
  s.d.path_fails = !named;
  s.mnt.mnt_root = &s.d;
  s.mnt.mnt_sb = &s.sb;
  s.ffs.f_path = {&s.mnt, &s.d};
  if (d.kind == ZK_FD_SOCKET) {
    const uint8_t* after = fact + FACT;
    const auto k = load<zk_sock_fact>(after);
    s.so = ::socket{};
    s.so.f = &f;
    // Family 0: a socket without its protocol part.
    if (k.family != 0) {
      s.sk.family = k.family;
      s.sk.sport = k.sport;
      s.sk.dport = k.dport;
      s.sk.connected = true;  // the accessors give the captured fields as they are
      std::memset(s.sk.saddr, 0, sizeof s.sk.saddr);
      std::memset(s.sk.daddr, 0, sizeof s.sk.daddr);
      static_assert(sizeof s.sk.daddr == sizeof k.daddr6);
      if (k.family == abi::AF_INET6_)
        std::memcpy(s.sk.daddr, k.daddr6, sizeof s.sk.daddr);
      else
        std::memcpy(s.sk.daddr, &k.daddr, sizeof k.daddr);
      s.sk.name.clear();
      s.sk.ack_backlog = k.ack_backlog;
      s.sk.max_ack_backlog = k.max_ack_backlog;
      s.sk.peer = nullptr;
      if (k.peer_sk_id != 0) {
        s.peer_sk.family = abi::AF_UNIX_;
        s.peer_sk.peer = &s.sk;
        s.sk.peer = &s.peer_sk;
      }
      s.so.sk = &s.sk;
    }
    // The getname results; an empty one: the call failed.
    after += SOCK;
    copy_name(s.names.local, &s.names.local_len, {reinterpret_cast<const char*>(after), k.local_len});
    after += pad8(k.local_len);
    copy_name(s.names.peer, &s.names.peer_len, {reinterpret_cast<const char*>(after), k.peer_len});
    s.so.captured = &s.names;
    f.sock = &s.so;
  }
  const auto fd = static_cast<unsigned>(d.fd);
  fd_install(files_.get(), fd, &f);
  installed_.push_back(fd);
  return d.size;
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
