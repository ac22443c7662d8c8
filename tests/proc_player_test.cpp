// Process records played in the mirror: a process's life told by the raw
// facts of its fork, program start, switch, exit and signal gives the
// consumer the very records the simulated kernel gives for the same life;
// what was not captured reads as the event's failure case; the rarely sent
// facts come from the per-process cache until an exec or the end of the
// process; a record that does not hold together is refused.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fillers/proc.h"
#include "kernel/sim/events.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"
#include "live/facts_proc.h"
#include "live/proc_player.h"
#include "tests/support/capture_user.h"

namespace {

constexpr int CPU = 1;

// What both runs describe: a shell (100) forks 101, which starts ls, is
// switched away from, exits with status 1, and the shell gets SIGCHLD.
const std::vector<std::string> k_shell_argv = {"-bash"};
const std::vector<std::string> k_shell_env = {"HOME=/home/ann", "TERM=xterm"};
const std::vector<std::string> k_ls_argv = {"ls", "-l", "/tmp"};
const std::vector<std::string> k_ls_env = {"HOME=/home/ann"};
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p + std::string(1, '\0');
  return out;
}

constexpr uint64_t ARG_ADDR = 0x7ffff000000ull;
// The environment starts where the arguments end, on the same page, as a
// program's stack holds them.
const uint64_t ENV_ADDR = ARG_ADDR + joined(k_shell_argv).size();
const uint64_t LS_ENV_ADDR = ARG_ADDR + joined(k_ls_argv).size();


// Runs fn in a fresh machine with a consumer of every event and returns what
// the consumer read of the traced tasks.
std::vector<zt::ring_record> capture(const std::function<void(sim::kernel_objects&)>& fn) {
  zt::capture_machine m;
  std::vector<zt::ring_record> out;
  {
    auto objs = std::make_unique<sim::kernel_objects>();
    fn(*objs);
    for (zt::ring_record& r : m.cap.drain())
      if (r.tid == 100 || r.tid == 101) out.push_back(std::move(r));
  }
  return out;
}

sim::cred_def user_cred() {
  sim::cred_def c;
  c.uid = c.euid = c.suid = c.fsuid = 1000;
  c.gid = c.egid = c.sgid = c.fsgid = 1000;
  c.cap_permitted = c.cap_effective = 0;
  return c;
}

const std::vector<std::pair<int, std::string>> k_groups = {{abi::cpuset_cgrp_id, "/"},
                                                           {abi::cpu_cgrp_id, "/user.slice/user-1000.slice"}};

// The shell as the simulated kernel's process builder describes it.
sim::process_def shell_def() {
  sim::process_def ps;
  ps.argv = k_shell_argv;
  ps.envp = k_shell_env;
  ps.arg_addr = ARG_ADDR;
  ps.env_addr = ENV_ADDR;
  ps.total_vm = 3000;
  ps.rss_anon = 400;
  ps.rss_file = 100;
  sim::file_def bash;
  bash.path = "/usr/bin/bash";
  bash.ino = 11;
  ps.exe = bash;
  ps.cred = user_cred();
  ps.tty = sim::tty_def{};
  ps.tty->index = 3;
  ps.cgroups = k_groups;
  ps.loginuid = 1000;
  ps.maj_flt = 2;
  ps.min_flt = 300;
  return ps;
}

// The shell, made by that builder.
task_struct* simulated_shell(sim::kernel_objects& objs) {
  sim::boot_task()->start_time = 5000;
  task_struct* shell = sim::create_task(100, 100, "bash");
  shell->real_parent = sim::boot_task();
  objs.setup_process(shell, shell_def());
  return shell;
}

// The life, made by the simulated kernel itself.
void simulated_life(sim::kernel_objects& objs) {
  task_struct* shell = simulated_shell(objs);
  const sim::process_def ps = shell_def();
  sim::set_time(1000);
  sim::fork_def fs = sim::new_process(101);
  fs.objs = &objs;
  task_struct* child = sim::fork_task(shell, CPU, fs);
  // The child raises its descriptor limit before it starts ls.
  child->signal->rlim[abi::RLIMIT_NOFILE].rlim_cur = 2048;

  sim::set_time(2000);
  sim::process_def ls = ps;
  ls.argv = k_ls_argv;
  ls.envp = k_ls_env;
  ls.env_addr = LS_ENV_ADDR;
  ls.total_vm = 500;
  ls.rss_anon = 20;
  ls.rss_file = 30;
  sim::file_def lsf;
  lsf.path = "/usr/bin/ls";
  lsf.ino = 22;
  lsf.mtime = {1650000000, 5};
  ls.exe = lsf;
  objs.exec_image(child, ls);
  child->maj_flt = 1;
  child->min_flt = 40;
  child->comm = "ls";
  sim::exec_task(child, CPU, "/usr/bin/ls");

  sim::set_time(3000);
  sim::context_switch(CPU, child, shell);

  sim::set_time(4000);
  child->exit_code = 1 << 8;
  sim::exit_task(child, CPU);

  sim::set_time(5000);
  abi::kernel_siginfo info{};
  info.signo = abi::SIGNO_CHLD;
  info.code = 1;  // CLD_EXITED
  info.pid = 101;
  sim::deliver_signal(shell, CPU, abi::SIGNO_CHLD, &info);
}

