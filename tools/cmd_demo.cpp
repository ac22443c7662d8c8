#include <cstdio>

#include "tools/commands.h"

int cmd_demo(int, char**) {
  std::fprintf(stderr, "zerka demo: not built yet\n");
  return 1;
}
