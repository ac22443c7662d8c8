// The parameter serializer: writes each parameter of a record straight into
// the ring, in the encoding of its row's type, and reads user memory the way a
// probe may (page faults disabled, pieces range-checked).
#include "capture/serializer.h"

#include "capture/row_writer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "capture/snaplen.h"
#include "kernel/platform.h"
#include "kernel/target.h"
#include "kernel/tasks.h"
#include "kernel/usermem.h"

ZERKA_TARGET_BEGIN

namespace {

constexpr uint32_t MAX_PARAM_BYTES = PPM_MAX_ARG_SIZE;

// The length table is not aligned: entries are written byte-wise.
inline void set_len(filler_args* a, uint32_t idx, uint16_t v) { std::memcpy(a->rec_lens + 2 * idx, &v, 2); }

// Logs the "too many arguments" line and the first 32 bytes of the record.
void log_too_many(const filler_args* a) {
  printk(KERN_ERR "zerka: (%u)val_to_ring: too many arguments for event #%u, type=%u, curarg=%u, nargs=%u tid:%u\n",
         static_cast<unsigned>(smp_processor_id()), a->ring_seq, a->evt_type, a->curarg, a->nargs,
         static_cast<unsigned>(task_pid_nr(get_current())));
  const uint8_t* rec = a->rec_lens - EVENT_HEADER_SIZE;
  for (int line = 0; line < 4; ++line) {
    char hex[8 * 3];
    char* p = hex;
    for (int i = 0; i < 8; ++i) {
      std::snprintf(p, 4, i ? " %02x" : "%02x", rec[line * 8 + i]);
      p += i ? 3 : 2;
    }
    printk(KERN_INFO "zerka: %s\n", hex);
  }
}

void log_invalid_type(const filler_args* a) {
  const param_desc& d = a->evt->params[a->curarg];
  printk(KERN_ERR
         "zerka: val_to_ring: invalid argument type %d. Event %u (%s) might have less parameters than what has been "
         "declared in nparams\n",
         static_cast<int>(d.type), a->evt_type, a->evt->name);
}

// Width on the ring of the fixed-size types, 0 for the others.
constexpr uint32_t fixed_width(uint32_t type) {
  switch (type) {
    case PARAM_INT8:
    case PARAM_UINT8:
    case PARAM_SIGNAL:
    case PARAM_FLAGS8:
    case PARAM_ENUMFLAGS8:
      return 1;
    case PARAM_INT16:
    case PARAM_UINT16:
    case PARAM_SYSCALL_ID:
    case PARAM_FLAGS16:
    case PARAM_ENUMFLAGS16:
      return 2;
    case PARAM_INT32:
    case PARAM_UINT32:
    case PARAM_FLAGS32:
    case PARAM_UID:
    case PARAM_GID:
    case PARAM_SIGSET:
    case PARAM_MODE:
    case PARAM_ENUMFLAGS32:
      return 4;
    case PARAM_INT64:
    case PARAM_UINT64:
    case PARAM_ERRNO:
    case PARAM_FD:
    case PARAM_PID:
    case PARAM_RELTIME:
    case PARAM_ABSTIME:
      return 8;
    default:
      return 0;
  }
}

// The header's width table, used by the inline number path, agrees with the
// switch used everywhere else.
constexpr bool widths_agree() {
  for (uint32_t t = 0; t < serializer_detail::WIDTH_TABLE_SIZE; ++t)
    if (serializer_detail::k_width[t] != fixed_width(t)) return false;
  return true;
}
static_assert(widths_agree());

using row_detail::copy_user;

}  // namespace

size_t ppm_copy_from_user(void* dst, uint64_t src, size_t n) { return copy_user(dst, src, n); }

int64_t ppm_strncpy_from_user(char* dst, uint64_t src, size_t n) {
  if (n == 0) return 0;
  int64_t res = static_cast<int64_t>(n);
  size_t copied = 0;
  // Every piece lands inside [dst, dst + n): one hardened-copy check of that
  // range covers them all, instead of one call per 4-byte piece.
  if (!check_object_size(dst, n, false)) return -1;
  pagefault_disable();
  while (copied < n) {
    const size_t piece = std::min<size_t>(4, n - copied);
    if (!access_ok(src + copied, piece)) {
      res = -1;
      break;
    }
    // A piece can reach past the string into an unreadable page: the bytes
    // that were copied still count, so a NUL among them ends the string. A
    // raw copy may report fewer bytes than were readable (it stops at the
    // word that reaches the hole), so the rest of a short piece is tried one
    // byte at a time.
    size_t got = piece - arch_copy_from_user(dst + copied, uaccess_mask_ptr(src + copied), piece);
    if (got != piece && !std::memchr(dst + copied, 0, got)) {
      while (got < piece && arch_copy_from_user(dst + copied + got, uaccess_mask_ptr(src + copied + got), 1) == 0)
        if (dst[copied + got++] == 0) break;
    }
    const void* nul = std::memchr(dst + copied, 0, got);
    if (nul) {
      res = static_cast<const char*>(nul) - dst + 1;
      break;
    }
    if (got != piece) {
      res = -1;
      break;
    }
    copied += piece;
  }
  pagefault_enable();
  return res;
}

