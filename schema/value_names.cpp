// Lookups of the value names: dense arrays by number, built once from the
// tables of value_names.h, so that a reader names a value with one load.
#include "schema/value_names.h"

#include <array>
#include <cstdio>

namespace {

// Entries ascend, have no gaps in their names and fit their dense array.
template <size_t N>
constexpr bool ascending_below(const name_value (&t)[N], uint32_t limit) {
  if (t[N - 1].name != nullptr) return false;
  for (size_t i = 0; i + 1 < N; ++i) {
    if (t[i].name == nullptr || t[i].value >= limit) return false;
    if (i > 0 && t[i].value <= t[i - 1].value) return false;
  }
  return true;
}

constexpr uint32_t ERRNO_LIMIT = 520, SIGNAL_LIMIT = 32, SYSCALL_LIMIT = SYSCALL_TABLE_SIZE;
static_assert(ascending_below(errno_names, ERRNO_LIMIT));
static_assert(ascending_below(signal_names, SIGNAL_LIMIT));
static_assert(ascending_below(syscall_names, SYSCALL_LIMIT));
static_assert(std::size(syscall_names) == 279 + 12 + 1);  // 0..294 without 244..259, 424..435

template <size_t LIMIT, size_t N>
constexpr std::array<const char*, LIMIT> dense(const name_value (&t)[N]) {
  std::array<const char*, LIMIT> a{};
  for (size_t i = 0; i + 1 < N; ++i) a[t[i].value] = t[i].name;
  return a;
}

constexpr auto g_errno_by_nr = dense<ERRNO_LIMIT>(errno_names);
constexpr auto g_signal_by_nr = dense<SIGNAL_LIMIT>(signal_names);
constexpr auto g_syscall_by_nr = dense<SYSCALL_LIMIT>(syscall_names);

// Portable codes are below 512 in the routing table; the first native number
// that carries a code names it.
constexpr uint32_t CODE_LIMIT = 1024;
struct code_names {
  std::array<const char*, CODE_LIMIT> by_code{};
  code_names() {
    for (uint32_t nr = SYSCALL_TABLE_SIZE; nr-- > 0;) {
      const uint32_t code = g_syscall_table[nr].sc_code;
      if (code != 0 && code < CODE_LIMIT && g_syscall_by_nr[nr]) by_code[code] = g_syscall_by_nr[nr];
    }
  }
};

}  // namespace

const char* errno_name(uint64_t err) { return err < ERRNO_LIMIT ? g_errno_by_nr[err] : nullptr; }

const char* signal_name(uint64_t sig, char (&buf)[16]) {
  if (sig < SIGNAL_LIMIT) return g_signal_by_nr[sig];
  if (sig > SIGNAL_RTMAX) return nullptr;
  if (sig == SIGNAL_RTMIN) return "SIGRTMIN";
  std::snprintf(buf, sizeof buf, "SIGRTMIN+%u", static_cast<unsigned>(sig - SIGNAL_RTMIN));
  return buf;
}

const char* syscall_name(uint64_t native_nr) {
  return native_nr < SYSCALL_LIMIT ? g_syscall_by_nr[native_nr] : nullptr;
}

const char* syscall_code_name(uint64_t code) {
  static const code_names names;
  return code < CODE_LIMIT ? names.by_code[code] : nullptr;
}
