// The mirror against the sim itself: the same events, once made in the
// simulated machine as the scenarios make them (tasks, files, sockets, user
// memory, system calls) and once played from raw records built by hand, must
// give the consumer the same records byte for byte. Then what only the
// mirror does: nothing of one event is left for the next, tasks are found by
// their ids, 32-bit tasks are left out.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/sim/events.h"
#include "kernel/sim/files.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/net.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"
#include "kernel/sim/usermem.h"
#include "fillers/files.h"
#include "live/facts_proc.h"
#include "live/mirror.h"
#include "schema/event_schema.h"
#include "tests/support/capture_user.h"
#include "tests/support/mirror_records.h"

namespace {

constexpr uint32_t TID = 4242;
constexpr int CPU = 1;
constexpr uint64_t TS = zt::RAW_TS;
constexpr uint64_t PAGE = 4096;
constexpr uint64_t U = 0x7f0000000000ull;  // a page-aligned user area

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}
template <class T>
std::vector<uint8_t> bytes_of(const T& v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
uint16_t net16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

abi::sockaddr_in in4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  abi::sockaddr_in s{};
  s.sin_family = abi::AF_INET_;
  s.sin_port = net16(port);
  const uint8_t addr[4] = {a, b, c, d};
  std::memcpy(s.sin_addr, addr, 4);
  return s;
}
// fd00::last, port.
abi::sockaddr_in6 in6(uint8_t last, uint16_t port) {
  abi::sockaddr_in6 s{};
  s.sin6_family = abi::AF_INET6_;
  s.sin6_port = net16(port);
  s.sin6_addr[0] = 0xfd;
  s.sin6_addr[15] = last;
  return s;
}

// What a consumer of every system call reads of the events body makes, on a
// fresh machine; the machine must end clean.
std::vector<zt::ring_record> consumer_reads(const std::function<void()>& body) {
  zt::capture_machine m;
  body();
  return m.cap.drain();
}

// The same events in the sim: the world a case sets up and acts in.
struct sim_world {
  sim::kernel_objects objs;
  sim::vfs fs;
  sim::net net;
  task_struct* t;
  sim_world() : t(sim::create_task(TID, TID, "app")) {
    t->files = objs.make_files();
    sim::set_time(static_cast<ktime_t>(TS));
  }
  ~sim_world() { t->files = nullptr; }
};

std::vector<zt::ring_record> as_scenario(const std::function<void(sim_world&)>& act) {
  return consumer_reads([&] {
    auto w = std::make_unique<sim_world>();
    act(*w);
    // The descriptors go before the objects they hold.
    for (unsigned fd = 0; fd < 16; ++fd)
      if (sim::fd_file(w->t->files, fd)) sim::close_fd(w->t->files, fd);
  });
}

std::vector<zt::ring_record> as_mirror(const std::vector<zt::raw_record>& records) {
  return consumer_reads([&] {
    live::mirror mir;
    for (const zt::raw_record& r : records) {
      const std::vector<uint8_t> b = r.bytes();
      EXPECT_EQ(mir.play(b.data(), b.size()), live::record_fault::none);
    }
    EXPECT_EQ(mir.descriptors_held(), 0u);
  });
}

void expect_same_records(const std::vector<zt::ring_record>& got, const std::vector<zt::ring_record>& want) {
  ASSERT_EQ(got.size(), want.size());
  ASSERT_FALSE(want.empty());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i) + " (" + g_event_info[want[i].type].name + ")");
    EXPECT_EQ(got[i].cpu, want[i].cpu);
    ASSERT_EQ(got[i].bytes.size(), want[i].bytes.size());
    for (size_t k = 0; k < want[i].bytes.size(); ++k)
      if (got[i].bytes[k] != want[i].bytes[k]) {
        ADD_FAILURE() << "first difference at byte " << k;
        break;
      }
  }
}

