// Builds event records byte by byte for tests. The header's length, count and
// length table follow from the parameters unless a test overrides them to
// make a bad record. Also small encoders for the filler-built types.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "schema/event_schema.h"

using bytes = std::vector<uint8_t>;

template <typename T>
bytes le(T v) {
  bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline bytes raw(std::string_view s) { return bytes(s.begin(), s.end()); }
// A string parameter: the characters and their NUL.
inline bytes cstr(std::string_view s) {
  bytes b = raw(s);
  b.push_back(0);
  return b;
}

inline bytes inet_addr4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return cat({{2, a, b, c, d}, le<uint16_t>(port)});
}
inline bytes inet_addr6(const bytes& addr16, uint16_t port) {
  return cat({{10}, addr16, le<uint16_t>(port)});
}
inline bytes unix_addr(std::string_view path) { return cat({{1}, cstr(path)}); }
inline bytes ipv6_loopback() {
  bytes a(16, 0);
  a[15] = 1;
  return a;
}
inline bytes fdlist(std::initializer_list<std::pair<int64_t, uint16_t>> fds) {
  bytes b = le<uint16_t>(static_cast<uint16_t>(fds.size()));
  for (auto [fd, flags] : fds) b = cat({b, le<int64_t>(fd), le<uint16_t>(flags)});
  return b;
}

class record_builder {
 public:
  explicit record_builder(uint16_t type, uint64_t ts = 1000000000, int64_t tid = 42)
      : type_(type), ts_(ts), tid_(tid) {}

  record_builder& param(bytes b) {
    params_.push_back(std::move(b));
    return *this;
  }
  record_builder& empty(size_t n = 1) {
    for (size_t i = 0; i < n; i++) params_.emplace_back();
    return *this;
  }
  // Overrides that make a record inconsistent.
  record_builder& total_length(uint32_t v) {
    len_ = v;
    return *this;
  }
  record_builder& param_count(uint32_t v) {
    nparams_ = v;
    return *this;
  }
  record_builder& length_entry(size_t i, uint16_t v) {
    if (lens_.size() <= i) lens_.resize(i + 1);
    lens_[i] = v;
    return *this;
  }

  bytes build() const {
    bytes lens, data;
    for (size_t i = 0; i < params_.size(); i++) {
      uint16_t l = i < lens_.size() && lens_[i] ? *lens_[i] : static_cast<uint16_t>(params_[i].size());
      lens = cat({lens, le<uint16_t>(l)});
      data = cat({data, params_[i]});
    }
    const uint32_t len = len_.value_or(static_cast<uint32_t>(26 + lens.size() + data.size()));
    const uint32_t n = nparams_.value_or(static_cast<uint32_t>(params_.size()));
    return cat({le<uint64_t>(ts_), le<int64_t>(tid_), le<uint32_t>(len), le<uint16_t>(type_),
                le<uint32_t>(n), lens, data});
  }

 private:
  uint16_t type_;
  uint64_t ts_;
  int64_t tid_;
  std::vector<bytes> params_;
  std::optional<uint32_t> len_, nparams_;
  std::vector<std::optional<uint16_t>> lens_;
};

// Index of a parameter in an event's row, or -1.
inline int param_index(uint16_t code, std::string_view name) {
  const event_desc& e = g_event_info[code];
  for (uint32_t i = 0; i < e.nparams; i++)
    if (name == e.params[i].name) return static_cast<int>(i);
  return -1;
}

// A record of `code` whose parameter `name` holds `value` and whose other
// parameters are empty.
inline bytes record_with(uint16_t code, std::string_view name, const bytes& value) {
  record_builder r(code);
  const int at = param_index(code, name);
  if (at < 0) throw std::invalid_argument("no such parameter");
  for (uint32_t i = 0; i < g_event_info[code].nparams; i++) {
    if (static_cast<int>(i) == at)
      r.param(value);
    else
      r.empty();
  }
  return r.build();
}
