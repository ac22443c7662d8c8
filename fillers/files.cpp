// Fillers of the calls that open or create files, and of those that name,
// link, rename, remove, mount, change the mode or owner of, or inspect paths
// and descriptors. The open family also reports the new descriptor's device
// and inode, whether the call created the file, and its overlay layer.
#include "fillers/files.h"

#include "capture/fillers.h"
#include "capture/row_writer.h"
#include "fillers/proc.h"
#include "kernel/abi.h"
#include "kernel/files.h"
#include "kernel/target.h"
#include "schema/event_codes.h"

ZERKA_TARGET_BEGIN

namespace {

struct flag_map {
  uint64_t kernel;
  uint32_t encoded;
};
constexpr flag_map k_open_flags[] = {
    {abi::O_CREAT_, PPM_O_CREAT},         {abi::O_EXCL_, PPM_O_EXCL},
    {abi::O_TRUNC_, PPM_O_TRUNC},         {abi::O_APPEND_, PPM_O_APPEND},
    {abi::O_NONBLOCK_, PPM_O_NONBLOCK},   {abi::O_DSYNC_, PPM_O_DSYNC},
    {abi::O_DIRECTORY_, PPM_O_DIRECTORY}, {abi::O_DIRECT_, PPM_O_DIRECT},
    {abi::O_LARGEFILE_, PPM_O_LARGEFILE}, {abi::O_CLOEXEC_, PPM_O_CLOEXEC},
    {abi::O_SYNC_FULL_, PPM_O_SYNC},      {abi::O_TMPFILE_BIT_, PPM_O_TMPFILE},
};

// The open file at fd of the table, read under its lock by fn; nothing
// happens for a descriptor out of the table's range or an empty slot.
template <class Fn>
void with_file_at(files_struct* files, uint64_t fd, Fn fn) {
  spinlock_t* lock = files_file_lock(files);
  spin_lock(lock);
  fdtable* fdt = files_fdtable(files);
  if (fd < fdt_max_fds(fdt))
    if (file* f = fdt_fd(fdt, static_cast<unsigned>(fd))) fn(f);
  spin_unlock(lock);
}

// The flags the exit events of the open family add: O_F_CREATED when the
// open created the file, and the layer flag.
uint32_t open_result_flags(int64_t res, int layer) {
  uint32_t flags = 0;
  files_struct* files = task_files(get_current());
  if (res >= 0 && files)
    with_file_at(files, static_cast<uint64_t>(res), [&](file* f) {
      if (file_f_mode(f) & abi::FMODE_CREATED) flags |= PPM_O_F_CREATED;
    });
  if (layer == OVERLAY_UPPER) flags |= PPM_FD_UPPER_LAYER;
  if (layer == OVERLAY_LOWER) flags |= PPM_FD_LOWER_LAYER;
  return flags;
}


// What the exit events of the open family say about the new descriptor.
struct opened {
  uint32_t dev = 0;
  uint64_t ino = 0;
  int layer = OVERLAY_NONE;
  uint32_t added = 0;  // O_F_CREATED and the layer flag
};
opened describe_opened(int64_t res) {
  opened o;
  get_dev_ino_overlay_from_fd(res, &o.dev, &o.ino, &o.layer);
  o.added = open_result_flags(res, o.layer);
  return o;
}

// The directory descriptors of linkat: AT_FDCWD as the encoding's -100 when
// its low 32 bits say so, any other value unchanged.
uint64_t linkat_dir(uint64_t arg) {
  return static_cast<int32_t>(arg) == abi::AT_FDCWD_ ? static_cast<uint64_t>(int64_t{abi::AT_FDCWD_}) : arg;
}

uint32_t fchownat_flags_to_scap(uint64_t flags) {
  uint32_t r = 0;
  if (flags & abi::AT_SYMLINK_NOFOLLOW_) r |= PPM_AT_SYMLINK_NOFOLLOW;
  if (flags & abi::AT_EMPTY_PATH_) r |= PPM_AT_EMPTY_PATH;
  return r;
}

// The old mount magic in the high half: only the low 16 bits are flags.
uint64_t mount_flags_to_scap(uint64_t flags) {
  return (flags & abi::MS_MGC_MSK_) == abi::MS_MGC_VAL_ ? flags & ~abi::MS_MGC_MSK_ : flags;
}

// The permission bits and the file type of mknod; type 0 is a regular file,
// a directory or symbolic link type adds nothing.
uint32_t mknod_mode_to_scap(uint64_t mode) {
  uint32_t r = static_cast<uint32_t>(mode & abi::S_IALLUGO_);
  const uint32_t type = static_cast<uint32_t>(mode) & abi::S_IFMT_;
  switch (type) {
    case abi::S_IFBLK_:
    case abi::S_IFCHR_:
    case abi::S_IFIFO_:
    case abi::S_IFREG_:
    case abi::S_IFSOCK_:
      r |= type;
      break;
    case 0:
      r |= abi::S_IFREG_;
      break;
    default:
      break;
  }
  return r;
}

}  // namespace

