// The capture plan, built from the list of the events the engine records
// (capture/events.inc): what each event's filler reads of the task.
// tests/plan_proof_test.cpp runs every scenario and checks each read and
// descriptor lookup against these lines.
#include "capture/plan.h"

#include <initializer_list>

#include "capture/snaplen.h"
#include "kernel/target.h"
#include "schema/event_codes.h"

ZERKA_TARGET_BEGIN

namespace {

constexpr uint8_t R = ZK_ARG_RESULT;
constexpr uint8_t NONE = ZK_ARG_NONE;

constexpr zk_plan_item item(uint8_t kind, uint8_t arg, uint8_t len, uint8_t len2, uint8_t scale, uint32_t cap) {
  return zk_plan_item{kind, 0, arg, len, len2, scale, 0, cap, 0};
}
constexpr zk_plan_item str(uint8_t arg) { return item(ZK_ITEM_STRING, arg, NONE, NONE, 1, PLAN_STRING_CAP); }
// A payload cut at the snapshot length.
constexpr zk_plan_item payload(uint8_t arg, uint8_t len) {
  return item(ZK_ITEM_BUFFER, arg, len, NONE, 1, PLAN_CAP_SNAPLEN);
}
constexpr zk_plan_item buf(uint8_t arg, uint8_t len, uint32_t cap, uint8_t scale = 1) {
  return item(ZK_ITEM_BUFFER, arg, len, NONE, scale, cap);
}
constexpr zk_plan_item buf_ulen(uint8_t arg, uint8_t len_at, uint32_t cap) {
  return item(ZK_ITEM_BUFFER_ULEN, arg, len_at, NONE, 1, cap);
}
constexpr zk_plan_item fixed(uint8_t arg, uint32_t bytes) { return item(ZK_ITEM_FIXED, arg, NONE, NONE, 1, bytes); }
// A supplied socket address and its length.
constexpr zk_plan_item addr(uint8_t arg, uint8_t len) { return buf(arg, len, PLAN_SOCKADDR_CAP); }
constexpr zk_plan_item iov(uint8_t arg, uint8_t count, uint8_t len) {
  return item(ZK_ITEM_IOVEC, arg, len, count, 1, PLAN_GATHER_CAP);
}
constexpr zk_plan_item msg(uint8_t arg, uint8_t len) { return item(ZK_ITEM_MSGHDR, arg, len, NONE, 1, PLAN_GATHER_CAP); }
constexpr zk_plan_item mmsg(uint8_t arg, uint8_t count, uint8_t len) {
  return item(ZK_ITEM_MMSGHDR, arg, len, count, 1, PLAN_GATHER_CAP);
}
constexpr zk_plan_item fd(uint8_t arg) { return item(ZK_ITEM_FD, arg, NONE, NONE, 1, 0); }
// A descriptor whose filler renders the file's path (d_path).
constexpr zk_plan_item fd_path(uint8_t arg) { return item(ZK_ITEM_FD, arg, NONE, NONE, 1, ZK_FD_WITH_PATH); }
// The descriptor of a payload whose filler looks nothing else up of it.
constexpr zk_plan_item snap_fd(uint8_t arg) { return item(ZK_ITEM_FD, arg, NONE, NONE, 1, PLAN_FD_SNAPLEN); }
constexpr zk_plan_item fd_pair(uint8_t arg) { return item(ZK_ITEM_FD_PAIR, arg, NONE, NONE, 1, 0); }
// An argv or envp array and its strings, a page of strings in all.
constexpr zk_plan_item strings(uint8_t arg) { return item(ZK_ITEM_STRINGS, arg, NONE, NONE, 1, PLAN_STRING_CAP); }

struct plan_line {
  uint16_t code;
  plan_status status;
  uint32_t nitems;
  zk_plan_item items[ZK_PLAN_MAX_ITEMS];
};

constexpr plan_line planned(uint16_t code, std::initializer_list<zk_plan_item> items = {}) {
  if (items.size() > ZK_PLAN_MAX_ITEMS) throw "too many items for one row";
  plan_line l{code, plan_status::planned, 0, {}};
  for (const zk_plan_item& i : items) l.items[l.nitems++] = i;
  return l;
}
constexpr plan_line kernel_only(uint16_t code) { return plan_line{code, plan_status::not_a_call, 0, {}}; }

constexpr plan_line k_lines[] = {
#define ROW(event, fn, ...) planned(event __VA_OPT__(, ) __VA_ARGS__),
#define AUTOFILL(event, sources, ...) planned(event __VA_OPT__(, ) __VA_ARGS__),
#define KERNEL(event, fn) kernel_only(event),
#include "capture/events.inc"
#undef KERNEL
#undef AUTOFILL
#undef ROW
};

constexpr std::array<event_plan, PPM_EVENT_MAX> build_plan() {
  std::array<event_plan, PPM_EVENT_MAX> t{};
  for (const plan_line& l : k_lines) {
    if (l.code >= PPM_EVENT_MAX || t[l.code].status != plan_status::none) throw "event code out of range or planned twice";
    event_plan& p = t[l.code];
    p.status = l.status;
    // Enter events are even: their items are taken at sys_enter.
    const uint8_t when = l.code % 2 == 0 ? ZK_AT_ENTER : ZK_AT_EXIT;
    for (uint32_t k = 0; k < l.nitems; ++k) {
      zk_plan_item i = l.items[k];
      i.when = when;
      p.plan.items[p.plan.nitems++] = i;
    }
  }
  return t;
}

}  // namespace

constinit const std::array<event_plan, PPM_EVENT_MAX> g_capture_plan = build_plan();

uint32_t plan_buffer_cap(uint32_t snaplen, bool dynamic_snaplen) {
  constexpr uint32_t head = 16;
  uint32_t cap = snaplen > head ? snaplen : head;
  if (dynamic_snaplen && cap < SNAPLEN_FULLCAPTURE) cap = SNAPLEN_FULLCAPTURE;
  return cap;
}

ZERKA_TARGET_END
