// The parts of a capture session that its tests reach one by one
// (live/session.h): which records are printed, the host's system calls, the
// checks made before anything is loaded, the command started stopped so that
// its first calls are seen, the losses told at the end, and the stop signals.
// The command line that fills a session's options is tools/cmd_capture.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "live/session.h"
#include "schema/event_codes.h"
#include "schema/syscall_names.h"
#include "schema/syscall_table_x86_64.h"
#include "schema/value_names.h"

namespace live_cmd {

bool shown(const options& o, const reader::decoded_event& ev) {
  if (o.calls_printed_only && ev.desc && (ev.desc->category & EVC_FROM_SYSCALL)) {
    if (ev.type == EVT_SYSCALL_E_0 || ev.type == EVT_GENERIC_X) {
      if (ev.nparams < 2 || ev.params[1].as_uint() >= o.printed_generic.size() ||
          !o.printed_generic[ev.params[1].as_uint()])
        return false;
    } else if (!o.printed_events[ev.type]) {
      return false;
    }
  }
  if (o.status != options::status_filter::all) {
    // Only a call's return tells how it went: its first parameter (res, fd,
    // a pid), negative for an error. The generic event carries no result.
    if (ev.is_enter() || !ev.desc || !(ev.desc->category & EVC_FROM_SYSCALL) || ev.nparams == 0) return false;
    const uint32_t t = ev.params[0].type();
    if (t != PARAM_ERRNO && t != PARAM_FD && t != PARAM_PID && t != PARAM_INT64 && t != PARAM_INT32) return false;
    if ((ev.params[0].as_int() < 0) != (o.status == options::status_filter::failed)) return false;
  }
  if (o.paths.empty()) return true;
  for (uint32_t i = 0; i < ev.nparams; ++i) {
    const uint32_t t = ev.params[i].type();
    if (t != PARAM_PATH && t != PARAM_RELPATH) continue;
    for (const std::string& p : o.paths)
      if (ev.params[i].as_string() == p) return true;
  }
  return false;
}

// The host's numbers are those of the engine's target (ZERKA_TARGET_X86_64
// comes with the x86_64 engine that an x86_64 host's live capture links).
int64_t host_syscall_nr(std::string_view name) {
#if defined(ZERKA_TARGET_X86_64)
  return syscall_nr_of_name_x86_64(name);
#else
  return syscall_nr_of_name(name);
#endif
}

const char* host_syscall_name(uint64_t nr) {
#if defined(ZERKA_TARGET_X86_64)
  return syscall_name_x86_64(nr);
#else
  return syscall_name(nr);
#endif
}

const syscall_route* host_routes() {
#if defined(ZERKA_TARGET_X86_64)
  return g_syscall_table_x86_64;
#else
  return g_syscall_table;
#endif
}

std::string output_error_text(int err) {
  return err == EEXIST ? "the file exists (--overwrite replaces it)"
         : err == ELOOP ? "a symbolic link, which zerka writes no file through"
                        : std::strerror(err);
}

std::string output_problem(const options& o) {
  if (o.capture_path.empty()) return "";
  const std::string& path = o.capture_path;
  struct stat st;
  int err = 0;
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) err = ELOOP;
    else if (!o.overwrite) err = EEXIST;
    else if (S_ISDIR(st.st_mode)) err = EISDIR;
  } else if (errno != ENOENT) {
    err = errno;
  } else {
    // A new file: its folder must be there and writable.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(dir.c_str(), &st) != 0) err = errno;
    else if (!S_ISDIR(st.st_mode)) err = ENOTDIR;
    else if (access(dir.c_str(), W_OK | X_OK) != 0) err = errno;
  }
  return err ? "-o " + path + ": " + output_error_text(err) : "";
}

std::vector<std::string> missing_requirements() {
  live::kernel_facts f = live::read_process_facts(kernel_btf_path());
  // The probes load programs of their own: only where they may.
  if (f.caps_known && f.caps_lacking.empty() && f.btf_errno == 0) probe_kernel(&f);
  return live::missing_lines(f);
}

