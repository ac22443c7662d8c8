// The two fillers whose parameters depend on the operation they record:
// quotactl, which reads the quota block, the information block or the format
// its command names (and loses the event when that read fails), and keyctl,
// which records each argument as a number or as a string by operation.
#include <cstdint>
#include <iterator>

#include "capture/fillers.h"
#include "capture/row_writer.h"
#include "fillers/facility.h"
#include "fillers/files.h"
#include "kernel/abi.h"
#include "kernel/target.h"
#include "kernel/usermem.h"
#include "schema/event_codes.h"

ZERKA_TARGET_BEGIN

namespace {

struct quota_cmd_map {
  uint32_t kernel;
  uint16_t encoded;
};
// The quotactl_cmds encoding of each kernel sub-command it names.
constexpr quota_cmd_map k_quota_cmds[] = {
    {abi::Q_SYNC_, PPM_Q_SYNC},           {abi::Q_QUOTAON_, PPM_Q_QUOTAON},
    {abi::Q_QUOTAOFF_, PPM_Q_QUOTAOFF},   {abi::Q_GETFMT_, PPM_Q_GETFMT},
    {abi::Q_GETINFO_, PPM_Q_GETINFO},     {abi::Q_SETINFO_, PPM_Q_SETINFO},
    {abi::Q_GETQUOTA_, PPM_Q_GETQUOTA},   {abi::Q_SETQUOTA_, PPM_Q_SETQUOTA},
    {abi::Q_XQUOTAON_, PPM_Q_XQUOTAON},   {abi::Q_XQUOTAOFF_, PPM_Q_XQUOTAOFF},
    {abi::Q_XGETQUOTA_, PPM_Q_XGETQUOTA}, {abi::Q_XSETQLIM_, PPM_Q_XSETQLIM},
    {abi::Q_XGETQSTAT_, PPM_Q_XGETQSTAT}, {abi::Q_XQUOTARM_, PPM_Q_XQUOTARM},
    {abi::Q_XQUOTASYNC_, PPM_Q_XQUOTASYNC},
};

}  // namespace

uint16_t quotactl_cmd_to_scap(uint64_t cmd) {
  const uint32_t sub = static_cast<uint32_t>(cmd) >> abi::QCMD_SHIFT_;
  for (const quota_cmd_map& m : k_quota_cmds)
    if (m.kernel == sub) return m.encoded;
  return 0;
}

uint8_t quotactl_type_to_scap(uint64_t cmd) {
  switch (cmd & abi::QCMD_TYPE_MASK_) {
    case abi::USRQUOTA_:
      return PPM_USRQUOTA;
    case abi::GRPQUOTA_:
      return PPM_GRPQUOTA;
    default:
      return 0;
  }
}

uint8_t quotactl_fmt_to_scap(uint64_t fmt) {
  switch (fmt) {
    case abi::QFMT_VFS_OLD_:
      return PPM_QFMT_VFS_OLD;
    case abi::QFMT_VFS_V0_:
      return PPM_QFMT_VFS_V0;
    case abi::QFMT_VFS_V1_:
      return PPM_QFMT_VFS_V1;
    default:
      return PPM_QFMT_NOT_USED;
  }
}

namespace {

// A value of a block, when its valid bit is set.
uint64_t if_valid(uint32_t valid, uint32_t bit, uint64_t v) { return (valid & bit) ? v : 0; }

}  // namespace

int f_sys_quotactl_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const uint64_t data = a[3];
  const uint16_t cmd = quotactl_cmd_to_scap(a[0]);

  // The block the command names, read before anything is written: an event
  // whose block cannot be read is not recorded at all.
  abi::if_dqblk dq{};
  if (cmd == PPM_Q_GETQUOTA || cmd == PPM_Q_SETQUOTA) {
    if (ppm_copy_from_user(&dq, data, sizeof dq) != 0) return FILL_USER_FAULT;
  }
  abi::if_dqinfo di{};
  if (cmd == PPM_Q_GETINFO || cmd == PPM_Q_SETINFO) {
    if (ppm_copy_from_user(&di, data, sizeof di) != 0) return FILL_USER_FAULT;
  }
  uint8_t fmt_out = PPM_QFMT_NOT_USED;
  if (cmd == PPM_Q_GETFMT) {
    uint32_t fmt = 0;
    if (ppm_copy_from_user(&fmt, data, sizeof fmt) != 0) return FILL_USER_FAULT;
    fmt_out = quotactl_fmt_to_scap(fmt);
  }
  const bool has_id = cmd == PPM_Q_GETQUOTA || cmd == PPM_Q_SETQUOTA || cmd == PPM_Q_XGETQUOTA || cmd == PPM_Q_XSETQLIM;
  const bool quota_on = cmd == PPM_Q_QUOTAON;

  const auto w = row_writer<EVT_QUOTACTL_X>(args).num(regs_return_value(args->sc_regs)).value(a[1], 0, true);
  const auto path = quota_on ? w.value(data, 0, true) : w.empty();
  const uint32_t v = dq.dqb_valid;
  const uint32_t iv = di.dqi_valid;
  return path.num(if_valid(v, abi::QIF_BLIMITS_, dq.dqb_bhardlimit))
      .num(if_valid(v, abi::QIF_BLIMITS_, dq.dqb_bsoftlimit))
      .num(if_valid(v, abi::QIF_SPACE_, dq.dqb_curspace))
      .num(if_valid(v, abi::QIF_ILIMITS_, dq.dqb_ihardlimit))
      .num(if_valid(v, abi::QIF_ILIMITS_, dq.dqb_isoftlimit))
      .num(if_valid(v, abi::QIF_BTIME_, dq.dqb_btime))
      .num(if_valid(v, abi::QIF_ITIME_, dq.dqb_itime))
      .num(if_valid(iv, abi::IIF_BGRACE_, di.dqi_bgrace))
      .num(if_valid(iv, abi::IIF_IGRACE_, di.dqi_igrace))
      .num(if_valid(iv, abi::IIF_FLAGS_, di.dqi_flags))
      .num(fmt_out)
      .num(cmd)
      .num(quotactl_type_to_scap(a[0]))
      .num(has_id ? a[2] : 0)
      .num(quota_on ? quotactl_fmt_to_scap(a[2]) : PPM_QFMT_NOT_USED)
      .done();
}

