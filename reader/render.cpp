// Text and JSON rendering of decoded records. Works only on records that
// passed decode_event, so lengths and layouts are already known to be sound.
#include "reader/render.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>

#include "reader/json.h"
#include "schema/name_tables.h"

namespace reader {
namespace {

void append_fmt_u64(std::string& out, const char* fmt, uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, v);
  out += buf;
}

void append_hex(std::string& out, uint64_t v) { append_fmt_u64(out, "0x%" PRIx64, v); }

void append_dec(std::string& out, int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId64, v);
  out += buf;
}

void append_udec(std::string& out, uint64_t v) { append_fmt_u64(out, "%" PRIu64, v); }

bool is_flag_type(uint32_t t) {
  return t == PARAM_FLAGS8 || t == PARAM_FLAGS16 || t == PARAM_FLAGS32 || t == PARAM_MODE;
}
bool is_enum_type(uint32_t t) {
  return t == PARAM_ENUMFLAGS8 || t == PARAM_ENUMFLAGS16 || t == PARAM_ENUMFLAGS32;
}

// Names a flag or enumeration value if its parameter has a table.
bool named_value(const param_view& p, std::string* names) {
  const uint32_t t = p.type();
  const auto* table = static_cast<const name_value*>(p.value_desc->info);
  if (!table || !(is_flag_type(t) || is_enum_type(t))) return false;
  const uint32_t v = static_cast<uint32_t>(p.as_uint());
  *names = is_enum_type(t) || is_enum_table(table) ? render_enum(table, v) : render_flags(table, v);
  return true;
}

// A fixed-width number by its print format; decimal where the format is none.
void append_number(std::string& out, const param_view& p) {
  switch (p.fmt()) {
    case PRINT_HEX:
      append_hex(out, p.as_uint());
      break;
    case PRINT_OCT:
      if (p.as_uint() == 0)
        out += '0';
      else
        append_fmt_u64(out, "0%" PRIo64, p.as_uint());
      break;
    default:
      if (is_signed_type(p.type()))
        append_dec(out, p.as_int());
      else
        append_udec(out, p.as_uint());
  }
}

void append_bytes_hex(std::string& out, std::string_view b) {
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 0xf];
  }
}

void append_endpoint(std::string& out, uint8_t family, const sock_endpoint& ep) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET) {
    inet_ntop(AF_INET, ep.addr, buf, sizeof buf);
    out += buf;
  } else {
    inet_ntop(AF_INET6, ep.addr, buf, sizeof buf);
    out += '[';
    out += buf;
    out += ']';
  }
  out += ':';
  append_udec(out, ep.port);
}

// Socket addresses and tuples share one text form in both renderings.
void append_address(std::string& out, const param_view& p, bool json_escape) {
  auto path = [&](std::string_view s) {
    if (json_escape)
      json::append_escaped(out, s);
    else
      append_escaped_text(out, s);
  };
  if (p.type() == PARAM_SOCKADDR) {
    sockaddr_value a;
    if (!read_sockaddr(p, &a)) return;
    if (a.family == AF_UNIX)
      path(a.path);
    else
      append_endpoint(out, a.family, a.ep);
    return;
  }
  socktuple_value t;
  if (!read_socktuple(p, &t)) return;
  if (t.family == AF_UNIX) {
    append_hex(out, t.src_sock);
    out += "->";
    append_hex(out, t.dst_sock);
    out += ':';
    path(t.path);
  } else {
    append_endpoint(out, t.family, t.src);
    out += "->";
    append_endpoint(out, t.family, t.dst);
  }
}

}  // namespace

bool is_enum_table(const name_value* t) {
  return t == fcntl_commands || t == futex_operations || t == quotactl_cmds ||
         t == quotactl_types || t == quotactl_quota_fmts || t == semctl_commands ||
         t == anon_inode_fd_types;
}

std::string render_flags(const name_value* table, uint32_t value) {
  std::string out;
  if (value == 0) {
    for (const name_value* e = table; e->name; e++)
      if (e->value == 0) return e->name;
    return "0";
  }
  const name_value* taken[32];
  size_t n = 0;
  uint32_t left = value;
  // Entries of several bits go first: S_IFBLK (0x6000) names the whole
  // value even though S_IFCHR (0x2000) comes before it in its table.
  for (const bool multi : {true, false}) {
    for (const name_value* e = table; e->name && left; e++) {
      if (e->value != 0 && (std::popcount(e->value) > 1) == multi &&
          (left & e->value) == e->value) {
        taken[n++] = e;  // each take clears at least one bit: at most 32
        left &= ~e->value;
      }
    }
  }
  // Low bits first, so that O_WRONLY|O_CREAT reads the way the value is built.
  std::stable_sort(taken, taken + n,
                   [](const name_value* a, const name_value* b) { return a->value < b->value; });
  for (size_t i = 0; i < n; i++) {
    if (i) out += '|';
    out += taken[i]->name;
  }
  if (left) {
    if (n) out += '|';
    append_hex(out, left);
  }
  return out;
}