std::string kernel_btf_path() {
  const char* env = std::getenv("ZERKA_KERNEL_BTF");
  return env && *env ? env : "/sys/kernel/btf/vmlinux";
}

// ---------------------------------------------------------------------------
// The command, started stopped.

namespace {

// What zerka was given when it started. The command starts with exactly
// this: zerka ignores SIGPIPE, catches SIGINT and SIGTERM, may raise limits
// for its maps and opens descriptors of its own, none of which is the
// command's business.
struct given_state {
  bool taken = false;
  struct sigaction act[NSIG];
  bool has_act[NSIG] = {};
  sigset_t mask;
  struct rlimit lim[RLIM_NLIMITS];
  bool has_lim[RLIM_NLIMITS] = {};
  std::vector<int> fds;  // open, ascending; the standard ones zerka opened are not among them
};
given_state g_given;

// Marks [lo, hi] close-on-exec; `cap` bounds the one-by-one way of a
// kernel without close_range's flag.
void cloexec_range(unsigned lo, unsigned hi, unsigned cap) {
  if (lo > hi) return;
  if (syscall(SYS_close_range, lo, hi, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (unsigned fd = lo; fd <= hi && fd < cap; ++fd) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// In the child between fork and exec: system calls only (another thread
// of zerka may have held a lock of the C library at the fork).
void restore_given_state() {
  const given_state& g = g_given;
  if (!g.taken) return;
  for (int sig = 1; sig < NSIG; ++sig)
    if (g.has_act[sig]) sigaction(sig, &g.act[sig], nullptr);
  for (int r = 0; r < RLIM_NLIMITS; ++r)
    if (g.has_lim[r]) setrlimit(static_cast<__rlimit_resource>(r), &g.lim[r]);
  // Every descriptor but those given is closed at the exec.
  const unsigned cap = 1u << 20;
  unsigned lo = 0;
  for (int fd : g.fds) {
    if (static_cast<unsigned>(fd) > lo) cloexec_range(lo, static_cast<unsigned>(fd) - 1, cap);
    lo = static_cast<unsigned>(fd) + 1;
  }
  cloexec_range(lo, ~0u, cap);
  sigprocmask(SIG_SETMASK, &g.mask, nullptr);
}

}  // namespace

void take_given_state() {
  given_state& g = g_given;
  // The descriptors, before zerka opens any.
  bool closed[3] = {};
  for (int fd = 0; fd < 3; ++fd) closed[fd] = fcntl(fd, F_GETFD) < 0 && errno == EBADF;
  g.fds.clear();
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (*end || end == e->d_name || fd == dirfd(d)) continue;
      g.fds.push_back(static_cast<int>(fd));
    }
    closedir(d);
  } else {
    for (int fd = 0; fd < 1024; ++fd)
      if (fcntl(fd, F_GETFD) >= 0) g.fds.push_back(fd);
  }
  std::sort(g.fds.begin(), g.fds.end());
  // A closed standard descriptor would be the next one zerka opens (a
  // memory file at 1 got the trace written into it): each is held on
  // /dev/null. The lowest free descriptor is the one opened, in this order.
  for (int fd = 0; fd < 3; ++fd)
    if (closed[fd]) {
      const int n = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (n >= 0 && n != fd) {
        dup3(n, fd, O_CLOEXEC);
        close(n);
      }
    }
  for (int sig = 1; sig < NSIG; ++sig) g.has_act[sig] = sigaction(sig, nullptr, &g.act[sig]) == 0;
  sigprocmask(SIG_SETMASK, nullptr, &g.mask);
  for (int r = 0; r < RLIM_NLIMITS; ++r) g.has_lim[r] = getrlimit(static_cast<__rlimit_resource>(r), &g.lim[r]) == 0;
  g.taken = true;
}

int find_program(const std::string& name, std::string* path, std::string* why) {
  // As execvp searches, but here: the search's failed execs would be the
  // command's first records.
  auto runnable = [](const std::string& p, int* err) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) {
      *err = errno;
      return false;
    }
    if (!S_ISREG(st.st_mode) || access(p.c_str(), X_OK) != 0) {
      *err = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
      return false;
    }
    return true;
  };
  int err = ENOENT;
  if (name.find('/') != std::string::npos) {
    if (runnable(name, &err)) {
      *path = name;
      return 0;
    }
    *why = name + ": " + std::strerror(err);
    return err == ENOENT || err == ENOTDIR ? EXIT_NOT_FOUND : EXIT_NOT_RUNNABLE;
  }
  const char* env = std::getenv("PATH");
  const std::string search = env ? env : "/bin:/usr/bin";
  bool denied = false;
  for (size_t from = 0;;) {
    const size_t colon = search.find(':', from);
    std::string dir = search.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    const std::string p = (dir.empty() ? "." : dir) + "/" + name;
    if (!name.empty() && runnable(p, &err)) {
      *path = p;
      return 0;
    }
    denied |= err == EACCES;
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  if (denied) {
    *why = name + ": found in PATH but not executable";
    return EXIT_NOT_RUNNABLE;
  }
  *why = name + ": command not found (PATH=" + search + ")";
  return EXIT_NOT_FOUND;
}

