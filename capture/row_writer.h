// Row writers: the form every filler writes its parameters in.
//
// A row_writer<Code> knows the row of event Code at compile time: the count,
// type and width of every parameter are constants, so a number is one store
// of its width and one store of its length, with no table look-up. The write
// position (data offset and room left) lives in the writer, which is a value
// the compiler keeps in registers; nothing goes back to filler_args until
// done(). Each write returns the writer of the next parameter, so the index
// is part of the type:
//
//   int f_sys_read_x(filler_args* args) {
//     const int64_t res = regs_return_value(args->sc_regs);
//     auto w1 = row_writer<EVT_READ_X>(args).num(res);          // parameter 0
//     auto w2 = res > 0 ? w1.user_bytes(buf, res) : w1.empty(); // parameter 1
//     return w2.num(fd).num(size).done();                       // 2, 3, finished
//   }
//
// - num(v) writes a fixed-width parameter (integers, errno, fd, pid, flags,
//   uid/gid, mode, times: anything of width 1, 2, 4 or 8); the low bytes of v,
//   little-endian. Calling it on any other type does not compile.
// - empty() writes a parameter of length 0; it needs no room.
// - str(p) a kernel string (null: empty), bytes(p, n) a kernel byte buffer,
//   user_bytes(addr, n) a user byte buffer (what the snapshot length and the
//   room let through, its head first, as the serializer does).
// - value(v, len, from_user, dyn_idx) writes the parameter through the
//   serializer's val_to_ring, for every case without a call of its own
//   (user strings, socket addresses, dynamic parameters...).
// - call<K>(fn) hands the filler_args to a serializer helper that writes the
//   next K parameters itself (parse_readv_writev_bufs, timespec_parse...).
// - done() finishes the row: it does not compile unless every parameter was
//   written, and returns FILL_OK or the first failure.
//
// Every rule of the serializer holds as with val_to_ring: the same room tests
// and FILL_NO_ROOM, the empty parameter, the snapshot length, user faults as
// empty parameters, the 65000-byte cap. A write after a failure writes
// nothing: the failure sticks and done() (or result()) returns it, so a filler
// may test `if (!w) return w.result();` where it must stop early (before a
// log line, a reference or a user read it should not make). On failure the
// filler_args are left as they were before the failing write.
//
// Writing one parameter more than the row has does not compile. When the
// remaining parameters of the row are all numbers, the first of them tests
// the room for all of them at once and the others write without a test.
#pragma once

#include <cstdint>
#include <cstring>

#include "capture/serializer.h"
#include "capture/snaplen.h"
#include "kernel/target.h"
#include "kernel/usermem.h"
#include "schema/event_table.h"

// The writers are the event path: always inlined, so the state of a row stays
// in registers from its first parameter to done().
#define ZERKA_ROW_INLINE __attribute__((always_inline))

ZERKA_TARGET_BEGIN

namespace row_detail {

template <uint32_t Code>
inline constexpr const event_desc& row_of = g_event_info_data[Code];

constexpr uint32_t width_of(uint32_t type) {
  return type < serializer_detail::WIDTH_TABLE_SIZE ? serializer_detail::k_width[type] : 0;
}

// Bytes of parameters I .. nparams - 1 when all of them are numbers, else 0.
template <uint32_t Code>
constexpr uint32_t fixed_tail_bytes(uint32_t i) {
  const event_desc& e = row_of<Code>;
  uint32_t sum = 0;
  for (; i < e.nparams; ++i) {
    const uint32_t w = width_of(e.params[i].type);
    if (w == 0) return 0;
    sum += w;
  }
  return sum;
}

// The state that moves from one parameter's writer to the next.
struct row_state {
  filler_args* a;
  uint8_t* lens;       // the record's length table
  uint32_t off;        // offset of the next parameter's bytes from lens
  uint32_t left;       // room left for parameter bytes
  int err;             // first failure, FILL_OK while none
  bool reserved;       // the room of every remaining number was tested
  int32_t skew;        // parameters a helper wrote beyond (or short of) what it promised
};

ZERKA_ROW_INLINE inline void put_len(uint8_t* lens, uint32_t idx, uint32_t len) {
  const uint16_t v = static_cast<uint16_t>(len);
  std::memcpy(lens + 2 * idx, &v, 2);
}

// The user copy every probe read makes: range check, fault-disabled copy.
// The range check comes first, so no address outside user memory is ever
// dereferenced, and the address is masked against speculation past it.
ZERKA_ROW_INLINE inline size_t copy_user(void* dst, uint64_t src, size_t n) {
  size_t left = n;
  pagefault_disable();
  if (access_ok(src, n) && check_object_size(dst, n, false))
    left = arch_copy_from_user(dst, uaccess_mask_ptr(src), n);
  pagefault_enable();
  return left;
}

// A user byte buffer (addr and n non-zero) into dst with room bytes: its
// length on the ring, or -1 when not even its head fits. Never more than the
// snapshot length (when the filler set apply_snaplen) and the room let
// through. With the consumer's fixed length the head copied first is at most
// that long too; the dynamic length decides from the head of up to 16 bytes,
// so that head is read whole and then cut to what was decided. An unreadable
// part gives 0.
ZERKA_ROW_INLINE inline int64_t user_bytes(filler_args* a, uint8_t* dst, uint32_t room, uint64_t addr, uint32_t n) {
  uint32_t len = n;
  uint32_t head = n < 16 ? n : 16;
  bool decided = !a->apply_snaplen;
  if (!decided && !a->rec_consumer->do_dynamic_snaplen.load(std::memory_order_relaxed)) {
    const uint32_t snap = a->rec_consumer->snaplen.load(std::memory_order_relaxed);
    if (snap < len) len = snap;
    if (len < head) head = len;
    decided = true;
  }
  if (head >= room) return -1;
  if (head && copy_user(dst, addr, head) != 0) return 0;
  if (!decided) {
    const uint32_t snap = compute_snaplen(a, dst, head);
    if (snap < len) len = snap;
  }
  if (len >= room) len = room;
  if (len > head && copy_user(dst + head, addr + head, len - head) != 0) return 0;
  return len;
}

// The kernel's strscpy of src into room bytes: its length on the ring, the
// NUL included; a string cut at the room takes all of it (0 bytes of room
// take nothing).
uint32_t kernel_string(uint8_t* dst, const char* src, uint32_t room);

// Leaves the filler_args as they were before the failing write of parameter
// idx; returns err. Takes values: the state stays in registers.
ZERKA_ROW_INLINE inline int fail(filler_args* a, uint32_t idx, uint32_t off, uint32_t left, int err) {
  a->curarg = idx;
  a->data_off = off;
  a->data_left = left;
  return err;
}

}  // namespace row_detail

