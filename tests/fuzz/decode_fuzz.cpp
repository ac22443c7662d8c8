// Fuzzes the decoder and both renderers. The first input byte picks the mode:
// even, the rest is taken as records laid back to back; odd, the rest builds
// one record with a consistent header for the event its next two bytes name,
// so that every parameter type's checks and renderers are reached quickly.
// Any read outside the input, or any crash, is a fault.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "reader/decode.h"
#include "reader/render.h"
#include "schema/event_schema.h"

namespace {

void decode_stream(const uint8_t* data, size_t size) {
  size_t off = 0;
  std::string out;
  while (off < size) {
    reader::decoded_event ev;
    reader::decode_error err = reader::decode_event(data + off, size - off, &ev);
    if (!err.ok()) {
      out = reader::describe(err);
      return;
    }
    if (ev.len < EVENT_HEADER_SIZE || ev.len > size - off) __builtin_trap();
    out.clear();
    reader::append_text(out, ev, {.cpu = 1});
    reader::append_json(out, ev);
    off += ev.len;
  }
}

// One record: each parameter takes a length byte, then that many input bytes
// (fewer at the end of the input).
std::vector<uint8_t> build_record(const uint8_t* data, size_t size) {
  if (size < 2) return {};
  uint16_t type;
  std::memcpy(&type, data, 2);
  type %= PPM_EVENT_MAX;
  data += 2;
  size -= 2;
  const uint32_t n = g_event_info[type].nparams;
  std::vector<uint8_t> lens(2 * n), body;
  for (uint32_t i = 0; i < n && size > 0; i++) {
    uint16_t len = data[0];
    data++;
    size--;
    if (len > size) len = static_cast<uint16_t>(size);
    std::memcpy(&lens[2 * i], &len, 2);
    body.insert(body.end(), data, data + len);
    // Strings end with their NUL, so that their renderers are reached too.
    if (len > 0 && reader::is_string_type(g_event_info[type].params[i].type)) body.back() = 0;
    data += len;
    size -= len;
  }
  event_header h{};
  h.ts = 1;
  h.tid = 2;
  h.len = static_cast<uint32_t>(sizeof h + lens.size() + body.size());
  h.type = type;
  h.nparams = n;
  std::vector<uint8_t> rec(reinterpret_cast<const uint8_t*>(&h),
                           reinterpret_cast<const uint8_t*>(&h) + sizeof h);
  rec.insert(rec.end(), lens.begin(), lens.end());
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    decode_stream(data + 1, size - 1);
  } else {
    std::vector<uint8_t> rec = build_record(data + 1, size - 1);
    rec.shrink_to_fit();
    decode_stream(rec.data(), rec.size());
  }
  return 0;
}