// ---------------------------------------------------------------------------
// Raw records, built as the programs write them.

struct record_bytes {
  std::vector<uint8_t> b;
  void put(const void* p, size_t n) {
    const auto* q = static_cast<const uint8_t*>(p);
    b.insert(b.end(), q, q + n);
    b.resize((b.size() + 7) & ~size_t{7}, 0);
  }
  zk_record_header* header() { return reinterpret_cast<zk_record_header*>(b.data()); }
  void seal() { header()->size = static_cast<uint32_t>(b.size()); }
};

zk_record_header header(uint16_t kind, uint32_t tid, uint32_t pid, uint64_t ts, const char* comm) {
  zk_record_header h{};
  h.kind = kind;
  h.cpu = CPU;
  h.ts_ns = ts;
  h.tid = h.vtid = tid;
  h.pid = h.vpid = pid;
  h.ppid = 1;
  h.pidns_inum = 0xeffffffc;
  std::strncpy(h.comm, comm, sizeof h.comm - 1);
  h.nr = -1;
  return h;
}

// A process block with its areas; fields set by the caller before build.
struct block {
  zk_proc_facts f{};
  std::string args, env, cgroups, exe_path, filename;

  void append_to(record_bytes& r) {
    f.args_len = static_cast<uint16_t>(args.size());
    f.env_len = static_cast<uint16_t>(env.size());
    f.cgroups_len = static_cast<uint16_t>(cgroups.size());
    f.exe_path_len = static_cast<uint16_t>(exe_path.size());
    f.filename_len = static_cast<uint16_t>(filename.size());
    const size_t at = r.b.size();
    r.put(&f, sizeof f);
    for (const std::string* s : {&args, &env, &cgroups, &exe_path, &filename})
      if (!s->empty()) r.put(s->data(), s->size());
    reinterpret_cast<zk_proc_facts*>(r.b.data() + at)->size = static_cast<uint32_t>(r.b.size() - at);
  }
};

std::string cgroup_list(const char* cpu_path) {
  return std::string("cpuset=/") + '\0' + "cpu=" + cpu_path + '\0';
}

// The shell's child as the fork tracepoint sees it.
block child_block() {
  block k;
  zk_proc_facts& f = k.f;
  f.flags = ZK_PROCF_MM | ZK_PROCF_TTY | ZK_PROCF_EXE | ZK_PROCF_EXE_PATH | ZK_PROCF_CGROUPS;
  f.tid = f.pid = f.vtid = f.vpid = 101;
  f.parent_tid = 100;
  f.pidns_inum = f.child_pidns_inum = 0xeffffffc;
  f.reaper_tid = 1;
  f.reaper_start_ns = 5000;
  std::strncpy(f.comm, "bash", sizeof f.comm - 1);
  k.args = joined(k_shell_argv);
  f.arg_start = ARG_ADDR;
  f.arg_end = ARG_ADDR + k.args.size();
  k.env = joined(k_shell_env);
  f.env_start = ENV_ADDR;
  f.env_end = ENV_ADDR + k.env.size();
  f.total_vm = 3000;
  f.rss_anon = 400;
  f.rss_file = 100;
  f.nofile_cur = 1024;
  f.nofile_max = 4096;
  f.uid = f.euid = f.fsuid = f.gid = f.egid = f.fsgid = 1000;
  f.ns_euid = f.ns_egid = 1000;
  f.loginuid = f.ns_loginuid = 1000;
  f.pgid = 100;
  f.vpgid = 100;
  f.tty_major = abi::UNIX98_PTY_SLAVE_MAJOR;
  f.tty_index = 3;
  f.exe_key = 0xb1;
  f.exe_ino = 11;
  f.exe_mode = abi::S_IFREG_ | 0755;
  k.exe_path = "/usr/bin/bash";
  f.cgroups_key = 0xc1;
  k.cgroups = cgroup_list("/user.slice/user-1000.slice");
  return k;
}

