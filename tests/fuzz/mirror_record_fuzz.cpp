// Fuzzes the mirror with raw records: on a simulated machine with the module
// loaded and one consumer of every call, the input is a sequence of records,
// each a 16-bit length and that many bytes, played in turn through a mirror
// with its process feed (fork, exec, exit, switch and signal records, and the
// process block of an exit record). The first input byte picks the mode:
// even, the records are taken as they are; odd, each header is mended so that
// its checks pass (its size, kind, CPU, ids and namespace within small
// ranges) and the regions, descriptor facts and process facts behind it are
// what the input says (a block's size and ids mended too, its namespace ids
// left as they are), so the walk over them and the events they make are
// reached quickly. A read outside a record's bytes, a crash, a record
// the consumer cannot decode, a descriptor left held, any misuse of the
// kernel API or anything left after unload is a fault.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/sim/machine.h"
#include "kernel/sim/task.h"
#include "live/facts.h"
#include "live/facts_proc.h"
#include "live/mirror.h"
#include "live/process_feed.h"
#include "module/module.h"
#include "reader/consumer.h"
#include "scenario/consumer_port.h"
#include "schema/uapi.h"

namespace {

constexpr int CPUS = 2;
constexpr uint64_t RING = 65536;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "mirror_record_fuzz: %s\n", what);
  __builtin_trap();
}

// A process block at off (the rest of the record): its size, and ids among
// the header's few; its nested ids as the input gives them.
void mend_block(std::vector<uint8_t>& rec, size_t off) {
  if (rec.size() - off < sizeof(zk_proc_facts)) return;
  zk_proc_facts f;
  std::memcpy(&f, rec.data() + off, sizeof f);
  f.size = static_cast<uint32_t>(rec.size() - off);
  f.tid = 100 + f.tid % 8;
  f.pid = (f.pid & 1) ? f.tid : 100 + f.pid % 8;
  f.parent_tid %= 110;
  f.reaper_tid %= 110;
  f.old_tid %= 110;
  f.pidns_level %= 3;
  f.pidns_inum %= 4;
  f.child_pidns_level %= 3;
  f.child_pidns_inum %= 4;
  f.vtid %= 9;
  f.vpid %= 9;
  f.pgid %= 110;
  f.vpgid %= 110;
  std::memcpy(rec.data() + off, &f, sizeof f);
}

// Makes the header's own checks pass, keeping ids and namespaces few.
void mend(std::vector<uint8_t>& rec) {
  zk_record_header h;
  std::memcpy(&h, rec.data(), sizeof h);
  h.size = static_cast<uint32_t>(rec.size());
  constexpr uint16_t kinds[] = {ZK_REC_SYS_ENTER, ZK_REC_SYS_EXIT,  ZK_REC_PROC_FORK, ZK_REC_PROC_EXEC,
                                ZK_REC_PROC_EXIT, ZK_REC_SWITCH,    ZK_REC_SIGNAL,    ZK_REC_SYS_EXIT};
  h.kind = kinds[h.kind % 8];
  h.cpu %= CPUS;
  h.nr = static_cast<int32_t>(h.nr) % 512;
  h.tid = 100 + h.tid % 8;
  h.pid = (h.pid & 1) ? h.tid : 100 + h.pid % 8;
  h.ppid %= 110;
  h.pidns_level %= 3;
  h.pidns_inum %= 4;
  h.vtid = 1 + h.vtid % 8;
  h.vpid = 1 + h.vpid % 8;
  h.nregions %= 6;
  h.nfds %= 4;
  const bool process = h.kind != ZK_REC_SYS_ENTER && h.kind != ZK_REC_SYS_EXIT;
  if (process) {
    h.nr = -1;
    h.nregions = h.nfds = 0;
    h.flags = 0;
  }
  // A CPU's idle task leaving it, now and then.
  if (h.kind == ZK_REC_SWITCH && (h.flags & 0x100)) h.tid = h.pid = h.ppid = h.pidns_level = 0;
  std::memcpy(rec.data(), &h, sizeof h);
  if (h.kind == ZK_REC_PROC_FORK || h.kind == ZK_REC_PROC_EXEC) mend_block(rec, sizeof h);
}

void drain(reader::consumer& c) {
  reader::read_item it;
  size_t n = 0;
  while (c.next(&it)) {
    if (it.kind == reader::read_kind::bad_record) fault("a record the consumer cannot decode");
    if (++n > 8 * RING) fault("the rings never run dry");
  }
}

void run(const uint8_t* data, size_t size) {
  task_struct* consumer_task = sim::create_task(500, 500, "fuzz-consumer");
  sim::run_as as(consumer_task, 0);
  reader::consumer c(sim::consumer_port());
  if (c.open() != 0) fault("the consumer did not open");
  c.set_tracepoints((1u << KMOD_PROG_COUNT) - 1);
  std::bitset<512> all;
  all.set();
  c.set_syscalls(all);
  {
    live::mirror mir;
    live::process_feed feed(mir);
    const bool mended = size > 0 && (data[0] & 1);
    size_t off = size > 0 ? 1 : 0;
    while (size - off >= 2) {
      uint16_t len;
      std::memcpy(&len, data + off, 2);
      off += 2;
      len = static_cast<uint16_t>(std::min<size_t>(len, size - off));
      // Exactly the record's bytes on the heap, so a read past them is seen.
      std::vector<uint8_t> rec(data + off, data + off + len);
      off += len;
      if (mended) {
        if (rec.size() < sizeof(zk_record_header)) rec.resize(sizeof(zk_record_header));
        rec.resize(rec.size() & ~size_t{7});
        mend(rec);
      }
      std::unique_ptr<uint8_t[]> exact(new uint8_t[rec.size() + 1]);
      if (!rec.empty()) std::memcpy(exact.get(), rec.data(), rec.size());
      const live::record_fault f = mir.play(exact.get(), rec.size());
      if (mended && f == live::record_fault::short_record) fault("a mended header was refused as short");
      drain(c);
    }
    if (mir.descriptors_held() != 0) fault("descriptors still held after their events");
  }
  drain(c);
  c.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim::machine_config cfg;
  cfg.possible_cpus = CPUS;
  sim::machine m(cfg);
  if (sim::insmod(g_zerka_module, "g_buffer_bytes_dim=" + std::to_string(RING)) != 0) fault("the module did not load");
  run(data, size);
  if (sim::rmmod() != 0) fault("the module did not unload");
  for (const std::string& msg : sim::misuse()) std::fprintf(stderr, "misuse: %s\n", msg.c_str());
  if (!sim::misuse().empty()) fault("kernel API misuse");
  if (!(sim::outstanding() == sim::resources{})) {
    std::fprintf(stderr, "left behind: %s\n", sim::outstanding().describe().c_str());
    fault("resources left after unload");
  }
  return 0;
}
