// The snapshot length: how many payload bytes of a byte buffer a record keeps.
//
// compute_snaplen is inline while the dynamic snapshot length is off; on, it
// looks the call's descriptor up and raises the consumer's snaplen by ports
// (the full-capture range, statsd, DNS, the call's address for sendto,
// recvfrom, sendmsg and recvmsg) and by the payload's first bytes (MySQL,
// PostgreSQL, MongoDB, HTTP; the prefixes are set at load by
// dpi_lookahead_init).
#pragma once

#include <atomic>
#include <cstdint>

#include "capture/serializer.h"
#include "kernel/target.h"
#include "module/consumer.h"

ZERKA_TARGET_BEGIN

// The first four characters of each HTTP request method and of a response,
// read as a little-endian 32-bit number; set once by dpi_lookahead_init at
// load (module/module.h), read only afterwards.
extern uint32_t g_http_options_intval, g_http_get_intval, g_http_head_intval, g_http_post_intval;
extern uint32_t g_http_put_intval, g_http_delete_intval, g_http_trace_intval, g_http_connect_intval;
extern uint32_t g_http_resp_intval;

// The most the dynamic snapshot length raises a payload to (traffic of the
// full-capture ports).
inline constexpr uint32_t SNAPLEN_FULLCAPTURE = 16000;

// The dynamic snapshot length of a consumer that turned it on: the
// consumer's snaplen, raised for the payloads of known protocols.
uint32_t compute_snaplen_dynamic(filler_args* args, const uint8_t* head, uint32_t head_len);

// The number of payload bytes to keep for the byte buffer being written,
// given its first head_len bytes (at most 16 are examined) at kernel address
// head: the consumer's snaplen, unless its dynamic snapshot length is on.
// Inline: with the dynamic snapshot length off it is one load, on every
// payload of the event path.
inline uint32_t compute_snaplen(filler_args* args, const uint8_t* head, uint32_t head_len) {
  capture_consumer* c = args->rec_consumer;
  // Relaxed: consumer settings (see capture/recorder.cpp).
  if (!c->do_dynamic_snaplen.load(std::memory_order_relaxed)) return c->snaplen.load(std::memory_order_relaxed);
  return compute_snaplen_dynamic(args, head, head_len);
}

ZERKA_TARGET_END