namespace {

// How keyctl records one of its arguments 1 to 4.
enum key_arg : uint8_t {
  K0,  // the number 0
  KN,  // the argument, as a number
  KS,  // the user string at the argument
};

// Entries of keyctl_dynamic_param.
constexpr uint8_t KEY_IDX_NUMBER = 0;
constexpr uint8_t KEY_IDX_STRING = 1;

struct key_row {
  key_arg arg[4];
};
constexpr key_row KEY_NONE{{K0, K0, K0, K0}};
constexpr key_row KEY_N{{KN, K0, K0, K0}};
constexpr key_row KEY_NN{{KN, KN, K0, K0}};
constexpr key_row KEY_NNN{{KN, KN, KN, K0}};
constexpr key_row KEY_NNNN{{KN, KN, KN, KN}};

// What each operation's arguments are, by kernel operation number; every
// number past the table records four zeros.
constexpr key_row k_keyctl_rows[] = {
    /* KEYCTL_GET_KEYRING_ID */ KEY_NN,
    /* KEYCTL_JOIN_SESSION_KEYRING */ {{KS, K0, K0, K0}},
    /* KEYCTL_UPDATE */ KEY_NNN,
    /* KEYCTL_REVOKE */ KEY_N,
    /* KEYCTL_CHOWN */ KEY_NNN,
    /* KEYCTL_SETPERM */ KEY_NN,
    /* KEYCTL_DESCRIBE */ KEY_NNN,
    /* KEYCTL_CLEAR */ KEY_N,
    /* KEYCTL_LINK */ KEY_NN,
    /* KEYCTL_UNLINK */ KEY_NN,
    /* KEYCTL_SEARCH */ {{KN, KS, KS, KN}},
    /* KEYCTL_READ */ KEY_NNN,
    /* KEYCTL_INSTANTIATE */ KEY_NNNN,
    /* KEYCTL_NEGATE */ KEY_NNN,
    /* KEYCTL_SET_REQKEY_KEYRING */ KEY_N,
    /* KEYCTL_SET_TIMEOUT */ KEY_NN,
    /* KEYCTL_ASSUME_AUTHORITY */ KEY_N,
    /* KEYCTL_GET_SECURITY */ KEY_NNN,
    /* KEYCTL_SESSION_TO_PARENT */ KEY_NONE,
    /* KEYCTL_REJECT */ KEY_NNNN,
    /* KEYCTL_INSTANTIATE_IOV */ KEY_NNNN,
    /* KEYCTL_INVALIDATE */ KEY_N,
    /* KEYCTL_GET_PERSISTENT */ KEY_NN,
    /* KEYCTL_DH_COMPUTE */ KEY_NNNN,
    /* KEYCTL_PKEY_QUERY */ {{KN, KN, KS, K0}},
    /* KEYCTL_PKEY_ENCRYPT */ {{KN, KS, KN, KN}},
    /* KEYCTL_PKEY_DECRYPT */ {{KN, KS, KN, KN}},
    /* KEYCTL_PKEY_SIGN */ {{KN, KS, KN, KN}},
    /* KEYCTL_PKEY_VERIFY */ {{KN, KS, KN, KN}},
    /* KEYCTL_RESTRICT_KEYRING */ {{KN, KS, KS, K0}},
    /* KEYCTL_MOVE */ KEY_NNNN,
    /* KEYCTL_CAPABILITIES */ KEY_NN,
    /* KEYCTL_WATCH_KEY */ KEY_NNN,
};
static_assert(std::size(k_keyctl_rows) == abi::KEYCTL_WATCH_KEY_ + 1, "one row per operation up to the last");

}  // namespace

int f_sys_keyctl_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const uint32_t op = static_cast<uint32_t>(a[0]);
  const key_row& row = op < std::size(k_keyctl_rows) ? k_keyctl_rows[op] : KEY_NONE;
  // Argument k + 1 as its operation records it.
  const auto arg = [&](auto w, int k) {
    switch (row.arg[k]) {
      case KN:
        return w.value(a[k + 1], 0, false, KEY_IDX_NUMBER);
      case KS:
        return w.value(a[k + 1], 0, true, KEY_IDX_STRING);
      default:
        return w.value(0, 0, false, KEY_IDX_NUMBER);
    }
  };
  const auto w = row_writer<EVT_KEYCTL_X>(args).num(signed_fd(regs_return_value(args->sc_regs))).num(op);
  return arg(arg(arg(arg(w, 0), 1), 2), 3).done();
}

ZERKA_TARGET_END
