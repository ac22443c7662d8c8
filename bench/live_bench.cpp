// Live capture of this host against its floors, all in one run. The bundled
// workload (bench/live_workload.cpp) times its loop itself; each figure is
// a ratio to a floor measured in the same run, in interleaved rounds (every
// way of running each workload once per round, 5 rounds by default), and
// the end prints one table: each figure, its floor, the ratio, the goal and
// whether it was met. The machine is shared: the shortest of the rounds is
// the least disturbed and decides; the median is shown beside it.
//
//   io     open, read 80 bytes, write 80 bytes, close, getpid, clock_gettime:
//          untraced; with the BPF programs attached but returning at once
//          (the floor: what attachment alone costs, the least any capture
//          can cost); under `zerka capture` of every call with 80-byte
//          payloads to a capture file; with the programs taking every call
//          by the capture plan, their records thrown away (the BPF side
//          alone); with a second `zerka capture -p` of the same process
//          beside the first (what a second consumer costs without a
//          daemon to share the programs); and, where zerka has one, with
//          one and with two consumers of a `zerka daemon` (`zerka capture
//          --daemon PATH`, the second again by -p).
//   fork   fork, exec /bin/true, wait: untraced, floor, capture.
//   storm  threads (the CPUs less 2, at least 2) calling getpid for a few
//          seconds: untraced, floor, under `zerka capture -o FILE`: records
//          kept per second, lost, and zerka's own processor time per record
//          kept (its rusage and its children's, less the workload's own).
//   churn  the whole host under fork churn (bench/live_soak.cpp): shells
//          forking /bin/true under a whole-host capture stopped by SIGINT:
//          memory growth after the first interval, cost per record in the
//          last interval against the first, and the time from SIGINT to
//          zerka's exit against an idle capture's.
//
// live_bench [--rounds N] [--only io,fork,storm,churn,second]
//            [--threads N] [--storm-seconds S] [--churn-seconds S]
//            [--interval S] [--shells N] [--zerka PATH]
// live_bench --soak MINUTES [--zerka PATH] [--shells N]: the churn's long
//            form, measured each minute.
// Without the rights BPF needs every traced figure is skipped with the
// reason, and the untraced runs still run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/live_run.h"
#include "bench/live_soak.h"
#include "live/loader.h"
#include "live/session.h"

