// Filler names by event code. Until the filler table exists no event has one.
#include "capture/filler_names.h"

const char* ppm_filler_name(uint32_t) { return nullptr; }