std::string render_enum(const name_value* table, uint32_t value) {
  for (const name_value* e = table; e->name; e++)
    if (e->value == value) return e->name;
  std::string out;
  append_hex(out, value);
  return out;
}

void append_escaped_text(std::string& out, std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        }
    }
  }
}

void append_param_text(std::string& out, const param_view& p) {
  if (p.empty()) return;
  const uint32_t t = p.type();
  if (fixed_width(t)) {
    std::string names;
    if (named_value(p, &names))
      out += names;
    else
      append_number(out, p);
    return;
  }
  if (is_string_type(t)) return append_escaped_text(out, p.as_string());
  switch (t) {
    case PARAM_BYTES:
      if (p.fmt() == PRINT_HEX) return append_bytes_hex(out, p.as_bytes());
      return append_escaped_text(out, p.as_bytes());
    case PARAM_SOCKADDR:
    case PARAM_SOCKTUPLE:
      return append_address(out, p, false);
    case PARAM_FDLIST:
      for (uint16_t i = 0, n = fdlist_count(p); i < n; i++) {
        fdlist_entry e = fdlist_at(p, i);
        if (i) out += ',';
        append_dec(out, e.fd);
        out += ':';
        out += render_flags(poll_flags, e.flags);
      }
      return;
    default:
      // Types only other producers write: their bytes as they are.
      return append_escaped_text(out, p.as_bytes());
  }
}

std::string render_param_text(const param_view& p) {
  std::string out;
  append_param_text(out, p);
  return out;
}

void append_param_json(std::string& out, const param_view& p) {
  const uint32_t t = p.type();
  if (is_string_type(t)) return json::append_string(out, p.as_string());
  if (p.empty()) {
    // Buffers (also those of other producers) are empty strings; values are null.
    const bool buffer = !fixed_width(t) && t != PARAM_SOCKADDR && t != PARAM_SOCKTUPLE &&
                        t != PARAM_FDLIST;
    out += buffer ? "\"\"" : "null";
    return;
  }
  if (fixed_width(t)) {
    std::string names;
    if (named_value(p, &names)) return json::append_string(out, names);
    if (p.fmt() == PRINT_HEX || p.fmt() == PRINT_OCT) {
      out += '"';
      append_number(out, p);
      out += '"';
    } else {
      append_number(out, p);
    }
    return;
  }
  switch (t) {
    case PARAM_BYTES:
      out += '"';
      if (p.fmt() == PRINT_HEX)
        append_bytes_hex(out, p.as_bytes());
      else
        json::append_escaped(out, p.as_bytes());
      out += '"';
      return;
    case PARAM_SOCKADDR:
    case PARAM_SOCKTUPLE:
      out += '"';
      append_address(out, p, true);
      out += '"';
      return;
    case PARAM_FDLIST:
      out += '[';
      for (uint16_t i = 0, n = fdlist_count(p); i < n; i++) {
        fdlist_entry e = fdlist_at(p, i);
        if (i) out += ',';
        out += "{\"fd\":";
        append_dec(out, e.fd);
        out += ",\"flags\":";
        json::append_string(out, render_flags(poll_flags, e.flags));
        out += '}';
      }
      out += ']';
      return;
    default:
      return json::append_string(out, p.as_bytes());
  }
}

void append_text(std::string& out, const decoded_event& ev, const render_options& opt) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%" PRIu64 ".%09" PRIu64 " ", ev.ts / 1000000000,
                ev.ts % 1000000000);
  out += buf;
  if (opt.cpu >= 0) {
    append_dec(out, opt.cpu);
    out += ' ';
  }
  append_dec(out, ev.tid);
  out += ' ';
  out += ev.name();
  out += ev.is_enter() ? " >" : " <";
  for (uint32_t i = 0; i < ev.nparams; i++) {
    out += ' ';
    out += ev.params[i].name();
    out += '=';
    append_param_text(out, ev.params[i]);
  }
}

std::string render_text(const decoded_event& ev, const render_options& opt) {
  std::string out;
  append_text(out, ev, opt);
  return out;
}

void append_json(std::string& out, const decoded_event& ev, const render_options& opt) {
  out += "{\"ts\":";
  append_udec(out, ev.ts);
  if (opt.cpu >= 0) {
    out += ",\"cpu\":";
    append_dec(out, opt.cpu);
  }
  out += ",\"tid\":";
  append_dec(out, ev.tid);
  out += ",\"type\":";
  append_udec(out, ev.type);
  out += ",\"name\":";
  json::append_string(out, ev.name());
  out += ev.is_enter() ? ",\"dir\":\">\"" : ",\"dir\":\"<\"";
  out += ",\"params\":{";
  for (uint32_t i = 0; i < ev.nparams; i++) {
    if (i) out += ',';
    json::append_string(out, ev.params[i].name());
    out += ':';
    append_param_json(out, ev.params[i]);
  }
  out += "}}";
}

std::string render_json(const decoded_event& ev, const render_options& opt) {
  std::string out;
  append_json(out, ev, opt);
  return out;
}

}  // namespace reader