zt::raw_fact with_mode(zt::raw_fact f, uint32_t f_mode) {
  f.f.f_mode = f_mode;
  return f;
}

struct same_as_sim_case {
  const char* name;
  std::function<void(sim_world&)> scenario;
  std::vector<zt::raw_record> records;
};

const uint64_t AT_FDCWD = static_cast<uint64_t>(int64_t{abi::AT_FDCWD_});
const uint64_t OPEN_FLAGS = abi::O_RDWR_ | abi::O_CREAT_ | abi::O_EXCL_;
const abi::sockaddr_in SERVER = in4(10, 0, 0, 2, 80);
const abi::sockaddr_in CLIENT = in4(10, 0, 0, 1, 40000);
const abi::sockaddr_in OTHER = in4(192, 168, 1, 9, 53);
const uint32_t SOCKADDR_IN_LEN = sizeof(abi::sockaddr_in);
const int32_t PIPE_FDS[2] = {5, 6};
const abi::sockaddr_in6 SERVER6 = in6(2, 80);
const abi::sockaddr_in6 CLIENT6 = in6(1, 40000);
const abi::sockaddr_in6 OTHER6 = in6(9, 53);

// Descriptor 3 of the sim's world: an IPv4 socket connected from CLIENT to
// SERVER (or one of another family between these addresses, same ports).
void install_connected(sim_world& w, uint16_t family = abi::AF_INET_, const char* local = "10.0.0.1",
                       const char* remote = "10.0.0.2") {
  sim::socket_def d;
  d.family = family;
  d.local = sim::ip(local, 40000);
  d.remote = sim::ip(remote, 80);
  d.connected = true;
  sim::fd_install(w.t->files, 3, w.net.make(d));
}
// Its facts as the programs take them.
zt::raw_fact connected_fact() {
  zt::raw_fact f = zt::socket_fact(3, abi::AF_INET_, bytes_of(CLIENT), bytes_of(SERVER));
  f.sock.sport = net16(40000);
  f.sock.dport = net16(80);
  std::memcpy(&f.sock.daddr, SERVER.sin_addr, 4);
  return f;
}