namespace {

using live_run::now_s;
using live_run::slurp;

enum workload { io, fork_exec, storm, WORKLOADS };
constexpr const char* WORKLOAD_NAMES[] = {"io", "fork", "storm"};

enum mode { untraced, floor, capture, programs, second_capture, daemon_one, daemon_two, MODES };
constexpr const char* MODE_NAMES[] = {"untraced",       "floor",      "capture",   "programs",
                                      "second capture", "daemon, one", "daemon, two"};

bool captures(mode m) { return m == capture || m == second_capture || m == daemon_one || m == daemon_two; }
bool via_daemon(mode m) { return m == daemon_one || m == daemon_two; }
bool two_consumers(mode m) { return m == second_capture || m == daemon_two; }

struct config {
  int rounds = 5;
  long io_rounds = 50000, fork_rounds = 1000;
  int threads = 0;  // 0: the CPUs less 2, at least 2
  double storm_seconds = 2;
  double churn_seconds = 20, interval = 5;
  int shells = 4;
  std::string zerka = ZERKA_PROGRAM;
  std::set<std::string> only;  // empty: all
  bool wants(const char* what) const { return only.empty() || only.count(what); }
};

// One run of a workload one way.
struct sample {
  std::string failed;  // why it could not be measured
  double wall = 0, cpu = 0;  // the loop's time and processor time
  uint64_t calls = 0;        // a storm's calls; the rounds otherwise
  uint64_t records = 0, lost = 0;
  double zerka_cpu = 0;      // zerka's own processor time (capture)
};

std::map<std::pair<int, int>, std::vector<sample>> g_samples;

struct result_file {
  unsigned long long ns = 0, cpu_ns = 0, rounds = 0, self_ns = 0;
};

bool read_result(const std::string& path, result_file* r) {
  return std::sscanf(slurp(path).c_str(), "ns=%llu cpu_ns=%llu rounds=%llu self_ns=%llu", &r->ns, &r->cpu_ns,
                     &r->rounds, &r->self_ns) == 4 &&
         r->ns && r->cpu_ns;
}

// The second capture's part: once the workload says its pid (in GO.pid), a
// `zerka capture -p PID -o FILE` starts, and once its file has its header
// the workload is let go (GO made). The pid of that capture, or -1.
pid_t start_second(const config& c, const std::vector<std::string>& through, const std::string& go,
                   const std::string& file, const std::string& err, pid_t first, std::string* why) {
  const double t0 = now_s();
  std::string pid_text;
  while ((pid_text = slurp(go + ".pid")).empty() || pid_text.back() != '\n') {
    if (waitpid(first, nullptr, WNOHANG) != 0 || now_s() - t0 > 60) {
      *why = "the workload did not start";
      return -1;
    }
    usleep(2000);
  }
  pid_text.pop_back();
  const int errfd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<std::string> argv = {c.zerka, "capture"};
  argv.insert(argv.end(), through.begin(), through.end());
  argv.insert(argv.end(), {"--snaplen", "80", "-o", file, "-p", pid_text});
  const pid_t z = live_run::spawn(argv, devnull, errfd);
  close(errfd);
  close(devnull);
  live_run::capture_tail tail(file);
  while (tail.poll() && !tail.started()) {
    if (waitpid(z, nullptr, WNOHANG) != 0 || now_s() - t0 > 60) {
      *why = "the second capture did not start: " + slurp(err);
      kill(z, SIGKILL);
      waitpid(z, nullptr, 0);
      return -1;
    }
    usleep(2000);
  }
  const int made = open(go.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  close(made);
  return z;
}

// A `zerka daemon --socket PATH`, once its socket is there; or -1 with *why.
pid_t start_daemon(const config& c, const std::string& sock, const std::string& err, std::string* why) {
  const int errfd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t d = live_run::spawn({c.zerka, "daemon", "--socket", sock}, devnull, errfd);
  close(errfd);
  close(devnull);
  const double t0 = now_s();
  struct stat st;
  while (stat(sock.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    if (waitpid(d, nullptr, WNOHANG) != 0 || now_s() - t0 > 60) {
      *why = "zerka daemon did not start: " + slurp(err);
      kill(d, SIGKILL);
      waitpid(d, nullptr, 0);
      return -1;
    }
    usleep(2000);
  }
  return d;
}

// SIGINT to a capture or daemon started beside the workload; adds its
// processor time and losses to the sample's.
void stop_beside(pid_t pid, const std::string& err, sample* s) {
  if (pid <= 0) return;
  kill(pid, SIGINT);
  rusage ru{};
  live_run::wait_for(pid, 60, &ru);
  s->zerka_cpu += live_run::cpu_seconds(ru);
  s->lost += live_run::lost_in(slurp(err));
}

sample run_one(const config& c, workload w, mode m) {
  sample s;
  const std::string dir = live_run::scratch_dir();
  if (dir.empty()) {
    s.failed = "no scratch folder";
    return s;
  }
  const std::string result = dir + "/result", err = dir + "/stderr", file = dir + "/capture.zk",
                    file2 = dir + "/second.zk", err2 = dir + "/second.err", go = dir + "/go",
                    sock = dir + "/zerka.sock", err3 = dir + "/daemon.err";
  const int threads = c.threads > 0 ? c.threads : std::max(2, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 2);
  const std::string arg = w == io ? std::to_string(c.io_rounds)
                          : w == fork_exec ? std::to_string(c.fork_rounds)
                                           : std::to_string(threads) + ":" + std::to_string(c.storm_seconds);
  std::vector<std::string> argv = {LIVE_WORKLOAD, WORKLOAD_NAMES[w], arg, result};
  std::vector<std::string> through;  // the capture's way to the daemon
  if (via_daemon(m)) through = {"--daemon", sock};
  if (captures(m)) {
    std::vector<std::string> cap = {c.zerka, "capture"};
    cap.insert(cap.end(), through.begin(), through.end());
    cap.insert(cap.end(), {"--snaplen", "80", "-o", file, "--"});
    argv.insert(argv.begin(), cap.begin(), cap.end());
  }
  pid_t daemon = -1;
  if (via_daemon(m) && (daemon = start_daemon(c, sock, err3, &s.failed)) < 0) {
    rmdir(dir.c_str());
    return s;
  }
  if (two_consumers(m)) setenv("LIVE_WORKLOAD_GO", go.c_str(), 1);
  std::unique_ptr<live::loader> l;
  if (m == floor || m == programs) {
    live::loader_config cfg;
    cfg.floor = m == floor;
    live::open_result r = live::loader::open(cfg);
    if (r.l && m == programs) {
      std::vector<uint8_t> all(live::NR_MAX, 1);
      r.l->set_mask(all);
      std::string why;
      for (const live::plan_entry& e : live_cmd::capture_plans(80, false, &why)) r.l->set_plan(e.nr, e.plan);
      r.l->trace_tree(static_cast<uint32_t>(getpid()));
    }
    if (!r.l || r.l->start([](int, std::span<const std::byte>) {}) != 0) {
      s.failed = "the programs did not load: " + (r.l ? r.l->why() : r.why);
      rmdir(dir.c_str());
      return s;
    }
    l = std::move(r.l);
  }
  const int errfd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = live_run::spawn(argv, devnull, errfd);
  close(errfd);
  close(devnull);
  unsetenv("LIVE_WORKLOAD_GO");
  pid_t second = -1;
  if (two_consumers(m)) second = start_second(c, through, go, file2, err2, pid, &s.failed);
  rusage ru{};
  const int status = live_run::wait_for(pid, 900, &ru);
  stop_beside(second, err2, &s);
  stop_beside(daemon, err3, &s);
  if (l) l->stop();
  result_file r;
  if (!s.failed.empty()) {
  } else if (status != 0 || !read_result(result, &r)) {
    s.failed = "the run failed: " + slurp(err);
  } else {
    s.wall = static_cast<double>(r.ns) / 1e9;
    s.cpu = static_cast<double>(r.cpu_ns) / 1e9;
    s.calls = r.rounds;
    if (captures(m)) {
      live_run::capture_tail tail(file);
      tail.poll();
      s.records = tail.records();
      s.lost += live_run::lost_in(slurp(err));
      s.zerka_cpu += live_run::cpu_seconds(ru) - static_cast<double>(r.self_ns) / 1e9;
    }
  }
  for (const std::string& f : {result, err, file, file2, err2, go, go + ".pid", sock, err3}) std::remove(f.c_str());
  rmdir(dir.c_str());
  return s;
}

// ---------------------------------------------------------------------------
// Figures over the rounds.

struct spread {
  double best = 0, median = 0;  // best: the least for times and costs, the most for rates
  int n = 0;
};

spread over(const std::vector<sample>& v, double (*f)(const sample&), bool most) {
  std::vector<double> x;
  for (const sample& s : v)
    if (s.failed.empty()) x.push_back(f(s));
  spread r;
  r.n = static_cast<int>(x.size());
  if (x.empty()) return r;
  std::sort(x.begin(), x.end());
  r.best = most ? x.back() : x.front();
  r.median = x.size() % 2 ? x[x.size() / 2] : (x[x.size() / 2 - 1] + x[x.size() / 2]) / 2;
  return r;
}

const std::vector<sample>& runs(workload w, mode m) { return g_samples[{w, m}]; }

std::string why_none(workload w, mode m) {
  for (const sample& s : runs(w, m))
    if (!s.failed.empty()) return s.failed;
  return "not run";
}

double wall_of(const sample& s) { return s.wall; }
double cpu_of(const sample& s) { return s.cpu; }
double calls_per_s(const sample& s) { return static_cast<double>(s.calls) / s.wall; }
double kept_per_s(const sample& s) { return static_cast<double>(s.records) / s.wall; }
double zerka_us_per_record(const sample& s) { return s.records ? s.zerka_cpu * 1e6 / static_cast<double>(s.records) : 0; }

uint64_t lost_total(workload w, mode m) {
  uint64_t n = 0;
  for (const sample& s : runs(w, m)) n += s.lost;
  return n;
}

// One row of the closing table.
struct row {
  std::string figure, value, floor, ratio, goal, verdict;
};
std::vector<row> g_rows;

std::string fmt(const char* f, double a, double b) {
  char buf[128];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}
std::string fmt(const char* f, double a) { return fmt(f, a, 0); }

const char* verdict(bool met) { return met ? "met" : "not met"; }

void skipped_row(const std::string& figure, const std::string& why) {
  g_rows.push_back({figure, "skipped: " + why, "", "", "", ""});
}

// A loop time against untraced: the ratio of the shortest runs (and of the
// medians); `goal` 0 for a figure shown without one.
void time_row(workload w, mode m, const std::string& figure, double goal) {
  const spread base = over(runs(w, untraced), wall_of, false), t = over(runs(w, m), wall_of, false);
  if (!base.n || !t.n) {
    skipped_row(figure, !base.n ? why_none(w, untraced) : why_none(w, m));
    return;
  }
  const double ratio = t.best / base.best;
  // The processor time's ratio leaves out the time others held the processor.
  const double cpu_ratio = over(runs(w, m), cpu_of, false).best / over(runs(w, untraced), cpu_of, false).best;
  g_rows.push_back({figure, fmt("%.4f s (median %.4f)", t.best, t.median),
                    fmt("untraced %.4f s (median %.4f)", base.best, base.median),
                    fmt("%.3fx (median %.3fx, ", ratio, t.median / base.median) + fmt("cpu %.3fx)", cpu_ratio),
                    goal > 0 ? fmt("<= %.2fx", goal) : "", goal > 0 ? verdict(ratio <= goal) : ""});
}

void lost_row(workload w, mode m, const std::string& figure) {
  const spread rec = over(runs(w, m), [](const sample& s) { return static_cast<double>(s.records); }, false);
  if (!rec.n) return;
  const uint64_t lost = lost_total(w, m);
  g_rows.push_back({figure, std::to_string(lost) + " over " + std::to_string(rec.n) + " runs",
                    fmt("%.0f records kept a run (median)", rec.median), "", "0", verdict(lost == 0)});
}

void tables(const config& c, const churn_result* churn, double idle_stop, const std::string& idle_why,
            const std::string& second_note) {
  if (c.wants("io")) {
    time_row(io, floor, "io loop, BPF floor", 0);
    time_row(io, programs, "io loop, programs alone", 0);
    time_row(io, capture, "io loop under capture -o", 1.35);
    lost_row(io, capture, "io loop, lost");
  }
  if (c.wants("fork")) {
    time_row(fork_exec, floor, "fork+exec+wait, BPF floor", 0);
    time_row(fork_exec, capture, "fork+exec+wait under capture -o", 1.08);
    lost_row(fork_exec, capture, "fork+exec+wait, lost");
  }
  if (c.wants("storm")) {
    const spread base = over(runs(storm, untraced), calls_per_s, true);
    const spread fl = over(runs(storm, floor), calls_per_s, true);
    const spread cap = over(runs(storm, capture), calls_per_s, true);
    const spread kept = over(runs(storm, capture), kept_per_s, true);
    const spread cost = over(runs(storm, capture), zerka_us_per_record, false);
    if (!base.n) {
      skipped_row("storm", why_none(storm, untraced));
    } else {
      const std::string floor_text = fmt("untraced %.2f M calls/s (median %.2f)", base.best / 1e6, base.median / 1e6);
      if (fl.n)
        g_rows.push_back({"storm calls/s, BPF floor", fmt("%.2f M/s (median %.2f)", fl.best / 1e6, fl.median / 1e6),
                          floor_text, fmt("%.3fx", fl.best / base.best), "", ""});
      else
        skipped_row("storm calls/s, BPF floor", why_none(storm, floor));
      if (cap.n) {
        g_rows.push_back({"storm calls/s under capture -o",
                          fmt("%.2f M/s (median %.2f)", cap.best / 1e6, cap.median / 1e6), floor_text,
                          fmt("%.3fx", cap.best / base.best), "", ""});
        g_rows.push_back({"storm records kept/s", fmt("%.2f M/s (median %.2f)", kept.best / 1e6, kept.median / 1e6),
                          floor_text, fmt("%.3fx", kept.best / base.best), ">= 5 M/s",
                          verdict(kept.best >= 5e6)});
        lost_row(storm, capture, "storm, lost");
        // The floor of a record's cost: one untraced call's time on its thread.
        const int threads =
            c.threads > 0 ? c.threads : std::max(2, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 2);
        const double call_us = threads * 1e6 / base.best;
        g_rows.push_back({"storm zerka CPU per record kept", fmt("%.3f us (median %.3f)", cost.best, cost.median),
                          fmt("one untraced getpid %.3f us", call_us), fmt("%.2fx", cost.best / call_us),
                          "<= 0.5 us", verdict(cost.best <= 0.5)});
      } else {
        skipped_row("storm under capture -o", why_none(storm, capture));
      }
    }
  }
  if (c.wants("churn")) {
    if (!churn || !churn->failed.empty()) {
      skipped_row("whole host under fork churn", churn ? churn->failed : "not run");
    } else if (churn->intervals.size() < 2) {
      skipped_row("whole host under fork churn", "fewer than two intervals measured");
    } else {
      const churn_interval& first = churn->intervals.front();
      const churn_interval& last = churn->intervals.back();
      const std::string each = fmt("%.0f s", c.interval);
      g_rows.push_back({"churn memory growth after the first " + each,
                        fmt("%.1f MB (%.1f MB at the end)", last.rss_mb - first.rss_mb, last.rss_mb),
                        fmt("%.1f MB after the first interval", first.rss_mb),
                        fmt("%.3fx", last.rss_mb / first.rss_mb), "<= 1.10x", verdict(last.rss_mb <= 1.10 * first.rss_mb)});
      g_rows.push_back({"churn cost per record, last " + each, fmt("%.3f us", last.cpu_us_per_record),
                        fmt("first %.3f us", first.cpu_us_per_record),
                        fmt("%.3fx", last.cpu_us_per_record / first.cpu_us_per_record), "<= 1.10x",
                        verdict(last.cpu_us_per_record <= 1.10 * first.cpu_us_per_record)});
      double rate = 0;
      for (const churn_interval& iv : churn->intervals) rate += iv.records_per_s;
      rate /= static_cast<double>(churn->intervals.size());
      g_rows.push_back({"churn records kept/s, lost", fmt("%.0f /s", rate) + ", lost " + std::to_string(churn->lost),
                        fmt("%.0f execs/s at the end", last.execs_per_s), "", "", ""});
      const std::string fl = idle_stop >= 0 ? fmt("idle capture %.3f s", idle_stop) : "idle: " + idle_why;
      g_rows.push_back({"churn SIGINT to exit", fmt("%.3f s", churn->stop_s) + (churn->stopped ? "" : " (killed)"), fl,
                        idle_stop > 0 ? fmt("%.2fx", churn->stop_s / idle_stop) : "", "< 1 s",
                        verdict(churn->stopped && churn->stop_s < 1)});
    }
  }
  if (c.wants("second")) {
    time_row(io, second_capture, "io loop, capture + a second capture -p", 0);
    if (!second_note.empty()) {
      skipped_row("io loop, two consumers of zerka daemon", second_note);
    } else {
      time_row(io, daemon_one, "io loop, one consumer of zerka daemon", 0);
      time_row(io, daemon_two, "io loop, two consumers of zerka daemon", 0);
      // What the second consumer adds: its loop time over one consumer's, by daemon and by a second capture.
      const spread one = over(runs(io, capture), wall_of, false), two = over(runs(io, second_capture), wall_of, false);
      const spread d1 = over(runs(io, daemon_one), wall_of, false), d2 = over(runs(io, daemon_two), wall_of, false);
      const spread base = over(runs(io, untraced), wall_of, false);
      if (one.n && two.n && d1.n && d2.n && base.n) {
        const double by_daemon = (d2.best - d1.best) / base.best, by_capture = (two.best - one.best) / base.best;
        g_rows.push_back({"io loop, a second consumer's cost", fmt("daemon %+.3fx untraced", by_daemon),
                          fmt("second capture %+.3fx untraced", by_capture),
                          by_capture > 0 ? fmt("%.2fx", by_daemon / by_capture) : "", "daemon < capture",
                          verdict(by_daemon < by_capture)});
      }
    }
  }

  std::vector<size_t> w(6, 0);
  const char* heads[] = {"figure", "value", "floor", "ratio", "goal", "verdict"};
  for (size_t i = 0; i < 6; ++i) w[i] = std::strlen(heads[i]);
  auto cells = [](const row& r) { return std::vector<const std::string*>{&r.figure, &r.value, &r.floor, &r.ratio, &r.goal, &r.verdict}; };
  for (const row& r : g_rows) {
    const auto cs = cells(r);
    if (r.value.rfind("skipped", 0) == 0) continue;
    for (size_t i = 0; i < 6; ++i) w[i] = std::max(w[i], cs[i]->size());
  }
  std::printf("\n");
  for (size_t i = 0; i < 6; ++i) std::printf("%-*s%s", static_cast<int>(w[i]), heads[i], i < 5 ? " | " : "\n");
  for (const row& r : g_rows) {
    if (r.value.rfind("skipped", 0) == 0) {
      std::printf("%-*s | %s\n", static_cast<int>(w[0]), r.figure.c_str(), r.value.c_str());
      continue;
    }
    const auto cs = cells(r);
    for (size_t i = 0; i < 6; ++i)
      std::printf("%-*s%s", static_cast<int>(i < 5 ? w[i] : 0), cs[i]->c_str(), i < 5 ? " | " : "\n");
  }
}

std::string help_of(const std::string& zerka, const char* command) {
  std::string text;
  if (FILE* help = popen(("'" + zerka + "' " + command + " --help 2>&1").c_str(), "r")) {
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, help)) > 0;) text.append(chunk, n);
    pclose(help);
  }
  return text;
}

