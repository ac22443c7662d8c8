// Text and JSON rendering of decoded records. Works only on records that
// passed decode_event, so lengths and layouts are already known to be sound.
//
// Lines are built in a small buffer of the renderer's own (numbers through
// std::to_chars, names by their precomputed lengths, printable runs copied
// whole) and appended to the caller's string in one piece. What the schema
// says about each row (name lengths, which parameter is a result, which
// buffers a result can mark as cut) and each name table (the take order and
// display order of its flags, a direct index of small enumeration values) is
// worked out once, on first use.
#include "reader/render.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "reader/fd_table.h"
#include "reader/json.h"
#include "schema/name_tables.h"
#include "schema/value_names.h"

namespace reader {
namespace {

// Turns one decoded record into a text line, a JSON object or a line shaped like strace's,
// appended to a string the caller owns. The event renderers put a sink over that string, take the
// event's prepared row from schema() and walk its parameters; context() adds what a value cannot
// tell by itself, and the value writers choose the form by parameter type. The strace part differs
// in pairing an exit with its enter and ordering the arguments by a layout table. Prepared tables
// are built on first use and only read afterwards, while a render_clock and a prev_ts belong to
// the caller and move on with the lines rendered.
constexpr char HEX[] = "0123456789abcdef";

// The line under construction; flushed to the caller's string when full and
// when it goes away. room(n) is for small pieces (n <= 64).
class sink {
 public:
  // Keeps a reference only, so the string must outlive the sink. Until a flush the string lags
  // behind by whatever buf_ holds.
  explicit sink(std::string& out) : out_(out) {}
  ~sink() { flush(); }
  // A copy would hold the same pending bytes and flush them into the string a second time.
  sink(const sink&) = delete;
  sink& operator=(const sink&) = delete;

  // Gives a position with n contiguous bytes free, flushing first when fewer are left. Nothing
  // counts as written until commit() gets the new end, so a caller can reserve the worst case and
  // use less: put_u64 reserves 20 bytes and commits one for the value 7.
  char* room(size_t n) {
    if (static_cast<size_t>(buf_ + sizeof buf_ - p_) < n) flush();
    return p_;
  }
  void commit(char* q) { p_ = q; }
  void put(char c) {
    if (p_ == buf_ + sizeof buf_) flush();
    *p_++ = c;
  }
  // Goes through the buffer while the piece fits. If it does not, the pending bytes leave first,
  // which keeps the order; then a piece over 512 bytes goes straight to the string and a smaller
  // one starts the emptied buffer.
  void put(const char* d, size_t n) {
    if (static_cast<size_t>(buf_ + sizeof buf_ - p_) < n) {
      flush();
      if (n > sizeof buf_ / 2) {
        out_.append(d, n);
        return;
      }
    }
    std::memcpy(p_, d, n);
    p_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  // A schema name: its whole fixed-size array is copied (one wide move),
  // then the cursor moves by the name's length.
  void put_name(const char (&name)[PPM_NAME_LEN], size_t len) {
    char* q = room(PPM_NAME_LEN);
    std::memcpy(q, name, PPM_NAME_LEN);
    // The padding copied past len lies beyond p_, so the next piece overwrites it and flush() does
    // not send it.
    p_ = q + len;
  }
  template <size_t N>
  void lit(const char (&s)[N]) {
    // N counts the literal's closing NUL, which must not reach the output.
    put(s, N - 1);
  }
  void flush() {
    out_.append(buf_, static_cast<size_t>(p_ - buf_));
    p_ = buf_;
  }
  // For code that appends to the string itself, such as json::append_bytes. Without the flush,
  // that text would land ahead of bytes written before it. After further writes to the sink, ask
  // for target() again before appending directly.
  std::string& target() {
    flush();
    return out_;
  }

 private:
  std::string& out_;
  char buf_[1024];
  char* p_ = buf_;
};

// Twenty characters hold the largest value, 18446744073709551615. put_i64 needs the same twenty,
// for a minus sign and nineteen digits.
void put_u64(sink& o, uint64_t v) {
  char* p = o.room(20);
  o.commit(std::to_chars(p, p + 20, v).ptr);
}
void put_i64(sink& o, int64_t v) {
  char* p = o.room(20);
  o.commit(std::to_chars(p, p + 20, v).ptr);
}
// Two characters of prefix and at most sixteen digits, without zero padding: 255 reads 0xff.
void put_hex(sink& o, uint64_t v) {
  char* p = o.room(18);
  p[0] = '0';
  p[1] = 'x';
  o.commit(std::to_chars(p + 2, p + 18, v, 16).ptr);
}
void put_cstr(sink& o, const char* s) { o.put(s, std::strlen(s)); }

// "<sec>.<nsec>" with nine digits of nanoseconds: the fraction is written
// with a leading 1 that the '.' then covers.
void put_time(sink& o, int64_t ns) {
  char* p = o.room(32);
  uint64_t v = static_cast<uint64_t>(ns);
  if (ns < 0) {
    *p++ = '-';
    // Negating in unsigned arithmetic stays defined for INT64_MIN, where -ns would overflow.
    // -1500000000 prints as -1.500000000.
    v = 0 - v;
  }
  p = std::to_chars(p, p + 20, v / 1000000000).ptr;
  // Adding 1000000000 forces ten digits, so the fraction keeps its leading zeros. For 5000000042
  // the text is 5 and then 1000000042; p steps back to that 1, and the result is 5.000000042.
  p = std::to_chars(p, p + 10, v % 1000000000 + 1000000000).ptr - 10;
  *p = '.';
  o.commit(p + 10);
}

bool is_flag_type(uint32_t t) {
  return t == PARAM_FLAGS8 || t == PARAM_FLAGS16 || t == PARAM_FLAGS32 || t == PARAM_MODE;
}
bool is_enum_type(uint32_t t) {
  return t == PARAM_ENUMFLAGS8 || t == PARAM_ENUMFLAGS16 || t == PARAM_ENUMFLAGS32;
}

// ---- Name tables, prepared once

struct prepared_table {
  const name_value* table = nullptr;
  bool enumeration = false;       // values are single members (is_enum_table)
  const name_value* zero = nullptr;  // first zero-valued entry
  std::vector<uint8_t> name_len;  // by entry index
  // Flags: nonzero entries in take order (several bits first, then single
  // bits, each in table order), and each entry's place in value order.
  std::vector<uint16_t> take;
  std::vector<uint16_t> rank;     // by entry index
  std::vector<uint16_t> by_rank;  // entry index by rank
  bool fits_mask = true;          // at most 128 nonzero entries
  // Enumerations: first entry of each value below 64, or -1.
  std::array<int16_t, 64> small{};