std::vector<same_as_sim_case> same_as_sim_cases() {
  return {
      {"a write of 80 bytes to descriptor 1, a file",
       [](sim_world& w) {
         sim::fd_install(w.t->files, 1, w.fs.open("/var/log/out.log"));
         w.t->mm_space->write(U + 0x10, pattern(80, 1).data(), 80);
         sim::do_syscall(w.t, CPU, abi::NR_write, {1, U + 0x10, 80}, 80);
       },
       {zt::exit_record(TID, abi::NR_write, {1, U + 0x10, 80}, 80)
            .region(U + 0x10, pattern(80, 1))
            .fd(zt::file_fact(1, "/var/log/out.log", 5, MKDEV(8, 1), abi::S_IFREG_ | 0644, sim::EXT4_SUPER_MAGIC))}},
      {"an openat that created a file, enter and exit",
       [](sim_world& w) {
         w.t->mm_space->write_string(U + 0x800, "/data/new.db");
         w.fs.mount({"/data", MKDEV(259, 300)});
         sim::syscall_enter(w.t, CPU, abi::NR_openat, {AT_FDCWD, U + 0x800, OPEN_FLAGS, 0640});
         w.fs.create("/data/new.db", sim::node_def{4711});
         sim::fd_install(w.t->files, 4, w.fs.open("/data/new.db", true));
         sim::syscall_exit(w.t, CPU, 4);
       },
       {zt::enter_record(TID, abi::NR_openat, {AT_FDCWD, U + 0x800, OPEN_FLAGS, 0640})
            .string(U + 0x800, "/data/new.db"),
        zt::exit_record(TID, abi::NR_openat, {AT_FDCWD, U + 0x800, OPEN_FLAGS, 0640}, 4)
            .string(U + 0x800, "/data/new.db")
            .fd(with_mode(zt::file_fact(4, "/data/new.db", 4711, MKDEV(259, 300), abi::S_IFREG_ | 0644,
                                        sim::EXT4_SUPER_MAGIC),
                          abi::FMODE_CREATED))}},
      {"a read of 100 bytes that faulted after 40",
       [](sim_world& w) {
         // The page after the buffer's first 40 bytes is not mapped.
         w.t->mm_space->write(U + PAGE - 40, pattern(40, 3).data(), 40);
         sim::fd_install(w.t->files, 3, w.fs.open("/etc/hosts"));
         sim::do_syscall(w.t, CPU, abi::NR_read, {3, U + PAGE - 40, 100}, 100);
       },
       {zt::exit_record(TID, abi::NR_read, {3, U + PAGE - 40, 100}, 100)
            .region(U + PAGE - 40, pattern(40, 3), ZK_REGF_FAULT)
            .fd(zt::file_fact(3, "/etc/hosts", 4, MKDEV(8, 1), abi::S_IFREG_ | 0644, sim::EXT4_SUPER_MAGIC))}},
      {"a write whose captured bytes end inside a page",
       [](sim_world& w) {
         w.t->mm_space->write(U + PAGE - 50, pattern(50, 9).data(), 50);
         sim::do_syscall(w.t, CPU, abi::NR_write, {2, U + PAGE - 50, 80}, 80);
       },
       // 50 bytes of the 80 were captured, at an address in the middle of a
       // page: the read must fault at the 51st byte as the sim's does at the
       // page's end.
       {zt::exit_record(TID, abi::NR_write, {2, U + 0x10, 80}, 80).region(U + 0x10, pattern(50, 9))}},
      {"a connect of an IPv4 socket, enter and exit",
       [](sim_world& w) {
         install_connected(w);
         w.t->mm_space->write_struct(U + 0x40, SERVER);
         sim::syscall_enter(w.t, CPU, abi::NR_connect, {3, U + 0x40, sizeof SERVER});
         sim::syscall_exit(w.t, CPU, 0);
       },
       {zt::enter_record(TID, abi::NR_connect, {3, U + 0x40, sizeof SERVER}).region(U + 0x40, bytes_of(SERVER)),
        zt::exit_record(TID, abi::NR_connect, {3, U + 0x40, sizeof SERVER}, 0)
            .region(U + 0x40, bytes_of(SERVER))
            .fd(connected_fact())}},
      // The socket's own remote end, not the address the call was given.
      {"a recvfrom on a connected IPv4 socket",
       [](sim_world& w) {
         install_connected(w);
         w.t->mm_space->write(U + 0x10, pattern(5, 2).data(), 5);
         w.t->mm_space->write_struct(U + 0x40, OTHER);
         w.t->mm_space->write_struct(U + 0x80, SOCKADDR_IN_LEN);
         sim::do_syscall(w.t, CPU, abi::NR_recvfrom, {3, U + 0x10, 5, 0, U + 0x40, U + 0x80}, 5);
       },
       {zt::exit_record(TID, abi::NR_recvfrom, {3, U + 0x10, 5, 0, U + 0x40, U + 0x80}, 5)
            .region(U + 0x10, pattern(5, 2))
            .region(U + 0x40, bytes_of(OTHER))
            .region(U + 0x80, bytes_of(SOCKADDR_IN_LEN))
            .fd(connected_fact())}},
      // Without an address, the tuple is the socket's names as getname gives
      // them: the peer's follow the local one in the fact.
      {"a sendto without an address on a connected IPv4 socket",
       [](sim_world& w) {
         install_connected(w);
         w.t->mm_space->write(U + 0x10, pattern(7, 4).data(), 7);
         sim::do_syscall(w.t, CPU, abi::NR_sendto, {3, U + 0x10, 7, 0, 0, 0}, 7);
       },
       {zt::exit_record(TID, abi::NR_sendto, {3, U + 0x10, 7, 0, 0, 0}, 7)
            .region(U + 0x10, pattern(7, 4))
            .fd(connected_fact())}},
      // The remote end of an IPv6 socket is its own 16-byte address.
      {"a recvfrom on a connected IPv6 socket",
       [](sim_world& w) {
         install_connected(w, abi::AF_INET6_, "fd00::1", "fd00::2");
         w.t->mm_space->write(U + 0x10, pattern(5, 6).data(), 5);
         w.t->mm_space->write_struct(U + 0x40, OTHER6);
         w.t->mm_space->write_struct(U + 0x80, uint32_t{sizeof OTHER6});
         sim::do_syscall(w.t, CPU, abi::NR_recvfrom, {3, U + 0x10, 5, 0, U + 0x40, U + 0x80}, 5);
       },
       {zt::exit_record(TID, abi::NR_recvfrom, {3, U + 0x10, 5, 0, U + 0x40, U + 0x80}, 5)
            .region(U + 0x10, pattern(5, 6))
            .region(U + 0x40, bytes_of(OTHER6))
            .region(U + 0x80, bytes_of(uint32_t{sizeof OTHER6}))
            .fd([] {
              zt::raw_fact f = zt::socket_fact(3, abi::AF_INET6_, bytes_of(CLIENT6), bytes_of(SERVER6));
              f.sock.sport = net16(40000);
              f.sock.dport = net16(80);
              std::memcpy(f.sock.daddr6, SERVER6.sin6_addr, 16);
              return f;
            }())}},
      {"a pipe2 and the inode of its ends",
       [](sim_world& w) {
         auto [r, wr] = w.fs.pipe(1234);
         sim::fd_install(w.t->files, 5, r);
         sim::fd_install(w.t->files, 6, wr);
         w.t->mm_space->write(U, PIPE_FDS, sizeof PIPE_FDS);
         sim::do_syscall(w.t, CPU, abi::NR_pipe2, {U, 0}, 0);
       },
       {zt::exit_record(TID, abi::NR_pipe2, {U, 0}, 0)
            .region(U, bytes_of(PIPE_FDS))
            .fd(zt::file_fact(5, "", 1234, MKDEV(0, 12), abi::S_IFIFO_ | 0600, abi::PIPEFS_MAGIC_,
                              ZK_FD_PIPE))
            .fd(zt::file_fact(6, "", 1234, MKDEV(0, 12), abi::S_IFIFO_ | 0600, abi::PIPEFS_MAGIC_,
                              ZK_FD_PIPE))}},
  };
}

