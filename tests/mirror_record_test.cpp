// The mirror's checks of a raw record: every size, count, length and offset
// that does not fit the bytes handed over is refused with its fault, counted,
// and nothing of the record is played (no task, no event). The record is
// handed over in a buffer of exactly its length, so a check that lets a read
// run past it is a sanitizer report too.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kernel/sim/mirrored_memory.h"
#include "live/facts_proc.h"
#include "live/mirror.h"
#include "tests/support/capture_user.h"
#include "tests/support/mirror_records.h"

namespace {

constexpr uint64_t U = 0x7f0000000000ull;

// A sound exit record of a write with a region and a descriptor.
zt::raw_record sound() {
  // The call's second argument and the region share the address U, and its length, the region and
  // the result are all 8 bytes, so each case breaks a record that otherwise agrees with itself.
  return zt::exit_record(77, abi::NR_write, {1, U, 8}, 8)
      .region(U, {1, 2, 3, 4, 5, 6, 7, 8})
      .fd(zt::file_fact(1, "/tmp/x", 12, MKDEV(8, 1), abi::S_IFREG_ | 0644, 0xef53));
}

// Edits the header of serialized bytes in place.
void edit_header(std::vector<uint8_t>& b, const std::function<void(zk_record_header&)>& fn) {
  zk_record_header h;
  std::memcpy(&h, b.data(), sizeof h);
  fn(h);
  std::memcpy(b.data(), &h, sizeof h);
}
std::vector<uint8_t> with_header(zt::raw_record r, const std::function<void(zk_record_header&)>& fn) {
  std::vector<uint8_t> b = r.bytes();
  edit_header(b, fn);
  return b;
}
std::vector<uint8_t> with_fact(const std::function<void(zt::raw_fact&)>& fn) {
  zt::raw_record r = sound();
  fn(r.fds[0]);
  return r.bytes();
}
// The same with a UNIX socket's facts (a bound name, a peer) before the file's.
std::vector<uint8_t> with_socket(const std::function<void(zt::raw_fact&)>& fn) {
  zt::raw_record r = sound();
  r.fds.insert(r.fds.begin(), zt::socket_fact(3, 1, {1, 0, 'a', 0}, {1, 0}));
  fn(r.fds[0]);
  return r.bytes();
}
std::vector<uint8_t> with_header_field(const std::function<void(zk_record_header&)>& fn) {
  zt::raw_record r = sound();
  fn(r.h);
  return r.bytes();
}

struct bad_case {
  const char* name;
  std::function<std::vector<uint8_t>()> bytes;
  live::record_fault fault;
};

const bad_case k_bad[] = {
    {"fewer bytes than a header", [] { std::vector<uint8_t> b = sound().bytes(); b.resize(40); return b; },
     live::record_fault::short_record},
    {"nothing at all", [] { return std::vector<uint8_t>{}; }, live::record_fault::short_record},
    {"a size past the bytes",
     [] { return with_header(sound(), [](zk_record_header& h) { h.size += 8; }); }, live::record_fault::bad_size},
    {"a size below a header", [] { return with_header(sound(), [](zk_record_header& h) { h.size = 16; }); },
     live::record_fault::bad_size},
    {"a size not a multiple of 8",
     [] { return with_header(sound(), [](zk_record_header& h) { h.size -= 4; }); }, live::record_fault::bad_size},
    {"a kind of neither", [] { return with_header_field([](zk_record_header& h) { h.kind = 3; }); },
     live::record_fault::bad_kind},
    {"a CPU the machine lacks", [] { return with_header_field([](zk_record_header& h) { h.cpu = 4; }); },
     live::record_fault::bad_cpu},
    {"a number past 32 bits", [] { return with_header_field([](zk_record_header& h) { h.nr = 1ll << 40; }); },
     live::record_fault::bad_number},
    {"thread id 0", [] { return with_header_field([](zk_record_header& h) { h.tid = 0; }); },
     live::record_fault::zero_id},
    {"process id 0", [] { return with_header_field([](zk_record_header& h) { h.pid = 0; }); },
     live::record_fault::zero_id},
    {"a process id past the id range",
     [] { return with_header_field([](zk_record_header& h) { h.pid = 0x80000000u; }); },
     live::record_fault::id_past_range},
    {"a thread id past the host's range",
     [] { return with_header_field([](zk_record_header& h) { h.tid = 1u << 22; }); },
     live::record_fault::id_past_range},
    {"a parent id past the host's range",
     [] { return with_header_field([](zk_record_header& h) { h.ppid = 1u << 22; }); },
     live::record_fault::id_past_range},
    {"the idle task's id in a system call",
     [] {
       return with_header_field([](zk_record_header& h) {
         h.tid = h.pid = h.ppid = 0;
       });
     },
     live::record_fault::zero_id},
    {"no id in a nested namespace",
     [] {
       return with_header_field([](zk_record_header& h) {
         h.pidns_level = 1;
         h.vtid = 0;
       });
     },
     live::record_fault::no_nested_id},
    {"a namespace nested too deep",
     [] { return with_header_field([](zk_record_header& h) { h.pidns_level = 33; }); },
     live::record_fault::pidns_too_deep},
    {"a region counted but absent",
     [] {
       zt::raw_record r = sound();
       r.fds.clear();
       return with_header(r, [](zk_record_header& h) {
         h.nregions = 2;
         h.nfds = 0;
       });
     },
     live::record_fault::region_past_end},
    {"a region longer than the bytes left",
     [] {
       std::vector<uint8_t> b = sound().bytes();
       const uint32_t len = 4096;
       std::memcpy(b.data() + sizeof(zk_record_header) + offsetof(zk_region, len), &len, sizeof len);
       return b;
     },
     live::record_fault::region_past_end},
    {"a region past the end of the address space",
     [] {
       zt::raw_record r = sound();
       r.regions[0].addr = UINT64_MAX - 3;
       return r.bytes();
     },
     live::record_fault::region_wraps},
    {"a descriptor counted but absent",
     [] { return with_header(sound(), [](zk_record_header& h) { h.nfds = 2; }); }, live::record_fault::fact_past_end},
    {"a negative descriptor", [] { return with_fact([](zt::raw_fact& f) { f.f.fd = -1; }); }, live::record_fault::bad_fd},
    {"a descriptor past the table limit",
     [] { return with_fact([](zt::raw_fact& f) { f.f.fd = live::MAX_MIRRORED_FD + 1; }); }, live::record_fault::bad_fd},
    {"an unknown descriptor kind", [] { return with_fact([](zt::raw_fact& f) { f.f.kind = 9; }); },
     live::record_fault::bad_fd_kind},
    {"a path longer than its field",
     [] { return with_fact([](zt::raw_fact& f) { f.f.path_len = ZK_PATH_MAX + 1; }); }, live::record_fault::bad_path_len},
    {"a path on a pipe",
     [] { return with_fact([](zt::raw_fact& f) { f.f.kind = ZK_FD_PIPE; }); }, live::record_fault::bad_path_len},
    {"a path on a socket",
     [] { return with_socket([](zt::raw_fact& f) { f.f.path_len = 8; }); }, live::record_fault::bad_path_len},
    {"a descriptor's size past the record",
     [] { return with_fact([](zt::raw_fact& f) { f.size_change = 8; }); }, live::record_fault::fact_past_end},
    {"a descriptor's size short of its path",
     [] { return with_fact([](zt::raw_fact& f) { f.size_change = -8; }); }, live::record_fault::bad_fact_size},
    {"a descriptor's size of 0",
     [] { return with_socket([](zt::raw_fact& f) {
         f.size_change = -static_cast<int>(sizeof f.f + sizeof f.sock + 16);
       }); },
     live::record_fault::bad_fact_size},
    {"a descriptor's size not a multiple of 8",
     [] { return with_socket([](zt::raw_fact& f) { f.size_change = -4; }); }, live::record_fault::bad_fact_size},
    {"a socket's size short of its facts",
     [] {
       return with_socket([](zt::raw_fact& f) {
         f.sock.local_len = f.sock.peer_len = 0;
         f.size_change = -8;
       });
     },
     live::record_fault::bad_fact_size},
    {"a socket's size short of its names",
     [] { return with_socket([](zt::raw_fact& f) { f.size_change = -8; }); }, live::record_fault::bad_fact_size},
    {"a socket's size past its names",
     [] { return with_socket([](zt::raw_fact& f) { f.size_change = 8; }); }, live::record_fault::bad_fact_size},
    {"a local address longer than its field",
     [] { return with_socket([](zt::raw_fact& f) { f.sock.local_len = ZK_SOCKADDR_MAX + 1; }); },
     live::record_fault::bad_name_len},
    {"memory figures said but absent",
     [] {
       zt::raw_record r = sound();
       r.h.flags |= ZK_RECF_FIGURES;
       return r.bytes();
     },
     live::record_fault::bad_figures},
    {"a peer address longer than its field",
     [] { return with_socket([](zt::raw_fact& f) { f.sock.peer_len = ZK_SOCKADDR_MAX + 1; }); },
     live::record_fault::bad_name_len},
};

class MirrorRecords : public zt::capture_test {
 protected:
  MirrorRecords() : zt::capture_test(900) {}
};

TEST_F(MirrorRecords, ABadRecordIsRefusedCountedAndNotPlayed) {
  live::mirror mir;
  uint64_t refused = 0;
  for (const bad_case& c : k_bad) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> b = c.bytes();
    // Exactly the bytes, on the heap: a read past them is a sanitizer report.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size() + (b.empty() ? 1 : 0)]);
    if (!b.empty()) std::memcpy(exact.get(), b.data(), b.size());
    const live::record_fault got = mir.play(exact.get(), b.size());
    EXPECT_EQ(got, c.fault) << live::fault_name(got);
    ++refused;
    const live::mirror_stats st = mir.stats();
    EXPECT_EQ(st.rejected, refused);
    EXPECT_GE(st.by_fault[static_cast<size_t>(c.fault)], 1u);
    EXPECT_EQ(st.played, 0u);
    EXPECT_EQ(mir.tasks(), 0u);
    EXPECT_TRUE(cap->drain().empty());
  }
  // The sound record plays, and the counts say what was refused.
  const std::vector<uint8_t> good = sound().bytes();
  EXPECT_EQ(mir.play(good.data(), good.size()), live::record_fault::none);
  EXPECT_EQ(cap->drain().size(), 1u);
  EXPECT_NE(mir.describe().find("1 records played, " + std::to_string(refused) + " rejected (2 short record, "),
            std::string::npos)
      << mir.describe();
}

