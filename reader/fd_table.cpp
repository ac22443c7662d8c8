// The descriptor table and what each record tells it. The records it follows
// are found by their rows' names and parameters, once.
#include "reader/fd_table.h"

#include <array>
#include <cstring>

#include "reader/render.h"
#include "schema/event_codes.h"
#include "schema/name_tables.h"

namespace reader {
namespace {

// `made`: a call that makes a descriptor the table cannot describe (memfd,
// socketpair, ...): its number is forgotten, so nothing stale is shown on it.
enum class fd_kind : uint8_t { none, open, socket, connect, accept, pipe, dup, fcntl, close, anon, exec, clone, exit, made };

// How to read one event type for the descriptor table. The int8_t fields are positions in the
// record's params, and -1 marks a parameter the event does not have. has() rejects -1, so a
// missing parameter needs no case of its own.
struct fd_row {
  fd_kind kind = fd_kind::none;
  int8_t res = -1, fd = -1, fd2 = -1, path = -1, dirfd = -1, flags = -1, tuple = -1, ino = -1, cmd = -1, arg = -1,
         type = -1, pid = -1, ptid = -1;
  const char* anon = nullptr;  // what an anonymous inode's descriptor reads
};

// Position of the parameter called name in the event's row, or -1. strnlen bounds the read to
// PPM_NAME_LEN, so a name that fills its field without a NUL is still compared correctly.
int8_t param_named(const event_desc& d, std::string_view name) {
  for (uint32_t i = 0; i < d.nparams; i++)
    if (name == std::string_view(d.params[i].name, strnlen(d.params[i].name, PPM_NAME_LEN)))
      return static_cast<int8_t>(i);
  return -1;
}

// The kernel's flag values in the schema's tables: zerka's own encodings.
constexpr uint64_t O_CLOEXEC_FLAG = 0x1000;   // file_flags
// CLONE_FILES_FLAG and CLONE_THREAD_FLAG are tested against a clone record's flags; either one
// makes the child share its parent's table instead of getting a copy.
constexpr uint64_t CLONE_FILES_FLAG = 0x1;    // clone_flags
constexpr uint64_t CLONE_THREAD_FLAG = 0x2000;
constexpr uint64_t F_DUPFD_CMD = 0x1, F_SETFD_CMD = 0x3, F_DUPFD_CLOEXEC_CMD = 0x1a;  // fcntl_commands

// The rows indexed by event type, built on the first call and constant afterwards, so that
// observe() costs one array lookup for each record and compares no event names to find its case.
const std::array<fd_row, PPM_EVENT_MAX>& fd_rows() {
  static const std::array<fd_row, PPM_EVENT_MAX> rows = [] {
    struct named {
      const char* name;
      fd_kind kind;
      const char* anon;
    };
    static constexpr named kinds[] = {
        {"open", fd_kind::open, nullptr},        {"openat", fd_kind::open, nullptr},
        {"openat2", fd_kind::open, nullptr},     {"creat", fd_kind::open, nullptr},
        {"socket", fd_kind::socket, nullptr},    {"connect", fd_kind::connect, nullptr},
        {"accept", fd_kind::accept, nullptr},    {"accept4", fd_kind::accept, nullptr},
        {"pipe", fd_kind::pipe, nullptr},        {"pipe2", fd_kind::pipe, nullptr},
        {"dup", fd_kind::dup, nullptr},          {"dup2", fd_kind::dup, nullptr},
        {"dup3", fd_kind::dup, nullptr},         {"fcntl", fd_kind::fcntl, nullptr},
        {"close", fd_kind::close, nullptr},      {"execve", fd_kind::exec, nullptr},
        {"execveat", fd_kind::exec, nullptr},    {"clone", fd_kind::clone, nullptr},
        {"fork", fd_kind::clone, nullptr},       {"vfork", fd_kind::clone, nullptr},
        {"clone3", fd_kind::clone, nullptr},     {"eventfd", fd_kind::anon, "anon_inode:[eventfd]"},
        {"eventfd2", fd_kind::anon, "anon_inode:[eventfd]"}, {"epoll_create", fd_kind::anon, "anon_inode:[eventpoll]"},
        {"epoll_create1", fd_kind::anon, "anon_inode:[eventpoll]"}, {"signalfd", fd_kind::anon, "anon_inode:[signalfd]"},
        {"signalfd4", fd_kind::anon, "anon_inode:[signalfd]"}, {"timerfd_create", fd_kind::anon, "anon_inode:[timerfd]"},
        {"inotify_init", fd_kind::anon, "anon_inode:inotify"}, {"inotify_init1", fd_kind::anon, "anon_inode:inotify"},
    };
    std::array<fd_row, PPM_EVENT_MAX> r{};
    // Exit events have odd types (decoded_event::is_enter tests the low bit), and only they carry
    // a call's result.
    for (uint32_t t = 1; t < PPM_EVENT_MAX; t += 2) {  // exit events
      const event_desc& d = g_event_info[t];
      if (!(d.category & EVC_FROM_SYSCALL) || d.nparams == 0) continue;
      const std::string_view name(d.name, strnlen(d.name, PPM_NAME_LEN));
      fd_row row;
      for (const named& k : kinds)
        if (name == k.name) row.kind = k.kind, row.anon = k.anon;
      // The table of names comes first: this fallback applies only to descriptor-making calls it
      // does not list, so that a reused number loses its old text.
      if (row.kind == fd_kind::none && (d.flags & EVF_FD_CREATE)) row.kind = fd_kind::made;
      if (row.kind == fd_kind::none) continue;
      // The result is taken to be parameter 0 of each row kept here; rows with no parameters were
      // skipped above.
      row.res = 0;
      row.fd = param_named(d, row.kind == fd_kind::pipe ? "fd1" : row.kind == fd_kind::dup ? "oldfd" : "fd");
      row.fd2 = param_named(d, row.kind == fd_kind::pipe ? "fd2" : "newfd");
      row.path = param_named(d, "name");
      row.dirfd = param_named(d, "dirfd");
      row.flags = param_named(d, "flags");
      row.tuple = param_named(d, "tuple");
      row.ino = param_named(d, "ino");
      row.cmd = param_named(d, "cmd");
      row.arg = param_named(d, "arg");
      row.type = param_named(d, "type");
      row.pid = param_named(d, "pid");
      row.ptid = param_named(d, "ptid");
      r[t] = row;
    }
    // Process exit is set apart from the syscall rows and has no result position here. observe()
    // therefore has to handle this kind before it tests row.res.
    r[EVT_PROCEXIT_E].kind = fd_kind::exit;
    return r;
  }();
  return rows;
}

// The bound against nparams matters: views past it may still hold an earlier record's values. An
// empty parameter counts as absent.
bool has(const decoded_event& ev, int8_t i) { return i >= 0 && static_cast<uint32_t>(i) < ev.nparams && !ev.params[i].empty(); }
// Gives 0 for an absent parameter, which is also a valid descriptor number, so callers check has()
// first wherever the two must be told apart.
int64_t num(const decoded_event& ev, int8_t i) { return has(ev, i) ? ev.params[i].as_int() : 0; }

// A socket's ends as the tuple gives them, strace's -yy way: TCP:[a->b].
std::string socket_text(const param_view& tuple, const char* proto) {
  std::string s = render_param_text(tuple);
  socktuple_value t;
  if (read_socktuple(tuple, &t) && t.family == 1) proto = "UNIX";  // AF_UNIX
  return std::string(proto) + ":[" + s + "]";
}

}  // namespace

bool fd_table::follows(uint16_t event_type) {
  return event_type < PPM_EVENT_MAX && fd_rows()[event_type].kind != fd_kind::none;
}

// The task's table, created empty on first use. Paths that only remove entries look in tasks_
// directly, so that they do not create tables for unknown tasks.
fd_table::table& fd_table::of(int64_t tid) {
  std::shared_ptr<table>& t = tasks_[tid];
  if (!t) t = std::make_shared<table>();
  return *t;
}

// Makes both tasks point at one table, so a later open or close by either shows for both. An
// unknown parent gets an empty table first, so that there is one to share.
void fd_table::share(int64_t child, int64_t parent) {
  auto p = tasks_.find(parent);
  if (p == tasks_.end()) p = tasks_.emplace(parent, std::make_shared<table>()).first;
  tasks_[child] = p->second;
}

// Gives the child a snapshot that then changes independently. An unknown parent is not added; the
// child just starts empty.
void fd_table::copy(int64_t child, int64_t parent) {
  auto p = tasks_.find(parent);
  tasks_[child] = p == tasks_.end() ? std::make_shared<table>() : std::make_shared<table>(*p->second);
}

// Drops only this task's reference; the table lives on while another task shares it.
void fd_table::forget(int64_t tid) { tasks_.erase(tid); }

void fd_table::seed(int64_t pid, int64_t fd, std::string_view what, bool cloexec) {
  of(pid).fds[fd] = entry{std::string(what), cloexec};
}

void fd_table::seed_thread(int64_t tid, int64_t pid) {
  if (tid != pid) share(tid, pid);
}

// Looks up without creating anything. The pointer leads into the stored entry, so it must not be
// kept across a call that changes or drops that entry.
const std::string* fd_table::find(int64_t tid, int64_t fd) const {
  auto t = tasks_.find(tid);
  if (t == tasks_.end()) return nullptr;
  auto e = t->second->fds.find(fd);
  return e == t->second->fds.end() ? nullptr : &e->second.what;
}

// Counts distinct tables by address, not tasks: three threads sharing one table and a separate
// process give 2.
size_t fd_table::tables() const {
  std::unordered_map<const table*, bool> seen;
  for (const auto& [tid, t] : tasks_) seen[t.get()] = true;
  return seen.size();
}

void fd_table::clear() { tasks_.clear(); }

// Applies one decoded record to the table of the task that made it. ev.type indexes the rows
// unchecked, so it must be below PPM_EVENT_MAX.
void fd_table::observe(const decoded_event& ev) {
  const fd_row& row = fd_rows()[ev.type];
  if (row.kind == fd_kind::none) [[likely]]
    return;
  if (row.kind == fd_kind::exit) return forget(ev.tid);
  if (!has(ev, row.res)) return;
  const int64_t res = ev.params[row.res].as_int();
  // For clone rows the flags use another encoding, where this bit is not close-on-exec; that case
  // ignores cloexec.
  const bool cloexec = has(ev, row.flags) && (ev.params[row.flags].as_uint() & O_CLOEXEC_FLAG);
  switch (row.kind) {
    case fd_kind::open: {
      if (res < 0 || !has(ev, row.path)) return;
      // With dirfd known as "/etc", "hosts" becomes "/etc/hosts". For -100 (AT_FDCWD) or an
      // unknown directory the name stays relative.
      std::string path(ev.params[row.path].as_string());
      // A name relative to a directory descriptor the table knows reads whole.
      if (!path.empty() && path[0] != '/' && has(ev, row.dirfd) && num(ev, row.dirfd) != -100)
        if (const std::string* dir = find(ev.tid, num(ev, row.dirfd))) path = *dir + "/" + path;
      of(ev.tid).fds[res] = entry{std::move(path), cloexec};
      return;
    }
    case fd_kind::socket:
      if (res >= 0) {
        // The mask drops flags such as SOCK_NONBLOCK that are or-ed into the type, leaving 1 for a
        // stream and 2 for a datagram socket.
        const int64_t type = num(ev, row.type) & 0xf;
        of(ev.tid).fds[res] = entry{type == 1 ? "TCP" : type == 2 ? "UDP" : "socket", cloexec};
      }
      return;
    case fd_kind::connect: {
      // A connect in progress has its ends too.
      if ((res < 0 && res != -115) || !has(ev, row.tuple) || !has(ev, row.fd)) return;
      table& t = of(ev.tid);
      auto e = t.fds.find(num(ev, row.fd));
      const std::string proto = e != t.fds.end() && (e->second.what == "UDP") ? "UDP" : "TCP";
      // Connecting does not alter close-on-exec, so the flag is carried over from the old entry,
      // or is false if there was none.
      entry n{socket_text(ev.params[row.tuple], proto.c_str()), e != t.fds.end() && e->second.cloexec};
      t.fds[num(ev, row.fd)] = std::move(n);
      return;
    }
    case fd_kind::accept:
      if (res >= 0)
        of(ev.tid).fds[res] = entry{has(ev, row.tuple) ? socket_text(ev.params[row.tuple], "TCP") : "TCP", cloexec};
      return;
    case fd_kind::pipe: {
      if (res < 0 || !has(ev, row.fd) || !has(ev, row.fd2)) return;
      // No pipe has inode 0: a record without the inode names the pipe alone.
      const uint64_t ino = has(ev, row.ino) ? ev.params[row.ino].as_uint() : 0;
      const std::string what = ino ? "pipe:[" + std::to_string(ino) + "]" : "pipe";
      table& t = of(ev.tid);
      t.fds[num(ev, row.fd)] = entry{what, cloexec};
      t.fds[num(ev, row.fd2)] = entry{what, cloexec};
      return;
    }
    case fd_kind::dup:
    case fd_kind::fcntl: {
      if (res < 0 || !has(ev, row.fd)) return;
      bool new_cloexec = row.kind == fd_kind::dup && ev.name() == "dup3" && cloexec;
      table& t = of(ev.tid);
      if (row.kind == fd_kind::fcntl) {
        const uint64_t cmd = has(ev, row.cmd) ? ev.params[row.cmd].as_uint() : 0;
        // Handled before the duplicating commands because its result is a status: 0 here must not
        // be taken for descriptor 0. Bit 0 of the argument is FD_CLOEXEC.
        if (cmd == F_SETFD_CMD) {
          auto e = t.fds.find(num(ev, row.fd));
          if (e != t.fds.end()) e->second.cloexec = num(ev, row.arg) & 1;
          return;
        }
        // Other commands return values that are not new descriptors.
        if (cmd != F_DUPFD_CMD && cmd != F_DUPFD_CLOEXEC_CMD) return;
        new_cloexec = cmd == F_DUPFD_CLOEXEC_CMD;
      }
      auto old = t.fds.find(num(ev, row.fd));
      if (old == t.fds.end()) {
        // The source is unknown, but the target number now refers to it: after dup2(7, 1) with 7
        // unknown, the old text of 1 would be wrong.
        t.fds.erase(res);
        return;
      }
      entry n{old->second.what, new_cloexec};
      t.fds[res] = std::move(n);
      return;
    }
    case fd_kind::close:
      // A close the kernel refused for a bad descriptor freed nothing.
      if (res != -9 && has(ev, row.fd)) {
        auto t = tasks_.find(ev.tid);
        if (t != tasks_.end()) t->second->fds.erase(num(ev, row.fd));
      }
      return;
    case fd_kind::anon:
      if (res >= 0) of(ev.tid).fds[res] = entry{row.anon, cloexec};
      return;
    case fd_kind::made:
      if (res >= 0) {
        auto t = tasks_.find(ev.tid);
        if (t != tasks_.end()) t->second->fds.erase(res);
      }
      return;
    case fd_kind::exec: {
      // A failed exec leaves the old program running with its descriptors.
      if (res != 0) return;
      auto t = tasks_.find(ev.tid);
      if (t == tasks_.end()) return;
      // The new program starts with a table of its own.
      auto fresh = std::make_shared<table>(*t->second);
      std::erase_if(fresh->fds, [](const auto& kv) { return kv.second.cloexec; });
      t->second = std::move(fresh);
      return;
    }
    case fd_kind::clone: {
      const uint64_t flags = has(ev, row.flags) ? ev.params[row.flags].as_uint() : 0;
      // In the parent's record the result is the child's id; a negative result from a failed call
      // is dropped by the check on child below.
      int64_t child = res, parent = ev.tid;
      if (res == 0) {
        // The child's own record: its parent is its process's leader for a
        // thread, else the process it came from.
        child = ev.tid;
        parent = flags & CLONE_THREAD_FLAG ? num(ev, row.pid) : num(ev, row.ptid);
      }
      // Parent and child can both report the same clone. The first record to arrive sets up the
      // child, and the second finds it in tasks_ and leaves alone whatever the child has opened or
      // closed since.
      if (child <= 0 || parent <= 0 || child == parent || tasks_.count(child)) return;
      if (flags & (CLONE_THREAD_FLAG | CLONE_FILES_FLAG))
        share(child, parent);
      else
        copy(child, parent);
      return;
    }
    default:
      return;
  }
}

}  // namespace reader