bool start_stopped(const std::string& program, const std::vector<std::string>& cmd, bool die_with_zerka, child* c,
                   std::string* why) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::vector<char*> argv;
  for (const std::string& s : cmd) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    close(err[0]);
    close(err[1]);
    return false;
  }
  if (pid == 0) {
    // Killed with zerka, whenever it dies, stopped or not: a command left
    // behind would run on untraced (or stay stopped forever). A parent
    // already gone before the request is seen by the check after it.
    if (die_with_zerka && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) _exit(EXIT_NOT_RUNNABLE);
    restore_given_state();
    // The child stops itself on the way out of kill: that call's return is
    // over before the capture is attached, and once continued the child's
    // next system call is the exec.
    kill(getpid(), SIGSTOP);
    execve(program.c_str(), argv.data(), environ);
    const int e = errno;
    ssize_t w = write(err[1], &e, sizeof e);
    (void)w;
    _exit(e == ENOENT ? EXIT_NOT_FOUND : EXIT_NOT_RUNNABLE);
  }
  close(err[1]);
  c->pid = pid;
  c->err_fd = err[0];
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid, &status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  if (r != pid || !WIFSTOPPED(status)) {
    *why = r == pid ? "it " + exit_text(status) + " before it started" : std::string("waitpid: ") + std::strerror(errno);
    close(c->err_fd);
    c->err_fd = -1;
    c->pid = -1;
    return false;
  }
  return true;
}

bool release(child* c, std::string* why) {
  if (kill(c->pid, SIGCONT) != 0) {
    *why = std::string("kill: ") + std::strerror(errno);
    return false;
  }
  int e = 0;
  ssize_t n;
  while ((n = read(c->err_fd, &e, sizeof e)) < 0 && errno == EINTR) {
  }
  close(c->err_fd);
  c->err_fd = -1;
  if (n == static_cast<ssize_t>(sizeof e)) {
    *why = std::strerror(e);
    return false;
  }
  return true;
}

void abandon(child* c) {
  if (c->pid <= 0) return;
  if (c->err_fd >= 0) close(c->err_fd);
  c->err_fd = -1;
  kill(c->pid, SIGKILL);
  int status;
  while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
  }
  c->pid = -1;
}

bool reap(child* c, int* status, bool wait) {
  if (c->pid <= 0) return false;
  pid_t r;
  while ((r = waitpid(c->pid, status, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r != c->pid) return false;
  c->pid = -1;
  c->ended = true;
  c->status = *status;
  return true;
}

bool reap_tree(child* c) {
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(-1, &st, WNOHANG);
    if (r > 0) {
      if (r == c->pid) {
        c->pid = -1;
        c->ended = true;
        c->status = st;
      }
      continue;
    }
    if (r == 0) return false;
    if (errno != EINTR) return true;  // ECHILD: nothing of the tree is left
  }
}

void kill_command(child* c) {
  if (c->pid <= 0) return;
  kill(c->pid, SIGKILL);
  int st = 0;
  reap(c, &st, true);
  c->killed = true;
}

int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return EXIT_BAD_INPUT;
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return std::string("was killed by ") + (name ? std::string("SIG") + name : "signal " + std::to_string(WTERMSIG(status)));
  }
  return "ended with status " + std::to_string(status);
}