TEST_F(MirrorRecords, BytesTheRingHandedOverPastTheRecordAreNotPartOfIt) {
  live::mirror mir;
  std::vector<uint8_t> b = sound().bytes();
  b.resize(b.size() + 64, 0xee);
  EXPECT_EQ(mir.play(b.data(), b.size()), live::record_fault::none);
  EXPECT_EQ(cap->drain().size(), 1u);
}

// The mirrored task's memory: ranges laid over each other in the order they
// came, read byte by byte.
TEST(MirrorMemory, ReadsStopWhereTheCapturedBytesStop) {
  const uint8_t a[8] = {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'};
  const uint8_t b[4] = {'b', 'b', 'b', 'b'};
  const uint8_t c[4] = {'c', 'c', 'c', 'c'};
  struct read_case {
    const char* name;
    uint64_t addr;
    size_t n;
    std::string want;  // the bytes read
  };
  sim::exact_memory m;
  // [100, 108) a, then b over [104, 108), then c right after at [108, 112)
  // (continues), and [200, 204) c ending in a fault with [204, 208) a after.
  ASSERT_TRUE(m.add(100, a, 8, false));
  // This must come after the range at 100, because the later range wins where they overlap: 104 to
  // 107 read as b.
  ASSERT_TRUE(m.add(104, b, 4, false));
  ASSERT_TRUE(m.add(108, c, 4, false));
  // The last argument marks a range that ended in a fault. A read must stop at 204 even though the
  // next range starts right there.
  ASSERT_TRUE(m.add(200, c, 4, true));
  ASSERT_TRUE(m.add(204, a, 4, false));
  // Four bytes from 2^64 - 2 would wrap to 2, so the range is refused.
  ASSERT_FALSE(m.add(UINT64_MAX - 1, a, 4, false));
  m.seal();
  // Reading 6 bytes at 102 takes a from 102 and 103, then b from 104 to 107. Reading 4 at 99 gives
  // nothing, since a read never skips a missing first byte to reach 100.
  const read_case cases[] = {
      {"inside one range", 101, 3, "aaa"},
      {"across an overlaid range: the newer bytes", 102, 6, "aabbbb"},
      {"across adjacent ranges", 106, 6, "bbcccc"},
      {"past the last byte", 110, 8, "cc"},
      {"before the first byte", 99, 4, ""},
      {"past a range that ended in a fault", 202, 4, "cc"},
      {"after the faulting range", 204, 4, "aaaa"},
      {"nothing", 150, 1, ""},
  };
  for (const read_case& rc : cases) {
    SCOPED_TRACE(rc.name);
    char buf[16] = {};
    // copy_out returns the number of bytes it did not copy: 8 asked at 110 finds only 110 and 111,
    // leaving 6, so the string compared is 8 - 6 = 2 long.
    const size_t left = m.copy_out(buf, rc.addr, rc.n);
    EXPECT_EQ(std::string(buf, rc.n - left), rc.want);
  }
  m.clear();
  char buf[4];
  // Address 100 was readable before clear(), so all 4 bytes left uncopied shows that the ranges
  // are gone.
  EXPECT_EQ(m.copy_out(buf, 100, 4), 4u);
}

}  // namespace
