// Raw records as the BPF programs write them (live/facts.h), built by hand for
// the mirror's tests: a header, regions of user memory and descriptor facts,
// laid out with the record's own padding. A test can then break any field.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "live/facts.h"

namespace zt {

struct raw_region {
  uint64_t addr = 0;
  std::vector<uint8_t> bytes;
  uint16_t flags = 0;  // ZK_REGF_
};

// A descriptor's facts: the fixed part, and what its kind adds (a file's
// path, a socket's facts and names). The bytes written follow the lengths
// in `f` and `sock` (a part shorter than its length is padded with zeros),
// and the size they make, moved by size_change, is the fact's size.
struct raw_fact {
  zk_fd_fact f{};
  std::string path;
  zk_sock_fact sock{};
  std::vector<uint8_t> local, peer;
  int size_change = 0;

  void append_to(std::vector<uint8_t>& out) const {
    const size_t at = out.size();
    zk_fd_fact ff = f;
    std::vector<uint8_t> tail;
    if (f.kind == ZK_FD_SOCKET) {
      add(tail, &sock, sizeof sock, sizeof sock);
      add(tail, local.data(), std::min<size_t>(local.size(), sock.local_len), sock.local_len);
      add(tail, peer.data(), std::min<size_t>(peer.size(), sock.peer_len), sock.peer_len);
    } else {
      add(tail, path.data(), std::min<size_t>(path.size(), f.path_len), f.path_len);
    }
    ff.size = static_cast<uint16_t>(static_cast<int>(sizeof ff + tail.size()) + size_change);
    out.resize(at + sizeof ff);
    std::memcpy(out.data() + at, &ff, sizeof ff);
    out.insert(out.end(), tail.begin(), tail.end());
  }

 private:
  // n bytes of p, zeros up to len, then zeros up to a multiple of 8.
  static void add(std::vector<uint8_t>& out, const void* p, size_t n, size_t len) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
    out.resize(out.size() + (len - n), 0);
    out.resize((out.size() + 7) & ~size_t{7}, 0);
  }
};

struct raw_record {
  zk_record_header h{};
  std::vector<raw_region> regions;
  std::vector<raw_fact> fds;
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
    for (const raw_fact& f : fds) f.append_to(out);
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
  raw_record& fd(const raw_fact& f) {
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
inline raw_fact file_fact(int32_t fd, std::string_view path, uint64_t ino, uint32_t dev, uint32_t i_mode,
                          uint64_t magic, uint16_t kind = ZK_FD_FILE) {
  raw_fact r;
  r.f.fd = fd;
  r.f.kind = kind;
  r.f.ino = ino;
  r.f.dev = dev;
  r.f.i_mode = i_mode;
  r.f.s_magic = magic;
  r.path = std::string(path.substr(0, ZK_PATH_MAX));
  r.f.path_len = static_cast<uint16_t>(r.path.size());
  return r;
}

// The facts of a socket: its getname results as the host gave them.
inline raw_fact socket_fact(int32_t fd, uint16_t family, std::vector<uint8_t> local, std::vector<uint8_t> peer) {
  raw_fact r;
  r.f.fd = fd;
  r.f.kind = ZK_FD_SOCKET;
  r.sock.family = family;
  r.sock.local_len = static_cast<uint16_t>(local.size());
  r.sock.peer_len = static_cast<uint16_t>(peer.size());
  r.local = std::move(local);
  r.peer = std::move(peer);
  return r;
}

}  // namespace zt
