// Names of the fillers the engine runs, by event code, for the schema export.
#pragma once

#include <cstdint>

#include "kernel/target.h"

ZERKA_TARGET_BEGIN

// Name of the filler the engine runs for an event code, or nullptr.
const char* ppm_filler_name(uint32_t event_code);

ZERKA_TARGET_END