uint32_t open_flags_to_scap(uint64_t flags) {
  uint32_t r;
  switch (flags & abi::O_ACCMODE_) {
    case abi::O_WRONLY_:
      r = PPM_O_WRONLY;
      break;
    case abi::O_RDWR_:
      r = PPM_O_RDWR;
      break;
    default:  // O_RDONLY, and the access mode 3
      r = PPM_O_RDONLY;
      break;
  }
  for (const flag_map& m : k_open_flags)
    if (flags & m.kernel) r |= m.encoded;
  return r;
}

uint32_t open_modes_to_scap(uint64_t flags, uint64_t mode) {
  return (flags & (abi::O_CREAT_ | abi::O_TMPFILE_BIT_)) ? static_cast<uint32_t>(mode & abi::S_IALLUGO_) : 0;
}

void get_dev_ino_overlay_from_fd(int64_t fd, uint32_t* dev, uint64_t* ino, int* layer) {
  if (fd < 0) return;
  files_struct* files = task_files(get_current());
  if (!files) return;
  with_file_at(files, static_cast<uint64_t>(fd), [&](file* f) {
    *layer = ppm_get_overlay_layer(f);
    inode* in = file_inode(f);
    if (!in) return;
    *ino = inode_ino(in);
    if (super_block* sb = inode_sb(in)) *dev = ppm_encode_dev(sb_dev(sb));
  });
}

// ---------------------------------------------------------------------------
// The open family.

int f_sys_openat_e(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_OPENAT_E>(args)
      .num(signed_fd(a[0]))
      .value(a[1], 0, true)
      .num(open_flags_to_scap(a[2]))
      .num(open_modes_to_scap(a[2], a[3]))
      .done();
}

int f_sys_openat_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t res = regs_return_value(args->sc_regs);
  const opened o = describe_opened(res);
  return row_writer<EVT_OPENAT_X>(args)
      .num(static_cast<uint64_t>(res))
      .num(signed_fd(a[0]))
      .value(a[1], 0, true)
      .num(open_flags_to_scap(a[2]) | o.added)
      .num(open_modes_to_scap(a[2], a[3]))
      .num(o.dev)
      .num(o.ino)
      .done();
}

int f_sys_open_e(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_OPEN_E>(args)
      .value(a[0], 0, true)
      .num(open_flags_to_scap(a[1]))
      .num(open_modes_to_scap(a[1], a[2]))
      .done();
}

int f_sys_open_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t res = regs_return_value(args->sc_regs);
  const opened o = describe_opened(res);
  return row_writer<EVT_OPEN_X>(args)
      .num(static_cast<uint64_t>(res))
      .value(a[0], 0, true)
      .num(open_flags_to_scap(a[1]) | o.added)
      .num(open_modes_to_scap(a[1], a[2]))
      .num(o.dev)
      .num(o.ino)
      .done();
}

int f_sys_creat_e(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_CREAT_E>(args).value(a[0], 0, true).num(a[1] & abi::S_IALLUGO_).done();
}

int f_sys_creat_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t res = regs_return_value(args->sc_regs);
  const opened o = describe_opened(res);
  const uint16_t creat_flags = o.layer == OVERLAY_UPPER   ? PPM_FD_UPPER_LAYER_CREAT
                               : o.layer == OVERLAY_LOWER ? PPM_FD_LOWER_LAYER_CREAT
                                                          : 0;
  return row_writer<EVT_CREAT_X>(args)
      .num(static_cast<uint64_t>(res))
      .value(a[0], 0, true)
      .num(a[1] & abi::S_IALLUGO_)
      .num(o.dev)
      .num(o.ino)
      .num(creat_flags)
      .done();
}

// The open-how structure is not read: flags, mode and resolve are 0.
int f_sys_openat2_e(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_OPENAT2_E>(args).num(signed_fd(a[0])).value(a[1], 0, true).num(0).num(0).num(0).done();
}

