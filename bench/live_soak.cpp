// The whole host under fork churn: a whole-host `zerka capture -o FILE`
// (every call, payloads of 80 bytes) while shells fork /bin/true, for a set
// time. Each interval it takes zerka's resident memory, the records it kept
// per second (written to the file; the execs among them), and its processor
// time per record kept; at the end, how long zerka took from SIGINT to its
// exit and the loss lines it printed. A capture whose state grows with
// every task it has seen shows it here as memory that climbs and a cost per
// record that rises while the kept rate falls. The file is counted as it
// grows and given back to the file system behind the count, so an hour's
// soak takes no disk.
#include "bench/live_soak.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/live_run.h"

namespace {

using live_run::now_s;

bool alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// Starts a whole-host capture into dir/name; its pid once its file has its
// header (the programs run), or -1 with *why.
pid_t start_capture(const std::string& zerka, const std::string& file, const std::string& err,
                    live_run::capture_tail* tail, std::string* why) {
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int errfd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t z = live_run::spawn({zerka, "capture", "--snaplen", "80", "-o", file}, devnull, errfd);
  close(devnull);
  close(errfd);
  const double t0 = now_s();
  while (tail->poll() && !tail->started()) {
    if (!alive(z)) {
      *why = "zerka capture ended before it started: " + live_run::slurp(err);
      return -1;
    }
    if (now_s() - t0 > 60) {
      kill(z, SIGKILL);
      waitpid(z, nullptr, 0);
      *why = "zerka capture did not start within 60 s";
      return -1;
    }
    usleep(20000);
  }
  if (!tail->why().empty()) {
    kill(z, SIGKILL);
    waitpid(z, nullptr, 0);
    *why = tail->why();
    return -1;
  }
  return z;
}

// SIGINT, then the time until zerka exits (killed after 60 s: *stopped false).
double stop(pid_t z, bool* stopped) {
  const double t0 = now_s();
  kill(z, SIGINT);
  *stopped = live_run::wait_for(z, 60) != -1;
  return now_s() - t0;
}

}  // namespace

churn_result run_churn(const churn_config& c) {
  churn_result out;
  const std::string dir = live_run::scratch_dir();
  if (dir.empty()) {
    out.failed = "no scratch folder";
    return out;
  }
  const std::string file = dir + "/churn.zk", err = dir + "/churn.err";
  live_run::capture_tail tail(file, true);
  const pid_t z = start_capture(c.zerka, file, err, &tail, &out.failed);
  if (z < 0) {
    rmdir(dir.c_str());
    return out;
  }
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<pid_t> churn;
  for (int i = 0; i < c.shells; ++i)
    churn.push_back(live_run::spawn({"/bin/sh", "-c", "while :; do /bin/true; done"}, devnull, devnull));
  close(devnull);

  double last_t = now_s(), last_cpu = live_run::proc_cpu_s(z);
  tail.poll();
  uint64_t last_records = tail.records(), last_execs = tail.execs();
  const int n = static_cast<int>(c.seconds / c.interval + 0.5);
  const double start = last_t;
  bool ended = false;
  for (int k = 1; k <= n && !ended; ++k) {
    const double until = start + k * c.interval;
    while (now_s() < until && !ended) {
      usleep(100000);
      ended = !alive(z);
      if (!tail.poll()) break;
    }
    if (ended || !tail.why().empty()) break;
    const double t = now_s(), cpu = live_run::proc_cpu_s(z), rss = live_run::proc_rss_mb(z);
    const uint64_t records = tail.records(), execs = tail.execs();
    churn_interval iv;
    iv.rss_mb = rss;
    iv.records_per_s = static_cast<double>(records - last_records) / (t - last_t);
    iv.execs_per_s = static_cast<double>(execs - last_execs) / (t - last_t);
    iv.cpu_us_per_record = records > last_records ? (cpu - last_cpu) * 1e6 / static_cast<double>(records - last_records) : 0;
    out.intervals.push_back(iv);
    if (c.print_each) {
      std::printf("%8d %10.1f %14.0f %12.0f %16.2f\n", k, iv.rss_mb, iv.records_per_s, iv.execs_per_s,
                  iv.cpu_us_per_record);
      std::fflush(stdout);
    }
    last_t = t;
    last_cpu = cpu;
    last_records = records;
    last_execs = execs;
  }
  for (pid_t p : churn) kill(-p, SIGKILL);
  for (pid_t p : churn) waitpid(p, nullptr, 0);
  if (ended) {
    out.failed = "zerka capture ended early: " + live_run::slurp(err);
  } else if (!tail.why().empty()) {
    out.failed = tail.why();
    kill(z, SIGKILL);
    waitpid(z, nullptr, 0);
  } else {
    out.stop_s = stop(z, &out.stopped);
    tail.poll();
  }
  out.records = tail.records();
  out.lost = live_run::lost_in(live_run::slurp(err), &out.loss_lines);
  std::remove(file.c_str());
  std::remove(err.c_str());
  rmdir(dir.c_str());
  return out;
}

double idle_stop_seconds(const std::string& zerka, std::string* why) {
  const std::string dir = live_run::scratch_dir();
  if (dir.empty()) {
    *why = "no scratch folder";
    return -1;
  }
  const std::string file = dir + "/idle.zk", err = dir + "/idle.err";
  live_run::capture_tail tail(file);
  const pid_t z = start_capture(zerka, file, err, &tail, why);
  double s = -1;
  if (z >= 0) {
    usleep(1000000);
    bool stopped = false;
    s = stop(z, &stopped);
    if (!stopped) {
      *why = "zerka capture did not stop within 60 s of SIGINT";
      s = -1;
    }
  }
  std::remove(file.c_str());
  std::remove(err.c_str());
  rmdir(dir.c_str());
  return s;
}

int soak_main(int minutes, const std::string& zerka, int shells) {
  if (minutes < 1 || shells < 1) {
    std::fprintf(stderr, "live_bench --soak MINUTES [--zerka PATH] [--shells N]\n");
    return 2;
  }
  std::printf("soak: %d minutes, %d shells forking /bin/true, whole-host %s capture -o FILE\n", minutes, shells,
              zerka.c_str());
  std::printf("%8s %10s %14s %12s %16s\n", "minute", "rss MB", "records/s", "execs/s", "cpu us/record");
  std::fflush(stdout);
  churn_config c;
  c.zerka = zerka;
  c.shells = shells;
  c.seconds = 60.0 * minutes;
  c.interval = 60;
  c.print_each = true;
  const churn_result r = run_churn(c);
  if (!r.failed.empty()) {
    std::printf("soak: %s\n", r.failed.c_str());
    return 1;
  }
  const churn_interval& first = r.intervals.front();
  const churn_interval& last = r.intervals.back();
  std::printf("soak: memory %.1f MB after the first minute, %.1f MB at the end (growth %.1f MB); cost per record "
              "in the last minute %.2fx the first; %llu records kept, %llu lost; the stop took %.2f s%s\n",
              first.rss_mb, last.rss_mb, last.rss_mb - first.rss_mb,
              first.cpu_us_per_record > 0 ? last.cpu_us_per_record / first.cpu_us_per_record : 0.0, r.records, r.lost,
              r.stop_s, r.stopped ? "" : " (killed: it did not stop)");
  std::printf("%s", r.loss_lines.c_str());
  return 0;
}