TEST(MirrorEvents, RecordsAreTheSimsByteForByte) {
  for (const same_as_sim_case& c : same_as_sim_cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<zt::ring_record> want = as_scenario(c.scenario);
    const std::vector<zt::ring_record> got = as_mirror(c.records);
    expect_same_records(got, want);
  }
}

// ---------------------------------------------------------------------------
// What the mirror alone does.

// Plays records into a fresh machine and hands back what the consumer read,
// with the mirror for checks before it goes.
std::vector<zt::ring_record> play_all(const std::vector<zt::raw_record>& records,
                                      const std::function<void(live::mirror&)>& check = nullptr) {
  return consumer_reads([&] {
    live::mirror mir;
    for (const zt::raw_record& r : records) {
      const std::vector<uint8_t> b = r.bytes();
      EXPECT_EQ(mir.play(b.data(), b.size()), live::record_fault::none);
    }
    if (check) check(mir);
  });
}

TEST(MirrorEvents, NothingOfAnEventIsLeftForTheNext) {
  // The second event of each pair names the same memory and descriptors
  // without capturing them: it must see an unreadable buffer and a closed
  // descriptor, as an event that reads them on a host where they are gone.
  const std::vector<zt::ring_record> got = play_all({
      zt::exit_record(TID, abi::NR_write, {1, U, 80}, 80).region(U, pattern(80, 1)),
      zt::exit_record(TID, abi::NR_write, {1, U, 80}, 80),
      zt::exit_record(TID, abi::NR_openat, {AT_FDCWD, U, 0, 0}, 4)
          .fd(zt::file_fact(4, "/data/a", 4711, MKDEV(259, 300), abi::S_IFREG_ | 0644, sim::EXT4_SUPER_MAGIC)),
      zt::exit_record(TID, abi::NR_openat, {AT_FDCWD, U, 0, 0}, 4),
  });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].decode().params[1].len, 80u);
  EXPECT_EQ(got[1].decode().params[1].len, 0u);
  const reader::decoded_event first = got[2].decode(), second = got[3].decode();
  EXPECT_EQ(first.params[6].as_uint(), 4711u);  // ino
  EXPECT_EQ(second.params[5].as_uint(), 0u);     // dev
  EXPECT_EQ(second.params[6].as_uint(), 0u);     // ino
}

