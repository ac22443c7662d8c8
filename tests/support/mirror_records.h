// Raw records as the BPF programs write them (live/facts.h), built by hand for
// the mirror's tests: a header, regions of user memory and descriptor facts,
// laid out with the record's own padding. A test can then break any field.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "live/facts.h"

namespace zt {

struct raw_region {
  uint64_t addr = 0;
  std::vector<uint8_t> bytes;
  uint16_t flags = 0;  // ZK_REGF_
};

struct raw_record {
  zk_record_header h{};
  std::vector<raw_region> regions;
  std::vector<zk_fd_fact> fds;
  std::vector<uint8_t> tail;  // after the facts (a process block), padded to 8

  // The record's bytes; the header's size, region and fact counts follow
  // from the parts unless keep_header is set.
  std::vector<uint8_t> bytes(bool keep_header = false) const {
    std::vector<uint8_t> out(sizeof h);
    for (const raw_region& r : regions) {
      zk_region e{};
      e.addr = r.addr;
      e.len = static_cast<uint32_t>(r.bytes.size());
      e.flags = r.flags;
      append(out, &e, sizeof e);
      append(out, r.bytes.data(), r.bytes.size());
      out.resize((out.size() + 7) & ~size_t{7}, 0);
    }
    for (const zk_fd_fact& f : fds) append(out, &f, sizeof f);
    append(out, tail.data(), tail.size());
    out.resize((out.size() + 7) & ~size_t{7}, 0);
    zk_record_header hh = h;
    if (!keep_header) {
      hh.size = static_cast<uint32_t>(out.size());
      hh.nregions = static_cast<uint16_t>(regions.size());
      hh.nfds = static_cast<uint16_t>(fds.size());
    }
    std::memcpy(out.data(), &hh, sizeof hh);
    return out;
  }

  raw_record& region(uint64_t addr, std::vector<uint8_t> b, uint16_t flags = 0) {
    regions.push_back({addr, std::move(b), flags});
    return *this;
  }
  // A NUL-terminated string, its NUL counted.
  raw_record& string(uint64_t addr, std::string_view s) {
    std::vector<uint8_t> b(s.begin(), s.end());
    b.push_back(0);
    return region(addr, std::move(b), ZK_REGF_STRING);
  }
  raw_record& fd(const zk_fd_fact& f) {
    fds.push_back(f);
    return *this;
  }

 private:
  static void append(std::vector<uint8_t>& out, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
};

// The time records are made at unless a test says otherwise.
inline constexpr uint64_t RAW_TS = 1700000000123456789ull;

// A record of thread tid of process pid (parent ppid, initial namespace) on
// cpu at time ts, for call nr with args.
inline raw_record syscall_record(uint16_t kind, uint32_t tid, uint32_t pid, long nr,
                                 std::initializer_list<uint64_t> args, int64_t ret = 0, uint32_t cpu = 1,
                                 uint64_t ts = RAW_TS, std::string_view comm = "app") {
  raw_record r;
  r.h.kind = kind;
  r.h.cpu = cpu;
  r.h.ts_ns = ts;
  r.h.mono_ns = ts / 1000;
  r.h.tid = tid;
  r.h.pid = pid;
  r.h.ppid = 1;
  r.h.vtid = tid;
  r.h.vpid = pid;
  std::memcpy(r.h.comm, comm.data(), std::min(comm.size(), sizeof r.h.comm));
  r.h.nr = nr;
  size_t i = 0;
  for (uint64_t a : args) r.h.args[i++] = a;
  r.h.ret = ret;
  return r;
}
inline raw_record exit_record(uint32_t tid, long nr, std::initializer_list<uint64_t> args, int64_t ret,
                              uint32_t cpu = 1, uint64_t ts = RAW_TS) {
  return syscall_record(ZK_REC_SYS_EXIT, tid, tid, nr, args, ret, cpu, ts);
}
inline raw_record enter_record(uint32_t tid, long nr, std::initializer_list<uint64_t> args, uint32_t cpu = 1,
                               uint64_t ts = RAW_TS) {
  return syscall_record(ZK_REC_SYS_ENTER, tid, tid, nr, args, 0, cpu, ts);
}

// The facts of an open file (or pipe, or anything with a path).
inline zk_fd_fact file_fact(int32_t fd, std::string_view path, uint64_t ino, uint32_t dev, uint32_t i_mode,
                            uint64_t magic, uint16_t kind = ZK_FD_FILE) {
  zk_fd_fact f{};
  f.fd = fd;
  f.kind = kind;
  f.ino = ino;
  f.dev = dev;
  f.i_mode = i_mode;
  f.s_magic = magic;
  f.path_len = static_cast<uint16_t>(std::min<size_t>(path.size(), ZK_PATH_MAX));
  std::memcpy(f.path, path.data(), f.path_len);
  return f;
}

// The facts of a socket: its getname results as the host gave them.
inline zk_fd_fact socket_fact(int32_t fd, uint16_t family, std::vector<uint8_t> local, std::vector<uint8_t> peer) {
  zk_fd_fact f{};
  f.fd = fd;
  f.kind = ZK_FD_SOCKET;
  f.family = family;
  f.local_len = static_cast<uint16_t>(local.size());
  f.peer_len = static_cast<uint16_t>(peer.size());
  std::memcpy(f.local, local.data(), local.size());
  std::memcpy(f.peer, peer.data(), peer.size());
  return f;
}

}  // namespace zt
