// The capture plan taken from a simulated task (tests/support/plan_capture.h).
#include "tests/support/plan_capture.h"

#include <algorithm>
#include <cstring>

namespace zt {

// Works out which user-memory regions and descriptors a capture plan takes from one simulated
// system call. take_plan walks the plan's items in order and hands those of the wanted moment to a
// taker, which resolves each item's pointer, length and count from the call's arguments or result
// and appends to one plan_capture. User memory is read only where readable_now accepts the
// address, so a gap cuts a region short and the items after it are still taken.
bool readable_now(const sim::user_memory& mem, uint64_t addr) {
  return addr < abi::USER_ADDR_LIMIT && mem.is_resident(addr);
}

namespace {

// Keeps references to the memory and the call and a pointer to the output, so all three must
// outlive it.
class taker {
 public:
  taker(const sim::user_memory& mem, const plan_call& call, uint32_t snaplen_cap, plan_capture* out)
      : mem_(mem), call_(call), snaplen_cap_(snaplen_cap), out_(out) {}

  void take(const zk_plan_item& i, uint16_t index) {
    index_ = index;
    // An arg outside the six gives address 0, which the region helpers turn away, so such an item
    // takes no memory.
    const uint64_t at = i.arg < 6 ? call_.args[i.arg] : 0;
    const uint32_t cap = i.cap == PLAN_CAP_SNAPLEN ? snaplen_cap_ : i.cap;
    switch (i.kind) {
      case ZK_ITEM_STRING:
        string(at, cap);
        break;
      case ZK_ITEM_BUFFER:
        // With a result of 10, scale 4 and cap 32 this takes 32 bytes, not 40; a negative result
        // counts as 0 and adds no region.
        bytes(at, std::min<uint64_t>(value(i.len) * i.scale, cap));
        break;
      case ZK_ITEM_BUFFER_ULEN: {
        uint32_t n = 0;
        if (i.len >= 6) break;
        // The length lies in user memory, so its own four bytes are captured too; if they can't be
        // read, the buffer is skipped.
        bytes(call_.args[i.len], sizeof n);
        if (word(call_.args[i.len], &n)) bytes(at, std::min<uint64_t>(n, cap));
        break;
      }
      case ZK_ITEM_FIXED:
        bytes(at, cap);
        break;
      case ZK_ITEM_IOVEC:
        iovecs(at, i.len2 < 6 ? call_.args[i.len2] : 0, limit(i.len), cap);
        break;
      case ZK_ITEM_MSGHDR:
        message(at, limit(i.len), cap);
        break;
      case ZK_ITEM_MMSGHDR: {
        // A count of 0, or a failed call's result, still takes the first message.
        const uint64_t count = std::clamp<uint64_t>(value(i.len2), 1, PLAN_MMSG_MAX);
        for (uint64_t k = 0; k < count; ++k) {
          abi::mmsghdr m;
          const uint64_t a = at + k * sizeof m;
          bytes(a, sizeof m);
          if (!copy(a, &m, sizeof m)) break;
          // Here i.len only chooses whether a limit applies; the limit itself is each message's
          // own msg_len.
          parts(m.msg_hdr, i.len == ZK_ARG_NONE ? UINT64_MAX : m.msg_len, cap);
        }
        break;
      }
      case ZK_ITEM_FD:
        if (i.arg == ZK_ARG_RESULT) {
          if (call_.ret >= 0) out_->fds.push_back(static_cast<int32_t>(call_.ret));
        } else if (i.arg < 6) {
          // The cast keeps the low 32 bits, so an argument of 0xffffffff is recorded as -1.
          out_->fds.push_back(static_cast<int32_t>(at));
        }
        break;
      case ZK_ITEM_FD_PAIR: {
        int32_t fds[2];
        bytes(at, sizeof fds);
        if (copy(at, fds, sizeof fds)) {
          out_->fds.push_back(fds[0]);
          out_->fds.push_back(fds[1]);
        }
        break;
      }
      case ZK_ITEM_STRINGS:
        if (call_.ret < 0) strings(at, cap);
        break;
      default:
        break;
    }
  }

 private:
  // value(k): an argument, or the result (0 when negative).
  uint64_t value(uint8_t k) const {
    if (k == ZK_ARG_RESULT) return call_.ret > 0 ? static_cast<uint64_t>(call_.ret) : 0;
    if (k < 6) return call_.args[k];
    // Any other index means no known length, and the callers' min then leaves just the cap.
    return UINT64_MAX;
  }
  uint64_t limit(uint8_t k) const { return k == ZK_ARG_NONE ? UINT64_MAX : value(k); }

  // All or nothing: one unreadable byte fails the copy before anything is read.
  bool copy(uint64_t addr, void* dst, size_t n) const {
    for (size_t k = 0; k < n; ++k)
      if (!readable_now(mem_, addr + k)) return false;
    return mem_.read(dst, addr, n);
  }
  bool word(uint64_t addr, uint32_t* v) const { return copy(addr, v, sizeof *v); }

  void add(uint64_t addr, uint64_t len, bool is_string, bool fault) {
    // Empty regions are dropped, even after a fault on the first byte; strings relies on this when
    // it compares region counts.
    if (len) out_->regions.push_back(plan_region{addr, len, index_, is_string, fault});
  }

  // Up to n bytes at addr, stopping at the first unreadable one.
  void bytes(uint64_t addr, uint64_t n) {
    if (addr == 0) return;
    uint64_t k = 0;
    while (k < n && readable_now(mem_, addr + k)) ++k;
    // If 40 of 100 bytes are readable, the region has length 40 and fault set.
    add(addr, k, false, k < n);
  }