block ls_block() {
  block k = child_block();
  zk_proc_facts& f = k.f;
  f.flags |= ZK_PROCF_FILENAME;
  std::strncpy(f.comm, "ls", sizeof f.comm - 1);
  k.args = joined(k_ls_argv);
  f.arg_end = ARG_ADDR + k.args.size();
  k.env = joined(k_ls_env);
  f.env_start = LS_ENV_ADDR;
  f.env_end = LS_ENV_ADDR + k.env.size();
  f.total_vm = 500;
  f.rss_anon = 20;
  f.rss_file = 30;
  f.maj_flt = 1;
  f.min_flt = 40;
  f.nofile_cur = 2048;
  f.exe_key = 0xb2;
  f.exe_ino = 22;
  f.exe_mtime_ns = 1650000000ull * 1000000000ull + 5;
  k.exe_path = "/usr/bin/ls";
  k.filename = "/usr/bin/ls";
  return k;
}

// A record of the given kind as thread tid of process pid: the header, then
// the facts (a block, or a fixed structure).
template <class Facts>
record_bytes record_of(uint16_t kind, uint32_t tid, uint64_t ts, const char* comm, Facts facts) {
  record_bytes r;
  const zk_record_header h = header(kind, tid, tid, ts, comm);
  r.put(&h, sizeof h);
  if constexpr (std::is_same_v<Facts, block>)
    facts.append_to(r);
  else
    r.put(&facts, sizeof facts);
  r.seal();
  return r;
}

record_bytes fork_record(block child) { return record_of(ZK_REC_PROC_FORK, 100, 1000, "bash", std::move(child)); }
record_bytes exec_record(block b) { return record_of(ZK_REC_PROC_EXEC, 101, 2000, "ls", std::move(b)); }

record_bytes switch_record() {
  zk_switch_facts s{};
  s.next_tid = s.next_pid = 100;
  s.maj_flt = 1;
  s.min_flt = 40;
  s.total_vm = 500;
  s.rss_anon = 20;
  s.rss_file = 30;
  return record_of(ZK_REC_SWITCH, 101, 3000, "ls", s);
}

record_bytes exit_record(int code, uint32_t reaper) {
  zk_exit_facts e{};
  e.exit_code = code;
  e.reaper_tid = reaper;
  e.maj_flt = 1;
  e.min_flt = 40;
  e.group_dead = 1;
  return record_of(ZK_REC_PROC_EXIT, 101, 4000, "ls", e);
}

record_bytes signal_record() {
  zk_signal_facts s{};
  s.sig = abi::SIGNO_CHLD;
  s.flags = ZK_SIGF_INFO;
  s.code = 1;
  s.sender_pid = 101;
  return record_of(ZK_REC_SIGNAL, 100, 5000, "bash", s);
}

// The shell as the mirror knows it before the fork: a task with its name.
task_struct* mirrored_shell() {
  task_struct* shell = sim::create_task(100, 100, "bash");
  shell->real_parent = sim::boot_task();
  return shell;
}

void play_all(live::proc_player& p, const std::vector<record_bytes>& recs) {
  for (const record_bytes& r : recs) ASSERT_EQ(p.play(r.b.data(), r.b.size()), live::proc_fault::none);
}

std::vector<record_bytes> life_records() {
  return {fork_record(child_block()), exec_record(ls_block()), switch_record(), exit_record(1 << 8, 0),
          signal_record()};
}

TEST(MirrorProc, LifeFromRawFactsGivesTheSimulatedKernelsRecords) {
  const std::vector<zt::ring_record> want = capture(simulated_life);
  const std::vector<zt::ring_record> got = capture([](sim::kernel_objects& objs) {
    mirrored_shell();
    live::proc_player p(objs);
    play_all(p, life_records());
  });
  const std::vector<uint16_t> types = {EVT_CLONE_X, EVT_EXECVE_X, EVT_SWITCH_E, EVT_PROCEXIT_E, EVT_SIGNALDELIVER_E};
  ASSERT_EQ(want.size(), types.size());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].type, types[i]) << i;
    EXPECT_EQ(got[i].type, want[i].type) << i;
    EXPECT_EQ(got[i].tid, want[i].tid) << i;
    EXPECT_EQ(got[i].bytes, want[i].bytes) << "record " << i << " (type " << want[i].type << ")";
  }
}

