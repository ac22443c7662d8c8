// Puts the records a consumer read from its rings, or a capture file written
// as they were read, in time order. Each ring is in time order, but a ring with
// nothing to read now can be given an earlier record later: a thread that
// moved to another CPU, a CPU whose records reached the rings late. So each
// record is held until the clock passes its timestamp by the window, and the
// held records are handed on in timestamp order (equal timestamps in the
// order they came). The clock is the caller's: the host's clock while
// capturing, so that nothing waits for a later record; the newest timestamp
// read when a file is read back.
//
// Each consumer's records are ordered on their own; between consumers the
// order they were read in stays (a consumer reads when it reads, as a
// scenario's do). A record that comes after a later-stamped one of its
// consumer was handed on is late: it goes out at the next release, out of
// order, and is counted.
//
//   reader::reorder r;
//   r.push(consumer, cpu, rec, len, ts);          // for every record read
//   r.release(now, [&](size_t c, int cpu, const decoded_event& ev) { ... });
//   r.release_all(fn);                            // at the end, and before a line about the run
#pragma once

#include <cstddef>
#include <cstddef>
#include <cstdint>
#include <queue>
#include <string>
#include <vector>

#include "reader/decode.h"

namespace reader {

class reorder {
 public:
  // Longer than the longest a BPF ring keeps a record unread (its reader
  // wakes at least every 50 ms).
  static constexpr uint64_t DEFAULT_WINDOW_NS = 200'000'000;

  explicit reorder(uint64_t window_ns = DEFAULT_WINDOW_NS) : window_(window_ns) {}

  // Holds a copy of a record that decoded, stamped ts.
  void push(size_t consumer, int cpu, const uint8_t* rec, uint32_t len, uint64_t ts) {
    if (consumer >= streams_.size()) streams_.resize(consumer + 1);
    stream& s = streams_[consumer];
    if (ts < s.handed) ++late_;
    if (ts > newest_) newest_ = ts;
    uint32_t slot;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      slot = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    slots_[slot].assign(rec, rec + len);
    const held_record r{ts, seq_++, consumer, cpu, slot};
    if (s.in_order.empty() || ts >= s.in_order.back().ts) {
      s.in_order.push_back(r);
    } else {
      s.heap.push(r);
    }
    ++held_;
  }

  // Hands fn(consumer, cpu, ev) every held record stamped at or before
  // now - window, in time order.
  template <class F>
  void release(uint64_t now, F&& fn) {
    release_upto(now >= window_ ? now - window_ : 0, fn);
  }
  template <class F>
  void release_all(F&& fn) {
    release_upto(UINT64_MAX, fn);
  }
  // As release and release_all, handing fn(consumer, cpu, rec, len) the
  // record's bytes undecoded (every record held decoded when pushed), for
  // a caller that only passes them on.
  template <class F>
  void release_bytes(uint64_t now, F&& fn) {
    release_upto<true>(now >= window_ ? now - window_ : 0, fn);
  }
  template <class F>
  void release_all_bytes(F&& fn) {
    release_upto<true>(UINT64_MAX, fn);
  }

  uint64_t window_ns() const { return window_; }
  size_t held() const { return held_; }
  // The newest timestamp pushed: the clock of a file read back.
  uint64_t newest() const { return newest_; }
  // Records that came after a later-stamped one had been handed on.
  uint64_t late() const { return late_; }

 private:
  // A held record: its place in the order and the slot its bytes are in.
  // Slots are reused, so that holding a record costs no allocation once
  // the window is full.
  struct held_record {
    uint64_t ts, seq;
    size_t consumer;
    int cpu;
    uint32_t slot;
  };
  struct later {
    bool operator()(const held_record& a, const held_record& b) const {
      return a.ts != b.ts ? a.ts > b.ts : a.seq > b.seq;
    }
  };
  using record_heap = std::priority_queue<held_record, std::vector<held_record>, later>;
  // A queue in one vector: what was taken is dropped from the front once
  // it is half the vector, so that a queue that never empties allocates
  // nothing once it has grown.
  struct fifo {
    std::vector<held_record> v;
    size_t head = 0;
    bool empty() const { return head == v.size(); }
    const held_record& front() const { return v[head]; }
    const held_record& back() const { return v.back(); }
    void push_back(const held_record& r) {
      if (head >= 1024 && head >= v.size() / 2) {
        v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
      }
      v.push_back(r);
    }
    void pop_front() {
      if (++head == v.size()) {
        v.clear();
        head = 0;
      }
    }
  };
  // Records that came in time order wait in a queue; only those that came
  // before a later-stamped one of their consumer go through the heap.
  struct stream {
    fifo in_order;
    record_heap heap;
    uint64_t handed = 0;  // the newest timestamp handed on
    // The oldest held record (by time, then arrival), or null.
    const held_record* oldest() const {
      const held_record* q = in_order.empty() ? nullptr : &in_order.front();
      const held_record* h = heap.empty() ? nullptr : &heap.top();
      if (!q || !h) return q ? q : h;
      return later{}(*q, *h) ? h : q;
    }
    void pop(const held_record* r) {
      if (!in_order.empty() && r == &in_order.front())
        in_order.pop_front();
      else
        heap.pop();
    }
  };
  template <bool BYTES = false, class F>
  void release_upto(uint64_t upto, F& fn) {
    while (held_) {
      // Of the consumers' oldest records that are due, the one read first.
      stream* next = nullptr;
      const held_record* best = nullptr;
      for (stream& s : streams_) {
        const held_record* o = s.oldest();
        if (o && o->ts <= upto && (!best || o->seq < best->seq)) {
          next = &s;
          best = o;
        }
      }
      if (!next) return;
      const held_record r = *best;
      std::vector<uint8_t>& bytes = slots_[r.slot];
      if constexpr (BYTES) {
        fn(r.consumer, r.cpu, bytes.data(), static_cast<uint32_t>(bytes.size()));
      } else {
        decoded_event ev;
        if (decode_event(bytes.data(), bytes.size(), &ev).ok()) fn(r.consumer, r.cpu, ev);
      }
      if (r.ts > next->handed) next->handed = r.ts;
      next->pop(best);
      --held_;
      // Free slots past what is held (and a margin) give their bytes back:
      // what a burst took is not kept once it is over.
      if (free_.size() > 2 * held_ + KEEP_FREE) std::vector<uint8_t>().swap(bytes);
      free_.push_back(r.slot);
    }
  }
  static constexpr size_t KEEP_FREE = 65536;

  uint64_t window_;
  uint64_t seq_ = 0;
  uint64_t newest_ = 0;
  uint64_t late_ = 0;
  size_t held_ = 0;
  std::vector<stream> streams_;  // one per consumer
  std::vector<std::vector<uint8_t>> slots_;
  std::vector<uint32_t> free_;   // slots not holding a record
};

// What a reader says on standard error of its late records: "3 records came
// after their reorder window (200 ms) had closed and are out of time order".
inline std::string late_line(uint64_t late, uint64_t window_ns) {
  const bool one = late == 1;
  return std::to_string(late) + (one ? " record came after its" : " records came after their") + " reorder window (" +
         std::to_string(window_ns / 1'000'000) + " ms) had closed and " + (one ? "is" : "are") + " out of time order";
}

}  // namespace reader
