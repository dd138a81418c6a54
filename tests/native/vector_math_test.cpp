#include "native/vector_math.hpp"

#include <gtest/gtest.h>

#include <vector>

TEST(Cosine, MatchesTheDefinition) {
  std::vector<double> a{1, 0}, b{0, 1}, c{2, 0}, d{-1, 0}, z{0, 0};
  EXPECT_DOUBLE_EQ(native::cosine(a, b), 0.0);
  EXPECT_DOUBLE_EQ(native::cosine(a, c), 1.0);
  EXPECT_DOUBLE_EQ(native::cosine(a, d), -1.0);
  EXPECT_DOUBLE_EQ(native::cosine(a, z), 0.0);
}
