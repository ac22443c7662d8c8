/*
 * Pins event_header to 26 bytes, so padding between its fields fails.
 */
#include <gtest/gtest.h>

#include "schema/event_schema.h"

TEST(Frame, HeaderIsPacked) { EXPECT_EQ(sizeof(event_header), 26u); }
