#include "module/module.h"