  // Walks the table up to an entry with a null name, which a table must therefore end with.
  explicit prepared_table(const name_value* t) : table(t) {
    enumeration = is_enum_table(t);
    small.fill(-1);
    size_t n = 0;
    while (t[n].name) n++;
    name_len.resize(n);
    for (size_t i = 0; i < n; i++) {
      // Lengths are kept in one byte, so a name longer than 255 characters would print only its
      // first 255.
      name_len[i] = static_cast<uint8_t>(std::min<size_t>(std::strlen(t[i].name), 255));
      if (t[i].value == 0 && !zero) zero = &t[i];
      if (t[i].value < 64 && small[t[i].value] < 0) small[t[i].value] = static_cast<int16_t>(i);
    }
    // Names of several bits come first so that they claim their bits before the single ones do.
    // With entries of 1, 2 and 3, the value 3 takes the entry of 3 and nothing is left for the
    // others. Zero entries stay out, as they would match any value.
    for (const bool multi : {true, false})
      for (size_t i = 0; i < n; i++)
        if (t[i].value != 0 && (std::popcount(t[i].value) > 1) == multi) take.push_back(static_cast<uint16_t>(i));
    fits_mask = take.size() <= 128;
    by_rank = take;
    // Stable, so entries of equal value keep their take order among themselves.
    std::stable_sort(by_rank.begin(), by_rank.end(),
                     [t](uint16_t a, uint16_t b) { return t[a].value < t[b].value; });
    // Entries of value zero keep rank 0 without clashing with the real rank 0, because ranks are
    // read only for entries in take.
    rank.assign(n, 0);
    for (size_t r = 0; r < by_rank.size(); r++) rank[by_rank[r]] = static_cast<uint16_t>(r);
  }

  void put_name(sink& o, size_t i) const { o.put(table[i].name, name_len[i]); }

  // Names the first entry equal to v, by direct index below 64 and by a scan above. A value
  // without an entry reads as hex; unlike put_flags, this does not split v into bits.
  void put_enum(sink& o, uint32_t v) const {
    if (v < 64) {
      if (small[v] >= 0) return put_name(o, static_cast<size_t>(small[v]));
    } else {
      for (size_t i = 0; i < name_len.size(); i++)
        if (table[i].value == v) return put_name(o, i);
    }
    put_hex(o, v);
  }

  // Takes v apart greedily: an entry counts only while all its bits are still left, and those bits
  // are then removed, so no bit is named twice. What no entry covers closes the list as one hex
  // number. With entries of 1 and 4, the value 0x15 gives both names and then 0x10.
  void put_flags(sink& o, uint32_t v) const {
    if (v == 0) {
      if (zero) return put_name(o, static_cast<size_t>(zero - table));
      return o.put('0');
    }
    // One bit per rank: entries are taken in one order and printed in another without a sort or an
    // allocation.
    uint64_t mask[2] = {0, 0};
    uint32_t left = v;
    bool any = false;
    if (fits_mask) {
      for (uint16_t i : take) {
        if (!left) break;
        const uint32_t e = table[i].value;
        if ((left & e) == e) {
          const uint16_t r = rank[i];
          mask[r >> 6] |= uint64_t{1} << (r & 63);
          left &= ~e;
        }
      }
      // Low values first, so that O_WRONLY|O_CREAT reads the way the value is built.
      for (int w = 0; w < 2; w++) {
        // Each round prints the lowest set bit, which is the smallest rank left, and m &= m - 1
        // clears it. Bit 3 of the second word is rank 67.
        for (uint64_t m = mask[w]; m; m &= m - 1) {
          if (any) o.put('|');
          put_name(o, by_rank[static_cast<size_t>(w * 64 + std::countr_zero(m))]);
          any = true;
        }
      }
    } else {
      // The same greedy choice for a table with more nonzero entries than the mask has bits; here
      // the entries taken are sorted by rank.
      std::vector<uint16_t> taken;
      for (uint16_t i : take) {
        const uint32_t e = table[i].value;
        if (left && (left & e) == e) taken.push_back(i), left &= ~e;
      }
      std::sort(taken.begin(), taken.end(), [this](uint16_t a, uint16_t b) { return rank[a] < rank[b]; });
      for (uint16_t i : taken) {
        if (any) o.put('|');
        put_name(o, i);
        any = true;
      }
    }
    if (left) {
      if (any) o.put('|');
      put_hex(o, left);
    }
  }
};

// Owns the prepared tables, keyed by the address of the source table and not by its content. They
// sit behind unique_ptr so that growth of the vector does not move them, since param_info::names
// keeps plain pointers to them.
struct table_registry {
  std::vector<std::unique_ptr<prepared_table>> tables;
  const prepared_table* find(const name_value* t) const {
    for (const auto& p : tables)
      if (p->table == t) return p.get();
    return nullptr;
  }
  // Parameters may share a table; searching first prepares it once and gives them the same
  // pointer.
  const prepared_table* add(const name_value* t) {
    if (const prepared_table* p = find(t)) return p;
    tables.push_back(std::make_unique<prepared_table>(t));
    return tables.back().get();
  }
};

// ---- Rows, prepared once

struct param_info {
  uint8_t name_len = 0;
  const prepared_table* names = nullptr;  // the flag or enumeration table of a fixed-width value
};
struct row_info {
  uint8_t name_len = 0;
  bool syscall_exit = false;  // parameter 0 is the system call's result
  uint32_t cut_mask = 0;      // buffers a larger result marks as cut
  std::array<param_info, PPM_MAX_EVENT_PARAMS> params{};
};

std::string_view fixed_name(const char (&name)[PPM_NAME_LEN]) {
  // strnlen, because a name that fills its whole array has no NUL to stop at.
  return {name, strnlen(name, PPM_NAME_LEN)};
}

struct schema_info {
  table_registry registry;
  std::array<row_info, PPM_EVENT_MAX> rows{};

