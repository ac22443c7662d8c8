// The capture plan, one line per event row with a filler: what that filler
// reads of the task. tests/plan_proof_test.cpp runs every scenario and
// checks each read and descriptor lookup against these lines.
#include "capture/plan.h"

#include <initializer_list>

#include "capture/snaplen.h"
#include "kernel/target.h"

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

// A payload's row also names descriptor 0: the dynamic snapshot length looks
// its socket up.
constexpr plan_line k_lines[] = {
    planned(1),  // the generic event: the number alone
    // files, paths and descriptors
    planned(2, {str(0)}),
    planned(3, {str(0), fd(R)}),
    planned(5),
    planned(7, {payload(1, R), snap_fd(0)}),
    planned(9, {payload(1, 2), snap_fd(0)}),  // what was asked for when nothing was written
    planned(58, {str(0)}),
    planned(59, {str(0), fd(R)}),
    planned(61, {fd_pair(0)}),
    planned(71),
    planned(81, {buf(0, 1, PLAN_POLL_CAP, sizeof(abi::pollfd))}),
    planned(87),
    planned(89),
    planned(93, {str(0)}),
    planned(97),
    planned(113, {payload(1, R), snap_fd(0)}),
    planned(115, {payload(1, 2), snap_fd(0)}),
    planned(117, {iov(1, 2, R), snap_fd(0)}),
    planned(119, {iov(1, 2, NONE), snap_fd(0)}),
    planned(121, {iov(1, 2, R), snap_fd(0)}),
    planned(123, {iov(1, 2, NONE), snap_fd(0)}),
    planned(151),
    planned(167),
    planned(171),
    planned(177, {str(1), str(3)}),
    planned(181, {str(0), str(2)}),
    planned(189, {fixed(2, 8)}),
    planned(237),
    planned(239),
    planned(243),
    planned(255, {buf(0, 1, PLAN_POLL_CAP, sizeof(abi::pollfd)), fixed(2, sizeof(abi::kernel_timespec)), fixed(3, 8)}),
    planned(257, {str(0), str(1), str(2)}),
    planned(265, {str(0)}),
    planned(277, {str(0)}),
    planned(303, {str(1)}),
    planned(305, {str(1)}),
    planned(306, {str(1)}),
    planned(307, {str(1), fd(R)}),
    planned(311, {str(1), str(3)}),
    planned(313, {str(1)}),
    planned(315, {str(0)}),
    planned(317),
    planned(319, {str(1), str(3)}),
    planned(326, {str(1)}),
    planned(327, {str(1), fd(R)}),
    planned(333),
    planned(337, {fd_path(R)}),
    planned(363),
    planned(365),
    planned(367),
    planned(379, {str(0)}),
    planned(381, {str(0)}),
    planned(383),
    planned(385, {str(1)}),
    planned(387, {str(0)}),
    planned(391, {str(0)}),
    planned(393, {fd_pair(0)}),
    planned(415, {str(0)}),
    planned(417, {str(1)}),
    planned(419, {str(1)}),
    planned(451),
    // memory and resource limits
    planned(141, {fixed(1, sizeof(abi::rlimit64))}),
    planned(143, {fixed(1, sizeof(abi::rlimit64))}),
    planned(145, {fixed(2, sizeof(abi::rlimit64)), fixed(3, sizeof(abi::rlimit64))}),
    planned(159),
    planned(161),
    planned(163),
    planned(165),
    planned(329),
    planned(345),
    planned(347),
    planned(349),
    planned(351),
    planned(371),
    // credentials, namespaces and process control
    planned(129),
    planned(131),
    planned(133),
    planned(169, {fixed(3, 8)}),  // the word a peek stored
    planned(193),
    planned(195),
    planned(199),
    planned(201),
    planned(211, {fixed(0, 4), fixed(1, 4), fixed(2, 4)}),
    planned(213, {fixed(0, 4), fixed(1, 4), fixed(2, 4)}),
    planned(241),
    planned(285),
    planned(295),
    planned(299),
    planned(353),
    planned(401, {str(1), fixed(1, 4)}),  // a name, or the subreaper flag
    planned(407),
    planned(409),
    planned(421, {iov(1, 2, R)}),
    planned(423, {iov(1, 2, R)}),
    // sockets
    planned(19),
    planned(21, {addr(1, 2)}),
    planned(22, {addr(1, 2)}),
    planned(23, {addr(1, 2), fd(0)}),
    planned(25),
    planned(29, {payload(1, 2), fd(0)}),
    planned(31, {payload(1, 2), fd(0), addr(4, 5)}),
    planned(33, {payload(1, R), fd(0)}),
    planned(35, {payload(1, R), fd(0), buf_ulen(4, 5, PLAN_SOCKADDR_CAP)}),
    planned(37),
    planned(43, {fd_pair(3)}),
    planned(45, {buf(3, 4, PLAN_OPTVAL_CAP), fixed(3, 16)}),
    planned(47, {buf_ulen(3, 4, PLAN_OPTVAL_CAP), fixed(3, 16)}),
    planned(49, {msg(1, NONE), fd(0)}),
    planned(51, {mmsg(1, R, NONE), fd(0)}),
    planned(53, {msg(1, R), fd(0)}),
    planned(55, {mmsg(1, R, R), fd(0)}),
    planned(247, {fd(R), fd(0)}),
    planned(389, {fd(R), fd(0)}),
    planned(39),
    planned(41),
    // kernel facilities
    planned(63),
    planned(65),
    planned(79),
    planned(127),
    planned(135, {fixed(0, sizeof(abi::kernel_timespec))}),
    planned(137),
    planned(139),
    planned(191, {str(1), str(3), fixed(3, sizeof(abi::if_dqblk))}),  // the largest block a command reads
    planned(251, {fixed(1, 2 * sizeof(abi::sembuf))}),
    planned(253),
    planned(263),
    planned(339, {fixed(1, sizeof(abi::io_uring_params))}),
    planned(341),
    planned(343),
    planned(369),
    planned(373, {str(2), str(3), buf(3, 4, PPM_MAX_ARG_SIZE)}),
    planned(375),
    planned(377),
    planned(395),
    planned(397),
    planned(399),
    planned(405, {str(0)}),
    planned(411, {buf(0, 1, PPM_MAX_ARG_SIZE), str(2)}),
    planned(413, {str(1)}),
    planned(425, {str(0)}),
    planned(453, {str(1), str(2), str(3), str(4)}),  // the strings an operation may name
    // the table-driven rows: the result, then paths or numbers
    planned(67, {str(0)}),
    planned(69, {str(0)}),
    planned(73, {str(0)}),
    planned(75, {str(0)}),
    planned(95, {str(0)}),
    planned(267, {str(0)}),
    planned(279, {str(0)}),
    planned(301, {str(0)}),
    planned(321),
    planned(175, {str(0), str(1)}),
    planned(179, {str(0), str(1)}),
    planned(309, {str(0), str(1)}),
    planned(427),
    planned(429),
    planned(203),
    planned(205),
    planned(207),
    planned(209),
    planned(275),
    planned(77),
    planned(83),
    planned(109),
    planned(111),
    // the clone family and program starts: the caller's process (its argument area, figures,
    // credentials, groups, executable) comes in the exit record's process
    // block; clone3's flags in its argument structure
    planned(223),
    planned(225),
    planned(227),
    planned(335, {fixed(0, abi::CLONE_ARGS_SIZE_VER0_)}),
    // a program start that failed: its file name, arguments and environment
    // as the caller gave them (the process as for the clone family)
    planned(293, {str(0), strings(1), strings(2)}),
    planned(331, {strings(2), strings(3)}),
    // written from the kernel's own state
    kernel_only(148),
    kernel_only(149),
    kernel_only(244),
    kernel_only(152),
    kernel_only(186),
    kernel_only(232),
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
