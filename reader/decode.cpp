// Record validation and typed parameter access. Every read is bounds-checked
// against the caller's range before it happens; a record that passes
// decode_event can then be read by the accessors without further checks.
#include "reader/decode.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

// Checks a binary event record against the event table and gives typed access to its parameters
// without copying them. decode_event() goes from the header to the length table to the values,
// filling one view per parameter that points into the caller's bytes, so those bytes must outlive
// the views. The read_ and fdlist_ functions then unpack compound values from such views. When a
// check fails, the fault, the parameter and two numbers travel in a decode_error, whose numbers
// mean something different for each fault; describe() has to interpret them just as the checks set
// them.
static_assert(std::endian::native == std::endian::little,
              "records are little-endian and read in place");

namespace reader {
namespace {

template <typename T>
T load(const uint8_t* p) {
  T v;
  // Fields sit at arbitrary offsets in a record, so they are copied out; a cast pointer could be
  // misaligned.
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::string_view fixed_name(const char (&name)[PPM_NAME_LEN]) {
  // The bounded scan allows a name that fills its array with no NUL. The view points into the
  // descriptor.
  return {name, strnlen(name, PPM_NAME_LEN)};
}

constexpr uint32_t PARAM_MAX = 65000;    // longest parameter the format allows
constexpr uint32_t SOCKADDR_MAX = 109;   // family, 107 path bytes, NUL
constexpr uint32_t SOCKTUPLE_MAX = 125;  // family, two u64, 107 path bytes, NUL
constexpr uint8_t FAMILY_UNIX = 1, FAMILY_INET = 2, FAMILY_INET6 = 10;

// Widths of the fixed-width types by type code (all codes are below 64).
constexpr std::array<uint8_t, 64> g_type_width = [] {
  std::array<uint8_t, 64> w{};
  // A code without a fixed width gets 0, which sends decode_event() on to the slower checks.
  for (uint32_t t = 0; t < 64; t++) w[t] = static_cast<uint8_t>(fixed_width(t));
  return w;
}();

// Checks one value of the given descriptor's type.
decode_fault check_value(const param_desc& d, const uint8_t* p, uint32_t len, uint64_t* got,
                         uint64_t* want) {
  *got = len;
  if (len == 0) return decode_fault::none;  // any parameter may be empty
  if (uint32_t w = fixed_width(d.type)) {
    *want = w;
    return len == w ? decode_fault::none : decode_fault::bad_width;
  }
  // Only the last byte is checked, so a string may hold earlier NULs. An empty value has already
  // returned, so that byte exists.
  if (is_string_type(d.type)) return p[len - 1] == 0 ? decode_fault::none : decode_fault::bad_string;
  switch (d.type) {
    case PARAM_SOCKADDR:
      switch (p[0]) {
        // IPv4 takes 1 family byte, 4 address bytes and 2 port bytes, 7 in all; IPv6 takes 1 + 16
        // + 2 = 19.
        case FAMILY_INET: *want = 7; return len == 7 ? decode_fault::none : decode_fault::bad_sockaddr;
        case FAMILY_INET6: *want = 19; return len == 19 ? decode_fault::none : decode_fault::bad_sockaddr;
        case FAMILY_UNIX:
          // The shortest form is the family byte and the NUL, an empty path. want stays 0 on
          // failure, which tells describe() that no single length was expected.
          if (len >= 2 && len <= SOCKADDR_MAX && p[len - 1] == 0) return decode_fault::none;
          return decode_fault::bad_sockaddr;
        default:
          return decode_fault::bad_sockaddr;  // a family the format has no layout for
      }
    case PARAM_SOCKTUPLE:
      switch (p[0]) {
        // Family byte, then address and port for each end: 1 + 2 * (4 + 2) = 13 for IPv4 and 1 + 2
        // * (16 + 2) = 37 for IPv6.
        case FAMILY_INET: *want = 13; return len == 13 ? decode_fault::none : decode_fault::bad_socktuple;
        case FAMILY_INET6: *want = 37; return len == 37 ? decode_fault::none : decode_fault::bad_socktuple;
        case FAMILY_UNIX:
          // The lower bound is the family byte, two 8-byte values and the NUL of an empty path: 1
          // + 16 + 1 = 18.
          if (len >= 18 && len <= SOCKTUPLE_MAX && p[len - 1] == 0) return decode_fault::none;
          return decode_fault::bad_socktuple;
        default:
          return decode_fault::bad_socktuple;
      }
    case PARAM_FDLIST: {
      if (len < 2) return decode_fault::bad_fdlist;
      // The count is followed by 10 bytes per entry, so a count of 3 needs exactly 2 + 30 = 32
      // bytes.
      uint16_t n = load<uint16_t>(p);
      *want = 2 + 10ull * n;
      return len == *want ? decode_fault::none : decode_fault::bad_fdlist;
    }
    default:
      // Buffers and the types only other producers write: any bytes.
      return decode_fault::none;
  }
}

}  // namespace

const char* decode_fault_text(decode_fault f) {
  switch (f) {
    case decode_fault::none: return "no fault";
    case decode_fault::short_header: return "fewer bytes than an event header";
    case decode_fault::bad_total_length: return "total length below the 26-byte header";
    case decode_fault::truncated: return "record runs past the end of the data";
    case decode_fault::bad_event_type: return "event type outside the event table";
    case decode_fault::bad_param_count: return "parameter count differs from the event's";
    case decode_fault::length_table_overflow: return "length table does not fit in the record";
    case decode_fault::length_mismatch: return "parameter lengths do not add up to the total length";
    case decode_fault::bad_width: return "fixed-width parameter of the wrong length";
    case decode_fault::bad_dynamic_index: return "dynamic parameter index out of range";
    case decode_fault::bad_dynamic_entry: return "dynamic parameter without a usable entry";
    case decode_fault::bad_sockaddr: return "malformed socket address";
    case decode_fault::bad_socktuple: return "malformed socket tuple";
    case decode_fault::bad_fdlist: return "descriptor list count disagrees with its length";
    case decode_fault::bad_string: return "string does not end with its NUL";
    case decode_fault::param_too_long: return "parameter longer than 65000 bytes";
  }
  return "unknown fault";
}

std::string describe(const decode_error& e) {
  std::string s;
  char buf[160];
  // A negative type stands for a record whose header could not be read, so there is no event to
  // name.
  if (e.event_type >= 0) {
    std::snprintf(buf, sizeof buf, "event %lld", static_cast<long long>(e.event_type));
    s += buf;
    // For bad_event_type the number itself is out of range, so it is printed but must not index
    // the table.
    if (e.event_type < PPM_EVENT_MAX) {
      const event_desc& d = g_event_info[e.event_type];
      s += " (";
      s += fixed_name(d.name);
      s += ')';
      if (e.param >= 0 && static_cast<uint32_t>(e.param) < PPM_MAX_EVENT_PARAMS) {
        std::snprintf(buf, sizeof buf, " parameter %d (", e.param);
        s += buf;
        s += fixed_name(d.params[e.param].name);
        s += ')';
      }
    }
  } else {
    s += "record";
  }
  s += ": ";
  s += decode_fault_text(e.fault);
  unsigned long long got = e.got, want = e.want;
  switch (e.fault) {
    case decode_fault::none:
    case decode_fault::bad_event_type:
      break;
    case decode_fault::short_header:
      std::snprintf(buf, sizeof buf, " (%llu bytes left)", got);
      s += buf;
      break;
    case decode_fault::bad_total_length:
    case decode_fault::truncated:
      // For these two faults want holds the bytes available, not an expected length.
      std::snprintf(buf, sizeof buf, " (total length %llu, %llu bytes available)", got, want);
      s += buf;
      break;
    case decode_fault::bad_param_count:
    case decode_fault::bad_dynamic_index:
      if (e.fault == decode_fault::bad_param_count)
        std::snprintf(buf, sizeof buf, " (%llu, expected %llu)", got, want);
      else
        std::snprintf(buf, sizeof buf, " (index %llu, table has %llu entries)", got, want);
      s += buf;
      break;
    case decode_fault::length_table_overflow:
    case decode_fault::length_mismatch:
      std::snprintf(buf, sizeof buf, " (%llu bytes of parameters, record holds %llu)", got, want);
      s += buf;
      break;
    case decode_fault::bad_dynamic_entry:
      // Here want is only a flag: 1 if the chosen entry is itself dynamic, 0 if the parameter has
      // no table and an index would say nothing.
      if (want) {
        std::snprintf(buf, sizeof buf, " (entry %llu)", got);
        s += buf;
      }
      break;
    case decode_fault::bad_width:
    case decode_fault::bad_fdlist:
    case decode_fault::bad_string:
    case decode_fault::param_too_long:
      // The fault text already names the 65000 limit, so it is not repeated; a want of 0 means
      // there is no single right length to print.
      if (want && e.fault != decode_fault::param_too_long)
        std::snprintf(buf, sizeof buf, " (%llu bytes, expected %llu)", got, want);
      else
        std::snprintf(buf, sizeof buf, " (%llu bytes)", got);
      s += buf;
      break;
    case decode_fault::bad_sockaddr:
    case decode_fault::bad_socktuple:
      // A nonzero want means a known family of the wrong length. Otherwise the family byte
      // separates a bad UNIX path from a family with no layout.
      if (want)
        std::snprintf(buf, sizeof buf, " (family %d: %llu bytes, expected %llu)", e.family, got, want);
      else if (e.family == FAMILY_UNIX)
        std::snprintf(buf, sizeof buf, " (family 1: %llu bytes, path not NUL-terminated or too long)",
                      got);
      else
        std::snprintf(buf, sizeof buf, " (family %d has no layout)", e.family);
      s += buf;
      break;
  }
  return s;
}

std::string_view param_view::name() const { return fixed_name(desc->name); }

// Cuts at the first NUL, not just the closing one: the bytes a, NUL, b, NUL give a.
std::string_view param_view::as_string() const {
  std::string_view s = as_bytes();
  size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

std::string_view decoded_event::name() const { return fixed_name(desc->name); }

// Checks type and length again, so a view that did not pass decode_event() gets false instead of a
// read past its end. A wrong type or empty value leaves out untouched; later failures leave it
// cleared except for the family.
bool read_sockaddr(const param_view& p, sockaddr_value* out) {
  if (p.type() != PARAM_SOCKADDR || p.len == 0) return false;
  *out = {};
  out->family = p.data[0];
  switch (out->family) {
    case FAMILY_INET:
      if (p.len != 7) return false;
      std::memcpy(out->ep.addr, p.data + 1, 4);
      out->ep.port = load<uint16_t>(p.data + 5);
      return true;
    case FAMILY_INET6:
      if (p.len != 19) return false;
      std::memcpy(out->ep.addr, p.data + 1, 16);
      out->ep.port = load<uint16_t>(p.data + 17);
      return true;
    case FAMILY_UNIX:
      if (p.len < 2) return false;
      // Drops the family byte and the closing NUL, so a length of 2 gives an empty path. The view
      // points into the record and lasts no longer than it.
      out->path = std::string_view(reinterpret_cast<const char*>(p.data + 1), p.len - 2);
      return true;
    default:
      return false;
  }
}

bool read_socktuple(const param_view& p, socktuple_value* out) {
  if (p.type() != PARAM_SOCKTUPLE || p.len == 0) return false;
  *out = {};
  out->family = p.data[0];
  switch (out->family) {
    case FAMILY_INET:
      if (p.len != 13) return false;
      // The source address is at bytes 1 to 4 with its port at 5, the destination address at 7 to
      // 10 with its port at 11.
      std::memcpy(out->src.addr, p.data + 1, 4);
      out->src.port = load<uint16_t>(p.data + 5);
      std::memcpy(out->dst.addr, p.data + 7, 4);
      out->dst.port = load<uint16_t>(p.data + 11);
      return true;
    case FAMILY_INET6:
      if (p.len != 37) return false;
      std::memcpy(out->src.addr, p.data + 1, 16);
      out->src.port = load<uint16_t>(p.data + 17);
      std::memcpy(out->dst.addr, p.data + 19, 16);
      out->dst.port = load<uint16_t>(p.data + 35);
      return true;
    case FAMILY_UNIX:
      if (p.len < 18) return false;
      out->src_sock = load<uint64_t>(p.data + 1);
      out->dst_sock = load<uint64_t>(p.data + 9);
      // The path starts after the family byte and two 8-byte values; 18 also takes off the closing
      // NUL.
      out->path = std::string_view(reinterpret_cast<const char*>(p.data + 17), p.len - 18);
      return true;
    default:
      return false;
  }
}

// A count that disagrees with the length is returned as 0, so a loop up to this count stays inside
// the value.
uint16_t fdlist_count(const param_view& p) {
  if (p.type() != PARAM_FDLIST || p.len < 2) return 0;
  uint16_t n = load<uint16_t>(p.data);
  return 2 + 10ull * n == p.len ? n : 0;
}

fdlist_entry fdlist_at(const param_view& p, uint16_t i) {
  // An index out of range gives a zero entry, which looks like a real entry with those values;
  // callers should loop to fdlist_count().
  if (i >= fdlist_count(p)) return {0, 0};
  const uint8_t* e = p.data + 2 + 10u * i;
  return {load<int64_t>(e), load<uint16_t>(e + 8)};
}

// Leaves out untouched until the header and the size of the length table have passed. After a
// later failure out is already filled in but must not be used, since its views may reach past the
// record.
decode_error decode_event(const void* data, size_t size, decoded_event* out) {
  const auto* rec = static_cast<const uint8_t*>(data);
  decode_error err;
  auto fail = [&](decode_fault f, uint64_t got, uint64_t want) {
    err.fault = f;
    err.got = got;
    err.want = want;
    return err;
  };
  if (size < EVENT_HEADER_SIZE) [[unlikely]]
    return fail(decode_fault::short_header, size, EVENT_HEADER_SIZE);
  event_header h;
  std::memcpy(&h, rec, sizeof h);
  // Set as soon as the header is read, so each later fault can name its event.
  err.event_type = h.type;
  if (h.len < EVENT_HEADER_SIZE) [[unlikely]]
    return fail(decode_fault::bad_total_length, h.len, size);
  if (h.len > size) [[unlikely]]
    return fail(decode_fault::truncated, h.len, size);
  if (h.type >= PPM_EVENT_MAX) [[unlikely]]
    return fail(decode_fault::bad_event_type, h.type, PPM_EVENT_MAX);
  const event_desc& row = g_event_info[h.type];
  const uint32_t nparams = h.nparams;
  // The count must match the table exactly, which also keeps the loop inside row.params and
  // out->params.
  if (nparams != row.nparams) [[unlikely]]
    return fail(decode_fault::bad_param_count, nparams, row.nparams);
  // nparams is at most 32 here, so nothing below can overflow.
  const uint32_t total = h.len;
  const uint32_t table_end = EVENT_HEADER_SIZE + 2 * nparams;
  if (table_end > total) [[unlikely]]
    return fail(decode_fault::length_table_overflow, table_end, total);

  out->record = rec;
  out->len = total;
  out->ts = h.ts;
  out->tid = h.tid;
  out->type = h.type;
  out->nparams = nparams;
  out->desc = &row;
  // One pass over the length table. Each length is read once, into the view:
  // the range may be a ring another party can write, and a length read again
  // after the check could point past it. A value is only looked at once its
  // bytes are known to lie inside the record; the first faulty value is kept
  // and reported only if the lengths add up, as a wrong sum says more.
  decode_error value_err;
  uint64_t off = table_end;
  for (uint32_t i = 0; i < nparams; i++) {
    const uint16_t len = load<uint16_t>(rec + EVENT_HEADER_SIZE + 2 * i);
    const param_desc& d = row.params[i];
    param_view& p = out->params[i];
    p.desc = &d;
    p.value_desc = &d;
    p.data = rec + off;
    p.len = len;
    p.dyn_index = -1;
    off += len;
    // After an overrun or a first bad value, the loop goes on only to add up the lengths.
    if (off > total || value_err.fault != decode_fault::none) continue;
    decode_fault f = decode_fault::none;
    uint64_t got = len, want = 0;
    if (len > PARAM_MAX) [[unlikely]] {
      f = decode_fault::param_too_long;
      want = PARAM_MAX;
    } else if (len == 0) {
      continue;  // any parameter may be empty
    } else if (const uint8_t w = g_type_width[d.type & 63]; w != 0 && d.type < 64) {
      // The mask keeps the index inside the table, and the d.type < 64 test keeps a code such as
      // 70 from borrowing the width of 70 & 63 = 6.
      if (len == w) continue;
      f = decode_fault::bad_width;
      want = w;
    } else {
      if (d.type == PARAM_DYNAMIC) {
        // The first byte of a dynamic value picks the entry that describes the rest.
        const uint8_t idx = p.data[0];
        if (!d.info || d.ninfo == 0) {
          f = decode_fault::bad_dynamic_entry, got = idx;
        } else if (idx >= d.ninfo) {
          f = decode_fault::bad_dynamic_index, got = idx, want = d.ninfo;
        } else {
          const param_desc& entry = static_cast<const param_desc*>(d.info)[idx];
          // A nested dynamic entry is refused, because only one index byte is resolved and the
          // value would still have no concrete type.
          if (entry.type == PARAM_DYNAMIC) {
            f = decode_fault::bad_dynamic_entry, got = idx, want = 1;
          } else {
            p.value_desc = &entry;
            p.dyn_index = idx;
            // Steps over the index byte, so 9 bytes become an 8-byte value of the chosen type. A
            // lone index byte leaves length 0, which check_value() accepts as empty.
            p.data += 1;
            p.len -= 1;
          }
        }
      }
      if (f == decode_fault::none) {
        f = check_value(*p.value_desc, p.data, p.len, &got, &want);
        if (f == decode_fault::bad_sockaddr || f == decode_fault::bad_socktuple)
          value_err.family = p.data[0];
      }
    }
    if (f != decode_fault::none) {
      value_err.fault = f;
      value_err.param = static_cast<int32_t>(i);
      value_err.got = got;
      value_err.want = want;
    }
  }
  // The sum must be exact: two parameters of 8 and 5 bytes need 26 + 4 + 13 = 43, and both 42 and
  // 44 are refused.
  if (off != total) [[unlikely]]
    return fail(decode_fault::length_mismatch, off, total);
  if (value_err.fault != decode_fault::none) [[unlikely]] {
    // value_err was built apart from err, so the event type has to be copied in for describe().
    value_err.event_type = h.type;
    return value_err;
  }
  return {};
}

}  // namespace reader
