// The BPF side of live capture on this host: the programs load and attach,
// filter by mask, tree and zerka's own process, follow a capture plan (user
// memory read page by page, iovec arrays, message headers, descriptor facts
// of files, pipes and sockets) and count what a full ring could not take.
// Each test runs a forked child that waits for a go byte, so the child is in
// the traced tree before its first call. Skipped where BPF cannot load.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "live/loader.h"

namespace {

// One record as delivered, parsed.
struct parsed {
  int cpu = 0;
  zk_record_header h{};
  struct region {
    zk_region r;
    std::vector<uint8_t> bytes;
  };
  std::vector<region> regions;
  // A descriptor's facts with what its kind adds.
  struct fact {
    zk_fd_fact f;
    std::string path;
    zk_sock_fact sock{};
    std::string local, peer;
  };
  std::vector<fact> fds;
};

// Parses a record, checking its sizes add up to what the ring handed over.
parsed parse(int cpu, std::span<const std::byte> b) {
  parsed p;
  p.cpu = cpu;
  EXPECT_GE(b.size(), sizeof(zk_record_header));
  std::memcpy(&p.h, b.data(), sizeof p.h);
  EXPECT_EQ(p.h.size, b.size());
  EXPECT_EQ(p.h.size % 8, 0u);
  size_t off = sizeof p.h;
  for (unsigned i = 0; i < p.h.nregions && off + sizeof(zk_region) <= b.size(); ++i) {
    parsed::region r;
    std::memcpy(&r.r, b.data() + off, sizeof r.r);
    off += sizeof r.r;
    EXPECT_LE(off + r.r.len, b.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(b.data() + off);
    r.bytes.assign(bytes, bytes + std::min<size_t>(r.r.len, b.size() - off));
    off += (r.r.len + 7) & ~size_t{7};
    p.regions.push_back(std::move(r));
  }
  const auto text = [&b](size_t at, size_t n) {
    return std::string(reinterpret_cast<const char*>(b.data() + at), std::min(n, b.size() - std::min(at, b.size())));
  };
  for (unsigned i = 0; i < p.h.nfds && off + sizeof(zk_fd_fact) <= b.size(); ++i) {
    parsed::fact f;
    std::memcpy(&f.f, b.data() + off, sizeof f.f);
    // Each fact is exactly as long as its kind and lengths make it.
    size_t want = sizeof f.f + ((f.f.path_len + 7u) & ~7u);
    f.path = text(off + sizeof f.f, f.f.path_len);
    if (f.f.kind == ZK_FD_SOCKET && off + sizeof f.f + sizeof f.sock <= b.size()) {
      const size_t k = off + sizeof f.f;
      std::memcpy(&f.sock, b.data() + k, sizeof f.sock);
      f.local = text(k + sizeof f.sock, f.sock.local_len);
      f.peer = text(k + sizeof f.sock + ((f.sock.local_len + 7u) & ~7u), f.sock.peer_len);
      want = sizeof f.f + sizeof f.sock + ((f.sock.local_len + 7u) & ~7u) + ((f.sock.peer_len + 7u) & ~7u);
    }
    EXPECT_EQ(f.f.size, want);
    if (f.f.size == 0) break;
    off += f.f.size;
    p.fds.push_back(std::move(f));
  }
  EXPECT_EQ(off, b.size()) << "regions and facts fill the record";
  return p;
}

zk_plan_item item(uint8_t kind, uint8_t when, uint8_t arg, uint8_t len, uint32_t cap, uint8_t len2 = ZK_ARG_NONE) {
  zk_plan_item it{};
  it.kind = kind;
  it.when = when;
  it.arg = arg;
  it.len = len;
  it.len2 = len2;
  it.scale = 1;
  it.cap = cap;
  return it;
}

zk_plan plan_of(std::initializer_list<zk_plan_item> items, uint32_t flags = 0) {
  zk_plan p{};
  for (const zk_plan_item& it : items) p.items[p.nitems++] = it;
  p.flags = flags;
  return p;
}

struct capture_setup {
  std::vector<long> wanted;                      // host numbers in the mask
  std::vector<std::pair<long, zk_plan>> plans;   // plans by host number
  live::loader_config cfg{};
  // Called on the first record, before it is kept (a slow reader).
  std::function<void()> on_first;
};

struct capture_result {
  std::vector<parsed> records;  // in delivery order per CPU
  std::vector<zk_cpu_stats> stats;
  pid_t child = 0;
  int status = 0;
};

// Opens the loader or says why BPF is unavailable here.
std::string open_or_skip(const live::loader_config& cfg, live::open_result& out) {
  out = live::loader::open(cfg);
  if (out.l) return {};
  if (out.kind == live::failure::privilege || out.kind == live::failure::btf) return out.why;
  ADD_FAILURE() << out.why;
  return "failed";
}

#define OPEN_OR_SKIP(cfg, res)                                         \
  do {                                                                 \
    if (std::string why_ = open_or_skip(cfg, res); !why_.empty()) {    \
      if (!HasFailure()) GTEST_SKIP() << "skipped: " << why_;          \
      return;                                                          \
    }                                                                  \
  } while (0)

// Forks a child that waits for a go byte, then runs body and exits 0 (or 1
// when body returns false); traces only that child's tree.
capture_result run_traced(live::loader& l, const capture_setup& setup, const std::function<bool()>& body) {
  capture_result res;
  std::vector<uint8_t> mask(live::NR_MAX);
  for (long nr : setup.wanted) mask[static_cast<size_t>(nr)] = 1;
  EXPECT_EQ(l.set_mask(mask), 0);
  for (const auto& [nr, p] : setup.plans) EXPECT_EQ(l.set_plan(static_cast<uint32_t>(nr), p), 0);
  int go[2];
  EXPECT_EQ(pipe(go), 0);
  const pid_t child = fork();
  if (child == 0) {
    char c;
    close(go[1]);
    if (read(go[0], &c, 1) != 1) _exit(2);
    _exit(body() ? 0 : 1);
  }
  close(go[0]);
  res.child = child;
  EXPECT_EQ(l.trace_tree(static_cast<uint32_t>(child)), 0);
  EXPECT_TRUE(l.traced(static_cast<uint32_t>(child)));
  std::mutex mu;
  std::atomic<bool> first{true};
  EXPECT_EQ(l.start([&](int cpu, std::span<const std::byte> b) {
    if (first.exchange(false) && setup.on_first) setup.on_first();
    parsed p = parse(cpu, b);
    std::lock_guard lk(mu);
    res.records.push_back(std::move(p));
  }), 0) << l.why();
  EXPECT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  EXPECT_EQ(waitpid(child, &res.status, 0), child);
  l.stop();
  res.stats = l.stats();
  EXPECT_TRUE(WIFEXITED(res.status) && WEXITSTATUS(res.status) == 0) << "child status " << res.status;
  return res;
}

std::vector<const parsed*> of_call(const capture_result& r, long nr, uint16_t kind = ZK_REC_SYS_EXIT) {
  std::vector<const parsed*> out;
  for (const parsed& p : r.records)
    if (p.h.nr == nr && p.h.kind == kind) out.push_back(&p);
  return out;
}

uint64_t sum_lost(const std::vector<zk_cpu_stats>& s) {
  uint64_t n = 0;
  for (const zk_cpu_stats& c : s) n += c.lost;
  return n;
}

uint64_t sum_records(const std::vector<zk_cpu_stats>& s) {
  uint64_t n = 0;
  for (const zk_cpu_stats& c : s) n += c.records;
  return n;
}

// Where the child leaves what it saw for the parent to check (shared).
struct expect_region {
  uint64_t addr;
  uint32_t len;
  uint8_t bytes[128];  // the first bytes the region must hold
};

struct expect_fd {
  int32_t fd;
  uint16_t kind;
  uint64_t ino;
  uint32_t i_mode;
  uint32_t major, minor;
  uint32_t accmode;
  char path[4096];  // empty: not checked
  bool no_path;     // none asked for
  bool cut;         // path is longer or deeper than the walk goes: the fact
                    // says it was cut and holds its last components
  uint16_t family, sk_type;
  uint16_t local_len, peer_len;
  uint8_t local[ZK_SOCKADDR_MAX];
  uint8_t peer[ZK_SOCKADDR_MAX];
  bool backlog;  // check max_ack_backlog
  uint32_t max_ack_backlog;
};

struct shared_notes {
  uint64_t addr[4];
  int64_t fds[4];
  expect_region regions[64];
  uint32_t nregions;
  expect_fd efds[2];
  uint32_t nfds;
  char path[256];        // a path the child passes and the parent changes
  int step;              // the child's progress, for the parent
};

shared_notes* notes() {
  static shared_notes* n = static_cast<shared_notes*>(
      mmap(nullptr, sizeof(shared_notes), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  return n;
}

// In the child: a region the record must hold, with its bytes.
// Every page of it is read here, through volatile: the programs cannot
// fault a page in, and a forked child maps a file's page only once it
// touches it (a copy of constant bytes may be compiled to stores that never
// read them).
void expect(shared_notes* n, const void* addr, uint32_t len) {
  expect_region& e = n->regions[n->nregions++];
  e.addr = reinterpret_cast<uintptr_t>(addr);
  e.len = len;
  const volatile uint8_t* p = static_cast<const volatile uint8_t*>(addr);
  for (uint32_t i = 0; i < len; i += 4096) (void)p[i];
  if (len) (void)p[len - 1];
  for (uint32_t i = 0; i < std::min<uint32_t>(len, sizeof e.bytes); ++i) e.bytes[i] = p[i];
}

// In the child: the facts descriptor fd must give, from fstat and getname.
// A null path: the plan asks for none, and none may come.
void expect_facts(shared_notes* n, int fd, uint16_t kind, const char* path = "") {
  expect_fd& e = n->efds[n->nfds++];
  std::memset(&e, 0, sizeof e);
  e.fd = fd;
  e.kind = kind;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    e.ino = st.st_ino;
    e.i_mode = st.st_mode;
    e.major = major(st.st_dev);
    e.minor = minor(st.st_dev);
  }
  e.accmode = static_cast<uint32_t>(fcntl(fd, F_GETFL)) & O_ACCMODE;
  e.no_path = !path;
  std::snprintf(e.path, sizeof e.path, "%s", path ? path : "");
  if (kind != ZK_FD_SOCKET) return;
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    e.local_len = static_cast<uint16_t>(len);
    std::memcpy(e.local, &a, std::min<size_t>(len, sizeof e.local));
    e.family = a.ss_family;
  }
  len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    e.peer_len = static_cast<uint16_t>(len);
    std::memcpy(e.peer, &a, std::min<size_t>(len, sizeof e.peer));
  }
  int type = 0;
  socklen_t tl = sizeof type;
  getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl);
  e.sk_type = static_cast<uint16_t>(type);
}

