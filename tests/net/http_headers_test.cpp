/*
 * Checks the header helpers on raw response text. HeaderValue finds a header by its whole name in
 * any case and trims the blanks around its value. ContentRangeStart reads the first byte position
 * of a Content-Range value. IsRedirect picks out the statuses that send the client elsewhere.
 */
#include "net/http_headers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace launcher {
namespace {

TEST(HeaderValue, FindsTheFirstLineOfTheNameInAnyCase) {
  // There are two Location lines, and only the first counts: its value is trimmed of the blank and
  // tab around it. X-Locationish must not match.
  const std::string_view block =
      "HTTP/1.1 302 Found\r\n"
      "content-length: 0\r\n"
      "LOCATION: \t http://a/b \r\n"
      "Location: http://second/\r\n"
      "X-Locationish: no\r\n"
      "\r\n";
  EXPECT_EQ(HeaderValue(block, "Location"), std::optional<std::string_view>("http://a/b"));
  EXPECT_EQ(HeaderValue(block, "Content-Length"), std::optional<std::string_view>("0"));
  EXPECT_EQ(HeaderValue(block, "Content-Range"), std::nullopt);
  // A name is matched whole, up to its colon.
  EXPECT_EQ(HeaderValue(block, "Locat"), std::nullopt);
  // A header with nothing after its colon is found, as an empty view rather than as no header.
  EXPECT_EQ(HeaderValue("location:\r\n", "Location"), std::optional<std::string_view>(""));
  EXPECT_EQ(HeaderValue("location: x", "Location"), std::optional<std::string_view>("x"))
      << "a last line without its end";
}

TEST(ContentRangeStart, ReadsTheFirstBytePosition) {
  // Only the form "bytes N-M/L" gives N, and extra blanks after "bytes" are allowed. An equals
  // sign, another unit, a missing start, a missing dash or a start too large for 64 bits gives no
  // value.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"bytes 5000-9999/10000", 5000},
      {"bytes  0-0/1", 0},
      {"bytes=5000-9999/10000", std::nullopt},
      {"items 5000-9999/10000", std::nullopt},
      {"bytes -9999/10000", std::nullopt},
      {"bytes 5000", std::nullopt},
      {"bytes 5000/10000", std::nullopt},
      {"bytes 99999999999999999999-1/2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, start] : cases) {
    EXPECT_EQ(ContentRangeStart(value), start) << value;
  }
}

TEST(IsRedirect, OnlyTheStatusesThatSendElsewhere) {
  // 300, 304, 305 and 306 are in the 3xx range but are not counted as redirects.
  for (const std::int32_t status : {301, 302, 303, 307, 308}) {
    EXPECT_TRUE(IsRedirect(status)) << status;
  }
  for (const std::int32_t status : {200, 206, 300, 304, 305, 306, 404}) {
    EXPECT_FALSE(IsRedirect(status)) << status;
  }
}

}  // namespace
}  // namespace launcher
