/*
 * Checks that ScanDecimal and ScanDecimalInRange read the same text alike: leading white space and
 * a sign are skipped, and the digits stop at the first character that is not one. They differ only
 * when the value does not fit in 32 bits. ScanDecimal then keeps the value modulo 2^32, while
 * ScanDecimalInRange returns nothing.
 */
#include "support/line_readers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace launcher {
namespace {

// The launcher's scan wraps a value beyond 32 bits; the checked scan refuses
// it, and both agree on everything else.
TEST(ScanDecimal, CheckedScanRefusesWhatTheScanWraps) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    const char* text;
    std::optional<std::int32_t> scanned;
    std::optional<std::int32_t> checked;
  };
  // Worked wraps: 4294967297 is 2^32 + 1 and wraps to 1; twenty nines leave 1661992959; leading
  // zeros do not count as overflow; a blank between sign and digits is refused.
  const Case cases[] = {
      {" \t\n42 trailing", 42, 42},
      {"-7", -7, -7},
      {"+8", 8, 8},
      {"2147483647", 2147483647, 2147483647},
      {"-2147483647", -2147483647, -2147483647},
      {"2147483648", kMin, std::nullopt},
      {"-2147483648", kMin, std::nullopt},
      {"4294967297", 1, std::nullopt},
      {"99999999999999999999", 1661992959, std::nullopt},
      {"00000000002147483647", 2147483647, 2147483647},
      {"", std::nullopt, std::nullopt},
      {"- 5", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanDecimal(c.text), c.scanned) << c.text;
    EXPECT_EQ(ScanDecimalInRange(c.text), c.checked) << c.text;
  }
  // `consumed` counts the skipped blanks and the digits: in "  12x" that is 2 + 2 = 4, stopping at
  // 'x'.
  std::size_t consumed = 0;
  EXPECT_EQ(ScanDecimal("  12x", &consumed), 12);
  EXPECT_EQ(consumed, 4u);
}

}  // namespace
}  // namespace launcher