// In the child: the path the kernel gives descriptor fd.
std::string fd_path(int fd) {
  char buf[4096];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// In the child: a mount tree of its own, where mounts made are its own.
bool own_mounts() {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// In the child: opens a file as descriptor 3 below `depth` directories of
// names `len` bytes long, and expects a cut path of it.
bool cut_path(shared_notes* n, const std::string& dir, int depth, size_t len) {
  std::string p = dir;
  for (int i = 0; i < depth; ++i) {
    p += "/" + std::string(len, static_cast<char>('a' + i % 26));
    if (mkdir(p.c_str(), 0700) != 0) return false;
  }
  close(3);
  if (open((p + "/f").c_str(), O_RDWR | O_CREAT, 0600) != 3) return false;
  expect_facts(n, 3, ZK_FD_FILE, fd_path(3).c_str());
  n->efds[0].cut = true;
  return true;
}

void reset(shared_notes* n) { std::memset(n, 0, sizeof *n); }

// In the child: descriptor fd must be found not open.
void expect_closed(shared_notes* n, int fd) {
  expect_fd& e = n->efds[n->nfds++];
  std::memset(&e, 0, sizeof e);
  e.fd = fd;
  e.kind = ZK_FD_NONE;
}

// The regions of a record against what the child expected, in order.
void check_regions(const parsed& p, const shared_notes* n) {
  ASSERT_EQ(p.regions.size(), n->nregions);
  for (uint32_t i = 0; i < n->nregions; ++i) {
    SCOPED_TRACE("region " + std::to_string(i));
    const expect_region& e = n->regions[i];
    EXPECT_EQ(p.regions[i].r.addr, e.addr);
    EXPECT_EQ(p.regions[i].r.len, e.len);
    EXPECT_EQ(p.regions[i].r.flags & ZK_REGF_FAULT, 0);
    const size_t k = std::min<size_t>({e.len, sizeof e.bytes, p.regions[i].bytes.size()});
    EXPECT_EQ(std::memcmp(p.regions[i].bytes.data(), e.bytes, k), 0);
  }
}

void check_facts(const parsed::fact& pf, const expect_fd& e) {
  const zk_fd_fact& f = pf.f;
  EXPECT_EQ(f.fd, e.fd);
  EXPECT_EQ(f.kind, e.kind);
  if (e.kind == ZK_FD_NONE) return;
  EXPECT_EQ(f.ino, e.ino);
  EXPECT_EQ(f.i_mode, e.i_mode);
  EXPECT_EQ(f.dev >> 20, e.major);
  EXPECT_EQ(f.dev & 0xfffff, e.minor);
  EXPECT_EQ(f.f_flags & O_ACCMODE, e.accmode);
  if (e.cut) {
    // The last whole components: a tail of the path that starts a name.
    const std::string& tail = pf.path;
    const std::string whole(e.path);
    EXPECT_EQ(f.path_flags, ZK_PATHF_CUT);
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(tail[0], '/');
    ASSERT_LT(tail.size(), whole.size());
    EXPECT_EQ(whole.substr(whole.size() - tail.size()), tail);
  } else if (e.path[0]) {
    EXPECT_EQ(pf.path, e.path);
    EXPECT_EQ(f.path_flags, 0);
  }
  if (e.kind != ZK_FD_SOCKET) {
    EXPECT_EQ(f.path_len == 0, e.kind != ZK_FD_FILE || e.no_path);
    return;
  }
  const zk_sock_fact& k = pf.sock;
  EXPECT_EQ(k.family, e.family);
  EXPECT_EQ(k.sk_type, e.sk_type);
  if (e.backlog) {
    EXPECT_EQ(k.max_ack_backlog, e.max_ack_backlog);
  }
  EXPECT_EQ(pf.local, std::string(reinterpret_cast<const char*>(e.local), e.local_len));
  EXPECT_EQ(pf.peer, std::string(reinterpret_cast<const char*>(e.peer), e.peer_len));
}

uint64_t now_realtime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

const zk_plan WRITE_PAYLOAD = plan_of({item(ZK_ITEM_BUFFER, ZK_AT_EXIT, 1, 2, 80)});

TEST(bpf_loader, write_to_dev_null_carries_number_arguments_result_and_payload) {
  live::open_result o;
  OPEN_OR_SKIP(live::loader_config{}, o);
  capture_setup setup;
  setup.wanted = {SYS_write};
  setup.plans = {{SYS_write, WRITE_PAYLOAD}};
  shared_notes* n = notes();
  reset(n);
  const uint64_t before = now_realtime_ns();
  capture_result r = run_traced(*o.l, setup, [n] {
    static char buf[100];
    for (int i = 0; i < 100; ++i) buf[i] = static_cast<char>('a' + i % 26);
    const int fd = open("/dev/null", O_WRONLY);
    n->fds[0] = fd;
    n->addr[0] = reinterpret_cast<uintptr_t>(buf);
    return write(fd, buf, 80) == 80;
  });
  const uint64_t after = now_realtime_ns();
  auto w = of_call(r, SYS_write);
  ASSERT_EQ(w.size(), 1u);
  const parsed& p = *w[0];
  EXPECT_EQ(p.h.tid, static_cast<uint32_t>(r.child));
  EXPECT_EQ(p.h.pid, static_cast<uint32_t>(r.child));
  EXPECT_EQ(p.h.ppid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(p.h.vtid, p.h.tid);
  EXPECT_EQ(p.h.cpu, static_cast<uint32_t>(p.cpu));
  EXPECT_GE(p.h.ts_ns + 50'000'000, before);
  EXPECT_LE(p.h.ts_ns, after + 50'000'000);
  EXPECT_EQ(p.h.args[0], static_cast<uint64_t>(n->fds[0]));
  EXPECT_EQ(p.h.args[1], n->addr[0]);
  EXPECT_EQ(p.h.args[2], 80u);
  EXPECT_EQ(p.h.ret, 80);
  EXPECT_EQ(p.h.flags, 0u);
  ASSERT_EQ(p.regions.size(), 1u);
  EXPECT_EQ(p.regions[0].r.addr, n->addr[0]);
  EXPECT_EQ(p.regions[0].r.flags, 0u);
  EXPECT_EQ(p.regions[0].r.item, 0u);
  ASSERT_EQ(p.regions[0].bytes.size(), 80u);
  for (int i = 0; i < 80; ++i) EXPECT_EQ(p.regions[0].bytes[i], 'a' + i % 26) << i;
  EXPECT_TRUE(p.fds.empty());
  EXPECT_EQ(sum_lost(r.stats), 0u);
}


// Calls outside the mask, processes outside the traced tree and zerka's own
// process give no record; a child forked by a traced process is traced.
TEST(bpf_loader, filters_by_mask_tree_and_self) {
  live::open_result o;
  OPEN_OR_SKIP(live::loader_config{}, o);
  capture_setup setup;
  setup.wanted = {SYS_write};
  shared_notes* n = notes();
  reset(n);
  // Not in the tree: a process the test forks itself, writing as it goes.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t stranger = fork();
  if (stranger == 0) {
    char c;
    close(go[1]);
    if (read(go[0], &c, 1) != 1) _exit(2);
    const int fd = open("/dev/null", O_WRONLY);
    for (int i = 0; i < 20; ++i) (void)!write(fd, "x", 1);
    _exit(0);
  }
  close(go[0]);
  capture_result r = run_traced(*o.l, setup, [n, &go] {
    const int fd = open("/dev/null", O_WRONLY);
    for (int i = 0; i < 5; ++i) (void)syscall(SYS_getpid);
    if (write(fd, "abc", 3) != 3) return false;
    const pid_t grandchild = fork();
    if (grandchild == 0) _exit(write(fd, "de", 2) == 2 ? 0 : 1);
    n->fds[1] = grandchild;
    int st = 0;
    waitpid(grandchild, &st, 0);
    // The stranger runs while this tree is traced.
    if (write(go[1], "g", 1) != 1) return false;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  });
  close(go[1]);
  int st = 0;
  waitpid(stranger, &st, 0);
  EXPECT_TRUE(of_call(r, SYS_getpid).empty());
  auto w = of_call(r, SYS_write);
  // The go byte to the stranger is the child's own write too.
  ASSERT_EQ(w.size(), 3u);
  std::vector<uint32_t> who;
  for (const parsed* p : w) who.push_back(p->h.pid);
  EXPECT_EQ(std::count(who.begin(), who.end(), static_cast<uint32_t>(r.child)), 2);
  EXPECT_EQ(std::count(who.begin(), who.end(), static_cast<uint32_t>(n->fds[1])), 1);
  for (const parsed& p : r.records) {
    EXPECT_NE(p.h.pid, static_cast<uint32_t>(getpid()));
    EXPECT_NE(p.h.pid, static_cast<uint32_t>(stranger));
  }
  // The tree forgets a thread group that ended: its id may come back as
  // another process.
  EXPECT_FALSE(o.l->traced(static_cast<uint32_t>(r.child)));
  EXPECT_FALSE(o.l->traced(static_cast<uint32_t>(n->fds[1])));
  EXPECT_FALSE(o.l->traced(static_cast<uint32_t>(stranger)));
}

// With no traced tree the whole host is captured, except zerka itself.
TEST(bpf_loader, whole_host_leaves_zerka_out) {
  live::open_result o;
  OPEN_OR_SKIP(live::loader_config{}, o);
  std::vector<uint8_t> mask(live::NR_MAX);
  mask[SYS_getppid] = 1;
  ASSERT_EQ(o.l->set_mask(mask), 0);
  std::mutex mu;
  std::vector<uint32_t> pids;
  ASSERT_EQ(o.l->start([&](int, std::span<const std::byte> b) {
    zk_record_header h;
    ASSERT_GE(b.size(), sizeof h);
    std::memcpy(&h, b.data(), sizeof h);
    std::lock_guard lk(mu);
    pids.push_back(h.pid);
  }), 0);
  const pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < 5; ++i) (void)syscall(SYS_getppid);
    _exit(0);
  }
  for (int i = 0; i < 5; ++i) (void)syscall(SYS_getppid);
  int st = 0;
  waitpid(child, &st, 0);
  o.l->stop();
  EXPECT_EQ(std::count(pids.begin(), pids.end(), static_cast<uint32_t>(child)), 5);
  EXPECT_EQ(std::count(pids.begin(), pids.end(), static_cast<uint32_t>(getpid())), 0);
}

// While the programs run, what they write changes under a steady writer in
// the traced tree, whose writes are each recorded throughout: the context
// switches' program attached starts the switch records, detached stops
// them; then the whole host traced brings a process outside the tree in.
// No record of a kind comes from before its change, or after it went.
TEST(bpf_loader, what_is_written_changes_while_running) {
  live::open_result o;
  OPEN_OR_SKIP(live::loader_config{}, o);
  live::loader& l = *o.l;
  std::vector<uint8_t> mask(live::NR_MAX);
  mask[SYS_write] = 1;
  ASSERT_EQ(l.set_mask(mask), 0);
  shared_notes* n = notes();
  reset(n);
  // n->fds[0]: the tree's writes made; n->fds[1]: the stop; the writer in
  // the tree and the stranger outside it write until told.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  auto writer = [&](bool counted) {
    const pid_t pid = fork();
    if (pid == 0) {
      char c;
      close(go[1]);
      if (read(go[0], &c, 1) != 1) _exit(2);
      const int fd = open("/dev/null", O_WRONLY);
      while (!__atomic_load_n(&n->fds[1], __ATOMIC_ACQUIRE)) {
        if (write(fd, "x", 1) != 1) _exit(3);
        if (counted) __atomic_fetch_add(&n->fds[0], 1, __ATOMIC_RELEASE);
        usleep(300);  // a switch each time
      }
      _exit(0);
    }
    return pid;
  };
  const pid_t child = writer(true), stranger = writer(false);
  close(go[0]);
  ASSERT_EQ(l.trace_tree(static_cast<uint32_t>(child)), 0);
  struct rec {
    uint16_t kind;
    uint32_t pid;
    uint64_t mono;
  };
  std::mutex mu;
  std::vector<rec> recs;
  ASSERT_EQ(l.start([&](int, std::span<const std::byte> b) {
    zk_record_header h;
    ASSERT_GE(b.size(), sizeof h);
    std::memcpy(&h, b.data(), sizeof h);
    std::lock_guard lk(mu);
    recs.push_back({h.kind, h.pid, h.mono_ns});
  }), 0) << l.why();
  const auto mono = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  };
  // Waits until 20 records of the kind and process came after `since`.
  const auto await = [&](uint16_t kind, pid_t pid, uint64_t since) {
    for (int tries = 0; tries < 500; ++tries) {
      {
        std::lock_guard lk(mu);
        size_t k = 0;
        for (const rec& r : recs) k += r.kind == kind && r.pid == static_cast<uint32_t>(pid) && r.mono > since;
        if (k >= 20) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_EQ(write(go[1], "gg", 2), 2);
  close(go[1]);
  EXPECT_TRUE(await(ZK_REC_SYS_EXIT, child, 0));
  const uint64_t attached = mono();
  EXPECT_EQ(l.set_process_records(live::PR_SWITCH), 0) << l.why();
  EXPECT_TRUE(await(ZK_REC_SWITCH, child, attached)) << "no switch records after the program was attached";
  EXPECT_EQ(l.set_process_records(0), 0) << l.why();
  const uint64_t detached = mono();
  EXPECT_TRUE(await(ZK_REC_SYS_EXIT, child, detached));
  const uint64_t host = mono();
  l.trace_host();
  EXPECT_TRUE(await(ZK_REC_SYS_EXIT, stranger, host)) << "the whole host traced, and no stranger's write";
  __atomic_store_n(&n->fds[1], 1, __ATOMIC_RELEASE);
  for (pid_t p : {child, stranger}) {
    int st = 0;
    EXPECT_EQ(waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
  }
  l.stop();
  size_t writes = 0, switches = 0;
  for (const rec& r : recs) {
    if (r.kind == ZK_REC_SWITCH) {
      ++switches;
      EXPECT_GT(r.mono, attached) << "a switch record before its program was attached";
      EXPECT_LT(r.mono, detached) << "a switch record after its program was detached";
      EXPECT_NE(r.pid, static_cast<uint32_t>(stranger));
    }
    if (r.kind == ZK_REC_SYS_EXIT && r.pid == static_cast<uint32_t>(child)) ++writes;
    if (r.kind == ZK_REC_SYS_EXIT && r.pid == static_cast<uint32_t>(stranger)) {
      EXPECT_GT(r.mono, host) << "a write outside the tree before the whole host was traced";
    }
  }
  EXPECT_GT(switches, 0u);
  EXPECT_EQ(writes, static_cast<size_t>(n->fds[0])) << "the tree's writes were not all recorded across the changes";
  EXPECT_EQ(sum_lost(l.stats()), 0u);
}

// The programs attached but returning at once write nothing.
TEST(bpf_loader, floor_mode_writes_nothing) {
  live::loader_config cfg;
  cfg.floor = true;
  live::open_result o;
  OPEN_OR_SKIP(cfg, o);
  capture_setup setup;
  setup.wanted = {SYS_write, SYS_getpid};
  capture_result r = run_traced(*o.l, setup, [] {
    for (int i = 0; i < 10; ++i) (void)syscall(SYS_getpid);
    return true;
  });
  EXPECT_TRUE(r.records.empty());
  EXPECT_EQ(sum_records(r.stats), 0u);
}

// User memory is read page by page: a region stops at the first unreadable
// page and says so; a string stops at its NUL, even the last byte of a page.
TEST(bpf_loader, regions_stop_at_the_unreadable_page) {
  live::open_result o;
  OPEN_OR_SKIP(live::loader_config{}, o);
  const long page = sysconf(_SC_PAGESIZE);
  struct region_case {
    const char* name;
    bool string;    // openat's path, else write's buffer of 80 bytes
    long before;    // bytes placed before the unmapped page
    size_t len;     // bytes captured
    uint16_t flags; // region flags
  } const cases[] = {
      {"buffer inside a page", false, 200, 80, 0},
      {"buffer over the page end", false, 40, 40, ZK_REGF_FAULT},
      {"buffer on the unmapped page", false, 0, 0, ZK_REGF_FAULT},
      {"string inside a page", true, 200, 10, ZK_REGF_STRING},
      {"string whose NUL is the page's last byte", true, 10, 10, ZK_REGF_STRING},
      {"string running into the unmapped page", true, 6, 6, ZK_REGF_FAULT},
      {"string across two mapped pages", true, -3, 10, ZK_REGF_STRING},
  };
  shared_notes* n = notes();
  for (const region_case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_setup setup;
    setup.wanted = {SYS_write, SYS_openat};
    setup.plans = {{SYS_write, WRITE_PAYLOAD},
                   {SYS_openat, plan_of({item(ZK_ITEM_STRING, ZK_AT_EXIT, 1, ZK_ARG_NONE, 4096)})}};
    capture_result r = run_traced(*o.l, setup, [&c, n, page] {
      // Three pages, the last unmapped; a negative `before` places the data
      // across the first two.
      auto* m = static_cast<char*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      if (m == MAP_FAILED) return false;
      munmap(m + 2 * page, page);
      std::memset(m, 'q', 2 * page);
      char* at = c.before >= 0 ? m + 2 * page - c.before : m + page + c.before;
      n->addr[0] = reinterpret_cast<uintptr_t>(at);
      if (c.string) {
        const char path[] = "/dev/null";  // 10 bytes with the NUL
        std::memcpy(at, path, std::min<long>(10, c.before >= 0 ? c.before : 10));
        const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, at, O_RDONLY));
        if (fd >= 0) close(fd);
        return true;
      }
      for (int i = 0; i < 80 && i < (c.before >= 0 ? c.before : 80); ++i) at[i] = static_cast<char>(i);
      const int fd = open("/dev/null", O_WRONLY);
      // /dev/null takes the bytes without reading them.
      return syscall(SYS_write, fd, at, 80) == 80;
    });
    auto w = of_call(r, c.string ? SYS_openat : SYS_write);
    ASSERT_FALSE(w.empty());
    const parsed& p = *w.back();
    ASSERT_EQ(p.regions.size(), 1u);
    const parsed::region& reg = p.regions[0];
    EXPECT_EQ(reg.r.addr, n->addr[0]);
    EXPECT_EQ(reg.r.len, c.len);
    EXPECT_EQ(reg.r.flags, c.flags);
    ASSERT_EQ(reg.bytes.size(), c.len);
    for (size_t i = 0; i < c.len; ++i) {
      const uint8_t want = c.string ? static_cast<uint8_t>("/dev/null"[i]) : static_cast<uint8_t>(i);
      EXPECT_EQ(reg.bytes[i], want) << i;
    }
  }
}

// A ring with no room counts each record it could not take, per CPU; what
// was written and what was lost add up to the calls made.
TEST(bpf_loader, a_full_ring_counts_its_losses) {
  live::loader_config cfg;
  cfg.ring_bytes = 4096;
  live::open_result o;
  OPEN_OR_SKIP(cfg, o);
  capture_setup setup;
  setup.wanted = {SYS_getpid};
  // The reader stalls on its first record, so the ring fills.
  std::atomic<bool> child_done{false};
  setup.on_first = [&child_done] {
    while (!child_done.load()) usleep(1000);
  };
  constexpr int CALLS = 400;
  std::thread release([&child_done] {
    usleep(300000);
    child_done.store(true);
  });
  capture_result r = run_traced(*o.l, setup, [] {
    for (int i = 0; i < CALLS; ++i) (void)syscall(SYS_getpid);
    return true;
  });
  release.join();
  const uint64_t lost = sum_lost(r.stats);
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(of_call(r, SYS_getpid).size(), sum_records(r.stats));
  EXPECT_EQ(sum_records(r.stats) + lost, static_cast<uint64_t>(CALLS));
}

// Gathered memory: an iovec array and its buffers up to the length, a
// message header with its name, iovec array, buffers and control data, a
// length the task holds in memory, an mmsghdr vector; each case's child
// names the regions the record must hold, in order.
TEST(bpf_loader, gathers_follow_their_pointers) {
  live::open_result o;
  OPEN_OR_SKIP(live::loader_config{}, o);
  struct gather_case {
    const char* name;
    long nr;
    zk_plan plan;
    std::function<bool(shared_notes*)> body;
  };
  const gather_case cases[] = {
      {"writev: the array, then its buffers up to the cap", SYS_writev,
       plan_of({item(ZK_ITEM_IOVEC, ZK_AT_EXIT, 1, ZK_ARG_RESULT, 20, 2)}),
       [](shared_notes* n) {
         static char a[] = "hello", b[] = "wonderful", c[100] = "world and more";
         iovec v[3] = {{a, 5}, {b, 7}, {c, 100}};
         expect(n, v, sizeof v);
         expect(n, a, 5);
         expect(n, b, 7);
         expect(n, c, 8);
         const int fd = open("/dev/null", O_WRONLY);
         return writev(fd, v, 3) == 112;
       }},
      {"writev without a length: every byte of each buffer", SYS_writev,
       plan_of({item(ZK_ITEM_IOVEC, ZK_AT_EXIT, 1, ZK_ARG_NONE, 4095, 2)}),
       [](shared_notes* n) {
         static char a[] = "abc", b[] = "defgh";
         iovec v[2] = {{a, 3}, {b, 5}};
         expect(n, v, sizeof v);
         expect(n, a, 3);
         expect(n, b, 5);
         const int fd = open("/dev/null", O_WRONLY);
         return writev(fd, v, 2) == 8;
       }},
      {"sendmsg: header, name, array, buffers, control", SYS_sendmsg,
       plan_of({item(ZK_ITEM_MSGHDR, ZK_AT_EXIT, 1, ZK_ARG_RESULT, 4095)}),
       [](shared_notes* n) {
         int sv[2];
         if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return false;
         static char a[] = "one", b[] = "three";
         static iovec v[2] = {{a, 3}, {b, 5}};
         alignas(cmsghdr) static char control[CMSG_SPACE(sizeof(int))] = {};
         static msghdr m{};
         m.msg_name = nullptr;
         m.msg_iov = v;
         m.msg_iovlen = 2;
         m.msg_control = control;
         m.msg_controllen = sizeof control;
         cmsghdr* c = CMSG_FIRSTHDR(&m);
         c->cmsg_level = SOL_SOCKET;
         c->cmsg_type = SCM_RIGHTS;
         c->cmsg_len = CMSG_LEN(sizeof(int));
         std::memcpy(CMSG_DATA(c), &sv[0], sizeof(int));
         expect(n, &m, ZK_MSGHDR_SIZE);
         expect(n, v, sizeof v);
         expect(n, a, 3);
         expect(n, b, 5);
         expect(n, control, sizeof control);
         return sendmsg(sv[1], &m, 0) == 8;
       }},
      {"getsockname: the length the task holds, then that many bytes", SYS_getsockname,
       plan_of({item(ZK_ITEM_BUFFER_ULEN, ZK_AT_EXIT, 1, 2, 128)}),
       [](shared_notes* n) {
         const int fd = socket(AF_INET, SOCK_DGRAM, 0);
         sockaddr_in a{};
         a.sin_family = AF_INET;
         a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
         static sockaddr_storage out;
         static socklen_t len = sizeof out;
         if (getsockname(fd, reinterpret_cast<sockaddr*>(&out), &len) != 0) return false;
         expect(n, &len, 4);
         expect(n, &out, len);
         return true;
       }},
      {"recvmmsg: the vector, then each message's parts up to its msg_len", SYS_recvmmsg,
       plan_of({item(ZK_ITEM_MMSGHDR, ZK_AT_EXIT, 1, 0, 4095, ZK_ARG_RESULT)}),
       [](shared_notes* n) {
         int sv[2];
         if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return false;
         if (send(sv[1], "first message", 13, 0) != 13 || send(sv[1], "second", 6, 0) != 6) return false;
         static char a[64], b[64];
         static iovec va[1] = {{a, sizeof a}}, vb[1] = {{b, sizeof b}};
         static mmsghdr mm[2] = {};
         mm[0].msg_hdr.msg_iov = va;
         mm[0].msg_hdr.msg_iovlen = 1;
         mm[1].msg_hdr.msg_iov = vb;
         mm[1].msg_hdr.msg_iovlen = 1;
         if (recvmmsg(sv[0], mm, 2, 0, nullptr) != 2) return false;
         expect(n, &mm[0], sizeof mm[0]);  // msg_len as the call left it
         expect(n, va, sizeof va);
         expect(n, a, 13);
         expect(n, &mm[1], sizeof mm[1]);
         expect(n, vb, sizeof vb);
         expect(n, b, 6);
         return true;
       }},
      {"sendmmsg of 20: every message the call sent, past the 16 once followed", SYS_sendmmsg,
       plan_of({item(ZK_ITEM_MMSGHDR, ZK_AT_EXIT, 1, ZK_ARG_NONE, 4095, ZK_ARG_RESULT)}),
       [](shared_notes* n) {
         int sv[2];
         if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv)) return false;
         static mmsghdr m[20];
         static iovec io[20];
         static char buf[20][4];
         for (int i = 0; i < 20; i++) {
           snprintf(buf[i], 4, "m%d", i);
           io[i].iov_base = buf[i];
           io[i].iov_len = 3;
           m[i].msg_hdr.msg_iov = &io[i];
           m[i].msg_hdr.msg_iovlen = 1;
         }
         if (sendmmsg(sv[0], m, 20, 0) != 20) return false;
         for (int i = 0; i < 20; i++) {
           expect(n, &m[i], sizeof m[i]);
           expect(n, &io[i], sizeof io[i]);
           expect(n, buf[i], 3);
         }
         return true;
       }},
  };
  static_assert(sizeof(msghdr) == ZK_MSGHDR_SIZE && sizeof(mmsghdr) == ZK_MMSGHDR_SIZE);
  shared_notes* n = notes();
  for (const gather_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(n);
    capture_setup setup;
    setup.wanted = {c.nr};
    setup.plans = {{c.nr, c.plan}};
    capture_result r = run_traced(*o.l, setup, [&c, n] { return c.body(n); });
    auto w = of_call(r, c.nr);
    ASSERT_EQ(w.size(), 1u);
    check_regions(*w[0], n);
  }
}