// A test case's name from its description.
template <class C>
std::string case_name(const ::testing::TestParamInfo<C>& info) {
  std::string out;
  for (const char* p = info.param.name; *p; ++p) out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return out;
}

struct param_reader {
  reader::decoded_event ev;
  const reader::param_view& p(std::string_view name) const {
    for (uint32_t i = 0; i < ev.nparams; ++i)
      if (name == ev.desc->params[i].name) return ev.params[i];
    throw std::invalid_argument("no such parameter");
  }
};

// What the programs could not read: the event's failure case for it.
struct missing_case {
  const char* name;
  std::function<void(block&)> change;
  const char* param;
  std::string want;  // the parameter's bytes ("" for empty)
};

std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

void unreadable_areas(block& b) {
  b.f.flags |= ZK_PROCF_ARGS_FAULT | ZK_PROCF_ENV_FAULT;
  b.args.clear();
  b.env.clear();
}

class MissingFacts : public ::testing::TestWithParam<missing_case> {};

TEST_P(MissingFacts, ReadAsTheFailureCase) {
  const missing_case& c = GetParam();
  const std::vector<zt::ring_record> got = capture([&c](sim::kernel_objects& objs) {
    mirrored_shell();
    live::proc_player p(objs);
    block b = ls_block();
    c.change(b);
    play_all(p, {fork_record(child_block()), exec_record(b)});
  });
  ASSERT_EQ(got.size(), 2u) << c.name;
  ASSERT_EQ(got[1].type, EVT_EXECVE_X);
  param_reader r{got[1].decode()};
  const reader::param_view& v = r.p(c.param);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.data), v.len), c.want) << c.name;
}


INSTANTIATE_TEST_SUITE_P(
    Cases, MissingFacts,
    ::testing::Values(
        // The two areas share a page: it is readable or not for both.
        missing_case{"unreadable args", [](block& b) { unreadable_areas(b); }, "args", ""},
        missing_case{"unreadable env", [](block& b) { unreadable_areas(b); }, "env", ""},
        missing_case{"no cgroups", [](block& b) { b.f.flags &= ~ZK_PROCF_CGROUPS; b.cgroups.clear(); }, "cgroups",
                     ""},
        // A key the cache never saw (its record was lost).
        missing_case{"cgroups of an unknown key",
                     [](block& b) {
                       b.f.flags = (b.f.flags & ~ZK_PROCF_CGROUPS) | ZK_PROCF_CGROUPS_CACHED;
                       b.f.cgroups_key = 0xdead;
                       b.cgroups.clear();
                     },
                     "cgroups", ""},
        missing_case{"no exe path", [](block& b) { b.f.flags &= ~ZK_PROCF_EXE_PATH; b.exe_path.clear(); },
                     "trusted_exepath", ""},
        missing_case{"no executable",
                     [](block& b) {
                       b.f.flags &= ~(ZK_PROCF_EXE | ZK_PROCF_EXE_PATH);
                       b.exe_path.clear();
                     },
                     "exe_ino", u64(0)},
        missing_case{"executable of an unknown key",
                     [](block& b) {
                       b.f.flags = (b.f.flags & ~(ZK_PROCF_EXE | ZK_PROCF_EXE_PATH)) | ZK_PROCF_EXE_CACHED;
                       b.exe_path.clear();
                     },
                     "exe_ino", u64(0)},
        missing_case{"no terminal", [](block& b) { b.f.flags &= ~ZK_PROCF_TTY; }, "tty", u32(0)}),
    case_name<missing_case>);

