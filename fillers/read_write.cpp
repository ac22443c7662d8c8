// Fillers of the calls that move data through descriptors (plain, positioned
// and vectored reads and writes, sendfile, splice, copy_file_range), wait on
// them (poll, ppoll), or make, duplicate, close and steer them (pipes, the
// dup family, close, close_range, fcntl, ioctl, lseek). Payloads obey the
// consumer's snapshot length and the room in the ring.
#include <cstring>

#include "capture/fillers.h"
#include "capture/hot_fillers.h"
#include "capture/row_writer.h"
#include "fillers/files.h"
#include "kernel/abi.h"
#include "kernel/files.h"
#include "kernel/target.h"
#include "module/consumer.h"
#include "schema/event_codes.h"

ZERKA_TARGET_BEGIN

namespace {

uint64_t low32_signed(uint64_t v) { return signed_fd(v); }

// write and pwrite: the data is what the call wrote, or, when it wrote
// nothing, what it was asked to write.
template <uint32_t Code>
ZERKA_ROW_INLINE inline auto write_params(filler_args* args) {
  const uint64_t* a = args->sc_args;
  args->snaplen_fd = static_cast<int32_t>(a[0]);
  const int64_t res = regs_return_value(args->sc_regs);
  const auto w = row_writer<Code>(args).num(static_cast<uint64_t>(res));
  args->apply_snaplen = 1;
  const uint32_t len = res > 0 ? static_cast<uint32_t>(res) : static_cast<uint32_t>(a[2]);
  return w.user_bytes(a[1], len).num(low32_signed(static_cast<uint64_t>(args->snaplen_fd))).num(a[2]);
}

// readv and preadv: res, size (limited to R), data (at most R bytes), fd. An
// unreadable array or buffer fails the event.
template <uint32_t Code>
ZERKA_ROW_INLINE inline auto readv_params(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t res = regs_return_value(args->sc_regs);
  const auto w = row_writer<Code>(args).num(static_cast<uint64_t>(res));
  const auto gathered = res <= 0 ? w.num(0).empty() : w.template call<2>([&](filler_args* f) {
    return parse_readv_writev_bufs(f, a[1], a[2], res, IOV_PUSH_SIZE | IOV_PUSH_DATA, static_cast<int32_t>(a[0]));
  });
  return gathered.num(low32_signed(a[0]));
}

// writev and pwritev: res, data (every buffer, whatever R is), fd, size. An
// unreadable array or buffer gives an empty data and a size of 0.
template <uint32_t Code>
ZERKA_ROW_INLINE inline auto writev_params(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t snaplen = args->rec_consumer->snaplen.load(std::memory_order_relaxed);
  const int32_t sfd = static_cast<int32_t>(a[0]);
  return row_writer<Code>(args)
      .num(regs_return_value(args->sc_regs))
      .template call<1>([&](filler_args* f) {
        const int r = parse_readv_writev_bufs(f, a[1], a[2], snaplen, IOV_PUSH_DATA | IOV_IS_WRITE, sfd);
        return r == FILL_USER_FAULT ? push_empty_param(f) : r;
      })
      .num(low32_signed(a[0]))
      .template call<1>([&](filler_args* f) {
        const int r = parse_readv_writev_bufs(f, a[1], a[2], snaplen, IOV_PUSH_SIZE | IOV_IS_WRITE, sfd);
        return r == FILL_USER_FAULT ? val_to_ring(f, 0, 0, false, 0) : r;
      });
}

// lseek whence: SEEK_SET, SEEK_CUR and SEEK_END keep their values, anything
// else (SEEK_DATA, SEEK_HOLE) is SEEK_SET.
uint8_t whence_to_scap(uint64_t whence) {
  return whence == abi::SEEK_CUR_ || whence == abi::SEEK_END_ ? static_cast<uint8_t>(whence) : 0;
}

struct command_map {
  uint64_t kernel;
  uint8_t encoded;
};
// The fcntl_commands encoding of each kernel command it names.
constexpr command_map k_fcntl_commands[] = {
    {abi::FCNTL_DUPFD, 0x1},        {abi::FCNTL_GETFD, 0x2},       {abi::FCNTL_SETFD, 0x3},
    {abi::FCNTL_GETFL, 0x4},        {abi::FCNTL_SETFL, 0x5},       {abi::FCNTL_GETLK, 0x6},
    {abi::FCNTL_SETLK, 0x8},        {abi::FCNTL_SETLKW, 0x9},      {abi::FCNTL_SETOWN, 0xa},
    {abi::FCNTL_GETOWN, 0xc},       {abi::FCNTL_SETSIG, 0xd},      {abi::FCNTL_GETSIG, 0xf},
    {abi::FCNTL_SETOWN_EX, 0x15},   {abi::FCNTL_GETOWN_EX, 0x16},  {abi::FCNTL_SETLEASE, 0x17},
    {abi::FCNTL_GETLEASE, 0x18},    {abi::FCNTL_CANCELLK, 0x19},   {abi::FCNTL_DUPFD_CLOEXEC, 0x1a},
    {abi::FCNTL_NOTIFY, 0x1b},      {abi::FCNTL_SETPIPE_SZ, 0x1c}, {abi::FCNTL_GETPIPE_SZ, 0x1d},
    {abi::FCNTL_OFD_GETLK, 0x1e},   {abi::FCNTL_OFD_SETLK, 0x1f},  {abi::FCNTL_OFD_SETLKW, 0x20},
};

uint8_t fcntl_cmd_to_scap(uint64_t cmd) {
  for (const command_map& m : k_fcntl_commands)
    if (m.kernel == cmd) return m.encoded;
  return 0;  // UNKNOWN
}

uint32_t pipe2_flags_to_scap(uint64_t flags) {
  if (static_cast<int32_t>(flags) < 0) return 0;
  uint32_t r = 0;
  if (flags & abi::O_NONBLOCK_) r |= PPM_O_NONBLOCK;
  if (flags & abi::O_DIRECT_) r |= PPM_O_DIRECT;
  if (flags & abi::O_CLOEXEC_) r |= PPM_O_CLOEXEC;
  return r;
}

// The inode number of the pipe whose read end is fd1 (0 when the call
// failed or the descriptor cannot be looked up).
uint64_t pipe_ino(int64_t res, int32_t fd1) {
  if (res != 0 || fd1 < 0) return 0;
  files_struct* files = task_files(get_current());
  if (!files) return 0;
  uint64_t ino = 0;
  spinlock_t* lock = files_file_lock(files);
  spin_lock(lock);
  fdtable* fdt = files_fdtable(files);
  if (static_cast<unsigned>(fd1) < fdt_max_fds(fdt))
    if (file* f = fdt_fd(fdt, static_cast<unsigned>(fd1)))
      if (inode* in = file_inode(f)) ino = inode_ino(in);
  spin_unlock(lock);
  return ino;
}

// pipe and pipe2: res, fd1, fd2, ino.
template <uint32_t Code>
ZERKA_ROW_INLINE inline auto pipe_params(filler_args* args) {
  const int64_t res = regs_return_value(args->sc_regs);
  int32_t fds[2] = {-1, -1};
  if (ppm_copy_from_user(fds, args->sc_args[0], sizeof fds) != 0) fds[0] = fds[1] = -1;
  return row_writer<Code>(args)
      .num(static_cast<uint64_t>(res))
      .num(low32_signed(static_cast<uint32_t>(fds[0])))
      .num(low32_signed(static_cast<uint32_t>(fds[1])))
      .num(pipe_ino(res, fds[0]));
}

// The kernel's poll events to poll_flags, one entry per bit the encoding
// carries.
struct poll_map {
  uint16_t kernel, encoded;
};
constexpr poll_map k_poll_events[] = {
    {abi::POLLIN_, 0x1},       {abi::POLLPRI_, 0x2},      {abi::POLLOUT_, 0x4},     {abi::POLLRDHUP_, 0x8},
    {abi::POLLERR_, 0x10},     {abi::POLLHUP_, 0x20},     {abi::POLLNVAL_, 0x40},   {abi::POLLRDNORM_, 0x80},
    {abi::POLLRDBAND_, 0x100}, {abi::POLLWRNORM_, 0x200}, {abi::POLLWRBAND_, 0x400},
};
constexpr uint16_t poll_events_by_table(uint16_t ev) {
  uint16_t r = 0;
  for (const poll_map& m : k_poll_events)
    if (ev & m.kernel) r = static_cast<uint16_t>(r | m.encoded);
  return r;
}

// The same in a few operations: POLLIN, POLLPRI and POLLOUT keep their bits,
// POLLERR to POLLWRBAND move one bit up, POLLRDHUP takes the bit they leave.
constexpr uint16_t k_poll_kept = abi::POLLIN_ | abi::POLLPRI_ | abi::POLLOUT_;
constexpr uint16_t k_poll_shifted = abi::POLLERR_ | abi::POLLHUP_ | abi::POLLNVAL_ | abi::POLLRDNORM_ |
                                    abi::POLLRDBAND_ | abi::POLLWRNORM_ | abi::POLLWRBAND_;
constexpr uint16_t poll_events_to_scap(uint16_t ev) {
  return static_cast<uint16_t>((ev & k_poll_kept) | ((ev & k_poll_shifted) << 1) | ((ev & abi::POLLRDHUP_) ? 0x8 : 0));
}

// Both forms treat each bit on its own, so they agree when they agree bit by
// bit.
constexpr bool poll_forms_agree() {
  for (uint32_t b = 0; b < 16; ++b)
    if (poll_events_to_scap(static_cast<uint16_t>(1u << b)) != poll_events_by_table(static_cast<uint16_t>(1u << b)))
      return false;
  return true;
}
static_assert(poll_forms_agree());

// Room in the scratch page for n records and the list built from them.
constexpr uint64_t k_poll_max_fds = (SCRATCH_SIZE - 2) / 18;
constexpr uint32_t POLL_RECORD = sizeof(abi::pollfd);
constexpr uint32_t POLL_ENTRY = 10;  // descriptor s64, returned events u16

// The descriptor list of poll and ppoll: a count, then each descriptor with
// the events it returned.
int poll_parse_fds(filler_args* args) {
  const uint64_t n = args->sc_args[1];
  if (n > k_poll_max_fds) return FILL_NO_ROOM;
  uint8_t* const records = args->scratch;
  if (ppm_copy_from_user(records, args->sc_args[0], n * POLL_RECORD) != 0) {
    static constexpr uint8_t k_empty[2] = {0, 0};
    return val_to_ring(args, reinterpret_cast<uint64_t>(k_empty), sizeof k_empty, false, 0);
  }
  uint8_t* const list = records + n * POLL_RECORD;
  const uint16_t count = static_cast<uint16_t>(n);
  std::memcpy(list, &count, 2);
  uint8_t* out = list + 2;
  for (uint64_t j = 0; j < n; ++j) {
    abi::pollfd p;
    std::memcpy(&p, records + j * POLL_RECORD, sizeof p);
    const int64_t fd = p.fd;
    const uint16_t ev = poll_events_to_scap(p.revents);
    std::memcpy(out, &fd, 8);
    std::memcpy(out + 8, &ev, 2);
    out += POLL_ENTRY;
  }
  return val_to_ring(args, reinterpret_cast<uint64_t>(list), static_cast<uint32_t>(2 + POLL_ENTRY * n), false, 0);
}

// An 8-byte user value at addr; 0 for a null address or one that cannot be
// read.
uint64_t user_u64(uint64_t addr) {
  uint64_t v = 0;
  if (addr == 0 || ppm_copy_from_user(&v, addr, sizeof v) != 0) return 0;
  return v;
}

}  // namespace

