// A capturing consumer for end-to-end tests: opens and maps every device as
// one task, steers capture through ioctl, and drains its rings the way user
// space does (head first, then the bytes, then tail), decoding each record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/platform.h"
#include "module/consumer.h"
#include "reader/decode.h"
#include "schema/uapi.h"
#include "tests/support/fixture.h"

namespace zt {

// One record read from a ring, with its bytes copied out.
struct ring_record {
  int cpu = -1;
  std::vector<uint8_t> bytes;
  uint16_t type = 0;
  int64_t tid = 0;
  uint64_t ts = 0;
  // Views into bytes; valid while this record lives unmoved.
  reader::decoded_event decode() const {
    reader::decoded_event ev;
    reader::decode_event(bytes.data(), bytes.size(), &ev);
    return ev;
  }
  int64_t param_int(uint32_t i) const { return decode().params[i].as_int(); }
  uint64_t param_uint(uint32_t i) const { return decode().params[i].as_uint(); }
};

// Reads every record between tail and head of one ring and moves tail past
// them. A record that does not decode is a test failure (and ends the drain).
inline std::vector<ring_record> drain_ring(int cpu, ring_info* info, const char* data, size_t size) {
  std::vector<ring_record> out;
  uint32_t tail = read_once(info->tail);
  const uint32_t head = smp_load_acquire(info->head);
  while (tail != head) {
    const size_t avail = head > tail ? head - tail : size - tail + head;
    reader::decoded_event ev;
    reader::decode_error err = reader::decode_event(data + tail, avail, &ev);
    if (!err.ok()) {
      ADD_FAILURE() << "CPU " << cpu << " record at " << tail << ": " << reader::describe(err);
      break;
    }
    ring_record r;
    r.cpu = cpu;
    r.bytes.assign(reinterpret_cast<const uint8_t*>(data + tail), reinterpret_cast<const uint8_t*>(data + tail) + ev.len);
    r.type = ev.type;
    r.tid = ev.tid;
    r.ts = ev.ts;
    out.push_back(std::move(r));
    tail = static_cast<uint32_t>((tail + ev.len) % size);
  }
  smp_store_release(info->tail, tail);
  return out;
}

class capture_user {
 public:
  // Opens and maps every online CPU's device as task pid on CPU cpu.
  capture_user(int pid, size_t bytes_dim, int cpu = 0) : u_(make_task(pid), cpu), size_(bytes_dim) {
    rings_.resize(static_cast<size_t>(nr_cpu_ids()));
    for (int c = 0; c < nr_cpu_ids(); ++c) {
      if (!cpu_online(c)) continue;
      if (u_.open(c) < 0) continue;
      ring& r = rings_[static_cast<size_t>(c)];
      EXPECT_EQ(u_.map_info(c, &r.info), 0);
      EXPECT_EQ(u_.map_data(c, size_, &r.data), 0);
    }
  }

  user& u() { return u_; }
  task_struct* task() const { return u_.task(); }
  int first_dev() const {
    for (size_t c = 0; c < rings_.size(); ++c)
      if (rings_[c].info) return static_cast<int>(c);
    return -1;
  }
  long ioctl(unsigned int cmd, unsigned long arg = 0) { return u_.ioctl(first_dev(), cmd, arg); }

  void enable_syscall(long nr) { EXPECT_EQ(ioctl(PPM_IOCTL_ENABLE_SYSCALL, static_cast<unsigned long>(nr)), 0); }
  void enable_all_syscalls() {
    for (long nr = 0; nr < 512; ++nr) enable_syscall(nr);
  }
  void enable_tp(uint32_t index) { EXPECT_EQ(ioctl(PPM_IOCTL_ENABLE_TP, index), 0); }
  void enable_all_tps() {
    for (uint32_t i = 0; i < 9; ++i) enable_tp(i);
  }

  ring_info* info(int cpu) { return rings_[static_cast<size_t>(cpu)].info; }

  // Every record now in the rings, CPU by CPU, in ring order.
  std::vector<ring_record> drain() {
    std::vector<ring_record> all;
    for (size_t c = 0; c < rings_.size(); ++c) {
      ring& r = rings_[c];
      if (!r.info) continue;
      auto got = drain_ring(static_cast<int>(c), r.info, r.data, size_);
      all.insert(all.end(), got.begin(), got.end());
    }
    return all;
  }
  std::vector<uint16_t> drain_types() {
    std::vector<uint16_t> types;
    for (auto& r : drain()) types.push_back(r.type);
    return types;
  }
  // n_evts summed over every ring: events that reached this consumer.
  uint64_t events_reached() {
    uint64_t n = 0;
    for (auto& r : rings_)
      if (r.info) n += read_once(r.info->n_evts);
    return n;
  }

 private:
  static task_struct* make_task(int pid) { return sim::create_task(pid, pid, "capture" + std::to_string(pid)); }
  struct ring {
    ring_info* info = nullptr;
    const char* data = nullptr;
  };
  user u_;
  size_t size_;
  std::vector<ring> rings_;
};

// The set-up of the end-to-end tests: the module with 1 MiB rings, and one
// consumer (task consumer_pid) capturing every system call and tracepoint.
inline constexpr size_t CAPTURE_RING = 1 << 20;

inline machine_options capture_options() {
  machine_options o;
  o.params = "g_buffer_bytes_dim=" + std::to_string(CAPTURE_RING);
  return o;
}

// That set-up for one scope: the machine ends clean after the consumer is gone.
struct capture_machine {
  explicit capture_machine(int consumer_pid = 900) : cap(consumer_pid, CAPTURE_RING) {
    cap.enable_all_syscalls();
    cap.enable_all_tps();
  }
  loaded_machine machine{capture_options()};
  capture_user cap;
};

// That set-up for each test of a fixture; a fixture that adds state of its
// own drops it in its TearDown, after cap, before this one's.
class capture_test : public module_test {
 protected:
  explicit capture_test(int consumer_pid = 500) : consumer_pid_(consumer_pid) {}
  machine_options options() override { return capture_options(); }
  void SetUp() override {
    module_test::SetUp();
    cap = std::make_unique<capture_user>(consumer_pid_, CAPTURE_RING);
    cap->enable_all_syscalls();
    cap->enable_all_tps();
  }
  void TearDown() override {
    cap.reset();
    module_test::TearDown();
  }
  std::unique_ptr<capture_user> cap;

 private:
  int consumer_pid_;
};

}  // namespace zt
