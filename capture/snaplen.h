// The snapshot length: how many payload bytes of a byte buffer a record keeps.
#pragma once

#include <cstdint>

struct filler_args;

// The number of payload bytes to keep for the byte buffer being written,
// given its first head_len bytes (at most 16 are examined) at kernel address
// head. Returns the consumer's snaplen.
uint32_t compute_snaplen(filler_args* args, const uint8_t* head, uint32_t head_len);