template <uint32_t Code, uint32_t I = 0>
class row_writer {
 public:
  static constexpr uint32_t code = Code;
  static constexpr const event_desc& row = row_detail::row_of<Code>;
  static constexpr uint32_t nparams = row.nparams;
  static constexpr uint32_t index = I;
  // Type of parameter I (of parameter 0 once the row is written).
  static constexpr uint32_t type = row.params[I < nparams ? I : 0].type;

  // The writer of parameter 0, over the record the recorder prepared.
  ZERKA_ROW_INLINE explicit row_writer(filler_args* a)
    requires(I == 0)
      : s_{a, a->rec_lens, a->data_off, a->data_left, FILL_OK, false, 0} {}
  ZERKA_ROW_INLINE explicit row_writer(const row_detail::row_state& s) : s_(s) {}

  using next_t = row_writer<Code, I + 1>;

  // No failure so far.
  ZERKA_ROW_INLINE explicit operator bool() const { return s_.err == FILL_OK; }
  ZERKA_ROW_INLINE int result() const { return s_.err; }

  // A fixed-width parameter: the low bytes of v.
  ZERKA_ROW_INLINE next_t num(uint64_t v) const {
    static_assert(I < nparams, "the row has no parameter left to write");
    constexpr uint32_t w = row_detail::width_of(type);
    static_assert(w != 0, "num() writes fixed-width parameters only");
    constexpr uint32_t tail = row_detail::fixed_tail_bytes<Code>(I);
    row_detail::row_state s = s_;
    if (s.err) return next_t(s);
    if (!s.reserved) {
      if (tail != 0) {
        if (s.left < tail) return failed(s, FILL_NO_ROOM);
        s.reserved = true;
      } else if (s.left < w) {
        return failed(s, FILL_NO_ROOM);
      }
    }
    uint8_t* dst = s.lens + s.off;
    if constexpr (w == 8) {
      std::memcpy(dst, &v, 8);
    } else if constexpr (w == 4) {
      const uint32_t x = static_cast<uint32_t>(v);
      std::memcpy(dst, &x, 4);
    } else if constexpr (w == 2) {
      const uint16_t x = static_cast<uint16_t>(v);
      std::memcpy(dst, &x, 2);
    } else {
      *dst = static_cast<uint8_t>(v);
    }
    row_detail::put_len(s.lens, I, w);
    s.off += w;
    s.left -= w;
    return next_t(s);
  }

  // A parameter of length 0.
  ZERKA_ROW_INLINE next_t empty() const {
    static_assert(I < nparams, "the row has no parameter left to write");
    row_detail::row_state s = s_;
    if (s.err) return next_t(s);
    row_detail::put_len(s.lens, I, 0);
    return next_t(s);
  }

  // A NUL-terminated kernel string; null writes an empty parameter.
  ZERKA_ROW_INLINE next_t str(const char* p) const {
    static_assert(I < nparams, "the row has no parameter left to write");
    static_assert(type == PARAM_STRING || type == PARAM_PATH || type == PARAM_RELPATH,
                  "str() writes string parameters only");
    row_detail::row_state s = s_;
    if (s.err) return next_t(s);
    if (s.left == 0) return failed(s, FILL_NO_ROOM);
    uint32_t len = 0;
    if (p) len = row_detail::kernel_string(s.lens + s.off, p, room(s));
    return advance(s, len);
  }