int f_sys_read_x(filler_args* args) { return fill_sys_read_x(args); }
int f_sys_pread64_x(filler_args* args) { return read_params<EVT_PREAD_X>(args).num(args->sc_args[3]).done(); }
int f_sys_write_x(filler_args* args) { return write_params<EVT_WRITE_X>(args).done(); }
int f_sys_pwrite64_x(filler_args* args) { return write_params<EVT_PWRITE_X>(args).num(args->sc_args[3]).done(); }
int f_sys_readv_x(filler_args* args) { return readv_params<EVT_READV_X>(args).done(); }
int f_sys_preadv_x(filler_args* args) { return readv_params<EVT_PREADV_X>(args).num(args->sc_args[3]).done(); }
int f_sys_writev_x(filler_args* args) { return writev_params<EVT_WRITEV_X>(args).done(); }
int f_sys_pwritev_x(filler_args* args) { return writev_params<EVT_PWRITEV_X>(args).num(args->sc_args[3]).done(); }

int f_sys_sendfile_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_SENDFILE_X>(args)
      .num(regs_return_value(args->sc_regs))
      .num(user_u64(a[2]))
      .num(low32_signed(a[0]))
      .num(low32_signed(a[1]))
      .num(a[3])
      .done();
}

constexpr uint64_t k_splice_flags = abi::SPLICE_F_MOVE_ | abi::SPLICE_F_NONBLOCK_ | abi::SPLICE_F_MORE_ | abi::SPLICE_F_GIFT_;