// The executable and groups of the fork's block are kept for the process;
// the exec drops them (the new program's came with it) and the process's end
// drops the entry.
TEST(MirrorProc, RarelySentFactsComeFromTheCacheUntilExecOrExit) {
  zt::loaded_machine lm;
  sim::kernel_objects objs;
  mirrored_shell();
  live::proc_player p(objs);
  play_all(p, {fork_record(child_block())});
  const live::proc_cache_entry* e = p.cached(101);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->exe_key, 0xb1u);
  ASSERT_TRUE(e->exe.has_value());
  EXPECT_EQ(e->exe->path, "/usr/bin/bash");
  EXPECT_EQ(e->cgroups.size(), 2u);

  // A later block of the same process names the cached ones by key only.
  block cached = child_block();
  cached.f.flags = (cached.f.flags & ~(ZK_PROCF_EXE | ZK_PROCF_CGROUPS)) | ZK_PROCF_EXE_CACHED |
                   ZK_PROCF_CGROUPS_CACHED;
  cached.exe_path.clear();
  cached.cgroups.clear();
  record_bytes r;
  r.put(&cached.f, 0);
  cached.append_to(r);
  live::proc_block out;
  ASSERT_EQ(p.decode(r.b.data(), r.b.size(), &out), live::proc_fault::none);
  ASSERT_TRUE(out.img.exe.has_value());
  EXPECT_EQ(out.img.exe->ino, 11u);
  EXPECT_EQ(out.img.cgroups.size(), 2u);

  // An exec whose block says "cached" finds nothing: the exec ended the entry.
  block after = ls_block();
  after.f.flags = (after.f.flags & ~ZK_PROCF_EXE) | ZK_PROCF_EXE_CACHED;
  after.f.exe_key = 0xb1;
  after.exe_path.clear();
  const record_bytes ex = exec_record(after);
  ASSERT_EQ(p.play(ex.b.data(), ex.b.size()), live::proc_fault::none);
  e = p.cached(101);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->exe.has_value());

  const record_bytes x = exit_record(0, 0);
  ASSERT_EQ(p.play(x.b.data(), x.b.size()), live::proc_fault::none);
  EXPECT_EQ(p.cached(101), nullptr);
}

// Records that do not hold together are refused before anything is played.
struct bad_case {
  const char* name;
  std::function<void(record_bytes&)> damage;
  live::proc_fault want;
};

class BadRecords : public ::testing::TestWithParam<bad_case> {};

zk_proc_facts* block_of(record_bytes& r) {
  return reinterpret_cast<zk_proc_facts*>(r.b.data() + sizeof(zk_record_header));
}