  // A kernel byte buffer of n bytes, cut at the snapshot length when the
  // filler set apply_snaplen; one that does not fit the room fails.
  ZERKA_ROW_INLINE next_t bytes(const void* p, uint32_t n) const {
    static_assert(I < nparams, "the row has no parameter left to write");
    static_assert(type == PARAM_BYTES, "bytes() writes byte-buffer parameters only");
    row_detail::row_state s = s_;
    if (s.err) return next_t(s);
    if (s.left == 0) return failed(s, FILL_NO_ROOM);
    uint32_t len = 0;
    if (p && n) {
      len = n;
      if (s.a->apply_snaplen) {
        const uint32_t snap = compute_snaplen(s.a, static_cast<const uint8_t*>(p), len);
        if (snap < len) len = snap;
      }
      if (len >= room(s)) return failed(s, FILL_NO_ROOM);
      std::memcpy(s.lens + s.off, p, len);
    }
    return advance(s, len);
  }

  // A user byte buffer of n bytes at addr: what the snapshot length (when
  // apply_snaplen is set) and the room let through, the head first. An
  // unreadable buffer gives an empty parameter.
  ZERKA_ROW_INLINE next_t user_bytes(uint64_t addr, uint32_t n) const {
    static_assert(I < nparams, "the row has no parameter left to write");
    static_assert(type == PARAM_BYTES, "user_bytes() writes byte-buffer parameters only");
    row_detail::row_state s = s_;
    if (s.err) return next_t(s);
    if (s.left == 0) return failed(s, FILL_NO_ROOM);
    uint32_t len = 0;
    if (addr && n) {
      const int64_t got = row_detail::user_bytes(s.a, s.lens + s.off, room(s), addr, n);
      if (got < 0) return failed(s, FILL_NO_ROOM);
      len = static_cast<uint32_t>(got);
    }
    return advance(s, len);
  }

  // Any parameter, written by the serializer's val_to_ring with its rules.
  ZERKA_ROW_INLINE next_t value(uint64_t v, uint32_t len, bool from_user, uint8_t dyn_idx = 0) const {
    return call<1>([&](filler_args* a) { return val_to_ring(a, v, len, from_user, dyn_idx); });
  }

  // Hands the record to fn(filler_args*), which writes the next K parameters
  // through the serializer and returns its result.
  template <uint32_t K, class Fn>
  ZERKA_ROW_INLINE row_writer<Code, I + K> call(Fn&& fn) const {
    static_assert(I + K <= nparams, "the helper would write past the row");
    row_detail::row_state s = s_;
    if (s.err) return row_writer<Code, I + K>(s);
    filler_args* a = s.a;
    a->curarg = I;
    a->data_off = s.off;
    a->data_left = s.left;
    const int res = fn(a);
    s.reserved = false;
    if (res != FILL_OK) {
      s.err = res;  // the serializer left the filler_args as its rules say
      return row_writer<Code, I + K>(s);
    }
    s.skew += static_cast<int32_t>(a->curarg) - static_cast<int32_t>(I + K);
    s.off = a->data_off;
    s.left = a->data_left;
    return row_writer<Code, I + K>(s);
  }

  // Finishes the row: FILL_OK with the filler_args advanced past it, or the
  // first failure.
  ZERKA_ROW_INLINE int done() const {
    static_assert(I == nparams, "every parameter of the row must be written");
    if (s_.err) return s_.err;
    filler_args* a = s_.a;
    a->curarg = static_cast<uint32_t>(static_cast<int32_t>(I) + s_.skew);
    a->data_off = s_.off;
    a->data_left = s_.left;
    return FILL_OK;
  }

 private:
  template <uint32_t, uint32_t>
  friend class row_writer;

  ZERKA_ROW_INLINE static uint32_t room(const row_detail::row_state& s) { return s.left < PPM_MAX_ARG_SIZE ? s.left : PPM_MAX_ARG_SIZE; }
  ZERKA_ROW_INLINE static next_t advance(row_detail::row_state& s, uint32_t len) {
    row_detail::put_len(s.lens, I, len);
    s.off += len;
    s.left -= len;
    return next_t(s);
  }
  ZERKA_ROW_INLINE static next_t failed(row_detail::row_state& s, int err) {
    s.err = row_detail::fail(s.a, I, s.off, s.left, err);
    return next_t(s);
  }

  row_detail::row_state s_;
};

// A filler shared by several events: runs body(row_writer<Code>) for the one
// of Codes that is args->evt_type and returns its result; FILL_CORRUPT for any
// other event. body is a generic lambda, so it is compiled for each row.
template <uint32_t... Codes, class Body>
int for_row(filler_args* a, Body&& body) {
  int res = FILL_CORRUPT;
  (void)((a->evt_type == Codes ? (res = body(row_writer<Codes>(a)), true) : false) || ...);
  return res;
}

ZERKA_TARGET_END