int f_sys_openat2_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t res = regs_return_value(args->sc_regs);
  const opened o = describe_opened(res);
  return row_writer<EVT_OPENAT2_X>(args)
      .num(static_cast<uint64_t>(res))
      .num(signed_fd(a[0]))
      .value(a[1], 0, true)
      .num(o.added)
      .num(0)
      .num(0)
      .num(o.dev)
      .num(o.ino)
      .done();
}

// The path of the opened file is the kernel's name for it, rendered in the
// scratch page while a reference pins the file.
int f_sys_open_by_handle_at_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  const int64_t res = regs_return_value(args->sc_regs);
  const opened o = describe_opened(res);
  const char* name = nullptr;
  if (res >= 0 && res <= static_cast<int64_t>(UINT32_MAX)) {
    if (file* f = fget(static_cast<unsigned>(res))) {
      const path p = file_path(f);
      char* s = d_path(&p, reinterpret_cast<char*>(args->scratch), static_cast<int>(SCRATCH_SIZE));
      if (!IS_ERR(s)) name = s;
      fput(f);
    }
  }
  return row_writer<EVT_OPEN_BY_HANDLE_AT_X>(args)
      .num(static_cast<uint64_t>(res))
      .num(signed_fd(a[0]))
      .num(open_flags_to_scap(a[2]) | o.added)
      .str(name)
      .num(o.dev)
      .num(o.ino)
      .done();
}

// ---------------------------------------------------------------------------
// Names, links, modes, owners, mounts. res is always the result.

int f_sys_renameat_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_RENAMEAT_X>(args)
      .num(regs_return_value(args->sc_regs))
      .num(signed_fd(a[0]))
      .value(a[1], 0, true)
      .num(signed_fd(a[2]))
      .value(a[3], 0, true)
      .done();
}

int f_sys_renameat2_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_RENAMEAT2_X>(args)
      .num(regs_return_value(args->sc_regs))
      .num(signed_fd(a[0]))
      .value(a[1], 0, true)
      .num(signed_fd(a[2]))
      .value(a[3], 0, true)
      .num(a[4])
      .done();
}

int f_sys_linkat_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_LINKAT_X>(args)
      .num(regs_return_value(args->sc_regs))
      .num(linkat_dir(a[0]))
      .value(a[1], 0, true)
      .num(linkat_dir(a[2]))
      .value(a[3], 0, true)
      .num(a[4] & (abi::AT_SYMLINK_FOLLOW_ | abi::AT_EMPTY_PATH_))
      .done();
}

int f_sys_unlinkat_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_UNLINKAT_X>(args)
      .num(regs_return_value(args->sc_regs))
      .num(signed_fd(a[0]))
      .value(a[1], 0, true)
      .num(a[2] & abi::AT_REMOVEDIR_)
      .done();
}

int f_sys_symlinkat_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_SYMLINKAT_X>(args)
      .num(regs_return_value(args->sc_regs))
      .value(a[0], 0, true)
      .num(signed_fd(a[1]))
      .value(a[2], 0, true)
      .done();
}

int f_sys_mkdir_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_MKDIR_X>(args).num(regs_return_value(args->sc_regs)).value(a[0], 0, true).num(a[1]).done();
}

int f_sys_mkdirat_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_MKDIRAT_X>(args)
      .num(regs_return_value(args->sc_regs))
      .num(signed_fd(a[0]))
      .value(a[1], 0, true)
      .num(a[2])
      .done();
}

int f_sys_chmod_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_CHMOD_X>(args).num(regs_return_value(args->sc_regs)).value(a[0], 0, true).num(a[1] & abi::S_IALLUGO_).done();
}

int f_sys_fchmod_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_FCHMOD_X>(args).num(regs_return_value(args->sc_regs)).num(signed_fd(a[0])).num(a[1] & abi::S_IALLUGO_).done();
}

int f_sys_fchmodat_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_FCHMODAT_X>(args)
      .num(regs_return_value(args->sc_regs))
      .num(signed_fd(a[0]))
      .value(a[1], 0, true)
      .num(a[2] & abi::S_IALLUGO_)
      .done();
}

// chown and lchown: res, path, uid, gid.
int f_sys_chown_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return for_row<EVT_CHOWN_X, EVT_LCHOWN_X>(
      args, [&](auto w) { return w.num(regs_return_value(args->sc_regs)).value(a[0], 0, true).num(a[1]).num(a[2]).done(); });
}

