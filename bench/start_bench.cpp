// The start of `zerka capture -- true` against two floors measured in the
// same run: `true` run directly (what starting any program costs) and a
// bare load of the BPF programs in a process of its own, loaded, attached
// and detached as capture does (the least a capture can cost to start).
// Each run is a fresh process: its wall time from fork to reaping and its
// peak resident memory (wait4's ru_maxrss). The end of the run prints the
// shortest wall time and the smallest peak of each, and the capture's as
// ratios to both floors. Without the rights BPF needs the BPF runs are
// skipped with the reason.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "live/session.h"
#include "live/loader.h"

namespace {

enum mode { direct, bpf_load, capture, capture_file };
constexpr const char* MODE_NAMES[] = {"true", "bpf_load", "capture", "capture_o"};

struct tally {
  double best_s = 0;
  long best_kb = 0;
  int runs = 0;
};
std::map<int, tally> g_tally;

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The bare load: the programs capture loads, with its default settings.
[[noreturn]] void load_and_exit() {
  live::loader_config cfg;
  cfg.ring_bytes = live_cmd::DEFAULT_BUFFER_BYTES;
  live::open_result r = live::loader::open(cfg);
  if (!r.l || r.l->start([](int, std::span<const std::byte>) {}) != 0) _exit(3);
  r.l->stop();
  _exit(0);
}

// One run in a fresh process; false if it failed.
bool run_once(mode m, double* seconds, long* peak_kb) {
  const std::string file = "/tmp/zerka-start-bench-" + std::to_string(getpid()) + ".zk";
  std::vector<std::string> argv;
  if (m == direct) argv = {"/bin/true"};
  if (m == capture) argv = {ZERKA_PROGRAM, "capture", "--", "/bin/true"};
  if (m == capture_file) argv = {ZERKA_PROGRAM, "capture", "-o", file, "--", "/bin/true"};
  const double t0 = now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(126);
    if (m == bpf_load) load_and_exit();
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  int status = -1;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  *seconds = now() - t0;
  *peak_kb = ru.ru_maxrss;
  std::remove(file.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_start(benchmark::State& state, mode m) {
  if (m != direct) {
    const std::vector<std::string> missing = live_cmd::missing_requirements();
    if (!missing.empty()) {
      state.SkipWithError(("skipped: " + missing[0]).c_str());
      return;
    }
  }
  tally& t = g_tally[m];
  for (auto _ : state) {
    double s = 0;
    long kb = 0;
    if (!run_once(m, &s, &kb)) {
      state.SkipWithError("the run failed");
      break;
    }
    state.SetIterationTime(s);
    if (!t.runs || s < t.best_s) t.best_s = s;
    if (!t.runs || kb < t.best_kb) t.best_kb = kb;
    ++t.runs;
    state.counters["peak_rss_MB"] = static_cast<double>(kb) / 1024;
  }
}

void summary() {
  for (mode m : {direct, bpf_load, capture, capture_file}) {
    const tally& t = g_tally[m];
    if (!t.runs) {
      std::printf("start %s: not measured\n", MODE_NAMES[m]);
      continue;
    }
    std::printf("start %s: %.1f ms, peak %.1f MB", MODE_NAMES[m], t.best_s * 1e3, static_cast<double>(t.best_kb) / 1024);
    for (mode floor : {direct, bpf_load}) {
      const tally& f = g_tally[floor];
      if (m > floor && f.runs)
        std::printf("; %.2fx the time and %.2fx the memory of %s", t.best_s / f.best_s,
                    static_cast<double>(t.best_kb) / static_cast<double>(f.best_kb), MODE_NAMES[floor]);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (mode m : {direct, bpf_load, capture, capture_file})
    benchmark::RegisterBenchmark((std::string("BM_start/") + MODE_NAMES[m]).c_str(), BM_start, m)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(m == direct ? 50 : 8);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary();
  return 0;
}