TEST_P(BadRecords, AreRefused) {
  const bad_case& c = GetParam();
  zt::loaded_machine lm;
  sim::kernel_objects objs;
  task_struct* shell = mirrored_shell();
  live::proc_player p(objs);
  record_bytes r = fork_record(child_block());
  c.damage(r);
  EXPECT_EQ(p.play(r.b.data(), r.b.size()), c.want) << c.name;
  EXPECT_EQ(sim::find_task(101), nullptr) << c.name;  // no child was made
  EXPECT_EQ(p.faults(c.want), 1u);
  (void)shell;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadRecords,
    ::testing::Values(
        bad_case{"header size past the bytes", [](record_bytes& r) { r.header()->size += 8; },
                 live::proc_fault::short_record},
        bad_case{"header size not a multiple of 8", [](record_bytes& r) { r.header()->size -= 4; },
                 live::proc_fault::short_record},
        bad_case{"thread id 0", [](record_bytes& r) { r.header()->tid = 0; }, live::proc_fault::zero_id},
        bad_case{"parent id past the host's range", [](record_bytes& r) { r.header()->ppid = 1u << 22; },
                 live::proc_fault::id_past_range},
        bad_case{"no id in the header's nested namespace",
                 [](record_bytes& r) {
                   r.header()->pidns_level = 1;
                   r.header()->vtid = 0;
                 },
                 live::proc_fault::no_nested_id},
        bad_case{"a CPU the machine lacks", [](record_bytes& r) { r.header()->cpu = 64; }, live::proc_fault::bad_cpu},
        bad_case{"block size past the record", [](record_bytes& r) { block_of(r)->size += 8; },
                 live::proc_fault::bad_block},
        bad_case{"block size below its fixed part", [](record_bytes& r) { block_of(r)->size = 8; },
                 live::proc_fault::bad_block},
        bad_case{"areas past the block", [](record_bytes& r) { block_of(r)->filename_len = 4000; },
                 live::proc_fault::bad_area},
        bad_case{"area over its limit", [](record_bytes& r) { block_of(r)->args_len = ZK_AREA_MAX + 1; },
                 live::proc_fault::bad_area},
        bad_case{"more bytes than the argument area", [](record_bytes& r) { block_of(r)->arg_end -= 2; },
                 live::proc_fault::bad_area},
        bad_case{"child id past the host's range", [](record_bytes& r) { block_of(r)->tid = 1u << 22; },
                 live::proc_fault::id_past_range},
        bad_case{"child's process id 0", [](record_bytes& r) { block_of(r)->pid = 0; }, live::proc_fault::zero_id},
        bad_case{"child's reaper past the host's range", [](record_bytes& r) { block_of(r)->reaper_tid = ~0u; },
                 live::proc_fault::id_past_range},
        bad_case{"child's process group below 0", [](record_bytes& r) { block_of(r)->pgid = -5; },
                 live::proc_fault::id_past_range},
        bad_case{"child's pid namespace deeper than any",
                 [](record_bytes& r) {
                   block_of(r)->pidns_inum = 0xf00;
                   block_of(r)->pidns_level = 0xffffff;
                 },
                 live::proc_fault::pidns_too_deep},
        bad_case{"children's pid namespace deeper than any",
                 [](record_bytes& r) { block_of(r)->child_pidns_level = 33; }, live::proc_fault::pidns_too_deep},
        // What a failed read of the child's nested ids gives.
        bad_case{"child nested with id 0 there",
                 [](record_bytes& r) {
                   block_of(r)->pidns_inum = 0xf00;
                   block_of(r)->pidns_level = 1;
                   block_of(r)->vtid = 0;
                 },
                 live::proc_fault::no_nested_id},
        bad_case{"child nested with process id 0 there",
                 [](record_bytes& r) {
                   block_of(r)->pidns_inum = 0xf00;
                   block_of(r)->pidns_level = 2;
                   block_of(r)->vtid = 5;
                   block_of(r)->vpid = 0;
                 },
                 live::proc_fault::no_nested_id},
        bad_case{"child that is its parent", [](record_bytes& r) { block_of(r)->tid = 100; },
                 live::proc_fault::bad_child},
        bad_case{"thread in another pid namespace than its process",
                 [](record_bytes& r) {
                   block_of(r)->pid = 100;
                   block_of(r)->pidns_inum = 0xf00;
                   block_of(r)->pidns_level = 1;
                   block_of(r)->vtid = 2;
                   block_of(r)->vpid = 1;
                 },
                 live::proc_fault::bad_child},
        bad_case{"child in its parent's namespace at another level",
                 [](record_bytes& r) {
                   block_of(r)->pidns_level = 1;
                   block_of(r)->vtid = block_of(r)->vpid = 3;
                 },
                 live::proc_fault::bad_child},
        bad_case{"child above its parent's namespace",
                 [](record_bytes& r) {
                   r.header()->pidns_level = 2;
                   r.header()->pidns_inum = 0xf01;
                   block_of(r)->pidns_inum = 0xf00;
                   block_of(r)->pidns_level = 1;
                   block_of(r)->vtid = block_of(r)->vpid = 3;
                 },
                 live::proc_fault::bad_child},
        bad_case{"unknown overlay layer", [](record_bytes& r) { block_of(r)->exe_layer = 7; },
                 live::proc_fault::bad_value},
        bad_case{"unknown controller",
                 [](record_bytes& r) {
                   char* list = reinterpret_cast<char*>(r.b.data()) + sizeof(zk_record_header) +
                                sizeof(zk_proc_facts) + ((block_of(r)->args_len + 7) & ~7) +
                                ((block_of(r)->env_len + 7) & ~7);
                   std::memcpy(list, "cpusex", 6);
                 },
                 live::proc_fault::bad_cgroups}),
    case_name<bad_case>);

// The fork's child: a process or a thread, sharing the descriptor table or
// not, in the parent's pid namespace or as the init of a new one.
struct fork_case {
  const char* name;
  std::function<void(block&)> change;
  uint32_t flags;  // of the child's clone record
  int64_t vtid, vpid;
  uint64_t reaper_start;
};

class ForkChild : public ::testing::TestWithParam<fork_case> {};

