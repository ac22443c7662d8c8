// The event table as compile-time data: g_event_info_data, one event_desc per
// event code from schema/event_table_rows.inc, for code that wants to check
// itself against the schema with static_assert. g_event_info is the same
// array under its run-time name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "schema/event_schema.h"
#include "schema/name_tables.h"

namespace event_rows {

template <size_t N>
constexpr void copy_name(char (&dst)[PPM_NAME_LEN], const char (&src)[N]) {
  static_assert(N <= PPM_NAME_LEN, "a name and its NUL must fit in 32 bytes");
  for (size_t i = 0; i + 1 < N; ++i) dst[i] = src[i];
}

template <size_t N>
constexpr param_desc make_param(const char (&name)[N], ppm_param_type type, ppm_print_format fmt) {
  param_desc p{};
  copy_name(p.name, name);
  p.type = type;
  p.fmt = fmt;
  return p;
}

// A flag, mode or enumeration parameter: info is its name_value table.
template <size_t N, size_t M>
constexpr param_desc make_param(const char (&name)[N], ppm_param_type type, ppm_print_format fmt,
                                const name_value (&table)[M]) {
  param_desc p = make_param(name, type, fmt);
  p.info = table;
  return p;
}

// A dynamic parameter: info is the descriptor table its index byte selects in.
template <size_t N, size_t M>
constexpr param_desc make_param(const char (&name)[N], ppm_param_type type, ppm_print_format fmt,
                                const param_desc (&table)[M]) {
  static_assert(M > 0 && M <= 255, "ninfo is one byte");
  param_desc p = make_param(name, type, fmt);
  p.info = table;
  p.ninfo = static_cast<uint8_t>(M);
  return p;
}

template <size_t N, typename... Params>
constexpr event_desc make_event(const char (&name)[N], uint32_t category, uint32_t flags,
                                const Params&... params) {
  static_assert(sizeof...(Params) <= PPM_MAX_EVENT_PARAMS, "at most 32 parameters");
  event_desc e{};  // unused parameter slots stay all zero
  copy_name(e.name, name);
  e.category = category;
  e.flags = flags;
  e.nparams = static_cast<uint32_t>(sizeof...(Params));
  size_t i = 0;
  ((e.params[i++] = params), ...);
  return e;
}

}  // namespace event_rows

// Expanders for schema/event_table_rows.inc.
#define ZERKA_EV_ROW(code, ...) ::event_rows::make_event(__VA_ARGS__),
#define ZERKA_EV_PARAM(...) ::event_rows::make_param(__VA_ARGS__)
#define ZERKA_EV_NA(code) EV(code, "NA", EVC_NONE, EVF_NO_EVENT)

inline constexpr event_desc g_event_info_data[] = {
#define EV ZERKA_EV_ROW
#define P ZERKA_EV_PARAM
#define NA ZERKA_EV_NA
#include "schema/event_table_rows.inc"
#undef NA
#undef P
#undef EV
};
static_assert(std::size(g_event_info_data) == PPM_EVENT_MAX, "one row per event code");