  void string(uint64_t addr, uint32_t cap) {
    if (addr == 0) return;
    uint64_t k = 0;
    while (k < cap && readable_now(mem_, addr + k)) {
      uint8_t c = 0;
      mem_.read(&c, addr + k, 1);
      ++k;
      if (c == 0) {
        add(addr, k, true, false);
        return;
      }
    }
    // No NUL was found, so it isn't marked as a string: plan_watch lets reads run past a string's
    // end. Reaching the cap is not a fault.
    add(addr, k, false, k < cap);
  }

  // A NULL-ended pointer array and, in order, up to cap bytes of its
  // strings (each NUL counted).
  void strings(uint64_t arr, uint32_t cap) {
    if (arr == 0) return;
    bytes(arr, PLAN_ARGV_MAX * sizeof(uint64_t));
    uint64_t left = cap;
    for (uint64_t j = 0; j < PLAN_ARGV_MAX && left > 0; ++j) {
      uint64_t p = 0;
      if (!copy(arr + j * sizeof p, &p, sizeof p) || p == 0) break;
      const size_t before = out_->regions.size();
      string(p, static_cast<uint32_t>(left));
      // An unreadable string adds no region, and back() would then be an earlier one. With 10
      // bytes left, "ab" uses 3 and leaves 7.
      if (out_->regions.size() > before) left -= std::min<uint64_t>(out_->regions.back().len, left);
    }
  }

  // An iovec array and, in order, up to `limit` bytes of its buffers.
  void iovecs(uint64_t arr, uint64_t count, uint64_t limit, uint32_t cap) {
    if (arr == 0 || count == 0) return;
    const uint64_t n = std::min<uint64_t>(count, PLAN_IOV_MAX);
    bytes(arr, n * sizeof(abi::iovec));
    uint64_t left = std::min<uint64_t>(limit, cap);
    for (uint64_t j = 0; j < n && left > 0; ++j) {
      abi::iovec v;
      if (!copy(arr + j * sizeof v, &v, sizeof v)) break;
      const uint64_t chunk = std::min<uint64_t>(v.iov_len, left);
      bytes(v.iov_base, chunk);
      // The requested size is charged even if the buffer faulted early. A limit of 100 over
      // buffers of 60 and 80 asks for 60, then 40.
      left -= chunk;
    }
  }

  void parts(const abi::user_msghdr& h, uint64_t limit, uint32_t cap) {
    if (h.msg_namelen > 0) bytes(h.msg_name, std::min<uint64_t>(static_cast<uint32_t>(h.msg_namelen), PLAN_SOCKADDR_CAP));
    iovecs(h.msg_iov, h.msg_iovlen, limit, cap);
    // Control data gets the full cap again, not what the buffers left over.
    bytes(h.msg_control, std::min<uint64_t>(h.msg_controllen, cap));
  }

  void message(uint64_t addr, uint64_t limit, uint32_t cap) {
    abi::user_msghdr h;
    if (addr == 0) return;
    bytes(addr, sizeof h);
    if (copy(addr, &h, sizeof h)) parts(h, limit, cap);
  }

  const sim::user_memory& mem_;
  const plan_call& call_;
  uint32_t snaplen_cap_;
  plan_capture* out_;
  uint16_t index_ = 0;
};

const char* kind_name(uint8_t kind) {
  switch (kind) {
    case ZK_ITEM_STRING: return "STRING";
    case ZK_ITEM_BUFFER: return "BUFFER";
    case ZK_ITEM_BUFFER_ULEN: return "BUFFER_ULEN";
    case ZK_ITEM_FIXED: return "FIXED";
    case ZK_ITEM_IOVEC: return "IOVEC";
    case ZK_ITEM_MSGHDR: return "MSGHDR";
    case ZK_ITEM_MMSGHDR: return "MMSGHDR";
    case ZK_ITEM_FD: return "FD";
    case ZK_ITEM_FD_PAIR: return "FD_PAIR";
    case ZK_ITEM_STRINGS: return "STRINGS";
    default: return "?";
  }
}

std::string arg_name(uint8_t k) {
  if (k == ZK_ARG_RESULT) return "result";
  if (k == ZK_ARG_NONE) return "none";
  return "arg " + std::to_string(k);
}

}  // namespace

plan_capture take_plan(const zk_plan& plan, uint8_t when, const plan_call& call, const sim::user_memory& mem,
                       uint32_t snaplen_cap) {
  plan_capture out;
  taker t(mem, call, snaplen_cap, &out);
  // k also counts items of the other moment, so a region's item number indexes plan.items
  // directly.
  for (uint32_t k = 0; k < plan.nitems && k < ZK_PLAN_MAX_ITEMS; ++k)
    if (plan.items[k].when == when) t.take(plan.items[k], static_cast<uint16_t>(k));
  return out;
}

// Gives, for example, "BUFFER at arg 1, length result, cap snaplen"; a cap of 0 is left out.
std::string describe_item(const zk_plan_item& i) {
  std::string s = std::string(kind_name(i.kind)) + " at " + arg_name(i.arg);
  if (i.len != ZK_ARG_NONE) s += ", length " + arg_name(i.len);
  if (i.len2 != ZK_ARG_NONE) s += ", count " + arg_name(i.len2);
  if (i.cap) s += ", cap " + (i.cap == PLAN_CAP_SNAPLEN ? std::string("snaplen") : std::to_string(i.cap));
  return s;
}

}  // namespace zt