  // Runs inside the initialization of schema()'s static, so nothing called from here may call
  // schema(): entering a static again during its own initialization is undefined. is_enum_table
  // and prepared_table keep to that.
  schema_info() {
    for (size_t i = 0; i < g_name_tables_count; i++) registry.add(g_name_tables[i].entries);
    // poll_table() dereferences what the registry finds for this table, so it is registered
    // whether or not a row refers to it.
    registry.add(poll_flags);
    for (uint32_t t = 0; t < PPM_EVENT_MAX; t++) {
      const event_desc& d = g_event_info[t];
      row_info& r = rows[t];
      r.name_len = static_cast<uint8_t>(fixed_name(d.name).size());
      const bool exit = (t & 1) != 0;
      r.syscall_exit = exit && (d.category & EVC_FROM_SYSCALL) && d.nparams > 0;
      // Buffers are measured only against a signed first parameter named res. In other rows
      // cut_mask stays 0 and no buffer is marked as cut by a result.
      const bool res_first = r.syscall_exit && fixed_name(d.params[0].name) == "res" &&
                             is_signed_type(d.params[0].type);
      for (uint32_t i = 0; i < d.nparams && i < PPM_MAX_EVENT_PARAMS; i++) {
        const param_desc& p = d.params[i];
        r.params[i].name_len = static_cast<uint8_t>(fixed_name(p.name).size());
        // Where no table is set here, names stays null and the value prints as a number.
        if (p.info && p.type != PARAM_DYNAMIC && (is_flag_type(p.type) || is_enum_type(p.type)))
          r.params[i].names = registry.add(static_cast<const name_value*>(p.info));
        if (res_first && p.type == PARAM_BYTES && p.fmt != PRINT_HEX && fixed_name(p.name) == "data")
          r.cut_mask |= 1u << i;
      }
    }
  }
};

const schema_info& schema() {
  // The first caller builds it while other threads wait, and it is const from then on, so
  // renderers on several threads can read it without a lock.
  static const schema_info info;
  return info;
}

// ---- Values

// The name a value carries beside its number in this record, or nullptr.
const char* value_name(const param_view& p, bool result, char (&buf)[16]) {
  // buf is the caller's, so that a name signal_name builds in it can still be read after the
  // return. It has to live as long as the returned pointer is used.
  switch (p.type()) {
    case PARAM_SIGNAL:
      return p.as_uint() ? signal_name(p.as_uint(), buf) : nullptr;
    case PARAM_SYSCALL_ID:
      return syscall_code_name(p.as_uint());
    case PARAM_ERRNO: case PARAM_FD: case PARAM_PID: case PARAM_INT64:
      if (result) {
        const int64_t v = p.as_int();
        // Linux returns errors as -4095 to -1: -2 is ENOENT, while a lower number, such as a high
        // address read as signed, is an ordinary result.
        if (v < 0 && v >= -4095) return errno_name(static_cast<uint64_t>(-v));
      }
      return nullptr;
    default:
      return nullptr;
  }
}

// The table prepared for the row applies only while the value is described by the parameter's own
// entry. When value_desc is another entry, or a caller holds a lone value and passes no pi, the
// registry is searched instead. An unregistered table gives nullptr, and the value then prints as
// a number.
const prepared_table* names_of(const param_view& p, const param_info* pi) {
  if (pi && p.value_desc == p.desc) return pi->names;
  const uint32_t t = p.type();
  if (!p.value_desc->info || !(is_flag_type(t) || is_enum_type(t))) return nullptr;
  return schema().registry.find(static_cast<const name_value*>(p.value_desc->info));
}

// A fixed-width number by its print format; decimal where the format is none.
void put_number(sink& o, const param_view& p) {
  switch (p.fmt()) {
    case PRINT_HEX:
      return put_hex(o, p.as_uint());
    case PRINT_OCT: {
      const uint64_t v = p.as_uint();
      // Room for the leading 0 and up to 22 octal digits. Zero stops after the first character, so
      // 420 reads 0644 but 0 reads 0 and not 00.
      char* q = o.room(24);
      *q++ = '0';
      if (v == 0) return o.commit(q);
      return o.commit(std::to_chars(q, q + 23, v, 8).ptr);
    }
    default:
      if (is_signed_type(p.type())) return put_i64(o, p.as_int());
      return put_u64(o, p.as_uint());
  }
}

// A named result reads as its signed number whatever its print format.
void put_fixed(sink& o, const param_view& p, const prepared_table* names, const char* name) {
  if (names) {
    const uint32_t v = static_cast<uint32_t>(p.as_uint());
    // A parameter typed as flags can still point at a table of single members. The table's own
    // mark decides then; otherwise the number would be split into bits that mean nothing by
    // themselves.
    if (is_enum_type(p.type()) || names->enumeration) return names->put_enum(o, v);
    return names->put_flags(o, v);
  }
  if (name && (p.type() == PARAM_ERRNO || p.type() == PARAM_FD || p.type() == PARAM_PID || p.type() == PARAM_INT64))
    put_i64(o, p.as_int());
  else
    put_number(o, p);
}

// Narrower than the runs put_quoted copies: a space is printable but not bare, since spaces part
// the fields of a line.
bool bare_byte(unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// Writes the bytes plain if all are bare and nothing was cut, otherwise in double quotes with
// escapes. abc stays abc, a value with a space gets quotes, and abc when cut reads "abc"... so
// that the end of the kept bytes is visible. Empty uncut bytes write nothing.
void put_quoted(sink& o, std::string_view bytes, bool cut) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t bare = 0;
  while (bare < n && bare_byte(p[bare])) bare++;
  if (bare == n && !cut) return o.put(bytes);
  o.put('"');
  // The bare prefix is already scanned, so it goes out in one copy and the loop starts at the
  // first byte that is not bare.
  o.put(bytes.data(), bare);
  for (size_t i = bare; i < n;) {
    size_t run = i;
    while (run < n && p[run] >= 0x20 && p[run] < 0x7f && p[run] != '"' && p[run] != '\\') run++;
    if (run > i) {
      o.put(bytes.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    const unsigned char c = p[i++];
    // The longest escape, \x with two digits, takes four characters.
    char* q = o.room(4);
    *q++ = '\\';
    switch (c) {
      case '\\': *q++ = '\\'; break;
      case '"': *q++ = '"'; break;
      case '\n': *q++ = 'n'; break;
      case '\t': *q++ = 't'; break;
      case '\r': *q++ = 'r'; break;
      case '\0': *q++ = '0'; break;
      default:
        *q++ = 'x';
        *q++ = HEX[c >> 4];
        *q++ = HEX[c & 0xf];
    }
    o.commit(q);
  }
  o.put('"');
  if (cut) o.lit("...");
}

// Two digits a byte, high half first, with no prefix or separator: the bytes 10 and 255 read 0aff.
void put_hex_bytes(sink& o, std::string_view b) {
  for (unsigned char c : b) {
    char* q = o.room(2);
    q[0] = HEX[c >> 4];
    q[1] = HEX[c & 0xf];
    o.commit(q + 2);
  }
}

// A family other than AF_INET is written as IPv6. The brackets part the address's own colons from
// the one before the port, as in [::1]:80.
void put_endpoint(sink& o, uint8_t family, const sock_endpoint& ep) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET) {
    inet_ntop(AF_INET, ep.addr, buf, sizeof buf);
    put_cstr(o, buf);
  } else {
    inet_ntop(AF_INET6, ep.addr, buf, sizeof buf);
    o.put('[');
    put_cstr(o, buf);
    o.put(']');
  }
  o.put(':');
  put_u64(o, ep.port);
}

// Socket addresses and tuples share one form in both renderings; a unix path
// is quoted in text and escaped in JSON.
void put_address(sink& o, const param_view& p, bool json_escape) {
  // append_escaped adds no quotes, so the JSON caller puts them around the whole address. In text,
  // put_quoted adds its own where the path needs them.
  auto path = [&](std::string_view s) {
    if (json_escape)
      json::append_escaped(o.target(), s);
    else
      put_quoted(o, s, false);
  };
  if (p.type() == PARAM_SOCKADDR) {
    sockaddr_value a;
    // Nothing has been written yet, so an address that cannot be read leaves the value blank, or
    // an empty string between the JSON caller's quotes.
    if (!read_sockaddr(p, &a)) return;
    if (a.family == AF_UNIX)
      path(a.path);
    else
      put_endpoint(o, a.family, a.ep);
    return;
  }
  socktuple_value t;
  if (!read_socktuple(p, &t)) return;
  if (t.family == AF_UNIX) {
    put_hex(o, t.src_sock);
    o.lit("->");
    put_hex(o, t.dst_sock);
    o.put(':');
    path(t.path);
  } else {
    put_endpoint(o, t.family, t.src);
    o.lit("->");
    put_endpoint(o, t.family, t.dst);
  }
}

const prepared_table& poll_table() {
  static const prepared_table* t = schema().registry.find(poll_flags);
  return *t;
}

// One value as text. `result`: the value is a system call's result;
// `cut_by`: the result a buffer is measured against, or -1.
void put_value_text(sink& o, const param_view& p, const param_info* pi, bool result, int64_t cut_by) {
  // An empty value leaves just name= on the line. An empty buffer whose call had a positive result
  // goes on and reads ""... so that it does not pass for a transfer of nothing.
  if (p.empty() && cut_by <= 0) return;
  const uint32_t t = p.type();
  if (fixed_width(t)) {
    char buf[16];
    const char* name = value_name(p, result, buf);
    put_fixed(o, p, names_of(p, pi), name);
    if (name) {
      o.put('(');
      put_cstr(o, name);
      o.put(')');
    }
    return;
  }
  if (is_string_type(t)) return put_quoted(o, p.as_string(), false);
  switch (t) {
    case PARAM_BYTES:
      if (p.fmt() == PRINT_HEX) return put_hex_bytes(o, p.as_bytes());
      // With a result of 4096 and 80 bytes kept, 4096 > 80 marks the text as cut. Neither -1 nor a
      // failed call's negative result can exceed a length, so those add no mark.
      return put_quoted(o, p.as_bytes(), cut_by > static_cast<int64_t>(p.len));
    case PARAM_SOCKADDR:
    case PARAM_SOCKTUPLE:
      return put_address(o, p, false);
    case PARAM_FDLIST:
      for (uint16_t i = 0, n = fdlist_count(p); i < n; i++) {
        fdlist_entry e = fdlist_at(p, i);
        if (i) o.put(',');
        put_i64(o, e.fd);
        o.put(':');
        poll_table().put_flags(o, e.flags);
      }
      return;
    default:
      // Types only other producers write: their bytes as they are.
      return put_quoted(o, p.as_bytes(), false);
  }
}

// One value as JSON; returns the name that goes in the value's name member.
const char* put_value_json(sink& o, const param_view& p, const param_info* pi, bool result, char (&buf)[16]) {
  const uint32_t t = p.type();
  // Tested before emptiness, so that an empty string goes through append_bytes like any other and
  // does not become null.
  if (is_string_type(t)) {
    json::append_bytes(o.target(), p.as_string());
    return nullptr;
  }
  if (p.empty()) {
    // Buffers (also those of other producers) are empty strings; values are null.
    const bool buffer = !fixed_width(t) && t != PARAM_SOCKADDR && t != PARAM_SOCKTUPLE && t != PARAM_FDLIST;
    if (buffer)
      o.lit("\"\"");
    else
      o.lit("null");
    return nullptr;
  }
  if (fixed_width(t)) {
    const char* name = value_name(p, result, buf);
    // Names joined by | are no JSON number, so they go in quotes, and so do the hex and octal
    // forms below. Plain decimals stay numbers.
    if (const prepared_table* names = names_of(p, pi)) {
      o.put('"');
      put_fixed(o, p, names, nullptr);
      o.put('"');
    } else if (p.fmt() == PRINT_HEX || p.fmt() == PRINT_OCT) {
      o.put('"');
      put_number(o, p);
      o.put('"');
    } else {
      put_number(o, p);
    }
    return name;
  }
  switch (t) {
    case PARAM_BYTES:
      if (p.fmt() == PRINT_HEX) {
        o.put('"');
        put_hex_bytes(o, p.as_bytes());
        o.put('"');
      } else {
        json::append_bytes(o.target(), p.as_bytes());
      }
      return nullptr;
    case PARAM_SOCKADDR:
    case PARAM_SOCKTUPLE:
      o.put('"');
      put_address(o, p, true);
      o.put('"');
      return nullptr;
    case PARAM_FDLIST:
      o.put('[');
      for (uint16_t i = 0, n = fdlist_count(p); i < n; i++) {
        fdlist_entry e = fdlist_at(p, i);
        if (i) o.put(',');
        o.lit("{\"fd\":");
        put_i64(o, e.fd);
        o.lit(",\"flags\":\"");
        poll_table().put_flags(o, e.flags);
        o.lit("\"}");
      }
      o.put(']');
      return nullptr;
    default:
      json::append_bytes(o.target(), p.as_bytes());
      return nullptr;
  }
}

// An exec's argument or environment list the engine could not keep whole:
// the strings of a whole one end with a NUL, a cut one's last does not.
bool cut_string_list(const decoded_event& ev, uint32_t i) {
  const param_view& p = ev.params[i];
  // back() needs at least one byte, so the empty test has to come before it.
  if (!ev.desc || p.type() != PARAM_BYTES || p.empty()) return false;
  const std::string_view name = fixed_name(ev.desc->params[i].name);
  return (name == "args" || name == "env") && p.as_bytes().back() != '\0';
}

// The context parameter i has in its record.
struct param_ctx {
  const param_info* info;
  bool result;
  int64_t cut_by;
};
// cut_by stays at -1, which marks nothing, unless the row ties buffer i to a result that is
// present. A cut string list replaces it with INT64_MAX, which is above any length, because an
// exec's result says nothing about the size of its list.
param_ctx context(const decoded_event& ev, const row_info& row, uint32_t i) {
  param_ctx c{&row.params[i], i == 0 && row.syscall_exit, -1};
  if (row.cut_mask >> i & 1) {
    const param_view& res = ev.params[0];
    if (!res.empty()) c.cut_by = res.as_int();
  }
  if (cut_string_list(ev, i)) c.cut_by = INT64_MAX;
  return c;
}

void put_param_text(sink& o, const decoded_event& ev, const row_info& row, uint32_t i) {
  const param_ctx c = context(ev, row, i);
  put_value_text(o, ev.params[i], c.info, c.result, c.cut_by);
}

void put_param_json(sink& o, const decoded_event& ev, const row_info& row, uint32_t i) {
  const param_ctx c = context(ev, row, i);
  const param_view& p = ev.params[i];
  char buf[16];
  const char* name = put_value_json(o, p, c.info, c.result, buf);
  // The value is complete at this point, so the comma opens a new member: a result of -2 in a
  // parameter named res is followed by "res_name":"ENOENT".
  if (name) {
    o.lit(",\"");
    o.put(p.desc->name, c.info->name_len);
    o.lit("_name\":\"");
    put_cstr(o, name);
    o.put('"');
  }
}

// The name of a generic event's native number (parameter i) when its call
// has no portable code, or nullptr: a call the portable table does not know
// still reads by its host name.
const char* native_call_name(const decoded_event& ev, const render_options& opt, uint32_t i) {
  // Types 0 and 1 are the generic event's enter and exit. Parameter 0 is the portable code, 0 when
  // there is none, and parameter 1 the native number. Only i == 1 gets an answer, so a caller can
  // ask for every parameter in turn.
  if (i != 1 || ((ev.type & ~1u) != 0) || ev.nparams < 2) return nullptr;
  if (ev.params[0].empty() || ev.params[0].as_uint() != 0 || ev.params[1].empty()) return nullptr;
  return (opt.native_name ? opt.native_name : syscall_name)(ev.params[1].as_uint());
}

// In delta mode offset() also moves the thread's last time forward, so call this once per line: a
// second call for the same record would give 0.
int64_t shown_time(const decoded_event& ev, const render_options& opt) {
  if (opt.time == time_mode::abs || !opt.clock) return static_cast<int64_t>(ev.ts);
  return opt.clock->offset(opt.time, ev.ts, ev.tid);
}

}  // namespace

// The first record seen fixes the zero point for rel, whatever mode it is asked in. Only delta
// keeps a time per thread, and a thread's first record gives 0: times 1000 and 1500 on one thread
// give 0 and then 500.
int64_t render_clock::offset(time_mode mode, uint64_t ts, int64_t tid) {
  if (!started_) {
    started_ = true;
    first_ = ts;
  }
  // The unsigned difference wraps and the cast turns it negative, so a record 100 ns earlier than
  // the first gives -100.
  if (mode == time_mode::rel) return static_cast<int64_t>(ts - first_);
  if (mode == time_mode::abs) return static_cast<int64_t>(ts);
  auto [it, fresh] = last_.try_emplace(tid, ts);
  const int64_t d = fresh ? 0 : static_cast<int64_t>(ts - it->second);
  it->second = ts;
  return d;
}

void render_clock::reset() {
  // first_ can keep its old value, since with started_ false the next offset() overwrites it.
  started_ = false;
  last_.clear();
}

bool is_enum_table(const name_value* t) {
  // Compared by address, so a copy of one of these tables would be treated as flags. A new table
  // of single members has to be added here, or its values are split into bits.
  return t == fcntl_commands || t == futex_operations || t == quotactl_cmds ||
         t == quotactl_types || t == quotactl_quota_fmts || t == semctl_commands ||
         t == anon_inode_fd_types;
}

std::string render_flags(const name_value* table, uint32_t value) {
  std::string out;
  sink o(out);
  if (const prepared_table* p = schema().registry.find(table)) {
    p->put_flags(o, value);
  } else {
    // A table the registry does not hold is prepared for this one call, with its walk and sort
    // repeated each time.
    prepared_table(table).put_flags(o, value);
  }
  return out;
}

std::string render_enum(const name_value* table, uint32_t value) {
  std::string out;
  sink o(out);
  if (const prepared_table* p = schema().registry.find(table)) {
    p->put_enum(o, value);
  } else {
    prepared_table(table).put_enum(o, value);
  }
  return out;
}

void append_quoted_text(std::string& out, std::string_view bytes, bool cut) {
  sink o(out);
  put_quoted(o, bytes, cut);
}

void append_param_text(std::string& out, const param_view& p) {
  sink o(out);
  // A lone value has no row or position, so it is neither named as a result nor marked as cut, and
  // its table comes from the registry.
  put_value_text(o, p, nullptr, false, -1);
}

std::string render_param_text(const param_view& p) {
  std::string out;
  append_param_text(out, p);
  return out;
}

void append_param_json(std::string& out, const param_view& p) {
  sink o(out);
  char buf[16];
  put_value_json(o, p, nullptr, false, buf);
}

void append_param_text(std::string& out, const decoded_event& ev, uint32_t i) {
  if (i >= ev.nparams) return;
  sink o(out);
  put_param_text(o, ev, schema().rows[ev.type], i);
}

std::string render_param_text(const decoded_event& ev, uint32_t i) {
  std::string out;
  append_param_text(out, ev, i);
  return out;
}

void append_param_json(std::string& out, const decoded_event& ev, uint32_t i) {
  if (i >= ev.nparams) return;
  sink o(out);
  put_param_json(o, ev, schema().rows[ev.type], i);
}

// The line is time, cpu if set, thread with its command if known, event name, direction and then
// name=value pairs, with no newline at the end. A read entered at 12000000345 ns on cpu 1 by
// thread 77 running cat starts 12.000000345 1 77(cat) read >
void append_text(std::string& out, const decoded_event& ev, const render_options& opt) {
  const row_info& row = schema().rows[ev.type];
  sink o(out);
  put_time(o, shown_time(ev, opt));
  o.put(' ');
  if (opt.cpu >= 0) {
    put_i64(o, opt.cpu);
    o.put(' ');
  }
  put_i64(o, ev.tid);
  if (opt.threads) {
    if (std::string_view comm = opt.threads->command(ev.tid); !comm.empty()) {
      o.put('(');
      put_quoted(o, comm, false);
      o.put(')');
    }
  }
  o.put(' ');
  o.put_name(ev.desc->name, row.name_len);
  if (ev.is_enter())
    o.lit(" >");
  else
    o.lit(" <");
  for (uint32_t i = 0; i < ev.nparams; i++) {
    o.put(' ');
    o.put_name(ev.params[i].desc->name, row.params[i].name_len);
    o.put('=');
    put_param_text(o, ev, row, i);
    // A negative number is an error or a special value such as AT_FDCWD, so only 0 and up are
    // looked up.
    if (opt.fds && ev.params[i].type() == PARAM_FD && !ev.params[i].empty() && ev.params[i].as_int() >= 0) {
      if (const std::string* what = opt.fds->find(ev.tid, ev.params[i].as_int())) {
        o.put('<');
        o.put(*what);
        o.put('>');
      }
    }
    if (const char* n = native_call_name(ev, opt, i)) {
      o.put('(');
      put_cstr(o, n);
      o.put(')');
    }
  }
}

std::string render_text(const decoded_event& ev, const render_options& opt) {
  std::string out;
  append_text(out, ev, opt);
  return out;
}

void append_json(std::string& out, const decoded_event& ev, const render_options& opt) {
  const row_info& row = schema().rows[ev.type];
  sink o(out);
  o.lit("{\"ts\":");
  put_u64(o, ev.ts);
  // ts stays absolute in every mode. A relative or delta time is a member beside it, written only
  // when there is a clock to compute it.
  if (opt.time != time_mode::abs && opt.clock) {
    if (opt.time == time_mode::rel)
      o.lit(",\"rel_ns\":");
    else
      o.lit(",\"delta_ns\":");
    put_i64(o, shown_time(ev, opt));
  }
  if (opt.cpu >= 0) {
    o.lit(",\"cpu\":");
    put_i64(o, opt.cpu);
  }
  o.lit(",\"tid\":");
  put_i64(o, ev.tid);
  if (opt.threads) {
    if (std::string_view comm = opt.threads->command(ev.tid); !comm.empty()) {
      o.lit(",\"comm\":");
      // append_bytes writes its own quotes, so the key before it ends at the colon. target() is
      // needed because the text goes directly into the string.
      json::append_bytes(o.target(), comm);
    }
  }
  o.lit(",\"type\":");
  put_u64(o, ev.type);
  o.lit(",\"name\":\"");
  o.put_name(ev.desc->name, row.name_len);
  o.put('"');
  if (ev.is_enter())
    o.lit(",\"dir\":\">\"");
  else
    o.lit(",\"dir\":\"<\"");
  o.lit(",\"params\":{");
  for (uint32_t i = 0; i < ev.nparams; i++) {
    if (i) o.put(',');
    o.put('"');
    o.put_name(ev.params[i].desc->name, row.params[i].name_len);
    o.lit("\":");
    put_param_json(o, ev, row, i);
    if (opt.fds && ev.params[i].type() == PARAM_FD && !ev.params[i].empty() && ev.params[i].as_int() >= 0) {
      if (const std::string* what = opt.fds->find(ev.tid, ev.params[i].as_int())) {
        // "fd":3,"fd_path":"/etc/hostname"
        o.put(',');
        o.put('"');
        o.put_name(ev.params[i].desc->name, row.params[i].name_len);
        o.lit("_path\":");
        json::append_bytes(o.target(), *what);
      }
    }
    if (const char* n = native_call_name(ev, opt, i)) {
      o.lit(",\"nativeID_name\":\"");
      put_cstr(o, n);
      o.put('"');
    }
  }
  o.lit("}}");
}

std::string render_json(const decoded_event& ev, const render_options& opt) {
  std::string out;
  append_json(out, ev, opt);
  return out;
}

}  // namespace reader

// ---- strace's line shape
//
// A call's arguments in strace's order, by the names its records give them.
// A token is a parameter's name, optionally with a form after '/':
//   at     a directory descriptor, AT_FDCWD for -100
//   null   an address, NULL for 0
//   omode  open's mode, shown only when the flags create (O_CREAT, O_TMPFILE)
//   argv   an exec's arguments: exe then the NUL-separated args, as a list
//   envp   an exec's environment: "/* N vars */", or the list with -v
//   pair   two descriptors as "[a, b]": the name is "fd1,fd2"
//   named  shown as name=value, as strace shows clone's flags
// and "?" is an argument strace shows that the records never carry.
namespace reader {
namespace {

struct call_layout {
  const char* event;   // the event's name
  const char* shown;   // the name strace prints (null: the event's)
  // Tokens parted by single spaces; empty for a call without arguments.
  const char* args;
};

// layout_of searches from the top and the first match counts. A token must spell the parameter as
// the records do, since a name found in neither half of the call prints as ? without any other
// sign. A call that is not listed still prints, with the name=value arguments of put_named_args.
constexpr call_layout CALL_LAYOUTS[] = {
    {"open", nullptr, "name flags mode/omode"},
    {"openat", nullptr, "dirfd/at name flags mode/omode"},
    {"creat", nullptr, "name mode"},
    {"close", nullptr, "fd"},
    {"read", nullptr, "fd data size"},
    {"write", nullptr, "fd data size"},
    {"pread", "pread64", "fd data size pos"},
    {"pwrite", "pwrite64", "fd data size pos"},
    {"lseek", nullptr, "fd offset whence"},
    {"fstat", nullptr, "fd ?"},
    {"stat", nullptr, "path ?"},
    {"lstat", nullptr, "path ?"},
    {"newfstatat", nullptr, "dirfd/at path ? flags"},
    {"access", nullptr, "name mode"},
    {"mmap", nullptr, "addr/null length prot flags fd offset"},
    {"munmap", nullptr, "addr length"},
    {"mprotect", nullptr, "addr length prot"},
    {"brk", nullptr, "addr/null"},
    {"dup", nullptr, "oldfd"},
    {"dup2", nullptr, "oldfd newfd"},
    {"dup3", nullptr, "oldfd newfd flags"},
    {"pipe", nullptr, "fd1,fd2/pair"},
    {"pipe2", nullptr, "fd1,fd2/pair flags"},
    {"socket", nullptr, "domain type proto"},
    {"connect", nullptr, "fd addr ?"},
    {"bind", nullptr, "fd addr ?"},
    {"listen", nullptr, "fd backlog"},
    {"accept", nullptr, "? ? ?"},
    {"accept4", nullptr, "? ? ? flags"},
    {"shutdown", nullptr, "fd how"},
    {"sendto", nullptr, "fd data size ? tuple ?"},
    {"recvfrom", nullptr, "fd data size ? tuple ?"},
    {"execve", nullptr, "filename argv/argv env/envp"},
    {"clone", nullptr, "flags/named"},
    {"clone3", nullptr, "flags/named"},
    {"fork", nullptr, ""},
    {"vfork", nullptr, ""},
    {"kill", nullptr, "pid sig"},
    {"chdir", nullptr, "path"},
    {"mkdir", nullptr, "path mode"},
    {"mkdirat", nullptr, "dirfd/at path mode"},
    {"unlink", nullptr, "path"},
    {"unlinkat", nullptr, "dirfd/at name flags"},
    {"rename", nullptr, "oldpath newpath"},
    {"renameat", nullptr, "olddirfd/at oldpath newdirfd/at newpath"},
    {"renameat2", nullptr, "olddirfd/at oldpath newdirfd/at newpath flags"},
    {"symlink", nullptr, "target linkpath"},
    {"symlinkat", nullptr, "target linkdirfd/at linkpath"},
    {"chmod", nullptr, "filename mode"},
    {"fchmod", nullptr, "fd mode"},
    {"fchmodat", nullptr, "dirfd/at filename mode"},
    {"fcntl", nullptr, "fd cmd arg"},
    {"ioctl", nullptr, "fd request argument"},
    {"getdents", nullptr, "fd ? ?"},
    {"getdents64", nullptr, "fd ? ?"},
};

// The place of a name among a record's parameters, or -1.
int find_named(const decoded_event* ev, std::string_view name) {
  // Null is accepted, so the absent half of a call can be passed and simply yields -1.
  if (!ev) return -1;
  for (uint32_t i = 0; i < ev->nparams; i++)
    if (ev->params[i].name() == name) return static_cast<int>(i);
  return -1;
}

const call_layout* layout_of(std::string_view event) {
  for (const call_layout& l : CALL_LAYOUTS)
    if (event == l.event) return &l;
  return nullptr;
}

// Unlike put_quoted, this quotes every string, even a plain or empty one, and writes unprintable
// bytes in octal.
void put_strace_quoted(sink& o, std::string_view bytes, bool cut) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  o.put('"');
  for (size_t i = 0; i < n;) {
    size_t run = i;
    while (run < n && p[run] >= 0x20 && p[run] < 0x7f && p[run] != '"' && p[run] != '\\') run++;
    if (run > i) {
      o.put(bytes.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    const unsigned char c = p[i++];
    char* q = o.room(4);
    *q++ = '\\';
    switch (c) {
      case '\\': *q++ = '\\'; break;
      case '"': *q++ = '"'; break;
      case '\n': *q++ = 'n'; break;
      case '\t': *q++ = 't'; break;
      case '\r': *q++ = 'r'; break;
      case '\v': *q++ = 'v'; break;
      case '\f': *q++ = 'f'; break;
      default: {
        // As short as it can be, unless a digit follows and would be read as one of its own.
        const bool digit_next = i < n && p[i] >= '0' && p[i] <= '7';
        // Byte 27 is octal 33. Alone it is written \33, but ahead of the character 1 it becomes
        // \0331, as \331 would read as a single byte. 8 and 9 are no octal digits and need no
        // padding.
        if (digit_next || c >= 0100) *q++ = static_cast<char>('0' + (c >> 6));
        if (digit_next || c >= 010) *q++ = static_cast<char>('0' + ((c >> 3) & 7));
        *q++ = static_cast<char>('0' + (c & 7));
      }
    }
    o.commit(q);
  }
  o.put('"');
  if (cut) o.lit("...");
}

// NUL-separated strings as a list; the last may lack its NUL.
void put_string_list(sink& o, std::string_view first, bool has_first, std::string_view rest) {
  o.put('[');
  bool any = false;
  if (has_first) {
    put_strace_quoted(o, first, false);
    any = true;
  }
  size_t pos = 0;
  // The bytes a, NUL, b, c give "a", "bc"... with the second marked as cut. With a final NUL, pos
  // ends at the size and the loop stops without adding an empty string.
  while (pos < rest.size()) {
    size_t end = rest.find('\0', pos);
    if (end == std::string_view::npos) end = rest.size();
    if (any) o.lit(", ");
    // The last string without its NUL was cut.
    put_strace_quoted(o, rest.substr(pos, end - pos), end == rest.size());
    any = true;
    pos = end + 1;
  }
  o.put(']');
}

size_t count_strings(std::string_view s) {
  // A last string without its NUL counts as well, as it does in put_string_list, so the number
  // agrees with the list shown under -v.
  size_t n = 0, pos = 0;
  while (pos < s.size()) {
    size_t end = s.find('\0', pos);
    if (end == std::string_view::npos) end = s.size();
    ++n;
    pos = end + 1;
  }
  return n;
}

void put_fd(sink& o, int64_t fd, const call_options& opt, int64_t tid) {
  put_i64(o, fd);
  if (!opt.fds || fd < 0) return;
  if (const std::string* what = opt.fds->find(tid, fd)) {
    o.put('<');
    o.put(*what);
    o.put('>');
  }
}

// One argument's value in strace's forms; `cut_by` is the result a payload
// is measured against (-1: none).
void put_strace_value(sink& o, const param_view& p, const call_options& opt, int64_t tid, int64_t cut_by) {
  const uint32_t t = p.type();
  if (is_string_type(t)) return put_strace_quoted(o, p.as_string(), false);
  if (fixed_width(t)) {
    // A value the record left empty must not be mistaken for 0.
    if (p.empty()) return o.put('?');
    if (t == PARAM_FD) return put_fd(o, p.as_int(), opt, tid);
    if (t == PARAM_SIGNAL) {
      char buf[16];
      // Signal 0 is not looked up and prints as the number 0.
      if (const char* n = p.as_uint() ? signal_name(p.as_uint(), buf) : nullptr) return put_cstr(o, n);
      return put_u64(o, p.as_uint());
    }
    if (const prepared_table* names = names_of(p, nullptr)) {
      uint32_t v = static_cast<uint32_t>(p.as_uint());
      // Bits zerka adds of its own (a created file, overlay layers) are no flags the call was given.
      if (names->table == file_flags) v &= 0x3fffu;
      if (is_enum_type(t) || names->enumeration) return names->put_enum(o, v);
      return names->put_flags(o, v);
    }
    return put_number(o, p);
  }
  switch (t) {
    case PARAM_BYTES:
      return put_strace_quoted(o, p.as_bytes(), cut_by > static_cast<int64_t>(p.len));
    case PARAM_SOCKADDR:
    case PARAM_SOCKTUPLE:
      if (p.empty()) return o.put('?');
      return put_address(o, p, false);
    default: {
      std::string s;
      {
        // The inner block ends this sink's life, and its destructor puts the text into s. Without
        // the block s could still be empty when it is copied to o.
        sink inner(s);
        put_value_text(inner, p, nullptr, false, -1);
      }
      return o.put(s);
    }
  }
}

// A system call's result: the exit's first parameter when it is one.
void put_result(sink& o, const decoded_event* ex, const call_options& opt) {
  // An enter without its exit, an exit whose first parameter is absent or empty, and a row that is
  // no system call exit have no result to show.
  if (!ex || ex->nparams == 0 || ex->params[0].empty() || !schema().rows[ex->type].syscall_exit) return o.put('?');
  const param_view& r = ex->params[0];
  const uint32_t t = r.type();
  const bool signed_result = t == PARAM_ERRNO || t == PARAM_FD || t == PARAM_PID || t == PARAM_INT64;
  // Outside the four result types, the first parameter counts as the result only if it is a
  // fixed-width value named res. Otherwise it may be an argument, which must not appear after the
  // equals sign.
  if (!signed_result && !(r.name() == "res" && fixed_width(t))) return o.put('?');
  const int64_t v = r.as_int();
  // Tested before the hex format, so a failed call whose result is printed as an address still
  // reads as an error: -12 starts -1 ENOMEM and does not become 0xfffffffffffffff4.
  if (signed_result && v < 0 && v >= -4095) {
    o.lit("-1 ");
    if (const char* n = errno_name(static_cast<uint64_t>(-v)))
      put_cstr(o, n);
    else
      put_i64(o, -v);
    o.lit(" (");
    put_cstr(o, std::strerror(static_cast<int>(-v)));
    return o.put(')');
  }
  if (r.fmt() == PRINT_HEX) return put_hex(o, r.as_uint());
  // A descriptor the call made reads with what it is open on.
  if (t == PARAM_FD && (ex->desc->flags & EVF_FD_CREATE)) return put_fd(o, v, opt, ex->tid);
  if (is_signed_type(t)) return put_i64(o, v);
  return put_u64(o, r.as_uint());
}

void put_stamp(sink& o, uint64_t ts, const call_options& opt) {
  const time_t sec = static_cast<time_t>(ts / 1000000000);
  // Truncated to whole microseconds, not rounded: 1999 ns gives 1.
  const unsigned us = static_cast<unsigned>(ts % 1000000000 / 1000);
  char buf[48];
  int n = 0;
  switch (opt.stamp) {
    case stamp_form::none:
      return;
    case stamp_form::tod:
    case stamp_form::tod_us: {
      tm local{};
      localtime_r(&sec, &local);
      n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
      if (opt.stamp == stamp_form::tod_us) n += std::snprintf(buf + n, sizeof buf - n, ".%06u", us);
      break;
    }
    case stamp_form::epoch_us:
      n = std::snprintf(buf, sizeof buf, "%lld.%06u", static_cast<long long>(sec), us);
      break;
    case stamp_form::since_prev: {
      uint64_t d = 0;
      if (opt.prev_ts) {
        // A stored 0 means there was no earlier line, and a time that is not later would wrap the
        // unsigned difference; both show a gap of 0. The stored time is replaced in either case.
        // From 1000000000 to 1001500000 the gap is 1500000 ns, shown as 0.001500 with the seconds
        // padded to six places.
        if (*opt.prev_ts && ts > *opt.prev_ts) d = ts - *opt.prev_ts;
        *opt.prev_ts = ts;
      }
      n = std::snprintf(buf, sizeof buf, "%6llu.%06llu", static_cast<unsigned long long>(d / 1000000000),
                        static_cast<unsigned long long>(d % 1000000000 / 1000));
      break;
    }
  }
  o.put(buf, static_cast<size_t>(n));
  o.put(' ');
}

// The call's arguments by its layout.
void put_layout_args(sink& o, const call_layout& l, const decoded_event* ex, const decoded_event* en,
                     const call_options& opt, int64_t tid) {
  // The exit's record is asked first, and the enter's supplies what it lacks. from names the
  // record the index belongs to and is null when the index is -1, so the index has to be tested
  // before from is used.
  const auto lookup = [&](std::string_view name, const decoded_event** from) -> int {
    int i = find_named(ex, name);
    if (i >= 0) {
      *from = ex;
      return i;
    }
    i = find_named(en, name);
    *from = i >= 0 ? en : nullptr;
    return i;
  };
  const std::string_view layout = l.args;
  bool first = true;
  for (size_t pos = 0; pos < layout.size();) {
    size_t end = layout.find(' ', pos);
    if (end == std::string_view::npos) end = layout.size();
    const std::string_view tok = layout.substr(pos, end - pos);
    // pos moves past the token here, so that each continue below goes on to the next one.
    pos = end + 1;
    const size_t slash = tok.find('/');
    // Without a slash the position is npos, and substr takes the whole token as the name.
    const std::string_view name = tok.substr(0, slash);
    const std::string_view form = slash == std::string_view::npos ? std::string_view{} : tok.substr(slash + 1);
    const decoded_event* from = nullptr;
    if (form == "omode") {
      // Open's mode means something only when the flags create a file.
      const decoded_event* ff = nullptr;
      const int fi = lookup("flags", &ff);
      // Decided before the separator is written, so a dropped mode leaves no stray comma. With no
      // flags value to go by, the mode is dropped too.
      if (fi < 0 || ff->params[fi].empty() || !(ff->params[fi].as_uint() & 0x2004u)) continue;
    }
    if (!first) o.lit(", ");
    first = false;
    if (name == "?") {
      o.put('?');
      continue;
    }
    if (form == "pair") {
      const size_t comma = name.find(',');
      o.put('[');
      // Each half of the name is looked up by itself, so if one descriptor is missing it reads ?
      // and the other still shows.
      for (const std::string_view n : {name.substr(0, comma), name.substr(comma + 1)}) {
        const int i = lookup(n, &from);
        if (n != name.substr(0, comma)) o.lit(", ");
        if (i < 0 || from->params[i].empty())
          o.put('?');
        else
          put_fd(o, from->params[i].as_int(), opt, tid);
      }
      o.put(']');
      continue;
    }
    if (form == "argv") {
      const decoded_event* fe = nullptr;
      const int e = lookup("exe", &fe);
      const int a = lookup("args", &from);
      if (e < 0 && a < 0) {
        o.put('?');
        continue;
      }
      // Either part may be missing: exe alone gives a list of one, and args alone a list without
      // the program.
      put_string_list(o, e >= 0 ? fe->params[e].as_string() : std::string_view{}, e >= 0,
                      a >= 0 ? from->params[a].as_bytes() : std::string_view{});
      continue;
    }
    const int i = lookup(name, &from);
    if (i < 0) {
      o.put('?');
      continue;
    }
    const param_view& p = from->params[i];
    if (form == "envp") {
      if (opt.verbose) {
        put_string_list(o, {}, false, p.as_bytes());
      } else {
        o.lit("/* ");
        put_u64(o, count_strings(p.as_bytes()));
        o.lit(" vars */");
      }
      continue;
    }
    if (form == "named") {
      // No continue here: the value itself is still to be written by the code below.
      o.put(name);
      o.put('=');
    }
    // Any other descriptor falls through to put_strace_value, which adds what it is open on when
    // that is known.
    if (form == "at" && !p.empty() && p.as_int() == -100) {
      o.lit("AT_FDCWD");
      continue;
    }
    if (form == "null" && !p.empty() && p.as_uint() == 0) {
      o.lit("NULL");
      continue;
    }
    int64_t cut_by = -1;
    // The mask's bits are the exit row's parameter positions, so an index into the enter's record
    // must not be tested against it.
    if (p.type() == PARAM_BYTES && ex && from == ex && schema().rows[ex->type].cut_mask >> i & 1 &&
        !ex->params[0].empty()) {
      cut_by = ex->params[0].as_int();
      // A failed call's buffer holds nothing of its own: strace shows its address, which is not recorded.
      if (cut_by < 0 && p.empty()) {
        o.put('?');
        continue;
      }
    }
    put_strace_value(o, p, opt, tid, cut_by);
  }
}

// A call without a layout: its record's arguments as name=value.
void put_named_args(sink& o, const decoded_event* ex, const decoded_event* en, const call_options& opt, int64_t tid) {
  // One of the two is set, because append_call passes the record being printed as one of them.
  // When the exit is there, the enter's arguments are not consulted.
  const decoded_event* src = ex ? ex : en;
  // An exit's parameter 0 is its result, which put_result writes after the equals sign, so the
  // arguments begin at 1.
  const uint32_t from = ex && schema().rows[ex->type].syscall_exit ? 1 : 0;
  bool first = true;
  for (uint32_t i = from; i < src->nparams; i++) {
    if (!first) o.lit(", ");
    first = false;
    o.put(src->params[i].name());
    o.put('=');
    put_strace_value(o, src->params[i], opt, tid, -1);
  }
}

// Writes what is no system call: an exit between +++ marks, a signal or any other event between
// --- marks. Parameters are found by name, so a record that lacks one gives a shorter note or a ?
// in its place.
void put_note(sink& o, const decoded_event& ev, const call_options& opt) {
  const std::string_view name = ev.name();
  if (name == "procexit") {
    const int s = find_named(&ev, "sig"), r = find_named(&ev, "ret"), c = find_named(&ev, "core");
    char buf[16];
    // The signal is looked at before the exit value, so that a killed process is not shown as
    // having exited with a status.
    if (s >= 0 && ev.params[s].as_uint()) {
      o.lit("+++ killed by ");
      const char* n = signal_name(ev.params[s].as_uint(), buf);
      if (n)
        put_cstr(o, n);
      else
        put_u64(o, ev.params[s].as_uint());
      if (c >= 0 && ev.params[c].as_uint()) o.lit(" (core dumped)");
      return o.lit(" +++");
    }
    if (r < 0) return o.lit("+++ exited +++");
    o.lit("+++ exited with ");
    put_i64(o, ev.params[r].as_int());
    return o.lit(" +++");
  }
  if (name == "signaldeliver") {
    const int s = find_named(&ev, "sig"), sp = find_named(&ev, "spid");
    char buf[16];
    o.lit("--- ");
    const char* n = s >= 0 ? signal_name(ev.params[s].as_uint(), buf) : nullptr;
    if (n)
      put_cstr(o, n);
    else
      o.put('?');
    if (sp >= 0 && ev.params[sp].as_int() > 0) {
      o.lit(" {si_pid=");
      put_i64(o, ev.params[sp].as_int());
      o.put('}');
    }
    return o.lit(" ---");
  }
  o.lit("--- ");
  o.put(name);
  for (uint32_t i = 0; i < ev.nparams; i++) {
    o.put(' ');
    o.put(ev.params[i].name());
    o.put('=');
    put_strace_value(o, ev.params[i], opt, ev.tid, -1);
  }
  o.lit(" ---");
}

}  // namespace

void append_strace_quoted(std::string& out, std::string_view bytes, bool cut) {
  sink o(out);
  put_strace_quoted(o, bytes, cut);
}

void append_call(std::string& out, const decoded_event& ev, const decoded_event* enter, const call_options& opt) {
  // Taken before anything is written: out may already hold earlier lines, and the result's column
  // is counted from the start of this one.
  const size_t start = out.size();
  sink o(out);
  if (opt.show_thread) {
    o.lit("[pid ");
    put_i64(o, ev.tid);
    o.lit("] ");
  }
  put_stamp(o, ev.ts, opt);
  const bool syscall = ev.desc && (ev.desc->category & EVC_FROM_SYSCALL);
  if (!syscall) return put_note(o, ev, opt);
  // ev is either the exit, with enter as its optional other half, or an enter by itself, in which
  // case ex is null and the result reads ?
  const decoded_event* ex = ev.is_enter() ? nullptr : &ev;
  const decoded_event* en = ev.is_enter() ? &ev : enter;
  const std::string_view name = ev.name();
  if ((ev.type & ~1u) == 0) {
    // The generic event: the call by its native number, its arguments unknown.
    const char* n = native_call_name(ev, render_options{-1, time_mode::abs, nullptr, nullptr, opt.native_name}, 1);
    // native_call_name answers only when the portable code is 0; otherwise the code gives the
    // name. If neither knows the call, the line reads syscall(?).
    if (!n && ev.nparams > 0 && !ev.params[0].empty()) n = syscall_code_name(ev.params[0].as_uint());
    if (n)
      put_cstr(o, n);
    else
      o.lit("syscall");
    o.lit("(?)");
  } else if (const call_layout* l = layout_of(name)) {
    o.put(l->shown ? std::string_view(l->shown) : name);
    o.put('(');
    put_layout_args(o, *l, ex, en, opt, ev.tid);
    o.put(')');
  } else {
    o.put(name);
    o.put('(');
    put_named_args(o, ex, en, opt, ev.tid);
    o.put(')');
  }
  // The result from column 40, as strace's.
  std::string& s = o.target();
  // target() has flushed, so size() covers the whole line so far, thread and time included. A head
  // of 12 bytes gets 27 spaces; one of 39 or more gets none beyond the space before the equals
  // sign.
  if (s.size() - start < 39) s.append(39 - (s.size() - start), ' ');
  o.lit(" = ");
  put_result(o, ex, opt);
}

std::string render_call(const decoded_event& ev, const decoded_event* enter, const call_options& opt) {
  std::string out;
  append_call(out, ev, enter, opt);
  return out;
}

}  // namespace reader
