// zerka decode [--json] [FILE|-]: decodes records laid back to back, as they
// lie in a ring, and prints one line per record. The first bad record stops
// the run with its offset and fault on stderr, after the good ones before it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "reader/decode.h"
#include "reader/render.h"
#include "tools/commands.h"

namespace {

bool read_all(std::FILE* f, std::vector<uint8_t>* data) {
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data->insert(data->end(), buf, buf + n);
  return !std::ferror(f);
}

int usage() {
  std::fprintf(stderr, "usage: zerka decode [--json] [FILE|-]\n");
  return 2;
}

}  // namespace

int cmd_decode(int argc, char** argv) {
  bool as_json = false;
  const char* path = "-";
  int files = 0;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--json"))
      as_json = true;
    else if (argv[i][0] == '-' && argv[i][1] != '\0')
      return usage();
    else if (files++ == 0)
      path = argv[i];
    else
      return usage();
  }

  std::vector<uint8_t> data;
  const bool from_stdin = !std::strcmp(path, "-");
  std::FILE* f = from_stdin ? stdin : std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "zerka decode: %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  const bool read_ok = read_all(f, &data);
  if (!from_stdin) std::fclose(f);
  if (!read_ok) {
    std::fprintf(stderr, "zerka decode: %s: read error\n", path);
    return 1;
  }

  std::string line;
  size_t off = 0;
  while (off < data.size()) {
    reader::decoded_event ev;
    reader::decode_error err = reader::decode_event(data.data() + off, data.size() - off, &ev);
    if (!err.ok()) {
      std::fflush(stdout);
      std::fprintf(stderr, "zerka decode: bad record at offset %zu: %s\n", off,
                   reader::describe(err).c_str());
      return 1;
    }
    line.clear();
    if (as_json)
      reader::append_json(line, ev);
    else
      reader::append_text(line, ev);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    off += ev.len;
  }
  if (std::fflush(stdout) != 0) {
    std::perror("zerka decode: write");
    return 1;
  }
  return 0;
}
