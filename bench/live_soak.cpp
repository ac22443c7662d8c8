// The soak mode of live_bench: a whole-host `zerka capture` under a fork
// churn the benchmark makes itself (shells forking /bin/true), for as many
// minutes as asked. Each minute it prints zerka's resident memory, the
// records it kept per second (trace lines; the execs among them), and its
// processor time per record kept; at the end, how long the stop took and
// the loss lines zerka printed. A capture whose state grows with every task
// it has seen shows it here as memory that climbs and a cost per record
// that rises while the kept rate falls.
#include "bench/live_soak.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  return pid;
}

// Resident memory in MB (VmRSS) and processor time in seconds (user and
// system, every thread) of a process.
double rss_mb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

double cpu_s(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command: state is the 3rd of the line, utime the 14th.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Counts the trace lines zerka writes and the execs among them, and keeps
// the lines of its stop (the loss lines). It must read faster than zerka
// writes, or the pipe, not zerka, sets the rate.
struct line_counter {
  std::atomic<uint64_t> lines{0}, execs{0};
  std::string losses;  // read at the end only
  void run(int fd) {
    // An exec's line, in the default form and in the event form.
    static constexpr char EXEC[] = "execve(";
    static constexpr char EXEC_EVENT[] = " execve < ";
    std::vector<char> buf(1 << 20);
    std::string tail;  // the last bytes read, for the lines of the stop
    for (;;) {
      const ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      const char* p = buf.data();
      const char* end = p + n;
      uint64_t nl = 0, ex = 0;
      for (const char* q = p; (q = static_cast<const char*>(std::memchr(q, '\n', static_cast<size_t>(end - q))));
           ++q)
        ++nl;
      for (const std::string_view pat : {std::string_view(EXEC), std::string_view(EXEC_EVENT)})
        for (const char* q = p;
             (q = static_cast<const char*>(memmem(q, static_cast<size_t>(end - q), pat.data(), pat.size()))); ++q)
          ++ex;
      lines.fetch_add(nl, std::memory_order_relaxed);
      execs.fetch_add(ex, std::memory_order_relaxed);
      tail.append(p, static_cast<size_t>(n));
      if (tail.size() > (1 << 17)) tail.erase(0, tail.size() - (1 << 16));
    }
    std::istringstream in(tail);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("lost ", 0) == 0 || line.rfind("zerka", 0) == 0) losses += line + "\n";
  }
};

}  // namespace

int soak_main(int minutes, const std::string& zerka, int shells) {
  if (minutes < 1 || shells < 1) {
    std::fprintf(stderr, "live_bench --soak MINUTES [--zerka PATH] [--shells N]\n");
    return 2;
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return 1;
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Every call, payloads of 80 bytes, printed a line per record (as a zerka
  // that prints a line per call is told to): the trace lines are the
  // records kept.
  std::vector<std::string> argv = {zerka, "capture", "--snaplen", "80"};
  if (FILE* help = popen(("'" + zerka + "' capture --help 2>&1").c_str(), "r")) {
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, help)) > 0;) text.append(chunk, n);
    pclose(help);
    if (text.find("--format strace|records") != std::string::npos) argv.insert(argv.end(), {"--format", "records"});
  }
  const pid_t z = spawn(argv, devnull, pipe_fds[1]);
  close(pipe_fds[1]);
  line_counter counter;
  std::thread reader([&] { counter.run(pipe_fds[0]); });

  // The churn starts once the capture prints.
  const double t_start = now_s();
  while (counter.lines.load() == 0 && now_s() - t_start < 30) usleep(50000);
  std::vector<pid_t> churn;
  for (int i = 0; i < shells; ++i)
    churn.push_back(spawn({"/bin/sh", "-c", "while :; do /bin/true; done"}, devnull, devnull));

  std::printf("soak: %d minutes, %d shells forking /bin/true, zerka %s (pid %d)\n", minutes, shells, zerka.c_str(),
              static_cast<int>(z));
  std::printf("%6s %10s %14s %12s %16s\n", "minute", "rss MB", "records/s", "execs/s", "cpu us/record");
  std::fflush(stdout);
  double last_t = now_s(), last_cpu = cpu_s(z);
  uint64_t last_lines = counter.lines.load(), last_execs = counter.execs.load();
  double first_cost = 0, last_cost = 0, first_rss = 0, last_rss = 0;
  bool alive = true;
  for (int m = 1; m <= minutes && alive; ++m) {
    const double until = last_t + 60;
    while (now_s() < until) {
      usleep(200000);
      if (waitpid(z, nullptr, WNOHANG) == z) {
        alive = false;
        break;
      }
    }
    if (!alive) {
      std::printf("soak: zerka ended early\n");
      break;
    }
    const double t = now_s(), cpu = cpu_s(z), rss = rss_mb(z);
    const uint64_t lines = counter.lines.load(), execs = counter.execs.load();
    const double dt = t - last_t;
    const double rate = static_cast<double>(lines - last_lines) / dt;
    const double erate = static_cast<double>(execs - last_execs) / dt;
    const double cost = lines > last_lines ? (cpu - last_cpu) * 1e6 / static_cast<double>(lines - last_lines) : 0;
    std::printf("%6d %10.1f %14.0f %12.0f %16.2f\n", m, rss, rate, erate, cost);
    std::fflush(stdout);
    if (m == 1) {
      first_cost = cost;
      first_rss = rss;
    }
    last_cost = cost;
    last_rss = rss;
    last_t = t;
    last_cpu = cpu;
    last_lines = lines;
    last_execs = execs;
  }

  for (pid_t c : churn) kill(-c, SIGKILL);
  for (pid_t c : churn) waitpid(c, nullptr, 0);
  double stop_s = 0;
  if (alive) {
    const double t0 = now_s();
    kill(z, SIGINT);
    int status = 0;
    while (waitpid(z, &status, WNOHANG) != z) {
      if (now_s() - t0 > 120) {
        kill(z, SIGKILL);
        waitpid(z, &status, 0);
        break;
      }
      usleep(10000);
    }
    stop_s = now_s() - t0;
  }
  reader.join();
  close(pipe_fds[0]);
  close(devnull);
  std::printf("soak: memory %.1f MB after the first minute, %.1f MB at the end (growth %.1f MB); cost per record "
              "in the last minute %.2fx the first; the stop took %.2f s\n",
              first_rss, last_rss, last_rss - first_rss, first_cost > 0 ? last_cost / first_cost : 0.0, stop_s);
  std::printf("%s", counter.losses.c_str());
  return 0;
}
