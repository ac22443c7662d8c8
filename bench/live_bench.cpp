// Live capture of this host, against its own floor. The bundled workload
// (bench/live_workload.cpp) times its loop itself and is run four ways:
// untraced; with the BPF programs attached but returning at once (the floor:
// what attachment alone costs, the least any capture can cost); under
// `zerka capture` of every call with 80-byte payloads written to a capture
// file; and with the programs taking every call by the capture plan, their
// records thrown away (what the BPF side alone costs of a capture). Each
// benchmark's time is the workload's loop time; the end of the run prints,
// for the loop's time and for the processor time it took (which leaves out
// the time others held the processor: the machine is shared), the shortest
// of each run, the traced ones as ratios of the untraced one, and the events
// captured and lost. Two workloads: "io" (open, read 80 bytes, write 80
// bytes, close, getpid, clock_gettime) and "fork" (fork, exec /bin/true,
// wait). Without the rights BPF needs the traced runs are skipped with the
// reason.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/live_soak.h"
#include "live/session.h"
#include "live/loader.h"
#include "reader/capfile.h"

namespace {

struct workload {
  const char* name;
  long rounds;
};
constexpr workload WORKLOADS[] = {{"io", 50000}, {"fork", 300}};

enum mode { untraced, floor, capture, programs };
constexpr const char* MODE_NAMES[] = {"untraced", "floor", "capture", "programs"};

struct tally {
  // The shortest loop time and processor time: the machine is shared, so
  // the least disturbed run.
  double best = 0, best_cpu = 0;
  int runs = 0;
  uint64_t events = 0, lost = 0;
};
std::map<std::pair<std::string, int>, tally> g_tally;

std::string scratch_dir() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = std::string(t && *t ? t : "/tmp") + "/zerka-live-bench-XXXXXX";
  return mkdtemp(dir.data()) ? dir : "";
}

// Runs argv with standard output to /dev/null and standard error into
// `err`; returns its wait status.
int run(const std::vector<std::string>& argv, const std::string& err) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen(err.c_str(), "w", stderr);
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return status;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The loop time and processor time the workload wrote ("ns=N cpu_ns=C
// rounds=R"); false if it wrote neither.
bool loop_seconds(const std::string& result, double* wall, double* cpu) {
  unsigned long long ns = 0, cpu_ns = 0;
  if (std::sscanf(slurp(result).c_str(), "ns=%llu cpu_ns=%llu", &ns, &cpu_ns) != 2 || !ns || !cpu_ns) return false;
  *wall = static_cast<double>(ns) / 1e9;
  *cpu = static_cast<double>(cpu_ns) / 1e9;
  return true;
}

// Events lost as zerka told them: every "lost N events" line on stderr.
uint64_t lost_in(const std::string& err) {
  std::istringstream in(slurp(err));
  uint64_t lost = 0;
  for (std::string line; std::getline(in, line);) {
    unsigned long long n = 0;
    if (std::sscanf(line.c_str(), "lost %llu events", &n) == 1) lost += n;
  }
  return lost;
}

uint64_t records_in(const std::string& path) {
  const std::string data = slurp(path);
  reader::capfile::file_reader in(data.data(), data.size());
  reader::capfile::header h;
  std::string why;
  if (!in.read_header(&h, &why)) return 0;
  reader::capfile::entry e;
  uint64_t n = 0;
  while (in.next(&e, &why))
    if (e.kind == reader::capfile::entry_kind::record) ++n;
  return n;
}

void BM_live(benchmark::State& state, workload w, mode m) {
  if (m != untraced) {
    const std::vector<std::string> missing = live_cmd::missing_requirements();
    if (!missing.empty()) {
      state.SkipWithError(("skipped: " + missing[0]).c_str());
      return;
    }
  }
  const std::string dir = scratch_dir();
  const std::string result = dir + "/result", err = dir + "/stderr", file = dir + "/capture.zk";
  std::vector<std::string> argv = {LIVE_WORKLOAD, w.name, std::to_string(w.rounds), result};
  if (m == capture)
    argv.insert(argv.begin(), {ZERKA_PROGRAM, "capture", "--snaplen", "80", "--overwrite", "-o", file, "--"});
  tally& t = g_tally[{w.name, m}];
  for (auto _ : state) {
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
        state.SkipWithError(("the programs did not load: " + (r.l ? r.l->why() : r.why)).c_str());
        break;
      }
      l = std::move(r.l);
    }
    const int status = run(argv, err);
    if (l) l->stop();
    double s = 0, cpu = 0;
    if (status != 0 || !loop_seconds(result, &s, &cpu)) {
      state.SkipWithError(("the run failed: " + slurp(err)).c_str());
      break;
    }
    state.SetIterationTime(s);
    if (!t.runs || s < t.best) t.best = s;
    if (!t.runs || cpu < t.best_cpu) t.best_cpu = cpu;
    ++t.runs;
    if (m == capture) {
      t.events += records_in(file);
      t.lost += lost_in(err);
    }
  }
  for (const std::string& f : {result, err, file}) std::remove(f.c_str());
  rmdir(dir.c_str());
}

void summary() {
  for (const workload& w : WORKLOADS) {
    for (bool cpu : {false, true}) {
      auto best = [&](mode m) { return cpu ? g_tally[{w.name, m}].best_cpu : g_tally[{w.name, m}].best; };
      const double base = best(untraced);
      std::printf("live %s, %ld rounds, %s:", w.name, w.rounds, cpu ? "processor time" : "loop time");
      for (mode m : {untraced, floor, capture, programs}) {
        const double s = best(m);
        if (!s) {
          std::printf(" %s not measured;", MODE_NAMES[m]);
          continue;
        }
        std::printf(" %s %.4f s", MODE_NAMES[m], s);
        if (m != untraced && base) std::printf(" (%.2fx untraced)", s / base);
        std::printf(";");
      }
      std::printf("\n");
    }
    const tally& c = g_tally[{w.name, capture}];
    if (c.runs)
      std::printf("live %s: events captured %llu, lost %llu per run\n", w.name,
                  static_cast<unsigned long long>(c.events / static_cast<uint64_t>(c.runs)),
                  static_cast<unsigned long long>(c.lost / static_cast<uint64_t>(c.runs)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // live_bench --soak MINUTES [--zerka PATH] [--shells N]: the soak mode
  // (bench/live_soak.cpp) instead of the benchmarks.
  if (argc >= 3 && std::string(argv[1]) == "--soak") {
    std::string zerka = ZERKA_PROGRAM;
    int shells = 4;
    for (int i = 3; i + 1 < argc; i += 2) {
      if (std::string(argv[i]) == "--zerka") zerka = argv[i + 1];
      else if (std::string(argv[i]) == "--shells") shells = std::atoi(argv[i + 1]);
    }
    return soak_main(std::atoi(argv[2]), zerka, shells);
  }
  for (const workload& w : WORKLOADS)
    for (mode m : {untraced, floor, capture, programs})
      benchmark::RegisterBenchmark((std::string("BM_live_") + w.name + "/" + MODE_NAMES[m]).c_str(), BM_live, w, m)
          ->UseManualTime()
          ->Iterations(5)
          ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary();
  return 0;
}