TEST_P(ForkChild, FlagsAndIds) {
  const fork_case& c = GetParam();
  const std::vector<zt::ring_record> got = capture([&c](sim::kernel_objects& objs) {
    mirrored_shell();
    live::proc_player p(objs);
    block b = child_block();
    c.change(b);
    play_all(p, {fork_record(b)});
  });
  ASSERT_EQ(got.size(), 1u) << c.name;
  param_reader r{got[0].decode()};
  EXPECT_EQ(r.p("flags").as_uint(), c.flags) << c.name;
  EXPECT_EQ(r.p("vtid").as_int(), c.vtid) << c.name;
  EXPECT_EQ(r.p("vpid").as_int(), c.vpid) << c.name;
  EXPECT_EQ(r.p("pidns_init_start_ts").as_uint(), c.reaper_start) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForkChild,
    ::testing::Values(
        fork_case{"process", [](block&) {}, 0, 101, 101, 5000},
        fork_case{"process sharing descriptors", [](block& b) { b.f.flags |= ZK_PROCF_SHARES_FILES; },
                  PPM_CL_CLONE_FILES, 101, 101, 5000},
        fork_case{"thread",
                  [](block& b) {
                    b.f.flags |= ZK_PROCF_SHARES_FILES;
                    b.f.pid = b.f.vpid = 100;
                  },
                  PPM_CL_CLONE_VM | PPM_CL_CLONE_SIGHAND | PPM_CL_CLONE_THREAD | PPM_CL_CLONE_FILES, 101, 100, 5000},
        fork_case{"init of a new pid namespace",
                  [](block& b) {
                    b.f.pidns_inum = 0xf0000001;
                    b.f.pidns_level = 1;
                    b.f.vtid = b.f.vpid = 1;
                    b.f.reaper_tid = 101;
                    b.f.start_ns = 7000;
                    b.f.reaper_start_ns = 7000;
                  },
                  PPM_CL_CHILD_IN_PIDNS, 1, 1, 7000},
        // A namespace whose init (host thread 90) the mirror never saw.
        fork_case{"process of a nested pid namespace",
                  [](block& b) {
                    b.f.pidns_inum = 0xf0000002;
                    b.f.pidns_level = 1;
                    b.f.vtid = b.f.vpid = 7;
                    b.f.reaper_tid = 90;
                    b.f.reaper_start_ns = 6000;
                  },
                  PPM_CL_CHILD_IN_PIDNS, 7, 7, 6000}),
    case_name<fork_case>);

// Ids as the task's user namespace sees them: the mirror's credentials map
// the kernel ids to what the host's namespace made of them.
TEST(MirrorProc, ExecIdsAsTheUserNamespaceMapsThem) {
  const std::vector<zt::ring_record> got = capture([](sim::kernel_objects& objs) {
    mirrored_shell();
    live::proc_player p(objs);
    block b = ls_block();
    b.f.uid = b.f.euid = b.f.fsuid = 100000;
    b.f.gid = b.f.egid = b.f.fsgid = 100005;
    b.f.ns_euid = 0;
    b.f.ns_egid = 5;
    b.f.loginuid = 1000;
    b.f.ns_loginuid = abi::INVALID_UID;  // the namespace does not map it
    play_all(p, {fork_record(child_block()), exec_record(b)});
  });
  ASSERT_EQ(got.size(), 2u);
  param_reader r{got[1].decode()};
  EXPECT_EQ(r.p("uid").as_uint(), 0u);
  EXPECT_EQ(r.p("gid").as_uint(), 5u);
  EXPECT_EQ(r.p("loginuid").as_uint(), abi::INVALID_UID);
}

// The exit record of the parent's clone: the caller's block gives the shell
// its process before the exit fires, and the record is the simulated
// kernel's for the same call.
TEST(MirrorProc, CloneExitFromTheCallersBlock) {
  const auto pick = [](std::vector<zt::ring_record> recs) {
    std::vector<zt::ring_record> out;
    for (auto& r : recs)
      if (r.type == EVT_CLONE_X && r.tid == 100) out.push_back(std::move(r));
    return out;
  };
  const std::vector<zt::ring_record> want = pick(capture([](sim::kernel_objects& objs) {
    simulated_shell(objs);
    sim::set_time(1000);
    sim::fork_def fs = sim::new_process(101);
    fs.objs = &objs;
    sim::clone_task(sim::find_task(100), CPU, fs);
  }));
  const std::vector<zt::ring_record> got = pick(capture([](sim::kernel_objects& objs) {
    task_struct* shell = mirrored_shell();
    live::proc_player p(objs);
    sim::set_time(1000);
    sim::syscall_enter(shell, CPU, abi::NR_clone, {sim::FORK_CLONE_FLAGS, 0, 0, 0, 0, 0});
    play_all(p, {fork_record(child_block())});
    block b = child_block();
    b.f.tid = b.f.pid = b.f.vtid = b.f.vpid = 100;
    b.f.parent_tid = 1;
    b.f.maj_flt = 2;
    b.f.min_flt = 300;
    b.f.start_ns = sim::find_task(100)->start_time;
    record_bytes r;
    b.append_to(r);
    ASSERT_EQ(p.apply_exit_block(shell, r.b.data(), r.b.size()), live::proc_fault::none);
    sim::syscall_exit(shell, CPU, 101);
  }));
  ASSERT_EQ(want.size(), 1u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, want[0].bytes);
}

