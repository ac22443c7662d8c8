// Small helpers for writing JSON text: string escaping and quoting, and the
// lossless form of arbitrary bytes.
//
// append_string is for text that is meant to be text (names, messages):
// bytes of valid UTF-8 sequences pass through and any other byte becomes
// \u00XX, so the output is always valid JSON whatever the input holds.
//
// append_bytes is for values a program may want back byte for byte (strings
// and buffers of records): bytes that are valid UTF-8 as a whole are one JSON
// string (the decoded string holds exactly those bytes); anything else is
// {"hex":"<two lowercase hex digits per byte>"}. The two forms never read
// alike, so byte e9 and the UTF-8 pair c3 a9 stay apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace json {

// Length of the valid UTF-8 sequence at p (at most n bytes), or 0 if none.
inline size_t utf8_sequence(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  size_t len;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t i = 1; i < len; i++) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
      (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return len;
}

// Whether all of s is valid UTF-8.
inline bool utf8_valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      i++;
      continue;
    }
    const size_t seq = utf8_sequence(p + i, n - i);
    if (!seq) return false;
    i += seq;
  }
  return true;
}

// Appends s as the contents of a JSON string (no quotes). Runs of plain
// bytes are copied whole.
inline void append_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    size_t run = i;
    while (run < n && p[run] >= 0x20 && p[run] < 0x7f && p[run] != '"' && p[run] != '\\') run++;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    const unsigned char c = p[i];
    switch (c) {
      case '"': out += "\\\""; i++; continue;
      case '\\': out += "\\\\"; i++; continue;
      case '\n': out += "\\n"; i++; continue;
      case '\r': out += "\\r"; i++; continue;
      case '\t': out += "\\t"; i++; continue;
      case '\b': out += "\\b"; i++; continue;
      case '\f': out += "\\f"; i++; continue;
      default: break;
    }
    const size_t seq = c >= 0x80 ? utf8_sequence(p + i, n - i) : 0;
    if (seq) {
      out.append(s.data() + i, seq);
      i += seq;
    } else {
      const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
      out.append(esc, sizeof esc);
      i++;
    }
  }
}

// Appends s as a quoted JSON string.
inline void append_string(std::string& out, std::string_view s) {
  out += '"';
  append_escaped(out, s);
  out += '"';
}

inline void append_hex_bytes(std::string& out, std::string_view b) {
  static constexpr char hex[] = "0123456789abcdef";
  const size_t at = out.size();
  out.resize(at + 2 * b.size());
  char* w = out.data() + at;
  for (unsigned char c : b) {
    *w++ = hex[c >> 4];
    *w++ = hex[c & 0xf];
  }
}

// Appends bytes in their lossless form (see the top of this file).
inline void append_bytes(std::string& out, std::string_view b) {
  if (utf8_valid(b)) return append_string(out, b);
  out += "{\"hex\":\"";
  append_hex_bytes(out, b);
  out += "\"}";
}

}  // namespace json