int f_sys_lchown_x(filler_args* args) { return f_sys_chown_x(args); }

int f_sys_fchown_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_FCHOWN_X>(args).num(regs_return_value(args->sc_regs)).num(signed_fd(a[0])).num(a[1]).num(a[2]).done();
}

int f_sys_fchownat_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_FCHOWNAT_X>(args)
      .num(regs_return_value(args->sc_regs))
      .num(signed_fd(a[0]))
      .value(a[1], 0, true)
      .num(a[2])
      .num(a[3])
      .num(fchownat_flags_to_scap(a[4]))
      .done();
}

int f_sys_access_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_ACCESS_X>(args).num(regs_return_value(args->sc_regs)).value(a[0], 0, true).num(a[1] & (abi::R_OK_ | abi::W_OK_ | abi::X_OK_)).done();
}

int f_sys_newfstatat_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  constexpr uint64_t k_carried = abi::AT_SYMLINK_NOFOLLOW_ | abi::AT_NO_AUTOMOUNT_ | abi::AT_EMPTY_PATH_;
  return row_writer<EVT_NEWFSTATAT_X>(args)
      .num(regs_return_value(args->sc_regs))
      .num(signed_fd(a[0]))
      .value(a[1], 0, true)
      .num(a[3] & k_carried)
      .done();
}

// dev is the argument as passed: the device number is already in the
// user-space packing the other dev parameters use.
int f_sys_mknod_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_MKNOD_X>(args)
      .num(regs_return_value(args->sc_regs))
      .value(a[0], 0, true)
      .num(mknod_mode_to_scap(a[1]))
      .num(a[2])
      .done();
}

int f_sys_mknodat_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_MKNODAT_X>(args)
      .num(regs_return_value(args->sc_regs))
      .num(signed_fd(a[0]))
      .value(a[1], 0, true)
      .num(mknod_mode_to_scap(a[2]))
      .num(a[3])
      .done();
}

int f_sys_mount_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  return row_writer<EVT_MOUNT_X>(args)
      .num(regs_return_value(args->sc_regs))
      .value(a[0], 0, true)
      .value(a[1], 0, true)
      .value(a[2], 0, true)
      .num(mount_flags_to_scap(a[3]))
      .done();
}

int f_sys_umount_x(filler_args* args) {
  return row_writer<EVT_UMOUNT_X>(args).num(regs_return_value(args->sc_regs)).value(args->sc_args[0], 0, true).done();
}

int f_sys_umount2_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  constexpr uint64_t k_carried = abi::MNT_FORCE_ | abi::MNT_DETACH_ | abi::MNT_EXPIRE_ | abi::UMOUNT_NOFOLLOW_;
  return row_writer<EVT_UMOUNT2_X>(args).num(regs_return_value(args->sc_regs)).value(a[0], 0, true).num(a[1] & k_carried).done();
}

int f_sys_flock_x(filler_args* args) {
  const uint64_t* a = args->sc_args;
  constexpr uint64_t k_carried = abi::LOCK_SH_ | abi::LOCK_EX_ | abi::LOCK_NB_ | abi::LOCK_UN_;
  return row_writer<EVT_FLOCK_X>(args).num(regs_return_value(args->sc_regs)).num(signed_fd(a[0])).num(a[1] & k_carried).done();
}

// The path is the buffer the kernel has just filled, so only a call that
// succeeded has one.
int f_sys_getcwd_x(filler_args* args) {
  const int64_t res = regs_return_value(args->sc_regs);
  const auto w = row_writer<EVT_GETCWD_X>(args).num(static_cast<uint64_t>(res));
  return (res < 0 ? w.empty() : w.value(args->sc_args[0], 0, true)).done();
}

// getdents, getdents64, fstat and fchdir: res, fd.
int f_sys_getdents_x(filler_args* args) {
  return for_row<EVT_GETDENTS_X, EVT_GETDENTS64_X, EVT_FSTAT_X, EVT_FCHDIR_X>(args, [args](auto w) {
    return w.num(regs_return_value(args->sc_regs)).num(signed_fd(args->sc_args[0])).done();
  });
}
int f_sys_getdents64_x(filler_args* args) { return f_sys_getdents_x(args); }
int f_sys_fstat_x(filler_args* args) { return f_sys_getdents_x(args); }
int f_sys_fchdir_x(filler_args* args) { return f_sys_getdents_x(args); }

ZERKA_TARGET_END