// A vector longer than a record holds: its first messages, each whole (its
// entry, its array, its buffer) and in order, as many as fit; no part of a
// message after them, and the record says it was cut. Small messages run
// into the room kept for the descriptor's facts, which the record still
// has; large ones, without a descriptor item, into the record's own end,
// inside a message's buffer.
TEST(bpf_loader, a_vector_longer_than_a_record_keeps_its_first_messages_whole) {
  live::open_result o;
  OPEN_OR_SKIP(live::loader_config{}, o);
  constexpr int N = 1024;
  constexpr uint32_t STRIDE = 1024;  // the buffers' spacing
  // Message i of a case: "m<i>", then padding up to its length.
  const auto text = [](int i, uint32_t len) {
    std::string t = "m" + std::to_string(i);
    t.resize(std::max<size_t>(len, t.size()), '.');
    return t;
  };
  const struct {
    const char* name;
    uint32_t len;  // each message's length (at least its number's)
    bool fd_item;
  } cases[] = {
      {"small messages and the socket's facts", 0, true},
      {"messages of 1000 bytes, no descriptor", 1000, false},
  };
  static char buf[N][STRIDE];
  shared_notes* n = notes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset(n);
    zk_plan plan = plan_of({item(ZK_ITEM_MMSGHDR, ZK_AT_EXIT, 1, ZK_ARG_NONE, 4095, ZK_ARG_RESULT)});
    if (c.fd_item) plan.items[plan.nitems++] = item(ZK_ITEM_FD, ZK_AT_EXIT, 0, ZK_ARG_NONE, 0);
    capture_setup setup;
    setup.wanted = {SYS_sendmmsg};
    setup.plans = {{SYS_sendmmsg, plan}};
    capture_result r = run_traced(*o.l, setup, [n, &c, &text] {
      // UDP to the loopback: a sender that never waits for its receiver.
      const int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
          connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return false;
      static mmsghdr m[N];
      static iovec io[N];
      for (int i = 0; i < N; i++) {
        const std::string t = text(i, c.len);
        std::memcpy(buf[i], t.data(), t.size());
        io[i] = {buf[i], t.size()};
        m[i] = mmsghdr{};
        m[i].msg_hdr.msg_iov = &io[i];
        m[i].msg_hdr.msg_iovlen = 1;
      }
      n->addr[0] = reinterpret_cast<uintptr_t>(m);
      n->addr[1] = reinterpret_cast<uintptr_t>(io);
      n->addr[2] = reinterpret_cast<uintptr_t>(buf);
      n->fds[0] = tx;
      return sendmmsg(tx, m, N, 0) == N;
    });
    auto w = of_call(r, SYS_sendmmsg);
    ASSERT_EQ(w.size(), 1u);
    const parsed& p = *w[0];
    ASSERT_EQ(p.regions.size() % 3, 0u) << "whole messages only";
    const size_t k = p.regions.size() / 3;
    EXPECT_GT(k, 16u);
    EXPECT_LT(k, static_cast<size_t>(N));
    uint32_t end = sizeof(zk_record_header);
    for (size_t i = 0; i < k; ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      const parsed::region* g = &p.regions[3 * i];
      EXPECT_EQ(g[0].r.addr, n->addr[0] + i * sizeof(mmsghdr));
      EXPECT_EQ(g[0].r.len, sizeof(mmsghdr));
      EXPECT_EQ(g[1].r.addr, n->addr[1] + i * sizeof(iovec));
      EXPECT_EQ(g[1].r.len, sizeof(iovec));
      EXPECT_EQ(g[2].r.addr, n->addr[2] + i * STRIDE);
      EXPECT_EQ(std::string(g[2].bytes.begin(), g[2].bytes.end()), text(static_cast<int>(i), c.len));
      for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(g[j].r.flags, 0);
        end += sizeof(zk_region) + (g[j].r.len + 7) / 8 * 8;
      }
    }
    // The next message had no room (beside a largest socket fact when the
    // plan has a descriptor).
    const uint32_t next_len = static_cast<uint32_t>(text(static_cast<int>(k), c.len).size());
    const uint32_t next = 3 * sizeof(zk_region) + sizeof(mmsghdr) + sizeof(iovec) + (next_len + 7) / 8 * 8;
    const uint32_t fact = c.fd_item ? sizeof(zk_fd_fact) + sizeof(zk_sock_fact) + 2 * ZK_SOCKADDR_MAX : 0;
    EXPECT_LT(ZK_RECORD_MAX - end, next + fact);
    EXPECT_NE(p.h.flags & ZK_RECF_TRUNCATED, 0);
    EXPECT_EQ(p.fds.size(), c.fd_item ? 1u : 0u) << "room is kept for the facts";
    if (c.fd_item && p.fds.size() == 1) {
      EXPECT_EQ(p.fds[0].f.fd, n->fds[0]);
      EXPECT_EQ(p.fds[0].f.kind, ZK_FD_SOCKET);
    }
  }
}