TEST(MirrorEvents, ACapturedPathAndTheOverlayLayerAreTheFactsOwn) {
  zt::raw_fact upper = zt::file_fact(4, "/merged/etc/passwd", 77, MKDEV(0, 50), abi::S_IFREG_ | 0644,
                                     abi::OVERLAYFS_SUPER_MAGIC);
  upper.f.ovl_upper = 1;
  zt::raw_fact lower = upper;
  lower.f.ovl_upper = 0;
  const std::vector<zt::ring_record> got = play_all({
      zt::exit_record(TID, abi::NR_openat, {AT_FDCWD, U, 0, 0}, 4).fd(upper),
      zt::exit_record(TID, abi::NR_openat, {AT_FDCWD, U, 0, 0}, 4).fd(lower),
  });
  ASSERT_EQ(got.size(), 2u);
  const reader::decoded_event a = got[0].decode(), b = got[1].decode();
  constexpr uint64_t LAYERS = PPM_FD_UPPER_LAYER | PPM_FD_LOWER_LAYER;
  EXPECT_EQ(a.params[3].as_uint() & LAYERS, uint64_t{PPM_FD_UPPER_LAYER});
  EXPECT_EQ(b.params[3].as_uint() & LAYERS, uint64_t{PPM_FD_LOWER_LAYER});
  EXPECT_EQ(a.params[6].as_uint(), 77u);
}

TEST(MirrorEvents, APathIsTheCapturedOneAndACutPathNone) {
  zt::raw_fact whole = zt::file_fact(4, "/srv/data/a.db", 90, MKDEV(8, 1), abi::S_IFREG_ | 0644, sim::EXT4_SUPER_MAGIC);
  zt::raw_fact cut = whole;
  cut.f.path_flags = ZK_PATHF_CUT;
  zt::raw_fact none = whole;
  none.f.path_len = 0;
  auto open_by_handle = [](const zt::raw_fact& f) {
    return zt::exit_record(TID, abi::NR_open_by_handle_at, {3, U, 0}, 4).fd(f);
  };
  const std::vector<zt::ring_record> got = play_all({open_by_handle(whole), open_by_handle(cut), open_by_handle(none)});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].decode().params[3].as_string(), "/srv/data/a.db");
  EXPECT_TRUE(got[1].decode().params[3].empty());
  EXPECT_TRUE(got[2].decode().params[3].empty());
}

TEST(MirrorEvents, AUnixSocketHasAPeerWhenTheHostNamedOne) {
  // A send on a UNIX socket names its peer's identity first; the mirror's
  // own objects stand for the host's, so only whether there is one shows.
  auto send_on = [](uint64_t peer_sk_id) {
    zt::raw_fact f = zt::socket_fact(3, abi::AF_UNIX_, {1, 0}, {1, 0, '/', 's', 0});
    f.sock.peer_sk_id = peer_sk_id;
    return zt::exit_record(TID, abi::NR_sendto, {3, U, 4, 0, 0, 0}, 4).region(U, pattern(4, 1)).fd(f);
  };
  const std::vector<zt::ring_record> got = play_all({send_on(0xffff888004d2c000), send_on(0)});
  ASSERT_EQ(got.size(), 2u);
  const std::string_view paired = got[0].decode().params[4].as_bytes(), alone = got[1].decode().params[4].as_bytes();
  ASSERT_GE(paired.size(), 17u);
  ASSERT_GE(alone.size(), 17u);
  EXPECT_NE(paired.substr(1, 8), std::string(8, '\0'));
  EXPECT_EQ(alone.substr(1, 8), std::string(8, '\0'));
  EXPECT_EQ(paired.substr(17, 2), "/s");
}