int f_sys_splice_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_SPLICE_X>(args)
      .num(regs_return_value(args->sc_regs))
      .num(low32_signed(a[0]))
      .num(low32_signed(a[2]))
      .num(a[4])
      .num(a[5] & k_splice_flags)
      .done();
}

// The offsets are the addresses the caller passed.
int f_sys_copy_file_range_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_COPY_FILE_RANGE_X>(args)
      .num(regs_return_value(args->sc_regs))
      .num(low32_signed(a[2]))
      .num(a[3])
      .num(low32_signed(a[0]))
      .num(a[1])
      .num(a[4])
      .done();
}

int f_sys_pipe_x(filler_args* args) { return pipe_params<EVT_PIPE_X>(args).done(); }
int f_sys_pipe2_x(filler_args* args) {
  return pipe_params<EVT_PIPE2_X>(args).num(pipe2_flags_to_scap(args->sc_args[1])).done();
}

int f_sys_dup_x(filler_args* args) {
  return row_writer<EVT_DUP_X>(args).num(low32_signed(regs_return_value(args->sc_regs))).num(low32_signed(args->sc_args[0])).done();
}

int f_sys_dup2_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_DUP2_X>(args)
      .num(low32_signed(regs_return_value(args->sc_regs)))
      .num(low32_signed(a[0]))
      .num(low32_signed(a[1]))
      .done();
}

