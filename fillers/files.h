// Operations the file, path and descriptor fillers share: the open-flag
// conversion, the device-number packing, the device, inode and layer of a
// descriptor.
#pragma once

#include <cstdint>

#include "capture/serializer.h"
#include "kernel/platform.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

// Encoded open flags (the file_flags table of the schema).
inline constexpr uint32_t PPM_O_NONE = 0;
inline constexpr uint32_t PPM_O_RDONLY = 1 << 0;
inline constexpr uint32_t PPM_O_WRONLY = 1 << 1;
inline constexpr uint32_t PPM_O_RDWR = PPM_O_RDONLY | PPM_O_WRONLY;
inline constexpr uint32_t PPM_O_CREAT = 1 << 2;
inline constexpr uint32_t PPM_O_APPEND = 1 << 3;
inline constexpr uint32_t PPM_O_DSYNC = 1 << 4;
inline constexpr uint32_t PPM_O_EXCL = 1 << 5;
inline constexpr uint32_t PPM_O_NONBLOCK = 1 << 6;
inline constexpr uint32_t PPM_O_SYNC = 1 << 7;
inline constexpr uint32_t PPM_O_TRUNC = 1 << 8;
inline constexpr uint32_t PPM_O_DIRECT = 1 << 9;
inline constexpr uint32_t PPM_O_DIRECTORY = 1 << 10;
inline constexpr uint32_t PPM_O_LARGEFILE = 1 << 11;
inline constexpr uint32_t PPM_O_CLOEXEC = 1 << 12;
inline constexpr uint32_t PPM_O_TMPFILE = 1 << 13;
inline constexpr uint32_t PPM_O_F_CREATED = 1 << 14;
inline constexpr uint32_t PPM_FD_UPPER_LAYER = 1 << 15;
inline constexpr uint32_t PPM_FD_LOWER_LAYER = 1 << 16;

// Encoded fchownat flags (fchownat_flags).
inline constexpr uint32_t PPM_AT_SYMLINK_NOFOLLOW = 0x400;
inline constexpr uint32_t PPM_AT_EMPTY_PATH = 0x1000;

// Encoded creat flags (creat_flags).
inline constexpr uint16_t PPM_FD_UPPER_LAYER_CREAT = 1;
inline constexpr uint16_t PPM_FD_LOWER_LAYER_CREAT = 2;

// Kernel open flags to file_flags: the access mode, then one encoded flag
// per kernel flag the encoding has; O_NOCTTY, FASYNC, O_NOFOLLOW, O_NOATIME
// and O_PATH are not carried.
uint32_t open_flags_to_scap(uint64_t flags);
// The mode an open records: argument & 0xfff when the flags create a file
// (O_CREAT or the tmpfile bit), else 0.
uint32_t open_modes_to_scap(uint64_t flags, uint64_t mode);

// A kernel device number in the 32-bit user-space packing: minor bits 0-7,
// then the major in bits 8-19, then minor bits 8-19 in bits 20-31.
inline constexpr uint32_t ppm_encode_dev(kdev_t dev) {
  const uint32_t minor = MINOR(dev);
  return (minor & 0xff) | (MAJOR(dev) << 8) | ((minor & ~0xffu) << 12);
}

// Device number (packed), inode number and overlay layer of the current
// task's descriptor fd. Outputs it cannot determine keep their values.
void get_dev_ino_overlay_from_fd(int64_t fd, uint32_t* dev, uint64_t* ino, int* layer);

ZERKA_TARGET_END
