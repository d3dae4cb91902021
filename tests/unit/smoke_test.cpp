#include <gtest/gtest.h>

#include "gojson.h"

TEST(SmokeTest, Builds) { EXPECT_TRUE(corvane::parseJSON("{}").ok()); }