// Descriptor facts of files (with their path, across mounts), pipes and
// sockets (family, type, backlog, getname results built from the sock),
// and of a descriptor that is not open.
TEST(bpf_loader, descriptor_facts_of_files_pipes_and_sockets) {
  live::open_result o;
  OPEN_OR_SKIP(live::loader_config{}, o);
  char dir[] = "/tmp/zk-bpf-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/data";
  const std::string bind_dir = std::string(dir) + "/bind";
  ASSERT_EQ(mkdir(bind_dir.c_str(), 0700), 0);
  struct fd_case {
    const char* name;
    long nr;        // the call whose exit record carries the facts
    zk_plan plan;
    std::function<bool(shared_notes*)> body;
  };
  const zk_plan fd0 = plan_of({item(ZK_ITEM_FD, ZK_AT_EXIT, 0, ZK_ARG_NONE, ZK_FD_WITH_PATH)});
  const zk_plan fd0_no_path = plan_of({item(ZK_ITEM_FD, ZK_AT_EXIT, 0, ZK_ARG_NONE, 0)});
  // fcntl(fd, F_GETFD) is the call that shows a descriptor's facts.
  auto show = [](int fd) { return syscall(SYS_fcntl, fd, F_GETFD) >= 0; };
  const fd_case cases[] = {
      {"a device", SYS_fcntl, fd0,
       [show](shared_notes* n) {
         const int fd = open("/dev/null", O_WRONLY);
         expect_facts(n, fd, ZK_FD_FILE, "/dev/null");
         return show(fd);
       }},
      {"a regular file", SYS_fcntl, fd0,
       [show, &file](shared_notes* n) {
         const int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
         expect_facts(n, fd, ZK_FD_FILE, file.c_str());
         return show(fd);
       }},
      {"a file whose path is not asked for", SYS_fcntl, fd0_no_path,
       [show, &file](shared_notes* n) {
         const int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
         expect_facts(n, fd, ZK_FD_FILE, nullptr);
         return show(fd);
       }},
      {"a file on another mount", SYS_fcntl, fd0,
       [show](shared_notes* n) {
         const int fd = open("/proc/version", O_RDONLY);
         expect_facts(n, fd, ZK_FD_FILE, "/proc/version");
         return show(fd);
       }},
      {"the root of a mount", SYS_fcntl, fd0,
       [show](shared_notes* n) {
         const int fd = open("/proc", O_RDONLY | O_DIRECTORY);
         expect_facts(n, fd, ZK_FD_FILE, "/proc");
         return show(fd);
       }},
      {"a file under a bind mount, by the mount's path", SYS_fcntl, fd0,
       [show, &dir, &file, &bind_dir](shared_notes* n) {
         close(open(file.c_str(), O_RDWR | O_CREAT, 0600));
         if (!own_mounts() || mount(dir, bind_dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
         const int fd = open((bind_dir + "/data").c_str(), O_RDONLY);
         const std::string real = fd_path(fd);
         if (real != bind_dir + "/data") return false;
         expect_facts(n, fd, ZK_FD_FILE, real.c_str());
         return show(fd);
       }},
      {"a file bind-mounted on another, the root of its mount", SYS_fcntl, fd0,
       [show, &file, &bind_dir](shared_notes* n) {
         const std::string on = bind_dir + "/other";
         close(open(file.c_str(), O_RDWR | O_CREAT, 0600));
         close(open(on.c_str(), O_RDWR | O_CREAT, 0600));
         if (!own_mounts() || mount(file.c_str(), on.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
         const int fd = open(on.c_str(), O_RDONLY);
         const std::string real = fd_path(fd);
         if (real != on) return false;
         expect_facts(n, fd, ZK_FD_FILE, real.c_str());
         return show(fd);
       }},
      {"a path longer than the walk keeps", SYS_fcntl, fd0,
       [show, &dir](shared_notes* n) { return cut_path(n, dir, 3, 100) && show(3); }},
      {"a path deeper than the walk goes", SYS_fcntl, fd0,
       [show, &dir](shared_notes* n) { return cut_path(n, dir, ZK_PATH_DEPTH + 16, 1) && show(3); }},
      {"a descriptor that is not open", SYS_fcntl, fd0,
       [](shared_notes* n) {
         expect_closed(n, 999);
         return syscall(SYS_fcntl, 999, F_GETFD) < 0;
       }},
      {"a failed open's result has no facts", SYS_openat,
       plan_of({item(ZK_ITEM_FD, ZK_AT_EXIT, ZK_ARG_RESULT, ZK_ARG_NONE, 0)}),
       [](shared_notes*) { return open("/nonexistent/zk", O_RDONLY) < 0; }},
      {"the two ends of a pipe", SYS_pipe2, plan_of({item(ZK_ITEM_FD_PAIR, ZK_AT_EXIT, 0, ZK_ARG_NONE, 0)}),
       [](shared_notes* n) {
         static int p[2];
         if (pipe2(p, O_CLOEXEC) != 0) return false;
         expect(n, p, sizeof p);
         expect_facts(n, p[0], ZK_FD_PIPE);
         expect_facts(n, p[1], ZK_FD_PIPE);
         return true;
       }},
      {"a UNIX socket pair, each the other's peer", SYS_socketpair,
       plan_of({item(ZK_ITEM_FD_PAIR, ZK_AT_EXIT, 3, ZK_ARG_NONE, 0)}),
       [](shared_notes* n) {
         static int sv[2];
         if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
         expect(n, sv, sizeof sv);
         expect_facts(n, sv[0], ZK_FD_SOCKET);
         expect_facts(n, sv[1], ZK_FD_SOCKET);
         return true;
       }},
      {"a listening UNIX socket with a name", SYS_fcntl, fd0,
       [show, dir = std::string(dir)](shared_notes* n) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::snprintf(a.sun_path, sizeof a.sun_path, "%s/sock", dir.c_str());
         if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 5) != 0) return false;
         expect_facts(n, fd, ZK_FD_SOCKET);
         n->efds[0].backlog = true;
         n->efds[0].max_ack_backlog = 5;
         return show(fd);
       }},
      {"a connected TCP socket over IPv4", SYS_fcntl, fd0,
       [show](shared_notes* n) {
         const int l = socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in a{};
         a.sin_family = AF_INET;
         a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         socklen_t len = sizeof a;
         if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 3) != 0 ||
             getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
           return false;
         const int c = socket(AF_INET, SOCK_STREAM, 0);
         if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
         expect_facts(n, c, ZK_FD_SOCKET);
         return show(c);
       }},
      {"a connected UDP socket over IPv6", SYS_fcntl, fd0,
       [show](shared_notes* n) {
         const int c = socket(AF_INET6, SOCK_DGRAM, 0);
         sockaddr_in6 a{};
         a.sin6_family = AF_INET6;
         a.sin6_addr = in6addr_loopback;
         a.sin6_port = htons(9);
         if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
         expect_facts(n, c, ZK_FD_SOCKET);
         return show(c);
       }},
      {"an unconnected IPv4 socket has no peer", SYS_fcntl, fd0,
       [show](shared_notes* n) {
         const int c = socket(AF_INET, SOCK_DGRAM, 0);
         expect_facts(n, c, ZK_FD_SOCKET);
         return show(c);
       }},
  };
  shared_notes* n = notes();
  for (const fd_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(n);
    capture_setup setup;
    setup.wanted = {c.nr};
    setup.plans = {{c.nr, c.plan}};
    capture_result r = run_traced(*o.l, setup, [&c, n] { return c.body(n); });
    auto w = of_call(r, c.nr);
    ASSERT_FALSE(w.empty());
    const parsed& p = *w.back();
    check_regions(p, n);
    ASSERT_EQ(p.fds.size(), n->nfds);
    for (uint32_t i = 0; i < n->nfds; ++i) {
      SCOPED_TRACE("descriptor " + std::to_string(i));
      check_facts(p.fds[i], n->efds[i]);
    }
    if (c.nr == SYS_socketpair && p.fds.size() == 2) {
      EXPECT_NE(p.fds[0].sock.peer_sk_id, 0u);
      EXPECT_NE(p.fds[1].sock.peer_sk_id, 0u);
    }
  }
  std::filesystem::remove_all(dir);
}

