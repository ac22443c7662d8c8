// What the live-capture tests share: running `zerka capture` as a user
// would, with -o, so that whatever it starts ends with the test, and reading
// the capture file back as records in the order they happened. Included by
// one test program each.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "live/session.h"
#include "reader/capfile.h"
#include "reader/decode.h"
#include "reader/render.h"

namespace live_harness {

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct scratch_dir {
  std::string path;
  scratch_dir() {
    char t[] = "/tmp/zerka-live-XXXXXX";
    path = mkdtemp(t);
  }
  ~scratch_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// One record as the tests look at it: parameters by name, as text, and the
// raw bytes of each.
struct event {
  std::string name;
  bool enter = false;
  int64_t tid = 0;
  uint64_t ts = 0;
  std::map<std::string, std::string> text;
  std::map<std::string, std::string> raw;
  bool has(const std::string& p) const { return text.count(p) != 0; }
  const std::string& at(const std::string& p) const {
    static const std::string none = "<no parameter>";
    auto it = text.find(p);
    return it == text.end() ? none : it->second;
  }
  int64_t num(const std::string& p) const {
    auto it = text.find(p);
    return it == text.end() || it->second.empty() ? INT64_MIN : std::strtoll(it->second.c_str(), nullptr, 10);
  }
};

struct run_result {
  int status = -1;
  std::string out, err;
  std::string file;  // the capture file's bytes
  std::vector<event> events;
};

// Runs words with standard output and error kept; returns the wait status.
inline pid_t start_program(const std::vector<std::string>& words, const std::string& out, const std::string& err);
inline int run_program(const std::vector<std::string>& words, const std::string& out, const std::string& err) {
  int status = -1;
  waitpid(start_program(words, out, err), &status, 0);
  return status;
}

// Starts a program with standard output and error kept; returns its pid.
inline pid_t start_program(const std::vector<std::string>& words, const std::string& out, const std::string& err) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // It ends with the test, even one killed for its time.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(125);
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) _exit(126);
    std::vector<char*> a;
    for (const std::string& s : words) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  return pid;
}

// A program started for a test, stopped however the test ends: with
// `stop(sig)` and its wait status, or killed and reaped when it goes out of
// scope, so that a failed check never leaves a capture running.
struct running {
  pid_t pid;
  bool reaped = false;
  explicit running(pid_t p) : pid(p) {}
  running(const running&) = delete;
  running& operator=(const running&) = delete;
  int stop(int sig) {
    int st = -1;
    kill(pid, sig);
    waitpid(pid, &st, 0);
    reaped = true;
    return st;
  }
  ~running() {
    if (!reaped && pid > 0) stop(SIGKILL);
  }
};

inline std::vector<std::string> capture_words(const scratch_dir& d, const std::vector<std::string>& options,
                                       const std::vector<std::string>& cmd) {
  // A new file each time: -o refuses to replace one.
  std::remove((d.path + "/capture.zk").c_str());
  std::vector<std::string> words = {ZERKA_PROGRAM, "capture"};
  words.insert(words.end(), options.begin(), options.end());
  words.insert(words.end(), {"-o", d.path + "/capture.zk"});
  if (!cmd.empty()) words.push_back("--");
  words.insert(words.end(), cmd.begin(), cmd.end());
  return words;
}

// What a capture that ended with wait status `st` left.
inline run_result collect(const scratch_dir& d, int st) {
  run_result r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(d.path + "/out");
  r.err = slurp(d.path + "/err");
  r.file = slurp(d.path + "/capture.zk");
  reader::capfile::file_reader in(r.file.data(), r.file.size());
  reader::capfile::header h;
  std::string why;
  if (!in.read_header(&h, &why)) return r;
  reader::capfile::entry e;
  while (in.next(&e, &why)) {
    if (e.kind != reader::capfile::entry_kind::record) continue;
    event ev;
    ev.name = std::string(e.ev.name());
    ev.enter = e.ev.is_enter();
    ev.tid = e.ev.tid;
    ev.ts = e.ev.ts;
    for (uint32_t i = 0; i < e.ev.nparams; ++i) {
      const std::string n(e.ev.params[i].name());
      ev.text[n] = reader::render_param_text(e.ev.params[i]);
      ev.raw[n] = std::string(reinterpret_cast<const char*>(e.ev.params[i].data), e.ev.params[i].len);
    }
    r.events.push_back(std::move(ev));
  }
  // In the order they happened: the readers of the CPUs' rings hand records
  // over as each gets to them, so the file holds one CPU's records in order
  // but may put another's earlier ones after them.
  std::stable_sort(r.events.begin(), r.events.end(), [](const event& a, const event& b) { return a.ts < b.ts; });
  return r;
}

// zerka capture OPTIONS -o FILE -- CMD, and what it captured.
inline run_result capture(const scratch_dir& d, const std::vector<std::string>& options, const std::vector<std::string>& cmd) {
  return collect(d, run_program(capture_words(d, options, cmd), d.path + "/out", d.path + "/err"));
}

// Waits until the capture's header is in its file: the programs are loaded.
// On an emulated machine (scripts/vm-test.sh) the verifier alone takes tens
// of seconds.
inline bool wait_started(const scratch_dir& d) {
  for (int i = 0; i < 12000; ++i) {
    if (slurp(d.path + "/capture.zk").size() >= reader::capfile::HEADER_BYTES) {
      usleep(100000);
      return true;
    }
    usleep(10000);
  }
  return false;
}

// Why live capture cannot run here, or empty. A kernel that refuses the
// programs themselves (the verifier) is no reason to skip: that is a fault
// of the programs on that kernel, and the tests run and fail on it.
inline std::string why_not() {
  static const std::string why = [] {
    const std::vector<std::string> missing = live_cmd::missing_requirements();
    if (!missing.empty()) return missing[0];
    scratch_dir d;
    run_result r = capture(d, {}, {"/bin/true"});
    if (r.status == 2 && r.err.find("the kernel refused the BPF programs") == std::string::npos)
      return r.err.substr(0, r.err.find('\n'));
    return std::string();
  }();
  return why;
}

}  // namespace live_harness
