#include "schema/event_schema.h"
