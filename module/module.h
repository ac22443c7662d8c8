// The module's frame: versions, the three module parameters, the devices,
// and the entry points of load and unload.
#pragma once

#include <cstdint>

#include "kernel/platform.h"
#include "kernel/target.h"
#include "schema/uapi.h"

ZERKA_TARGET_BEGIN

inline constexpr const char* ZERKA_DRIVER_VERSION = "10.1.0+driver";
inline constexpr const char* ZERKA_API_VERSION = "10.0.0";
inline constexpr const char* ZERKA_SCHEMA_VERSION = "4.5.0";

// Module parameters. verbose and max_consumers are given at load time only;
// g_buffer_bytes_dim may also be written by root at run time and applies to
// consumers created afterwards (read it with read_once).
extern bool verbose;
extern unsigned int max_consumers;
extern unsigned long g_buffer_bytes_dim;
extern const kernel_param_ops g_buffer_bytes_dim_ops;
inline constexpr unsigned long DEFAULT_BUFFER_BYTES_DIM = 8388608;
inline constexpr unsigned long MAX_BUFFER_BYTES_DIM = 1ul << 31;  // below 2^32: head and tail are u32
inline constexpr unsigned int DEFAULT_MAX_CONSUMERS = 5;
// Accepts values above 8192 and below 2^32 that are powers of two and
// multiples of 4096.
int set_g_buffer_bytes_dim(const char* val, const kernel_param* kp);

// The rate limit of the recorder's line for an event type without filler: a
// flood of one such event cannot fill the log.
extern ratelimit_state g_null_filler_ratelimit;

// One device per possible CPU; device j serves CPU j.
struct capture_device {
  kdev_t dev;
  struct cdev cdev;
  wait_queue_head read_queue;
};
extern uint32_t g_ppm_major;
extern uint32_t g_ppm_numdevs;
extern device_class* g_ppm_class;
extern capture_device* g_ppm_devs;
extern const file_operations g_ppm_fops;

// Node callback of the class: mode 0400, no name of its own.
char* ppm_devnode(device* dev, umode_t* mode);
// Callback of the walk over the kernel's tracepoints at load.
void visit_tracepoint(tracepoint* tp, void* priv);

int init_module();
void cleanup_module();
// What the loader gets: entry points, parameters, module information.
extern const module_desc g_zerka_module;

// The ioctl interface (module/ioctl.cpp).
long ppm_ioctl(file* filp, unsigned int cmd, unsigned long arg);
// Prepares the HTTP prefixes of the dynamic snapshot length; 0 on success.
int dpi_lookahead_init();

ZERKA_TARGET_END
