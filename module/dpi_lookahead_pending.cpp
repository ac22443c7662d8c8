// Load calls dpi_lookahead_init to prepare the HTTP prefixes of the dynamic
// snapshot length. That preparation belongs with the dynamic snapshot length
// itself; this file goes away when that code defines the function.
#include "module/module.h"

int dpi_lookahead_init() { return 0; }