// A call whose row has an enter event gets an enter record with the items
// read at sys_enter; without one, those items are kept for the thread and
// open its exit record, before the exit items, and descriptor facts of
// sys_enter come before those of sys_exit.
TEST(bpf_loader, enter_items_go_to_the_enter_record_or_wait_for_the_exit) {
  live::open_result o;
  OPEN_OR_SKIP(live::loader_config{}, o);
  shared_notes* n = notes();
  {
    SCOPED_TRACE("openat with an enter event");
    reset(n);
    capture_setup setup;
    setup.wanted = {SYS_openat};
    setup.plans = {{SYS_openat, plan_of({item(ZK_ITEM_STRING, ZK_AT_ENTER, 1, ZK_ARG_NONE, 4096),
                                         item(ZK_ITEM_FD, ZK_AT_EXIT, ZK_ARG_RESULT, ZK_ARG_NONE, ZK_FD_WITH_PATH)},
                                        ZK_PLANF_ENTER_RECORD)}};
    capture_result r = run_traced(*o.l, setup, [n] {
      // Written here, so its page is present at sys_enter: the programs
      // never fault a page in.
      char path[] = "/dev/null";
      const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_WRONLY));
      n->addr[0] = reinterpret_cast<uintptr_t>(path);
      n->fds[0] = fd;
      expect_facts(n, fd, ZK_FD_FILE, "/dev/null");
      return fd >= 0;
    });
    auto e = of_call(r, SYS_openat, ZK_REC_SYS_ENTER);
    auto x = of_call(r, SYS_openat, ZK_REC_SYS_EXIT);
    ASSERT_EQ(e.size(), 1u);
    ASSERT_EQ(x.size(), 1u);
    EXPECT_LT(e[0]->h.mono_ns, x[0]->h.mono_ns);
    EXPECT_EQ(e[0]->h.args[1], n->addr[0]);
    EXPECT_EQ(e[0]->h.ret, 0);
    ASSERT_EQ(e[0]->regions.size(), 1u);
    EXPECT_EQ(std::string(e[0]->regions[0].bytes.begin(), e[0]->regions[0].bytes.end()), std::string("/dev/null", 10));
    EXPECT_EQ(e[0]->regions[0].r.flags, ZK_REGF_STRING);
    EXPECT_TRUE(e[0]->fds.empty());
    EXPECT_TRUE(x[0]->regions.empty());
    EXPECT_EQ(x[0]->h.ret, n->fds[0]);
    ASSERT_EQ(x[0]->fds.size(), 1u);
    check_facts(x[0]->fds[0], n->efds[0]);
  }
  {
    // The path is read at sys_enter for the enter record; the exit record
    // keeps those bytes, not a second read: the path changed while the
    // call waited (a FIFO's open waits for a writer) and the exit record
    // still holds the one the call was given. The child stays on one CPU,
    // where no other record is begun meanwhile.
    SCOPED_TRACE("openat's path, read at both ends, is read once");
    reset(n);
    char dir[] = "/tmp/zk-bpf-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::snprintf(n->path, sizeof n->path, "%s", fifo.c_str());
    capture_setup setup;
    setup.wanted = {SYS_openat};
    setup.plans = {{SYS_openat, plan_of({item(ZK_ITEM_STRING, ZK_AT_ENTER, 1, ZK_ARG_NONE, 4096),
                                         item(ZK_ITEM_STRING, ZK_AT_EXIT, 1, ZK_ARG_NONE, 4096),
                                         item(ZK_ITEM_FD, ZK_AT_EXIT, ZK_ARG_RESULT, ZK_ARG_NONE, 0)},
                                        ZK_PLANF_ENTER_RECORD)}};
    // The writer: once the child waits in its open, it changes the path's
    // bytes, then opens the FIFO (as zerka's own process: not traced).
    std::thread writer([n, &fifo] {
      while (std::atomic_ref<int>(n->step).load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      n->path[std::strlen(n->path) - 4] = 'X';
      close(open(fifo.c_str(), O_WRONLY));
    });
    capture_result r = run_traced(*o.l, setup, [n] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(sched_getcpu(), &one);
      if (sched_setaffinity(0, sizeof one, &one) != 0) return false;
      std::atomic_ref<int>(n->step).store(1);
      return syscall(SYS_openat, AT_FDCWD, n->path, O_RDONLY) >= 0;
    });
    writer.join();
    auto e = of_call(r, SYS_openat, ZK_REC_SYS_ENTER);
    auto x = of_call(r, SYS_openat, ZK_REC_SYS_EXIT);
    ASSERT_EQ(e.size(), 1u);
    ASSERT_EQ(x.size(), 1u);
    const std::string given = fifo + std::string(1, '\0');
    ASSERT_EQ(e[0]->regions.size(), 1u);
    EXPECT_EQ(std::string(e[0]->regions[0].bytes.begin(), e[0]->regions[0].bytes.end()), given);
    ASSERT_EQ(x[0]->regions.size(), 1u);
    EXPECT_EQ(std::string(x[0]->regions[0].bytes.begin(), x[0]->regions[0].bytes.end()), given);
    EXPECT_EQ(x[0]->regions[0].r.addr, e[0]->regions[0].r.addr);
    EXPECT_EQ(x[0]->fds.size(), 1u);
    std::filesystem::remove_all(dir);
  }
  {
    // A path on a page the call itself brings in (a file's page never
    // touched) cannot be read at sys_enter; the exit record reads it again.
    SCOPED_TRACE("a path on a page not yet present at sys_enter is read at the exit");
    reset(n);
    char file[] = "/tmp/zk-bpf-page-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    char page[4096] = "/dev/null";
    ASSERT_EQ(write(fd, page, sizeof page), static_cast<ssize_t>(sizeof page));
    capture_setup setup;
    setup.wanted = {SYS_openat};
    setup.plans = {{SYS_openat, plan_of({item(ZK_ITEM_STRING, ZK_AT_ENTER, 1, ZK_ARG_NONE, 4096),
                                         item(ZK_ITEM_STRING, ZK_AT_EXIT, 1, ZK_ARG_NONE, 4096)},
                                        ZK_PLANF_ENTER_RECORD)}};
    capture_result r = run_traced(*o.l, setup, [fd] {
      void* at = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
      return at != MAP_FAILED && syscall(SYS_openat, AT_FDCWD, at, O_RDONLY) >= 0;
    });
    close(fd);
    unlink(file);
    auto e = of_call(r, SYS_openat, ZK_REC_SYS_ENTER);
    auto x = of_call(r, SYS_openat, ZK_REC_SYS_EXIT);
    ASSERT_EQ(e.size(), 1u);
    ASSERT_EQ(x.size(), 1u);
    ASSERT_EQ(e[0]->regions.size(), 1u);
    EXPECT_EQ(e[0]->regions[0].r.flags & ZK_REGF_FAULT, ZK_REGF_FAULT);
    ASSERT_EQ(x[0]->regions.size(), 1u);
    EXPECT_EQ(std::string(x[0]->regions[0].bytes.begin(), x[0]->regions[0].bytes.end()), std::string("/dev/null", 10));
  }
  {
    SCOPED_TRACE("close keeps the facts of the descriptor it closes");
    reset(n);
    capture_setup setup;
    setup.wanted = {SYS_close};
    setup.plans = {{SYS_close, plan_of({item(ZK_ITEM_FD, ZK_AT_ENTER, 0, ZK_ARG_NONE, ZK_FD_WITH_PATH),
                                        item(ZK_ITEM_FIXED, ZK_AT_ENTER, 1, ZK_ARG_NONE, 8),
                                        item(ZK_ITEM_FIXED, ZK_AT_EXIT, 2, ZK_ARG_NONE, 4),
                                        item(ZK_ITEM_FD, ZK_AT_EXIT, 0, ZK_ARG_NONE, 0)})}};
    capture_result r = run_traced(*o.l, setup, [n] {
      const int fd = open("/dev/null", O_RDONLY);
      static const char enter_bytes[] = "at enter", exit_bytes[] = "exit";
      expect(n, enter_bytes, 8);
      expect(n, exit_bytes, 4);
      expect_facts(n, fd, ZK_FD_FILE, "/dev/null");
      expect_closed(n, fd);
      // close(2) ignores the extra arguments the plan reads.
      return syscall(SYS_close, fd, enter_bytes, exit_bytes) == 0;
    });
    EXPECT_TRUE(of_call(r, SYS_close, ZK_REC_SYS_ENTER).empty());
    auto x = of_call(r, SYS_close);
    ASSERT_EQ(x.size(), 1u);
    check_regions(*x[0], n);
    ASSERT_EQ(x[0]->fds.size(), 2u);
    check_facts(x[0]->fds[0], n->efds[0]);
    check_facts(x[0]->fds[1], n->efds[1]);
    EXPECT_EQ(x[0]->regions[0].r.item, 1u);
    EXPECT_EQ(x[0]->regions[1].r.item, 2u);
    EXPECT_EQ(x[0]->fds[0].f.item, 0u);
    EXPECT_EQ(x[0]->fds[1].f.item, 3u);
  }
  // What sys_enter read is kept whole for the exit record at either side
  // of the small stashes' room (512 bytes of regions and facts): a path's
  // fact (64 bytes) and a buffer's region (16 bytes and the buffer) of 424,
  // 432 (exactly full), 440 or 1000 bytes.
  for (const uint32_t len : {424u, 432u, 440u, 1000u}) {
    SCOPED_TRACE("close keeps a descriptor's facts and " + std::to_string(len) + " bytes read at sys_enter");
    reset(n);
    capture_setup setup;
    setup.wanted = {SYS_close};
    setup.plans = {{SYS_close, plan_of({item(ZK_ITEM_FD, ZK_AT_ENTER, 0, ZK_ARG_NONE, ZK_FD_WITH_PATH),
                                        item(ZK_ITEM_FIXED, ZK_AT_ENTER, 1, ZK_ARG_NONE, len)})}};
    capture_result r = run_traced(*o.l, setup, [n, len] {
      static char bytes[1000];
      for (uint32_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<char>('a' + i % 26);
      const int fd = open("/dev/null", O_RDONLY);
      expect(n, bytes, len);
      expect_facts(n, fd, ZK_FD_FILE, "/dev/null");
      return syscall(SYS_close, fd, bytes) == 0;
    });
    auto x = of_call(r, SYS_close);
    ASSERT_EQ(x.size(), 1u);
    check_regions(*x[0], n);
    ASSERT_EQ(x[0]->fds.size(), 1u);
    check_facts(x[0]->fds[0], n->efds[0]);
    EXPECT_EQ(x[0]->h.flags & ZK_RECF_TRUNCATED, 0);
  }
}

