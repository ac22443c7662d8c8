// Filler names by event code, from the filler table and the filler list.
#include "capture/filler_names.h"

#include "capture/fillers_table.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

namespace {
struct filler_name {
  filler_fn fn;
  const char* name;
};
constexpr filler_name k_names[] = {
#define FILLER_NAME(name) {name, #name},
    FILLER_LIST(FILLER_NAME)
#undef FILLER_NAME
};
}  // namespace

const char* ppm_filler_name(uint32_t event_code) {
  if (event_code >= PPM_EVENT_MAX) return nullptr;
  const filler_fn fn = g_ppm_events[event_code].callback;
  if (!fn) return nullptr;
  for (const filler_name& n : k_names)
    if (n.fn == fn) return n.name;
  return nullptr;
}

ZERKA_TARGET_END
