// Rate limits of log call sites, timed by the machine's clock (a fixed clock
// holds the interval open until a test advances it).
#include "kernel/platform.h"
#include "kernel/target.h"

ZERKA_TARGET_BEGIN

void ratelimit_state_init(ratelimit_state* rs, int64_t interval_ns, int burst) {
  rs->busy.store(false, std::memory_order_relaxed);
  rs->interval_ns = interval_ns;
  rs->burst = burst;
  rs->printed = 0;
  rs->missed = 0;
  rs->begin = 0;
}

bool ratelimit(ratelimit_state* rs, const char* func) {
  if (rs->interval_ns <= 0) return true;
  // Contention means a flood: the line is dropped rather than waited for.
  if (rs->busy.exchange(true, std::memory_order_acquire)) return false;
  const int64_t now = ktime_get_with_offset(TK_OFFS_BOOT);
  if (rs->begin == 0) rs->begin = now;
  if (now - rs->begin >= rs->interval_ns || now < rs->begin) {
    if (rs->missed) printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
    rs->begin = now;
    rs->printed = 0;
    rs->missed = 0;
  }
  bool pass = rs->burst > 0 && rs->printed < rs->burst;
  if (pass)
    ++rs->printed;
  else
    ++rs->missed;
  rs->busy.store(false, std::memory_order_release);
  return pass;
}

ZERKA_TARGET_END