int f_sys_dup3_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_DUP3_X>(args)
      .num(low32_signed(regs_return_value(args->sc_regs)))
      .num(low32_signed(a[0]))
      .num(low32_signed(a[1]))
      .num((a[2] & abi::O_CLOEXEC_) ? PPM_O_CLOEXEC : 0)
      .done();
}

int f_sys_close_x(filler_args* args) {
  return row_writer<EVT_CLOSE_X>(args).num(regs_return_value(args->sc_regs)).num(low32_signed(args->sc_args[0])).done();
}

// CLOSE_RANGE_UNSHARE and CLOSE_RANGE_CLOEXEC keep their values.
int f_sys_close_range_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  constexpr uint64_t k_carried = abi::CLOSE_RANGE_UNSHARE_ | abi::CLOSE_RANGE_CLOEXEC_;
  return row_writer<EVT_CLOSE_RANGE_X>(args).num(regs_return_value(args->sc_regs)).num(a[0]).num(a[1]).num(a[2] & k_carried).done();
}

int f_sys_fcntl_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_FCNTL_X>(args)
      .num(regs_return_value(args->sc_regs))
      .num(low32_signed(a[0]))
      .num(fcntl_cmd_to_scap(a[1]))
      .num(a[2])
      .done();
}

int f_sys_ioctl_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_IOCTL_X>(args).num(regs_return_value(args->sc_regs)).num(low32_signed(a[0])).num(a[1]).num(a[2]).done();
}

int f_sys_lseek_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_LSEEK_X>(args)
      .num(regs_return_value(args->sc_regs))
      .num(low32_signed(a[0]))
      .num(a[1])
      .num(whence_to_scap(a[2]))
      .done();
}

// The offset comes in two halves, high then low.
int f_sys_llseek_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_LLSEEK_X>(args)
      .num(regs_return_value(args->sc_regs))
      .num(low32_signed(a[0]))
      .num((a[1] << 32) + a[2])
      .num(whence_to_scap(a[4]))
      .done();
}

int f_sys_poll_x(filler_args* args) {
  return row_writer<EVT_POLL_X>(args)
      .num(regs_return_value(args->sc_regs))
      .call<1>(poll_parse_fds)
      .num(args->sc_args[2])
      .done();
}

int f_sys_ppoll_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const auto w = row_writer<EVT_PPOLL_X>(args).num(regs_return_value(args->sc_regs)).call<1>(poll_parse_fds);
  const auto t = a[2] ? w.call<1>([&](filler_args* f) { return timespec_parse(f, a[2]); }) : w.num(0);
  return t.num(static_cast<uint32_t>(user_u64(a[3]))).done();
}

ZERKA_TARGET_END
