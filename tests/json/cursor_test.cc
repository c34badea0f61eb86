/*
 * Pins the text that format_double gives for whole, fractional, very large and very small values.
 */
#include "json/cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace json {
namespace {

TEST(JsonCursor, FormatDouble) {
  // Plain digits reach from 0.00001 up to 1e15; 1e-6 and 1e16 already take an exponent. Whole
  // numbers in plain form keep ".0".
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"},
      {3000.0, "3000.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e21, "1e21"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_double(v), text) << text;
}

}  // namespace
}  // namespace json