int push_empty_param(filler_args* args) {
  if (args->curarg >= args->nargs) {
    log_too_many(args);
    return FILL_CORRUPT;
  }
  set_len(args, args->curarg, 0);
  ++args->curarg;
  return FILL_OK;
}

uint32_t row_detail::kernel_string(uint8_t* dst, const char* src, uint32_t room) {
  if (room == 0) return 0;
  // At most room - 1 characters and a NUL; strnlen stops at the string's NUL.
  const size_t n = strnlen(src, room);
  if (n < room) {
    std::memcpy(dst, src, n + 1);
    return static_cast<uint32_t>(n) + 1;
  }
  std::memcpy(dst, src, room - 1);
  dst[room - 1] = 0;
  return room;
}

namespace {

using row_detail::user_bytes;

// Every case of val_to_ring; the inline entry in the header takes a number
// that fits its width, val_to_ring_other a plain user buffer, each without
// the rest's set-up.
__attribute__((noinline)) int val_to_ring_full(filler_args* args, uint64_t val, uint32_t val_len, bool fromuser,
                                               uint8_t dyn_idx) {
  if (args->curarg >= args->nargs) {
    log_too_many(args);
    return FILL_CORRUPT;
  }
  if (args->data_left == 0) return FILL_NO_ROOM;

  uint8_t* dst = args->rec_lens + args->data_off;
  uint32_t room = std::min(args->data_left, MAX_PARAM_BYTES);
  const param_desc* d = &args->evt->params[args->curarg];
  uint16_t len_base = 0;  // the index byte of a dynamic parameter

  if (d->type == PARAM_DYNAMIC) {
    if (!d->info) {
      set_len(args, args->curarg, 0);
      log_invalid_type(args);
      return FILL_CORRUPT;
    }
    if (dyn_idx >= d->ninfo) return FILL_CORRUPT;
    *dst++ = dyn_idx;
    ++args->data_off;
    --args->data_left;
    --room;
    set_len(args, args->curarg, 1);
    len_base = 1;
    d = &static_cast<const param_desc*>(d->info)[dyn_idx];
  } else {
    set_len(args, args->curarg, 0);
  }

  uint32_t len = 0;
  if (const uint32_t w = fixed_width(d->type)) {
    if (room < w) return FILL_NO_ROOM;
    // Little-endian: the low-order bytes. Fixed-size copies, so each width
    // is one store.
    switch (w) {
      case 1:
        *dst = static_cast<uint8_t>(val);
        break;
      case 2: {
        const uint16_t v = static_cast<uint16_t>(val);
        std::memcpy(dst, &v, 2);
        break;
      }
      case 4: {
        const uint32_t v = static_cast<uint32_t>(val);
        std::memcpy(dst, &v, 4);
        break;
      }
      default:
        std::memcpy(dst, &val, 8);
        break;
    }
    len = w;
  } else {
    switch (d->type) {
      case PARAM_STRING:
      case PARAM_PATH:
      case PARAM_RELPATH:
        if (val == 0) {
          len = 0;
        } else if (fromuser) {
          const int64_t n = ppm_strncpy_from_user(reinterpret_cast<char*>(dst), val, room);
          len = n < 0 ? 0 : static_cast<uint32_t>(n);
          if (n >= 0 && room >= 1) dst[room - 1] = 0;  // a string that filled the room ends with a NUL
        } else {
          len = row_detail::kernel_string(dst, reinterpret_cast<const char*>(val), room);
        }
        break;

      case PARAM_BYTES:
        if (val == 0 || val_len == 0) {
          len = 0;
        } else if (!fromuser) {
          len = val_len;
          if (args->apply_snaplen)
            len = std::min(len, compute_snaplen(args, reinterpret_cast<const uint8_t*>(val), len));
          if (len >= room) return FILL_NO_ROOM;
          std::memcpy(dst, reinterpret_cast<const void*>(val), len);
        } else {
          const int64_t n = user_bytes(args, dst, room, val, val_len);
          if (n < 0) return FILL_NO_ROOM;
          len = static_cast<uint32_t>(n);
        }
        break;

      case PARAM_SOCKADDR:
      case PARAM_SOCKTUPLE:
      case PARAM_FDLIST:
        if (val == 0) {
          len = 0;
          break;
        }
        if (val_len >= room) return FILL_NO_ROOM;
        len = val_len;
        if (fromuser) {
          if (ppm_copy_from_user(dst, val, len) != 0) len = 0;
        } else {
          std::memcpy(dst, reinterpret_cast<const void*>(val), len);
        }
        break;

      default:
        log_invalid_type(args);
        return FILL_CORRUPT;
    }
  }

  set_len(args, args->curarg, static_cast<uint16_t>(len_base + len));
  args->data_off += len;
  args->data_left -= len;
  ++args->curarg;
  return FILL_OK;
}

}  // namespace

