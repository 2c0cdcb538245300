/*
 * Checks URL handling for requests. CanonicalizeUrl percent-escapes characters not allowed in a
 * request line. SplitRequestUrl takes an http or https URL apart into host, port and the object
 * sent in the request line, and refuses anything it cannot split.
 */
#include "net/url_split.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace launcher {
namespace {

TEST(CanonicalizeUrl, EscapesUnsafeCharactersOnlyBeforeQueryOrFragment) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Blanks and control bytes are escaped everywhere, but other unsafe characters only before the
  // query or fragment. Existing escapes, the tilde and brackets stay as they are. High bytes
  // become uppercase escapes.
  const Case cases[] = {
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/p<q>\"{|}\\^`", "http://h/p%3Cq%3E%22%7B%7C%7D%5C%5E%60"},
      {"http://h/\xE4\xB8\xAD", "http://h/%E4%B8%AD"},
      {"http://h/a%20b", "http://h/a%20b"},  // escapes already made stay
      {"http://h/a?x<y>|z", "http://h/a?x<y>|z"},
      {"http://h/a#x<y", "http://h/a#x<y"},
      {"http://h/a b?c d", "http://h/a%20b?c%20d"},  // no request line carries a blank
      {"http://h/a\tb?c\x01", "http://h/a%09b?c%01"},
      {"http://h/~user/[x]", "http://h/~user/[x]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalizeUrl(c.in), c.out) << c.in;
  }
}

TEST(SplitRequestUrl, SplitsServerPortAndObject) {
  struct Case {
    std::u16string_view url;
    std::string_view host;
    std::uint16_t port;
    std::string_view object;
  };
  // The default port follows the scheme, and the scheme matches in any case while the host keeps
  // its case. Dot segments are resolved, and the fragment is dropped from both object and url.
  // Non-ASCII path characters come out as escaped UTF-8.
  const Case cases[] = {
      {u"http://example.com/patcher/a.bin", "example.com", 80, "/patcher/a.bin"},
      {u"http://127.0.0.1:8080/info/pid", "127.0.0.1", 8080, "/info/pid"},
      {u"http://example.com", "example.com", 80, "/"},
      {u"https://example.com/x", "example.com", 443, "/x"},
      {u"HTTP://Example.com:81/a?b=c#frag", "Example.com", 81, "/a?b=c"},
      {u"http://h/dir/../a b/./c", "h", 80, "/a%20b/c"},
      {u"http://h/\u4e2d", "h", 80, "/%E4%B8%AD"},
  };
  for (const auto& c : cases) {
    const auto split = SplitRequestUrl(c.url);
    ASSERT_TRUE(split.has_value()) << testing::Narrow(c.url);
    EXPECT_EQ(split->host, c.host) << testing::Narrow(c.url);
    EXPECT_EQ(split->port, c.port) << testing::Narrow(c.url);
    EXPECT_EQ(split->object, c.object) << testing::Narrow(c.url);
    EXPECT_EQ(split->url.find('#'), std::string::npos) << testing::Narrow(c.url);
  }
}

TEST(SplitRequestUrl, RefusesWhatCannotBeSplit) {
  // The URL must be absolute with a host after two slashes, its port must be 1 to 65535, and its
  // scheme must be http or https.
  const std::u16string_view cases[] = {
      u"",
      u"patcher/a.bin",  // relative: a redirect target like this fails
      u"/patcher/a.bin",
      u"example.com/a",  // no scheme
      u"http://",        // no server
      u"http:///a",
      u"http:/h/a",
      u"http://h:99999/a",  // port out of range
      u"http://h:0/a",
      u"http://h:x/a",
      u"ftp://example.com/a",  // only HTTP is spoken
      u"file:///etc/passwd",
  };
  for (const auto url : cases) {
    EXPECT_FALSE(SplitRequestUrl(url).has_value()) << testing::Narrow(url);
  }
}

}  // namespace
}  // namespace launcher