// ---------------------------------------------------------------------------
// What the run reports.

std::string size_text(uint64_t bytes) {
  for (const auto& [unit, shift] : {std::pair{"G", 30}, std::pair{"M", 20}, std::pair{"K", 10}})
    if (bytes >= (uint64_t{1} << shift) && !(bytes & ((uint64_t{1} << shift) - 1)))
      return std::to_string(bytes >> shift) + unit;
  return std::to_string(bytes);
}

std::vector<std::string> loss_lines(const losses& l, uint32_t buffer_bytes) {
  // What a larger buffer gives, in words, with the option and a size to try.
  std::string larger;
  if (buffer_bytes < MAX_BUFFER_BYTES)
    larger = "; larger buffers hold more: -b " +
             size_text(std::min<uint64_t>(uint64_t{buffer_bytes} * 4, MAX_BUFFER_BYTES)) + " (now " +
             size_text(buffer_bytes) + ")";
  else
    larger = "; the buffers are at their largest (-b " + size_text(buffer_bytes) +
             "): capture fewer calls (-e trace=SET) or less payload (-s N)";
  const struct {
    const std::vector<uint64_t>* per_cpu;
    std::string why;
  } kinds[] = {
      {&l.bpf, "the BPF ring buffer was full (bpf_lost): zerka read records more slowly than the programs wrote them" + larger},
      {&l.ring_full, "the engine's ring was full (dr_buf): zerka read records more slowly than they were played" + larger},
      {&l.unreadable, "the call's user memory could not be read, or did not fit the record the programs wrote (dr_pf)"},
      {&l.busy, "the CPU was already recording another record (pr)"},
  };
  std::vector<std::string> lines;
  for (const auto& k : kinds) {
    uint64_t lost = 0;
    std::string where;
    for (size_t cpu = 0; cpu < k.per_cpu->size(); ++cpu) {
      const uint64_t n = (*k.per_cpu)[cpu];
      if (!n) continue;
      lost += n;
      where += (where.empty() ? "" : ", ") + std::string("cpu ") + std::to_string(cpu) + " " + std::to_string(n);
    }
    if (lost) lines.push_back("lost " + std::to_string(lost) + " events on " + where + ": " + k.why);
  }
  return lines;
}

// ---------------------------------------------------------------------------
// Stopping.

namespace {
volatile sig_atomic_t g_stop_signal = 0;
void on_stop(int sig) { g_stop_signal = sig; }
}  // namespace

void catch_stop_signals() {
  struct sigaction sa{};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocking wait returns at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a closed output is a write error, told as one
  signal(SIGCHLD, SIG_DFL);  // given ignored, the command's status would be lost
  // Given blocked, they could not stop zerka (the command gets its mask back).
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

int stop_signal() { return g_stop_signal; }

void finish_counters(reader::consumer& cons, uint64_t (*read_of)(const void* ctx, int cpu), const void* ctx,
                     reader::printer* out, reader::capfile::file_writer* file, bool stats, losses* l) {
  for (int k : cons.cpus()) {
    const reader::ring_counters c = cons.counters(k);
    const uint64_t read = read_of(ctx, k);
    out->counters(0, k, c, read);
    for (auto [v, n] : {std::pair{&l->ring_full, c.n_drops_buffer}, std::pair{&l->unreadable, c.n_drops_pf},
                        std::pair{&l->busy, c.n_preemptions}}) {
      if (v->size() <= static_cast<size_t>(k)) v->resize(static_cast<size_t>(k) + 1);
      (*v)[static_cast<size_t>(k)] = n;
    }
    if (file) file->counters(0, static_cast<uint16_t>(k), c, read);
  }
  reader::module_stats m;
  cons.driver_version(&m.driver);
  cons.api_version(&m.api);
  cons.schema_version(&m.schema);
  cons.tracepoint_hits(&m.hits);
  if (file) file->stats(m);
  if (stats) out->stats(&m);
}

}  // namespace live_cmd
