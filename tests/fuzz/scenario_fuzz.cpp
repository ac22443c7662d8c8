// Fuzzes the scenario parser: any input is either refused with errors that
// carry a line inside the file, or accepted as a scenario whose steps are in
// time order and within the limits. Any crash or read outside is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "scenario/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  scenario::scenario sc;
  std::vector<scenario::error> errors;
  const bool ok = scenario::parse(text, "fuzz.scn", &sc, &errors);
  if (ok != errors.empty()) __builtin_trap();
  if (errors.size() > scenario::MAX_ERRORS) __builtin_trap();
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  for (const scenario::error& e : errors)
    if (e.line < 0 || static_cast<size_t>(e.line) > lines || e.message.empty()) __builtin_trap();
  if (!ok) return 0;
  if (sc.steps.size() > scenario::MAX_STEPS || sc.consumers.empty()) __builtin_trap();
  for (size_t i = 1; i < sc.steps.size(); ++i)
    if (sc.steps[i].t_ns < sc.steps[i - 1].t_ns) __builtin_trap();
  for (const scenario::step& st : sc.steps)
    if (st.cpu < 0 || st.cpu >= sc.machine.cpus) __builtin_trap();
  for (const scenario::mem_op& op : sc.memory)
    if (op.addr >= scenario::USER_LIMIT) __builtin_trap();
  return 0;
}