// Why this zerka's daemon cannot be measured (it has no `zerka daemon
// --socket PATH` that `zerka capture --daemon PATH` consumes), or empty.
std::string daemon_missing(const std::string& zerka) {
  if (help_of(zerka, "capture").find("--daemon") == std::string::npos ||
      help_of(zerka, "daemon").find("--socket") == std::string::npos)
    return "this zerka has no `zerka daemon --socket PATH` with `zerka capture --daemon PATH` yet";
  return "";
}

int usage() {
  std::fprintf(stderr,
               "usage: live_bench [--rounds N] [--only io,fork,storm,churn,second] [--threads N]\n"
               "                  [--storm-seconds S] [--churn-seconds S] [--interval S] [--shells N] [--zerka PATH]\n"
               "       live_bench --soak MINUTES [--zerka PATH] [--shells N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  config c;
  int soak = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--soak") soak = std::atoi(v);
    else if (a == "--rounds") c.rounds = std::atoi(v);
    else if (a == "--threads") c.threads = std::atoi(v);
    else if (a == "--storm-seconds") c.storm_seconds = std::atof(v);
    else if (a == "--churn-seconds") c.churn_seconds = std::atof(v);
    else if (a == "--interval") c.interval = std::atof(v);
    else if (a == "--shells") c.shells = std::atoi(v);
    else if (a == "--zerka") c.zerka = v;
    else if (a == "--only") {
      std::istringstream in(v);
      for (std::string one; std::getline(in, one, ',');) c.only.insert(one);
    } else return usage();
  }
  const std::vector<std::string> missing = live_cmd::missing_requirements();
  if (soak && !missing.empty()) {
    std::printf("live_bench: the soak is skipped: %s\n", missing[0].c_str());
    return 0;
  }
  if (soak) return soak_main(soak, c.zerka, c.shells);
  if (c.rounds < 1 || c.shells < 1 || !(c.storm_seconds > 0) || !(c.interval > 0) || c.churn_seconds < 2 * c.interval)
    return usage();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  const std::string no_bpf = missing.empty() ? "" : "without what BPF needs (the first line says what)";
  if (!missing.empty()) std::printf("live_bench: every traced figure is skipped: %s\n", missing[0].c_str());
  const std::string second_note = daemon_missing(c.zerka);

  std::vector<std::pair<workload, mode>> plan;
  if (c.wants("io"))
    for (mode m : {untraced, floor, capture, programs}) plan.push_back({io, m});
  if (c.wants("second")) {
    if (!c.wants("io")) plan.push_back({io, untraced});
    if (!c.wants("io")) plan.push_back({io, capture});
    plan.push_back({io, second_capture});
    if (second_note.empty()) {
      plan.push_back({io, daemon_one});
      plan.push_back({io, daemon_two});
    }
  }
  if (c.wants("fork"))
    for (mode m : {untraced, floor, capture}) plan.push_back({fork_exec, m});
  if (c.wants("storm"))
    for (mode m : {untraced, floor, capture}) plan.push_back({storm, m});

  for (int r = 1; r <= c.rounds; ++r) {
    for (const auto& [w, m] : plan) {
      sample s;
      if (m != untraced && !no_bpf.empty()) {
        s.failed = no_bpf;
        g_samples[{w, m}].push_back(s);
        continue;
      }
      s = run_one(c, w, m);
      g_samples[{w, m}].push_back(s);
      if (!s.failed.empty()) {
        std::printf("round %d %s %s: %s\n", r, WORKLOAD_NAMES[w], MODE_NAMES[m], s.failed.c_str());
        continue;
      }
      std::printf("round %d %-5s %-14s loop %.4f s, cpu %.4f s", r, WORKLOAD_NAMES[w], MODE_NAMES[m], s.wall, s.cpu);
      if (w == storm) std::printf(", %.2f M calls/s", calls_per_s(s) / 1e6);
      if (captures(m))
        std::printf(", %llu records (%.2f M/s), lost %llu, zerka cpu %.3f s", static_cast<unsigned long long>(s.records),
                    kept_per_s(s) / 1e6, static_cast<unsigned long long>(s.lost), s.zerka_cpu);
      std::printf("\n");
    }
  }

  churn_result churn;
  double idle_stop = -1;
  std::string idle_why;
  if (c.wants("churn")) {
    if (!no_bpf.empty()) {
      churn.failed = no_bpf;
    } else {
      churn_config cc;
      cc.zerka = c.zerka;
      cc.shells = c.shells;
      cc.seconds = c.churn_seconds;
      cc.interval = c.interval;
      idle_stop = idle_stop_seconds(c.zerka, &idle_why);
      std::printf("churn: %d shells forking /bin/true for %.0f s under a whole-host capture -o\n", c.shells,
                  c.churn_seconds);
      std::printf("%8s %10s %14s %12s %16s\n", "interval", "rss MB", "records/s", "execs/s", "cpu us/record");
      cc.print_each = true;
      churn = run_churn(cc);
      if (!churn.failed.empty()) std::printf("churn: %s\n", churn.failed.c_str());
      std::printf("%s", churn.loss_lines.c_str());
    }
  }
  tables(c, &churn, idle_stop, idle_why, second_note);
  return 0;
}
