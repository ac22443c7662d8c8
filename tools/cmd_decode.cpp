#include <cstdio>

#include "tools/commands.h"

int cmd_decode(int, char**) {
  std::fprintf(stderr, "zerka decode: not built yet\n");
  return 1;
}