// The exec family replaces the registers: its exit record still carries the
// arguments the call was made with.
TEST(bpf_loader, an_exec_keeps_its_arguments_for_the_exit_record) {
  live::open_result o;
  OPEN_OR_SKIP(live::loader_config{}, o);
  shared_notes* n = notes();
  reset(n);
  capture_setup setup;
  setup.wanted = {SYS_execve};
  capture_result r = run_traced(*o.l, setup, [n] {
    static char path[] = "/bin/true";
    static char* argv[] = {path, nullptr};
    static char* envp[] = {nullptr};
    n->addr[0] = reinterpret_cast<uintptr_t>(path);
    n->addr[1] = reinterpret_cast<uintptr_t>(argv);
    syscall(SYS_execve, path, argv, envp);
    return false;
  });
  auto x = of_call(r, SYS_execve);
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0]->h.ret, 0);
  EXPECT_EQ(x[0]->h.args[0], n->addr[0]);
  EXPECT_EQ(x[0]->h.args[1], n->addr[1]);
  EXPECT_STREQ(x[0]->h.comm, "true");
}

// Ids as the task's own pid namespace sees them, beside the host's.
TEST(bpf_loader, header_ids_in_a_pid_namespace) {
  live::open_result o;
  OPEN_OR_SKIP(live::loader_config{}, o);
  shared_notes* n = notes();
  reset(n);
  capture_setup setup;
  setup.wanted = {SYS_getpid};
  capture_result r = run_traced(*o.l, setup, [n] {
    if (unshare(CLONE_NEWPID) != 0) return false;
    const pid_t init = fork();
    if (init == 0) {
      struct stat st {};
      if (stat("/proc/self/ns/pid", &st) != 0) _exit(2);
      n->addr[0] = st.st_ino;
      _exit(syscall(SYS_getpid) == 1 ? 0 : 1);
    }
    n->fds[0] = init;
    int status = 0;
    waitpid(init, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  });
  auto g = of_call(r, SYS_getpid);
  ASSERT_EQ(g.size(), 1u);
  const zk_record_header& h = g[0]->h;
  EXPECT_EQ(h.tid, static_cast<uint32_t>(n->fds[0]));
  EXPECT_EQ(h.pid, h.tid);
  EXPECT_EQ(h.ppid, static_cast<uint32_t>(r.child));
  EXPECT_EQ(h.vtid, 1u);
  EXPECT_EQ(h.vpid, 1u);
  EXPECT_EQ(h.pidns_level, 1u);
  EXPECT_EQ(h.pidns_inum, n->addr[0]);
  EXPECT_EQ(h.ret, 1);
}

// Without CAP_BPF and CAP_PERFMON (or CAP_SYS_ADMIN) the loader says which
// is missing before it tries to load anything.
TEST(bpf_loader, missing_capabilities_are_named) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  if (child == 0) {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &hdr, data) != 0) _exit(2);
    const int drop[] = {CAP_SYS_ADMIN, CAP_BPF, CAP_PERFMON};
    for (int c : drop) data[c / 32].effective &= ~(1u << (c % 32));
    if (syscall(SYS_capset, &hdr, data) != 0) _exit(3);
    live::open_result res = live::loader::open(live::loader_config{});
    const std::string line = std::to_string(static_cast<int>(res.kind)) + " " + res.why;
    (void)!write(out[1], line.data(), line.size());
    _exit(res.l ? 4 : 0);
  }
  close(out[1]);
  char buf[512] = {};
  ssize_t got = 0;
  for (ssize_t k; (k = read(out[0], buf + got, sizeof buf - 1 - static_cast<size_t>(got))) > 0;) got += k;
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string line(buf);
  EXPECT_EQ(line.rfind(std::to_string(static_cast<int>(live::failure::privilege)) + " ", 0), 0u) << line;
  EXPECT_NE(line.find("lacks CAP_BPF and CAP_PERFMON"), std::string::npos) << line;
}

