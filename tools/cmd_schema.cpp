#include <cstdio>

#include "tools/commands.h"

int cmd_schema(int, char**) {
  std::fprintf(stderr, "zerka schema: not built yet\n");
  return 1;
}
