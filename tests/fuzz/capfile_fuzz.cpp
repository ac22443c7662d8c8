// Fuzzes the capture-file reader and the printer behind `zerka decode`. The
// first input byte picks the mode: even, the rest is the whole file; odd, a
// sound header of two consumers comes first and the rest is taken as entries,
// so that every entry kind's checks are reached quickly. Every entry handed
// back must lie inside the input; any read outside it, or any crash, is a
// fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "reader/capfile.h"
#include "reader/printer.h"
#include "schema/syscall_table_x86_64.h"

namespace {

std::vector<uint8_t> with_header(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out(reader::capfile::MAGIC, reader::capfile::MAGIC + 8);
  const uint8_t fixed[24] = {1, 0, 2, 0, 4, 0, 0, 0, 0, 0, 0, 5, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0};
  out.insert(out.end(), fixed, fixed + sizeof fixed);
  for (const char* name : {"a", "bb"}) {
    out.push_back(static_cast<uint8_t>(std::char_traits<char>::length(name)));
    out.insert(out.end(), name, name + std::char_traits<char>::length(name));
    out.insert(out.end(), reader::capfile::SETTINGS_BYTES, 0);
  }
  out.insert(out.end(), data, data + size);
  return out;
}

void run(const uint8_t* data, size_t size, uint8_t mode) {
  reader::capfile::file_reader in(data, size);
  reader::capfile::header h;
  std::string why;
  if (!in.read_header(&h, &why)) return;
  std::vector<std::string> names;
  for (const auto& c : h.consumers) names.push_back(c.name);
  static std::FILE* sink = std::fopen("/dev/null", "w");
  reader::print_options opt;
  opt.json = mode & 2;
  opt.time = mode & 4 ? reader::time_mode::delta : reader::time_mode::rel;
  opt.summary = reader::summary_mode::after;
  reader::printer out(opt, names, sink);
  reader::capfile::entry e;
  while (in.next(&e, &why)) {
    if (e.data < data || e.len > size || e.data + e.len > data + size) __builtin_trap();
    if (e.consumer >= names.size()) __builtin_trap();
    using reader::capfile::entry_kind;
    switch (e.kind) {
      case entry_kind::record: out.event(e.consumer, e.cpu, e.ev); break;
      case entry_kind::bad_record:
      case entry_kind::ring_corrupt:
        out.failure(e.consumer, e.kind == entry_kind::ring_corrupt, e.cpu, e.ring_offset, e.text);
        break;
      case entry_kind::note: out.note(e.text); break;
      case entry_kind::settings: break;
      case entry_kind::counters: out.counters(e.consumer, e.cpu, e.counters, e.read); break;
      case entry_kind::stats: out.stats(&e.stats); break;
      case entry_kind::target:
        if (e.text == "x86_64") out.native_names(syscall_name_x86_64);
        break;
      case entry_kind::end: break;
    }
  }
  if (in.offset() > size) __builtin_trap();
  out.finish();
  (void)out.loss_lines();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  if (mode & 1) {
    std::vector<uint8_t> file = with_header(data + 1, size - 1);
    run(file.data(), file.size(), mode);
  } else {
    run(data + 1, size - 1, mode);
  }
  return 0;
}