// The exit hands the children on as the host did: to a thread of the
// process, or to the namespace's init; the record names the one the host
// chose.
TEST(MirrorProc, ExitNamesTheHostsReaper) {
  struct reaper_case {
    const char* name;
    uint32_t reaper;
  };
  for (const reaper_case& c : {reaper_case{"none", 0}, reaper_case{"init", 1}}) {
    const std::vector<zt::ring_record> got = capture([&c](sim::kernel_objects& objs) {
      mirrored_shell();
      live::proc_player p(objs);
      play_all(p, {fork_record(child_block()), exit_record(9, c.reaper)});
    });
    ASSERT_EQ(got.size(), 2u) << c.name;
    ASSERT_EQ(got[1].type, EVT_PROCEXIT_E);
    param_reader r{got[1].decode()};
    EXPECT_EQ(r.p("reaper_tid").as_int(), static_cast<int64_t>(c.reaper)) << c.name;
    EXPECT_EQ(r.p("sig").as_uint(), 9u) << c.name;
  }
}

}  // namespace

// A program start ends no thread in the mirror: the host's exec ended the
// threads that were there (each tells it with its own signal and exit
// records), and a thread a record of another CPU made may have started after
// the exec. Whether the other thread is known before or after the exec is
// played, its records are its own: no kill, no exit but the one it tells.
TEST(MirrorProc, AProgramStartEndsNoThreadTheHostDidNotEnd) {
  block thread = child_block();
  thread.f.tid = thread.f.vtid = 101;
  thread.f.pid = thread.f.vpid = 100;
  thread.f.flags |= ZK_PROCF_SHARES_FILES;
  block start = ls_block();
  start.f.tid = start.f.vtid = start.f.pid = start.f.vpid = 100;
  const record_bytes fork = fork_record(thread);
  record_bytes exec = record_of(ZK_REC_PROC_EXEC, 100, 2000, "ls", start);
  zk_exit_facts e{};
  e.exit_code = 0;
  record_bytes own_exit = record_of(ZK_REC_PROC_EXIT, 101, 4000, "bash", e);
  reinterpret_cast<zk_record_header*>(own_exit.b.data())->pid = 100;
  struct order_case {
    const char* name;
    std::vector<const record_bytes*> records;
    std::vector<uint16_t> want;
  } const cases[] = {
      {"the thread made before the exec is played", {&fork, &exec, &own_exit},
       {EVT_CLONE_X, EVT_EXECVE_X, EVT_PROCEXIT_E}},
      {"the exec alone", {&fork, &exec}, {EVT_CLONE_X, EVT_EXECVE_X}},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<zt::ring_record> got = capture([&](sim::kernel_objects& objs) {
      mirrored_shell();
      live::proc_player p(objs);
      for (const record_bytes* r : c.records) ASSERT_EQ(p.play(r->b.data(), r->b.size()), live::proc_fault::none);
    });
    std::vector<uint16_t> types;
    for (const zt::ring_record& r : got) types.push_back(r.type);
    EXPECT_EQ(types, c.want);
  }
}

// A program start is told as the leader of its process, with a block about
// that task; a system call's block is about its caller. Any other is refused
// before anything is played (an exec of a thread that did not lead its
// group would swap ids the mirror's tasks hold).
TEST(MirrorProc, ABlockAboutAnotherTaskIsRefused) {
  struct exec_case {
    const char* name;
    std::function<void(record_bytes&)> damage;
  } const cases[] = {
      {"the header's thread does not lead its process",
       [](record_bytes& r) {
         r.header()->tid = 102;
         r.header()->vtid = 102;
       }},
      {"the block is about another thread", [](record_bytes& r) { block_of(r)->tid = 105; }},
      {"the block's old id is its own", [](record_bytes& r) { block_of(r)->old_tid = 101; }},
  };
  for (const exec_case& c : cases) {
    SCOPED_TRACE(c.name);
    zt::loaded_machine lm;
    sim::kernel_objects objs;
    mirrored_shell();
    live::proc_player p(objs);
    play_all(p, {fork_record(child_block())});
    record_bytes r = exec_record(ls_block());
    c.damage(r);
    EXPECT_EQ(p.play(r.b.data(), r.b.size()), live::proc_fault::other_task);
    EXPECT_EQ(sim::find_task(101)->comm, "bash");  // nothing of the exec was played
  }
  // A system call's block about another task than its caller.
  zt::loaded_machine lm;
  sim::kernel_objects objs;
  task_struct* shell = mirrored_shell();
  live::proc_player p(objs);
  block other = child_block();  // about 101, not the shell
  record_bytes b;
  other.append_to(b);
  EXPECT_EQ(p.apply_exit_block(shell, b.b.data(), b.b.size()), live::proc_fault::other_task);
  EXPECT_EQ(shell->mm, nullptr);
}
