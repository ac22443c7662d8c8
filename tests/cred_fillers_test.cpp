// The credential, namespace and process-control fillers on their real rows:
// ptrace's request conversion and the type its data takes, the peeked word
// and the event it drops when the word cannot be read back, prctl's
// parameter chosen by the option, the ids getresuid/getresgid read back, the
// capability sets capset leaves, the namespace flags, and the payload of
// process_vm_readv/writev under the snapshot length.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

#include "capture/fillers.h"
#include "fillers/memory.h"
#include "kernel/abi_aarch64.h"
#include "kernel/sim/proc.h"
#include "schema/event_codes.h"
#include "tests/support/syscall_fillers.h"

namespace {

using pt::record;
using pt::want_list;

// The regions lie at least 0x10000 apart and the largest offset a test adds is 0x1000, so a write
// to one cannot spill into the next.
constexpr uint64_t WORD = 0x10000;    // where the kernel stores a peeked word
constexpr uint64_t IDS = 0x20000;     // three ids
constexpr uint64_t NAME = 0x30000;    // a task name
constexpr uint64_t BUF = 0x40000;     // local buffers
constexpr uint64_t IOV = 0x50000;     // an iovec array
constexpr uint64_t HOLE = 0x7000000;  // never mapped
// Positions of the types that ptrace's two dynamic parameters can take. In these cases addr is
// always a word, while data becomes a signal only when a request that resumes or releases the
// tracee has succeeded.
constexpr int IDX_WORD = 0, IDX_SIGNAL = 1;

class CredFillers : public pt::syscall_filler_test {
 protected:
  // The three capability sets differ, so CapsetSetsAfterTheCall would notice two of them being
  // swapped: 0x5, the full set and bit 21.
  sim::process_def def() override {
    sim::process_def d;
    d.cred.uid = 1000;
    d.cred.cap_inheritable = 0x5;
    d.cred.cap_permitted = ~0ull;  // bits the kernel does not have are masked
    d.cred.cap_effective = 0x1ull << 21;
    return d;
  }
};

TEST_F(CredFillers, Ptrace) {
  using namespace abi;
  // On a peek the data argument is the address where the word was stored, so the expected value is
  // this word and not WORD itself. All eight bytes differ, which would expose a short or shifted
  // read.
  mem().write_struct(WORD, uint64_t{0x1122334455667788});
  struct tcase {
    const char* what;
    int64_t res;
    uint64_t request, pid, addr, data;
    int data_idx;
    uint64_t want_data;
    // The request as the event encodes it, not the number the kernel uses. Zero stands for a
    // request without an encoding, such as 14 or the one just past PTRACE_SETSIGMASK_.
    uint16_t want_request;
    // A negative result zeroes both addr and data whatever was passed: CONT with -3 gets 0x1234
    // and 19 and gives 0 and 0.
    int64_t want_addr;
  } cases[] = {
      {"PEEKDATA gives the word read back", 0, PTRACE_PEEKDATA_, 300, 0x400000, WORD, IDX_WORD, 0x1122334455667788, 0x3,
       0x400000},
      {"PEEKTEXT", 0, PTRACE_PEEKTEXT_, 300, 0x400000, WORD, IDX_WORD, 0x1122334455667788, 0x2, 0x400000},
      {"PEEKUSR", 0, PTRACE_PEEKUSR_, 300, 8, WORD, IDX_WORD, 0x1122334455667788, 0x4, 8},
      {"CONT with SIGSTOP", 0, PTRACE_CONT_, 300, 0, 19, IDX_SIGNAL, 19, 0x8, 0},
      {"CONT failing", -3, PTRACE_CONT_, 300, 0x1234, 19, IDX_WORD, 0, 0x8, 0},
      {"SINGLESTEP", 0, PTRACE_SINGLESTEP_, 300, 0, 5, IDX_SIGNAL, 5, 0xa, 0},
      {"DETACH", 0, PTRACE_DETACH_, 300, 0, 0, IDX_SIGNAL, 0, 0xc, 0},
      {"SYSCALL keeps the low byte of the signal", 0, PTRACE_SYSCALL_, 300, 0, 0x10a, IDX_SIGNAL, 10, 0xd, 0},
      {"POKEDATA: the data as a word", 0, PTRACE_POKEDATA_, 300, 0x400000, 0xabcdef, IDX_WORD, 0xabcdef, 0x6,
       0x400000},
      {"a failed peek reads nothing", -5, PTRACE_PEEKDATA_, 300, 0x400000, HOLE, IDX_WORD, 0, 0x3, 0},
      {"request 14 is unknown", 0, 14, 300, 1, 2, IDX_WORD, 2, 0, 1},
      {"SEIZE", 0, PTRACE_SEIZE_, 300, 0, 0x7f, IDX_WORD, 0x7f, 0x14, 0},
      {"the last request named", 0, PTRACE_SETSIGMASK_, 300, 8, 0, IDX_WORD, 0, 0x19, 8},
      {"past the last request", 0, PTRACE_SETSIGMASK_ + 1, 300, 0, 0, IDX_WORD, 0, 0, 0},
      {"SYSEMU", 0, PTRACE_SYSEMU_, 300, 0, 0, IDX_WORD, 0, 0x24, 0},
      {"TRACEME, pid -1", 0, PTRACE_TRACEME_, 0xffffffff, 0, 0, IDX_WORD, 0, 0x1, 0},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    const record r = call(f_sys_ptrace_x, EVT_PTRACE_X, c.res, {c.request, c.pid, c.addr, c.data});
    ASSERT_EQ(r.result, FILL_OK);
    EXPECT_EQ(r["addr"].dyn_index, IDX_WORD);
    EXPECT_EQ(r["data"].dyn_index, c.data_idx);
    EXPECT_EQ(r.u("data"), c.want_data);
    // The pid is cut to 32 bits and then read as signed, so the 0xffffffff of TRACEME is expected
    // as -1.
    expect(r, {{"res", c.res}, {"addr", c.want_addr}, {"request", c.want_request},
               {"pid", static_cast<int32_t>(c.pid)}});
  }
}

// A word that cannot be read back drops the event: the recorder counts it in
// n_drops_pf.
TEST_F(CredFillers, PtracePeekUnreadable) {
  // The result is 0 here, so the filler has to fetch the word and fails. With -5 the same HOLE is
  // never touched, and Ptrace expects FILL_OK for it.
  for (uint64_t request : {abi::PTRACE_PEEKTEXT_, abi::PTRACE_PEEKDATA_, abi::PTRACE_PEEKUSR_}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(call(f_sys_ptrace_x, EVT_PTRACE_X, 0, {request, 300, 0x400000, HOLE}).result, FILL_USER_FAULT);
  }
}

TEST_F(CredFillers, Prctl) {
  using namespace abi;
  mem().write_string(NAME, "worker-7");
  // A negative flag shows that the four stored bytes are sign-extended to the 64-bit arg2_int: it
  // must come out as -2, not 4294967294.
  mem().write_struct(IDS, int32_t{-2});
  // The option selects which of the two parameters carries the value; the other stays an empty
  // string or 0. An unreadable pointer does not drop the event as it does for a ptrace peek: the
  // chosen parameter is left empty or 0 and the filler still returns FILL_OK.
  struct tcase {
    const char* what;
    int64_t res;
    uint64_t option, arg2;
    const char* want_str;
    int64_t want_int;
  } cases[] = {
      {"PR_SET_NAME", 0, PR_SET_NAME_, NAME, "worker-7", 0},
      {"PR_GET_NAME", 0, PR_GET_NAME_, NAME, "worker-7", 0},
      {"PR_SET_NAME unreadable", -14, PR_SET_NAME_, HOLE, "", 0},
      {"PR_SET_DUMPABLE 1", 0, PR_SET_DUMPABLE_, 1, "", 1},
      {"PR_SET_CHILD_SUBREAPER: the argument as it is", 0, PR_SET_CHILD_SUBREAPER_, 0x100000001, "", 0x100000001},
      {"PR_GET_CHILD_SUBREAPER reads the stored flag", 0, PR_GET_CHILD_SUBREAPER_, IDS, "", -2},
      {"PR_GET_CHILD_SUBREAPER unreadable", 0, PR_GET_CHILD_SUBREAPER_, HOLE, "", 0},
      {"the option's high bits are not looked at", 0, 0x100000000 | PR_SET_DUMPABLE_, 1, "", 1},
      {"the result is taken as 32 bits", 0xffffffff, 99, 7, "", 7},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    const record r = call(f_sys_prctl_x, EVT_PRCTL_X, c.res, {c.option, c.arg2});
    ASSERT_EQ(r.result, FILL_OK);
    EXPECT_EQ(r.str("arg2_str"), c.want_str);
    // Both the result and the option are narrowed to 32 bits: 0xffffffff is expected as -1, and an
    // option with bit 32 set is reported without it.
    expect(r, {{"res", static_cast<int32_t>(c.res)}, {"option", static_cast<uint32_t>(c.option)},
               {"arg2_int", c.want_int}});
  }
}

TEST_F(CredFillers, GetresidsReadBack) {
  // The ids lie four bytes apart, so a read wider than 32 bits would pull in its neighbour. The
  // last one, 0xffffffff, must stay unsigned.
  mem().write_struct(IDS, uint32_t{1000});
  mem().write_struct(IDS + 4, uint32_t{0});
  mem().write_struct(IDS + 8, uint32_t{0xffffffff});
  // One filler serves both events, and only the event type and the parameter names differ between
  // the two rounds.
  for (const auto& [fn_type, names] :
       {std::pair{EVT_GETRESUID_X, std::array{"ruid", "euid", "suid"}},
        std::pair{EVT_GETRESGID_X, std::array{"rgid", "egid", "sgid"}}}) {
    SCOPED_TRACE(fn_type);
    const record r = call(f_sys_getresuid_and_gid_x, fn_type, 0, {IDS, IDS + 4, IDS + 8});
    ASSERT_EQ(r.result, FILL_OK);
    EXPECT_EQ(r.u(names[0]), 1000u);
    EXPECT_EQ(r.u(names[1]), 0u);
    EXPECT_EQ(r.u(names[2]), 0xffffffffu);
    for (int k = 0; k < 3; ++k) {
      // The pointers are rebuilt for each k so that exactly one is bad at a time. A single
      // unreadable id is enough to drop the whole event, whichever position it has.
      std::vector<uint64_t> ptrs{IDS, IDS + 4, IDS + 8};
      ptrs[k] = HOLE;
      EXPECT_EQ(call(f_sys_getresuid_and_gid_x, fn_type, 0, ptrs).result, FILL_USER_FAULT) << "pointer " << k;
    }
  }
}

// Every parameter comes from the arguments, converted as the row says.
TEST_F(CredFillers, ArgumentRows) {
  using namespace abi;
  // A row lists just the parameters it is about. Many arguments carry bits above the kernel's type
  // to show the narrowing: tid 0x100000203 becomes 0x203, which is 515, and signal 0x10f becomes
  // 0x0f, which is 15. Process ids are signed, so 0xffffffff gives -1, while user and group ids
  // are unsigned and give 4294967295. The flags of seccomp keep all 64 bits.
  check({
      {"kill of every process with SIGKILL", f_sys_kill_x, EVT_KILL_X, 0, {0xffffffff, 9}, {{"pid", -1}, {"sig", 9}}},
      {"kill keeps the signal's low byte", f_sys_kill_x, EVT_KILL_X, -22, {42, 0x10f}, {{"res", -22}, {"sig", 15}}},
      {"tkill", f_sys_tkill_x, EVT_TKILL_X, 0, {0x100000203, 2}, {{"tid", 515}, {"sig", 2}}},
      {"tgkill", f_sys_tgkill_x, EVT_TGKILL_X, 0, {200, 0xfffffffe, 6}, {{"pid", 200}, {"tid", -2}, {"sig", 6}}},
      {"setuid -1", f_sys_setuid_x, EVT_SETUID_X, 0, {0xffffffffffffffff}, {{"uid", 4294967295}}},
      {"setgid high bits", f_sys_setgid_x, EVT_SETGID_X, -1, {0x100000064}, {{"res", -1}, {"gid", 100}}},
      {"setresuid leaving two unchanged", f_sys_setresuid_x, EVT_SETRESUID_X, 0, {~0ull, 1000, ~0ull},
       {{"ruid", 4294967295}, {"euid", 1000}, {"suid", 4294967295}}},
      {"setresgid", f_sys_setresgid_x, EVT_SETRESGID_X, 0, {1, 2, 3}, {{"rgid", 1}, {"egid", 2}, {"sgid", 3}}},
      {"unshare of mounts and pids", f_sys_unshare_x, EVT_UNSHARE_X, 0, {CLONE_NEWNS_ | CLONE_NEWPID_}, {{"flags", 0x60}}},
      {"unshare drops bits the encoding lacks", f_sys_unshare_x, EVT_UNSHARE_X, 0, {CLONE_PIDFD_ | (1ull << 33)},
       {{"flags", 0}}},
      {"setns of a network namespace", f_sys_setns_x, EVT_SETNS_X, 0, {5, CLONE_NEWNET_}, {{"fd", 5}, {"nstype", 0x10}}},
      {"setns of any kind, bad descriptor", f_sys_setns_x, EVT_SETNS_X, -9, {0xffffffff, 0}, {{"fd", -1}, {"nstype", 0}}},
      {"setpgid", f_sys_setpgid_x, EVT_SETPGID_X, 0, {0, 0xffffffff}, {{"pid", 0}, {"pgid", -1}}},
      {"seccomp", f_sys_seccomp_x, EVT_SECCOMP_X, 0, {0x100000001, 0x8000000000000001},
       {{"op", 1}, {"flags", static_cast<int64_t>(0x8000000000000001)}}},
      {"pidfd_open non-blocking", f_sys_pidfd_open_x, EVT_PIDFD_OPEN_X, 4, {300, O_NONBLOCK_},
       {{"fd", 4}, {"pid", 300}, {"flags", 1}}},
      {"pidfd_open without flags", f_sys_pidfd_open_x, EVT_PIDFD_OPEN_X, 4, {300, 0}, {{"flags", 0}}},
      {"pidfd_open keeps only the one flag", f_sys_pidfd_open_x, EVT_PIDFD_OPEN_X, -22, {300, ~O_NONBLOCK_},
       {{"fd", -22}, {"flags", 0}}},
      {"pidfd_getfd", f_sys_pidfd_getfd_x, EVT_PIDFD_GETFD_X, 7, {4, 0x100000003, 0x1234},
       {{"fd", 7}, {"pid_fd", 4}, {"target_fd", 3}, {"flags", 0x1234}}},
  });
}

// capset writes the sets the caller has after the call, and gives back the
// reference it took on the credentials.
TEST_F(CredFillers, CapsetSetsAfterTheCall) {
  // Taken before the first call, so that both the successful and the failing path can be compared
  // with the same count.
  const long usage = sim::cred_usage(app->cred);
  // Both user pointers are unmapped and the filler still succeeds, because the sets come from the
  // task's credentials and not from the structures passed to the call.
  const record r = call(f_sys_capset_x, EVT_CAPSET_X, 0, {HOLE, HOLE});
  ASSERT_EQ(r.result, FILL_OK);
  expect(r, {{"res", 0}, {"cap_inheritable", 0x5}, {"cap_permitted", sim::CAP_FULL_SET},
             {"cap_effective", 1 << 21}});
  EXPECT_EQ(sim::cred_usage(app->cred), usage);
  // The room is four length entries of 2 bytes plus 12 bytes of values. The result takes 8 of them
  // and the remaining 4 cannot hold the capability sets, so the filler stops partway through the
  // row.
  EXPECT_EQ(call(f_sys_capset_x, EVT_CAPSET_X, 0, {}, 4 * 2 + 12).result, FILL_NO_ROOM);
  EXPECT_EQ(sim::cred_usage(app->cred), usage) << "released when the row does not fit";
}

TEST_F(CredFillers, ProcessVmPayload) {
  mem().write(BUF, "0123456789", 10);
  mem().write(BUF + 0x1000, "abcdefghij", 10);
  // Each length is shorter than the ten bytes stored, and the buffers are not adjacent. The
  // payload must therefore be gathered piece by piece and stop at each iovec's length.
  const abi::iovec iov[2] = {{BUF, 6}, {BUF + 0x1000, 8}};
  mem().write(IOV, iov, sizeof iov);
  // This array can be read but the buffer it names cannot, which separates a failed buffer read
  // from a failed array read.
  mem().write_struct(IOV + 0x1000, abi::iovec{HOLE, 10});
  // The payload length is the smallest of the result, the snapshot length and what the array
  // covers. A result of 10 takes 6 bytes from the first buffer and 4 from the second,
  // "012345abcd"; a result of 14 with snaplen 8 takes 6 and 2. With a result of 0 or less nothing
  // is read, so even HOLE as the array is accepted.
  struct tcase {
    const char* what;
    int64_t res;
    uint64_t iov, cnt;
    uint32_t snaplen;
    int want_result;
    std::string want;
  } cases[] = {
      {"10 bytes of the local buffers", 10, IOV, 2, 80, FILL_OK, "012345abcd"},
      {"the whole of them", 14, IOV, 2, 80, FILL_OK, "012345abcdefgh"},
      {"cut at the snapshot length", 14, IOV, 2, 8, FILL_OK, "012345ab"},
      {"failed call", -1, IOV, 2, 80, FILL_OK, ""},
      {"nothing moved", 0, IOV, 2, 80, FILL_OK, ""},
      {"nothing moved: the array is not read", 0, HOLE, 2, 80, FILL_OK, ""},
      {"failed call with an unreadable array", -14, HOLE, 2, 80, FILL_OK, ""},
      {"an unreadable buffer drops the event", 10, IOV + 0x1000, 1, 80, FILL_USER_FAULT, ""},
      {"an unreadable array drops the event", 10, HOLE, 2, 80, FILL_USER_FAULT, ""},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    // Set for every case, since the one that lowers it to 8 would otherwise cut the payloads of
    // those after it.
    consumer.snaplen = c.snaplen;
    for (uint32_t type : {EVT_PROCESS_VM_READV_X, EVT_PROCESS_VM_WRITEV_X}) {
      filler_fn fn = type == EVT_PROCESS_VM_READV_X ? f_sys_process_vm_readv_x : f_sys_process_vm_writev_x;
      const record r = call(fn, type, c.res, {0xffffffff, c.iov, c.cnt, 0, 0, 0});
      ASSERT_EQ(r.result, c.want_result);
      // A dropped event has no parameters to compare, so the expected text of those rows is not
      // used.
      if (r.result != FILL_OK) continue;
      EXPECT_EQ(r.raw("data"), c.want);
      expect(r, {{"res", c.res}, {"pid", -1}});
    }
  }
}

}  // namespace
