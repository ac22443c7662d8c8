#include "reader/decode.h"