TEST(MirrorEvents, TasksComeFromTheirIds) {
  // A thread (tid 501) of process 500, in a pid namespace two levels down
  // where they are 7 and 2; then thread id 501 again, in another process.
  zt::raw_record in_ns = zt::syscall_record(ZK_REC_SYS_EXIT, 501, 500, abi::NR_write, {1, 0, 0}, 0);
  in_ns.h.pidns_level = 2;
  in_ns.h.pidns_inum = 0xf0000123;
  in_ns.h.vtid = 7;
  in_ns.h.vpid = 2;
  zt::raw_record reused = zt::syscall_record(ZK_REC_SYS_EXIT, 501, 501, abi::NR_write, {1, 0, 0}, 0);
  std::vector<std::string> seen;
  play_all({in_ns, in_ns, reused}, [&](live::mirror& mir) {
    const live::mirror_stats st = mir.stats();
    // The thread, its leader, and a stand-in for their parent (pid 1); then
    // the thread again as a new one.
    EXPECT_EQ(st.tasks_made, 4u);
    EXPECT_EQ(st.tasks_replaced, 1u);
    for (task_struct* p = first_process(); p; p = next_process(p))
      for (task_struct* th = first_thread(p); th; th = next_thread(th)) {
        pid_namespace* ns = task_active_pid_ns(th);
        seen.push_back(std::to_string(task_pid_nr(th)) + "/" + std::to_string(task_tgid_nr(th)) + " ns" +
                       std::to_string(pid_ns_level(ns)) + " " + std::to_string(task_pid_nr_ns(th, PIDTYPE_PID, ns)) +
                       "/" + std::to_string(task_pid_nr_ns(th, PIDTYPE_TGID, ns)));
      }
  });
  // The first thread 501 is gone; its leader stays while the host has not
  // said otherwise.
  const std::vector<std::string> want_tail = {"500/500 ns2 2/2", "501/501 ns0 501/501"};
  ASSERT_GE(seen.size(), want_tail.size());
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()), want_tail);
}

TEST(MirrorEvents, AThreadIsSeenInItsNamespace) {
  zt::raw_record thread = zt::syscall_record(ZK_REC_SYS_EXIT, 501, 500, abi::NR_write, {1, 0, 0}, 0);
  thread.h.pidns_level = 1;
  thread.h.pidns_inum = 0xf0000999;
  thread.h.vtid = 3;
  thread.h.vpid = 1;
  play_all({thread}, [&](live::mirror& mir) {
    task_struct* t = sim::find_task(501);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(task_tgid_nr(t), 500);
    EXPECT_EQ(task_pid_nr(task_group_leader(t)), 500);
    EXPECT_EQ(task_pid_nr_ns(t, PIDTYPE_PID, task_active_pid_ns(t)), 3);
    EXPECT_EQ(task_pid_nr_ns(t, PIDTYPE_TGID, task_active_pid_ns(t)), 1);
    EXPECT_EQ(mir.stats().played, 1u);
  });
}