// The probes of the pieces the programs need find them all on a kernel the
// programs load on (this one, when they load here).
TEST(bpf_loader, probes_find_what_the_programs_use) {
  live::open_result res;
  OPEN_OR_SKIP(live::loader_config{}, res);
  live::kernel_facts f;
  live::probe_kernel(&f);
  EXPECT_EQ(f.ringbuf, live::probed::yes);
  EXPECT_EQ(f.tp_btf, live::probed::yes);
  EXPECT_EQ(f.syscall_tracepoints, live::probed::yes);
  EXPECT_EQ(f.refused_errno, 0);
}

// A BTF file named by the configuration is the one libbpf fits the programs
// to: one that is no BTF fails the open, the kernel's own loads them.
TEST(bpf_loader, the_btf_named_is_the_one_relocated_against) {
  live::open_result res;
  OPEN_OR_SKIP(live::loader_config{}, res);
  res.l.reset();
  char path[] = "/tmp/zerka-btf-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "not BTF at all\n", 15), 15);
  close(fd);
  live::loader_config cfg;
  cfg.btf_path = path;
  live::open_result bad = live::loader::open(cfg);
  unlink(path);
  EXPECT_FALSE(bad.l);
  EXPECT_NE(bad.kind, live::failure::none);
  cfg.btf_path = "/sys/kernel/btf/vmlinux";
  live::open_result good = live::loader::open(cfg);
  EXPECT_TRUE(good.l) << good.why;
}

}  // namespace
