// Reading one BPF ring buffer in place: the records the kernel committed,
// from the consumer position to the producer's. Each record's length word is
// the kernel's, in memory the programs and the kernel share; a length no
// record of this ring can have is refused and counted here, where it is read,
// before any byte past it is looked at.
#pragma once

#include <linux/bpf.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "live/facts.h"

namespace live {

struct ring_view {
  uint64_t* cons_pos;        // the consumer page's position
  const uint64_t* prod_pos;  // the producer page's
  const uint8_t* data;       // the data area, mapped twice in a row
  uint64_t bytes;            // its size, a power of two
};

struct ring_tally {
  uint64_t records = 0;  // handed to fn
  uint64_t bad = 0;      // refused: a length past the ring or the producer, or a header longer than its record
  uint64_t skipped_bytes = 0;  // what a bad length word made unreadable (up to the producer)
};

// Hands every committed record to fn, in order, telling the consumer
// position once per batch and every release_every bytes of a long one.
// A record whose length word cannot be one (longer than the ring, or running
// past the producer) leaves no way to find the next one: the reader moves to
// the producer position and counts what it gave up. A record whose header
// says it is longer than the ring's length word is refused alone.
template <class F>
void drain_ring(const ring_view& v, uint64_t release_every, ring_tally* t, F&& fn) {
  const uint64_t mask = v.bytes - 1;
  uint64_t cons = __atomic_load_n(v.cons_pos, __ATOMIC_RELAXED), told = cons;
  for (;;) {
    const uint64_t prod = __atomic_load_n(v.prod_pos, __ATOMIC_ACQUIRE);
    if (cons >= prod) break;
    bool busy = false;
    while (cons < prod) {
      const auto* hdr = reinterpret_cast<const uint32_t*>(v.data + (cons & mask));
      const uint32_t word = __atomic_load_n(hdr, __ATOMIC_ACQUIRE);
      if (word & BPF_RINGBUF_BUSY_BIT) {  // reserved, not written yet
        busy = true;
        break;
      }
      const uint32_t len = word & ~(BPF_RINGBUF_BUSY_BIT | BPF_RINGBUF_DISCARD_BIT);
      const uint64_t step = (uint64_t{len} + BPF_RINGBUF_HDR_SZ + 7) & ~uint64_t{7};
      if (step > v.bytes || step > prod - cons) {
        ++t->bad;
        t->skipped_bytes += prod - cons;
        cons = prod;
        break;
      }
      if (!(word & BPF_RINGBUF_DISCARD_BIT)) {
        const auto* rec = reinterpret_cast<const std::byte*>(hdr) + BPF_RINGBUF_HDR_SZ;
        uint32_t size = 0;
        if (len >= sizeof size) std::memcpy(&size, rec + offsetof(zk_record_header, size), sizeof size);
        if (len < sizeof(zk_record_header) || size > len) {
          ++t->bad;
        } else {
          ++t->records;
          fn(std::span<const std::byte>(rec, len));
        }
      }
      cons += step;
      if (cons - told >= release_every) {
        __atomic_store_n(v.cons_pos, cons, __ATOMIC_RELEASE);
        told = cons;
      }
    }
    if (busy) break;
  }
  if (cons != told) __atomic_store_n(v.cons_pos, cons, __ATOMIC_RELEASE);
}

}  // namespace live
