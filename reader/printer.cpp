// The printer's lines: each record through the filters to its text or JSON
// line (an enter held until its exit, to print the call whole), the lines
// about failures and the run, and the per-system-call summary table.
#include "reader/printer.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "reader/json.h"
#include "reader/render.h"
#include "schema/event_codes.h"
#include "schema/value_names.h"

namespace reader {

namespace {

// Summary keys: a routed system call by its enter event's code, one captured
// as the generic event by its native number above those.
constexpr uint32_t GENERIC_KEY = 0x10000;

// Types 0 and 1 are the enter and exit of the generic event.
bool is_generic(const decoded_event& ev) { return ev.type == 0 || ev.type == 1; }

uint32_t summary_key(const decoded_event& ev) {
  if (is_generic(ev)) {
    // The native number is the generic event's second parameter.
    const uint64_t nr = ev.nparams > 1 ? ev.params[1].as_uint() : 0;
    // Capping at 0xffff keeps generic keys within 0x10000 to 0x1ffff, above any 16-bit event type,
    // so the two kinds of key never collide.
    return GENERIC_KEY + static_cast<uint32_t>(std::min<uint64_t>(nr, 0xffff));
  }
  // Clearing the low bit gives an exit the key of its enter: types 306 and 307 both yield 306.
  return ev.type & ~1u;
}

// Inverse of summary_key. A null native_name falls back to syscall_name, and a number without a
// name prints as, for example, "syscall 999".
std::string key_name(uint32_t key, const char* (*native_name)(uint64_t)) {
  if (key >= GENERIC_KEY) {
    const int64_t nr = key - GENERIC_KEY;
    if (const char* n = (native_name ? native_name : syscall_name)(static_cast<uint64_t>(nr))) return n;
    return "syscall " + std::to_string(nr);
  }
  const event_desc& e = g_event_info[key];
  // strnlen bounds the read at PPM_NAME_LEN, so a name that fills its array without a NUL is still
  // read correctly.
  return std::string(e.name, strnlen(e.name, PPM_NAME_LEN));
}

// An enter and an exit of one call: the pair of codes, or the same call
// recorded by rows of two generations.
bool same_call(const decoded_event& enter, const decoded_event& exit) {
  if (enter.type + 1 == exit.type) return !is_generic(exit) || enter.params[1].as_uint() == exit.params[1].as_uint();
  return !is_generic(enter) && !is_generic(exit) && enter.name() == exit.name();
}

}  // namespace

// multi_ is computed from names_, not from the moved-from argument, so names_ must be declared
// before multi_ in the class.
printer::printer(const print_options& opt, std::vector<std::string> consumer_names, std::FILE* out)
    : opt_(opt), names_(std::move(consumer_names)), f_(out), multi_(names_.size() > 1) {}

bool printer::wanted(const decoded_event& ev) const {
  if (!opt_.tids.empty() && !opt_.tids.count(ev.tid)) return false;
  if (opt_.events.empty() || opt_.events.count(std::string(ev.name()))) return true;
  // A call without an event of its own is asked for by its name.
  if (is_generic(ev) && ev.nparams > 1) {
    const char* n = (opt_.native_name ? opt_.native_name : syscall_name)(ev.params[1].as_uint());
    return n && opt_.events.count(n);
  }
  return false;
}

void printer::prefix(size_t consumer) {
  if (multi_ && !opt_.json) out_ += names_[consumer] + ": ";
}

fd_table& printer::fds(size_t consumer) {
  if (consumer >= fds_.size()) fds_.resize(consumer + 1);
  return fds_[consumer];
}

void printer::grow(size_t consumer) {
  if (consumer >= threads_.size()) {
    threads_.resize(consumer + 1);
    delta_clocks_.resize(consumer + 1);
  }
}

void printer::observe(size_t consumer, const decoded_event& ev) {
  grow(consumer);
  threads_[consumer].observe(ev);
  if (opt_.fd_paths) fds(consumer).observe(ev);
}

void printer::event(size_t consumer, int cpu, const decoded_event& ev) {
  grow(consumer);
  // Every record of the consumer tells its thread table, printed or not.
  threads_[consumer].observe(ev);
  if (!opt_.fd_paths) return line(consumer, cpu, ev);
  // A call that makes a descriptor is shown with it made, one that closes
  // one with it still open.
  fd_table& t = fds(consumer);
  const bool makes = ev.desc && (ev.desc->flags & EVF_FD_CREATE);
  if (makes) t.observe(ev);
  line(consumer, cpu, ev);
  if (!makes) t.observe(ev);
}

void printer::line(size_t consumer, int cpu, const decoded_event& ev) {
  if (!wanted(ev)) return;
  if (opt_.summary != summary_mode::none) count(consumer, ev);
  if (opt_.summary == summary_mode::only) return;

  if (opt_.form == line_form::calls && !opt_.json) return call_line(consumer, ev);

  render_options ro;
  ro.cpu = cpu;
  ro.time = opt_.time;
  // rel counts from the first record printed, delta from the thread's
  // previous record of the same consumer.
  ro.clock = opt_.time == time_mode::delta ? &delta_clocks_[consumer] : &rel_clock_;
  ro.threads = &threads_[consumer];
  ro.native_name = opt_.native_name;
  if (opt_.fd_paths) ro.fds = &fds(consumer);
  // Without lines, a record is still rendered when its time counts from
  // another record's (the clock notes it), and its text dropped.
  if (!lines_ && opt_.time == time_mode::abs) return;
  const size_t at = out_.size();
  if (opt_.json) {
    append_json(out_, ev, ro);
    if (multi_) {
      std::string p = "{\"consumer\":";
      json::append_string(p, names_[consumer]);
      p += ",";
      out_.replace(at, 1, p);
    }
  } else {
    prefix(consumer);
    append_text(out_, ev, ro);
  }
  out_ += '\n';
  if (!lines_) out_.resize(at);
  if (out_.size() > (1u << 16)) flush();
}

void printer::put_call(size_t consumer, const decoded_event& ev, const decoded_event* enter) {
  call_options co;
  co.stamp = opt_.stamp;
  co.verbose = opt_.verbose;
  co.prev_ts = &prev_ts_;
  co.native_name = opt_.native_name;
  if (opt_.fd_paths) co.fds = &fds(consumer);
  // Without lines, a call is still rendered when its stamp counts from the
  // line before (the stamp notes it), and its text dropped.
  if (!lines_ && opt_.stamp != stamp_form::since_prev) return;
  const size_t at = out_.size();
  prefix(consumer);
  append_call(out_, ev, enter, co);
  out_ += '\n';
  if (!lines_) out_.resize(at);
  if (out_.size() > (1u << 16)) flush();
}

void printer::release_held(size_t consumer, int64_t tid) {
  auto h = held_.find({consumer, tid});
  if (h == held_.end()) return;
  decoded_event en;
  if (decode_event(h->second.data(), h->second.size(), &en).ok()) put_call(consumer, en, nullptr);
  held_.erase(h);
}

void printer::call_line(size_t consumer, const decoded_event& ev) {
  const bool call = ev.desc && (ev.desc->category & EVC_FROM_SYSCALL);
  if (call && ev.is_enter()) {
    // An enter still held is a call whose exit never came.
    release_held(consumer, ev.tid);
    held_[{consumer, ev.tid}].assign(ev.record, ev.record + ev.len);
    return;
  }
  // A new thread's or process's own return from the call that made it is
  // the parent's call, which strace prints once, in the parent.
  if (call && !ev.is_enter() && ev.nparams > 0 && !ev.params[0].empty() && ev.params[0].as_int() == 0) {
    const std::string_view n = ev.name();
    if (n == "clone" || n == "fork" || n == "vfork" || n == "clone3") return;
  }
  if (call) {
    auto h = held_.find({consumer, ev.tid});
    if (h != held_.end()) {
      decoded_event en;
      if (decode_event(h->second.data(), h->second.size(), &en).ok() && same_call(en, ev)) {
        put_call(consumer, ev, &en);
        held_.erase(h);
        return;
      }
      release_held(consumer, ev.tid);
    }
    return put_call(consumer, ev, nullptr);
  }
  // A thread's end ends the call it was in; other records (a switch while
  // the call blocks) come between an enter and its exit.
  const bool note = ev.type == EVT_PROCEXIT_E || ev.type == EVT_SIGNALDELIVER_E;
  if (ev.type == EVT_PROCEXIT_E) release_held(consumer, ev.tid);
  // Of the records that are no calls, the lines show a thread's end and its
  // signals, as strace's do; switches and the like only when asked by name.
  if (note || !opt_.events.empty()) put_call(consumer, ev, nullptr);
}

void printer::failure(size_t consumer, bool corrupt, int cpu, uint32_t ring_offset, std::string_view why) {
  if (!lines_) return;
  if (opt_.json) {
    out_ += "{";
    if (multi_) {
      out_ += "\"consumer\":";
      json::append_string(out_, names_[consumer]);
      out_ += ",";
    }
    out_ += corrupt ? "\"ring_corrupt\":" : "\"bad_record\":";
    json::append_string(out_, why);
    out_ += ",\"cpu\":" + std::to_string(cpu) + ",\"offset\":" + std::to_string(ring_offset) + "}\n";
  } else {
    prefix(consumer);
    out_ += "! cpu " + std::to_string(cpu) + " offset " + std::to_string(ring_offset) + ": ";
    out_ += corrupt ? "ring corrupt: " : "bad record: ";
    out_ += why;
    out_ += corrupt ? "; reading of this ring stops\n" : "; skipped\n";
  }
}

void printer::note(std::string_view text) {
  if (!lines_) return;
  if (opt_.json) {
    out_ += "{\"note\":";
    json::append_string(out_, text);
    out_ += "}\n";
  } else {
    out_ += "# ";
    out_ += text;
    out_ += "\n";
  }
}

void printer::settings(size_t consumer, const capfile::settings& s) {
  if (s.dropfailed)
    drops_failed_.insert(consumer);
  else
    drops_failed_.erase(consumer);
}

void printer::counters(size_t consumer, int cpu, const ring_counters& k, uint64_t read) {
  // A later call for the same consumer and CPU replaces the earlier figures instead of adding to
  // them.
  rings_[{consumer, cpu}] = ring_end{k, read};
}

namespace {
// Unpacks major from bit 44 up, minor from the 20 bits above bit 24, and patch from the low 24
// bits: (8 << 44) + (1 << 24) + 2 gives "8.1.2".
std::string version_text(uint64_t w) {
  return std::to_string(w >> 44) + "." + std::to_string((w >> 24) & 0xfffff) + "." + std::to_string(w & 0xffffff);
}
}  // namespace

// A null m leaves out the versions and tracepoint hits; the ring counters are still written.
void printer::stats(const module_stats* m) {
  std::string& text = out_;
  if (m) {
    if (opt_.json) {
      text += "{\"versions\":{\"driver\":";
      json::append_string(text, m->driver);
      text += ",\"api\":\"" + version_text(m->api) + "\",\"schema\":\"" + version_text(m->schema) + "\"}}\n";
      text += "{\"tracepoint_hits\":[";
      for (size_t i = 0; i < m->hits.size(); ++i) text += (i ? "," : "") + std::to_string(m->hits[i]);
      text += "]}\n";
    } else {
      text += "versions: driver " + m->driver + ", api " + version_text(m->api) + ", schema " +
              version_text(m->schema) + "\n";
      text += "tracepoint hits per CPU:";
      for (size_t i = 0; i < m->hits.size(); ++i) text += " " + std::to_string(m->hits[i]);
      text += "\n";
    }
  }
  for (size_t c = 0; c < names_.size(); ++c) {
    const std::string& name = names_[c];
    bool any = false;
    for (const auto& [key, r] : rings_) {
      if (key.first != c) continue;
      any = true;
      const int cpu = key.second;
      const ring_counters& k = r.k;
      if (opt_.json) {
        text += "{\"ring_counters\":{\"consumer\":";
        json::append_string(text, name);
        text += ",\"cpu\":" + std::to_string(cpu) + ",\"evt\":" + std::to_string(k.n_evts) +
                ",\"dr_buf\":" + std::to_string(k.n_drops_buffer);
        for (int i = 0; i < 10; ++i)
          text += ",\"" + std::string(g_drop_category_labels[i]) + "\":" + std::to_string(k.n_drops_category[i]);
        text += ",\"dr_pf\":" + std::to_string(k.n_drops_pf) + ",\"pr\":" + std::to_string(k.n_preemptions) +
                ",\"cs\":" + std::to_string(k.n_context_switches) + ",\"read\":" + std::to_string(r.read) + "}}\n";
      } else {
        text += name + " cpu " + std::to_string(cpu) + ": evt:" + std::to_string(k.n_evts) +
                " dr_buf:" + std::to_string(k.n_drops_buffer);
        // Text shows only the categories that dropped something, while the JSON form writes all
        // ten so that its fields stay the same.
        for (int i = 0; i < 10; ++i)
          if (k.n_drops_category[i])
            text.append(1, ' ').append(g_drop_category_labels[i]).append(1, ':').append(std::to_string(k.n_drops_category[i]));
        text += " dr_pf:" + std::to_string(k.n_drops_pf) + " pr:" + std::to_string(k.n_preemptions) +
                " cs:" + std::to_string(k.n_context_switches) + " read:" + std::to_string(r.read) + "\n";
      }
    }
    // A consumer without stored counters still gets a line, so its absence from the rings is
    // visible.
    if (any) continue;
    if (opt_.json) {
      text += "{\"ring_counters\":{\"consumer\":";
      json::append_string(text, name);
      text += ",\"rings\":0}}\n";
    } else {
      text += name + ": no rings\n";
    }
  }
}

void printer::count(size_t consumer, const decoded_event& ev) {
  if (!ev.desc || !(ev.desc->category & EVC_FROM_SYSCALL)) return;
  const uint32_t key = summary_key(ev);
  const thread_key tk{consumer, ev.tid};
  auto p = pending_.find(tk);
  if (ev.is_enter()) {
    // An enter still waiting is a call whose exit never came.
    if (p != pending_.end()) {
      call_stats& lost = calls_[{consumer, p->second.key}];
      ++lost.calls;
      ++lost.untold;
      p->second = pending_enter{key, ev.ts};
    } else {
      pending_.emplace(tk, pending_enter{key, ev.ts});
    }
    return;
  }
  // A new thread's or process's own return from the call that made it (res
  // 0) is the same call as its parent's return.
  const bool forks = ev.type == EVT_CLONE_X || ev.type == EVT_FORK_X || ev.type == EVT_VFORK_X ||
                     ev.type == EVT_CLONE3_X;
  if (forks && ev.nparams > 0 && !ev.params[0].empty() && ev.params[0].as_int() == 0) return;
  call_stats& s = calls_[{consumer, key}];
  ++s.calls;
  // The result is the exit's first parameter: res, or fd for calls that make
  // a descriptor; negative is an error number. The generic event has none,
  // and a consumer that leaves out failed returns never sees an error.
  bool told = false;
  if (ev.nparams > 0 && !ev.params[0].empty()) {
    const param_view& r = ev.params[0];
    const uint32_t t = r.type();
    told = t == PARAM_ERRNO || t == PARAM_FD || t == PARAM_PID || (r.name() == "res" && is_signed_type(t));
    if (told && r.as_int() < 0) ++s.errors;
  }
  if (!told || drops_failed_.count(consumer)) ++s.untold;
  if (p != pending_.end()) {
    if (p->second.key == key && ev.ts >= p->second.ts) {
      ++s.timed;
      s.total_ns += ev.ts - p->second.ts;
    } else {
      call_stats& lost = calls_[{consumer, p->second.key}];
      ++lost.calls;
      ++lost.untold;
    }
    pending_.erase(p);
  }
}

void printer::summary_table() {
  for (const auto& [tk, p] : pending_) {
    call_stats& lost = calls_[{tk.first, p.key}];
    ++lost.calls;
    ++lost.untold;
  }
  pending_.clear();
  for (size_t c = 0; c < std::max<size_t>(names_.size(), 1); ++c) {
    struct row {
      std::string name;
      call_stats s;
    };
    std::vector<row> rows;
    for (const auto& [k, s] : calls_)
      if (k.first == c) rows.push_back(row{key_name(k.second, opt_.native_name), s});
    std::sort(rows.begin(), rows.end(), [](const row& a, const row& b) {
      return a.s.calls != b.s.calls ? a.s.calls > b.s.calls : a.name < b.name;
    });
    if (opt_.json) {
      for (const row& r : rows) {
        out_ += "{\"summary\":{";
        if (multi_) {
          out_ += "\"consumer\":";
          json::append_string(out_, names_[c]);
          out_ += ",";
        }
        out_ += "\"syscall\":";
        json::append_string(out_, r.name);
        out_ += ",\"calls\":" + std::to_string(r.s.calls) +
                ",\"errors\":" + (r.s.untold ? std::string("null") : std::to_string(r.s.errors));
        if (r.s.timed)
          out_ += ",\"timed\":" + std::to_string(r.s.timed) + ",\"total_ns\":" + std::to_string(r.s.total_ns) +
                  ",\"avg_ns\":" + std::to_string(r.s.total_ns / r.s.timed);
        out_ += "}}\n";
      }
      continue;
    }
    if (multi_) out_ += names_[c] + ":\n";
    char buf[160];
    std::snprintf(buf, sizeof buf, "%8s %7s %13s %11s  %s\n", "calls", "errors", "total s", "avg us", "syscall");
    out_ += buf;
    call_stats all;
    // Errors the records could not tell read "-", not 0.
    const auto errors = [](const call_stats& s) { return s.untold ? std::string("-") : std::to_string(s.errors); };
    for (const row& r : rows) {
      char total[32] = "-", avg[32] = "-";
      if (r.s.timed) {
        std::snprintf(total, sizeof total, "%.9f", static_cast<double>(r.s.total_ns) / 1e9);
        std::snprintf(avg, sizeof avg, "%.3f", static_cast<double>(r.s.total_ns) / 1e3 / static_cast<double>(r.s.timed));
      }
      std::snprintf(buf, sizeof buf, "%8" PRIu64 " %7s %13s %11s  %s\n", r.s.calls, errors(r.s).c_str(), total, avg,
                    r.name.c_str());
      out_ += buf;
      all.calls += r.s.calls;
      all.errors += r.s.errors;
      all.untold += r.s.untold;
      all.timed += r.s.timed;
      all.total_ns += r.s.total_ns;
    }
    char total[32] = "-";
    if (all.timed) std::snprintf(total, sizeof total, "%.9f", static_cast<double>(all.total_ns) / 1e9);
    std::snprintf(buf, sizeof buf, "%8" PRIu64 " %7s %13s %11s  %s\n", all.calls, errors(all).c_str(), total, "",
                  "total");
    out_ += buf;
  }
}

std::string printer::take_text() {
  std::string t;
  t.swap(out_);
  return t;
}

void printer::write_to(std::FILE* out, int err) {
  f_ = out;
  if (err && !failed_) {
    failed_ = true;
    errno_ = err;
  }
}

bool printer::flush() {
  if (!f_) return !failed_;
  // Through to the stream's file: a line must not wait in a stdio buffer for
  // the ones after it.
  if (!failed_ && !out_.empty() && (std::fwrite(out_.data(), 1, out_.size(), f_) != out_.size() || std::fflush(f_) != 0)) {
    failed_ = true;
    errno_ = errno;
  }
  out_.clear();
  return !failed_;
}

bool printer::finish() {
  while (!held_.empty()) release_held(held_.begin()->first.first, held_.begin()->first.second);
  if (opt_.summary != summary_mode::none) summary_table();
  flush();
  if (!failed_ && f_ && std::fflush(f_) != 0) {
    failed_ = true;
    errno_ = errno;
  }
  if (failed_) errno = errno_;
  return !failed_;
}

// Builds one line, without a newline, for each consumer that lost events, and returns the lines
// instead of printing them. Example: "lost 5 events: ring full (dr_buf) on cpu 2; use a larger
// buffer".
std::vector<std::string> printer::loss_lines() const {
  struct reason {
    const char* what;
    // A pointer to member lets one loop sum any of the three counters over the consumer's rings.
    uint64_t ring_counters::*counter;
  };
  static constexpr reason reasons[] = {
      {"ring full (dr_buf)", &ring_counters::n_drops_buffer},
      {"user memory could not be read (dr_pf)", &ring_counters::n_drops_pf},
      {"the CPU was already recording (pr)", &ring_counters::n_preemptions},
  };
  std::vector<std::string> lines;
  for (size_t c = 0; c < std::max<size_t>(names_.size(), 1); ++c) {
    uint64_t total = 0;
    std::vector<std::string> parts;
    size_t nreasons = 0;
    for (const reason& r : reasons) {
      uint64_t n = 0;
      std::vector<int> cpus;
      for (const auto& [key, e] : rings_)
        if (key.first == c && e.k.*r.counter) {
          n += e.k.*r.counter;
          cpus.push_back(key.second);
        }
      if (!n) continue;
      ++nreasons;
      total += n;
      std::string part = std::to_string(n) + " " + r.what + (cpus.size() > 1 ? " on cpus " : " on cpu ");
      for (size_t i = 0; i < cpus.size(); ++i) part += (i ? ", " : "") + std::to_string(cpus[i]);
      parts.push_back(part);
    }
    if (!total) continue;
    std::string line = multi_ ? names_[c] + ": " : "";
    line += "lost " + std::to_string(total) + (total == 1 ? " event: " : " events: ");
    for (size_t i = 0; i < parts.size(); ++i) {
      // With one reason its count is the total already.
      std::string p = parts[i];
      // Cuts the leading count up to the first space, so "5 ring full (dr_buf) on cpu 2" does not
      // repeat the 5 already given as the total.
      if (nreasons == 1) p = p.substr(p.find(' ') + 1);
      line += (i ? "; " : "") + p;
    }
    bool full = false;
    for (const auto& [key, e] : rings_)
      if (key.first == c && e.k.n_drops_buffer) full = true;
    // The advice appears only for full-ring drops, as a larger buffer does not help with the other
    // two reasons.
    if (full) line += "; use a larger buffer";
    lines.push_back(line);
  }
  return lines;
}

}  // namespace reader
