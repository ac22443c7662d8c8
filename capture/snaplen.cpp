// The snapshot length of byte-buffer parameters: the consumer's snaplen.
#include "capture/snaplen.h"

#include "capture/serializer.h"
#include "module/consumer.h"

uint32_t compute_snaplen(filler_args* args, const uint8_t*, uint32_t) { return args->rec_consumer->snaplen; }
