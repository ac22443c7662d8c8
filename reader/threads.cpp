// The thread table and what each process record tells it. The records it
// follows are found by their rows (the clone and execve exits with a comm
// parameter, procexit), once, so observing a record costs one table load.
#include "reader/threads.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "schema/event_codes.h"

namespace reader {
namespace {

enum class thread_kind : uint8_t { none, clone, exec, exit };

struct thread_row {
  thread_kind kind = thread_kind::none;
  int8_t res = -1, pid = -1, comm = -1;  // parameter indexes
};

int8_t find_param(const event_desc& d, std::string_view name) {
  for (uint32_t i = 0; i < d.nparams; i++)
    if (name == std::string_view(d.params[i].name, strnlen(d.params[i].name, PPM_NAME_LEN)))
      return static_cast<int8_t>(i);
  return -1;
}

const std::array<thread_row, PPM_EVENT_MAX>& thread_rows() {
  static const std::array<thread_row, PPM_EVENT_MAX> rows = [] {
    std::array<thread_row, PPM_EVENT_MAX> r{};
    for (uint32_t t = 1; t < PPM_EVENT_MAX; t += 2) {  // exit events
      const event_desc& d = g_event_info[t];
      const std::string_view name(d.name, strnlen(d.name, PPM_NAME_LEN));
      thread_row row;
      row.res = find_param(d, "res");
      row.pid = find_param(d, "pid");
      row.comm = find_param(d, "comm");
      if (row.res != 0 || row.comm < 0) continue;
      if (name == "clone" || name == "fork" || name == "vfork" || name == "clone3")
        row.kind = thread_kind::clone;
      else if (name == "execve" || name == "execveat")
        row.kind = thread_kind::exec;
      else
        continue;
      r[t] = row;
    }
    r[EVT_PROCEXIT_E].kind = thread_kind::exit;
    return r;
  }();
  return rows;
}

}  // namespace

void thread_table::add(int64_t tid) { map_.try_emplace(tid); }

void thread_table::set(int64_t tid, int64_t pid, std::string_view comm) {
  thread_info& t = map_[tid];
  t.pid = pid;
  t.comm_len = static_cast<uint8_t>(std::min(comm.size(), sizeof t.comm - 1));
  std::memcpy(t.comm, comm.data(), t.comm_len);
  t.comm[t.comm_len] = 0;
}

void thread_table::remove(int64_t tid) { map_.erase(tid); }

void thread_table::clear() {
  map_.clear();
  has_exited_ = false;
}

const thread_info* thread_table::find(int64_t tid) const {
  auto it = map_.find(tid);
  return it == map_.end() ? nullptr : &it->second;
}

std::string_view thread_table::command(int64_t tid) const {
  const thread_info* t = find(tid);
  return t ? t->command() : std::string_view{};
}

void thread_table::observe(const decoded_event& ev) {
  if (has_exited_) {
    has_exited_ = false;
    remove(exited_);
  }
  const thread_row& row = thread_rows()[ev.type];
  if (row.kind == thread_kind::none) [[likely]]
    return;
  if (row.kind == thread_kind::exit) {
    exited_ = ev.tid;
    has_exited_ = true;
    return;
  }
  const param_view& res = ev.params[row.res];
  const param_view& comm = ev.params[row.comm];
  if (res.empty() || comm.empty()) return;
  const int64_t r = res.as_int();
  const int64_t pid = row.pid >= 0 && !ev.params[row.pid].empty() ? ev.params[row.pid].as_int() : -1;
  // The record's command is that of the thread it belongs to: the child in
  // the child's clone record, the caller in the parent's, the new program
  // after an execve that succeeded and the old one after one that failed.
  set(ev.tid, pid, comm.as_string());
  if (row.kind == thread_kind::clone && r > 0) {
    // The parent's record also names the child, which starts with the
    // parent's command, unless the child's own records named it first (a
    // vfork's parent returns once the child has started its program).
    const thread_info* known = find(r);
    if (!known || known->comm_len == 0) set(r, known ? known->pid : -1, comm.as_string());
  }
}

}  // namespace reader