// A task as deep in pid namespaces as the kernel nests them is played as
// any other, seen there by its own ids.
TEST(MirrorEvents, ATaskAtAnyDepthTheKernelNestsIsPlayed) {
  for (const uint32_t level : {1u, 7u, 8u, 32u}) {
    SCOPED_TRACE("level " + std::to_string(level));
    zt::raw_record r = zt::syscall_record(ZK_REC_SYS_EXIT, 601, 601, abi::NR_write, {1, 0, 0}, 0);
    r.h.pidns_level = level;
    r.h.pidns_inum = 0xf0000500 + level;
    r.h.vtid = r.h.vpid = 4;
    const std::vector<zt::ring_record> got = play_all({r}, [&](live::mirror& mir) {
      EXPECT_EQ(mir.stats().played, 1u);
      task_struct* t = mir.find(601);
      ASSERT_NE(t, nullptr);
      pid_namespace* ns = task_active_pid_ns(t);
      EXPECT_EQ(pid_ns_level(ns), level);
      EXPECT_EQ(task_pid_nr_ns(t, PIDTYPE_PID, ns), 4);
    });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tid, 601);
  }
}

// What others play through the mirror: records of other kinds, the block
// at the end of an exit record, tasks they made.
TEST(MirrorEvents, OtherKindsAndBlocksGoToTheirHandlersAsEventsOfTheTask) {
  const std::vector<uint8_t> payload = pattern(8, 5);
  std::vector<std::string> calls;
  zt::raw_record other = zt::syscall_record(16, TID, TID, -1, {}, 0);
  zt::raw_record refused = other;
  refused.h.ret = 1;  // the handler refuses this one
  const zt::raw_record after = zt::exit_record(TID, abi::NR_write, {1, U, 8}, 8);
  zt::raw_record with_block = zt::exit_record(TID, abi::NR_write, {1, U, 8}, 8)
                                  .region(U + 0x100, pattern(8, 6))
                                  .region(U + 0x200, pattern(8, 7));
  with_block.h.flags = ZK_RECF_PROC;
  with_block.tail = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::vector<zt::ring_record> got = consumer_reads([&] {
    live::mirror mir;
    const std::vector<uint8_t> o = other.bytes();
    EXPECT_EQ(mir.play(o.data(), o.size()), live::record_fault::bad_kind);  // no handler yet
    mir.set_handlers(
        [&](task_struct* t, sim::exact_memory& mem, const void* data, size_t len) {
          zk_record_header h;
          std::memcpy(&h, data, sizeof h);
          calls.push_back("other " + std::to_string(task_pid_nr(t)) + " " + std::to_string(len));
          if (h.ret) return false;
          // The handler's own event, with memory of its own.
          mem.add(U, payload.data(), 8, false);
          mem.seal();
          sim::set_syscall_regs(t, abi::NR_write, {1, U, 8});
          sim::syscall_exit(t, static_cast<int>(h.cpu), 8);
          return true;
        },
        [&](task_struct* t, sim::exact_memory& mem, const void* block, size_t len) {
          calls.push_back("block " + std::to_string(task_pid_nr(t)) + " " + std::to_string(len) + " " +
                          std::to_string(static_cast<const uint8_t*>(block)[15]));
          mem.add(U, payload.data(), 8, false);
        },
        {}, [] { return std::string("1 bad signal number"); });
    const std::vector<uint8_t> r = refused.bytes(), a = after.bytes(), b = with_block.bytes();
    EXPECT_EQ(mir.play(o.data(), o.size()), live::record_fault::none);
    // Nothing of the handler's event is left for the next.
    EXPECT_EQ(mir.play(a.data(), a.size()), live::record_fault::none);
    EXPECT_EQ(mir.play(r.data(), r.size()), live::record_fault::process_refused);
    EXPECT_EQ(mir.play(b.data(), b.size()), live::record_fault::none);
    EXPECT_EQ(mir.stats().played, 3u);
    EXPECT_EQ(mir.stats().by_fault[static_cast<size_t>(live::record_fault::bad_kind)], 1u);
    // The loss line names why the handler refused what it refused.
    EXPECT_EQ(mir.describe(),
              "mirror: 3 records played, 2 rejected (1 bad kind, 1 process record refused: 1 bad signal number)");
  });
  const std::vector<std::string> want = {"other 4242 144", "other 4242 144", "block 4242 16 16"};
  EXPECT_EQ(calls, want);
  ASSERT_EQ(got.size(), 3u);
  const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), 8);
  EXPECT_EQ(got[0].decode().params[1].as_bytes(), bytes);
  EXPECT_TRUE(got[1].decode().params[1].empty());
  EXPECT_EQ(got[2].decode().params[1].as_bytes(), bytes);
}