int val_to_ring_other(filler_args* args, uint64_t val, uint32_t val_len, bool fromuser, uint8_t dyn_idx) {
  const uint32_t cur = args->curarg;
  if (cur < args->nargs && args->evt->params[cur].type == PARAM_BYTES && fromuser && val != 0 && val_len != 0 &&
      args->data_left != 0) {
    // A plain user buffer, the data of the I/O calls.
    const uint32_t left = args->data_left;
    set_len(args, cur, 0);
    const int64_t n = user_bytes(args, args->rec_lens + args->data_off, std::min(left, MAX_PARAM_BYTES), val, val_len);
    if (n < 0) return FILL_NO_ROOM;
    const uint32_t len = static_cast<uint32_t>(n);
    set_len(args, cur, static_cast<uint16_t>(len));
    args->data_off += len;
    args->data_left = left - len;
    args->curarg = cur + 1;
    return FILL_OK;
  }
  return val_to_ring_full(args, val, val_len, fromuser, dyn_idx);
}

namespace {

template <class Rec>
int gather_iovecs(filler_args* args, uint64_t iov, uint64_t iovcnt, int64_t retval, uint32_t flags, int32_t sfd) {
  if (iovcnt > 0xfffffffeull) return FILL_NO_ROOM;
  const uint64_t size_of_array = sizeof(Rec) * iovcnt;
  if (size_of_array > SCRATCH_SIZE - 1) return FILL_NO_ROOM;

  uint8_t* scratch = args->scratch;
  if (ppm_copy_from_user(scratch, iov, size_of_array) != 0) return FILL_USER_FAULT;
  auto record = [&](uint64_t j) {
    Rec r;
    std::memcpy(&r, scratch + j * sizeof(Rec), sizeof r);
    return r;
  };
  const bool is_write = flags & IOV_IS_WRITE;
  const uint64_t ret = static_cast<uint64_t>(retval);

  if (flags & IOV_PUSH_SIZE) {
    uint64_t total = 0;
    for (uint64_t j = 0; j < iovcnt; ++j) total += record(j).iov_len;
    if (!is_write) total = std::min(total, ret);
    if (int res = val_to_ring(args, total, 0, false, 0)) return res;
  }
  if (!(flags & IOV_PUSH_DATA)) return FILL_OK;
  if (retval <= 0 || iovcnt == 0) return val_to_ring(args, 0, 0, false, 0);

  args->snaplen_fd = sfd;
  uint8_t* data = scratch + size_of_array;
  const uint64_t limit = SCRATCH_SIZE - size_of_array - 1;
  uint64_t copied = 0;
  for (uint64_t j = 0; j < iovcnt; ++j) {
    if (!is_write && copied >= ret) break;
    const Rec r = record(j);
    uint64_t chunk = std::min<uint64_t>(limit - copied, r.iov_len);
    if (!is_write) chunk = std::min(chunk, ret - copied);
    if (ppm_copy_from_user(data + copied, r.iov_base, chunk) != 0) return FILL_USER_FAULT;
    copied += chunk;
    if (chunk < r.iov_len) break;  // the page or the result was reached
  }
  args->apply_snaplen = 1;
  return val_to_ring(args, reinterpret_cast<uint64_t>(data), static_cast<uint32_t>(copied), false, 0);
}

}  // namespace

int parse_readv_writev_bufs(filler_args* args, uint64_t iov, uint64_t iovcnt, int64_t retval, uint32_t flags,
                            int32_t sfd) {
  return gather_iovecs<abi::iovec>(args, iov, iovcnt, retval, flags, sfd);
}

int compat_parse_readv_writev_bufs(filler_args* args, uint64_t iov, uint64_t iovcnt, int64_t retval,
                                   uint32_t flags, int32_t sfd) {
  return gather_iovecs<abi::compat_iovec>(args, iov, iovcnt, retval, flags, sfd);
}

int timespec_parse(filler_args* args, uint64_t ts) {
  abi::kernel_timespec t;
  uint64_t ns = 0;
  if (ppm_copy_from_user(args->scratch, ts, sizeof t) == 0) {
    std::memcpy(&t, args->scratch, sizeof t);
    // Unsigned arithmetic: a hostile structure wraps instead of overflowing.
    ns = static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
  }
  return val_to_ring(args, ns, 0, false, 0);
}

ZERKA_TARGET_END
