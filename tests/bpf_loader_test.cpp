// The BPF side of live capture on this host: the programs load and attach,
// filter by mask, tree and zerka's own process, follow a capture plan (user
// memory read page by page, iovec arrays, message headers, descriptor facts
// of files, pipes and sockets) and count what a full ring could not take.
// Each test runs a forked child that waits for a go byte, so the child is in
// the traced tree before its first call. Skipped where BPF cannot load.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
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
#include <cstring>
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
  std::vector<zk_fd_fact> fds;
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
  for (unsigned i = 0; i < p.h.nfds && off + sizeof(zk_fd_fact) <= b.size(); ++i) {
    zk_fd_fact f;
    std::memcpy(&f, b.data() + off, sizeof f);
    off += sizeof f;
    p.fds.push_back(f);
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
struct shared_notes {
  uint64_t addr[4];
  int64_t fds[4];
  uint8_t bytes[256];
  uint32_t len;
};

shared_notes* notes() {
  static shared_notes* n = static_cast<shared_notes*>(
      mmap(nullptr, sizeof(shared_notes), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  return n;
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

}  // namespace