TEST(MirrorEvents, ATaskMadeByOthersIsAdoptedUntilItExits) {
  consumer_reads([&] {
    live::mirror mir;
    task_struct* child = sim::create_task(600, 600, "child");
    child->loginuid = 1234;
    mir.adopt(child);
    EXPECT_EQ(mir.find(600), child);
    const std::vector<uint8_t> b = zt::exit_record(600, abi::NR_write, {1, U, 8}, 8).region(U, pattern(8, 2)).bytes();
    EXPECT_EQ(mir.play(b.data(), b.size()), live::record_fault::none);
    EXPECT_EQ(mir.find(600), child);
    EXPECT_EQ(child->loginuid, 1234u);  // its process state stays
    EXPECT_EQ(mir.stats().tasks_replaced, 0u);
    sim::exit_task(child, CPU);
    EXPECT_EQ(mir.find(600), nullptr);
    EXPECT_EQ(mir.play(b.data(), b.size()), live::record_fault::none);
    ASSERT_NE(mir.find(600), nullptr);
    EXPECT_NE(mir.find(600), child);
    // The namespaces others make tasks in are the mirror's.
    EXPECT_EQ(mir.pid_namespace_of(0xf00, 2), mir.pid_namespace_of(0xf00, 2));
    EXPECT_EQ(mir.pid_namespace_of(0xf00, 0), nullptr);
  });
}

}  // namespace

// Each CPU remembers the tasks and the namespace its records named last; what
// another CPU changed since must not be played from there: a task it replaced
// (its thread id came back with other ids, then with the first ones again),
// and an inode number's namespace it made anew (seen at another level).
TEST(MirrorEvents, ACpuPlaysNothingAnotherCpuReplacedSinceItsLastRecord) {
  constexpr uint32_t T = 610, NESTED = 611;
  constexpr uint64_t INUM = 0xf0000999;
  const auto write_on = [](uint32_t cpu, uint32_t tid, uint32_t pid, std::string_view comm, unsigned level = 0) {
    zt::raw_record r = zt::syscall_record(ZK_REC_SYS_EXIT, tid, pid, abi::NR_write, {1, 0, 0}, 0, cpu, TS, comm);
    if (level) {
      r.h.pidns_inum = INUM;
      r.h.pidns_level = static_cast<uint16_t>(level);
      r.h.vtid = r.h.vpid = 1;
    }
    return r.bytes();
  };
  consumer_reads([&] {
    live::mirror mir;
    const std::vector<uint8_t> steps[] = {
        write_on(1, T, T, "first"),         write_on(2, T, 600, "first"),
        write_on(2, T, T, "first"),         write_on(1, T, T, "second"),
        write_on(1, NESTED, NESTED, "n", 1), write_on(2, NESTED, NESTED, "n", 2),
        write_on(1, NESTED, NESTED, "n", 1),
    };
    for (const std::vector<uint8_t>& b : steps) EXPECT_EQ(mir.play(b.data(), b.size()), live::record_fault::none);
    ASSERT_NE(mir.find(T), nullptr);
    EXPECT_EQ(mir.find(T)->comm, "second");
    EXPECT_EQ(mir.stats().tasks_replaced, 4u);  // twice each
    ASSERT_NE(mir.find(NESTED), nullptr);
    EXPECT_EQ(task_active_pid_ns(mir.find(NESTED)), mir.pid_namespace_of(INUM, 1));
  });
}
