// The snapshot length of byte-buffer parameters.
#include "capture/snaplen.h"

// No protocol raises the length yet: the consumer's snaplen.
uint32_t compute_snaplen_dynamic(filler_args* args, const uint8_t*, uint32_t) {
  return args->rec_consumer->snaplen.load(std::memory_order_relaxed);
}
